/*
 * Turns the query parameters of the camera and camera event lists into database conditions. Plain
 * field filters are described by two option tables, each built once on first use, while
 * apply_camera_filter() handles the parameters that need more than a field comparison: firmware,
 * elapsed time and inspections. The inspection filters go through latest_inspection(), so a camera
 * is judged by its newest record and not by an older one. Malformed dates and minute counts end in
 * a validation error that carries the parameter's name.
 */
#include "camera/filters.hpp"

#include <date/tz.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "camera/models.hpp"
#include "event/operations.hpp"
#include "versioning/models.hpp"

namespace kestrane::camera {

using db::Q;
using db::Value;

namespace {

std::string lower(std::string s) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char can hold
    // for bytes outside ASCII.
    for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
}

db::DateTime datetime_param(const std::string& name, const std::string& text) {
    try {
        return db::parse_datetime(text);
    } catch (const std::exception&) {
        throw rest::ValidationError(rest::ErrorMap{{name, {"Enter a valid date/time."}}});
    }
}

std::optional<long long> minutes_param(const std::string& name, const http::QueryDict& params) {
    auto v = params.get(name);
    if (!v || v->empty()) return std::nullopt;
    // The limit of 12 digits keeps std::stoll below within range. "90" gives 90, while "-5" and
    // "1.5" are refused because of the sign and the point.
    const bool digits = v->size() <= 12 && std::all_of(v->begin(), v->end(), [](char c) {
                            return std::isdigit(static_cast<unsigned char>(c));
                        });
    if (!digits) throw rest::ValidationError(rest::ErrorMap{{name, {"Enter a whole number."}}});
    return std::stoll(*v);
}

const std::string kNotInspected = "Not Inspected";

// A camera counts as uninspected in two cases: its newest record has this status, or it has no
// record at all. The second needs its own test, since latest_inspection() cannot match a camera
// without inspections.
Q not_inspected(db::Database& d) {
    return latest_inspection(Q("inspections__status__name", Value(kNotInspected)), d) |
           Q("inspections__isnull", Value(true));
}

// "The latest inspection's user name or full name contains `v`, any case", the full name being
// first name, a blank and last name, and "Camera Inspection" for a record without a user. The
// full name is matched piecewise so that no text is built in the database: `v` lies inside the
// first name, inside the last name, or across the blank between them, split at one of its own
// blanks.
Q reported_by_contains(const std::string& v, db::Database& d) {
    Q any = Q("inspections__user__username__icontains", Value(v)) |
            Q("inspections__user__first_name__icontains", Value(v)) |
            Q("inspections__user__last_name__icontains", Value(v));
    // Every blank in `v` is tried as the one between the names: "ab cd ef" is split into "ab" and
    // "cd ef", then into "ab cd" and "ef".
    for (std::size_t i = v.find(' '); i != std::string::npos; i = v.find(' ', i + 1)) {
        const std::string head = v.substr(0, i), tail = v.substr(i + 1);
        // If `v` is a single blank, head and tail are both empty and this test alone remains. It
        // then matches any record with a user, whose full name contains that blank.
        Q across = Q("inspections__user__isnull", Value(false));
        if (!head.empty())
            across = across & Q("inspections__user__first_name__iendswith", Value(head));
        if (!tail.empty())
            across = across & Q("inspections__user__last_name__istartswith", Value(tail));
        any = any | across;
    }
    // Works on the fixed label, not on a column: "insp" occurs in it, so records without a user
    // match as well.
    if (lower("Camera Inspection").find(lower(v)) != std::string::npos)
        any = any | Q("inspections__user__isnull", Value(true));
    return latest_inspection(std::move(any), d);
}

}  // namespace

// The subselect picks, per camera, the record with the latest creation time, and the lower
// identifier on a tie. The caller's condition is joined to that choice: a camera found "Broken"
// first and "Fixed" later matches only a search for "Fixed".
Q latest_inspection(Q on_latest, db::Database& d) {
    auto newest = db::QuerySet<CameraInspection>(d).order_by({"-created", "id"}).slice(0, 1);
    return Q("inspections__id", db::correlated_select(newest.core(), "camera")) &
           std::move(on_latest);
}

const rest::FilterOptions& camera_filter_options() {
    static const rest::FilterOptions options = [] {
        using P = std::pair<std::string, std::string>;
        // Each pair gives the parameter name first and the field path it filters second, so
        // "server" is compared with the recorder's slug.
        std::vector<rest::FilterName> names = {
            P{"server", "server__slug"},       P{"status", "status__name"},
            P{"server__name", "server__name"}, P{"server__address", "server__address"},
            P{"group", "server__group"},       P{"group__name", "server__group__name"},
            P{"model__name", "model__name"},
        };
        for (const char* f : {"name", "serverDeviceGuid", "lastStatusUpdate", "streams", "model",
                              "mac", "slug", "lastConnection", "lastRecordedVideo", "lastMotion",
                              "ipaddr", "serial", "port", "resolution", "framerate", "format"})
            names.emplace_back(std::string(f));
        auto o = rest::make_filter_options(Camera::meta(), names);
        // The lookups are narrowed by parameter name, the first half of each pair. Names not
        // listed here keep the lookups that make_filter_options gave them.
        for (auto& f : o) {
            if (f.name == "server__name" || f.name == "group__name" || f.name == "model__name")
                f.lookups = {"exact", "icontains"};
            else if (f.name == "server" || f.name == "status" || f.name == "group" ||
                     f.name == "server__address")
                f.lookups = {"exact"};
        }
        return o;
    }();
    return options;
}

