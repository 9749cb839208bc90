// The schema history of the inspection application. Each step spells out its tables as they were
// at that point; none reads today's record metadata.
#include "framework/db/history.hpp"
#include "inspection/models.hpp"

namespace kestrane::inspection {

namespace {

using db::ColumnKind;
using db::Value;
using db::history::boolean;
using db::history::chr;
using db::history::fk;
using db::history::id;
using db::history::integer;

constexpr const char* kStatus = "inspection_inspectionstatus";
constexpr const char* kLegacy = "inspection_settings";
constexpr const char* kPreferences = "inspection_camera_preferences";
constexpr const char* kSettings = "settings_settings";
// The settings store's camera-inspection category.
constexpr std::int64_t kCameraInspectionCategory = 4;

std::optional<Value> field_of(const db::Row& row, const std::string& name) {
    for (const auto& [n, v] : row)
        if (n == name) return v;
    return std::nullopt;
}

// Creates or updates the setting row of that name with the value and the category.
void put_setting(db::MigrationContext& ctx, const std::string& name, const std::string& value) {
    for (const auto& row : ctx.rows(kSettings)) {
        const auto n = field_of(row, "name");
        if (!n || db::is_null(*n) || db::value_to_string(*n) != name) continue;
        ctx.update(kSettings, db::value_to_int(*field_of(row, "id")),
                   {{"value", Value(value)}, {"category", Value(kCameraInspectionCategory)}});
        return;
    }
    ctx.insert(kSettings, {{"name", Value(name)},
                           {"value", Value(value)},
                           {"category", Value(kCameraInspectionCategory)}});
}

// The legacy row with the lowest id becomes the two settings; without one the settings store
// keeps its defaults.
void copy_legacy_settings(db::MigrationContext& ctx) {
    std::optional<db::Row> first;
    std::int64_t first_id = 0;
    for (auto& row : ctx.rows(kLegacy)) {
        const std::int64_t rid = db::value_to_int(*field_of(row, "id"));
        if (!first || rid < first_id) {
            first = row;
            first_id = rid;
        }
    }
    if (!first) return;
    const auto hour = field_of(*first, "time_to_run");
    const auto enabled = field_of(*first, "ai_enabled");
    put_setting(ctx, "inspection_time_to_run",
                std::to_string(hour && !db::is_null(*hour) ? db::value_to_int(*hour) : 5));
    const bool on = enabled && !db::is_null(*enabled) && db::value_to_bool(*enabled);
    put_setting(ctx, "ai_camera_inspection_enabled", on ? "True" : "False");
}

db::TableDef legacy_table() {
    return {.name = kLegacy, .columns = {id(), integer("time_to_run", 5)}};
}

}  // namespace

void add_migrations(db::MigrationRegistry& r) {
    r.add({.app = "inspection",
           .name = "0001_initial",
           .operations = {db::CreateModel(
               {.name = kStatus,
                .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                            {.name = "name", .kind = ColumnKind::Char, .max_length = 150},
                            {.name = "isError", .kind = ColumnKind::Int32},
                            {.name = "isWarning", .kind = ColumnKind::Int32}}})}});
    // The seeding writes every flag of a status, so the table needs this step before it seeds.
    r.add({.app = "inspection",
           .name = "0002_inspectionstatus_isdetached",
           .dependencies = {{"inspection", "0001_initial"}},
           .operations = {db::AddField(
               kStatus,
               {.name = "isDetached", .kind = ColumnKind::Int32, .default_value = Value(0)})}});
    r.add({.app = "inspection",
           .name = "0003_inspectionsettings",
           .operations = {db::CreateModel(legacy_table())}});
    r.add({.app = "inspection",
           .name = "0004_inspectionsettings_ai_enabled",
           .operations = {db::AddField(kLegacy, boolean("ai_enabled", false))}});
    // The inspection statuses also run beside the picture kinds alone, in stores whose camera
    // tables come from their declarations; wherever the camera and settings histories are
    // registered these two steps follow theirs.
    r.add({.app = "inspection",
           .name = "0005_camerainspectionpreferences",
           .later_dependencies = {{"camera",
                                   "0031_camerainspection_reason_alter_camerainspection_user"}},
           .operations = {
               db::CreateModel({.name = kPreferences,
                                .columns = {id(), chr("sensitivity", 20), boolean("exclude", false),
                                            fk("camera_id", "camera_camera", false, true)}})}});
    r.add({.app = "inspection",
           .name = "0006_delete_inspectionsettings",
           .later_dependencies = {{"settings", "0002_settings_unique_name"}},
           .operations = {db::RunCode(copy_legacy_settings, db::noop), db::DeleteModel(kLegacy)}});
}

}  // namespace kestrane::inspection
