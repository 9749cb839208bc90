/*
 * Counts events by local hour in two stages, so that the database does the bulk of the work and
 * the time zone rules stay in C++. The engine's own SQL expressions cut each start time into UTC
 * day, hour and quarter, and one grouped statement sums the event weights. Each returned group is
 * then shifted to local time and added to one of 24 totals, which are finally written out as chart
 * text.
 */
#include "event/chart.hpp"

#include <date/tz.h>
#include <fmt/format.h>

#include <cstdio>

namespace kestrane::event {

// The column text goes into the SQL as it stands, so the caller must pass it already quoted and
// qualified, as count_events_by_local_hour does.
StartTimeParts start_time_parts(db::Engine engine, const std::string& c) {
    switch (engine) {
        case db::Engine::PostgreSQL:
            return {"to_char(" + c + ", 'YYYY-MM-DD')",
                    "CAST(EXTRACT(HOUR FROM " + c + ") AS integer)",
                    "CAST(FLOOR(EXTRACT(MINUTE FROM " + c + ") / 15) AS integer)"};
        case db::Engine::MySQL:
            return {"DATE_FORMAT(" + c + ", '%Y-%m-%d')", "HOUR(" + c + ")",
                    "FLOOR(MINUTE(" + c + ") / 15)"};
        // DATEPART yields an integer, so the division already drops the remainder: minute 44 gives
        // quarter 2.
        case db::Engine::SQLServer:
            return {"CONVERT(char(10), " + c + ", 23)", "DATEPART(hh, " + c + ")",
                    "DATEPART(mi, " + c + ") / 15"};
        case db::Engine::SQLite:
            break;
    }
    return {"strftime('%Y-%m-%d', " + c + ")", "CAST(strftime('%H', " + c + ") AS INTEGER)",
            "CAST(strftime('%M', " + c + ") AS INTEGER) / 15"};
}

namespace {

// Sums come back as decimal text on some engines.
long long whole(const db::Value& v) {
    // Text such as "12.0000" becomes 12. Text that does not start with a number makes std::stod
    // throw.
    if (auto p = std::get_if<std::string>(&v)) return static_cast<long long>(std::stod(*p));
    return db::value_to_int(v);
}

date::sys_days utc_day(const std::string& text) {
    int y = 0;
    unsigned m = 0, d = 0;
    if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3)
        throw db::ValueError("not a day: '" + text + "'");
    return date::sys_days{date::year{y} / date::month{m} / date::day{d}};
}

}  // namespace

HourlyEventCounts count_events_by_local_hour(const db::QueryCore& events,
                                             const date::time_zone& zone) {
    db::Database& d = events.database();
    const auto& dialect = d.dialect();
    const auto& meta = events.meta();
    const std::string start = "t0." + dialect.quote(meta.field("startTime")->column);
    const std::string count = "t0." + dialect.quote(meta.field("countInDuration")->column);
    const auto parts = start_time_parts(d.engine(), start);
    db::QueryCore plain = events;
    // The order is dropped because this query becomes a derived table, where SQL Server rejects a
    // plain ORDER BY and grouping would discard it anyway.
    plain.set_order({});
    std::vector<db::Value> params;
    const std::string inner = plain.select_sql(
        params, parts.day + " AS d, " + parts.hour + " AS h, " + parts.quarter +
                    " AS q, CASE WHEN " + count + " = 0 THEN 1 ELSE " + count + " END AS w");
    const std::string sql =
        "SELECT d, h, q, SUM(w), COUNT(*) FROM (" + inner + ") sub GROUP BY d, h, q";
    HourlyEventCounts out;
    for (const auto& row : d.query(sql, params)) {
        const auto day = utc_day(std::get<std::string>(row[0]));
        // Rebuilds the start of the quarter: hour 7 and quarter 2 give 07:30 UTC, which at an
        // offset of +05:45 is 13:15 and counts under hour 13.
        const auto utc =
            day + std::chrono::hours(whole(row[1])) + std::chrono::minutes(15 * whole(row[2]));
        const auto local = zone.to_local(utc);
        // Flooring to the local midnight keeps the remainder from 0 up to but not including 24
        // hours, so the index below stays within 0 to 23.
        const auto of_day = local - date::floor<date::days>(local);
        const auto hour = std::chrono::duration_cast<std::chrono::hours>(of_day).count();
        out.hours[static_cast<std::size_t>(hour)] += whole(row[3]);
        out.events += whole(row[4]);
    }
    return out;
}

std::string chart_data(const HourlyEventCounts& counts) {
    std::string out;
    for (int h = 0; h < 24; ++h) {
        if (h) out += ',';
        out += fmt::format("['{}:00',{}]", h, counts.hours[static_cast<std::size_t>(h)]);
    }
    return out;
}

}  // namespace kestrane::event
