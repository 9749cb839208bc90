// Which cameras a user may see: the camera rule of the organization's visibility table.
#pragma once

#include <cstdint>
#include <vector>

#include "organization/models.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;

// The condition on camera rows that keeps the cameras the user may see, removed cameras
// included (the manager chosen by the caller narrows further). A superuser, or a user holding a
// role that allows everything, sees every camera of the visible recorders. Any other user sees, per
// custom permission of one of his roles on a visible recorder: all cameras of that recorder (camera
// flag true), the cameras of the permission's camera grants (flag empty) or none (flag false). A
// role recorded as corrupt on a recorder gives nothing there; a user without a role sees no camera.
// Building it reads the user's roles (one statement for a user who is no superuser); the recorders,
// permissions and grants stay sub-selects of the statement that uses it.
db::Q visible_cameras_condition(const organization::EnterpriseUser& user,
                                db::Database& d = db::Database::get());
// The visible cameras as a query (to narrow other records by, as a sub-select).
db::QueryCore visible_cameras(const organization::EnterpriseUser& user,
                              db::Database& d = db::Database::get());
// Their ids, read with one statement: for callers that need the list itself.
std::vector<std::int64_t> visible_camera_ids(const organization::EnterpriseUser& user,
                                             db::Database& d = db::Database::get());

// Registers the rules of cameras and of camera events (those of the visible cameras) with the
// organization's visibility table (once).
void register_camera_visibility();

}  // namespace kestrane::camera
