// The camera part of the installer's clean command: a repair pass over camera tables that older
// versions left untidy (model names with stray blanks, blank and duplicate models and
// manufacturers, open events of removed cameras, camera analytics events under the identifier
// that now belongs to the recorder event types).
//
// Runs on the calling thread, once per command. A database error ends the pass with that error;
// the steps before it stay done, and the last step leaves nothing half done.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>

#include "framework/db/connection.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;

// The identifier older versions stored camera analytics events under.
inline constexpr std::int64_t BAD_ANALYTICS_ID = 9;

// Trims model names (all but the exact "unknown"), moves the cameras of blank models to model 1
// and deletes those models (model 1 itself is never deleted), and merges models of one name and
// manufacturer onto the lowest identifier. Cameras are moved whether live or removed, so that
// no camera goes with a deleted model.
void cleanCameraModel(db::Database& d, const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Merges manufacturers of one name onto the lowest identifier, then deletes manufacturers that
// no model refers to.
void cleanCameraMfr(db::Database& d, const std::shared_ptr<spdlog::logger>& logger = nullptr);
// Ends and acknowledges at their start the open events of cameras with a removal date (events
// of removed recorders included); the acknowledging user stays empty.
void cleanEventsForDisabledCameras(db::Database& d,
                                   const std::shared_ptr<spdlog::logger>& logger = nullptr);
// When event type 9 is named "Camera analytics": in one transaction, every reference to it
// (keys found from the models' reverse relations, and the users' many-to-many e-mail choices)
// moves to type 9999 (made when missing), then row 9 is deleted. Otherwise nothing happens.
void clean_camera_analytics_event_type_id(db::Database& d,
                                          const std::shared_ptr<spdlog::logger>& logger = nullptr);

// The four steps in that order.
void clean(const std::shared_ptr<spdlog::logger>& logger, db::Database& d = db::Database::get());

}  // namespace kestrane::camera
