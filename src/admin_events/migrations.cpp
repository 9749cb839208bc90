// The schema histories of the record-type registry and of the administrative-event tables.
// Each step spells out its columns as they were at that point; none reads today's metadata.
#include "admin_events/models.hpp"
#include "admin_events/types.hpp"
#include "framework/db/history.hpp"

namespace kestrane::admin_events {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;
using db::history::big_id;
using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;
using db::history::join;

// These names are shared by all steps below. Changing one would change what the early steps create
// as well as what the later ones alter, so a table rename needs a step of its own and not an edit
// here.
constexpr const char* kRecordTypes = "framework_content_type";
constexpr const char* kTypes = "admin_events_event_type";
constexpr const char* kEvents = "admin_events_event";
constexpr const char* kComments = "admin_events_admineventcomment";
constexpr const char* kHistory = "admin_events_admineventhistory";
constexpr const char* kAlerts = "admin_events_adminalert";
constexpr const char* kEventPrefs = "admin_events_admineventlistpreferences";
constexpr const char* kAlertPrefs = "admin_events_adminalertlistpreferences";
constexpr const char* kUser = "organization_enterpriseuser";

// The column is not nullable and so carries a default, which a database needs when such a column
// is added to a table that already has rows, as step 0013 does.
ColumnDef text_filter(std::string name, int len) {
    ColumnDef c = chr(std::move(name), len);
    c.default_value = Value(std::string());
    return c;
}
ColumnDef nullable_text(std::string name, int len) {
    return chr(std::move(name), len, true);
}
ColumnDef unique_int(std::string name) {
    ColumnDef c = col(std::move(name), ColumnKind::Int32, false, true);
    c.unique = true;
    return c;
}
// start, end, duration count and duration period of one date filter
std::vector<ColumnDef> date_filters(const std::string& prefix) {
    // The prefix "acktime" gives acktime_start_filter, acktime_end_filter, acktime_duration_filter
    // and acktime_duration_period_filter. All four are nullable, so step 0005 can add them to a
    // filled table without a default, and null means the filter is not set.
    return {col(prefix + "_start_filter", ColumnKind::DateTime, true),
            col(prefix + "_end_filter", ColumnKind::DateTime, true),
            col(prefix + "_duration_filter", ColumnKind::Int32, true),
            nullable_text(prefix + "_duration_period_filter", 32)};
}
// The leading columns of both preference tables, used by steps 0002 and 0007. A column added here
// would appear only in databases that have yet to run those steps, so new columns need an AddField
// step instead.
std::vector<ColumnDef> preference_common() {
    return {id(), fk("user_id", kUser), text_filter("name", 255), text_filter("sort_field", 100),
            integer("results_per_page", 10)};
}

// Insert or update of one type row per table entry, by name.
void fill_types(db::MigrationContext& ctx) {
    // Maps each stored type name to its row id, so that the loop below can tell an update from an
    // insert. The table is empty when step 0001 has just created it, and every entry is then
    // inserted.
    std::map<std::string, std::int64_t> existing;
    for (auto& row : ctx.rows(kTypes)) {
        std::string name;
        std::int64_t row_id = 0;
        // A row is a list of name and value pairs, so the two columns are picked by name and not
        // by position.
        for (auto& [k, v] : row) {
            if (k == "name") name = db::value_to_string(v);
            if (k == "id") row_id = db::value_to_int(v);
        }
        existing[name] = row_id;
    }
    for (const auto& t : ADMIN_EVENT_TYPE_MAPPINGS) {
        // The values come from the type table as it is in the running program, not from a copy
        // frozen in this step. A database that has already run the step does not get later entries
        // from it.
        db::Row values{{"name", Value(std::string(t.name))},
                       {"event_type_id", Value(t.event_type_id)},
                       {"description", Value(std::string(t.description))},
                       {"category", Value(std::string(t.category))}};
        // Updating in place keeps the row id: if a type is stored with id 4, it stays 4, and
        // events that refer to it remain valid. Stored types that have no entry in the table are
        // left as they are.
        if (auto it = existing.find(std::string(t.name)); it != existing.end())
            ctx.update(kTypes, it->second, values);
        else
            ctx.insert(kTypes, values);
    }
}

// The reverse of fill_types. It empties the whole table, including rows that fill_types did not
// insert.
void drop_types(db::MigrationContext& ctx) {
    ctx.execute("DELETE FROM " + ctx.dialect().quote(kTypes));
}

// The inspection types never were administrative; a type that still has events stays (the
// events protect it) and is logged, so that an upgrade goes on.
void remove_inspection_types(db::MigrationContext& ctx) {
    const auto& q = ctx.dialect();
    for (const char* name : {"CAMERA_INSPECTION_AI", "CAMERA_INSPECTION_HUMAN"}) {
        // Counts through a join on the name, because the row id of a type is given at insertion
        // and can differ between databases. The name is passed as a parameter, and the identifiers
        // are quoted for the dialect in use.
        auto used =
            ctx.query("SELECT COUNT(*) FROM " + q.quote(kEvents) + " e JOIN " + q.quote(kTypes) +
                          " t ON e." + q.quote("event_type_id") + " = t." + q.quote("id") +
                          " WHERE t." + q.quote("name") + " = :p1",
                      {Value(std::string(name))});
        // Each name is decided on its own: with 3 events on the first type and none on the second,
        // the first is kept with a warning that says 3, and the loop goes on to delete the second.
        if (!used.empty() && db::value_to_int(used[0][0]) > 0) {
            // The context may have no logger, in which case the type is kept silently.
            if (ctx.logger())
                ctx.logger()->warn("Administrative event type {} kept: {} events use it", name,
                                   db::value_to_int(used[0][0]));
            continue;
        }
        // Matches no row, and does no harm, when the type is not in the table.
        ctx.execute("DELETE FROM " + q.quote(kTypes) + " WHERE " + q.quote("name") + " = :p1",
                    {Value(std::string(name))});
    }
}

}  // namespace

