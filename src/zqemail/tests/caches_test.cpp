// The e-mail service's caches on every engine with a clock the test moves: throttling by recent
// e-mail times, the count trees, the batch and throttle trees with their completion delay,
// catch-up after a restart, clean-up of exactly the rows a sent tree counted, and the snapshots'
// refresh cost and failure behaviour.
#include <gmock/gmock.h>

#include <thread>

#include "email_fixture.hpp"
#include "framework/mailer/templates.hpp"
#include "zqemail/thread_manager.hpp"

namespace kestrane::zqemail {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The TEST_P cases below run once per engine, the plain TEST cases once and without this fixture.
// In at(day, hour, ...) day 0 is Sunday, 27 December 2026, so day 3 is a Wednesday and day 7 the
// following Sunday. The weekday matters, because batch intervals are counted from Sunday 00:00.
class EmailCaches : public EmailDbTest {};

// ---- throttling ----

struct ThrottleCase {
    // Also used as the user's name, so each case gets a user and a queue of its own.
    const char* name;
    // How many of the latest e-mail times the decision looks at, the new one included.
    std::int32_t mail_count;
    std::int32_t window_minutes;
    std::vector<int> minutes;  // the e-mails' times, minutes after 10:00
    // One decision per entry of `minutes`, in the same order.
    std::vector<bool> throttled;
};

// An e-mail is throttled when its time fills the queue to mail_count and the oldest time kept is
// less than the window back. With a count of 3 and 10 minutes, times 0, 1, 2 throttle the third,
// but at 0, 5, 10 the oldest is exactly 10 minutes back and does not. With a count of 1 the oldest
// time is the e-mail's own, so each one is throttled.
TEST_P(EmailCaches, ThrottleDecisionsFollowTheRecordedTimes) {
    const std::vector<ThrottleCase> cases = {
        {"ThirdWithinTheWindow", 3, 10, {0, 1, 2}, {false, false, true}},
        {"OldestExactlyAWindowBackDoesNotThrottle", 3, 10, {0, 5, 10}, {false, false, false}},
        // The throttled e-mail at 5 is recorded: without it the queue at 12 would be [0, 12].
        {"AThrottledEmailStillCounts", 2, 10, {0, 5, 12}, {false, true, true}},
        {"ACountOfOneThrottlesWithinTheWindow", 1, 10, {0, 20}, {true, true}},
    };
    auto m = manager();
    std::vector<organization::EnterpriseUser> users;
    for (const auto& c : cases) users.push_back(user(c.name, c.mail_count, c.window_minutes));
    // Has to follow the creation of the users: the refresh is what gives each queue its limit, and
    // a queue without one never throttles.
    m->UpdateCache();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        std::vector<bool> got;
        for (int minute : cases[i].minutes)
            got.push_back(m->recentUserEmailCache.ShouldUserBeThrottledWithNewEmail(
                users[i], at(3, 10, 0) + std::chrono::minutes(minute)));
        EXPECT_EQ(got, cases[i].throttled);
    }
}

TEST_P(EmailCaches, ALoweredCountKeepsTheNewestTimesAndAnUnrefreshedQueueNeverThrottles) {
    auto u = user("flood", 100, 15);
    auto m = manager();
    // Before the first refresh the queue is unbounded: nothing is throttled.
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(m->recentUserEmailCache.ShouldUserBeThrottledWithNewEmail(
            u, at(3, 10, 0) + std::chrono::seconds(i)));
    m->UpdateCache();
    // Only the recording matters here. With a count of 100 the queue is far from full.
    for (int i = 3; i < 8; ++i)
        m->recentUserEmailCache.ShouldUserBeThrottledWithNewEmail(
            u, at(3, 10, 0) + std::chrono::seconds(i));
    // Eight times, seconds 0 to 7, are recorded by now. Lowering the count to 5 has to drop the
    // oldest three at the next refresh and keep seconds 3 to 7.
    u.emailThrottleMailCount = 5;
    fdb::save(u);
    m->UpdateCache();
    std::vector<db::DateTime> newest;
    for (int i = 3; i < 8; ++i) newest.push_back(at(3, 10, 0) + std::chrono::seconds(i));
    EXPECT_EQ(m->recentUserEmailCache.times(u.id), newest);
    // The queue is full now: the next e-mail within the window is throttled.
    EXPECT_TRUE(m->recentUserEmailCache.ShouldUserBeThrottledWithNewEmail(u, at(3, 10, 1)));
}

