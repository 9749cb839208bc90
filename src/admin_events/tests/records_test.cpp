// Administrative event records on real engines: seeding, the schema history, the labels and the
// one-line summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin_events/tables.hpp"
#include "admin_events_fixture.hpp"
#include "event/models.hpp"
#include "framework/db/history.hpp"
#include "framework/tables/tables.hpp"
#include "organization/models.hpp"
#include "server/models.hpp"

namespace kestrane::admin_events {
namespace {

using server::testing::CapturedLog;
using testing::AdminEventsDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
using nlohmann::ordered_json;

// Exercises administrative event types, events, alerts and saved list preferences on real database
// engines; the instantiation at the end runs each test once per engine. Tests get their rows from
// the fixture's helpers (type_row, user, stored_event), change them through the fdb layer and
// check what a later read or label call returns. The upgrade test also moves the schema back and
// forward with the migration executor. The saved-list test first checks stored defaults, then
// stores filters in the same preference rows and checks which records they let through.
class AdminEventRecordTest : public AdminEventsDbTest {};

TEST_P(AdminEventRecordTest, SeedingTwiceUpdatesEveryRowAndLeavesOnePerType) {
    // The fixture seeded once already (after the history's own fill): every row is an update.
    auto edited = type_row("USER_CREATED");
    // Both columns are overwritten with values the mapping table does not hold, so the loop below
    // can only pass if the second seeding really writes them back. The name stays as it is, since
    // the row is looked up by it.
    edited.description = "edited by hand";
    edited.category = "elsewhere";
    fdb::save(edited);
    CapturedLog log;
    const auto [created, updated] = run_initial_data(log.logger());
    EXPECT_EQ(created, 0);
    // This count follows the mapping table, but the log text below spells out 34, so adding or
    // dropping a mapping means editing that string too.
    EXPECT_EQ(updated, static_cast<int>(ADMIN_EVENT_TYPE_MAPPINGS.size()));
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(
                                 "AdminEventType seed complete: 0 created, 34 updated")));
    const auto rows = fdb::objects<AdminEventType>().all();
    ASSERT_EQ(rows.size(), ADMIN_EVENT_TYPE_MAPPINGS.size());
    // With the row count equal to the table's size, finding each name here also shows that the
    // second run added no duplicates.
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS) {
        auto r = type_row(std::string(t.name));
        EXPECT_EQ(r.event_type_id, t.event_type_id);
        EXPECT_EQ(r.description, t.description);
        EXPECT_EQ(r.category, t.category);
    }
    // Rows come by category, then name; a row outside the table is left alone.
    EXPECT_EQ(rows.front().category, "Failover");
    // This row has a name the mapping table lacks. Seeding again must neither delete it nor count
    // it as one of its own, hence the expected size plus one.
    AdminEventType other;
    other.name = "LOCAL_TYPE";
    other.event_type_id = 69000;
    other.description = "x";
    other.category = "Local";
    fdb::save(other);
    run_initial_data(nullptr);
    EXPECT_EQ(fdb::objects<AdminEventType>().count(), ADMIN_EVENT_TYPE_MAPPINGS.size() + 1);
    // On PostgreSQL the sequence was moved past the seeded rows: a new row gets a fresh id.
    EXPECT_GT(other.id, 0);
    // The two text forms differ: the identifier keeps the raw name and adds event_type_id, while
    // the display name turns underscores into spaces and capitalises each word. USERROLE has no
    // underscore, so it comes out as the single word Userrole.
    EXPECT_EQ(type_row("USER_CREATED").full_identifier(), "USER_CREATED (ID: 60000)");
    EXPECT_EQ(type_row("USERROLE_MODIFIED").display_name(), "Userrole Modified");
}