void add_record_type_migrations(db::MigrationRegistry& r) {
    // The unique index allows one row per pair of label and model, so the same model name may
    // appear under two labels but not twice under one.
    r.add({.app = RECORD_TYPES_APP_LABEL,
           .name = "0001_initial",
           .operations = {
               db::CreateModel({.name = kRecordTypes,
                                .columns = {id(), chr("app_label", 100), chr("model", 100)},
                                .indexes = {{"framework_content_type_app_label_model_uniq",
                                             {"app_label", "model"},
                                             true}}})}});
    // The older layout's display-name column never existed in this schema.
    r.add(
        {.app = RECORD_TYPES_APP_LABEL, .name = "0002_remove_content_type_name", .operations = {}});
}

// The order of the calls matters: a step that does not set follows_previous to false comes after
// the one added just before it. Steps 0002 to 0004 form two branches that are joined again, and
// these spell out their dependencies; from 0005 on the history is a single line. Inserting a step
// in that line changes what the next one follows.
void add_migrations(db::MigrationRegistry& r) {
    // Both dependencies are there for foreign keys: events refer to the record-type table and to
    // the user table. Within the step the order counts too, since events refer to types, and
    // fill_types needs its table to exist. The source of an event is a pair, source_model_id and a
    // plain source_id, because it can be a row of any recorded kind; no foreign key therefore ties
    // the event to that row. user_id is nullable, so an event can be stored without a user.
    r.add({.app = APP_LABEL,
           .name = "0001_initial",
           .dependencies = {{RECORD_TYPES_APP_LABEL, "0002_remove_content_type_name"},
                            {"organization", "0001_initial"}},
           .operations = {
               db::CreateModel(
                   {.name = kTypes,
                    .columns = {id(), chr("name", 64, false, true, true),
                                unique_int("event_type_id"), col("description", ColumnKind::Text),
                                chr("category", 64, false, true)}}),
               db::CreateModel(
                   {.name = kEvents,
                    .columns = {id(), fk("event_type_id", kTypes),
                                fk("source_model_id", kRecordTypes),
                                col("source_id", ColumnKind::Int64),
                                chr("operation", 64, false, true), fk("user_id", kUser, true),
                                col("timestamp", ColumnKind::DateTime, false, true),
                                chr("group_context", 255, true),
                                col("key_changes", ColumnKind::Json, true),
                                col("processed", ColumnKind::Bool, false, true),
                                col("rules_triggered", ColumnKind::Json, true),
                                col("rules_triggered_count", ColumnKind::Int32),
                                chr("hostname", 255, true), chr("host_ip", 39, true)},
                    .indexes = {{"admin_event_type_time_idx", {"event_type_id", "timestamp"}},
                                {"admin_event_source_idx", {"source_model_id", "source_id"}},
                                {"admin_event_user_time_idx", {"user_id", "timestamp"}},
                                {"admin_event_processed_idx", {"processed", "timestamp"}}}}),
               db::RunCode(fill_types, drop_types)}});
    // join() takes two lists at a time, hence the nesting, which keeps the timestamp filters
    // between the identifier columns and the rest. The second argument of boolean() is the
    // default, so the group context and host name columns start hidden and the others shown.
    r.add({.app = APP_LABEL,
           .name = "0002_admineventlistpreferences",
           .operations = {db::CreateModel(
               {.name = kEventPrefs,
                .columns = join(
                    join(join(preference_common(),
                              {text_filter("id_filter", 512), boolean("show_id", true),
                               boolean("show_comment_count", true),
                               boolean("show_action_link", true)}),
                         date_filters("timestamp")),
                    {boolean("show_timestamp", true), text_filter("event_type_name_filter", 64),
                     boolean("show_event_type_name", true),
                     text_filter("group_context_filter", 255), boolean("show_group_context", false),
                     text_filter("hostname_filter", 255), boolean("show_hostname", false),
                     boolean("show_processed", true), text_filter("operation_filter", 64),
                     boolean("show_operation", true), boolean("show_user_username", true)})})}});
    // Starts a second branch from 0001, beside the preference table. Without follows_previous =
    // false it would also be chained to the step above. The reverse is a no-op, so going back does
    // not restore the deleted types.
    r.add({.app = APP_LABEL,
           .name = "0002_remove_inspection_event_types",
           .dependencies = {{APP_LABEL, "0001_initial"}},
           .operations = {db::RunCode(remove_inspection_types, db::noop)},
           .follows_previous = false});
    // Continues the second branch. The column is nullable because events stored before this step
    // have no such time.
    r.add({.app = APP_LABEL,
           .name = "0003_add_acktime_to_admin_event",
           .dependencies = {{APP_LABEL, "0002_remove_inspection_event_types"}},
           .operations = {db::AddField(kEvents, col("acktime", ColumnKind::DateTime, true, true))},
           .follows_previous = false});
    // Changes nothing in the schema: it only joins the two 0002 steps. The acktime step is not
    // among its dependencies, so the history still has two ends after it.
    r.add({.app = APP_LABEL,
           .name = "0003_merge_20260316_1443",
           .dependencies = {{APP_LABEL, "0002_admineventlistpreferences"},
                            {APP_LABEL, "0002_remove_inspection_event_types"}},
           .operations = {},
           .follows_previous = false});
    // Joins those two ends, the acktime step and the first merge, so that 0005 and its successors
    // have a single step to follow.
    r.add({.app = APP_LABEL,
           .name = "0004_merge_20260317_1740",
           .dependencies = {{APP_LABEL, "0003_add_acktime_to_admin_event"},
                            {APP_LABEL, "0003_merge_20260316_1443"}},
           .operations = {},
           .follows_previous = false});
    {
        // The old switch is dropped and the new one added as a separate column, not renamed, so a
        // user's choice for show_processed is not carried over and show_acktime starts at its
        // default.
        std::vector<db::OperationPtr> ops{db::RemoveField(kEventPrefs, "show_processed"),
                                          db::AddField(kEventPrefs, boolean("show_acktime", true))};
        // One AddField for each of the four filter columns; the list is built by a loop, which is
        // why this step has its own block.
        for (auto& c : date_filters("acktime")) ops.push_back(db::AddField(kEventPrefs, c));
        r.add({.app = APP_LABEL, .name = "0005_admineventtable_acktime", .operations = ops});
    }
    // Both tables refer to events and users, and here user_id is not nullable, unlike in the event
    // table: a comment or a history entry cannot be stored without a user.
    r.add({.app = APP_LABEL,
           .name = "0006_adminevent_comment_history",
           .operations = {
               db::CreateModel({.name = kComments,
                                .columns = {id(), col("created", ColumnKind::DateTime),
                                            col("comment", ColumnKind::Text), fk("user_id", kUser),
                                            fk("event_id", kEvents)}}),
               db::CreateModel(
                   {.name = kHistory,
                    .columns = {id(), col("created", ColumnKind::DateTime), fk("user_id", kUser),
                                chr("action_type", 50), fk("event_id", kEvents)}})}});
    // Alerts tie one user to one event, and both references are required. The preference table
    // repeats the shape of the event one, but its columns carry the prefix event_ where they
    // concern the event behind the alert, so date_filters("event_acktime") gives
    // event_acktime_start_filter and so on. The operation column starts hidden here, while
    // show_operation started visible in 0002.
    r.add(
        {.app = APP_LABEL,
         .name = "0007_adminalert_adminalertlistpreferences",
         .operations = {
             db::CreateModel({.name = kAlerts,
                              .columns = {chr("slug", 150, false, true),
                                          col("removalDate", ColumnKind::DateTime, true), big_id(),
                                          fk("user_id", kUser), fk("event_id", kEvents)}}),
             db::CreateModel({.name = kAlertPrefs,
                              .columns = join(join(join(join(preference_common(),
                                                             {text_filter("id_filter", 512),
                                                              boolean("show_id", true),
                                                              boolean("show_comment_count", true),
                                                              boolean("show_action_link", true)}),
                                                        date_filters("event_timestamp")),
                                                   {boolean("show_event_timestamp", true),
                                                    text_filter("event_type_name_filter", 64),
                                                    boolean("show_event_type_name", true),
                                                    text_filter("event_operation_filter", 64),
                                                    boolean("show_event_operation", false),
                                                    boolean("show_event_user_username", true)}),
                                              join(date_filters("event_acktime"),
                                                   {boolean("show_event_acktime", true)}))})}});
    {
        // Preference rows that exist already get display type 1 through the default, so a row with
        // that id must be present in the referenced table wherever there are such rows. The
        // dependency on the event module makes its step run first; the step also follows 0007,
        // which created the table being altered.
        ColumnDef display = fk("display_type_id", "event_alertdisplaytype");
        display.default_value = Value(std::int64_t{1});
        r.add({.app = APP_LABEL,
               .name = "0008_adminalertlistpreferences_display_type",
               .dependencies = {{"event", "0002_event_alert_id"}},
               .operations = {db::AddField(kAlertPrefs, display)}});
    }
    // New rows get the user and operation switches off; the defaults are not stored in the
    // columns, so only the new switch changes the layout.
    r.add(
        {.app = APP_LABEL,
         .name = "0009_adminalertlistpreferences_show_event_ackuser_username_and_more",
         .operations = {db::AddField(kAlertPrefs, boolean("show_event_ackuser_username", true))}});
    // Drops the operation filter and switch together with their stored values; 0013 adds columns
    // of the same names again.
    r.add({.app = APP_LABEL,
           .name = "0010_remove_admineventlistpreferences_operation_filter_and_more",
           .operations = {db::RemoveField(kEventPrefs, "operation_filter"),
                          db::RemoveField(kEventPrefs, "show_operation"),
                          db::AddField(kEventPrefs, boolean("show_ackuser_username", true))}});
    r.add({.app = APP_LABEL,
           .name = "0011_remove_admineventlistpreferences_show_user_username",
           .operations = {db::RemoveField(kEventPrefs, "show_user_username")}});
    {
        // Not nullable, so the default supplies the label of the events stored before this step.
        ColumnDef label = chr("source_label", 255);
        label.default_value = Value(std::string());
        r.add({.app = APP_LABEL,
               .name = "0012_adminevent_source_label",
               .operations = {db::AddField(kEvents, label)}});
    }
    // operation_filter, show_operation and show_user_username return here after their removal in
    // 0010 and 0011. They are new columns: earlier choices are gone, and the two switches now
    // default to off where 0002 had them on. The removals must therefore stay ahead of this step,
    // or it would add columns that still exist. In both tables the summary starts visible, and the
    // entity and the diff start hidden.
    r.add({.app = APP_LABEL,
           .name = "0013_adminalertlistpreferences_event_entity_filter_and_more",
           .operations = {db::AddField(kAlertPrefs, text_filter("event_entity_filter", 255)),
                          db::AddField(kAlertPrefs, boolean("show_event_diff", false)),
                          db::AddField(kAlertPrefs, boolean("show_event_entity", false)),
                          db::AddField(kAlertPrefs, boolean("show_event_summary", true)),
                          db::AddField(kEventPrefs, text_filter("entity_filter", 255)),
                          db::AddField(kEventPrefs, text_filter("operation_filter", 64)),
                          db::AddField(kEventPrefs, boolean("show_diff", false)),
                          db::AddField(kEventPrefs, boolean("show_entity", false)),
                          db::AddField(kEventPrefs, boolean("show_operation", false)),
                          db::AddField(kEventPrefs, boolean("show_user_username", false)),
                          db::AddField(kEventPrefs, boolean("show_summary", true))}});
}

}  // namespace kestrane::admin_events
