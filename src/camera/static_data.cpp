/*
 * Holds the fixed event types and statuses as function-local statics, derives the name map and the
 * unhealthy set from them, and writes the rows to the database. The derived values call the base
 * accessors while they initialise, so the order of first use does not matter. Seeding goes from
 * the manufacturer to the model that refers to it, then to statuses and event types, and ends with
 * the PostgreSQL sequences.
 */
#include "camera/static_data.hpp"

#include "camera/models.hpp"
#include "framework/db/helpers.hpp"

namespace kestrane::camera {

using db::Value;

const db::BunchMixin<db::StaticType>& CameraEventTypes() {
    static const db::BunchMixin<db::StaticType> b{
        {"EVENT_VIDEO_LOSS", {EVENT_VIDEO_LOSS, "Video loss"}},
        {"EVENT_VIDEO_MOTION", {EVENT_VIDEO_MOTION, "Video motion"}},
        {"EVENT_IP_CAMERA_CONNECTION", {EVENT_IP_CAMERA_CONNECTION, "Camera disconnected"}},
        {"EVENT_CAMERA_ANALYTICS", {EVENT_CAMERA_ANALYTICS, "Camera analytics"}},
        {"EVENT_RECORDING_ALARM", {EVENT_RECORDING_ALARM, "Recording alarm"}},
        {"EVENT_FAILED_INSPECTION", {EVENT_FAILED_INSPECTION, "Failed inspection"}},
    };
    return b;
}

// After the name and identifier, the flags stand in the order error, warning, detached. The outer
// key is the lookup name and may differ from the stored one: "VideoLoss" holds "Video loss".
const db::BunchMixin<db::Status>& CameraStatuses() {
    static const db::BunchMixin<db::Status> b{
        {"Monitoring", {"Monitoring", 1, false, false, false}},
        {"Motion", {"Motion", 2, false, true, false}},
        {"VideoLoss", {"Video loss", 3, true, false, false}},
        {"Locating", {"Locating", 4, false, false, true}},
        {"AnalogLoss", {"Video loss (Analog)", 5, true, false, false}},
    };
    return b;
}

const std::map<std::int64_t, std::string>& CAMERA_EVENT_TYPE_ID_TO_NAME_MAP() {
    static const auto m = db::build_id_to_name_map(CameraEventTypes());
    return m;
}

const std::set<std::int64_t>& NOISY_EVENT_TYPE_IDS() {
    static const std::set<std::int64_t> s{EVENT_VIDEO_MOTION, EVENT_CAMERA_ANALYTICS,
                                          EVENT_RECORDING_ALARM};
    return s;
}

const db::Status& HealthyCameraStatus() {
    return CameraStatuses()["Monitoring"];
}

const std::set<std::int64_t>& UNHEALTHY_CAMERA_STATUS_SET() {
    static const std::set<std::int64_t> s = [] {
        std::set<std::int64_t> out;
        // Motion (2) sets only the warning flag, so it stays out; 3 and 5 enter as errors and 4 as
        // detached.
        for (const auto& st : CameraStatuses().values())
            if (st.isError || st.isDetached) out.insert(st.id);
        return out;
    }();
    return s;
}

void run_initial_data(const std::shared_ptr<spdlog::logger>& logger, db::Database& d) {
    const auto& unknown = UNKNOWN_CAMERA_MODEL;
    db::get_or_create<CameraMfr>(
        {{"id", Value(unknown.cameraMfr_id)}}, [&](CameraMfr& m) { m.name = unknown.mfr_name; }, d);
    // An existing row is updated in three columns only, so its other columns keep their stored
    // values.
    if (auto model = db::objects<CameraModel>(d).filter("id", Value(unknown.id)).first()) {
        model->name = unknown.name;
        model->cameraMfr_id = unknown.cameraMfr_id;
        model->platform_id.reset();
        db::save(*model, {.update_fields = {"name", "cameraMfr", "platform"}}, d);
    } else {
        CameraModel m;
        m.id = unknown.id;
        m.name = unknown.name;
        m.cameraMfr_id = unknown.cameraMfr_id;
        // The identifier is already set here, so the insert is forced: the lookup above has found
        // no such row.
        db::save(m, {.force_insert = true}, d);
    }
    db::fill_static_data<CameraStatus>(CameraStatuses(), logger, d);
    db::fill_static_data<CameraEventType>(CameraEventTypes(), logger, d);
    // Rows written with explicit identifiers do not advance a PostgreSQL sequence. This must
    // follow the inserts, or a later generated identifier could collide with a seeded one.
    if (d.engine() == db::Engine::PostgreSQL)
        for (const db::ModelMeta* m : {&CameraModel::meta(), &CameraMfr::meta(),
                                       &CameraStatus::meta(), &CameraEventType::meta()})
            db::SetSequence(*m, d);
}

}  // namespace kestrane::camera
