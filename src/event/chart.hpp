// The 24-hour event chart of a device's page (a recorder's, a camera's): its events counted by
// the local hour of their start in the site's time zone, daylight saving included.
//
// Stateless; safe from every thread (the queries run on the calling thread's connection).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"

namespace date {
class time_zone;
}

namespace kestrane::event {

namespace db = kestrane::framework::db;

struct HourlyEventCounts {
    // Per local hour 0 to 23: each event counts its countInDuration, or 1 when that is 0.
    std::array<long long, 24> hours{};
    // The number of events counted.
    long long events = 0;
};

// The SQL expressions of a start-time column's UTC day ("YYYY-MM-DD" text), hour (0 to 23)
// and quarter of the hour (0 to 3) on `engine`; every session runs in UTC.
struct StartTimeParts {
    std::string day, hour, quarter;
};
StartTimeParts start_time_parts(db::Engine engine, const std::string& column);

// Counts the events of `events` (a query of any events with `startTime` and
// `countInDuration`) by the local hour of their start in
// `zone`, daylight saving included. The database groups the events by UTC day, hour and quarter
// hour in one statement (every zone's offset is a whole number of quarter hours), and each
// group is placed by its own date's offset. Throws db::DatabaseError when the query fails.
HourlyEventCounts count_events_by_local_hour(const db::QueryCore& events,
                                             const date::time_zone& zone);

// The chart text: 24 entries "['H:00',N]" for the hours 0 to 23, separated by commas, no
// blanks.
std::string chart_data(const HourlyEventCounts& counts);

}  // namespace kestrane::event
