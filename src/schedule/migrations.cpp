// The schema history of the schedule application. Each step spells out its tables as they were
// at that point; steps that only changed labels change nothing in the database.
#include "schedule/models.hpp"

namespace kestrane::schedule {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;

namespace {

constexpr const char* kAction = "schedule_scheduledaction";
constexpr const char* kStatus = "schedule_actionstatus";
constexpr const char* kType = "schedule_updatetype";

ColumnDef id() {
    return {.name = "id", .kind = ColumnKind::AutoId, .primary_key = true};
}

ColumnDef slug(bool null) {
    return {
        .name = "slug", .kind = ColumnKind::Char, .max_length = 150, .null = null, .index = true};
}

// Every action without a slug gets a fresh one of its own before the column becomes required.
void fill_missing_slugs(db::MigrationContext& ctx) {
    for (const auto& row : ctx.rows(kAction)) {
        std::int64_t row_id = 0;
        bool missing = false;
        for (const auto& [k, v] : row) {
            if (k == "id") row_id = db::value_to_int(v);
            if (k == "slug") missing = db::is_null(v) || db::value_to_string(v).empty();
        }
        if (missing) ctx.update(kAction, row_id, {{"slug", Value(db::generate_slug())}});
    }
}

}  // namespace

void add_migrations(db::MigrationRegistry& r) {
    r.add({.app = "schedule",
           .name = "0001_initial",
           .operations = {
               db::CreateModel(
                   {.name = kStatus,
                    .columns = {id(),
                                {.name = "name", .kind = ColumnKind::Char, .max_length = 150},
                                {.name = "isError", .kind = ColumnKind::Int32},
                                {.name = "isWarning", .kind = ColumnKind::Int32}}}),
               db::CreateModel(
                   {.name = kAction,
                    .columns = {id(),
                                {.name = "removalDate", .kind = ColumnKind::DateTime, .null = true},
                                {.name = "scheduledTime", .kind = ColumnKind::DateTime},
                                {.name = "additionalData", .kind = ColumnKind::Text, .null = true},
                                slug(true),
                                {.name = "status_id",
                                 .kind = ColumnKind::Int32,
                                 .index = true,
                                 .default_value = Value(std::int64_t{1}),
                                 .references = kStatus}}}),
               db::CreateModel(
                   {.name = kType,
                    .columns = {id(),
                                {.name = "name", .kind = ColumnKind::Char, .max_length = 150}}}),
               db::AddField(kAction, {.name = "updateType_id",
                                      .kind = ColumnKind::Int32,
                                      .index = true,
                                      .default_value = Value(std::int64_t{1}),
                                      .references = kType}),
           }});
    r.add({.app = "schedule",
           .name = "0002_scheduledaction_username",
           .operations = {db::AddField(kAction, {.name = "username",
                                                 .kind = ColumnKind::Char,
                                                 .max_length = 255,
                                                 .default_value = Value(std::string())})}});
    r.add({.app = "schedule",
           .name = "0003_actionstatus_isdetached",
           .operations = {db::AddField(kStatus, {.name = "isDetached",
                                                 .kind = ColumnKind::Int32,
                                                 .default_value = Value(std::int64_t{0})})}});
    // Labels of the start time, the scheduling user and the action type.
    r.add({.app = "schedule", .name = "0004_auto_20170414_1040"});
    // The start time's label.
    r.add({.app = "schedule", .name = "0005_auto_20171012_1520"});
    r.add({.app = "schedule",
           .name = "0006_auto_20180130_1308",
           .operations = {db::AddField(kAction, {.name = "recurrences",
                                                 .kind = ColumnKind::Text,
                                                 .default_value = Value(std::string())})}});
    r.add({.app = "schedule",
           .name = "0007_auto_20181019_1435",
           .operations = {db::RunCode(fill_missing_slugs, db::noop),
                          db::AlterField(kAction, slug(false))}});
    r.add({.app = "schedule",
           .name = "0008_scheduledaction_failurereason",
           .operations = {db::AddField(kAction, {.name = "failureReason",
                                                 .kind = ColumnKind::Text,
                                                 .default_value = Value(std::string())})}});
    // Lists of live actions come by status, then time: from this index the engine reads a
    // page's rows in that order and works out the further sort keys of those rows alone.
    r.add({.app = "schedule",
           .name = "0009_scheduledaction_live_status_time_index",
           .operations = {
               db::AddIndex(kAction, {.name = "schedule_scheduledaction_live_status_time_idx",
                                      .columns = {"status_id", "scheduledTime"},
                                      .null_column = "removalDate"})}});
}

}  // namespace kestrane::schedule
