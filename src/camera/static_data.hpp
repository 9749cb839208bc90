// The fixed rows of the camera tables (event types, statuses, the "unknown" model and
// manufacturer), the sets derived from them, and the camera application's seeding.
//
// The tables are built once and read-only afterwards (safe across threads). The seeding catches
// no errors: database errors propagate to the caller.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/db/static_data.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;

// Video loss 6, Video motion 7, Camera disconnected 8, Camera analytics 9999, Recording alarm
// 9998, Failed inspection 9997, in that order.
const db::BunchMixin<db::StaticType>& CameraEventTypes();
// Monitoring 1, Motion 2 (warning), Video loss 3 (error), Locating 4 (detached), Video loss
// (Analog) 5 (error).
const db::BunchMixin<db::Status>& CameraStatuses();

inline constexpr std::int64_t EVENT_VIDEO_LOSS = 6;
inline constexpr std::int64_t EVENT_VIDEO_MOTION = 7;
inline constexpr std::int64_t EVENT_IP_CAMERA_CONNECTION = 8;
inline constexpr std::int64_t EVENT_CAMERA_ANALYTICS = 9999;
inline constexpr std::int64_t EVENT_RECORDING_ALARM = 9998;
inline constexpr std::int64_t EVENT_FAILED_INSPECTION = 9997;

// Identifier to name of the six camera event types, in declaration order of CameraEventTypes.
const std::map<std::int64_t, std::string>& CAMERA_EVENT_TYPE_ID_TO_NAME_MAP();
// The frequent types a new rule condition leaves unselected: 7, 9999, 9998.
const std::set<std::int64_t>& NOISY_EVENT_TYPE_IDS();
// The Monitoring status.
const db::Status& HealthyCameraStatus();
// The statuses that are errors or detached: 3, 4 and 5.
const std::set<std::int64_t>& UNHEALTHY_CAMERA_STATUS_SET();
// Model 1 "unknown" of manufacturer 1 "unknown".
struct UnknownCameraModel {
    std::int64_t id;
    const char* name;
    std::int64_t cameraMfr_id;
    const char* mfr_name;
};
inline constexpr UnknownCameraModel UNKNOWN_CAMERA_MODEL{1, "unknown", 1, "unknown"};

// The seeding: manufacturer 1 created when absent (an existing one is kept as it is), model 1
// written with name "unknown", manufacturer 1 and no platform; the statuses and event types
// upserted (logged); on PostgreSQL the sequences of the model, manufacturer, status and event
// type tables moved past their largest identifiers.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());

}  // namespace kestrane::camera
