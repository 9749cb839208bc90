/*
 * Provides the template tags that draw the alert and event tables of the dashboard. Each tag takes
 * a device type from its arguments, joins it into the names of page values and routes, and returns
 * the values its fragment template is drawn with. The tags keep no state between calls and read
 * only their arguments, the page's context and its request. A missing page value becomes null or a
 * fallback and a missing route an empty address, so a page that supplies only part of the data
 * still gets its fragment. Templates can use the tags once add_tag_libraries has given both
 * libraries to the engine.
 */
#include "event/tags.hpp"

#include <cctype>

#include "framework/http/application.hpp"
#include "framework/http/request.hpp"

namespace kestrane::event {

namespace http = kestrane::framework::http;
using templates::Value;

namespace {

// A string is taken as it is; any other value goes through the template engine's own text form.
std::string text_of(const Value& v) { return v.is_string() ? v.get<std::string>() : templates::to_text(v); }

// The page's value of `name`, or `fallback`.
Value page_value(const templates::Context& ctx, const std::string& name, Value fallback = nullptr) {
    // The fallback stands in only for a name the page does not have. A name that is present with a
    // null value gives null.
    const Value* v = ctx.find(name);
    return v ? *v : fallback;
}

// Changes the first character only, so "camera" becomes "Camera", and leaves empty text alone. The
// cast to unsigned char is needed because std::toupper is undefined for negative values.
std::string title(std::string s) {
    if (!s.empty()) s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return s;
}

// The address of a route, empty when the site has no such route (yet).
std::string route(const templates::Context& ctx, const std::string& name,
                  const std::vector<std::string>& args = {}) {
    // The request is an extra of the context, not a page value. A context without one, or a
    // request without an application, gives an empty address.
    auto p = ctx.extra<http::Request*>("request");
    if (!p || !(*p)->app) return "";
    try {
        // A failed lookup ends as empty text with no message, so a misspelt route name shows up
        // only as an empty link.
        return (*p)->app->reverse(name, args);
    } catch (const std::exception&) {
        return "";
    }
}

// The comparison is exact and in lower case: "unacked" passes, "Unacked" does not. Null, as when
// the page has no data type, counts as no.
bool can_ack(const Value& data_type) {
    const std::string t = data_type.is_string() ? data_type.get<std::string>() : "";
    return t == "unacked" || t == "openorunacked";
}

// What both dashboard alert tags set.
Value alert_table_common(const templates::Context& ctx, const std::string& device) {
    // For "camera" this reads "cameraDataType" and "cameraAlertChartData" and makes the button id
    // "ackallcameraalerts". "alertRefresh" receives the name "cameraAlertRefresh" itself, not a
    // page value.
    Value data_type = page_value(ctx, device + "DataType");
    return Value{{"alertRefresh", device + "AlertRefresh"},
                 {"alert_chart_data", page_value(ctx, device + "AlertChartData")},
                 {"ack_all_button_id", "ackall" + device + "alerts"},
                 {"delete_all_button_id", "deleteall" + device + "alerts"},
                 {"device_type", title(device)},
                 {"data_type", data_type}};
}

// Integers are written as plain digits here, so an id used in an address does not depend on how
// to_text shows numbers.
std::string id_text(const Value& v) {
    if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
    return text_of(v);
}

// The event type row of an event by device type.
Value event_type_of(const Value& event, const std::string& device) {
    // Any device type other than "camera" is looked up as a server.
    const std::string key = device == "camera" ? "cameraEventType" : "serverEventType";
    // The key is tested first because `event` is const and a lookup cannot add what is missing. An
    // event without the key gives null.
    return event.is_object() && event.contains(key) ? event[key] : Value(nullptr);
}

}  // namespace

// The first two tags start from alert_table_common and add their own values, so a change there
// reaches both fragments. The third takes a single alert and does not use the common values.
templates::Library alert_tags() {
    templates::Library lib;
    lib.inclusion_tag("render_alert_table_with_chart", "dashboard_alert_table.html",
                      [](templates::Context& ctx, const templates::TagArgs& a) {
                          // Every page value and route below is named from this text, so it must
                          // match the page's spelling exactly. "camera" leads to
                          // "listcameraalerts" and "totalcameraalerts".
                          const std::string device = text_of(a.get(0, "device_type", ""));
                          Value v = alert_table_common(ctx, device);
                          v["alert_list_url"] = route(ctx, "list" + device + "alerts");
                          v["device_type_display_name"] =
                              page_value(ctx, device + "TypeDisplayName");
                          v["alerts_exist"] = page_value(ctx, device + "alertspresent");
                          v["alert_count"] = page_value(ctx, "total" + device + "alerts", 0);
                          v["alert_start"] = page_value(ctx, device + "alertstart");
                          v["alert_end"] = page_value(ctx, device + "alertend");
                          v["jsvars"] = page_value(ctx, device + "Jsvars");
                          // Falls back to an empty list, so the fragment has something to loop
                          // over when the page gives no alerts.
                          v["alerts"] = page_value(ctx, device + "alerts", Value::array());
                          // Reads the data type back from `v`, so it has to come after
                          // alert_table_common has set it.
                          v["can_ack_event"] = can_ack(v["data_type"]);
                          // The fragment renders the rows and its forms with the page's request.
                          v["csrf_token"] = page_value(ctx, "csrf_token", "");
                          return v;
                      });
    lib.inclusion_tag("render_alert_table_with_chart_refresh", "dashboard_alert_table_refresh.html",
                      [](templates::Context& ctx, const templates::TagArgs& a) {
                          const std::string device = text_of(a.get(0, "device_type", ""));
                          Value v = alert_table_common(ctx, device);
                          v["html_stage_id"] = device + "alertstage";
                          v["parent_html_partial"] = device + "alerttable.html";
                          v["refresh_url"] = route(ctx, device + "alertrefresh");
                          // For "camera" the two bulk routes are
                          // "acknowledgedashboardcameraalerts" and "deletedashboardcameraalerts".
                          // Neither takes an argument.
                          v["ack_all_url"] = route(ctx, "acknowledgedashboard" + device + "alerts");
                          v["delete_all_url"] = route(ctx, "deletedashboard" + device + "alerts");
                          v["csrf_token"] = page_value(ctx, "csrf_token", "");
                          return v;
                      });
    lib.inclusion_tag(
        "render_alert_for_table", "alert_for_table.html",
        [](templates::Context& ctx, const templates::TagArgs& a) {
            Value alert = a.get(0, "alert");
            const std::string device = text_of(a.get(1, "device_type", ""));
            Value data_type = a.get(2, "data_type");
            // An alert that is not an object, or has no event, leaves the event null. The id below
            // is then empty text and the event type null, without an error.
            Value event = alert.is_object() && alert.contains("event") ? alert["event"] : Value();
            const std::string event_id =
                event.is_object() && event.contains("id") ? id_text(event["id"]) : "";
            const std::string slug =
                alert.is_object() && alert.contains("slug") ? text_of(alert["slug"]) : "";
            // Both the acknowledge and unacknowledge addresses are given whatever the event's
            // state, which leaves the choice to the template. Deleting goes by the alert's slug,
            // the other three addresses by the event's id.
            return Value{
                {"alert", alert},
                {"event", event},
                {"event_type", event_type_of(event, device)},
                {"can_ack_event", can_ack(data_type)},
                {"event_detail_url", route(ctx, device + "eventdetail", {event_id})},
                {"delete_alert_url", route(ctx, "delete" + device + "alert", {slug})},
                {"unack_event_url", route(ctx, "unacknowledge" + device + "event", {event_id})},
                {"ack_event_url", route(ctx, "acknowledge" + device + "event", {event_id})},
                {"csrf_token", page_value(ctx, "csrf_token", "")},
            };
        });
    return lib;
}

// The first tag passes on the page's whole list of events, and the second prepares one event with
// its type, address and count.
templates::Library event_tags() {
    templates::Library lib;
    lib.inclusion_tag("render_event_table", "event_table.html",
                      [](templates::Context& ctx, const templates::TagArgs& a) {
                          const std::string device = text_of(a.get(0, "device_type", ""));
                          // For "camera" the list is read from "cameraevents" and its limits from
                          // "cameraeventstart" and "cameraeventend". Without a list the fragment
                          // gets an empty one.
                          return Value{
                              {"events_start", page_value(ctx, device + "eventstart")},
                              {"events_end", page_value(ctx, device + "eventend")},
                              {"events_count", page_value(ctx, "total" + device + "events")},
                              {"events", page_value(ctx, device + "events", Value::array())},
                              {"event_list_url", route(ctx, "list" + device + "events")},
                              {"js_refresher", device + "eventstage"},
                              {"device_type_title", title(device)},
                          };
                      });
    lib.inclusion_tag("render_event_for_table", "event_for_table.html",
                      [](templates::Context& ctx, const templates::TagArgs& a) {
                          Value event = a.get(0, "event");
                          const std::string device = text_of(a.get(1, "device_type", ""));
                          const std::string id =
                              event.is_object() && event.contains("id") ? id_text(event["id"]) : "";
                          // An event without "countInDuration" is given a count of 0, so the
                          // template always has a value to test.
                          return Value{
                              {"event", event},
                              {"event_type", event_type_of(event, device)},
                              {"event_detail_url", route(ctx, device + "eventdetail", {id})},
                              {"event_count", event.is_object() && event.contains("countInDuration")
                                                  ? event["countInDuration"]
                                                  : Value(0)},
                          };
                      });
    return lib;
}

// The names given here are the ones templates load the libraries by, so renaming one means
// changing those templates too.
void add_tag_libraries(templates::Engine& engine) {
    engine.add_library("alert_tags", alert_tags());
    engine.add_library("event_tags", event_tags());
}

}  // namespace kestrane::event