// ---- count trees ----

TEST(BatchCountTreeCounting, EveryRowAddsItsCountToItsSideAtEachNodeOfItsPath) {
    // One batch row reduced to what differs between the cases: the side it counts for and its
    // count.
    struct Row {
        bool open;
        std::int32_t count;
    };
    struct Case {
        const char* name;
        std::vector<Row> rows;
        std::int64_t open, closed;
    };
    const std::vector<Case> cases = {
        {"TwoOpeningsAndAClosing", {{true, 4}, {true, 4}, {false, 3}}, 8, 3},
        {"AFurtherOpening", {{true, 4}, {true, 4}, {false, 3}, {true, 4}}, 12, 3},
        {"ClosingsOnly", {{false, 2}, {false, 5}}, 0, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly, without caches or a database; counting needs neither.
        BatchCountTree tree(at(3, 10, 0), at(3, 10, 15));
        std::int64_t id = 0;
        for (const auto& r : c.rows) {
            EventBatchEmail row;
            // Each row gets its own id, since the tree keeps the ids of the rows it counted and
            // their number is checked below.
            row.id = ++id;
            // The same event type, server and camera for all rows, so they share one path: root,
            // type 7, server 3, camera 9.
            row.eventType_id = 7;
            row.server_id = 3;
            row.camera_id = 9;
            row.loggedForOpen = r.open;
            row.count = r.count;
            tree.AddBatch(row);
        }
        const BatchCountNode& type = tree.at(7);
        const BatchCountNode& srv = type.at(3);
        const BatchCountNode& cam = srv.at(9);
        // The cast gives the list a single element type; the tree is itself a node and serves as
        // the root. In the first case all four nodes must show 4 + 4 = 8 open, 3 closed and 11 in
        // total.
        for (const BatchCountNode* node :
             {static_cast<const BatchCountNode*>(&tree), &type, &srv, &cam}) {
            EXPECT_EQ(node->openCount, c.open);
            EXPECT_EQ(node->closedCount, c.closed);
            EXPECT_EQ(node->totalCount(), c.open + c.closed);
        }
        EXPECT_EQ(tree.rowIds().size(), c.rows.size());
    }
}

TEST_P(EmailCaches, FreezingNamesWhatTheCachesKnowAndAFrozenTreeDoesNotGrow) {
    auto s = recorder("north");
    auto kept = camera(s, "gate");
    auto gone = camera(s, "yard");
    auto m = manager([](const std::string& route, const std::string& slug) {
        return "https://kn.example/" + route + "/" + slug + "/";
    });
    // Remembered before the camera is deleted, because a tree row must still refer to it
    // afterwards.
    const std::int64_t gone_id = gone.id;
    fdb::remove(gone);
    // Refreshed after the deletion, so the camera cache knows "gate" but not "yard".
    m->UpdateCache();

    BatchCountTree tree(at(3, 10, 0), at(3, 10, 15));
    // Three kinds of camera reference: one the cache knows, one it no longer knows, and none at
    // all. The missing camera is a key of its own (nullopt) and gets its own node.
    for (auto [id, cam] : {std::pair{1, std::optional<std::int64_t>(kept.id)},
                           std::pair{2, std::optional<std::int64_t>(gone_id)},
                           std::pair{3, std::optional<std::int64_t>()}}) {
        EventBatchEmail row;
        row.id = id;
        row.eventType_id = 7;
        row.server_id = s.id;
        row.camera_id = cam;
        row.loggedForOpen = true;
        row.count = 1;
        tree.AddBatch(row);
    }
    // Freezing looks up names in the two caches and builds links through the given function. A
    // node the caches can't resolve keeps its counts but has neither name nor link.
    tree.Freeze(m->serverCache, m->cameraCache,
                [](const std::string& route, const std::string& slug) {
                    return "https://kn.example/" + route + "/" + slug + "/";
                });
    const BatchCountNode& type = tree.at(7);
    EXPECT_EQ(type.name, event_type_name(7));
    // An event type has a name but nothing to link to.
    EXPECT_EQ(type.link, std::nullopt);
    const BatchCountNode& srv = type.at(s.id);
    EXPECT_EQ(srv.name, "north");
    EXPECT_EQ(srv.link, "https://kn.example/serverdetail/" + s.slug + "/");
    EXPECT_EQ(srv.at(kept.id).name, "gate");
    EXPECT_EQ(srv.at(kept.id).link, "https://kn.example/cameradetail/" + kept.slug + "/");
    EXPECT_EQ(srv.at(gone_id).name, std::nullopt);
    EXPECT_EQ(srv.at(gone_id).link, std::nullopt);
    EXPECT_EQ(srv.at(std::nullopt).name, std::nullopt);

    // On a frozen tree the subscript still returns a child that exists, but throws for an unknown
    // key instead of adding a node.
    BatchCountNode& mutable_type = tree[7];
    EXPECT_THROW(mutable_type[424242], std::out_of_range);
    EXPECT_THROW(tree[8], std::out_of_range);
    // Confirms that the refused subscript for key 8 left no child behind.
    EXPECT_EQ(tree.children().size(), 1u);
    EventBatchEmail late;
    // Uses the type that is already in the tree, so the refusal comes from the freezing and not
    // from an unknown key.
    late.eventType_id = 7;
    EXPECT_THROW(tree.AddBatch(late), std::logic_error);
}

// ---- batches ----

TEST_P(EmailCaches, ASixtyMinuteBatchIsTakenAfterItsEndPlusThirtySecondsAndItsRowsDeleted) {
    auto u = user("hourly", 100, 15, 60);
    // Written before the manager exists, so the first refresh finds it as a row left from earlier;
    // `second` arrives while the cache is running.
    auto first = batch_row(u.id, at(3, 10, 0), 2);
    clock_.set(at(3, 10, 20));
    auto m = manager();
    m->UpdateCache();
    EXPECT_EQ(m->batchEmailCache.currentStart(u.id), at(3, 10, 0));
    auto second = batch_row(u.id, at(3, 10, 45), 3, false);

    struct Step {
        db::DateTime now;
        std::size_t taken;
    };
    // The delay must be exceeded, not just reached: at 11:00:30, exactly 30 seconds after the end,
    // the batch still stays, and it goes at 11:00:31.
    for (const Step& step :
         {Step{at(3, 10, 59, 59), 0}, Step{at(3, 11, 0, 29), 0}, Step{at(3, 11, 0, 30), 0}}) {
        clock_.set(step.now);
        m->UpdateCache();
        EXPECT_EQ(m->batchEmailCache.GetAndClearBatchesReadyToSend().size(), step.taken)
            << db::format_datetime(step.now);
    }
    clock_.set(at(3, 11, 0, 31));
    m->UpdateCache();
    auto taken = m->batchEmailCache.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(taken.size(), 1u);
    auto& [user_id, tree] = taken[0];
    EXPECT_EQ(user_id, u.id);
    EXPECT_EQ(tree->batchStartTime, at(3, 10, 0));
    EXPECT_EQ(tree->batchEndTime, at(3, 11, 0));
    // Both rows ended up in one tree, `first` with 2 openings and `second` with 3 closings.
    EXPECT_EQ(tree->openCount, 2);
    EXPECT_EQ(tree->closedCount, 3);
    EXPECT_TRUE(tree->frozen());

    // Another user's row in the same period shows that cleaning is bound to the user whose tree
    // was sent.
    auto other = user("other");
    auto kept = batch_row(other.id, at(3, 10, 0), 1);
    m->batchEmailCache.CleanOldBatchData(u.id, *tree);
    EXPECT_FALSE(fdb::objects<EventBatchEmail>().filter("id", Value(first.id)).exists());
    EXPECT_FALSE(fdb::objects<EventBatchEmail>().filter("id", Value(second.id)).exists());
    EXPECT_TRUE(fdb::objects<EventBatchEmail>().filter("id", Value(kept.id)).exists());
    // A batch that was handed out is not handed out a second time.
    EXPECT_TRUE(m->batchEmailCache.GetAndClearBatchesReadyToSend().empty());
}

// A batch e-mail names a period that holds its events, whatever the user's interval: the
// importer counts events into quarter-hour rows, so a user whose interval is shorter than a
// quarter (or does not divide one) gets the user's intervals that the row reaches into, and the
// e-mail goes out once that period has ended (plus the completion delay).
TEST_P(EmailCaches, ABatchNamesTheUserIntervalsThatHoldItsQuarterHourRows) {
    struct Case {
        std::int32_t interval;    // the user's batch interval, minutes
        db::DateTime event;       // when the event was received
        db::DateTime quarter;     // the row's quarter hour, as the importer writes it
        db::DateTime start, end;  // the period the e-mail names
    };
    // The period starts with the interval that holds the quarter's start and ends with the one
    // that holds its last moment. For 5 minutes and the quarter 10:30 to 10:45 that is three
    // intervals, 10:30 to 10:45; for 25 minutes and the quarter 10:15 to 10:30 it is the single
    // interval 10:05 to 10:30.
    const Case cases[] = {
        {1, at(3, 10, 40, 8), at(3, 10, 30), at(3, 10, 30), at(3, 10, 45)},
        {1, at(3, 10, 44, 59), at(3, 10, 30), at(3, 10, 30), at(3, 10, 45)},
        {1, at(3, 10, 45), at(3, 10, 45), at(3, 10, 45), at(3, 11, 0)},
        {5, at(3, 10, 30), at(3, 10, 30), at(3, 10, 30), at(3, 10, 45)},
        {5, at(3, 10, 44, 59), at(3, 10, 30), at(3, 10, 30), at(3, 10, 45)},
        {15, at(3, 10, 44, 59), at(3, 10, 30), at(3, 10, 30), at(3, 10, 45)},
        {15, at(3, 10, 45), at(3, 10, 45), at(3, 10, 45), at(3, 11, 0)},
        {60, at(3, 10, 0), at(3, 10, 0), at(3, 10, 0), at(3, 11, 0)},
        {60, at(3, 10, 59, 59), at(3, 10, 45), at(3, 10, 0), at(3, 11, 0)},
        {60, at(3, 11, 0), at(3, 11, 0), at(3, 11, 0), at(3, 12, 0)},
        // 25 minutes from Sunday 00:00: intervals begin at 10:05 and 10:30 on Wednesday.
        {25, at(3, 10, 29, 59), at(3, 10, 15), at(3, 10, 5), at(3, 10, 30)},
        {25, at(3, 10, 30), at(3, 10, 30), at(3, 10, 30), at(3, 10, 55)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.interval) + " minutes, event " +
                     db::format_datetime(c.event));
        // A new user per case, as each needs a different interval; the counter keeps the names
        // apart.
        auto u = user("interval" + std::to_string(++n), 100, 15, c.interval);
        clock_.set(c.event);
        // A new manager too, since the cases do not run forward in time: the one at 11:00 is
        // followed by one at 10:29:59, and no tree of an earlier case may remain.
        auto m = manager();
        // Refreshed before the row is written, so the row reaches a running cache and not one that
        // is catching up.
        m->UpdateCache();
        batch_row(u.id, c.quarter, 2);
        // Moves the clock, refreshes and takes what is ready, in the order the service needs.
        // Taking also empties the list, so a batch returned once does not appear in a later call.
        auto taken_at = [&](db::DateTime now) {
            clock_.set(now);
            m->UpdateCache();
            std::vector<UserBatch> mine;
            for (auto& batch : m->batchEmailCache.GetAndClearBatchesReadyToSend())
                if (batch.first == u.id) mine.push_back(batch);
            return mine;
        };
        // Nothing goes before the period and the completion delay have passed.
        if (c.end > c.quarter + 15min) {
            // Checked only where the period outlasts the row's quarter. With 60 minutes nothing
            // may go at 10:15:31, as the period runs to 11:00; with 15 minutes the same moment is
            // already the sending time, and this call would take the batch the test needs below.
            EXPECT_TRUE(taken_at(c.quarter + 15min + 31s).empty());
        }
        EXPECT_TRUE(taken_at(c.end + 30s).empty());
        auto taken = taken_at(c.end + 31s);
        ASSERT_EQ(taken.size(), 1u);
        const BatchCountTree& tree = *taken[0].second;
        EXPECT_EQ(tree.batchStartTime, c.start);
        EXPECT_EQ(tree.batchEndTime, c.end);
        EXPECT_TRUE(tree.ContainsTime(c.event));
        EXPECT_EQ(tree.rowIds().size(), 1u);
        // Deletes the row, as the next case's manager would otherwise find it in the table and
        // catch up on it.
        m->batchEmailCache.CleanOldBatchData(u.id, tree);
    }
}

