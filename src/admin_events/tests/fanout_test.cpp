// Fan-out on real engines: which rules listen, what they store and queue, for whom, and what
// the lookups cost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture_fixture.hpp"
#include "failover/models.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;

// Many tests here construct their own AdminEventService with a chosen cache period. A period of 0
// queries the database on each lookup, a long one keeps the rule map until the test expires it.
class FanOutTest : public CaptureDbTest {
  protected:
    fdb::DateTime at(const std::string& text) { return fdb::parse_datetime(text); }
};

// Needs no database: both helpers are pure functions of their argument.
TEST(AdminEventFanOut, BucketsAndDetailsWidth) {
    auto t = [](const std::string& s) { return fdb::parse_datetime(s); };
    // A bucket is the five-minute span that contains the time. Minute 7 is rounded down to 5, and
    // seconds and fraction are dropped, which gives 12:05 to 12:10.
    EXPECT_EQ(admin_batch_bucket(t("2026-03-01 12:07:59.900000")),
              std::make_pair(t("2026-03-01 12:05:00"), t("2026-03-01 12:10:00")));
    // A time exactly on a boundary opens the next bucket, so the start belongs to the bucket and
    // the end does not.
    EXPECT_EQ(admin_batch_bucket(t("2026-03-01 12:10:00")),
              std::make_pair(t("2026-03-01 12:10:00"), t("2026-03-01 12:15:00")));
    // The end is computed as a full date and time, so the last bucket of a day ends on the
    // following date.
    EXPECT_EQ(admin_batch_bucket(t("2026-03-01 23:59:59")),
              std::make_pair(t("2026-03-01 23:55:00"), t("2026-03-02 00:00:00")));
    const std::string long_text(200, 'x');
    // The limit is 128 characters with the ellipsis included: 200 characters become 127 plus the
    // mark. Exactly 128 are left alone.
    EXPECT_EQ(fit_event_details(long_text), std::string(127, 'x') + "\u2026");
    EXPECT_EQ(fit_event_details(std::string(128, 'y')), std::string(128, 'y'));
    // Characters, not bytes: a summary of 128 two-byte characters is kept whole.
    std::string wide;
    // Each of these characters takes two bytes in UTF-8, so the text is 256 bytes long but still
    // within the limit.
    for (int i = 0; i < 128; ++i) wide += "\u00e9";
    EXPECT_EQ(fit_event_details(wide), wide);
    // One character more makes 129, so the first 127 are kept, which is 254 bytes. A cut by bytes
    // would shorten the text too early and could split a character.
    EXPECT_EQ(fit_event_details(wide + "z"), wide.substr(0, 127 * 2) + "\u2026");
}

