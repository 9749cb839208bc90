// The schema history of the camera application. Each step spells out the tables as they were at
// that point; none reads today's record metadata. Steps of histories that later builds bring
// (server, versioning, options) are named as later dependencies.
#include <fmt/format.h>

#include "camera/migrations.hpp"
#include "camera/models.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"

namespace kestrane::camera {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::MigrationContext;
using db::Value;

using db::history::big_id;
using db::history::boolean;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;
using db::history::integer;

// Table names are written out as literals, so a step keeps naming the same table even if a record
// type is renamed later. Databases that ran the steps already have tables under these names, so
// changing a literal here would make later steps look for a table that does not exist there.
constexpr const char* kCamera = "camera_camera";
constexpr const char* kAlert = "camera_cameraalert";
constexpr const char* kAlertPrefs = "camera_cameraalertlistpreferences";
constexpr const char* kEvent = "camera_cameraevent";
constexpr const char* kEventComment = "camera_cameraeventcomment";
constexpr const char* kEventHistory = "camera_cameraeventhistory";
constexpr const char* kEventPrefs = "camera_cameraeventlistpreferences";
constexpr const char* kEventType = "camera_cameraeventtype";
constexpr const char* kImage = "camera_cameraimage";
constexpr const char* kInspection = "camera_camerainspection";
constexpr const char* kInspectionComment = "camera_camerainspectioncomment";
constexpr const char* kInspectionPrefs = "camera_camerainspectionlistpreferences";
constexpr const char* kListPrefs = "camera_cameralistpreferences";
constexpr const char* kMfr = "camera_cameramfr";
constexpr const char* kModel = "camera_cameramodel";
constexpr const char* kProduct = "camera_cameraproduct";
constexpr const char* kStatus = "camera_camerastatus";
constexpr const char* kSupplemental = "camera_camerasupplemental";
constexpr const char* kPermission = "camera_camerapermission";
// This table belongs to the organization application. Steps that add references to it (0002 and
// 0003) name organization's 0001_initial as a dependency, because the table must exist before a
// foreign key can point at it.
constexpr const char* kUser = "organization_enterpriseuser";

// Step 0028 uses these columns to say which index it renames. They must be the same columns, in
// the same order, as the index that 0003 creates on the event table.
constexpr const char* kEventIndexColumns[] = {"endTime", "ackTime"};

// The column is required unless null is passed as true. Times that may not have happened yet, such
// as removalDate or lastConnection, pass true, while startTime and created do not.
ColumnDef dt(const std::string& name, bool null = false) {
    return col(name, ColumnKind::DateTime, null);
}

// Takes the definition by value, changes its own copy and returns it, so it can wrap another
// builder inside a column list. For example, with_default(fk("model_id", kModel), Value(1)) is a
// reference whose default is the model with id 1.
ColumnDef with_default(ColumnDef c, Value v) {
    c.default_value = std::move(v);
    return c;
}

// The text filter of a list column: empty text by default.
ColumnDef text_filter(const std::string& name, int width) {
    return chr(name, width);
}

// The multi-select filter of a list column: comma-separated identifiers, empty by default.
ColumnDef ms_filter(const std::string& name) {
    // Unlike the plain text filters this column is nullable, and its width is fixed at 128
    // characters for the whole list of identifiers, separators included.
    return chr(name, 128, true);
}

// The time filters of a date-time list column.
std::vector<ColumnDef> time_filters(const std::string& column, bool with_period = true) {
    // The names are built from the list column. For example, "lastMotion" gives
    // lastMotion_start_filter, lastMotion_end_filter and lastMotion_duration_filter, followed by
    // lastMotion_duration_period_filter. All of them are nullable, so a null can stand for a
    // filter that is not set.
    std::vector<ColumnDef> out{dt(column + "_start_filter", true), dt(column + "_end_filter", true),
                               col(column + "_duration_filter", ColumnKind::Int32, true)};
    // Only 0001 passes false, for camerainspection_created. Its period column arrives separately
    // in 0009, so adding it here for that call would make 0009 add a column that already exists.
    if (with_period) out.push_back(chr(column + "_duration_period_filter", 32, true));
    return out;
}

// The columns every preference table starts with (the user comes with the next steps).
std::vector<ColumnDef> preference_head() {
    // The user_id reference follows in 0002 for the camera, inspection and event preferences and
    // in 0003 for the alert preferences. Lists start with 10 results per page.
    return {id(), chr("name", 255), chr("sort_field", 100), integer("results_per_page", 10)};
}

// Joins column lists so that a table can be written as head + flags + filters. The left list is
// taken by value and extended, so the caller's lists stay unchanged and the columns keep the order
// in which they are written.
std::vector<ColumnDef> operator+(std::vector<ColumnDef> a, const std::vector<ColumnDef>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The names are given without their prefix: flags({"name", "mac"}, true) gives show_name and
// show_mac, both on by default. One call sets the same default for all its names, so columns with
// different defaults need separate calls.
std::vector<ColumnDef> flags(const std::vector<std::string>& names, bool dflt) {
    std::vector<ColumnDef> out;
    for (const auto& n : names) out.push_back(boolean("show_" + n, dflt));
    return out;
}

// These names feed both the show flags and the text filters of steps 0022 to 0024. The city entry,
// for example, becomes show_metadata_city and metadata_city_filter. Adding a name here would
// change those steps for new databases only, since databases that already ran them would not get
// the columns. A new field therefore needs a step of its own.
const std::vector<std::string>& metadata_fields() {
    // The list is built once, on the first call, and the function returns a reference to it, so
    // the loops over it copy nothing.
    static const std::vector<std::string> f{
        "description", "address", "city",    "state", "postalCode", "country",       "location",
        "department",  "phone",   "contact", "email", "assetTag",   "additionalData"};
    return f;
}

// The camera list columns as they were when the history began.
std::vector<ColumnDef> first_camera_list_columns() {
    // Gives nine show flags, all on, and eight text filters. The status flag is the one without a
    // filter. Both the camera list and the inspection list preferences start from this set in
    // 0001, which is why later steps often loop over those two tables together.
    return flags({"status", "name", "ipaddr", "server_name", "server_group_name", "mac",
                  "status_name", "model_name", "productVersions_name"},
                 true) +
           std::vector<ColumnDef>{text_filter("name_filter", 150),
                                  text_filter("ipaddr_filter", 100),
                                  text_filter("server_name_filter", 384),
                                  text_filter("server_group_name_filter", 128),
                                  text_filter("mac_filter", 50),
                                  text_filter("status_name_filter", 150),
                                  text_filter("model_name_filter", 512),
                                  text_filter("productVersions_name_filter", 150)};
}

// The text filters of the camera lists in their final widths.
const std::vector<std::pair<std::string, int>>& camera_list_text_filters() {
    // Each pair is a column name and its width. status_name_filter is left out on purpose of this
    // list's use: 0009 does not touch it, and 0014 replaces it with a multi-select filter.
    static const std::vector<std::pair<std::string, int>> f{{"name_filter", 150},
                                                            {"ipaddr_filter", 100},
                                                            {"server_name_filter", 384},
                                                            {"server_group_name_filter", 128},
                                                            {"mac_filter", 50},
                                                            {"model_name_filter", 512},
                                                            {"productVersions_name_filter", 150}};
    return f;
}

// The list columns that 0022 added to both camera lists.
std::vector<std::string> added_2024_flags() {
    // Returns names without the show_ prefix, 5 camera columns and 13 metadata columns, 18 in all.
    // The result is a fresh vector, so 0024 can append three more names to its copy without
    // affecting 0022 and 0023.
    std::vector<std::string> out{"format", "framerate", "lastMotion", "recordingMode",
                                 "resolution"};
    for (const auto& m : metadata_fields()) out.push_back("metadata_" + m);
    return out;
}

// Deletes every row of the tables.
void empty_tables(MigrationContext& ctx, const std::vector<const char*>& tables) {
    // The statement has no WHERE, so each table named loses all its rows, and nothing here keeps a
    // copy for going back. Table names cannot be bound as parameters, so they are quoted into the
    // text. Pass only the constants above.
    for (const char* t : tables) ctx.execute("DELETE FROM " + ctx.dialect().quote(t));
}

// Existing rows get a slug of their own before the column becomes required.
void fill_slugs(MigrationContext& ctx, const char* table) {
    // Only rows whose slug is null are read, so slugs that are already set stay as they are and
    // running this again changes nothing. It must run before the AlterField that makes slug
    // required, which could not hold while nulls remain.
    const auto& d = ctx.dialect();
    // Each row gets its own UPDATE because the column is unique: a single statement with one bound
    // slug would give all the rows the same value. row.at(0) is the id, the only column selected.
    for (auto& row : ctx.query("SELECT " + d.quote("id") + " FROM " + d.quote(table) + " WHERE " +
                               d.quote("slug") + " IS NULL"))
        ctx.execute("UPDATE " + d.quote(table) + " SET " + d.quote("slug") + " = :p1 WHERE " +
                        d.quote("id") + " = :p2",
                    {Value(db::generate_slug()), row.at(0)});
}

// Expects a query that yields one number, such as SELECT COUNT(*), which returns a row even when
// nothing matches. The value is taken from the first column of the first row, so a query without
// rows has nothing to read here.
std::int64_t count(MigrationContext& ctx, const std::string& sql,
                   const std::vector<Value>& params = {}) {
    return db::value_to_int(ctx.query(sql, params).at(0).at(0));
}

// The check, its error message and the update all use this id. They must agree, or the check could
// pass for one user while the update writes another that does not exist.
constexpr std::int64_t kFallbackInspectionUser = 1;

// The user that inspections without one get when the user becomes required again must exist:
// otherwise going back would leave rows that break the user reference.
void check_inspection_user(MigrationContext& ctx) {
    const auto& d = ctx.dialect();
    // Without the inspection table there are no rows that could lack a user, so there is nothing
    // to refuse.
    if (!ctx.db().table_exists(kInspection)) return;
    const std::int64_t missing = count(ctx, "SELECT COUNT(*) FROM " + d.quote(kInspection) +
                                                " WHERE " + d.quote("user_id") + " IS NULL");
    // When every inspection has a user, going back needs no fallback user, so a database without
    // user 1 can still go back.
    if (missing == 0) return;
    // A missing user table counts as zero users. It is tested first because querying a table that
    // does not exist would fail with a database error instead of the explanation below.
    const std::int64_t user =
        ctx.db().table_exists(kUser)
            ? count(ctx,
                    "SELECT COUNT(*) FROM " + d.quote(kUser) + " WHERE " + d.quote("id") + " = :p1",
                    {Value(kFallbackInspectionUser)})
            : 0;
    // With 3 inspections without a user and no user 1, the message reports 3 inspections and asks
    // for user id 1. Throwing here, before any UPDATE, is what lets the message say that nothing
    // was changed.
    if (user == 0)
        throw db::DatabaseError(fmt::format(
            "Cannot go back before camera 0030_alter_camerainspection_user: {} camera "
            "inspection(s) have no user and there is no user with id {} to give them. Create "
            "that user or delete those inspections first; nothing was changed.",
            missing, kFallbackInspectionUser));
}

// The backward half of 0030. The check is repeated although 0030 also names it as check_backwards,
// so the UPDATE is never reached without a fallback user. If the check throws, no inspection has
// been altered by this function.
void give_inspections_a_user(MigrationContext& ctx) {
    check_inspection_user(ctx);
    const auto& d = ctx.dialect();
    // Inspections that already have a user keep it, since only null user_id values are replaced.
    // Which inspections had none cannot be told afterwards, so stepping forward again does not
    // restore the nulls.
    ctx.execute("UPDATE " + d.quote(kInspection) + " SET " + d.quote("user_id") + " = :p1 WHERE " +
                    d.quote("user_id") + " IS NULL",
                {Value(kFallbackInspectionUser)});
}

// 0018: existing cameras get the time of the migration.
void stamp_cameras(MigrationContext& ctx) {
    const auto& d = ctx.dialect();
    // There is no WHERE: every camera gets the same moment, read once from db::now(). The
    // placeholder goes through bind_expr and the value through bind_value with the same DateTime
    // kind, so that the SQL text and the bound value agree on the dialect's form for times.
    ctx.execute("UPDATE " + d.quote(kCamera) + " SET " + d.quote("lastSaveOrUpdate") + " = " +
                    d.bind_expr(ColumnKind::DateTime, d.placeholder(1)),
                {d.bind_value(ColumnKind::DateTime, Value(db::now()))});
}

// Makes one AlterField per column, in the order given. Each ColumnDef is the complete new
// definition and not a difference, so width, nullability and default must all be stated even when
// only one of them changes.
std::vector<db::OperationPtr> alter_all(const char* table, const std::vector<ColumnDef>& columns) {
    std::vector<db::OperationPtr> out;
    for (const auto& c : columns) out.push_back(db::AlterField(table, c));
    return out;
}

// Makes one AddField per column, in the order given. For example, add_all(kEventPrefs,
// time_filters("endTime")) gives four operations. The table pointer should be one of the constants
// above, which live as long as the program.
std::vector<db::OperationPtr> add_all(const char* table, const std::vector<ColumnDef>& columns) {
    std::vector<db::OperationPtr> out;
    for (const auto& c : columns) out.push_back(db::AddField(table, c));
    return out;
}

// The same joining for operation lists, chosen by the element type. In an expression such as ops +
// add_all(t, a + b), the inner plus joins columns and the outer plus joins operations. The right
// list's pointers are copied, so the order of operations is kept.
std::vector<db::OperationPtr> operator+(std::vector<db::OperationPtr> a,
                                        const std::vector<db::OperationPtr>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The name is 384 characters wide, the same as the cameraEventType_name_filter columns, so a
// filter can hold a full type name.
db::TableDef event_type_table() {
    return {.name = kEventType, .columns = {id(), chr("name", 384)}};
}

}  // namespace

// Registers the steps 0001 to 0036 in order. Nothing touches a database here: the functions given
// to RunCode are only stored and get their MigrationContext when a step runs. Steps refer to each
// other by name, so a renamed step must be renamed in every dependency as well. A step that sets
// no follows_previous continues from the one registered before it, so the order of the r.add calls
// matters, and new steps belong at the end.
void add_migrations(db::MigrationRegistry& r) {
    // The name is derived from the table and its columns by the dialect's own rule, and 0003
    // creates the event index under it. 0028 later finds that index by its columns and gives it
    // the name CameraEvent::INDEX_NAME.
    const std::string event_index = db::Dialect::index_name(kEvent, {"endTime", "ackTime"}, false);

    // ---- 0001: the tables with the columns that need no other application ----
    r.add(
        {.app = "camera",
         .name = "0001_initial",
         .operations = {
             db::CreateModel(
                 {.name = kCamera,
                  .columns = {id(), chr("slug", 150, true, true), chr("name", 150),
                              col("serverCameraId", ColumnKind::Int32), chr("ipaddr", 100, true),
                              chr("serial", 150, true), chr("mac", 50, true), integer("streams", 1),
                              dt("lastStatusUpdate"), dt("removalDate", true),
                              boolean("createNewVideoLossEventWhenEnabled", false),
                              boolean("createNewDisconnectEventWhenEnabled", false),
                              dt("lastConnection", true)}}),
             db::CreateModel(
                 {.name = kAlert,
                  .columns = {id(), dt("removalDate", true), chr("slug", 150, true, true)}}),
             db::CreateModel(
                 {.name = kAlertPrefs,
                  .columns = preference_head() +
                             flags({"id", "event_startTime", "event_endTime", "event_ackTime",
                                    "event_server_name", "event_server_group_name", "event_details",
                                    "event_ackUser_username", "comment_count", "actionLink",
                                    "event_cameraEventType_name", "event_camera_name"},
                                   true) +
                             std::vector<ColumnDef>{
                                 text_filter("id_filter", 512),
                                 text_filter("event_server_name_filter", 384),
                                 text_filter("event_server_group_name_filter", 128),
                                 text_filter("event_details_filter", 512),
                                 text_filter("event_cameraEventType_name_filter", 384)}}),
             db::CreateModel({.name = kEvent,
                              .columns = {id(), dt("startTime"),
                                          col("endTime", ColumnKind::DateTime, true, true),
                                          col("ackTime", ColumnKind::DateTime, true, true),
                                          chr("details", 512)}}),
             db::CreateModel({.name = kEventComment,
                              .columns = {id(), dt("created"), col("comment", ColumnKind::Text)}}),
             db::CreateModel(
                 {.name = kEventHistory, .columns = {id(), dt("created"), chr("action_type", 50)}}),
             db::CreateModel(
                 {.name = kEventPrefs,
                  .columns =
                      preference_head() +
                      flags({"id", "startTime", "endTime", "server_name", "server_group_name",
                             "details", "ackUser_username", "ackTime", "comment_count",
                             "actionLink", "cameraEventType_name", "camera_name"},
                            true) +
                      std::vector<ColumnDef>{text_filter("id_filter", 512),
                                             text_filter("server_name_filter", 384),
                                             text_filter("server_group_name_filter", 128),
                                             text_filter("details_filter", 512),
                                             text_filter("camera_name_filter", 150),
                                             text_filter("cameraEventType_name_filter", 384)}}),
             db::CreateModel(event_type_table()),
             // The picture's file name as an uploaded-file column.
             db::CreateModel(
                 {.name = kImage,
                  .columns = {id(), with_default(chr("imagePath", 100), Value(std::string()))}}),
             db::CreateModel({.name = kInspection, .columns = {id(), dt("created")}}),
             db::CreateModel({.name = kInspectionComment,
                              .columns = {id(), dt("created"), col("comment", ColumnKind::Text)}}),
             db::CreateModel(
                 {.name = kInspectionPrefs,
                  .columns =
                      preference_head() + first_camera_list_columns() +
                      flags({"camerainspection_created", "camerainspection_status"}, true) +
                      time_filters("camerainspection_created", false) +
                      std::vector<ColumnDef>{chr("camerainspection_status_ms_filter", 128)}}),
             db::CreateModel(
                 {.name = kListPrefs, .columns = preference_head() + first_camera_list_columns()}),
             db::CreateModel({.name = kMfr, .columns = {id(), chr("name", 150)}}),
             db::CreateModel({.name = kModel, .columns = {id(), chr("name", 150)}}),
             db::CreateModel({.name = kProduct, .columns = {id()}}),
             db::CreateModel({.name = kStatus,
                              .columns = {id(), chr("name", 150), col("isError", ColumnKind::Int32),
                                          col("isWarning", ColumnKind::Int32)}}),
             db::CreateModel({.name = kSupplemental,
                              .columns = {{.name = "camera_id",
                                           .kind = ColumnKind::Int32,
                                           .unique = true,
                                           .primary_key = true,
                                           .references = kCamera},
                                          col("additionalData", ColumnKind::Text)}}),
             db::AddField(kProduct, fk("camera_id", kCamera)),
         }});

    // ---- 0002: references to the image, inspection, user, event and versioning tables ----
    r.add(
        {.app = "camera",
         .name = "0002_auto_20160906_1235",
         .dependencies = {{"image", "0001_initial"},
                          {"inspection", "0001_initial"},
                          {"organization", "0001_initial"},
                          {"event", "0001_initial"}},
         .later_dependencies = {{"versioning", "0001_initial"}},
         .operations = {
             db::AddField(kProduct, fk("productVersion_id", "versioning_productversion")),
             db::AddField(kModel, fk("cameraMfr_id", kMfr)),
             db::AddField(kModel, fk("platform_id", "versioning_platform", true)),
             db::AddField(kListPrefs, fk("user_id", kUser)),
             db::AddField(kInspectionPrefs, fk("user_id", kUser)),
             db::AddField(kInspectionComment, fk("camera_id", kCamera)),
             db::AddField(kInspectionComment, fk("user_id", kUser)),
             db::AddField(kInspection, fk("camera_id", kCamera)),
             db::AddField(kInspection, fk("status_id", "inspection_inspectionstatus")),
             db::AddField(kInspection, fk("user_id", kUser)),
             db::AddField(kImage, fk("camera_id", kCamera)),
             db::AddField(kImage, with_default(fk("dataType_id", "image_imagetype"), Value(1))),
             db::AddField(kEventPrefs,
                          with_default(fk("display_type_id", "event_eventdisplaytype"), Value(1))),
             db::AddField(kEventPrefs, fk("user_id", kUser)),
             db::AddField(kEventHistory, fk("event_id", kEvent)),
             db::AddField(kEventHistory, fk("user_id", kUser)),
             db::AddField(kEventComment, fk("event_id", kEvent)),
             db::AddField(kEventComment, fk("user_id", kUser)),
             db::AddField(kEvent, fk("ackUser_id", kUser, true)),
             db::AddField(kEvent, fk("camera_id", kCamera)),
             db::AddField(kEvent, fk("cameraEventType_id", kEventType)),
         }});

    // ---- 0003: references to the server tables, the event index, camera uniqueness ----
    r.add(
        {.app = "camera",
         .name = "0003_auto_20160906_1235",
         .dependencies = {{"organization", "0001_initial"}, {"event", "0001_initial"}},
         .later_dependencies = {{"versioning", "0001_initial"}, {"server", "0001_initial"}},
         .operations = {
             db::AddField(kEvent, fk("server_id", "server_server")),
             db::AddField(kAlertPrefs,
                          with_default(fk("display_type_id", "event_alertdisplaytype"), Value(1))),
             db::AddField(kAlertPrefs, fk("user_id", kUser)),
             db::AddField(kAlert, fk("event_id", kEvent)),
             db::AddField(kAlert, fk("user_id", kUser)),
             db::AddField(kCamera, with_default(fk("model_id", kModel), Value(1))),
             // productVersions runs through the product links: no column of its own.
             db::AddField(kCamera, fk("server_id", "server_server")),
             db::AddField(kCamera, with_default(fk("status_id", kStatus), Value(1))),
             db::AddIndex(kEvent, {.name = event_index, .columns = {"endTime", "ackTime"}}),
             db::AddIndex(kCamera, {.name = "camera_camera_server_id_serverCameraId_uniq",
                                    .columns = {"server_id", "serverCameraId"},
                                    .unique = true}),
         }});

    // The default of 0 gives the column a value for events stored before it existed, which a
    // required column needs.
    r.add({.app = "camera",
           .name = "0004_cameraevent_countinduration",
           .operations = {db::AddField(kEvent, integer("countInDuration", 0))}});

    // 0001 gave the alert list a show flag for event_camera_name but no filter, and the filter
    // follows here. The last operation states countInDuration exactly as 0004 did, so the column
    // keeps its shape.
    r.add({.app = "camera",
           .name = "0005_auto_20161021_1116",
           .operations = {
               db::AddField(kAlertPrefs, text_filter("event_camera_name_filter", 150)),
               db::AddField(kAlertPrefs, boolean("show_event_countInDuration", true)),
               db::AddField(kEventPrefs, boolean("show_countInDuration", true)),
               db::AlterField(kEvent, integer("countInDuration", 0)),
           }});

    // An integer flag beside isError and isWarning. It starts with a default of 0, which those two
    // only get in 0007.
    r.add({.app = "camera",
           .name = "0006_camerastatus_isdetached",
           .operations = {db::AddField(kStatus, integer("isDetached", 0))}});

    r.add({.app = "camera",
           .name = "0007_auto_20170505_1037",
           .operations = {db::AlterField(kStatus, integer("isError", 0)),
                          db::AlterField(kStatus, integer("isWarning", 0))}});

    // Users get default preferences on their next visit of a list.
    r.add({.app = "camera",
           .name = "0008_data_removingpreferences",
           .operations = {db::RunCode(
               [](MigrationContext& ctx) {
                   // All four preference tables are emptied in a step of its own, before 0009
                   // renames and adds columns in them. The backward half does nothing, so going
                   // back does not bring the deleted preferences back.
                   empty_tables(ctx, {kListPrefs, kEventPrefs, kAlertPrefs, kInspectionPrefs});
               },
               db::noop)}});

    {
        // The operations are collected in a vector because many come from loops. Both renames keep
        // the stored values. From here on the column is show_action_link, so later steps must not
        // use the 0001 name.
        std::vector<db::OperationPtr> ops{
            db::RenameField(kEventPrefs, "show_actionLink", "show_action_link"),
            db::RenameField(kAlertPrefs, "show_actionLink", "show_action_link")};
        // Three time columns with four filters each, in two tables, make 24 added columns. The
        // alert list shows its event's fields under an event_ prefix, so ackTime becomes
        // ackTime_start_filter in one table and event_ackTime_start_filter in the other.
        for (const char* t : {"startTime", "endTime", "ackTime"}) {
            ops = ops + add_all(kEventPrefs, time_filters(t));
            ops = ops + add_all(kAlertPrefs, time_filters(std::string("event_") + t));
        }
        // Completes the time filters of camerainspection_created, which 0001 made without the
        // period column. The name and type are those time_filters would have given.
        ops.push_back(db::AddField(
            kInspectionPrefs, chr("camerainspection_created_duration_period_filter", 32, true)));
        // From here to the event type's name, each definition repeats the one the column already
        // has from 0001 to 0003. For example, details stays at 512 characters and ackUser_id stays
        // nullable.
        ops.push_back(db::AlterField(kCamera, with_default(fk("model_id", kModel), Value(1))));
        for (const char* t : {"startTime"}) ops.push_back(db::AlterField(kEvent, dt(t)));
        for (const char* t : {"endTime", "ackTime"})
            ops.push_back(db::AlterField(kEvent, col(t, ColumnKind::DateTime, true, true)));
        ops.push_back(db::AlterField(kEvent, fk("ackUser_id", kUser, true)));
        ops.push_back(db::AlterField(kEvent, chr("details", 512)));
        ops.push_back(db::AlterField(kEventType, chr("name", 384)));
        // The preference columns in their later widths.
        for (const char* t : {kListPrefs, kInspectionPrefs})
            for (const auto& [name, width] : camera_list_text_filters())
                ops.push_back(db::AlterField(t, text_filter(name, width)));
        // The column was required in 0001 and becomes nullable here, while its width stays 128.
        ops.push_back(
            db::AlterField(kInspectionPrefs, ms_filter("camerainspection_status_ms_filter")));
        for (const auto& [name, width] :
             std::vector<std::pair<std::string, int>>{{"id_filter", 512},
                                                      {"server_name_filter", 384},
                                                      {"server_group_name_filter", 128},
                                                      {"details_filter", 512},
                                                      {"camera_name_filter", 150},
                                                      {"cameraEventType_name_filter", 384}})
            ops.push_back(db::AlterField(kEventPrefs, text_filter(name, width)));
        // The same filters as for the event list, with the event_ prefix except on id_filter.
        // event_camera_name_filter exists only since 0005, so this step has to come after it.
        for (const auto& [name, width] :
             std::vector<std::pair<std::string, int>>{{"id_filter", 512},
                                                      {"event_server_name_filter", 384},
                                                      {"event_server_group_name_filter", 128},
                                                      {"event_details_filter", 512},
                                                      {"event_cameraEventType_name_filter", 384},
                                                      {"event_camera_name_filter", 150}})
            ops.push_back(db::AlterField(kAlertPrefs, text_filter(name, width)));
        // The block keeps ops local, so each of the following steps can build its own list under
        // the same name without picking up operations from this one.
        r.add({.app = "camera", .name = "0009_auto_20170324_1305", .operations = ops});
    }

    // Going back below this point empties the inspection list preferences only.
    r.add({.app = "camera",
           .name = "0010_data_removingpreferences_on_downgrade",
           .operations = {db::RunCode(
               db::noop, [](MigrationContext& ctx) { empty_tables(ctx, {kInspectionPrefs}); })}});

    // Nullable, because cameras stored before this step have no such time and a camera may have no
    // recording yet.
    r.add({.app = "camera",
           .name = "0011_auto_camera_lastrecordedvideo",
           .operations = {db::AddField(kCamera, dt("lastRecordedVideo", true))}});

    {
        std::vector<db::OperationPtr> ops;
        // Each of the two tables gets ten columns: four time filters for lastConnection, four for
        // lastRecordedVideo and two show flags that are on by default. That makes 20 operations.
        for (const char* t : {kListPrefs, kInspectionPrefs})
            ops = ops +
                  add_all(t, time_filters("lastConnection") + time_filters("lastRecordedVideo") +
                                 flags({"lastConnection", "lastRecordedVideo"}, true));
        r.add({.app = "camera", .name = "0012_auto_20180215_1104", .operations = ops});
    }

    // The order of the operations matters. Slugs are filled before each slug column becomes
    // required. The unique index on server_id and serverCameraId is removed before its column is
    // renamed, then created again under a name with serverDeviceGuid, so a recorder still cannot
    // have two cameras with the same value. The rename keeps the values and the Int32 type from
    // 0001. The permission table refers to tables of the server application, hence the later
    // dependency.
    r.add({.app = "camera",
           .name = "0013_camerapermission",
           .later_dependencies = {{"server", "0025_data_migrate_privileges_to_userroles"}},
           .operations = {
               db::CreateModel(
                   {.name = kPermission,
                    .columns = {id(), chr("slug", 150, false, true), fk("device_id", kCamera),
                                fk("permission_id", "server_custompermission"),
                                with_default(fk("permissionType_id", "server_permissiontype"),
                                             Value(3))}}),
               db::RunCode([](MigrationContext& ctx) { fill_slugs(ctx, kCamera); }, db::noop),
               db::AlterField(kCamera, chr("slug", 150, false, true)),
               db::RunCode([](MigrationContext& ctx) { fill_slugs(ctx, kAlert); }, db::noop),
               db::AlterField(kAlert, chr("slug", 150, false, true)),
               db::RemoveIndex(kCamera, "camera_camera_server_id_serverCameraId_uniq"),
               db::RenameField(kCamera, "serverCameraId", "serverDeviceGuid"),
               db::AlterField(kCamera, chr("name", 150)),
               db::AlterField(kListPrefs, boolean("show_name", true)),
               db::AlterField(kInspectionPrefs, boolean("show_name", true)),
               db::AddIndex(kCamera, {.name = "camera_camera_server_id_serverDeviceGuid_uniq",
                                      .columns = {"server_id", "serverDeviceGuid"},
                                      .unique = true}),
           }});

    {
        std::vector<db::OperationPtr> ops;
        for (const char* t : {kListPrefs, kInspectionPrefs}) {
            // The text filter is dropped and not converted: it held typed text, while the new
            // column holds identifiers, so stored status name filters are lost. This is done in
            // both camera lists.
            ops.push_back(db::RemoveField(t, "status_name_filter"));
            ops.push_back(db::AddField(t, ms_filter("status_name_ms_filter")));
        }
        ops.push_back(
            db::AlterField(kInspectionPrefs, ms_filter("camerainspection_status_ms_filter")));
        r.add({.app = "camera", .name = "0014_auto_20190424_1021", .operations = ops});
    }

    r.add({.app = "camera",
           .name = "0015_camera_port",
           .operations = {db::AddField(kCamera, integer("port", 0))}});

    // No other table here refers to the alert's id, so unlike the event's id in 0017 it needs no
    // list of referring columns.
    r.add({.app = "camera",
           .name = "0016_camera_alert_id",
           .dependencies = {{"event", "0002_event_alert_id"}},
           .operations = {db::AlterIdentityFieldToBigInt("cameraalert", "id", big_id(), kAlert)}});

    // The two lists belong together by position: each table is paired with the column in it that
    // refers to the event. All three references must widen with the id, because an event id above
    // 2147483647 would not fit a 32-bit event_id. A table that gains such a reference before this
    // point would have to be added to both lists.
    r.add({.app = "camera",
           .name = "0017_camera_event_id",
           .dependencies = {{"report", "0002_report_event_id"}},
           .operations = {db::AlterIdentityFieldToBigInt("cameraevent", "id", big_id(), kEvent,
                                                         {kAlert, kEventComment, kEventHistory},
                                                         {"event_id", "event_id", "event_id"})}});

    // Existing cameras get the time of the migration, new ones the time they are stored.
    r.add({.app = "camera",
           .name = "0018_camera_lastsaveorupdate",
           .operations = {db::AddField(kCamera, dt("lastSaveOrUpdate", true)),
                          db::RunCode(stamp_cameras, db::noop),
                          db::AlterField(kCamera, dt("lastSaveOrUpdate"))}});

    // The reference is nullable, so a camera can exist without metadata. Its table belongs to the
    // options application, which is why 0008_metadata is named as a later dependency.
    r.add({.app = "camera",
           .name = "0019_camera_metadata",
           .later_dependencies = {{"options", "0008_metadata"}},
           .operations = {db::AddField(kCamera, fk("metadata_id", "options_metadata", true))}});

    // The text columns are nullable, while framerate uses a default of 0 instead. recordingMode
    // lasts only until 0025, which replaces it with recordingSchedule.
    r.add({.app = "camera",
           .name = "0020_auto_20231009_1328",
           .operations = {db::AddField(kCamera, chr("format", 150, true)),
                          db::AddField(kCamera, integer("framerate", 0)),
                          db::AddField(kCamera, chr("recordingMode", 50, true)),
                          db::AddField(kCamera, chr("resolution", 150, true))}});

    r.add({.app = "camera",
           .name = "0021_camera_lastmotion",
           .operations = {db::AddField(kCamera, dt("lastMotion", true))}});

    // The 2024 camera list columns: show flags (off at first), text filters and the time
    // filters of lastMotion.
    auto added_2024_filters = [] {
        // Gives 21 columns for each table: format and framerate, four time filters for lastMotion,
        // recordingMode and resolution, and 13 metadata filters. framerate is a number on the
        // camera but is filtered as text here.
        std::vector<ColumnDef> out{text_filter("format_filter", 150),
                                   text_filter("framerate_filter", 512)};
        out = out + time_filters("lastMotion");
        out.push_back(text_filter("recordingMode_filter", 50));
        out.push_back(text_filter("resolution_filter", 150));
        for (const auto& m : metadata_fields())
            out.push_back(text_filter("metadata_" + m + "_filter", 512));
        return out;
    };
    {
        std::vector<db::OperationPtr> ops;
        // Each table gets 18 flags and 21 filters, so 39 columns, or 78 for both. The flag added
        // after the loop makes 79 operations.
        for (const char* t : {kListPrefs, kInspectionPrefs})
            ops = ops + add_all(t, flags(added_2024_flags(), false) + added_2024_filters());
        // This flag exists only in the camera list preferences. 0023 changes its default and 0024
        // removes it, so steps after 0024 must not refer to it.
        ops.push_back(
            db::AddField(kListPrefs, boolean("show_lastMotionmetadata_description", false)));
        r.add({.app = "camera", .name = "0022_auto_20240610_1049", .operations = ops});
    }

    {
        std::vector<db::OperationPtr> ops;
        // Restates the 18 flags of 0022 with their default changed from off to on. The names come
        // from the same function as in 0022, so the two steps cover the same columns.
        for (const char* t : {kListPrefs, kInspectionPrefs})
            ops = ops + alter_all(t, flags(added_2024_flags(), true));
        ops.push_back(
            db::AlterField(kListPrefs, boolean("show_lastMotionmetadata_description", true)));
        r.add({.app = "camera", .name = "0023_auto_20240618_1054", .operations = ops});
    }

    {
        std::vector<db::OperationPtr> ops{
            db::RemoveField(kListPrefs, "show_lastMotionmetadata_description")};
        // Takes the 18 flags from 0022 and adds three that had been on since 0001, so 21 flags
        // become off by default. Only the camera list changes: the inspection list keeps the
        // defaults that 0023 gave it.
        auto off = added_2024_flags();
        for (const char* n : {"model_name", "productVersions_name", "server_group_name"})
            off.push_back(n);
        ops = ops + alter_all(kListPrefs, flags(off, false));
        r.add({.app = "camera", .name = "0024_auto_20240711_1520", .operations = ops});
    }

    // Existing cameras start without a schedule until the importer writes one.
    r.add({.app = "camera",
           .name = "0025_recording_schedule_update",
           .operations = {
               db::RemoveField(kCamera, "recordingMode"),
               db::AddField(kCamera, chr("recordingSchedule", RECORDING_SCHEDULE_MAX_LENGTH, true)),
               db::AlterField(kListPrefs, text_filter("recordingMode_filter", 512)),
               db::AlterField(kInspectionPrefs, text_filter("recordingMode_filter", 512)),
           }});

    // Nullable, because images stored before this step have a path but no data in this column.
    r.add({.app = "camera",
           .name = "0026_cameraimage_imagedata",
           .operations = {db::AddField(kImage, col("imageData", ColumnKind::Binary, true))}});

    // Restates imagePath without the with_default wrapper that 0001 put around it. The width stays
    // 100.
    r.add({.app = "camera",
           .name = "0027_alter_cameraimage_imagepath",
           .operations = {db::AlterField(kImage, chr("imagePath", 100))}});

    // A branch beside 0026 and 0027: both may come first.
    r.add({.app = "camera",
           .name = "0028_rename_cameraevent_endTime_ackTime_camera_came_endtime_ff92e2_idx",
           .dependencies = {{"camera", "0025_recording_schedule_update"}},
           .operations = {db::RenameIndex(
               kEvent, {std::begin(kEventIndexColumns), std::end(kEventIndexColumns)},
               CameraEvent::INDEX_NAME)},
           .follows_previous = false});

    // Has no operations of its own. It joins the two branches that start at 0025, so that 0030 and
    // later steps continue from a single end with both sides applied. The second name is split
    // into two literals that the language joins, and the result must equal the name of 0028
    // exactly.
    r.add({.app = "camera",
           .name = "0029_merge_20241203_1116",
           .dependencies = {{"camera", "0027_alter_cameraimage_imagepath"},
                            {"camera",
                             "0028_rename_cameraevent_endTime_ackTime_camera_came_endtime_ff92e2_"
                             "idx"}},
           .follows_previous = false});

    // Forward, the user simply becomes optional. The RunCode stands after the AlterField so that,
    // undone in reverse order, it fills the missing users before the column becomes required
    // again. check_backwards names the test to make before going back.
    r.add({.app = "camera",
           .name = "0030_alter_camerainspection_user",
           .dependencies = {{"organization", "0001_initial"}},
           .operations = {db::AlterField(kInspection, fk("user_id", kUser, true)),
                          db::RunCode(db::noop, give_inspections_a_user)},
           .check_backwards = check_inspection_user});

    // reason is nullable, so inspections stored earlier need no value. The user column is stated
    // just as 0030 left it.
    r.add({.app = "camera",
           .name = "0031_camerainspection_reason_alter_camerainspection_user",
           .dependencies = {{"organization", "0001_initial"}},
           .operations = {db::AddField(kInspection, chr("reason", 50, true)),
                          db::AlterField(kInspection, fk("user_id", kUser, true))}});

    // The width comes from the constant and not from a number written here. Databases that already
    // ran this step keep the width they got, so a later change of MAX_REASON_LEN needs a new
    // AlterField step to reach them.
    r.add({.app = "camera",
           .name = "0032_alter_camerainspection_reason",
           .operations = {db::AlterField(kInspection, chr("reason", MAX_REASON_LEN, true))}});

    // The camera tables and health counts read every live camera the user sees, by its recorder
    // and status: with those in an index of the live rows the engine reads them from the index
    // alone instead of every (wide) camera row.
    r.add({.app = "camera",
           .name = "0033_camera_live_server_status_index",
           .operations = {db::AddIndex(kCamera, {.name = "camera_camera_live_server_status_idx",
                                                 .columns = {"server_id", "status_id"},
                                                 .null_column = "removalDate"})}});

    // Event lists and the dashboard's alert tables show the newest events first: with their
    // start times in an index the engine reads one page of them in that order instead of
    // sorting every event the user sees.
    r.add({.app = "camera",
           .name = "0034_cameraevent_starttime_index",
           .operations = {db::AddIndex(
               kEvent, {.name = "camera_cameraevent_startTime_idx", .columns = {"startTime"}})}});

    // The camera tables list the live cameras status by status, each status's by name: with
    // those in an index of the live rows the engine reads one page of a status in that order
    // and stops, instead of sorting every camera the user sees.
    r.add({.app = "camera",
           .name = "0035_camera_live_status_name_index",
           .operations = {db::AddIndex(kCamera, {.name = "camera_camera_live_status_name_idx",
                                                 .columns = {"status_id", "name", "id"},
                                                 .null_column = "removalDate"})}});
    // Each alert keeps its event's recorder and camera and whether the event is open and
    // unacknowledged, so that the dashboard counts a user's alerts from the alert table alone;
    // stored alerts take them from their events.
    r.add({.app = "camera",
           .name = "0036_cameraalert_kept_event_state",
           .operations = {db::AddField(kAlert, db::history::plain_key("server_id", true)),
                          db::AddField(kAlert, db::history::plain_key("camera_id", true)),
                          db::AddField(kAlert, boolean("eventOpen", true)),
                          db::AddField(kAlert, boolean("eventUnacked", true)),
                          db::RunCode(
                              [](db::MigrationContext& ctx) {
                                  // Must come after the four AddField operations, because it
                                  // writes those columns, and it stands before the indexes, which
                                  // are then built over the final values. Both flags default to
                                  // true, so without this a stored alert of a finished event could
                                  // count as open. There is no WHERE, so alerts with a removalDate
                                  // are updated too. Nothing has to be undone on the way back,
                                  // since the columns themselves go.
                                  ctx.execute(
                                      "UPDATE " + ctx.dialect().quote(kAlert) + " SET " +
                                      event::kept_state_assignments(ctx.db(), kAlert, kEvent,
                                                                    {"server_id", "camera_id"}));
                              },
                              db::noop),
                          db::AddIndex(kAlert, {.name = "camera_cameraalert_live_open_idx",
                                                .columns = {"user_id", "eventOpen", "camera_id"},
                                                .null_column = "removalDate"}),
                          db::AddIndex(kAlert, {.name = "camera_cameraalert_live_unacked_idx",
                                                .columns = {"user_id", "eventUnacked", "camera_id"},
                                                .null_column = "removalDate"})}});
}

}  // namespace kestrane::camera