TEST_P(EmailCaches, AUserWhoWantsBatchesWithoutActivityGetsAnEmptyBatchRenderedAsZeroEvents) {
    // Three users separate the two conditions for an empty batch: "quiet" wants batches without
    // activity and has a batch action, "norule" lacks the batch action, and "notasked" has the
    // action but did not ask for empty batches.
    auto quiet = user("quiet", 100, 15, 15, true);
    auto no_rule = user("norule", 100, 15, 15, true);
    auto not_asked = user("notasked", 100, 15, 15, false);
    rules::Rule r = rule(owner_);
    action(r, rules::SEND_EMAIL_ACTION_TYPE_ID, true, {quiet.id, not_asked.id});
    action(r, rules::SEND_EMAIL_ACTION_TYPE_ID, false, {no_rule.id});
    clock_.set(at(3, 10, 5));
    auto m = manager();
    m->UpdateCache();
    EXPECT_TRUE(m->emailRuleActionsForUserCache.UserHasBatchRule(quiet.id));
    EXPECT_FALSE(m->emailRuleActionsForUserCache.UserHasBatchRule(no_rule.id));
    EXPECT_EQ(m->batchEmailCache.currentStart(quiet.id), at(3, 10, 0));
    EXPECT_EQ(m->batchEmailCache.currentStart(no_rule.id), std::nullopt);
    EXPECT_EQ(m->batchEmailCache.currentStart(not_asked.id), std::nullopt);

    // 31 seconds after the interval's end at 10:15, the first second at which the empty tree may
    // go.
    clock_.set(at(3, 10, 15, 31));
    m->UpdateCache();
    auto taken = m->batchEmailCache.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].first, quiet.id);
    // The next refresh makes the next interval's empty tree.
    EXPECT_EQ(m->batchEmailCache.currentStart(quiet.id), std::nullopt);
    // Taking the tree leaves the user without one; it is the refresh that makes the tree for 10:15
    // to 10:30.
    m->UpdateCache();
    EXPECT_EQ(m->batchEmailCache.currentStart(quiet.id), at(3, 10, 15));

    auto engine = make_email_engine();
    auto t = m->emailTemplateCache[EMAIL_TEMPLATE::BatchEvent];
    // An empty tree must survive the whole way to the mail text, so its value is put through the
    // real batch template.
    auto rendered = framework::mailer::render_email(
        *t, batch_email_context(taken[0].second->to_value(), "2026-12-30 10:00"), *engine);
    EXPECT_EQ(rendered.subject, "0 events on 2026-12-30 10:00");
    EXPECT_THAT(rendered.text, HasSubstr("No events in this period."));
}

