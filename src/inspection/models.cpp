#include "inspection/models.hpp"

#include "framework/db/helpers.hpp"
#include "tampering/common.hpp"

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

const db::ModelMeta& CameraInspectionPreferences::meta() {
    static const auto m = [] {
        db::ModelBuilder<CameraInspectionPreferences> b("inspection",
                                                        "CameraInspectionPreferences");
        b.table("inspection_camera_preferences");
        b.field(&CameraInspectionPreferences::id, "id", db::FieldKind::AutoId);
        b.one_to_one(&CameraInspectionPreferences::camera_id, "camera", "camera.Camera",
                     db::OnDelete::Cascade, {.related_name = "camerainspectionpreferences"});
        std::vector<std::pair<db::Value, std::string>> choices;
        for (auto s : tampering::all_sensitivities())
            choices.emplace_back(db::Value(std::string(tampering::to_text(s))),
                                 tampering::label_of(s));
        b.char_field(&CameraInspectionPreferences::sensitivity, "sensitivity", 20,
                     {.choices = choices, .default_value = db::Value(std::string("from_config"))});
        b.field(&CameraInspectionPreferences::exclude, "exclude", db::FieldKind::Bool,
                {.default_value = db::Value(false)});
        return b.build();
    }();
    return *m;
}

void register_models() {
    InspectionStatus::meta();
    CameraInspectionPreferences::meta();
}

}  // namespace kestrane::inspection