TEST_P(AdminEventRecordTest, AnUpgradeFromTheFirstStepEndsAsAFreshSchema) {
    // Taken before the executor touches anything, because this snapshot is what the upgraded
    // schema is compared with at the end.
    const auto fresh = fdb::inspect_schema(d());
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_),
                                    {APP_LABEL, RECORD_TYPES_APP_LABEL}),
                ::testing::IsEmpty());

    fdb::MigrationExecutor ex(d(), registry_, nullptr);
    // The fixture's database is already at the end of the history, so naming the first step as the
    // target runs the later steps backwards.
    ex.migrate({{APP_LABEL, "0001_initial"}});
    // An installation at the first step: an event, and the two inspection types, one of them
    // still used by an event (which protects it).
    auto q = [&](const std::string& s) { return d().dialect().quote(s); };
    for (auto [name, type_id] :
         {std::pair{"CAMERA_INSPECTION_AI", 59001}, std::pair{"CAMERA_INSPECTION_HUMAN", 59002}})
        d().execute("INSERT INTO " + q("admin_events_event_type") + " (" + q("name") + ", " +
                        q("event_type_id") + ", " + q("description") + ", " + q("category") +
                        ") VALUES (:p1, :p2, '', 'Inspection')",
                    {Value(std::string(name)), Value(std::int64_t{type_id})});
    // The registry row for Server supplies source_model_id, which is why the upgraded event can
    // later be labelled "Server".
    auto record_type = RecordType::get_for_model(server::Server::meta());
    // Inserts with plain SQL because AdminEvent also maps columns that later steps add, such as
    // source_label and acktime, and these do not exist yet. The type must already be present: its
    // id is read from the first row of the lookup without a check.
    auto insert_event = [&](const std::string& type) {
        auto type_id = fdb::value_to_int(d().query("SELECT " + q("id") + " FROM " +
                                                       q("admin_events_event_type") + " WHERE " +
                                                       q("name") + " = :p1",
                                                   {Value(type)})[0][0]);
        d().execute("INSERT INTO " + q("admin_events_event") + " (" + q("event_type_id") + ", " +
                        q("source_model_id") + ", " + q("source_id") + ", " + q("operation") +
                        ", " + q("timestamp") + ", " + q("processed") + ", " +
                        q("rules_triggered_count") +
                        ") VALUES (:p1, :p2, 7, 'UPDATE', :p3, :p4, 0)",
                    {Value(type_id), Value(record_type.id), Value(fdb::now()), Value(false)});
    };
    // The order matters: events are read back by id below, so this one becomes events[0], the one
    // whose label and summary are checked.
    insert_event("SERVER_MODIFIED");
    insert_event("CAMERA_INSPECTION_AI");
    ex.migrate_all();

    // Stepping back and then forward over existing rows must give the same schema as the untouched
    // database, on whichever engine is running.
    EXPECT_EQ(fdb::inspect_schema(d()), fresh);
    // The type that an event points to survives the upgrade, while the unused one checked next is
    // removed.
    EXPECT_TRUE(fdb::objects<AdminEventType>()
                    .filter("name", Value(std::string("CAMERA_INSPECTION_AI")))
                    .exists());
    EXPECT_FALSE(fdb::objects<AdminEventType>()
                     .filter("name", Value(std::string("CAMERA_INSPECTION_HUMAN")))
                     .exists());
    // Existing events get the new columns' values: no label (so the number), unacknowledged.
    auto events = fdb::objects<AdminEvent>().order_by({"id"}).all();
    // Stops the test here on a wrong count, as the lines below index into the vector.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].source_label, "");
    EXPECT_FALSE(events[0].acktime);
    EXPECT_EQ(events[0].entity_label(), "#7");
    EXPECT_EQ(events[0].composed_summary(), "Server '#7' modified by system");
}

