#include "inspection/models.hpp"

#include "framework/db/helpers.hpp"

namespace kestrane::inspection {

const db::ModelMeta& InspectionStatus::meta() {
    static const auto m = [] {
        db::ModelBuilder<InspectionStatus> b("inspection", "InspectionStatus");
        b.field(&InspectionStatus::id, "id", db::FieldKind::AutoId);
        b.truncating_char_field(&InspectionStatus::name, "name", 150, {.verbose_name = "status"});
        b.field(&InspectionStatus::isError, "isError", db::FieldKind::Int32,
                {.verbose_name = "is error", .default_value = db::Value(0)});
        b.field(&InspectionStatus::isWarning, "isWarning", db::FieldKind::Int32,
                {.verbose_name = "is warning", .default_value = db::Value(0)});
        b.field(&InspectionStatus::isDetached, "isDetached", db::FieldKind::Int32,
                {.verbose_name = "is detached", .default_value = db::Value(0)});
        return b.build();
    }();
    return *m;
}

const db::BunchMixin<db::Status>& INSPECTION_STATUSES() {
    static const db::BunchMixin<db::Status> b{
        {"Good", {"Good", INSPECTION_GOOD, false, false, false}},
        {"Bad", {"Bad", INSPECTION_BAD, true, false, false}},
        {"Fixed", {"Fixed", INSPECTION_FIXED, false, false, false}},
        {"NotInspected", {"Not Inspected", INSPECTION_NOT_INSPECTED, false, false, false}},
        {"NeedsReview", {"Needs Review", INSPECTION_NEEDS_REVIEW, false, true, false}},
    };
    return b;
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    db::fill_static_data<InspectionStatus>(INSPECTION_STATUSES(), logger, d);
    if (d.engine() == db::Engine::PostgreSQL) db::SetSequence(InspectionStatus::meta(), d);
}

void register_models() {
    InspectionStatus::meta();
}

void add_migrations(db::MigrationRegistry& r) {
    using db::ColumnKind;
    r.add({.app = "inspection",
           .name = "0001_initial",
           .operations = {db::CreateModel(
               {.name = "inspection_inspectionstatus",
                .columns = {{.name = "id", .kind = ColumnKind::AutoId, .primary_key = true},
                            {.name = "name", .kind = ColumnKind::Char, .max_length = 150},
                            {.name = "isError", .kind = ColumnKind::Int32},
                            {.name = "isWarning", .kind = ColumnKind::Int32}}})}});
    // The seeding writes every flag of a status, so the table needs this step before it seeds.
    r.add({.app = "inspection",
           .name = "0002_inspectionstatus_isdetached",
           .dependencies = {{"inspection", "0001_initial"}},
           .operations = {db::AddField(
               "inspection_inspectionstatus",
               {.name = "isDetached", .kind = ColumnKind::Int32, .default_value = db::Value(0)})}});
}

}  // namespace kestrane::inspection