// Sets up rules that must be left out next to two that must be found, then checks that the direct
// query and the prebuilt map agree.
TEST_P(FanOutTest, OnlyLiveRulesNamingTheWholeIdentifierListen) {
    auto owner = user("owner");
    auto exact = listening_rule(owner, "60001,60000", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    // As text, 600001 begins with 60000, 160000 ends with it and 6000 is its beginning. A plain
    // substring match would wrongly pick up this rule.
    listening_rule(owner, "600001,160000,6000", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    listening_rule(owner, "", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    auto removed = listening_rule(owner, "60000", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    fdb::remove(removed);
    // Named twice: listed once, as by the uncached lookup.
    auto twice =
        listening_rule(owner, "60000,60000", rules::SEND_EMAIL_ACTION_TYPE_ID, {owner.id}, true);
    // A second condition naming the same identifier. Together with the doubled entry above, the
    // rule matches three times and must still be listed once.
    condition(twice, "60000");
    // This rule has a matching condition but no action, and is left out of the result.
    auto no_actions = rule(owner);
    condition(no_actions, "60000");

    AdminEventService uncached(0);
    const auto direct = uncached.query_rules(60000, d());
    std::vector<std::int64_t> ids;
    for (auto& e : direct) ids.push_back(e.rule_id);
    // The order is part of the check: rules come back by ascending id.
    EXPECT_THAT(ids, ::testing::ElementsAre(exact.id, twice.id));
    const auto built = uncached.build_rule_map(d());
    ASSERT_TRUE(built.count(60000));
    // The map must hold exactly what the direct query returns, entry for entry, because lookups
    // switch between the two depending on the cache period.
    EXPECT_EQ(built.at(60000), direct);
    EXPECT_EQ(built.at(60001).size(), 1u);
    // Although a live rule names 600001, the map has no entry for it.
    EXPECT_FALSE(built.count(600001));
    EXPECT_TRUE(uncached.query_rules(60002, d()).empty());
    EXPECT_TRUE(uncached.query_rules(60012, d()).empty());
}

TEST_P(FanOutTest, NoListeningRuleStoresNothingAndCostsOneQueryOrNoneWhileCached) {
    auto owner = user("owner");
    listening_rule(owner, "60000", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    auto s = server("lobby");
    // Runs the same calls without a cache and with one that lasts 60 seconds, long enough not to
    // expire in between.
    for (long long period : {0LL, 60LL}) {
        AdminEventService service(period);
        service.create_event("SERVER_MODIFIED", server::Server::meta(), &s, "UPDATE", nullptr,
                             d());  // loads the type cache (and the rule cache)
        // Counts from its construction on, so the warm-up call above is excluded and the figure is
        // the cost of a single event.
        fdb::StatementCounter counter;
        auto stored = service.create_event("SERVER_MODIFIED", server::Server::meta(), &s, "UPDATE",
                                           nullptr, d());
        EXPECT_FALSE(stored);
        // Uncached, the rule query is the single statement; cached, nothing is sent at all.
        EXPECT_EQ(counter.count(), period > 0 ? 0u : 1u) << period;
    }
    EXPECT_EQ(fdb::objects<AdminEvent>().count(), 0u);
    EXPECT_EQ(fdb::objects<AdminAlert>().count(), 0u);

    // A watched save: one read of the stored row and one rule query beyond the save itself.
    s.port = 30010;
    // This save goes first so that one-time loading, such as the event types, is done before
    // counting starts.
    s.save();
    fdb::StatementCounter plain;
    // The port must differ again, since a save without a change would not show the full cost. The
    // rule listens for 60000 and not for a port change, so no event is stored and no insert is
    // added to the count.
    s.port = 30011;
    fdb::save_record(server::Server::meta(), &s, {}, d());
    const auto with_handlers = plain.count();
    EXPECT_EQ(with_handlers, 3u);  // the update, the stored-row read, the rule query
}

// Five users are named as targets, and two qualify: the one in the root group, who sees the groups
// below it, and the one in the server's own group.
TEST_P(FanOutTest, AlertsAndEmailsGoToLiveActiveUsersWhoSeeTheGroup) {
    auto north = group("north", organization::ROOT_GROUP_ID);
    auto south = group("south", organization::ROOT_GROUP_ID);
    auto root_admin = user("root");
    auto in_north = user("n1", north.id);
    auto in_south = user("s1", south.id);
    auto inactive = user("off", north.id);
    inactive.is_active = false;
    fdb::save(inactive);
    auto removed = user("gone", north.id);
    fdb::remove(removed);
    // The rules name the inactive and the removed user on purpose: filtering has to happen when
    // the event fans out, not when the rule is written.
    const std::vector<std::int64_t> everyone{root_admin.id, in_north.id, in_south.id, inactive.id,
                                             removed.id};
    auto alert_rule = listening_rule(root_admin, "60011", rules::ALERT_ACTION_TYPE_ID, everyone);
    auto mail_rule =
        listening_rule(root_admin, "60011", rules::SEND_EMAIL_ACTION_TYPE_ID, everyone);
    auto batch_rule =
        listening_rule(root_admin, "60011", rules::SEND_EMAIL_ACTION_TYPE_ID, everyone, true);
    // The 150-character name pushes the summary past the 128-character limit, so the queued
    // details must end in an ellipsis.
    auto s = server(std::string(150, 'L'), north.id);
    // Changing the port raises event 60011, which the three rules name. The creation of the server
    // doesn't trigger them.
    s.port = 30020;
    s.save();

    // Highest id first, so the front is the event of the port change.
    auto e = fdb::objects<AdminEvent>().order_by({"-id"}).all().front();
    EXPECT_EQ(e.group_context, std::to_string(north.id));
    EXPECT_TRUE(e.processed);
    EXPECT_EQ(e.rules_triggered_count, 3);
    // The triggered rules are stored as a JSON array of ids in ascending order, which here is also
    // the order of creation.
    EXPECT_EQ(*e.rules_triggered,
              nlohmann::ordered_json::array({alert_rule.id, mail_rule.id, batch_rule.id}));
    // Sorts the user ids before comparing, because the order in which recipients are served is not
    // part of the contract. Duplicates are kept, so a user queued twice would fail the check.
    auto recipients = [](auto rows, auto user_of) {
        std::vector<std::int64_t> out;
        for (auto& r : rows) out.push_back(user_of(r));
        std::sort(out.begin(), out.end());
        return out;
    };
    std::vector<std::int64_t> expected{root_admin.id, in_north.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recipients(fdb::objects<AdminAlert>().filter("event", Value(e.id)).all(),
                         [](const AdminAlert& a) { return a.user_id; }),
              expected);
    // Reads the whole table: two rows, both from mail_rule. The batch rule must put its messages
    // in the batch table and not here.
    auto mails = fdb::objects<zqemail::EventEmail>().all();
    EXPECT_EQ(recipients(mails, [](const zqemail::EventEmail& m) { return *m.toUser_id; }),
              expected);
    for (auto& m : mails) {
        EXPECT_EQ(m.template_id, 1);
        EXPECT_EQ(m.emailServer_id, 1);
        EXPECT_EQ(m.count, 1);
        EXPECT_EQ(m.eventType_id, 60011);
        EXPECT_EQ(m.rule_id, mail_rule.id);
        EXPECT_TRUE(m.loggedForOpen);
        EXPECT_FALSE(m.server_id);  // a recorder server has no server of its own
        EXPECT_THAT(m.eventDetails, ::testing::EndsWith("\u2026"));
        EXPECT_EQ(m.eventDetails, fit_event_details(e.composed_summary()));
    }
    auto batches = fdb::objects<zqemail::EventBatchEmail>().all();
    EXPECT_EQ(recipients(batches, [](const zqemail::EventBatchEmail& b) { return *b.toUser_id; }),
              expected);
    for (auto& b : batches) {
        // Matches the five-minute bucket, with a count of 1 because a single event fell into it.
        EXPECT_EQ(b.batchEndTime - b.batchStartTime, std::chrono::minutes(5));
        EXPECT_EQ(b.count, 1);
    }
}

// The ignored fields depend on the kind of record. A change is dropped only when it lists at least
// one field and those listed are ignored for that kind.
TEST(AdminEventRelevance, IgnoredFieldsOfTheRecordKindDoNotCount) {
    organization::EnterpriseUser u;
    // A nonzero id marks a record as stored. The user named fresh below keeps its default id and
    // therefore counts as new.
    u.id = 4;
    server::Server s;
    s.id = 5;
    zqemail::EmailServer mail;
    mail.id = 1;
    zqKestrane::Settings setting;
    setting.id = 6;
    // Holds the record as an untyped pointer next to its metadata, so that records of different
    // types fit in one table.
    struct Case {
        const fdb::ModelMeta& m;
        const void* record;
        nlohmann::ordered_json context;
        bool relevant;
    };
    auto fields = [](std::vector<std::string> names) {
        return nlohmann::ordered_json{{"changed_fields", names}};
    };
    const auto& user_meta = organization::EnterpriseUser::meta();
    const auto& server_meta = server::Server::meta();
    organization::EnterpriseUser fresh;
    // Without a context, or with an empty field list, nothing is known about the change, so it
    // counts as relevant. With "password" and "email" on a user, the first is ignored but the
    // second is not, and one such field is enough.
    const std::vector<Case> cases{
        {user_meta, &fresh, fields({"last_login"}), true},  // not stored yet
        {user_meta, &u, nullptr, true},
        {user_meta, &u, fields({}), true},
        {user_meta, &u, fields({"last_login", "lastSaveOrUpdate"}), false},
        {user_meta, &u, fields({"password", "failed_login_attempts"}), false},
        {user_meta, &u, fields({"password", "email"}), true},
        {server_meta, &s, fields({"password"}), true},  // the "user" set is not the server's
        {server_meta, &s, fields({"uptime_stats", "last_seen"}), false},
        {zqemail::EmailServer::meta(), &mail, fields({"network_stats"}), false},
        {zqKestrane::Settings::meta(), &setting, fields({"ui_theme", "results_per_page"}), false},
        {zqKestrane::Settings::meta(), &setting, fields({"value"}), true},
    };
    AdminEventService service(0);
    for (const auto& c : cases)
        EXPECT_EQ(service._has_rule_relevant_changes(c.m, c.record, c.context), c.relevant)
            << c.m.model_name << " " << c.context.dump();
}

// Calls the per-record functions directly with a hand-built event, then repeats the mail calls
// after the source has been removed.
TEST_P(FanOutTest, RecordFormsQueueWhatTheFanOutQueuesAndMailsNameTheSourcesServer) {
    auto owner = user("owner");
    auto other = user("other");
    auto prot = server("protected");
    failover::FailoverGroup g;
    g.name = "pair";
    fdb::save(g);
    failover::FailoverGroupServer member;
    member.failoverGroup_id = g.id;
    member.server_id = prot.id;
    fdb::save(member);
    // The rule comes after the set-up, whose own saves it would report.
    auto r = rule(owner);
    condition(r, "60070");
    // Three actions on one rule, with different targets: immediate mail to both users, batch mail
    // to one and an alert to the other. The counts below follow from this split.
    auto mail = action(r, rules::SEND_EMAIL_ACTION_TYPE_ID, false, {owner.id, other.id});
    auto batch = action(r, rules::SEND_EMAIL_ACTION_TYPE_ID, true, {other.id});
    auto alert = action(r, rules::ALERT_ACTION_TYPE_ID, false, {owner.id});
    AdminEvent e;
    e.event_type_id = fdb::objects<AdminEventType>().get("name", Value("FAILOVER_CONFIGURED")).id;
    // The model's record type and the id together name the source row; source_object resolves them
    // back into a record.
    e.source_model_id = RecordType::get_for_model(failover::FailoverGroupServer::meta()).id;
    e.source_id = member.id;
    e.operation = "UPDATE";
    e.timestamp = fdb::now();
    fdb::save(e);

    auto source = e.source_object();
    ASSERT_TRUE(source);
    // Checked before the cast below, which is valid only for a record of exactly this type.
    EXPECT_EQ(source->meta, &failover::FailoverGroupServer::meta());
    EXPECT_EQ(static_cast<const failover::FailoverGroupServer*>(source->record.get())->server_id,
              prot.id);

    AdminEventService service(0);
    EXPECT_EQ(service._get_rule_target_users(mail),
              (std::vector<std::int64_t>{owner.id, other.id}));
    for (const auto& a : {mail, batch, alert}) service._execute_rule_action(e, r, a);
    // Sorted by id so that the last element has the highest one; it is used further down to select
    // the mails queued afterwards.
    auto mails = fdb::objects<zqemail::EventEmail>().order_by({"id"}).all();
    ASSERT_EQ(mails.size(), 2u);
    for (auto& m : mails) {
        // The source is a group member, not a server, so the mail takes the server id from the
        // member record.
        EXPECT_EQ(m.server_id, prot.id);
        EXPECT_EQ(m.rule_id, r.id);
        EXPECT_EQ(m.eventDetails, fit_event_details(e.composed_summary()));
    }
    auto batches = fdb::objects<zqemail::EventBatchEmail>().all();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].toUser_id, other.id);
    EXPECT_EQ(batches[0].server_id, prot.id);
    EXPECT_EQ(fdb::objects<AdminAlert>().filter("event", Value(e.id)).count(), 1u);

    // Once the source is gone the event still queues mails, naming no server.
    fdb::remove(r);  // so that the removal below raises nothing of its own
    fdb::remove(member);
    // Resolved anew from the database on this call, so the removal shows at once on the same event
    // object.
    EXPECT_FALSE(e.source_object());
    service._send_admin_event_email(e, r, mail);
    service._send_admin_event_batch_email(e, r, batch);
    for (auto& m :
         fdb::objects<zqemail::EventEmail>().filter("id__gt", Value(mails.back().id)).all())
        EXPECT_FALSE(m.server_id);
    // Two recipients served twice make four mails, and one batch recipient served twice makes two
    // batch rows.
    EXPECT_EQ(fdb::objects<zqemail::EventEmail>().count(), 4u);
    EXPECT_EQ(fdb::objects<zqemail::EventBatchEmail>().count(), 2u);
}

// Removing a server sets it aside without erasing the row, so an event about its deletion can
// still show the name.
TEST_P(FanOutTest, ASoftDeletedSourceIsStillTheEventsSource) {
    auto s = server("lobby");
    AdminEvent e;
    e.event_type_id = fdb::objects<AdminEventType>().get("name", Value("SERVER_DELETED")).id;
    e.source_model_id = RecordType::get_for_model(server::Server::meta()).id;
    e.source_id = s.id;
    e.operation = "DELETE";
    e.timestamp = fdb::now();
    fdb::save(e);
    fdb::remove(s);
    auto source = e.source_object();
    ASSERT_TRUE(source);
    EXPECT_EQ(static_cast<const server::Server*>(source->record.get())->name, "lobby");
    // Changed in memory only. An id without a row gives an empty result rather than an error.
    e.source_id = s.id + 1000;
    EXPECT_FALSE(e.source_object());
}

// The hour-long period can't run out during the test, so refreshes happen exactly where the test
// expires the cache.
TEST_P(FanOutTest, ARuleCacheIsSwappedWholeAndAFailedRefreshKeepsThePreviousMap) {
    auto owner = user("owner");
    listening_rule(owner, "60011", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    AdminEventService service(3600);
    ASSERT_EQ(service.rules_for(60011, d()).size(), 1u);
    // A new rule is seen only after the period (here: after expiry).
    listening_rule(owner, "60011", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    EXPECT_EQ(service.rules_for(60011, d()).size(), 1u);
    service.expire_rule_cache();
    EXPECT_EQ(service.rules_for(60011, d()).size(), 2u);

    // The rule tables go away: the refresh fails, the previous map stays and the next lookup
    // tries again.
    auto q = [&](const std::string& t) { return d().dialect().quote(t); };
    service.expire_rule_cache();
    // With the table renamed, rebuilding the map fails inside the lookup, which must still answer
    // with the two rules it knew.
    d().execute("ALTER TABLE " + q("rules_rule") + " RENAME TO " + q("rules_rule_gone"));
    EXPECT_EQ(service.rules_for(60011, d()).size(), 2u);
    // Has to come before the new rule, which is saved to this very table.
    d().execute("ALTER TABLE " + q("rules_rule_gone") + " RENAME TO " + q("rules_rule"));
    listening_rule(owner, "60011", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    // No expiry is requested here. The failed refresh left the cache expired, so this lookup
    // rebuilds it and finds the third rule.
    EXPECT_EQ(service.rules_for(60011, d()).size(), 3u);
}

// Three readers look up rules while the main thread keeps expiring the cache. A map published
// before it was complete would show up as a size other than 3.
TEST_P(FanOutTest, ThreadsLookingUpDuringRefreshesSeeWholeMaps) {
    auto owner = user("owner");
    for (int i = 0; i < 3; ++i)
        listening_rule(owner, "60011,60012", rules::ALERT_ACTION_TYPE_ID, {owner.id});
    AdminEventService service(3600);
    std::atomic<bool> stop{false};
    // The threads count mismatches in atomics, and the main thread asserts on the total once they
    // have finished.
    std::atomic<int> lookups{0}, partial{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                // Every lookup sees the three rules, before, during and after each rebuild.
                if (service.rules_for(60011, d()).size() != 3) ++partial;
                if (service.rules_for(60012, d()).size() != 3) ++partial;
                ++lookups;
            }
        });
    // Yielding between expiries gives the readers a chance to rebuild the map between two of them.
    for (int i = 0; i < 50; ++i) {
        service.expire_rule_cache();
        std::this_thread::yield();
    }
    while (lookups < 100) std::this_thread::yield();
    // Set after at least 100 rounds of lookups, so the test can't pass without the readers having
    // run. Joining comes before the check, when no thread can change the counter any more.
    stop = true;
    for (auto& r : readers) r.join();
    EXPECT_EQ(partial, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, FanOutTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