TEST_P(AdminEventRecordTest, SummaryNamesTypeSourceVerbActorAndTheFirstTwoChanges) {
    auto ops1 = user("ops1");
    // A real account with this name must read the same as an event with no user: the DELETE case
    // below expects system without quotes, unlike 'ops1'.
    auto named_system = user("system");
    struct Case {
        std::string operation;
        std::optional<std::int64_t> user;
        std::string label;
        std::int64_t source_id;
        std::optional<ordered_json> changes;
        const fdb::ModelMeta* source;
        std::string summary;
    };
    // Three changes in a fixed order. An update shows only the first two, so description never
    // appears in the expected text.
    const ordered_json three = {{"name", {{"old", "Lobby"}, {"new", "Lobby-2"}}},
                                {"port", {{"old", "22609"}, {"new", "22610"}}},
                                {"description", {{"old", ""}, {"new", "North"}}}};
    // Only the last entry can be shown. The others are passed over: a key with a leading
    // underscore, a change from empty to null that amounts to no change, and a value that is not
    // an old/new object. A null old value is printed as the empty-set sign.
    const ordered_json skipped = {{"_internal", {{"old", "a"}, {"new", "b"}}},
                                  {"blank", {{"old", ""}, {"new", nullptr}}},
                                  {"flat", "not an object"},
                                  {"name", {{"old", nullptr}, {"new", "X"}}}};
    // Each case bends one part of the sentence. Operations match in any letter case, and one
    // without a known verb, PURGE, is shown in lower case. CREATE and DELETE leave the changes out
    // even when there are some. With a blank label, source id 12 gives '#12' and 0 gives
    // 'unknown'. An empty change object adds no brackets.
    const std::vector<Case> cases{
        {"UPDATE", ops1.id, "Lobby-2", 3, three, &server::Server::meta(),
         "Server 'Lobby-2' modified by 'ops1' (name: Lobby \u2192 Lobby-2; port: 22609 \u2192 "
         "22610)"},
        {"update", std::nullopt, "", 3, skipped, &organization::UserRole::meta(),
         "User Role '#3' modified by system (name: \u2205 \u2192 X)"},
        {"CREATE", ops1.id, "", 12, three, &server::Server::meta(),
         "Server '#12' created by 'ops1'"},
        {"DELETE", named_system.id, "", 0, three, &organization::EnterpriseUser::meta(),
         "Enterprise User 'unknown' deleted by system"},
        {"restore", std::nullopt, "lobby", 1, std::nullopt, &server::Server::meta(),
         "Server 'lobby' restored by system"},
        {"PURGE", std::nullopt, "lobby", 1, std::nullopt, &server::Server::meta(),
         "Server 'lobby' purge by system"},
        {"", std::nullopt, "lobby", 1, std::nullopt, &server::Server::meta(),
         "Server 'lobby' changed by system"},
        {"UPDATE", std::nullopt, "lobby", 1, ordered_json::object(), &server::Server::meta(),
         "Server 'lobby' modified by system"},
    };
    for (const auto& c : cases) {
        // The event type is SERVER_MODIFIED in each case, yet the summaries say User Role or
        // Enterprise User, so the leading words come from the source model and not from the event
        // type.
        AdminEvent e = stored_event("SERVER_MODIFIED", *c.source, c.source_id, c.operation);
        e.user_id = c.user;
        e.source_label = c.label;
        e.key_changes = c.changes;
        fdb::save(e);
        // Read back: the change map keeps its members in the order they were produced.
        auto stored = fdb::objects<AdminEvent>().get("id", Value(e.id));
        EXPECT_EQ(stored.composed_summary(), c.summary) << c.operation;
    }
}

TEST_P(AdminEventRecordTest, LabelsFallBackWhenTheRecordTypeIsGone) {
    // A registry entry of a record type this process no longer has names it by its model.
    RecordType gone;
    gone.app_label = "legacy";
    gone.model = "oldthing";
    fdb::save(gone);
    AdminEvent e = stored_event("SERVER_MODIFIED", server::Server::meta(), 5, "UPDATE");
    // The new id is set only on the object in memory and not saved; entity_type_label works from
    // the field as it stands.
    e.source_model_id = gone.id;
    EXPECT_EQ(e.entity_type_label(), "Oldthing");
    // No registry row has this id, so there is not even a model name to fall back on and the
    // generic word is used.
    e.source_model_id = 999999;
    EXPECT_EQ(e.entity_type_label(), "Item");
    // Once cached, labels of many events cost no registry read.
    AdminEvent on_server = stored_event("SERVER_MODIFIED", server::Server::meta(), 5, "UPDATE");
    // Fills the cache. It has to run before the counter is created, or its registry read could be
    // counted.
    on_server.entity_type_label();
    fdb::StatementCounter counter;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(on_server.entity_type_label(), "Server");
    EXPECT_EQ(counter.count(), 0u);
}