TEST_P(EmailCaches, AfterARestartCompletedIntervalsAreSentFirstInStartOrderThenTheCurrentOne) {
    auto u = user("backlog");
    auto v = user("other");
    // Written out of order, so that start order is the cache's doing.
    batch_row(u.id, at(3, 9, 30), 1);
    batch_row(u.id, at(3, 9, 0), 2);
    batch_row(v.id, at(3, 9, 15), 4);
    batch_row(u.id, at(3, 9, 15), 3);
    batch_row(u.id, at(3, 9, 45), 5, true, {}, {}, 5min);  // the current interval
    // At 9:51 the intervals from 9:00, 9:15 and 9:30 are over by more than 30 seconds and are due
    // at once. The one from 9:45 runs until 10:00 and becomes the user's current tree.
    clock_.set(at(3, 9, 51));
    auto m = manager();
    m->UpdateCache();
    auto first = m->batchEmailCache.GetAndClearBatchesReadyToSend();
    std::vector<std::pair<std::int64_t, db::DateTime>> got;
    for (auto& [user_id, tree] : first) got.emplace_back(user_id, tree->batchStartTime);
    // Ordered by start time across users, not user by user: the batch of `v` at 9:15 stands
    // between those of `u`. For the same start, `u` comes before `v`.
    EXPECT_THAT(got, ElementsAre(std::pair{u.id, at(3, 9, 0)}, std::pair{u.id, at(3, 9, 15)},
                                 std::pair{v.id, at(3, 9, 15)}, std::pair{u.id, at(3, 9, 30)}));
    // The count of 2 belongs to the row of 9:00, which was written second.
    EXPECT_EQ(first[0].second->totalCount(), 2);
    EXPECT_EQ(m->batchEmailCache.currentStart(u.id), at(3, 9, 45));

    clock_.set(at(3, 10, 0, 31));
    m->UpdateCache();
    auto next = m->batchEmailCache.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0].second->batchStartTime, at(3, 9, 45));
    EXPECT_EQ(next[0].second->totalCount(), 5);
}

