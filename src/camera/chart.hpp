// The 24-hour event chart of the camera detail page: a camera's events counted by the local
// hour of their start in the site's time zone (the counting is the event module's).
//
// Stateless; safe from every thread (the queries run on the calling thread's connection).
#pragma once

#include <cstdint>

#include "event/chart.hpp"

namespace kestrane::camera {

namespace db = kestrane::framework::db;

using event::chart_data;
using event::count_events_by_local_hour;
using event::HourlyEventCounts;
using event::start_time_parts;
using event::StartTimeParts;

// The camera's chart over its events of live recorders.
HourlyEventCounts camera_event_counts(std::int64_t camera_id, const date::time_zone& zone,
                                      db::Database& d = db::Database::get());

}  // namespace kestrane::camera
