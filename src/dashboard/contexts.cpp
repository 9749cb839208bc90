/*
 * Builds the JSON contexts from which the dashboard's tables, charts and health counts are drawn.
 * The usual path starts a query on a model, adds the row conditions, narrows it with scope::apply
 * to what the request may see, orders it, cuts one page through the pager and puts the rows under
 * the table's keys. Recorder and camera tables get their status sums from the same pager call. The
 * dashboard variants leave those sums in the request's attributes, so the header's health counts
 * must be built after the tables to reuse them. The alert tables go through the alert selection
 * instead and may store a changed chart choice or preference in the profile.
 */
#include "dashboard/contexts.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <charconv>

#include "camera/models.hpp"
#include "dashboard/alerts.hpp"
#include "dashboard/pager.hpp"
#include "domain/models.hpp"
#include "failover/models.hpp"
#include "framework/scope/scope.hpp"
#include "options/banners.hpp"
#include "options/models.hpp"
#include "organization/middleware.hpp"
#include "organization/visibility.hpp"
#include "ownership/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::dashboard {

namespace scope = kestrane::framework::scope;
using db::Q;
using db::Value;
using nlohmann::json;

namespace {

constexpr long long kServerAlertsPerPage = 5;
constexpr long long kCameraAlertsPerPage = 10;

// Takes the text only as a whole: "42" gives 42 and "-7" gives -7, while "", "42x", " 42", "+42"
// and a number beyond 64 bits give nullopt. The callers turn nullopt into a BadRequest.
std::optional<std::int64_t> parse_whole(const std::string& text) {
    std::int64_t out = 0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    // from_chars reports success once it has read some digits, so `ptr != end` is what rejects
    // trailing text such as the "x" of "42x".
    if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return out;
}

// Splits at commas and skips empty parts: "3,,7," gives 3 and 7, and "," gives an empty list. One
// part that is not a whole number rejects the entire text.
std::vector<Value> id_list(const std::string& text) {
    std::vector<Value> out;
    std::size_t start = 0;
    // The bound is inclusive because `start` may equal the size after a trailing comma; substr
    // then gives an empty part. For "3,7" `start` runs 0, 2, 4, and 4 > 3 ends the loop.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        const std::string part = text.substr(start, comma - start);
        if (!part.empty()) {
            auto id = parse_whole(part);
            if (!id) throw http::BadRequest("productVersions must be whole numbers");
            out.emplace_back(*id);
        }
        start = comma + 1;
    }
    return out;
}

// Non-object filters, a missing key and a null all read as "", which the callers take as "not
// filtered". A number is dumped to text, so 12 and "12" both give "12"; a JSON array dumps with
// its brackets and later fails as a whole number.
std::string filter_text(const json& filters, const std::string& key) {
    if (!filters.is_object() || !filters.contains(key) || filters[key].is_null()) return "";
    if (filters[key].is_string()) return filters[key].get<std::string>();
    return filters[key].dump();
}

// The recorders of a product version: a sub-select of the version links.
Q running_versions(const std::string& versions, const std::string& path) {
    // `path` has to carry the "in" lookup, as "id__in" does. Being a sub-select, the links add no
    // duplicate rows when a recorder runs two of the versions.
    db::QueryCore links(server::ServerProduct::meta(), db::Database::get());
    links.add(Q("productVersion__in", id_list(versions)));
    return Q(path, db::select_of(links, "server"));
}

// "is_leaf_group" and "groupid" of the recorder and gateway tables.
void put_group(json& context, const organization::EnterpriseUser& user,
               std::optional<std::int64_t> group_id) {
    // Stays true for a user without a group and for one whose group row is not found.
    bool leaf = true;
    if (user.group_id) {
        auto own = db::objects<organization::EnterpriseGroup>()
                       .filter("id", Value(*user.group_id))
                       .core()
                       .values({"lft", "rght"});
        // In a nested-set tree a node without children has rght = lft + 1: bounds 4 and 5 are a
        // leaf, 4 and 9 are not. The values come in the order asked for, so [0] is lft and [1] is
        // rght.
        if (!own.empty())
            leaf = whole_value(own.front()[1].second) == whole_value(own.front()[0].second) + 1;
    }
    // The leaf flag describes the user's own group even when `group_id` names another one; only
    // "groupid" follows the group asked for.
    context["is_leaf_group"] = leaf;
    if (group_id)
        context["groupid"] = *group_id;
    else if (user.group_id)
        context["groupid"] = *user.group_id;
    else
        context["groupid"] = nullptr;
}

// Each entry names the output key first, then the path it is read from, which may be left out
// where both are the same. The list does not depend on the request, so it is built once and
// shared.
const std::vector<views::RowField>& server_fields() {
    static const std::vector<views::RowField> f = {
        {"id"},
        {"slug"},
        {"name"},
        {"address"},
        {"group", "group__name", ""},
        {"status", "serverStatus__name", ""},
        {"isError", "serverStatus__isError", 0},
        {"isWarning", "serverStatus__isWarning", 0},
        {"isDetached", "serverStatus__isDetached", 0},
        {"webservice", "webservice__address", ""},
    };
    return f;
}

// "serverid" carries the recorder's key and "server" its name, so code that reads "server" from a
// camera row gets text, not an id.
const std::vector<views::RowField>& camera_fields() {
    static const std::vector<views::RowField> f = {
        {"id"},
        {"slug"},
        {"name"},
        {"serverid", "server"},
        {"server", "server__name", ""},
        {"status", "status__name", ""},
        {"isError", "status__isError", 0},
        {"isWarning", "status__isWarning", 0},
        {"isDetached", "status__isDetached", 0},
    };
    return f;
}

