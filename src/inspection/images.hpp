// The small inspection operations around the camera records: the name shown as the author of an
// inspection record, and storing a camera's reference picture and latest snapshot.
//
// Each function uses the given database from the calling thread; the `a...` forms hand the same
// call to a BlockingCallWorker and return its future. Database errors propagate (through the
// future for the `a...` forms).
#pragma once

#include <cstdint>
#include <future>
#include <optional>
#include <string>

#include "camera/models.hpp"
#include "inspection/blocking_worker.hpp"

namespace kestrane::inspection {

namespace db = kestrane::framework::db;

// The full name of the record's user; "Camera Inspection" without a record or without a user
// (every record of the automatic run).
std::string get_inspection_user_name(const std::optional<camera::CameraInspection>& record,
                                     db::Database& d = db::Database::get());

// Adds a Reference picture row for the camera holding `bytes`, under a new name made from
// "snapshot.jpg". Only the row is written, no file. Returns the stored row.
camera::CameraImage create_ref_image(std::int64_t camera_id, const db::Blob& bytes,
                                     db::Database& d = db::Database::get());
std::future<camera::CameraImage> acreate_ref_image(BlockingCallWorker& worker,
                                                   std::int64_t camera_id, db::Blob bytes,
                                                   db::Database& d = db::Database::get());

// Makes `bytes` the camera's Thumbnail picture under a new name: the camera's first thumbnail
// row (lowest id) is replaced, or one is added when it has none. Returns the stored row.
camera::CameraImage save_snapshot(std::int64_t camera_id, const db::Blob& bytes,
                                  db::Database& d = db::Database::get());
std::future<camera::CameraImage> asave_snapshot(BlockingCallWorker& worker, std::int64_t camera_id,
                                                db::Blob bytes,
                                                db::Database& d = db::Database::get());

}  // namespace kestrane::inspection