TEST_P(EmailCaches, TwoCurrentBatchesOfOneUserAtStartAreRefused) {
    // A 25-minute interval does not divide a week: the week's last interval runs past Sunday
    // 00:00 and overlaps the first one of the next week.
    auto u = user("odd", 100, 15, 25);
    batch_row(u.id, at(6, 23, 55), 1);                    // Saturday 23:55 - Sunday 00:10
    batch_row(u.id, at(7, 0, 0), 1, true, {}, {}, 5min);  // Sunday 00:00 - 00:05
    // A week has 10080 minutes, and 403 intervals of 25 reach Saturday 23:55. That interval runs
    // to Sunday 00:20, while the new week's first runs from 00:00 to 00:25, so at 00:10:30 both
    // are current.
    clock_.set(at(7, 0, 10, 30));
    auto m = manager();
    // Caught by hand rather than with EXPECT_THROW, because the message has to name both start
    // times.
    try {
        m->UpdateCache();
        FAIL() << "two current batches were accepted";
    } catch (const CacheException& e) {
        EXPECT_STREQ(e.what(),
                     "Found two current batches: 2027-01-02 23:55:00 and 2027-01-03 00:00:00");
    }
    try {
        // The refresh that failed had already initialised the e-mail server cache, so initialising
        // it again must be refused.
        m->emailServerCache.InitializeCache();
        FAIL() << "a second initialisation was accepted";
    } catch (const CacheInitializationException& e) {
        EXPECT_STREQ(e.what(), "Cache has already been initialized");
    }
}

