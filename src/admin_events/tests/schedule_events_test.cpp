// Maintenance and server-update administrative events on real engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <functional>
#include <map>

#include "admin_events/schedule_events.hpp"
#include "capture_fixture.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_forms.hpp"
#include "versioning/models.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
namespace statuses = schedule::ActionStatuses;

// Saves scheduled actions and the child rows that tie them to a server, on real engines, and
// checks which admin events result. A child row announces the scheduling, either through its own
// save or through an explicit call to the entry points after a bulk insert; later status saves on
// the action announce its progress. Set-up adds an alert rule for 60050 to 60055 and the server
// the tests share. The helpers turn events, alerts and e-mails into text lines, so that two runs
// with different row ids can be compared.
class ScheduleEventsTest : public CaptureDbTest {
  protected:
    void SetUp() override {
        CaptureDbTest::SetUp();
        if (!tdb_) return;
        schedule::run_initial_data(nullptr);
        auto admin = user("admin");
        listening_rule(admin, "60050,60051,60052,60053,60054,60055", rules::ALERT_ACTION_TYPE_ID,
                       {admin.id});
        srv_ = server("lobby");
    }
    // Returns a saved action, so its id can go straight into a child row. With the username left
    // empty, the events name "System" as the initiator.
    schedule::ScheduledAction action(std::int64_t type, const std::string& username = "") {
        schedule::ScheduledAction a;
        a.scheduledTime = fdb::now();
        a.updateType_id = type;
        a.username = username;
        fdb::save(a);
        return a;
    }
    // Gives one line per event in order of raising: type name, operation and, where there is one,
    // the new stage, as in "SERVER_UPDATE_PUSHED UPDATE STARTED".
    std::vector<std::string> raised_since(std::int64_t after) {
        std::vector<std::string> out;
        for (auto& e :
             fdb::objects<AdminEvent>().filter("id__gt", Value(after)).order_by({"id"}).all()) {
            std::string line = e.type().name + " " + e.operation;
            // Scheduling events carry no stage, so their lines end after the operation; reading
            // the stage unasked would fail on them.
            if (e.key_changes && e.key_changes->contains("stage"))
                line += " " + (*e.key_changes)["stage"]["new"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    server::Server srv_;
};

// Six status saves must give just two events. STARTED comes once although the action passes
// through Processing, Downloading and Installing, and COMPLETED comes once although that status is
// saved twice.
TEST_P(ScheduleEventsTest, AServerUpdateReportsItsSchedulingStartAndEnd) {
    auto before = last_event_id();
    auto a = action(schedule::UpdateTypes::ServerEnhancedAuth);
    server::ScheduledEnhancedAuth child;
    child.server_id = srv_.id;
    child.scheduledAction_id = a.id;
    std::vector<server::ScheduledEnhancedAuth> rows{child};
    // Bulk inserted: no notification, so the page calls the entry point itself.
    fdb::bulk_create(rows);
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
    // Takes the element of the inserted vector, not the local child it was copied from; true marks
    // the row as newly created.
    handle_scheduled_action_created(server::ScheduledEnhancedAuth::meta(), &rows[0], true);
    for (auto s : {statuses::Pending, statuses::Processing, statuses::Downloading,
                   statuses::Installing, statuses::Completed, statuses::Completed}) {
        a.status_id = s;
        fdb::save(a);
    }
    EXPECT_EQ(raised_since(before),
              (std::vector<std::string>{"SERVER_UPDATE_SCHEDULED CREATE",
                                        "SERVER_UPDATE_PUSHED UPDATE STARTED",
                                        "SERVER_UPDATE_PUSHED UPDATE COMPLETED"}));
    auto e = last_event();
    EXPECT_EQ((*e.key_changes)["initiated_by"]["new"], "System");
    EXPECT_EQ((*e.key_changes)["server"]["new"], "lobby");
    // key_changes also holds the initiator and the server, as checked above, but the summary lists
    // only the stage and the update type.
    EXPECT_EQ(e.diff_summary(),
              "stage: \u2205 \u2192 COMPLETED; update_type: \u2205 \u2192 Enhanced "
              "Authentication");
    // A status change by a bulk update raises nothing.
    before = last_event_id();
    // Failed does raise an event when the action is saved, as the maintenance test shows, so the
    // silence here comes from the way of writing and not from the status.
    fdb::objects<schedule::ScheduledAction>()
        .filter("id", Value(a.id))
        .update({{"status_id", Value(statuses::Failed)}});
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

// The bulk version popup inserts its rows in one batch, which sends no save notification: each
// created row still raises its own scheduling event, and the configuration saves raise none.
TEST_P(ScheduleEventsTest, BulkVersionUpdatesRaiseOneEventPerScheduledServer) {
    // The version below belongs to this platform, and only servers on the same platform get
    // scheduled for it.
    versioning::Platform p;
    p.name = "Linux";
    fdb::save(p);
    versioning::ProductVersion v;
    v.name = "24.1.2";
    v.product_id = versioning::ZQ_SERVER;
    v.platform_id = p.id;
    v.downloadLink = "http://updates.example/24.1.2";
    fdb::save(v);
    auto admin = fdb::objects<organization::EnterpriseUser>().get("username", Value("admin"));
    std::vector<server::Server> on_platform;
    // Each server is saved again with its platform before it is copied into the list, so the list
    // the form works on holds the platform too.
    for (const auto* name : {"dock", "gate"}) {
        auto s = server(name);
        s.serverPlatform_id = p.id;
        fdb::save(s);
        on_platform.push_back(s);
    }
    framework::http::Request r;
    r.user = framework::http::AuthUser{
        .id = std::to_string(admin.id), .username = "admin", .is_superuser = true};
    server::BulkServers servers;
    servers.visible = on_platform;
    servers.visible.push_back(srv_);  // no platform: not scheduled
    // Filtered and visible are the same three servers here: dock, gate and lobby.
    servers.filtered = servers.visible;
    fdb::QueryCore all(server::Server::meta(), fdb::Database::get());
    servers.filtered_query = all;
    // Taken after the servers were saved, so that only what the form does is counted.
    auto before = last_event_id();
    server::ScheduledVersionUpdateBulkForm form(r, servers);
    std::vector<std::pair<std::string, std::string>> posted = {{"version", "24.1.2"}};
    // The field name repeats once per chosen server, so the post holds the version and three
    // "server" pairs.
    for (const auto& s : servers.visible) posted.emplace_back("server", s.slug);
    form.bind(posted);
    ASSERT_TRUE(form.is_valid());
    auto outcome = form.save();
    // Three servers were posted, but lobby has no platform, which leaves two scheduled and two
    // events below.
    EXPECT_EQ(outcome.scheduled.size(), 2u);
    EXPECT_EQ(raised_since(before), (std::vector<std::string>{"SERVER_UPDATE_SCHEDULED CREATE",
                                                              "SERVER_UPDATE_SCHEDULED CREATE"}));

    before = last_event_id();
    // Uses the same request and servers, but posts only lobby. A configuration save is scheduled
    // for it even without a platform, so the missing events are not due to an empty run.
    server::ScheduledConfigSaveBulkCreateForm saves(r, servers);
    saves.bind({{"name", "nightly"}, {"server", srv_.slug}});
    ASSERT_TRUE(saves.is_valid());
    EXPECT_EQ(saves.save().scheduled.size(), 1u);
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

// Turning maintenance on is announced at scheduling and again at the end; turning it off is
// announced only at the end, as MAINTENANCE_REMOVED. Processing adds no event in either case.
TEST_P(ScheduleEventsTest, MaintenanceIsScheduledCanceledAppliedAndRemoved) {
    struct Case {
        bool on;
        std::vector<std::int64_t> statuses;
        std::vector<std::string> events;
    };
    // The stage at the end of each line follows the last status, so a failed run still reports
    // MAINTENANCE_APPLIED, with FAILED.
    const std::vector<Case> cases{
        {true,
         {statuses::Processing, statuses::Completed},
         {"MAINTENANCE_SCHEDULED CREATE", "MAINTENANCE_APPLIED UPDATE COMPLETED"}},
        {false,
         {statuses::Processing, statuses::Completed},
         {"MAINTENANCE_REMOVED UPDATE COMPLETED"}},
        {true,
         {statuses::Processing, statuses::Failed},
         {"MAINTENANCE_SCHEDULED CREATE", "MAINTENANCE_APPLIED UPDATE FAILED"}},
    };
    for (const auto& c : cases) {
        // Taken before the action is saved, which also shows that an action without its child row
        // raises nothing yet.
        const auto before = last_event_id();
        auto a = action(schedule::UpdateTypes::ServerMaintenance, "ops1");
        server::ScheduledMaintenance m;
        m.server_id = srv_.id;
        m.scheduledAction_id = a.id;
        m.maintenance = c.on;
        // A single save sends its own notification, so unlike the bulk inserts no entry point is
        // called here.
        fdb::save(m);
        for (auto s : c.statuses) {
            a.status_id = s;
            fdb::save(a);
        }
        EXPECT_EQ(raised_since(before), c.events) << c.on;
        EXPECT_EQ((*last_event().key_changes)["initiated_by"]["new"], "ops1");
    }
    // Cancelling (soft removal) and then deleting for good: canceled twice; restoring: nothing.
    auto a = action(schedule::UpdateTypes::ServerMaintenance);
    server::ScheduledMaintenance m;
    m.server_id = srv_.id;
    m.scheduledAction_id = a.id;
    // With maintenance off, saving the row raises no scheduling event, so the list below holds
    // cancellations alone.
    m.maintenance = false;
    const auto before = last_event_id();
    fdb::save(m);
    // The calls in turn: soft removal (canceled), restoring (nothing), soft removal again
    // (canceled), removal for good (canceled). That makes three events.
    fdb::remove(m);
    fdb::undelete(m);
    fdb::remove(m);
    fdb::remove(m);
    EXPECT_EQ(raised_since(before), (std::vector<std::string>{"MAINTENANCE_CANCELED DELETE",
                                                              "MAINTENANCE_CANCELED DELETE",
                                                              "MAINTENANCE_CANCELED DELETE"}));
}

// The kind shown in the event follows the action's type, and the event's source is the action, not
// the child row.
TEST_P(ScheduleEventsTest, EventsNameTheUpdateKindAndOtherActionsRaiseNothing) {
    struct Case {
        std::int64_t type;
        std::function<void(std::int64_t action)> child;
        std::string update_type;
    };
    // Wraps a row of some child type in a function that takes the action's id. Each function keeps
    // its own copy of the row, and it is mutable because the call fills in that copy's server and
    // action before saving it.
    auto on_server = [this](auto row) {
        return [this, row](std::int64_t action) mutable {
            row.server_id = srv_.id;
            row.scheduledAction_id = action;
            fdb::save(row);
        };
    };
    server::ScheduledConfigSave save;
    save.name = "nightly";
    const std::vector<Case> cases{
        {schedule::UpdateTypes::ServerConfigSave, on_server(save), "Configuration Save"},
        {schedule::UpdateTypes::ServerEnhancedAuth, on_server(server::ScheduledEnhancedAuth{}),
         "Enhanced Authentication"},
        {schedule::UpdateTypes::ServerMaintenance, on_server(server::ScheduledMaintenance{}),
         "Maintenance Mode"},
    };
    // Completing the action raises the last event in each case, so last_event() is the one that
    // belongs to this action.
    for (const auto& c : cases) {
        auto a = action(c.type, "ops1");
        c.child(a.id);
        a.status_id = statuses::Completed;
        fdb::save(a);
        auto e = last_event();
        EXPECT_EQ(e.source_id, a.id) << c.update_type;
        EXPECT_EQ((*e.key_changes)["update_type"]["new"], c.update_type);
    }
    // A backup moving through its statuses, and a server-update action without its item, raise
    // nothing.
    const auto before = last_event_id();
    // The first type is no server update. The second is one, but no child row was made, so there
    // is no server to report on.
    for (auto type : {schedule::UpdateTypes::SaveBackup, schedule::UpdateTypes::ServerConfigSave}) {
        auto a = action(type);
        for (auto s : {statuses::Processing, statuses::Completed}) {
            a.status_id = s;
            fdb::save(a);
        }
    }
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

// What a raise left behind, from the event after `after` on: each event and its alerts, the
// events named by their place in the raise rather than by identifier.
std::vector<std::string> raised_rows(std::int64_t after) {
    std::vector<std::string> out;
    // Maps an event's id to its place, counted from 0. Two raises of the same rows get different
    // ids but the same places, which lets the alert lines be compared.
    std::map<std::int64_t, std::size_t> place;
    auto events = fdb::objects<AdminEvent>().filter("id__gt", Value(after)).order_by({"id"}).all();
    std::vector<Value> ids;
    for (auto& e : events) {
        // The size is read before the insertion, so the first event gets 0 and the next one 1.
        const auto n = place.size();
        place[e.id] = n;
        ids.emplace_back(e.id);
        // Missing values still print something, 0 for the user and "-" for the others, so a value
        // that one way of raising leaves out shows up as a difference.
        out.push_back("event " + e.type().name + " " + e.operation + " src " +
                      std::to_string(e.source_model_id) + "/" + std::to_string(e.source_id) + " '" +
                      e.source_label + "' user " + std::to_string(e.user_id.value_or(0)) +
                      " group " + e.group_context.value_or("-") + " changes " +
                      (e.key_changes ? e.key_changes->dump() : "-") + " processed " +
                      std::to_string(e.processed) + " rules " +
                      (e.rules_triggered ? e.rules_triggered->dump() : "-") + " " +
                      std::to_string(e.rules_triggered_count));
    }
    // Without events there can be no alerts to look up, and the query is not run with an empty
    // list.
    if (ids.empty()) return out;
    // A line reads like "alert 0 user 5". The slug itself is left out and only its absence is
    // marked, so differing slugs do not count as a difference.
    for (auto& a : fdb::objects<AdminAlert>().filter("event__in", ids).order_by({"id"}).all())
        out.push_back("alert " + std::to_string(place[a.event_id]) + " user " +
                      std::to_string(a.user_id) + (a.slug.empty() ? " no slug" : ""));
    return out;
}

// Takes an e-mail id as its mark, not an event id: the tables number their rows separately. The
// lines leave out the row's own id for the same reason as above.
std::vector<std::string> email_rows(std::int64_t after_id) {
    std::vector<std::string> out;
    auto opt = [](const std::optional<std::int64_t>& v) {
        return v ? std::to_string(*v) : std::string("-");
    };
    for (auto& m : fdb::objects<zqemail::EventEmail>()
                       .filter("id__gt", Value(after_id))
                       .order_by({"id"})
                       .all())
        out.push_back("email rule " + std::to_string(m.rule_id) + " user " +
                      std::to_string(m.toUser_id.value_or(0)) + " server " + opt(m.server_id) +
                      " camera " + opt(m.camera_id) + " type " + std::to_string(m.eventType_id) +
                      " '" + m.eventDetails + "' " + (m.key_changes ? m.key_changes->dump() : "-"));
    return out;
}

// Like email_rows for the batched e-mails, with its own mark; the count is included, so merging
// rows differently would show.
std::vector<std::string> batch_rows(std::int64_t after_id) {
    std::vector<std::string> out;
    for (auto& b : fdb::objects<zqemail::EventBatchEmail>()
                       .filter("id__gt", Value(after_id))
                       .order_by({"id"})
                       .all())
        out.push_back("batch rule " + std::to_string(b.rule_id) + " user " +
                      std::to_string(b.toUser_id.value_or(0)) + " server " +
                      (b.server_id ? std::to_string(*b.server_id) : "-") + " type " +
                      std::to_string(b.eventType_id) + " count " + std::to_string(b.count));
    return out;
}

// MAX over an empty table gives one row holding null, which becomes 0, so that a later "id__gt"
// takes every row. Names are quoted by the dialect because the same statement runs on each engine.
std::int64_t last_id_of(const fdb::ModelMeta& m) {
    auto rows = fdb::Database::get().query(
        "SELECT MAX(" + fdb::Database::get().dialect().quote(m.pk().column) + ") FROM " +
        fdb::Database::get().dialect().quote(m.table));
    return rows.empty() || fdb::is_null(rows[0][0]) ? 0 : fdb::value_to_int(rows[0][0]);
}

// A bulk run announces its rows together: the events, alerts and e-mails are those the rows
// raise one by one (receivers narrowed by the group each event is about, recorder links read
// from the sources), and the statements do not grow with the number of rows.
TEST_P(ScheduleEventsTest, ABulkRaiseLeavesWhatOneByOneRaisesLeave) {
    // Only north has receivers of its own, watcher and gone. With events about both groups, a bulk
    // raise has to pick the receivers event by event and cannot reuse one list for the whole run.
    auto north = group("north", organization::ROOT_GROUP_ID);
    auto south = group("south", organization::ROOT_GROUP_ID);
    auto admin = fdb::objects<organization::EnterpriseUser>().get("username", Value("admin"));
    auto watcher = user("watcher", north.id);
    auto gone = user("gone", north.id);
    // An inactive user stays listed in the alert rule below, to check that both ways of raising
    // skip the same receiver.
    gone.is_active = false;
    fdb::save(gone);
    // Alerts for three (one inactive), e-mails and batched e-mails for two, on every type.
    listening_rule(admin, all_admin_types(), rules::ALERT_ACTION_TYPE_ID,
                   {watcher.id, gone.id, admin.id});
    listening_rule(admin, all_admin_types(), rules::SEND_EMAIL_ACTION_TYPE_ID,
                   {admin.id, watcher.id});
    listening_rule(admin, all_admin_types(), rules::SEND_EMAIL_ACTION_TYPE_ID,
                   {watcher.id, admin.id}, true);
    // Set once ahead of both ways of raising, so the request details cannot be what makes them
    // differ.
    set_request_info(admin.id, std::string("desk"), std::string("10.0.0.7"));

    std::vector<server::Server> recorders;
    // Odd numbers go to north and even ones to south, so neighbouring rows of a run are about
    // different groups.
    for (int i = 0; i < 6; ++i)
        recorders.push_back(server("rec" + std::to_string(i), i % 2 ? north.id : south.id));
    versioning::Platform platform;
    platform.name = "Linux";
    fdb::save(platform);
    versioning::ProductVersion version;
    version.name = "24.1.2";
    version.product_id = versioning::ZQ_SERVER;
    version.platform_id = platform.id;
    version.downloadLink = "http://updates.example/24.1.2";
    fdb::save(version);
    // The two lists run in parallel: entry i of each belongs to recorder i, and every recorder has
    // its own action.
    std::vector<schedule::ScheduledAction> actions;
    std::vector<server::ServerScheduledUpdate> children;
    for (const auto& r : recorders) {
        actions.push_back(action(schedule::UpdateTypes::ServerVersionUpdate, "ops1"));
        server::ServerScheduledUpdate c;
        c.server_id = r.id;
        c.scheduledAction_id = actions.back().id;
        c.serverVersion_id = version.id;
        children.push_back(c);
    }
    // Inserting in bulk sends no save notification, so the only events are those the cases below
    // ask for.
    fdb::bulk_create(children);
    // A row without a recorder, and one of an action that is no server update, raise nothing.
    auto backup = action(schedule::UpdateTypes::SaveBackup);
    // Neither this row nor the next is saved; they exist only to be passed to the entry points.
    server::ServerScheduledUpdate loose;
    loose.scheduledAction_id = actions.front().id;
    server::ServerScheduledUpdate other;
    other.server_id = recorders.front().id;
    other.scheduledAction_id = backup.id;

    // Each case raises the same rows in two ways: one call per row when together is false, a
    // single call for all when it is true. The last field is the number of events either way must
    // leave.
    struct Case {
        std::string what;
        std::function<void(bool together)> raise;
        std::size_t events;
    };
    const std::vector<Case> cases{
        {"a bulk run's child rows",
         [&](bool together) {
             // The two rows that raise nothing sit between real ones: child 0, loose, child 1,
             // other, then children 2 to 5. Eight rows go in and six events come out, so a bulk
             // run that matched results to rows by position without allowing for skipped rows
             // would give itself away.
             std::vector<const void*> rows{&children[0], &loose, &children[1], &other};
             for (std::size_t i = 2; i < children.size(); ++i) rows.push_back(&children[i]);
             if (together)
                 return handle_scheduled_actions_created(server::ServerScheduledUpdate::meta(),
                                                         rows);
             for (const void* row : rows)
                 handle_scheduled_action_created(server::ServerScheduledUpdate::meta(), row, true);
         },
         children.size()},
        {"rows about a recorder: its group and its link",
         [&](bool together) {
             // Goes straight to the general entry point with a fixed change set, so the events are
             // raised without the scheduling handler's own selection of rows.
             std::vector<const void*> rows;
             for (const auto& c : children) rows.push_back(&c);
             if (together)
                 return safe_create_admin_events("SERVER_UPDATE_SCHEDULED",
                                                 server::ServerScheduledUpdate::meta(), rows,
                                                 "CREATE", {{"key_changes", {{"a", 1}}}});
             for (const void* row : rows)
                 safe_create_admin_event("SERVER_UPDATE_SCHEDULED",
                                         server::ServerScheduledUpdate::meta(), row, "CREATE",
                                         {{"key_changes", {{"a", 1}}}});
         },
         children.size()},
        {"an alert refused for one receiver: the others still get theirs",
         [&](bool together) {
             // Throws just before an alert for watcher is saved. The handler is attached to the
             // signals of the AdminAlert model, which the other cases use as well, so it is
             // disconnected at the end of each raise; left in place, it would refuse alerts in the
             // next case too.
             const int refusing = AdminAlert::meta().signals.pre_save.connect([&](const void* p) {
                 if (static_cast<const AdminAlert*>(p)->user_id == watcher.id)
                     throw std::runtime_error("refused");
             });
             std::vector<const void*> rows;
             for (const auto& c : children) rows.push_back(&c);
             if (together)
                 handle_scheduled_actions_created(server::ServerScheduledUpdate::meta(), rows);
             else
                 for (const void* row : rows)
                     handle_scheduled_action_created(server::ServerScheduledUpdate::meta(), row,
                                                     true);
             AdminAlert::meta().signals.pre_save.disconnect(refusing);
         },
         children.size()},
        {"recorders of their own groups",
         [&](bool together) {
             // Here the sources are the servers themselves, so the group comes from the row itself
             // and not through a link to a recorder.
             std::vector<const void*> rows;
             for (const auto& r : recorders) rows.push_back(&r);
             if (together)
                 return safe_create_admin_events("SERVER_MODIFIED", server::Server::meta(), rows,
                                                 "UPDATE");
             for (const void* row : rows)
                 safe_create_admin_event("SERVER_MODIFIED", server::Server::meta(), row, "UPDATE");
         },
         recorders.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Three marks are needed because events, batched e-mails and e-mails are numbered in
        // separate tables.
        auto before = last_event_id();
        auto batches = last_id_of(zqemail::EventBatchEmail::meta());
        auto mails = last_id_of(zqemail::EventEmail::meta());
        c.raise(false);
        auto one_by_one = raised_rows(before);
        const auto one_by_one_batches = batch_rows(batches);
        for (auto& line : email_rows(mails)) one_by_one.push_back(line);
        // All marks move on before the second raise; otherwise its lines would contain those of
        // the first and the comparison would fail.
        before = last_event_id();
        batches = last_id_of(zqemail::EventBatchEmail::meta());
        mails = last_id_of(zqemail::EventEmail::meta());
        c.raise(true);
        auto together = raised_rows(before);
        for (auto& line : email_rows(mails)) together.push_back(line);
        // The same rows; a bulk raise numbers the rows of each rule's action together rather
        // than event by event, so the identifiers' order is not compared.
        auto bulk_batches = batch_rows(batches);
        // Sorts a copy, leaving the collected lists as they are. Duplicate lines stay in, so one
        // alert or e-mail too many still makes the lists differ.
        auto sorted = [](std::vector<std::string> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        EXPECT_EQ(sorted(together), sorted(one_by_one));
        EXPECT_EQ(sorted(bulk_batches), sorted(one_by_one_batches));
        // Not empty: an event per row, two alerts each (the inactive user gets none), and the
        // e-mails of both kinds.
        std::size_t events = 0, alerts = 0, emails = 0;
        // Finding the prefix at position 0 is a starts-with test, and its result adds 1 or 0 to
        // the count. Only the lists of the single raises are counted, as the bulk ones were just
        // found equal.
        for (const auto& line : one_by_one) {
            events += line.rfind("event ", 0) == 0;
            alerts += line.rfind("alert ", 0) == 0;
            emails += line.rfind("email ", 0) == 0;
        }
        // The number of events is exact. The others are lower bounds, at least one per event,
        // since groups and the refusing handler change how many receivers are served.
        EXPECT_EQ(events, c.events);
        EXPECT_GE(alerts, c.events);
        EXPECT_GE(emails, c.events);
        EXPECT_GE(one_by_one_batches.size(), c.events);
    }

    // Twice the rows, the same statements.
    std::vector<std::size_t> counts;
    // Three rows already cover both groups (south, north, south), so going to six adds rows but no
    // new group, and any growth in statements would come from the rows themselves.
    for (std::size_t n : {std::size_t{3}, std::size_t{6}}) {
        std::vector<const void*> rows;
        for (std::size_t i = 0; i < n; ++i) rows.push_back(&children[i]);
        // Created after the list is built and read right after the call, so it covers the bulk
        // raise alone.
        fdb::StatementCounter counter;
        handle_scheduled_actions_created(server::ServerScheduledUpdate::meta(), rows);
        counts.push_back(counter.count());
    }
    EXPECT_EQ(counts[0], counts[1]);
}

// Every schedule test runs once for each engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ScheduleEventsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
