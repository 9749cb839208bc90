// The query filters of the camera REST lists: CameraFilter (cameras, with the filters on each
// camera's latest inspection) and CameraEventFilter (camera events).
//
// Stateless: safe to call from every request thread.
#pragma once

#include <string>

#include "framework/db/query.hpp"
#include "framework/http/request.hpp"
#include "framework/rest/filters.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;

// The field filters of the camera list: the declared "server" (recorder slug), "status"
// (status name), recorder name and address, group and group name, model name, then the
// generated lookups of the camera's own fields.
const rest::FilterOptions& camera_filter_options();

// Narrows `cameras` (a camera query) by the filters of `params` that the field options cannot
// express: firmware name, the three duration filters and the latest-inspection filters.
// A camera is judged by its latest inspection only (newest creation time, the first stored
// among equal times), read by one correlated sub-select inside the statement on every engine;
// a camera without inspections matches only the "Not Inspected" forms of the status filters.
// `now` is the duration filters' present. Throws rest::ValidationError keyed by the parameter
// for a date-time that does not parse or a duration that is no whole number.
void apply_camera_filter(db::QueryCore& cameras, const http::QueryDict& params,
                         db::DateTime now = db::now());

// The condition "the camera's latest inspection satisfies `on_latest`" (a condition on the
// camera through the relation "inspections", e.g. Q("inspections__status__name", "Bad")).
db::Q latest_inspection(db::Q on_latest, db::Database& d);

// The event filter of camera events plus "camera" (camera slug) and the generated lookups of
// their own fields.
const rest::FilterOptions& camera_event_filter_options();

}  // namespace kestrane::camera
