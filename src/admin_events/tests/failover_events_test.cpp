// Failover administrative events on real engines: the failover log through a failover and its
// data restore, manual requests, and failover group configuration.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_events/failover_events.hpp"
#include "capture_fixture.hpp"
#include "failover/models.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
using nlohmann::ordered_json;

// Runs against a real engine per parameter. The tests compare the exact list of stored events, so
// order matters as much as content.
class FailoverEventsTest : public CaptureDbTest {
  protected:
    // When there is no database for this engine, tdb_ is empty and the set-up stops before
    // touching it.
    void SetUp() override {
        CaptureDbTest::SetUp();
        if (!tdb_) return;
        auto admin = user("admin");
        // An event that no live rule listens for is not stored, so without this rule raised_since
        // would come back empty whatever the handlers did.
        listening_rule(admin,
                       "60070,60071,60072,60073,60074,60075,60076,60077,60078,60079,60080,60081",
                       rules::ALERT_ACTION_TYPE_ID, {admin.id});
    }
    // "TYPE OPERATION key_changes" of the events since `after`.
    std::vector<std::string> raised_since(std::int64_t after) {
        std::vector<std::string> out;
        // Sorting by id returns the events in the order they were raised. An event without
        // key_changes is rendered as its type and operation alone, for example
        // "FAILOVER_OPERATION_STARTED CREATE".
        for (auto& e :
             fdb::objects<AdminEvent>().filter("id__gt", Value(after)).order_by({"id"}).all())
            out.push_back(e.type().name + " " + e.operation +
                          (e.key_changes ? " " + e.key_changes->dump() : ""));
        return out;
    }
};