// ---- throttle batches ----

TEST_P(EmailCaches, ThrottleTreesSpanTheThrottleIntervalAndCloseOnRequestOrWhenPassed) {
    auto u = user("flooded", 100, 15);
    auto calm = user("calm", 100, 15);
    auto m = manager();
    m->UpdateCache();
    auto& throttle = m->throttledEmailBatchCache;

    // Closing a user without a tree changes nothing.
    throttle.CloseBatchForUser(calm.id);
    EXPECT_TRUE(throttle.GetAndClearBatchesReadyToSend().empty());

    // The first row opens the tree, which starts at the row's own time, 10:03, and ends with the
    // throttle interval at 10:15. The row at 10:14 still fits in.
    auto r1 = instance_row(u.id, at(3, 10, 3));
    auto r2 = instance_row(u.id, at(3, 10, 14));
    EXPECT_TRUE(throttle.AddInstanceEmail(r1));
    EXPECT_TRUE(throttle.AddInstanceEmail(r2));
    // A row of the next interval closes the first tree; the new one spans its whole interval.
    auto r3 = instance_row(u.id, at(3, 10, 16));
    EXPECT_TRUE(throttle.AddInstanceEmail(r3));
    clock_.set(at(3, 10, 17));
    auto taken = throttle.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].second->batchStartTime, at(3, 10, 3));
    EXPECT_EQ(taken[0].second->batchEndTime, at(3, 10, 15));
    EXPECT_THAT(taken[0].second->rowIds(), ElementsAre(r1.id, r2.id));

    // CloseBatchForUser hands the current tree out at once, ended now.
    throttle.CloseBatchForUser(u.id);
    taken = throttle.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].second->batchStartTime, at(3, 10, 15));
    EXPECT_EQ(taken[0].second->batchEndTime, at(3, 10, 17));
    EXPECT_THAT(taken[0].second->rowIds(), ElementsAre(r3.id));

    // A tree left alone goes out 30 s after its interval's end.
    auto r4 = instance_row(u.id, at(3, 10, 20));
    EXPECT_TRUE(throttle.AddInstanceEmail(r4));
    clock_.set(at(3, 10, 30, 30));
    EXPECT_TRUE(throttle.GetAndClearBatchesReadyToSend().empty());
    clock_.set(at(3, 10, 30, 31));
    EXPECT_EQ(throttle.GetAndClearBatchesReadyToSend().size(), 1u);

    // A row whose user the cache does not know changes nothing.
    EventEmail stranger = r4;
    stranger.toUser_id = 987654;
    EXPECT_FALSE(throttle.AddInstanceEmail(stranger));
    EXPECT_FALSE(throttle.hasTree(987654));
}