// Each parameter given adds a further condition, so several together narrow the list. An empty
// parameter counts as absent. `now` is the reference moment for the duration filters only.
void apply_camera_filter(db::QueryCore& cameras, const http::QueryDict& params, db::DateTime now) {
    db::Database& d = cameras.database();
    auto given = [&](const char* name) -> std::optional<std::string> {
        auto v = params.get(name);
        if (!v || v->empty()) return std::nullopt;
        return v;
    };
    // Product and name are tested together, because the name alone would also match versions of
    // other products.
    if (auto v = given("firmware"))
        cameras.add(Q("productVersions__product", Value(versioning::CAMERA_FIRMWARE)) &
                    Q("productVersions__name", Value(*v)));
    if (auto v = given("firmware__icontains"))
        cameras.add(Q("productVersions__product", Value(versioning::CAMERA_FIRMWARE)) &
                    Q("productVersions__name__icontains", Value(*v)));
    // The minutes come from the field name plus a suffix, for example "lastMotion_duration".
    for (const char* field : {"lastConnection", "lastRecordedVideo", "lastMotion"}) {
        const std::string f = field;
        rest::apply_duration_filter(cameras, f, minutes_param(f + "_duration", params), params,
                                    now);
    }
    if (auto v = given("inspection_status")) {
        cameras.add(*v == kNotInspected
                        ? not_inspected(d)
                        : latest_inspection(Q("inspections__status__name", Value(*v)), d));
    }
    if (auto v = given("inspection_status_in")) {
        std::set<std::string> names;
        std::string cur;
        // The added comma closes the last name, so no separate step is needed after the loop.
        // "A,,B,A" gives A and B: empty pieces are dropped and the set removes repeats. Blanks
        // around a name are kept.
        for (char ch : *v + ",") {
            if (ch == ',') {
                if (!cur.empty()) names.insert(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        // This status is taken out of the set because it must also find cameras without any
        // inspection, which a comparison of names cannot do.
        const bool with_uninspected = names.erase(kNotInspected) > 0;
        Q any;
        any.kind = Q::Kind::Or;
        if (with_uninspected) any = any | not_inspected(d);
        if (!names.empty())
            any = any | latest_inspection(Q("inspections__status__name__in",
                                            std::vector<Value>(names.begin(), names.end())),
                                          d);
        cameras.add(std::move(any));
    }
    if (auto v = given("inspection_reported_at_gt"))
        cameras.add(latest_inspection(
            Q("inspections__created__gt", Value(datetime_param("inspection_reported_at_gt", *v))),
            d));
    if (auto v = given("inspection_reported_at_lt"))
        cameras.add(latest_inspection(
            Q("inspections__created__lt", Value(datetime_param("inspection_reported_at_lt", *v))),
            d));
    if (auto v = given("reportedAt")) {
        // The calendar day of the moment in the server's time zone.
        const auto t =
            std::chrono::time_point_cast<std::chrono::seconds>(datetime_param("reportedAt", *v));
        const date::time_zone* zone = host_clock().zone ? host_clock().zone : date::current_zone();
        // The day is cut in local time. In a zone two hours ahead of UTC, Monday 23:30 UTC is
        // Tuesday 01:30, so the range runs from Monday 22:00 to Tuesday 22:00 UTC.
        const auto day = date::floor<date::days>(zone->to_local(t));
        // Choosing the earliest moment avoids the exception to_sys throws when a clock change
        // makes local midnight ambiguous or skips it.
        const auto start = zone->to_sys(day, date::choose::earliest);
        // Taken from the next calendar day and not as start plus 24 hours, since a day with a
        // clock change is shorter or longer.
        const auto end = zone->to_sys(day + date::days(1), date::choose::earliest);
        cameras.add(latest_inspection(Q("inspections__created__gte", Value(db::DateTime(start))) &
                                          Q("inspections__created__lt", Value(db::DateTime(end))),
                                      d));
    }
    if (auto v = given("inspection_reported_by_username"))
        cameras.add(latest_inspection(Q("inspections__user__username", Value(*v)), d));
    if (auto v = given("reported_by__icontains")) cameras.add(reported_by_contains(*v, d));
    if (auto v = given("inspection_reason"))
        cameras.add(latest_inspection(Q("inspections__reason", Value(*v)), d));
    if (auto v = given("inspection_reason__icontains"))
        cameras.add(latest_inspection(Q("inspections__reason__icontains", Value(*v)), d));
}

const rest::FilterOptions& camera_event_filter_options() {
    static const rest::FilterOptions options = [] {
        auto o = event::EventFilter<CameraEvent>({
            std::pair<std::string, std::string>{"camera", "camera__slug"},
            std::string("id"),
            std::string("cameraEventType"),
            std::string("details"),
        });
        // The camera parameter holds a slug, so only an exact match is offered.
        for (auto& f : o)
            if (f.name == "camera") f.lookups = {"exact"};
        return o;
    }();
    return options;
}

}  // namespace kestrane::camera