// Drives one log record through a whole failover and restore. The steps build on each other: the
// "old" value expected in one step is what an earlier step saved, so they can't be reordered or
// dropped singly.
TEST_P(FailoverEventsTest, AFailoverLogRaisesItsStartEndStatusAndProgress) {
    auto spare = server("spare");
    auto prot = server("protected");
    failover::FailoverGroup g;
    g.name = "pair";
    fdb::save(g);
    failover::FailoverLog log;
    log.spareServer_id = spare.id;
    log.protectedServer_id = prot.id;
    log.failoverGroup_id = g.id;
    struct Step {
        std::string what;
        std::function<void()> change;
        std::vector<std::string> events;
    };
    // Builds a step that changes nothing but the status. The log is captured by reference so that
    // the steps share one record, while s is copied because the parameter is gone by the time the
    // step runs.
    auto status = [&](std::int64_t s) {
        return [&, s] {
            log.failbackStatus_id = s;
            fdb::save(log);
        };
    };
    const std::vector<Step> steps{
        {"created active",
         [&] {
             // Creation in the active state reports the start of the failover and nothing about
             // the status, which is 0 ("None") here.
             log.isActiveFailover = true;
             log.failbackStatus_id = 0;
             fdb::save(log);
         },
         {"FAILOVER_OPERATION_STARTED CREATE"}},
        {"the failover ends",
         status(1),
         {"FAILOVER_OPERATION_COMPLETED UPDATE",
          R"(FAILBACK_OPERATION_STATUS_CHANGED UPDATE {"status":{"old":"None","new":"Data Restore Pending"}})"}},
        {"restore starts",
         status(2),
         {R"(FAILBACK_OPERATION_STARTED UPDATE {"status":{"old":"Data Restore Pending","new":"Data Restore Process Initializing"}})"}},
        {"progress",
         [&] {
             // One save changes both the status (2 to 5) and the progress (0 to 40), so two events
             // are expected, the status event first. The error count travels inside the progress
             // event.
             log.failbackStatus_id = 5;
             log.failbackCompletion = 40;
             log.failbackErrorCount = 2;
             fdb::save(log);
         },
         {R"(FAILBACK_OPERATION_PROCESSING UPDATE {"status":{"old":"Data Restore Process Initializing","new":"Data Restore Processing"}})",
          R"(FAILBACK_PROGRESS_UPDATE UPDATE {"completion":{"old":0,"new":40},"error_count":{"old":0,"new":2}})"}},
        {"errors alone count for nothing",
         [&] {
             // The count goes from 2 to 3 while status and completion stay put. An error count is
             // reported along with a completion change, not on its own.
             log.failbackErrorCount = 3;
             fdb::save(log);
         },
         {}},
        {"stopped",
         status(6),
         {R"(FAILBACK_OPERATION_STATUS_CHANGED UPDATE {"status":{"old":"Data Restore Processing","new":"Data Restore Stopped"}})"}},
        {"abandoned",
         status(10),
         {R"(FAILBACK_OPERATION_CANCELED UPDATE {"status":{"old":"Data Restore Stopped","new":"Data Restore Abandoned"}})"}},
        {"completion back to 0",
         [&] {
             // Completion drops from 40 to 0, and this reset is not reported as progress.
             log.failbackCompletion = 0;
             fdb::save(log);
         },
         {}},
        {"failed with error",
         status(9),
         {R"(FAILBACK_OPERATION_FAILED UPDATE {"status":{"old":"Data Restore Abandoned","new":"Data Restore Completed With Error"}})"}},
    };
    for (const auto& s : steps) {
        // The last id is read anew for each step, so a step is compared with its own events and
        // not with those of earlier steps.
        const auto before = last_event_id();
        s.change();
        // A non-fatal check, so that a failing step is named and the later ones still run.
        EXPECT_EQ(raised_since(before), s.events) << s.what;
    }
    // An inactive log raises nothing when created.
    failover::FailoverLog quiet = log;
    // With id 0 the copy is saved as a new row, and the slug is cleared so that it doesn't carry
    // over from the first log. The copy still has status 9, which shows that a status present at
    // creation raises nothing either.
    quiet.id = 0;
    quiet.slug.clear();
    quiet.isActiveFailover = false;
    const auto before = last_event_id();
    fdb::save(quiet);
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

// Covers three parts in sequence on the same group: configuration, manual requests, then deletion.
// The deletion counts at the end depend on the two spares and one protected server added here.
TEST_P(FailoverEventsTest, ManualRequestsAndGroupConfiguration) {
    auto spare = server("spare");
    auto spare2 = server("spare2");
    auto prot = server("protected");
    // Read after the servers are saved, so that events from creating them can't be counted.
    auto before = last_event_id();
    failover::FailoverGroup g;
    g.name = "pair";
    g.timeoutInSeconds = 30;
    fdb::save(g);
    g.name = "pair-2";
    fdb::save(g);
    // No field differs from the stored row, so this save must add nothing between the "pair-2"
    // update and the first spare.
    fdb::save(g);  // unchanged
    failover::FailoverGroupSpare s1{spare.id, g.id, 1};
    // The record already holds spare.id before its first save, so the insert is requested
    // explicitly.
    fdb::save(s1, {.force_insert = true});
    failover::FailoverGroupSpare s2{spare2.id, g.id, 2};
    fdb::save(s2, {.force_insert = true});
    failover::FailoverGroupServer p;
    p.failoverGroup_id = g.id;
    p.server_id = prot.id;
    fdb::save(p);
    fdb::save(p);  // saved again: nothing
    auto configured = raised_since(before);
    // Five events: group created, group modified, two spares added, one protected server added.
    // The check is fatal because the lines below index into the vector.
    ASSERT_EQ(configured.size(), 5u);
    EXPECT_EQ(
        configured[0],
        R"(FAILOVER_CONFIGURED CREATE {"change_type":"group_created","group_name":"pair","timeout_seconds":30,"failback_option_id":)" +
            std::to_string(g.failbackOptions_id) + "}");
    EXPECT_EQ(
        configured[1],
        R"(FAILOVER_CONFIGURED UPDATE {"change_type":"group_modified","group_name":"pair-2","changes":{"name":{"old":"pair","new":"pair-2"}}})");
    EXPECT_THAT(
        configured[2],
        ::testing::HasSubstr(R"("change_type":"spare_added","group_name":"pair-2","server_id":)" +
                             std::to_string(spare.id) + R"(,"server_name":"spare","priority":1)"));
    EXPECT_THAT(configured[4], ::testing::HasSubstr("protected_server_added"));

    // Manual requests: once when set, again only after being cleared.
    failover::FailedOverServer pairing;
    // The pairing refers to its spare by the spare server's id, since the group spare record is
    // built from that id.
    pairing.failoverGroupServer_id = p.id;
    pairing.failoverGroupSpare_id = spare.id;
    pairing.manualFailover = fdb::now();
    before = last_event_id();
    // The first save inserts the pairing with a request already set; the event is nevertheless an
    // UPDATE. The save after it finds the request unchanged and raises nothing.
    fdb::save(pairing);
    fdb::save(pairing);
    // Clearing the request raises nothing itself, but makes the next one count as new. The last
    // save sets both requests at once and gives two events, failover before failback, for three in
    // total.
    pairing.manualFailover.reset();
    fdb::save(pairing);
    pairing.manualFailover = fdb::now();
    pairing.manualFailback = fdb::now();
    fdb::save(pairing);
    EXPECT_EQ(raised_since(before), (std::vector<std::string>{"FAILOVER_MANUAL_SCHEDULED UPDATE",
                                                              "FAILOVER_MANUAL_SCHEDULED UPDATE",
                                                              "FAILBACK_MANUAL_SCHEDULED UPDATE"}));

    // Deleting the group reports each member's removal before the group's own.
    fdb::remove(pairing);
    // Taken after the pairing is gone, so that only the deletion of the group is measured.
    before = last_event_id();
    fdb::remove(g);
    auto removed = raised_since(before);
    // Two spares, one protected server and the group itself make four. The order among the three
    // members is left open; only the group's place at the end is fixed.
    ASSERT_EQ(removed.size(), 4u);
    EXPECT_THAT(removed[3], ::testing::HasSubstr("group_deleted"));
    for (int i = 0; i < 3; ++i)
        EXPECT_THAT(removed[i], ::testing::ContainsRegex("spare_removed|protected_server_removed"));
}

// Looks at the state handed from the before-save hook to the after-save hook by calling the two
// hooks separately, which an ordinary save can't show.
TEST_P(FailoverEventsTest, ALogWhoseStoredValuesWereNotReadComparesWithNothing) {
    auto spare = server("spare");
    auto prot = server("protected");
    failover::FailoverGroup g;
    g.name = "pair";
    fdb::save(g);
    failover::FailoverLog log;
    log.spareServer_id = spare.id;
    log.protectedServer_id = prot.id;
    log.failoverGroup_id = g.id;
    log.failbackStatus_id = 0;
    fdb::save(log);
    // The after-save hook alone, as when the before-save read failed: the previous status is
    // unknown and the previous completion and error count count as 0.
    log.failbackStatus_id = 5;
    log.failbackCompletion = 10;
    log.failbackErrorCount = 1;
    const auto before = last_event_id();
    // The log was not saved after the assignments above, so the row still has status 0. The event
    // says "Unknown" rather than "None", which proves that the handler doesn't read the row again
    // itself.
    handle_failover_log_changes(failover::FailoverLog::meta(), log, false);
    EXPECT_EQ(
        raised_since(before),
        (std::vector<std::string>{
            R"(FAILBACK_OPERATION_PROCESSING UPDATE {"status":{"old":"Unknown","new":"Data Restore Processing"}})",
            R"(FAILBACK_PROGRESS_UPDATE UPDATE {"completion":{"old":0,"new":10},"error_count":{"old":0,"new":1}})"}));
    // Values kept by a before-save whose save never completed are not used by a later save.
    store_previous_failover_state(failover::FailoverLog::meta(), log);
    // Writes the row behind the record's back, so that the stored values (8, 10, 1) match what the
    // record will hold.
    fdb::objects<failover::FailoverLog>()
        .filter("id", Value(log.id))
        .update({{"failbackStatus_id", Value(std::int64_t{8})},
                 {"failbackCompletion", Value(std::int64_t{10})},
                 {"failbackErrorCount", Value(std::int64_t{1})}});
    log.failbackStatus_id = 8;
    const auto again = last_event_id();
    // The save has to read the row afresh: 8 against 8 is no change. Had it used the leftover
    // values, the step from 0 to 8 would have raised a status event.
    fdb::save(log);
    EXPECT_THAT(raised_since(again), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, FailoverEventsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