// ---- clean-up ----

TEST_P(EmailCaches, CleaningDeletesExactlyTheRowsATreeCounted) {
    // An earlier interval's row that joined the current tree goes with it, so that a restart
    // does not send it again. With a 25-minute interval the quarter-hour bucket 10:00-10:15
    // begins in the 09:40 interval but is read while the 10:05 tree is current; the tree's
    // period then reaches back to 09:40, so that it holds the row's events.
    auto u = user("late", 100, 15, 25, true);
    // With a batch action and the wish for empty batches the user has a tree for 10:05 before any
    // row exists, which is what the late row then joins.
    action(rule(owner_), rules::SEND_EMAIL_ACTION_TYPE_ID, true, {u.id});
    clock_.set(at(3, 10, 6, 30));
    auto m = manager();
    m->UpdateCache();
    EXPECT_EQ(m->batchEmailCache.currentStart(u.id), at(3, 10, 5));
    auto late = batch_row(u.id, at(3, 10, 0), 2);
    // The bucket 10:00 to 10:15 is over while the 10:05 tree still runs to 10:30. The second
    // refresh, at 10:30:31, comes after the tree's end and delay, so the tree can be taken.
    clock_.set(at(3, 10, 15, 31));
    m->UpdateCache();
    clock_.set(at(3, 10, 30, 31));
    m->UpdateCache();
    auto taken = m->batchEmailCache.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(taken.size(), 1u);
    // The row's start, 10:00, lies in the interval 9:40 to 10:05, so the tree's start moves back
    // from 10:05 to 9:40 while its end stays.
    EXPECT_EQ(taken[0].second->batchStartTime, at(3, 9, 40));
    EXPECT_EQ(taken[0].second->batchEndTime, at(3, 10, 30));
    EXPECT_EQ(taken[0].second->totalCount(), 2);
    EXPECT_THAT(taken[0].second->rowIds(), ElementsAre(late.id));
    m->batchEmailCache.CleanOldBatchData(u.id, *taken[0].second);
    EXPECT_EQ(rows_of(EventBatchEmail::meta()), 0);

    // An instance row in a throttle tree's span that the tree did not count stays queued.
    auto t = user("throttled");
    // Makes the new user known; the throttle cache refuses rows of users it has not seen.
    m->UpdateCache();
    auto counted = instance_row(t.id, at(3, 10, 31));
    // Stored in the table but deliberately not passed to AddInstanceEmail.
    auto uncounted = instance_row(t.id, at(3, 10, 35));
    EXPECT_TRUE(m->throttledEmailBatchCache.AddInstanceEmail(counted));
    clock_.set(at(3, 10, 40));
    m->throttledEmailBatchCache.CloseBatchForUser(t.id);
    auto closed = m->throttledEmailBatchCache.GetAndClearBatchesReadyToSend();
    ASSERT_EQ(closed.size(), 1u);
    // Makes sure that the test proves something: the uncounted row from 10:35 lies within the
    // closed tree's 10:31 to 10:40, so deleting by period instead of by counted ids would remove
    // it.
    EXPECT_TRUE(closed[0].second->ContainsTime(uncounted.eventReceivedTime));
    m->throttledEmailBatchCache.CleanOldBatchData(t.id, *closed[0].second);
    EXPECT_FALSE(fdb::objects<EventEmail>().filter("id", Value(counted.id)).exists());
    EXPECT_TRUE(fdb::objects<EventEmail>().filter("id", Value(uncounted.id)).exists());
}

// ---- snapshots ----

