/*
 * Rounds times down to interval starts counted from the Sunday of their week, by finding that
 * Sunday's midnight and adding whole intervals to it.
 */
#include "zqemail/intervals.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace kestrane::zqemail {

using namespace std::chrono;

sys_days getSunday(sys_days day) {
    // c_encoding counts from 0 for Sunday to 6 for Saturday, so a Wednesday goes back 3 days and a
    // Sunday stays.
    return day - days(weekday(day).c_encoding());
}

sys_days getSunday(db::DateTime t) {
    return getSunday(floor<days>(t));
}

db::DateTime makeDateTime(sys_days day) {
    return db::DateTime(day);
}

db::DateTime makeDateTime(db::DateTime t) {
    return t;
}

db::DateTime getDateTimeOfSundayOfThisWeek(db::DateTime t) {
    return makeDateTime(getSunday(t));
}

db::DateTime getLastTimeIntervalFromSunday(microseconds interval, db::DateTime t) {
    if (interval < seconds(1))
        throw std::invalid_argument("an interval of at least 1 second is needed, not " +
                                    std::to_string(interval.count() / 1e6) + " seconds");
    const db::DateTime sunday = getDateTimeOfSundayOfThisWeek(t);
    const microseconds elapsed = t - sunday;
    // Integer division drops the remainder: with 5 hours and Monday 03:00, 27 hours have elapsed,
    // 27 / 5 gives 5, and the result is Monday 01:00.
    return sunday + (elapsed / interval) * interval;
}

db::DateTime getLastTimeIntervalFromSunday(double interval_seconds, db::DateTime t) {
    // Written as a negation so that NaN, which fails every comparison, is rejected too.
    if (!(interval_seconds >= 1.0))
        throw std::invalid_argument("an interval of at least 1 second is needed, not " +
                                    std::to_string(interval_seconds) + " seconds");
    return getLastTimeIntervalFromSunday(microseconds(std::llround(interval_seconds * 1'000'000.0)),
                                         t);
}

}  // namespace kestrane::zqemail