TEST_P(AdminEventRecordTest, TypesWithEventsAreProtectedAndAlertsShowTheirEventsAcknowledgement) {
    auto owner = user("owner");
    AdminEvent e =
        stored_event("USER_CREATED", organization::EnterpriseUser::meta(), owner.id, "CREATE");
    AdminAlert a;
    a.user_id = owner.id;
    a.event_id = e.id;
    event::save_alert(a);
    EXPECT_GT(a.id, 0);
    // The alert is not reloaded between the two status checks. Saving acktime on the event is
    // enough to change the answer, so the status is derived from the event and not held in the
    // alert.
    EXPECT_EQ(a.get_status(), "Unacknowledged");
    EXPECT_EQ(a.str(), "Alert: USER_CREATED");
    e.acktime = fdb::now();
    fdb::save(e);
    EXPECT_EQ(a.get_status(), "Acknowledged");
    auto type = type_row("USER_CREATED");
    // This has to come before the event is removed, since it is the event's reference that blocks
    // deleting the type.
    EXPECT_THROW(fdb::remove(type), fdb::ProtectedError);
    // Deleting the event takes its alerts with it.
    fdb::remove(e);
    EXPECT_EQ(fdb::objects<AdminAlert>().count(), 0);
}

TEST_P(AdminEventRecordTest, SavedListsStoreTheirDefaultsAndFilterByTime) {
    event::run_initial_data(nullptr);
    auto owner = user("owner");
    const auto owner_id = std::to_string(owner.id);
    // Pairs one list's preferences with a selection of its fields and the value each should have
    // for a user who has saved nothing.
    struct Case {
        std::shared_ptr<const framework::tables::ListPreferences> prefs;
        std::vector<std::pair<std::string, Value>> defaults;
    };
    const std::vector<Case> cases{
        {admin_event_list_preferences(),
         {{"results_per_page", Value(std::int64_t{10})},
          {"show_id", Value(true)},
          {"show_timestamp", Value(true)},
          {"show_summary", Value(true)},
          {"show_acktime", Value(true)},
          {"show_ackuser_username", Value(true)},
          {"show_user_username", Value(false)},
          {"show_operation", Value(false)},
          {"show_group_context", Value(false)},
          {"id_filter", Value(std::string())},
          {"timestamp_duration_filter", Value()},
          {"acktime_duration_period_filter", Value()}}},
        {admin_alert_list_preferences(),
         {{"show_event_timestamp", Value(true)},
          {"show_event_user_username", Value(false)},
          {"show_event_operation", Value(false)},
          {"show_event_ackuser_username", Value(true)},
          {"display_type", Value(std::int64_t{1})},
          {"event_entity_filter", Value(std::string())},
          {"event_acktime_start_filter", Value()}}},
    };
    for (const auto& c : cases) {
        // Stored and read back through the table the schema history made.
        c.prefs->get_or_create(owner_id);
        // The first call creates the row and this one finds it, so the values compared come from
        // storage. The count of 1 below confirms that no second row was made.
        const auto stored = c.prefs->get_or_create(owner_id);
        for (const auto& [field, value] : c.defaults) {
            const Value got = stored.get(field);
            // Nulls, booleans and the rest are compared separately. The conversions make the check
            // independent of the form in which an engine returns a value; the number 10, for
            // instance, is compared as text.
            if (fdb::is_null(value))
                EXPECT_TRUE(fdb::is_null(got)) << c.prefs->meta().model_name << " " << field;
            else if (std::holds_alternative<bool>(value))
                EXPECT_EQ(fdb::value_to_bool(got), std::get<bool>(value))
                    << c.prefs->meta().model_name << " " << field;
            else
                EXPECT_EQ(fdb::value_to_string(got), fdb::value_to_string(value))
                    << c.prefs->meta().model_name << " " << field;
        }
        EXPECT_EQ(fdb::QueryCore(c.prefs->meta(), d()).count(), 1);
    }

    // Two events, one raised two hours ago and acknowledged, each with an alert.
    auto old_event =
        stored_event("USER_CREATED", organization::EnterpriseUser::meta(), owner.id, "CREATE");
    auto new_event =
        stored_event("USER_MODIFIED", organization::EnterpriseUser::meta(), owner.id, "UPDATE");
    // Times are set by a query on the stored rows, so old_event and new_event in memory keep their
    // earlier values. Only their ids are used from here on.
    fdb::objects<AdminEvent>()
        .filter("id", Value(old_event.id))
        .update({{"timestamp", Value(fdb::now() - std::chrono::hours(2))},
                 {"acktime", Value(fdb::now() - std::chrono::hours(1))}});
    fdb::objects<AdminEvent>()
        .filter("id", Value(new_event.id))
        .update({{"timestamp", Value(fdb::now())}});
    // Maps an event id to its alert's id, so that each filter case can name events even when the
    // list shows alerts.
    std::map<std::int64_t, std::int64_t> alert_of;
    for (auto* e : {&old_event, &new_event}) {
        AdminAlert a;
        a.user_id = owner.id;
        a.event_id = e->id;
        event::save_alert(a);
        alert_of[e->id] = a.id;
    }
    // The alerts flag picks the list, set holds the preference fields to store, and events holds
    // the ids of the events expected to remain.
    struct Filter {
        bool alerts;
        std::vector<std::pair<std::string, Value>> set;
        std::vector<std::int64_t> events;
    };
    // Durations are in seconds. The old event is 7200 seconds old, so with 3600 it falls under
    // "older", and the new one under "last". The acktime bounds leave out the new event because it
    // has no acknowledgement time. The type name filter matches part of the name in any case:
    // "modified" finds USER_MODIFIED.
    const std::vector<Filter> filters{
        {false,
         {{"timestamp_duration_filter", Value(std::int64_t{3600})},
          {"timestamp_duration_period_filter", Value("last")}},
         {new_event.id}},
        {false,
         {{"timestamp_duration_filter", Value(std::int64_t{3600})},
          {"timestamp_duration_period_filter", Value("older")}},
         {old_event.id}},
        {false,
         {{"acktime_start_filter", Value(fdb::now() - std::chrono::hours(3))}},
         {old_event.id}},
        {true,
         {{"event_timestamp_duration_filter", Value(std::int64_t{3600})},
          {"event_timestamp_duration_period_filter", Value("older")}},
         {old_event.id}},
        {true, {{"event_acktime_end_filter", Value(fdb::now())}}, {old_event.id}},
        {true, {{"event_type_name_filter", Value("modified")}}, {new_event.id}},
    };
    for (const auto& f : filters) {
        framework::tables::ReportListView view;
        view.preferences =
            f.alerts ? admin_alert_list_preferences() : admin_event_list_preferences();
        auto prefs = view.preferences->get_or_create(owner_id);
        for (const auto& [field, value] : f.set) prefs.values[field] = value;
        view.preferences->save(prefs);
        // Saved and loaded again so that the filter acts on values that have been through the
        // database, as they would be on a later visit.
        prefs = view.preferences->get_or_create(owner_id);
        // The query dictionary is empty, so the stored preferences alone narrow the rows.
        const auto rows = view.filterdata(framework::http::QueryDict{},
                                          fdb::QueryCore(*view.table().model, d()), prefs);
        std::vector<std::int64_t> expected;
        // For an alert list the expected event ids are translated into the ids of their alerts.
        for (auto e : f.events) expected.push_back(f.alerts ? alert_of[e] : e);
        EXPECT_EQ(rows.ids(), expected) << f.set.front().first;
        // Back to no filter for the next case.
        for (const auto& [field, value] : f.set)
            prefs.values[field] = fdb::is_null(value) || !std::holds_alternative<std::string>(value)
                                      ? Value()
                                      : Value(std::string());
        // All cases for one list share the owner's single preference row. Without this reset, a
        // filter from one case would still apply in the next and could hide the row it expects.
        view.preferences->save(prefs);
    }
}

// engine_name turns the engine parameter into the test name's suffix, so a failure shows which
// engine it came from.
INSTANTIATE_TEST_SUITE_P(Engines, AdminEventRecordTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