TEST_P(EmailCaches, EachSnapshotRefreshIsOneStatementAndAFailedRefreshKeepsTheOldMaps) {
    auto s = recorder("east");
    camera(s, "c1");
    camera(s, "c2");
    auto u = user("reader");
    action(rule(owner_), rules::SEND_EMAIL_ACTION_TYPE_ID, true, {u.id, owner_.id});
    auto m = manager();
    // The first refresh also initialises the caches, so it is done before any statements are
    // counted.
    m->UpdateCache();

    // Held as CacheBase pointers, so that the loop can refresh each snapshot by itself and blame
    // the right one by name.
    std::vector<std::pair<const char*, CacheBase*>> snapshots = {
        {"EmailServerCache", &m->emailServerCache},
        {"EnterpriseUserCache", &m->enterpriseUserCache},
        {"EnterpriseGroupTreeCache", &m->enterpriseGroupTreeCache},
        {"EmailTemplateCache", &m->emailTemplateCache},
        {"EmailRuleActionsForUserCache", &m->emailRuleActionsForUserCache},
        {"ServerCache", &m->serverCache},
        {"CameraCache", &m->cameraCache},
        {"BatchEmailCache", &m->batchEmailCache},
    };
    for (auto& [name, cache] : snapshots) {
        // A new counter per snapshot. One statement is expected however many rows there are, here
        // for instance with two cameras.
        fdb::StatementCounter counter;
        cache->UpdateCache();
        EXPECT_EQ(counter.count(), 1u) << name;
    }
    EXPECT_EQ(m->cameraCache.size(), 2u);
    EXPECT_EQ(m->emailTemplateCache.size(), 3u);
    EXPECT_EQ(m->emailRuleActionsForUserCache[u.id]->size(), 1u);
    EXPECT_EQ(m->enterpriseGroupTreeCache.GetAllItems().front().second->id,
              organization::ROOT_GROUP_ID);

    // Written before the failure is switched on: the row is in the table, but the failed refresh
    // must not bring it into the map.
    auto newcomer = user("newcomer");
    fail_db_ = true;
    EXPECT_THROW(m->UpdateCache(), std::runtime_error);
    // get() answers nullptr for an unknown id, while the subscript throws std::out_of_range, as
    // checked further down.
    EXPECT_EQ(m->enterpriseUserCache.get(newcomer.id), nullptr);
    ASSERT_NE(m->enterpriseUserCache.get(u.id), nullptr);
    EXPECT_EQ(m->enterpriseUserCache[u.id]->username, "reader");
    EXPECT_EQ(m->cameraCache.size(), 2u);
    EXPECT_THROW(m->enterpriseUserCache[newcomer.id], std::out_of_range);
    // Once the database answers again, an ordinary refresh is enough to pick up the newcomer; the
    // failure leaves nothing to reset.
    fail_db_ = false;
    m->UpdateCache();
    EXPECT_NE(m->enterpriseUserCache.get(newcomer.id), nullptr);
}

// ---- thread watch ----

TEST(DbThreadManagerWatch, ADeadThreadIsNamedAndLeavingTheScopeStopsAndJoinsTheRest) {
    // Kept outside the try block, so the events and threads can still be examined after the
    // manager is gone.
    auto stop_a = std::make_shared<workers::ShutdownEvent>();
    auto stop_b = std::make_shared<workers::ShutdownEvent>();
    // Runs until its stop event is set, so it can end only if the manager sets that event.
    auto a = std::make_shared<workers::WorkerThread>("EmailSender", [stop_a] {
        while (!stop_a->wait_for(std::chrono::milliseconds(10))) {
        }
    });
    // Ends at once without being told to, which is the death the watch has to report.
    auto b = std::make_shared<workers::WorkerThread>("Short", [] {});
    try {
        // Lives inside the try block: when CheckRunning throws, the manager is destroyed before
        // the handler runs, and its destructor stops and joins the threads.
        DbThreadManager manager;
        manager.AddDbThread("EmailSender", {stop_a, a});
        a->start();
        EXPECT_TRUE(manager.CheckRunning());
        manager.AddDbThread("Short", {stop_b, b});
        b->start();
        while (b->is_alive()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Must throw, as "Short" has ended by now; returning normally leads to the FAIL below.
        manager.CheckRunning();
        FAIL() << "a dead thread was not reported";
    } catch (const ThreadManagerException& e) {
        EXPECT_STREQ(e.what(), "Short died unexpectedly!");
    }
    EXPECT_TRUE(stop_a->is_set());
    // The event of the thread that died is set as well, not just those of the threads still
    // running.
    EXPECT_TRUE(stop_b->is_set());
    // Being no longer alive at this point shows that the manager waited for the thread and did not
    // merely signal it.
    EXPECT_FALSE(a->is_alive());
}

// Runs on every engine the test library lists, while the endpoint tests pick two.
INSTANTIATE_TEST_SUITE_P(Engines, EmailCaches, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::zqemail