// Has no "isDetached" entry, unlike the recorder and camera lists; the gateway table likewise
// sorts on the error and warning flags alone.
const std::vector<views::RowField>& webservice_fields() {
    static const std::vector<views::RowField> f = {
        {"id"},
        {"slug"},
        {"address"},
        {"status", "webserviceStatus__name", ""},
        {"isError", "webserviceStatus__isError", 0},
        {"isWarning", "webserviceStatus__isWarning", 0},
    };
    return f;
}

// The live recorders of the request's scope (recorders the user sees).
db::QueryCore visible_servers(const http::Request& request) {
    // Callers may add conditions to the returned query, which then narrow what the scope lets
    // through.
    db::QueryCore rows(server::Server::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    return scope::apply(request, std::move(rows));
}

// The live cameras of the request's scope. The cameras' scope holds them to the recorders the
// user sees, which are live ones only: a camera of a removed recorder is left out without a
// test of its own.
db::QueryCore visible_cameras(const http::Request& request) {
    db::QueryCore rows(camera::Camera::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    return scope::apply(request, std::move(rows));
}

// `s` holds the error, warning, maintenance and total counts, in that order. Healthy is what
// remains of the total: {2, 1, 3, 10} gives 10 - 2 - 1 - 3 = 4. This needs a row to count in at
// most one of the first three, since a row counted twice would also be subtracted twice.
void put_health(json& context, const std::array<long long, 4>& s, const std::string& kind) {
    context["error" + kind] = s[0];
    context["warning" + kind] = s[1];
    context["maintenance" + kind] = s[2];
    context["healthy" + kind] = s[3] - s[0] - s[1] - s[2];
}

// Counts both queries afresh and adds the health keys to the context it was handed, leaving other
// keys in place.
json health_of(const db::QueryCore& servers, const db::QueryCore& cameras, json context) {
    put_health(context, status_sums(servers, "serverStatus", server::ServerStatus::meta()),
               "Servers");
    put_health(context, status_sums(cameras, "status", camera::CameraStatus::meta()), "Cameras");
    return context;
}

// What differs between the recorder and the camera alert tables.
struct AlertKind {
    // These members are references, so what they are bound to must outlive the kind. The kinds are
    // function-local statics, so nothing belonging to a request may be bound here.
    const db::ModelMeta& alert;
    const db::ModelMeta& event;
    const db::ModelMeta& event_type;
    std::string type_field;   // the event's forward key to its type
    std::string source_path;  // the alert's path to the name of the event's source
    std::string chart_field;  // the profile's chart preference
    std::string kind;         // "server", "camera"
    std::string Kind;         // "Server", "Camera"
    long long per_page;
    const std::map<std::string, std::string>& titles;
};

// The chart text: [type name, total] per event type of the alerts' events, by type name, each
// event's count with 0 counted as 1. One statement.
std::string chart_of(const db::QueryCore& alerts, const AlertKind& k) {
    db::Database& d = alerts.database();
    const auto& q = d.dialect();
    // Works on a copy, so the caller's query keeps its order. The order is dropped because it has
    // no effect on grouped sums.
    db::QueryCore plain = alerts;
    plain.set_order({});
    std::vector<Value> params;
    // Yields one event id per alert under the name `e`, which the outer join refers to; `t0` has
    // to be the alias of the alert table. The selection's values go into `params`, and the outer
    // text adds no placeholders of its own, so the two stay in step.
    const std::string inner =
        plain.select_sql(params, "t0." + q.quote(k.alert.field_or_throw("event").column) + " AS e");
    // Only table and column names from the model metadata go into the text, quoted by the dialect.
    const std::string count = "ev." + q.quote(k.event.field_or_throw("countInDuration").column);
    const std::string name = "ty." + q.quote(k.event_type.field_or_throw("name").column);
    // Two alerts of one type whose events count 0 and 5 add up to 1 + 5 = 6. Both joins are inner
    // joins on a primary key, so an alert adds its event exactly once, and not at all if the event
    // or its type is missing. Types that share a name fall into one group.
    const std::string sql = "SELECT " + name + ", SUM(CASE WHEN " + count + " = 0 THEN 1 ELSE " +
                            count + " END) FROM (" + inner + ") sub JOIN " +
                            q.quote(k.event.table) + " ev ON ev." + q.quote(k.event.pk().column) +
                            " = sub.e JOIN " + q.quote(k.event_type.table) + " ty ON ty." +
                            q.quote(k.event_type.pk().column) + " = ev." +
                            q.quote(k.event.field_or_throw(k.type_field).column) + " GROUP BY " +
                            name + " ORDER BY " + name;
    // Without rows this stays an empty array, which dumps as "[]"; alert_context compares with
    // exactly that text to tell whether there are alerts.
    json pairs = json::array();
    for (const auto& row : d.query(sql, params))
        pairs.push_back(json::array({db::to_text(row.at(0)), whole_value(row.at(1))}));
    return pairs.dump();
}

// Settles the chart choice first, then the preference, and then builds either the chart or one
// page of the table. The first two steps can each write to the profile, so drawing the table is
// not a pure read.
json alert_context(const http::Request& request, organization::UserProfile& profile,
                   const AlertKind& k) {
    const db::FieldMeta& chart_field =
        organization::UserProfile::meta().field_or_throw(k.chart_field);
    bool chart = db::value_to_bool(chart_field.get(&profile));
    // Without the parameter the stored choice stands. Any value other than "true" asks for the
    // table.
    if (auto asked = request.GET.get("chart")) {
        const bool wanted = *asked == "true";
        // Saves only on a change, so repeated refreshes with the same parameter cause no writes,
        // and limits the save to the one field so that the rest of the profile row is left alone.
        if (wanted != chart) {
            chart_field.set(&profile, Value(wanted));
            db::save(profile, {.update_fields = {k.chart_field}});
            chart = wanted;
        }
    }
    // The alerts' declared scope is the user's own alerts of events in the events' scope: here
    // the events' scope narrows the event sub-select of the selection, where the engine weighs
    // it over the events alone (see get_alert_data_pref_and_queryset).
    const EventNarrowing in_scope = [&request](db::QueryCore events) {
        // The lambda holds `request` by reference, so the narrowing must not be kept beyond this
        // call.
        return scope::apply(request, std::move(events));
    };
    auto [preference, alerts] =
        get_alert_data_pref_and_queryset(request, profile, k.alert, db::Database::get(), in_scope);

    json context = json::object();
    context[k.kind + "DataType"] = preference;
    // The title is looked up by the stored preference, which may be any text; an unknown one gets
    // the title of "all".
    context[k.kind + "TypeDisplayName"] = alert_title(k.titles, preference);
    // The chart sums the whole selection rather than one page, and returns before any table key is
    // set, so a template has to test for the chart key before it reads rows.
    if (chart) {
        const std::string pairs = chart_of(alerts, k);
        context[k.kind + "Jsvars"] = pairs;
        context[k.kind + "AlertChartData"] = true;
        context[k.kind + "alertspresent"] = pairs == "[]" ? 0 : 1;
        return context;
    }
    const std::vector<views::RowField> fields = {
        {"id"},
        {"slug"},
        {"eventid", "event"},
        {"type", "event__" + k.type_field + "__name", ""},
        {"source", k.source_path, ""},
        {"startTime", "event__startTime"},
        {"endTime", "event__endTime", ""},
        {"ackTime", "event__ackTime", ""},
        {"count", "event__countInDuration", 0},
    };
    // Hands over the same selection in two forms: the counted one from above and the one suited to
    // reading in event order. Both must be built with the same preference and narrowing, or the
    // total would not match the rows shown. "-id" settles the order of alerts whose events start
    // at the same time, so that rows do not shift between pages.
    auto page = paginate_keys_first(
        request, std::move(alerts),
        alert_selection(k.alert, profile.user_id, preference, db::Database::get(), in_scope, true),
        {"-event__startTime", "-id"}, fields, k.per_page);
    // The rows as the alert table tags read them: the event inside the alert, its type inside
    // the event.
    for (auto& row : page.rows) {
        // The event is put together before `row` is replaced, because the replacement drops the
        // flat keys it is read from.
        json event = {{"id", row["eventid"]},
                      {"startTime", row["startTime"]},
                      {"endTime", row["endTime"]},
                      {"ackTime", row["ackTime"]},
                      {"countInDuration", row["count"]},
                      {k.type_field, {{"name", row["type"]}}},
                      {"source", row["source"]}};
        row = json{{"id", row["id"]}, {"slug", row["slug"]}, {"event", std::move(event)}};
    }
    put_page(context, page, k.kind + "alerts", k.kind + "alerts", k.kind + "alert");
    // Taken from the total, not from the rows on this page.
    context[k.kind + "alertspresent"] = page.span.count ? 1 : 0;
    return context;
}

}  // namespace

// Built on the first call and kept until the program ends, which is what lets AlertKind hold a
// reference to it.
const std::map<std::string, std::string>& SERVER_ALERT_TYPE_PRETTY_NAME() {
    static const std::map<std::string, std::string> m = {
        {"unacked", "Alerts for Unacknowledged Server Events"},
        {"open", "Alerts for Open Server Events"},
        {"openorunacked", "Alerts for Open or Unacknowledged Server Events"},
        {"all", "All Server Alerts"},
    };
    return m;
}

// Needs the same keys as the recorder titles, since both maps are looked up with the same
// preference values.
const std::map<std::string, std::string>& CAMERA_ALERT_TYPE_PRETTY_NAME() {
    static const std::map<std::string, std::string> m = {
        {"unacked", "Alerts for Unacknowledged Camera Events"},
        {"open", "Alerts for Open Camera Events"},
        {"openorunacked", "Alerts for Open or Unacknowledged Camera Events"},
        {"all", "All Camera Alerts"},
    };
    return m;
}

// An unknown preference such as "" gets the title of "all". `names` must therefore hold "all", or
// at() throws std::out_of_range. The result points into `names` and is valid only as long as that
// map.
const std::string& alert_title(const std::map<std::string, std::string>& names,
                               const std::string& preference) {
    auto it = names.find(preference);
    return it == names.end() ? names.at("all") : it->second;
}

// An absent or empty parameter means "not given", as does the text "None" when `none_text` is set;
// without that flag "None" is rejected like any other text that is not a whole number. The
// BadRequest names the parameter.
std::optional<std::int64_t> id_parameter(const http::Request& request, const std::string& name,
                                         bool none_text) {
    const std::string text = request.GET.get_or(name, "");
    if (text.empty() || (none_text && text == "None")) return std::nullopt;
    auto id = parse_whole(text);
    if (!id) throw http::BadRequest(name + " must be a whole number");
    return id;
}

// Turns a missing login into PermissionDenied, so the callers can use the user without a test of
// their own. They get a copy, and changes to it do not reach the request.
organization::EnterpriseUser request_user(const http::Request& request) {
    auto user = organization::current_user(request);
    if (!user) throw http::PermissionDenied("Login required");
    return *user;
}

// One test covers both cases, so a group that does not exist and a group the user may not see give
// the same answer.
void require_visible_group(const organization::EnterpriseUser& user, std::int64_t group_id) {
    if (!organization::get_visible_groups(user).filter("id", Value(group_id)).exists())
        throw http::NotFound("No such group");
}

namespace {

// The request attributes under which the dashboard page keeps the status sums of the recorders
// and of the cameras the user sees, read by the header's health counts of the same request.
constexpr const char* kVisibleServerSums = "dashboard.visible_server_sums";
constexpr const char* kVisibleCameraSums = "dashboard.visible_camera_sums";

// The sums describe the rows left after the group and the filters. Only a call without either
// yields the sums of all recorders the user sees, which is what the health counts need. `sums` may
// be null.
json server_context(const http::Request& request, std::optional<std::int64_t> group_id,
                    const json& filters, std::array<long long, 4>* sums) {
    const auto user = request_user(request);
    // Checked before any recorder is read, so an unseen group ends as NotFound instead of as an
    // empty table.
    if (group_id) require_visible_group(user, *group_id);
    db::QueryCore rows = visible_servers(request);
    if (group_id) rows.add(Q("group", Value(*group_id)));
    if (auto gateway = filter_text(filters, "webservice_id"); !gateway.empty()) {
        auto id = parse_whole(gateway);
        if (!id) throw http::BadRequest("webservice_id must be a whole number");
        rows.add(Q("webservice", Value(*id)));
    }
    // The filters add up: a recorder must meet the group, the gateway and the versions together.
    // The versions themselves are alternatives, so "3,7" keeps recorders linked to version 3 or 7.
    if (auto versions = filter_text(filters, "productVersions"); !versions.empty())
        rows.add(running_versions(versions, "id__in"));
    auto table = paginate_by_status(request, std::move(rows), "serverStatus",
                                    server::ServerStatus::meta(), {"name", "id"}, server_fields());
    // The given filters are handed back inside the context, beside the table's own keys.
    json context = filters.is_object() ? filters : json::object();
    put_page(context, table.page, "servers", "servers", "server");
    put_group(context, user, group_id);
    if (sums) *sums = table.sums;
    return context;
}

}  // namespace

// Asks for no sums and stores none: counts of a filtered table, left in the request, would be
// taken for those of all visible recorders.
json getservercontext(const http::Request& request, std::optional<std::int64_t> group_id,
                      const json& filters) {
    return server_context(request, group_id, filters, nullptr);
}

// Passes neither group nor filters, so that the stored sums cover all recorders the user sees. It
// takes the request non-const because it writes to its attributes, and it must run before the
// health counts are added for them to find the sums.
json getdashboardservercontext(http::Request& request) {
    std::array<long long, 4> sums{};
    json context = server_context(request, std::nullopt, json::object(), &sums);
    request.attributes[kVisibleServerSums] = sums;
    return context;
}

json getwebservicecontext(const http::Request& request, std::optional<std::int64_t> group_id,
                          const json& filters) {
    const auto user = request_user(request);
    if (group_id) require_visible_group(user, *group_id);
    db::QueryCore rows(webservice::Webservice::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    rows = scope::apply(request, std::move(rows));
    // With versions alone this asks only that a gateway serve at least one recorder the user sees;
    // with a group, that the recorder be in that group.
    if (group_id || !filter_text(filters, "productVersions").empty()) {
        // The gateways of the group's recorders, or of the recorders running the versions.
        db::QueryCore servers = visible_servers(request);
        if (group_id) servers.add(Q("group", Value(*group_id)));
        rows.add(Q("id__in", db::select_of(servers, "webservice")));
    }
    // The versions are matched against the gateway's own version links. This condition joins the
    // one above, so a gateway has to meet both.
    if (auto versions = filter_text(filters, "productVersions"); !versions.empty()) {
        db::QueryCore links(webservice::WebserviceProduct::meta(), db::Database::get());
        links.add(Q("productVersion__in", id_list(versions)));
        rows.add(Q("id__in", db::select_of(links, "webservice")));
    }
    // Sorting the flags in descending order puts gateways in error first, then those with a
    // warning, then the rest by status name. The id fixes the order of rows that are otherwise
    // equal.
    rows.set_order({"-webserviceStatus__isError", "-webserviceStatus__isWarning",
                    "webserviceStatus__name", "address", "id"});
    json context = filters.is_object() ? filters : json::object();
    put_page(context, paginate(request, std::move(rows), webservice_fields()), "webservices",
             "webservices", "webservice");
    put_group(context, user, group_id);
    return context;
}

namespace {

// A `server_id` the user cannot see is not an error here: the scope leaves none of its cameras,
// and the table is empty. As with the recorders, only a call without `server_id` yields sums fit
// for the health counts.
json camera_context(const http::Request& request, std::optional<std::int64_t> server_id,
                    std::array<long long, 4>* sums) {
    db::QueryCore rows = visible_cameras(request);
    if (server_id) rows.add(Q("server", Value(*server_id)));
    auto table = paginate_by_status(request, std::move(rows), "status",
                                    camera::CameraStatus::meta(), {"name", "id"}, camera_fields());
    json context = json::object();
    put_page(context, table.page, "cameras", "cameras", "camera");
    if (server_id) context["serverid"] = *server_id;
    if (sums) *sums = table.sums;
    return context;
}

}  // namespace

json getcameracontext(const http::Request& request, std::optional<std::int64_t> server_id) {
    return camera_context(request, server_id, nullptr);
}

// Has to stay unfiltered for the same reason as the recorder variant: its sums stand for all
// cameras the user sees.
json getdashboardcameracontext(http::Request& request) {
    std::array<long long, 4> sums{};
    json context = camera_context(request, std::nullopt, &sums);
    request.attributes[kVisibleCameraSums] = sums;
    return context;
}

namespace {

// The event rows as the event table tags read them: the type inside the event.
json event_page(const http::Request& request, db::QueryCore rows, const std::string& type_field,
                const std::string& kind, json context) {
    // Newest first. The id settles the order of events that start at the same moment, so paging
    // neither repeats nor skips them.
    rows.set_order({"-startTime", "-id"});
    // Both event models are read through these paths, so each needs a `server` key; only the field
    // of the type differs between them.
    const std::vector<views::RowField> fields = {
        {"id"},
        {"startTime"},
        {"endTime", "endTime", ""},
        {"ackTime", "ackTime", ""},
        {"countInDuration", "countInDuration", 0},
        {"type", type_field + "__name", ""},
        {"server", "server__name", ""},
    };
    auto page = paginate(request, std::move(rows), fields);
    // Adds the nested form beside the flat "type", which stays in the row. nlohmann::json reads a
    // braced list of pairs that begin with a string as an object, so this stores {"name": ...} and
    // not an array.
    for (auto& row : page.rows) row[type_field] = {{"name", row["type"]}};
    put_page(context, page, kind + "events", kind + "events", kind + "event");
    return context;
}

}  // namespace

// Without `server_id` the table spans the recorders the scope allows, and "serverid" is left out
// of the context rather than set to null.
json getservereventcontext(const http::Request& request, std::optional<std::int64_t> server_id) {
    db::QueryCore rows(server::ServerEvent::meta(), db::Database::get());
    rows.add(server::ServerEvent::live_source_condition());
    rows = scope::apply(request, std::move(rows));
    json context = json::object();
    if (server_id) {
        rows.add(Q("server", Value(*server_id)));
        context["serverid"] = *server_id;
    }
    return event_page(request, std::move(rows), "serverEventType", "server", std::move(context));
}

json getcameraeventcontext(const http::Request& request, std::optional<std::int64_t> camera_id) {
    db::QueryCore rows(camera::CameraEvent::meta(), db::Database::get());
    rows.add(camera::CameraEvent::live_source_condition());
    rows = scope::apply(request, std::move(rows));
    json context = json::object();
    if (camera_id) {
        rows.add(Q("camera", Value(*camera_id)));
        context["cameraid"] = *camera_id;
    }
    return event_page(request, std::move(rows), "cameraEventType", "camera", std::move(context));
}

// Merges two comment tables into one paged list. The counts of both kinds give the span, then the
// leading rows of each are read, merged by creation time and cut to the page.
json getcommentcontext(const http::Request& request, std::optional<std::int64_t> user_id) {
    if (!user_id) throw http::NotFound("No user given");
    db::QueryCore users(organization::EnterpriseUser::meta(), db::Database::get());
    users.add(Q("id", Value(*user_id)));
    // Tests the user against the scope before any comment is counted. A user outside the scope
    // gets the same answer as one who does not exist.
    if (!scope::apply(request, std::move(users)).exists()) throw http::NotFound("No such user");

    const std::vector<views::RowField> fields = {
        {"id"}, {"created"}, {"comment"}, {"eventid", "event"}, {"user", "user__username", ""}};
    // The comments pass through the scope as well, so being allowed to see the user does not by
    // itself show all their comments.
    auto of = [&](const db::ModelMeta& meta, const std::string& kind) {
        db::QueryCore rows(meta, db::Database::get());
        rows.add(Q("user", Value(*user_id)));
        rows = scope::apply(request, std::move(rows));
        rows.set_order({"-created", "-id"});
        return std::pair{rows, kind};
    };
    auto kinds = {of(server::ServerEventComment::meta(), "server"),
                  of(camera::CameraEventComment::meta(), "camera")};
    long long total = 0;
    // The totals are taken before a limit is set on either query, so the span covers all comments.
    for (const auto& [rows, kind] : kinds) total += rows.count();
    const auto span = paginate_span(request, total);
    // The page of the merged list lies within the first offset + per_page rows of each kind.
    std::vector<json> merged;
    // Iterates over copies: the elements of an initializer_list are const, and set_limit changes
    // the query.
    for (auto [rows, kind] : kinds) {
        // With offset 20 and 10 rows a page, the page holds places 20 to 29 of the merged list.
        // All of them could come from one kind, so 30 rows of each are read; fewer could lose
        // some.
        rows.set_limit(span.offset() + span.per_page, 0);
        for (auto row : views::rows_json(rows, fields)) {
            row["kind"] = kind;
            merged.push_back(std::move(row));
        }
    }
    // Compares the creation times as text, which follows time as long as the format puts the
    // larger units first. Being stable, the sort keeps equal times in merge order: recorder
    // comments before camera comments, and the higher id first within a kind.
    std::stable_sort(merged.begin(), merged.end(), [](const json& a, const json& b) {
        return a.value("created", "") > b.value("created", "");
    });
    views::RowsPage<json> page;
    page.span = span;
    // The second bound cuts the last page short: 23 merged rows with offset 20 and 10 rows a page
    // give rows 20 to 22.
    for (long long i = span.offset();
         i < span.offset() + span.per_page && i < static_cast<long long>(merged.size()); ++i)
        page.rows.push_back(merged[static_cast<std::size_t>(i)]);
    json context = json::object();
    put_page(context, page, "comments", "comments", "comment");
    context["userid"] = *user_id;
    return context;
}

json getusercontext(const http::Request& request, std::optional<std::int64_t> group_id,
                    std::optional<std::int64_t> role_id) {
    if (!group_id) throw http::NotFound("No group given");
    const auto user = request_user(request);
    require_visible_group(user, *group_id);
    db::QueryCore groups(organization::EnterpriseGroup::meta(), db::Database::get());
    groups.add(Q("id", Value(*group_id)));
    db::QueryCore subtree(organization::EnterpriseGroup::meta(), db::Database::get());
    // The group's subtree by the tree's bounds, in the statement that reads the users.
    auto bounds = groups.values({"tree_id", "lft", "rght"});
    // The group can vanish between the visibility check and this read, and front() of an empty
    // list is undefined.
    if (bounds.empty()) throw http::NotFound("No such group");
    // In a nested-set tree the bounds of descendants lie within those of the group: for 2 and 9, a
    // child at 3 and 6 is in and a group at 10 and 11 is out. The tests include equality, so the
    // group itself belongs to its subtree. tree_id is needed because bounds are numbered per tree
    // and repeat between trees.
    subtree.add(Q("tree_id", bounds.front()[0].second));
    subtree.add(Q("lft__gte", bounds.front()[1].second));
    subtree.add(Q("rght__lte", bounds.front()[2].second));
    db::QueryCore rows(organization::EnterpriseUser::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    rows.add(Q("group__in", db::select_of(subtree)));
    rows = scope::apply(request, std::move(rows));
    // Selecting the holders by id keeps one row per user, even if several memberships give the
    // same role.
    if (role_id) {
        db::QueryCore holders(organization::Membership::meta(), db::Database::get());
        holders.add(Q("userRole", Value(*role_id)));
        rows.add(Q("id__in", db::select_of(holders, "user")));
    }
    rows.set_order({"last_name", "first_name", "last_login", "id"});
    const std::vector<views::RowField> fields = {{"id"},
                                                 {"slug"},
                                                 {"username"},
                                                 {"first_name"},
                                                 {"last_name"},
                                                 {"last_login", "last_login", ""},
                                                 {"group", "group__name", ""}};
    json context = json::object();
    put_page(context, paginate(request, std::move(rows), fields), "users", "users", "user");
    context["groupid"] = *group_id;
    return context;
}

// Without a domain group the result is an empty object, not a NotFound as in getusercontext, so a
// template has to cope with the table keys being absent.
json getdomainusercontext(const http::Request& request,
                          std::optional<std::int64_t> domain_group_id) {
    if (!domain_group_id) return json::object();
    db::QueryCore holders(domain::DomainGroupMembership::meta(), db::Database::get());
    holders.add(Q("association__domaingroup", Value(*domain_group_id)));
    db::QueryCore rows(organization::EnterpriseUser::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    rows.add(Q("id__in", db::select_of(holders, "user")));
    rows = scope::apply(request, std::move(rows));
    rows.set_order({"last_name", "first_name", "last_login", "id"});
    const std::vector<views::RowField> fields = {{"id"},
                                                 {"slug"},
                                                 {"username"},
                                                 {"first_name"},
                                                 {"last_name"},
                                                 {"last_login", "last_login", ""},
                                                 {"group", "group__name", ""}};
    json context = json::object();
    put_page(context, paginate(request, std::move(rows), fields), "users", "users", "user");
    // "groupid" carries the domain group's id here, while the other tables put an organization
    // group's id under the same key.
    context["groupid"] = *domain_group_id;
    return context;
}

json getserverconfigcontext(const http::Request& request, std::int64_t server_id) {
    db::QueryCore rows(server::ServerConfig::meta(), db::Database::get());
    rows.add(Q("server", Value(server_id)));
    rows.add(Q("removalDate__isnull", Value(true)));
    // The current configuration is kept out, so the table lists only the others, newest first.
    rows.add(Q("isCurrent", Value(false)));
    // The recorder's removal date is a column apart from the configuration's own, so both are
    // tested.
    rows.add(Q("server__removalDate__isnull", Value(true)));
    rows = scope::apply(request, std::move(rows));
    rows.set_order({"-date", "-id"});
    const std::vector<views::RowField> fields = {
        {"id"}, {"slug"}, {"name"}, {"date", "date", ""}, {"autoSaved"}, {"recurringSave"}};
    json context = json::object();
    put_page(context, paginate(request, std::move(rows), fields), "configs", "configs", "configs");
    context["serverid"] = server_id;
    return context;
}

namespace {

// Whether the user sees a live recorder meeting `condition` (one statement).
bool sees_live_server(const http::Request& request, Q condition) {
    db::QueryCore rows(server::Server::meta(), db::Database::get());
    rows.add(Q("removalDate__isnull", Value(true)));
    rows.add(std::move(condition));
    // Condition, removal and scope are tested together, so a recorder that is missing, removed or
    // out of scope gives the same false.
    return scope::apply(request, std::move(rows)).exists();
}

}  // namespace

// Pages over one list made of two sources: the recorder's ownership conflicts, then the
// compatibility issues of one member or one spare. The conflicts are read in full; the issues are
// counted, and only the part that fits the page is read.
json getservercompatibilitycontext(const http::Request& request,
                                   std::optional<std::int64_t> member_id,
                                   std::optional<std::int64_t> spare_id,
                                   std::optional<std::int64_t> server_id) {
    // A request parameter beats the arguments and clears the other id, so a member and a spare
    // from different sources do not mix. "fgserverid" wins if the request has both. Without either
    // parameter the arguments stand, and the member branch below is taken if both are given.
    if (auto member = id_parameter(request, "fgserverid")) {
        member_id = member;
        spare_id.reset();
    } else if (auto spare = id_parameter(request, "fgspareid")) {
        spare_id = spare;
        member_id.reset();
    }
    if (!member_id && !spare_id) throw http::NotFound("No failover group member given");
    if (auto server = id_parameter(request, "serverid")) server_id = server;

    db::QueryCore issues(failover::SpareServerIssue::meta(), db::Database::get());
    if (member_id) {
        db::QueryCore members(failover::FailoverGroupServer::meta(), db::Database::get());
        members.add(Q("id", Value(*member_id)));
        // A member is judged by its recorder: the sub-select turns the member's id into the
        // recorder's id. An unknown member gives an empty sub-select and ends as denied.
        if (!sees_live_server(request, Q("id__in", db::select_of(members, "server"))))
            throw http::PermissionDenied("You may not see this failover group member.");
        issues.add(Q("failoverGroupServer", Value(*member_id)));
        // A member's issues are listed spare by spare, those of a spare member by member. The id
        // keeps the order fixed from page to page.
        issues.set_order({"failoverGroupSpare", "compatibilityIssueType", "id"});
    } else {
        if (!sees_live_server(request, Q("id", Value(*spare_id))))
            throw http::PermissionDenied("You may not see this spare.");
        issues.add(Q("failoverGroupSpare", Value(*spare_id)));
        issues.set_order({"failoverGroupServer", "compatibilityIssueType", "id"});
    }

    // The recorder's failover ownership conflicts not yet settled with it come first.
    json conflicts = json::array();
    // A recorder the user may not see is no error at this point; its conflicts are simply left out
    // and the issues are still listed.
    if (server_id && sees_live_server(request, Q("id", Value(*server_id)))) {
        db::QueryCore rows(ownership::CorruptFeatureOwnership::meta(), db::Database::get());
        rows.add(Q("server", Value(*server_id)));
        rows.add(Q("featureType", Value(ownership::FAILOVER_FEATURE_ID)));
        rows.add(Q("syncWithServer__isnull", Value(true)));
        rows.set_order({"id"});
        conflicts = views::rows_json(
            rows, {{"id"}, {"server", "server__name"}, {"feature", "featureType__name"}});
        for (auto& c : conflicts) c["kind"] = "ownership";
    }
    // `settled` is the number of conflict rows. They hold places 0 to settled - 1 of the list, and
    // the issues follow from place `settled` on.
    const long long settled = static_cast<long long>(conflicts.size());
    const long long count = settled + issues.count();
    const auto span = paginate_span(request, count);
    json rows = json::array();
    for (long long i = span.offset(); i < settled && i < span.offset() + span.per_page; ++i)
        rows.push_back(conflicts[static_cast<std::size_t>(i)]);
    const long long room = span.per_page - static_cast<long long>(rows.size());
    // The issues are not read when there are none or when conflicts already fill the page.
    if (count > settled && room > 0) {
        // With 3 conflicts and 10 rows a page, the first page takes the 3 conflicts and 7 issues
        // from place 0, where max() stops the offset from becoming -3. The second page, at offset
        // 10, takes no conflict and 10 issues from place 10 - 3 = 7, just after the last one
        // shown.
        issues.set_limit(room, std::max(0LL, span.offset() - settled));
        for (auto issue :
             views::rows_json(issues, {{"id"},
                                       {"type", "compatibilityIssueType__displayName"},
                                       {"description", "compatibilityIssueType__description"},
                                       {"spare", "failoverGroupSpare__server__name"},
                                       {"protected", "failoverGroupServer__server__name"}})) {
            issue["kind"] = "issue";
            rows.push_back(std::move(issue));
        }
    }
    // Both ids are present in the result, as null where not given, so a template can tell from
    // them which side the issues belong to.
    return {{"issues", rows},
            {"totalissues", span.count},
            {"issuesstart", span.first()},
            {"issuesend", span.last()},
            {"fgserverid", member_id ? json(*member_id) : json(nullptr)},
            {"fgspareid", spare_id ? json(*spare_id) : json(nullptr)}};
}

json getuserrolecontext(const http::Request& request, std::optional<std::int64_t> group_id) {
    if (!group_id) throw http::NotFound("No group given");
    require_visible_group(request_user(request), *group_id);
    // The assignable roles are worked out from the group's row, not its id, so the row is loaded
    // once the id has passed the visibility check.
    auto group =
        db::objects<organization::EnterpriseGroup>().filter("id", Value(*group_id)).first();
    if (!group) throw http::NotFound("No such group");
    db::QueryCore rows = organization::get_assignable_user_roles(*group).core();
    rows.add(Q("removalDate__isnull", Value(true)));
    // Ascending order on the flag puts the roles that cannot be edited first.
    rows.set_order({"is_editable", "name", "id"});
    const std::vector<views::RowField> fields = {
        {"id"}, {"slug"}, {"name"}, {"is_editable"}, {"group", "group__name", ""}};
    json context = json::object();
    put_page(context, paginate(request, std::move(rows), fields), "user_roles", "userroles",
             "userrole");
    context["groupid"] = *group_id;
    return context;
}

// The kind is built on the first call, which C++ guards against concurrent requests, and only read
// afterwards. It holds nothing of the request or the profile, so sharing it is possible.
json getserveralertcontext(const http::Request& request, organization::UserProfile& profile) {
    static const AlertKind kind{server::ServerAlert::meta(),
                                server::ServerEvent::meta(),
                                server::ServerEventType::meta(),
                                "serverEventType",
                                "event__server__name",
                                "showServerAlertChart",
                                "server",
                                "Server",
                                kServerAlertsPerPage,
                                SERVER_ALERT_TYPE_PRETTY_NAME()};
    return alert_context(request, profile, kind);
}

// Differs from the recorder variant in data only: the source name, for one, is read through the
// event's camera instead of its recorder.
json getcameraalertcontext(const http::Request& request, organization::UserProfile& profile) {
    static const AlertKind kind{camera::CameraAlert::meta(),
                                camera::CameraEvent::meta(),
                                camera::CameraEventType::meta(),
                                "cameraEventType",
                                "event__camera__name",
                                "showCameraAlertChart",
                                "camera",
                                "Camera",
                                kCameraAlertsPerPage,
                                CAMERA_ALERT_TYPE_PRETTY_NAME()};
    return alert_context(request, profile, kind);
}

json add_server_and_camera_health_to_context(const http::Request& request, json context) {
    // The sums the dashboard page's tables of this request counted already, else counted here.
    auto kept = [&](const char* key) -> std::optional<std::array<long long, 4>> {
        const auto it = request.attributes.find(key);
        if (it == request.attributes.end()) return std::nullopt;
        // any_cast to a reference throws std::bad_any_cast if the attribute holds another type, so
        // the functions that store the sums and this one must agree on the exact array type.
        return std::any_cast<const std::array<long long, 4>&>(it->second);
    };
    // Recorders and cameras are looked up separately, so a request that built only one of the two
    // tables still saves that count.
    const auto servers = kept(kVisibleServerSums);
    put_health(context,
               servers ? *servers
                       : status_sums(visible_servers(request), "serverStatus",
                                     server::ServerStatus::meta()),
               "Servers");
    const auto cameras = kept(kVisibleCameraSums);
    put_health(context,
               cameras
                   ? *cameras
                   : status_sums(visible_cameras(request), "status", camera::CameraStatus::meta()),
               "Cameras");
    return context;
}

// Works without a request: what the user may see comes from visibility_condition instead of the
// request's scope. No kept sums are at hand here, so both models are counted on each call.
json add_server_and_camera_health_to_context_for_user(const organization::EnterpriseUser& user,
                                                      json context) {
    db::Database& d = db::Database::get();
    db::QueryCore servers(server::Server::meta(), d);
    servers.add(Q("removalDate__isnull", Value(true)));
    servers.add(organization::visibility_condition(server::Server::meta(), user, d));
    db::QueryCore cameras(camera::Camera::meta(), d);
    cameras.add(Q("removalDate__isnull", Value(true)));
    cameras.add(organization::visibility_condition(camera::Camera::meta(), user, d));
    return health_of(servers, cameras, std::move(context));
}

// The map has at most three entries. A service without a row is absent rather than mapped to a
// default time, which lets gethealthcontext tell "no record" from "last seen long ago".
std::map<std::int64_t, db::DateTime> get_services_health(db::Database& d) {
    std::map<std::int64_t, db::DateTime> out;
    auto rows =
        db::QuerySet<options::Importer>(d)
            .filter("id__in", std::vector<Value>{Value(MAIN_IMPORTER_ID), Value(EMAIL_SERVICE_ID),
                                                 Value(ROLLOFF_SERVICE_ID)})
            .all();
    for (const auto& row : rows) out[row.id] = row.lastActivity;
    return out;
}

json gethealthcontext(const http::Request& request, std::optional<db::DateTime> now) {
    // One instant serves all three checks, so the services are judged against the same time; a
    // caller can fix it through `now`.
    const db::DateTime at = now.value_or(db::now());
    const auto services = get_services_health();
    auto last = [&](std::int64_t id) -> std::optional<db::DateTime> {
        auto it = services.find(id);
        if (it == services.end()) return std::nullopt;
        return it->second;
    };
    json context = json::object();
    const auto importer = last(MAIN_IMPORTER_ID);
    // The health counts appear only while the importer is in contact. Otherwise "lastImport" takes
    // their place, with its last activity or "" if it has no row. An age of exactly the threshold
    // already counts as out of contact, whereas the two checks below react only beyond theirs.
    if (importer && at - *importer < SERVICE_CONTACT_THRESHOLD)
        context = add_server_and_camera_health_to_context(request, std::move(context));
    else
        context["lastImport"] = importer ? db::format_datetime(*importer) : "";
    // Three outcomes: no row sets "lastEmailNotRun", a contact too long ago sets "lastEmail", and
    // a recent one sets neither key.
    if (const auto email = last(EMAIL_SERVICE_ID); !email)
        context["lastEmailNotRun"] = true;
    else if (at - *email > SERVICE_CONTACT_THRESHOLD)
        context["lastEmail"] = db::format_datetime(*email);
    // Here a missing row gives "" instead of a flag of its own. An empty "lastRolloff" and an
    // absent one thus mean different things, and a template has to test for the key itself.
    if (const auto rolloff = last(ROLLOFF_SERVICE_ID); !rolloff)
        context["lastRolloff"] = "";
    else if (at - *rolloff > ROLLOFF_CONTACT_THRESHOLD)
        context["lastRolloff"] = db::format_datetime(*rolloff);
    return context;
}

json getnotificationcontext(const http::Request&, const organization::UserProfile& profile) {
    // A profile without a stored viewing time falls back to the default DateTime as the lower
    // limit.
    const db::DateTime since = profile.lastViewedBannerNotifications.value_or(db::DateTime{});
    std::vector<Value> types;
    for (auto id : options::SYSTEM_WIDE_NOTIFICATION_IDS) types.emplace_back(id);
    // The comparison is strict, so a banner created at exactly the stored time counts as already
    // seen.
    auto fresh = db::objects<options::BannerNotification>()
                     .filter("type__in", types)
                     .filter("created__gt", Value(since));
    const long long count = fresh.count();
    bool open = profile.showBannerNotifications;
    // The second query runs only when it can change the result: not if the profile shows the
    // banners anyway, and not if nothing is new. It narrows `fresh`, so an urgent banner that was
    // already seen does not open the messages again.
    if (!open && count > 0) {
        std::vector<Value> urgent;
        for (auto id : options::IMMEDIATE_OPEN_PRIORITIES) urgent.emplace_back(id);
        open = fresh.filter("priority__in", urgent).exists();
    }
    return {{"newSystemMessages", count}, {"openMessages", open}};
}

json getselfupdatecontext(const http::Request& request) {
    return options::getselfupdatecontext(request);
}

}  // namespace kestrane::dashboard
