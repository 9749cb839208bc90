// Server events and alerts on the event and alert bases: identifiers, durations and texts,
// display-type filters, roll-off, event type names, comments, the audit trail and the liveness
// rows of the service programs.
#include <gmock/gmock.h>

#include <set>

#include "comment/comments.hpp"
#include "event/operations.hpp"
#include "framework/db/helpers.hpp"
#include "server/events_web.hpp"
#include "server_fixture.hpp"

namespace kestrane::server::testing {
namespace {

using fdb::Value;
using namespace std::chrono_literals;

// Exercises server events and alerts, and the tables around them, on each engine that
// all_engines() returns. Most tests save events through event(), change them and read them back
// through one of two entry points: server_events(), which leaves out the events of removed
// servers, and all_server_events(), which keeps them. An event is open while it has no end time
// and unacknowledged while it has no acknowledgement time; statuses and display types are built
// from these two fields. Alerts point at events by id, so the event is saved first.
class EventsTest : public ServerDbTest {};

TEST_P(EventsTest, DurationOfOneOccurrence) {
    auto start = fdb::parse_datetime("2026-03-01 08:00:00");
    // The length is divided by the count, and the text gives whole seconds: 120 s over 4 is 30, 9
    // s over 10 is 0.9 s and so below one second, and 120.999 s is cut to 120. A count of 0 is
    // taken as 1.
    struct Case {
        fdb::DateTime::duration length;
        std::int32_t count;
        const char* text;
    } cases[] = {{120s, 4, "30"},
                 {120s, 0, "120"},
                 {120s, 1, "120"},
                 {900ms, 1, "less than 1 second"},
                 {9s, 10, "less than 1 second"},
                 {10s, 10, "1"},
                 {120s + 999ms, 1, "120"}};
    for (auto& c : cases) {
        event::EventBase e;
        e.startTime = start;
        e.endTime = start + c.length;
        e.countInDuration = c.count;
        EXPECT_EQ(e.get_duration().text(), c.text) << c.count;
    }
    event::EventBase open;
    open.startTime = fdb::now() - 50s;
    EXPECT_GE(open.get_duration().value, 50s) << "an open event grows with the clock";
}

TEST_P(EventsTest, StatusAndAcknowledgementTexts) {
    Server s = server("texts");
    auto start = fdb::parse_datetime("2026-03-01 08:00:00");
    // Later changes to e stay in memory: the texts come from the fields of the object, and the
    // status joins two independent answers, whether there is an end and whether there is an
    // acknowledgement.
    ServerEvent e = event(s, 18, start);
    EXPECT_EQ(e.get_status(), "Open and Unacknowledged Event");
    EXPECT_FALSE(e.get_ack_user_display_string());
    e.ackTime = start;  // the system acknowledges at the start time
    EXPECT_EQ(e.get_status(), "Open and Acknowledged Event");
    EXPECT_EQ(e.get_ack_user_display_string(), "Automatic");
    EXPECT_EQ(e.get_time_to_ack(), 0s);
    // An acknowledgement before the start is moved up to the start, which keeps the time to
    // acknowledge at 0 instead of -5 s.
    e.ackTime = start - 5s;
    EXPECT_EQ(e.ackTime_adjusted(), start);
    EXPECT_EQ(e.get_time_to_ack(), 0s);
    auto u = user("acker");
    u.first_name = "Ada";
    u.last_name = "Acker";
    fdb::save(u);
    e.ackTime = start + 61s + 500ms;
    e.ackUser_id = u.id;
    e.endTime = start + 90s;
    EXPECT_EQ(e.get_status(), "Closed and Acknowledged Event");
    EXPECT_EQ(e.get_ack_user_display_string(), "Ada Acker");
    EXPECT_EQ(e.get_time_to_ack(), 61s);
    e.endTime.reset();
    e.ackTime.reset();
    // An end equal to the start still closes the event: what counts is that an end is present, not
    // that time has passed.
    e.endTime = start;
    EXPECT_EQ(e.get_status(), "Closed and Unacknowledged Event");
}

TEST_P(EventsTest, IdentifiersAreUniqueAcrossEventAndAlertTables) {
    Server s = server("ids");
    auto u = user("alerted");
    // Each round adds two identifiers, one through a saved row and one drawn directly from the
    // generator. The sets drop duplicates silently, so the sizes of 10 below are what proves the
    // direct draws distinct.
    std::set<std::int64_t> events, alerts;
    for (int i = 0; i < 5; ++i) {
        ServerEvent e = event(s, 10, fdb::now());
        EXPECT_TRUE(events.insert(e.id).second);
        // An identifier drawn by another event kind is never handed out here.
        events.insert(report::EventID::generate());
        ServerAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        EXPECT_TRUE(alerts.insert(a.id).second);
        alerts.insert(event::AlertID::generate());
    }
    EXPECT_EQ(events.size(), 10u);
    EXPECT_EQ(alerts.size(), 10u);
    // A row that has its identifier is stored under it.
    ServerEvent e = event(s, 10, fdb::now());
    // Saving again updates the same row: the text of 600 characters is cut to 512 and the id
    // stays.
    std::int64_t id = e.id;
    e.details = std::string(600, 'd');
    e.save();
    auto stored = all_server_events().get("id", Value(id));
    EXPECT_EQ(stored.details.size(), 512u);
}

TEST_P(EventsTest, AlertTextAndBulkDelete) {
    Server s = server("alerts");
    auto u = user("alerted");
    ServerEvent fan = event(s, 18, fdb::now());
    std::vector<ServerAlert> alerts(5);
    for (auto& a : alerts) {
        a.event_id = fan.id;
        a.user_id = u.id;
        a.save();
    }
    EXPECT_EQ(alerts[0].str(), "Alert: Fan alarm");
    EXPECT_EQ(alerts[0].get_status(), "Open");
    // Marks the alerts as removed instead of deleting them: all five rows can still be read and
    // carry the returned time, while nondeleted() finds none.
    auto [count, when] = event::bulk_delete_alerts(u, fdb::nondeleted<ServerAlert>());
    EXPECT_EQ(count, 5);
    for (auto& a : fdb::objects<ServerAlert>().all()) EXPECT_EQ(a.removalDate, when);
    EXPECT_EQ(fdb::nondeleted<ServerAlert>().count(), 0);
}

TEST_P(EventsTest, DisplayTypesNarrowEventsAndAlerts) {
    Server s = server("display");
    auto u = user("viewer");
    auto t = fdb::now();
    ServerEvent open_unacked = event(s, 10, t);
    ServerEvent closed_unacked = event(s, 10, t, t + 1s);
    ServerEvent open_acked = event(s, 10, t);
    open_acked.ackTime = t;
    open_acked.save();
    ServerEvent closed_acked = event(s, 10, t, t + 1s);
    closed_acked.ackTime = t;
    closed_acked.save();
    // One alert per event, made after the acknowledgements are saved, lets both filters be
    // compared by event ids.
    for (auto* e : {&open_unacked, &closed_unacked, &open_acked, &closed_acked}) {
        ServerAlert a;
        a.event_id = e->id;
        a.user_id = u.id;
        a.save();
    }
    // Type 1 keeps open events, 2 unacknowledged ones, 3 those that are open or unacknowledged, so
    // only the closed and acknowledged one drops out, and 4 keeps all four. 0 and 5 lie outside
    // the range and select nothing.
    struct Case {
        std::int64_t type;
        std::set<std::int64_t> events;
    } cases[] = {
        {1, {open_unacked.id, open_acked.id}},
        {2, {open_unacked.id, closed_unacked.id}},
        {3, {open_unacked.id, closed_unacked.id, open_acked.id}},
        {4, {open_unacked.id, closed_unacked.id, open_acked.id, closed_acked.id}},
        {0, {}},
        {5, {}},
    };
    for (auto& c : cases) {
        std::set<std::int64_t> got, via_alerts;
        for (auto& e : event::update_queryset_for_event_display_type(server_events(), c.type).all())
            got.insert(e.id);
        EXPECT_EQ(got, c.events) << c.type;
        for (auto& a :
             event::update_queryset_for_alert_display_type(fdb::objects<ServerAlert>(), c.type)
                 .all())
            via_alerts.insert(a.event_id);
        EXPECT_EQ(via_alerts, c.events) << c.type;
    }
}

TEST_P(EventsTest, RollOffSelectsOnlyClosedEventsBeforeTheDropOffDate) {
    Server s = server("rolloff");
    auto drop_off = fdb::now() - 24h * 7;
    ServerEvent old_open = event(s, 10, drop_off - 24h * 300);
    ServerEvent old_closed = event(s, 10, drop_off - 48h, drop_off - 24h);
    // Began before the cut-off but ended an hour after it: the end decides, so it is not selected.
    ServerEvent recent_closed = event(s, 10, drop_off - 48h, drop_off + 1h);
    auto selected =
        all_server_events().filter(ServerEvent::get_roll_off_filter_args(drop_off)).ids();
    EXPECT_EQ(selected, std::vector<std::int64_t>{old_closed.id});
    (void)old_open;
    (void)recent_closed;
    // The generators are emptied up to the largest identifier present.
    EXPECT_EQ(fdb::objects<report::EventID>().count(), 3);
    EXPECT_EQ(
        fdb::objects<report::EventID>().filter(report::EventID::get_roll_off_filter_args()).count(),
        fdb::objects<report::EventID>().count());
}

TEST_P(EventsTest, EventTypeNamesMergeCameraServerAndAdministrativeTypes) {
    // Type 10 is named here as well as among the server types, to show which source wins on a
    // clash.
    event::set_camera_event_type_names({{6, "Camera motion"}, {10, "overridden"}});
    event::set_admin_event_types({{"USER_CREATED", 60001}, {"SERVER_DELETED", 60010}});
    auto names = event::EventTypeIdToNameMap();
    EXPECT_EQ(names.at(6), "Camera motion");
    EXPECT_EQ(names.at(10), "Input trigger") << "server types come after camera types";
    EXPECT_EQ(names.at(10018), "Log request event");
    EXPECT_EQ(names.at(60001), "User Created");
    EXPECT_EQ(names.at(60010), "Server Deleted");
    // Underscores become spaces, and each word gets one capital followed by small letters,
    // whatever the case of the input.
    EXPECT_EQ(event::admin_event_type_display_name("aLARM_x"), "Alarm X");
    // The two setters fill state that lives outside the fixture, as EventTypeIdToNameMap() takes
    // no argument; emptying it keeps these names out of later tests.
    event::set_camera_event_type_names({});
    event::set_admin_event_types({});
}

TEST_P(EventsTest, EventsOfRemovedServersAreHiddenAndInputTriggersCloseByLookup) {
    Server s = server("lookups");
    auto t = fdb::now();
    ServerEvent one = event(s, 10, t), two = event(s, 10, t);
    one.lookup = 1;
    one.save();
    two.lookup = 2;
    two.save();
    // The update runs in the database and leaves the objects in memory unchanged, hence the fresh
    // reads below. The condition on a null end keeps an event that is already closed from getting
    // a new end time.
    server_events()
        .filter("server", Value(s.id))
        .filter("serverEventType", Value(10))
        .filter("lookup", Value(1))
        .filter("endTime__isnull", Value(true))
        .update({{"endTime", Value(t + 5s)}});
    EXPECT_TRUE(all_server_events().get("id", Value(one.id)).endTime);
    EXPECT_FALSE(all_server_events().get("id", Value(two.id)).endTime);
    EXPECT_EQ(two.get_source(), "lookups");
    // A removal without true can be undone: the events stay stored and come back into view when
    // the server is restored.
    s.remove();
    EXPECT_EQ(server_events().count(), 0);
    EXPECT_EQ(all_server_events().count(), 2);
    fdb::undelete(s);
    EXPECT_EQ(server_events().count(), 2);
}

// The page operations and the dashboard's alert actions reach events through the same rows as
// the event endpoints: a removed recorder's events are out of reach, even for the root
// administrator who sees every group and even by an alert that still points at one.
TEST_P(EventsTest, PageOperationsLeaveOutEventsOfRemovedRecorders) {
    declare_event_scopes();
    Server kept = server("kept"), gone = server("gone");
    ServerEvent live = event(kept, 10, fdb::now()), orphan = event(gone, 10, fdb::now());
    auto root = user("chief");
    root.is_superuser = true;
    fdb::save(root);
    ServerAlert alert;
    alert.user_id = root.id;
    alert.event_id = orphan.id;
    alert.save();
    // The server goes only after the alert is saved, so the alert stays behind pointing at an
    // event that is out of reach.
    gone.remove();

    framework::http::Request r;
    r.user = framework::http::AuthUser{std::to_string(root.id), root.username, true, true};
    EXPECT_EQ(event::visible_events<ServerEvent>(r).ids(), std::vector<std::int64_t>{live.id});
    EXPECT_TRUE(event::find_visible_event<ServerEvent>(r, std::to_string(live.id)));
    EXPECT_FALSE(event::find_visible_event<ServerEvent>(r, std::to_string(orphan.id)));
    auto alerts = fdb::QuerySet<ServerAlert>().filter("user", Value(root.id));
    EXPECT_FALSE((event::get_events_from_alerts<ServerEvent>(r, alerts).exists()));
    // With the server back, the same alert and request find the event, so the empty result above
    // was due to the removal alone.
    fdb::undelete(gone);
    EXPECT_EQ((event::get_events_from_alerts<ServerEvent>(r, alerts).ids()),
              std::vector<std::int64_t>{orphan.id});
}

TEST_P(EventsTest, CommentsShowTheirAuthorOrAnUnknownUser) {
    Server s = server("comments");
    ServerEvent e = event(s, 10, fdb::now());
    auto u = user("writer");
    auto c = comment::create_comment<ServerEventComment>("looked at it", u.id);
    c.event_id = e.id;
    fdb::save(c);
    auto entry = comment::get_comment_info_for_display(c);
    EXPECT_EQ(entry.user, "writer");
    EXPECT_EQ(entry.comment, "looked at it");
    EXPECT_EQ(comment::get_status_comment_info_for_display(std::nullopt, fdb::now(), "Passed").user,
              "unknown user");
    EXPECT_EQ(comment::get_status_comment_info_for_display(u.id, fdb::now(), std::nullopt).status,
              "unknown state");
    // The author's deletion takes the comment with it. It cascades into every model of this
    // program that points at users, also those another test registered without their tables.
    std::vector<const fdb::ModelMeta*> missing;
    // Collects the models that have a field targeting the user model but no table here; the
    // deletion below would otherwise query tables that do not exist.
    for (const fdb::ModelMeta* m : fdb::ModelRegistry::instance().all()) {
        bool points_at_users = false;
        for (const auto& f : m->fields)
            points_at_users = points_at_users || f.target == u.meta().key();
        if (points_at_users && !fdb::TestTableExistence(*m)) missing.push_back(m);
    }
    fdb::create_model_tables(missing);
    fdb::remove(u, true);
    EXPECT_EQ(fdb::objects<ServerEventComment>().count(), 0);
}

TEST_P(EventsTest, AuditTrailCutsItsTexts) {
    auto u = user("auditor");
    // 450 characters go in and 400 are kept. The user's names are copied into the row as text;
    // with no first or last name set here, the full name is the user name.
    auto a = report::AuditTrail::create_audit(u, std::string(450, 't'));
    auto stored = fdb::objects<report::AuditTrail>().get("id", Value(a.id));
    EXPECT_EQ(stored.text.size(), 400u);
    EXPECT_EQ(stored.username, "auditor");
    EXPECT_EQ(stored.fullname, "auditor");
}

TEST_P(EventsTest, ServiceLivenessRows) {
    // Counts how often the database work goes through the runner. Two first beats and two ticks
    // give 4 at the end, so each call uses it once, even the tick that finds no row.
    int runs = 0;
    options::RunDbQuery runner = [&](const std::function<void()>& fn) {
        ++runs;
        fn();
    };
    // Seeded rows keep their version until a heart beat.
    auto seeded = fdb::objects<options::Importer>().get("id", Value(options::SORVEX_IMPORTER_ID));
    EXPECT_EQ(seeded.version, "0.0");
    EXPECT_FALSE(seeded.startTime);
    // On an existing row the first beat sets the start time; version and last activity wait for
    // the next tick.
    options::first_heart_beat(runner, options::SORVEX_IMPORTER_ID);
    auto started = fdb::objects<options::Importer>().get("id", Value(options::SORVEX_IMPORTER_ID));
    EXPECT_EQ(started.version, "0.0");
    EXPECT_EQ(started.lastActivity, seeded.lastActivity);
    EXPECT_TRUE(started.startTime);
    options::heart_beat(runner, options::SORVEX_IMPORTER_ID);
    auto ticked = fdb::objects<options::Importer>().get("id", Value(options::SORVEX_IMPORTER_ID));
    EXPECT_EQ(ticked.version, options::running_version());
    EXPECT_GE(ticked.lastActivity, started.lastActivity);
    // A first start without a row creates it with the given last activity.
    auto midnight = fdb::parse_datetime("2026-06-01 00:00:00");
    options::first_heart_beat(runner, 4242, midnight);
    auto created = fdb::objects<options::Importer>().get("id", Value(4242));
    EXPECT_EQ(created.lastActivity, midnight);
    EXPECT_EQ(created.version, options::running_version());
    EXPECT_TRUE(created.startTime);
    // A tick for a missing row creates nothing.
    options::heart_beat(runner, 777);
    EXPECT_FALSE(fdb::objects<options::Importer>().filter("id", Value(777)).exists());
    EXPECT_EQ(runs, 4);
    // The runner's error reaches the caller.
    options::RunDbQuery failing = [](const std::function<void()>&) {
        throw fdb::DatabaseError("gave up");
    };
    EXPECT_THROW(options::first_heart_beat(failing, 1), fdb::DatabaseError);
    // Seeding again keeps the first lastActivity.
    auto main_before = fdb::objects<options::Importer>().get("id", Value(1)).lastActivity;
    options::run_initial_data(nullptr);
    EXPECT_EQ(fdb::objects<options::Importer>().get("id", Value(1)).lastActivity, main_before);
    // The 6 include row 4242 created above; seeding a second time adds no duplicates.
    EXPECT_EQ(fdb::objects<options::Importer>().count(), 6);
}

INSTANTIATE_TEST_SUITE_P(Engines, EventsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::server::testing
