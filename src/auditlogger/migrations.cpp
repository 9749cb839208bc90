// The schema history of the audit tables. Each step spells out its columns as they were at
// that point; none reads today's metadata.
#include <nlohmann/json.hpp>

#include "auditlogger/models.hpp"
#include "framework/db/history.hpp"

namespace kestrane::auditlogger {

namespace {

using db::ColumnKind;
using db::Value;
using db::history::chr;
using db::history::col;
using db::history::fk;
using db::history::id;

constexpr const char* kTypes = "auditlogger_auditlogoperationtype";
constexpr const char* kSettings = "auditlogger_auditlogsettings";
constexpr const char* kLogs = "auditlogger_auditlog";
constexpr const char* kUser = "organization_enterpriseuser";

// What earlier versions wrote into descriptions for a value that was absent.
constexpr const char* kAbsentMarker = "None";

void add_retention_row(db::MigrationContext& ctx) {
    ctx.insert(kSettings, {{"id", Value(std::int64_t{1})},
                           {"auditlog_retention_days", Value(std::int64_t{30})}});
}

void remove_retention_rows(db::MigrationContext& ctx) {
    ctx.execute("DELETE FROM " + ctx.dialect().quote(kSettings));
}

// Markers stand as a field's value ("field": marker) or as one side of a change
// ({"old": marker, "new": ...}), also inside a related child's description.
bool replace_markers(nlohmann::ordered_json& j) {
    bool changed = false;
    if (j.is_object() || j.is_array()) {
        for (auto& v : j) {
            if (v.is_string() && v.get<std::string>() == kAbsentMarker) {
                v = nullptr;
                changed = true;
            } else {
                changed = replace_markers(v) || changed;
            }
        }
    }
    return changed;
}

void null_absent_markers(db::MigrationContext& ctx) {
    for (const auto& row : ctx.rows(kLogs)) {
        std::int64_t row_id = 0;
        std::optional<std::string> text;
        for (const auto& [k, v] : row) {
            if (k == "id") row_id = db::value_to_int(v);
            if (k == "action" && !db::is_null(v)) text = db::value_to_string(v);
        }
        if (!text) continue;
        auto j = nlohmann::ordered_json::parse(*text, nullptr, false);
        if (j.is_discarded() || !replace_markers(j)) continue;
        ctx.update(kLogs, row_id, {{"action", Value(j.dump())}});
    }
}

}  // namespace

void add_migrations(db::MigrationRegistry& r) {
    r.add(
        {.app = APP_LABEL,
         .name = "0001_initial",
         .dependencies = {{"organization", "0001_initial"}},
         .operations = {
             db::CreateModel({.name = kTypes, .columns = {id(), chr("name", 128)}}),
             db::CreateModel(
                 {.name = kSettings,
                  .columns = {id(), col("auditlog_retention_days", ColumnKind::Int32)}}),
             db::CreateModel({.name = kLogs,
                              .columns = {id(), col("datetime", ColumnKind::DateTime, true),
                                          chr("model", 255, true), chr("log_uuid", 36),
                                          fk("user_id", kUser), chr("hostname", 255, true),
                                          chr("host_ip", 39, true), fk("operationType_id", kTypes),
                                          col("description", ColumnKind::Json, true)}}),
             db::RunCode(add_retention_row, remove_retention_rows)}});
    // A deleted user's rows stay, without their user.
    r.add({.app = APP_LABEL,
           .name = "0002_auditlog_user_set_null",
           .dependencies = {{APP_LABEL, "0001_initial"}},
           .operations = {db::AlterField(kLogs, fk("user_id", kUser, true))}});
    r.add({.app = APP_LABEL,
           .name = "0003_rename_description_action",
           .dependencies = {{APP_LABEL, "0002_auditlog_user_set_null"}},
           .operations = {db::RenameField(kLogs, "description", "action")}});
    // The time's default ("now") is given by the record layer; the column is unchanged.
    r.add({.app = APP_LABEL,
           .name = "0004_auditlog_datetime_default",
           .dependencies = {{APP_LABEL, "0003_rename_description_action"}},
           .operations = {}});
    r.add({.app = APP_LABEL,
           .name = "0005_absent_values_null",
           .dependencies = {{APP_LABEL, "0004_auditlog_datetime_default"}},
           .operations = {db::RunCode(null_absent_markers, [](db::MigrationContext&) {})}});
}

}  // namespace kestrane::auditlogger
