// Periodic intervals counted from Sunday 00:00 UTC of a week, with which the e-mail service
// places a queued row in a user's throttle or batch interval. Weeks run Sunday to Saturday.
// Pure functions; safe from any thread.
#pragma once

#include <chrono>

#include "framework/db/value.hpp"

namespace kestrane::zqemail {

namespace db = kestrane::framework::db;

// The Sunday that begins the week of the day (a date-time contributes its UTC date).
std::chrono::sys_days getSunday(std::chrono::sys_days day);
std::chrono::sys_days getSunday(db::DateTime t);

// A day as its midnight UTC; a date-time as it is (every date-time here is UTC).
db::DateTime makeDateTime(std::chrono::sys_days day);
db::DateTime makeDateTime(db::DateTime t);

// Sunday 00:00 UTC of the week of the time.
db::DateTime getDateTimeOfSundayOfThisWeek(db::DateTime t = db::now());

// With S the Sunday 00:00 UTC of the time's week: S plus the time elapsed since S rounded down
// to a whole number of intervals. An interval that does not divide a week restarts at every
// Sunday. Throws std::invalid_argument for an interval shorter than one second.
db::DateTime getLastTimeIntervalFromSunday(std::chrono::microseconds interval,
                                           db::DateTime t = db::now());
db::DateTime getLastTimeIntervalFromSunday(double interval_seconds, db::DateTime t = db::now());

}  // namespace kestrane::zqemail
