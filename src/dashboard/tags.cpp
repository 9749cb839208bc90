/*
 * Builds the template tag libraries of the dashboard pages: filters and tags that turn context
 * values into markup, or into the small JSON objects their fragment templates are rendered with.
 * Each builder returns a Library by value, and add_tag_libraries hands them to the engine under
 * the names templates use. Data reaches an entry as loosely typed JSON, so the helpers at the top
 * (text, as_whole, flag, neighbour) absorb null, missing and mistyped input and mostly answer with
 * an empty value. detail_field is the exception and throws when a field is absent. Entries keep no
 * state of their own; what they need from the page, such as the request, comes through the
 * Context.
 */
#include "dashboard/tags.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "dashboard/contexts.hpp"
#include "framework/db/model.hpp"
#include "framework/forms/forms.hpp"
#include "framework/http/application.hpp"
#include "framework/http/request.hpp"
#include "organization/models.hpp"
#include "utils/helpers.hpp"

namespace kestrane::dashboard {

using templates::Context;
using templates::IncludeContext;
using templates::TagArgs;
using templates::Value;

namespace {

// Gives null when the context carries no request, so each caller tests the result before using it.
const http::Request* request_of(const Context& ctx) {
    if (auto p = ctx.extra<http::Request*>("request")) return *p;
    return nullptr;
}

// Plain text of a value: strings come back without JSON quotes and null becomes "", so callers can
// test empty() for both "not given" and "given as nothing".
std::string text(const Value& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_null()) return "";
    return templates::to_text(v);
}

// The address of a route by name; "" when the site has none of that name.
std::string route_url(const Context& ctx, const Value& name) {
    const http::Request* r = request_of(ctx);
    if (!r || !r->app) return "";
    // reverse throws for a name it can't resolve. Turning that into "" keeps the page rendering
    // and lets list_extras and table_extras use the empty result as the sign that their argument
    // is a literal address.
    try {
        return r->app->reverse(text(name));
    } catch (const std::exception&) {
        return "";
    }
}

// Title case: the first letter of every word upper case, the other letters lower case.
std::string title_case(const std::string& s) {
    std::string out = s;
    bool start = true;
    for (auto& c : out) {
        // The cctype functions are undefined for negative values, and plain char may be signed, so
        // every byte is widened through unsigned char first.
        const auto u = static_cast<unsigned char>(c);
        if (std::isalpha(u)) {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        } else {
            // Any character that is not a letter ends the word, including digits, underscores and
            // apostrophes: "end time" becomes "End Time" and "2nd floor" becomes "2Nd Floor".
            start = true;
        }
    }
    return out;
}

// A value read as a whole number: integers, and texts that are one (a sign and digits).
std::optional<long long> as_whole(const Value& v) {
    if (v.is_number_integer()) return v.get<long long>();
    // The cast cuts toward zero: 2.9 gives 2 and -2.9 gives -2.
    if (v.is_number_float()) return static_cast<long long>(v.get<double>());
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    if (s.empty()) return std::nullopt;
    // Skips one leading sign, so "-12" is checked from its "1". A sign alone stops at the next
    // test, and a second sign fails the digit loop.
    std::size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (i == s.size()) return std::nullopt;
    for (std::size_t j = i; j < s.size(); ++j)
        if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
    // The text is known to be digits here, so what can still fail is the range: a number too long
    // for long long makes stoll throw and counts as not a number.
    try {
        return std::stoll(s);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool flag(const Value& row, const char* name) {
    // The contains test must come first: the const operator[] of the JSON type has no defined
    // result for a key that is missing. An absent flag therefore reads as not set.
    if (!row.is_object() || !row.contains(name)) return false;
    return templates::truthy(row[name]);
}

bool present(const Value& row, const char* name) {
    return row.is_object() && row.contains(name) && templates::truthy(row[name]);
}

// The element at `pos + step` of a list (negative positions count from the end); "" outside.
Value neighbour(const Value& list, const std::optional<Value>& pos, long long step) {
    if (!list.is_array() || !pos) return "";
    auto p = as_whole(*pos);
    if (!p) return "";
    // The step is added before the sign is examined, so the wrap applies to the target and not to
    // the given position. In a list of 3, position 0 with step -1 gives -1, which becomes 2, the
    // last element; position 2 with step 1 gives 3 and yields "".
    long long i = *p + step;
    const auto n = static_cast<long long>(list.size());
    if (i < 0) i += n;
    // Catches both ends: a target past the last element, and a negative one that is still below 0
    // after the length was added once (-4 in a list of 3).
    if (i < 0 || i >= n) return "";
    return list[static_cast<std::size_t>(i)];
}

// A bound form field's choices as [[value, label], ...] and its current value.
Value field_member(const Value& field, const char* name) {
    // Works on any object, not just form fields. A missing member gives null rather than "", which
    // text() later turns into an empty string.
    if (!field.is_object() || !field.contains(name)) return nullptr;
    return field[name];
}

}  // namespace

std::string status_icon(const Value& status, const std::string& icon) {
    // Stays null when no flag is set, which stands for success. The chains below test for null
    // first because building a std::string from a null pointer is undefined.
    const char* level = nullptr;
    if (flag(status, "isError"))
        level = "error";
    else if (flag(status, "isWarning"))
        level = "warning";
    else if (flag(status, "isDetached"))
        level = "disabled";
    // Without an icon the status itself is the only symbol, so the class carries the status
    // colour; with one, the status becomes a small badge stacked over the icon.
    if (icon.empty()) {
        std::string cls = !level                            ? "status icon-success-circle success"
                          : std::string(level) == "error"   ? "status icon-error-circle error"
                          : std::string(level) == "warning" ? "status icon-warning-circle warning"
                                                            : "status icon-minus-circle disabled";
        return "<i class=\"" + cls + "\"></i>";
    }
    std::string badge = !level                            ? "icon-check-circle success"
                        : std::string(level) == "error"   ? "icon-error-circle error"
                        : std::string(level) == "warning" ? "icon-warning-circle warning"
                                                          : "icon-minus-circle disabled";
    // The filters pass this string through templates::safe as finished markup, so the icon name,
    // which a template may supply, has to be escaped here. The badge comes from the fixed texts
    // above.
    return "<span class=\"icon-stack\"><i class=\"" + templates::escape_html(icon) +
           " status icon-stack-1x\"></i><i class=\"" + badge + " badge icon-stack-2x\"></i></span>";
}

std::string event_status_icon(const Value& event) {
    // The two halves are independent: an event can be closed yet unacknowledged. A time that is
    // null or empty counts the same as one that is absent.
    const std::string state = present(event, "endTime") ? "icon-event-closed" : "icon-event-open";
    const std::string ack = present(event, "ackTime") ? "icon-check-circle acknowledged"
                                                      : "icon-warning-circle unacknowledged";
    return "<span class=\"icon-stack\"><i class=\"" + state +
           " status icon-stack-1x\"></i><i class=\"" + ack + " badge icon-stack-2x\"></i></span>";
}

templates::Library base_extras() {
    templates::Library lib;
    // Merges the health values straight into the page's context instead of printing anything, so
    // the tag must run before the markup that reads them. Without a request the context is left as
    // it was.
    lib.context_tag("get_overall_health", [](Context& ctx, const TagArgs&) {
        if (const http::Request* r = request_of(ctx)) ctx.update(gethealthcontext(*r));
    });
    lib.context_tag("get_self_update_status", [](Context& ctx, const TagArgs&) {
        if (const http::Request* r = request_of(ctx)) ctx.update(getselfupdatecontext(*r));
    });
    lib.inclusion_tag(
        "refresh_page", "refresh_page.html",
        [](Context& ctx, const TagArgs& a) -> Value {
            const auto spinner = as_whole(a.get(2, "spinner", 0));
            // Reduces the argument to 1 or "": the number 1 and the text "1" turn the spinner
            // check on, while other numbers, and texts that are not whole numbers, turn it off.
            return {{"refresh_section_id", a.get(0, "section_id")},
                    {"refresh_url_name", route_url(ctx, a.get(1, "route"))},
                    {"check_spinner", spinner && *spinner == 1 ? Value(1) : Value("")}};
        },
        IncludeContext::Page);
    lib.inclusion_tag("render_refresh_without_chart", "refresh_without_chart.html",
                      [](Context&, const TagArgs& a) -> Value {
                          return {{"html_stage_id", a.get(0, "stage_id")},
                                  {"html_partial_to_refresh", a.get(1, "partial")}};
                      });
    // Names the value's type in the Python manner, which is what templates compare against;
    // changing one of these texts silently changes which branch a template takes.
    lib.filter("object_class_name",
               [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
                   switch (v.type()) {
                       case Value::value_t::object:
                           return "dict";
                       case Value::value_t::array:
                           return "list";
                       case Value::value_t::string:
                           return "str";
                       case Value::value_t::boolean:
                           return "bool";
                       case Value::value_t::number_float:
                           return "float";
                       case Value::value_t::null:
                           return "NoneType";
                       // Signed and unsigned integers are separate JSON types and both land here.
                       default:
                           return "int";
                   }
               });
    return lib;
}

templates::Library common_utils() {
    templates::Library lib;
    lib.filter("concatenate",
               [](const Value& v, const std::optional<Value>& arg, const Context&) -> Value {
                   // Null on either side counts as empty text, so joining null and "abc" gives
                   // "abc".
                   return text(v) + (arg ? text(*arg) : "");
               });
    lib.filter("format_duration",
               [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
                   // Stays 0 for input that can't be read as a number, such as null or the text
                   // "1.5", and so ends in the "Unknown" answer along with zero and negative
                   // durations. A float of 0.9 is floored to 0 and is "Unknown" too.
                   long long seconds = 0;
                   if (v.is_number_float())
                       seconds = static_cast<long long>(std::floor(v.get<double>()));
                   else if (auto w = as_whole(v))
                       seconds = *w;
                   if (seconds <= 0) return "Unknown";
                   return utils::format_duration(seconds);
               });
    lib.filter("get_item",
               [](const Value& v, const std::optional<Value>& arg, const Context&) -> Value {
                   if (!v.is_object() || !arg) return "";
                   // JSON object keys are strings, so the argument is turned into text first; this
                   // lets a template look up a numeric id in a map such as
                   // group_id_to_userrole_map.
                   auto it = v.find(text(*arg));
                   return it == v.end() ? Value("") : *it;
               });
    lib.inclusion_tag("render_page_messages", "page_messages.html",
                      [](Context&, const TagArgs& a) -> Value {
                          return {{"messages", a.get(0, "messages", Value::array())}};
                      });
    return lib;
}

// One field of a page object: its verbose name, its value and, for a relation whose value
// has one, the value's address. An object is either the record context of the model pages
// ({"fields": [{"name", "label", "value", "url"}, ...]}) or a plain object of values naming its
// model under "_model" ("app.Model"); a plain object without a model names its fields after
// its keys. A relation's value given as an object shows its "name" and links to its "url".
struct DetailField {
    // Kept as found, not in title case; the tags apply title_case when they build their label.
    std::string verbose;
    Value value;
    std::string url;
};

// Finds one field in either object shape and throws std::runtime_error if it isn't there. The
// three tags that show a field's own name or value by way of its record all go through here, so a
// new object shape needs support in this one place.
DetailField detail_field(const Value& object, const std::string& name) {
    const std::string missing = "The object has no field named '" + name + "'.";
    if (!object.is_object()) throw std::runtime_error(missing);
    // An array under "fields" alone decides that this is a record context. From then on only its
    // entries are searched, and the object's other keys are not a fallback.
    if (auto fields = object.find("fields"); fields != object.end() && fields->is_array()) {
        for (const auto& f : *fields) {
            // The type test guards value(), which throws on anything but an object. The first
            // entry with the name wins if there are several.
            if (!f.is_object() || text(f.value("name", Value(""))) != name) continue;
            return {text(f.value("label", Value(""))), f.value("value", Value("")),
                    text(f.value("url", Value("")))};
        }
        throw std::runtime_error(missing);
    }
    auto it = object.find(name);
    if (it == object.end()) throw std::runtime_error(missing);
    // Starts with a label made from the key and no address; the model lookup below can only
    // improve on it, so an unknown model name is no error.
    DetailField out{framework::forms::pretty_name(name), *it, ""};
    bool relation = false;
    if (auto model = object.find("_model"); model != object.end() && model->is_string()) {
        const auto* meta = framework::db::ModelRegistry::instance().find(model->get<std::string>());
        if (const auto* f = meta ? meta->field(name) : nullptr) {
            // An empty verbose name must not wipe out the label already made from the key.
            if (!f->verbose_name().empty()) out.verbose = f->verbose_name();
            relation = f->is_relation();
        }
    }
    // Unfolds an object value into name and address only when it is known to be a relation, or
    // when no model is named that could say otherwise. Without "_model", a value {"name": "Gate",
    // "url": "/c/7"} shows "Gate" linked to "/c/7". With a "_model" whose field is not a relation,
    // the object is passed on whole.
    if (it->is_object() && (relation || !object.contains("_model"))) {
        out.value = it->value("name", Value(""));
        out.url = text(it->value("url", Value("")));
    }
    return out;
}

templates::Library detail_extras() {
    templates::Library lib;
    lib.inclusion_tag("render_field", "detail_field.html", [](Context&, const TagArgs& a) -> Value {
        DetailField f = detail_field(a.get(0, "object"), text(a.get(1, "field")));
        return {{"label", title_case(f.verbose)}, {"field", f.value}, {"url", f.url}};
    });
    lib.inclusion_tag(
        "render_field_with_label", "detail_field.html", [](Context&, const TagArgs& a) -> Value {
            // The field is still looked up although its own label is discarded, so a missing field
            // fails here just as in render_field.
            DetailField f = detail_field(a.get(0, "object"), text(a.get(1, "field")));
            return {
                {"label", title_case(text(a.get(2, "label")))}, {"field", f.value}, {"url", f.url}};
        });
    lib.simple_tag("get_verbose_field_name", [](Context&, const TagArgs& a) -> Value {
        return title_case(detail_field(a.get(0, "object"), text(a.get(1, "field"))).verbose);
    });
    // Shared shape for a value the template already holds: no object is read, so nothing here
    // throws for a missing field. The id lets the fragment mark the element.
    auto with_value = [](Context&, const TagArgs& a) -> Value {
        return {{"label", title_case(text(a.get(1, "label")))},
                {"field", a.get(0, "value")},
                {"id", a.get(2, "id", "")}};
    };
    lib.inclusion_tag("render_field_with_value", "detail_field.html", with_value);
    lib.inclusion_tag("render_field_with_value_and_url", "detail_field.html",
                      [](Context&, const TagArgs& a) -> Value {
                          return {{"label", title_case(text(a.get(1, "label")))},
                                  {"field", a.get(0, "value")},
                                  {"url", a.get(2, "url", "")}};
                      });
    lib.inclusion_tag("render_field_with_ellipsis", "detail_field.html",
                      [](Context&, const TagArgs& a) -> Value {
                          Value value = a.get(0, "value");
                          // Shows a dash in place of any value that isn't truthy, so the row never
                          // looks blank.
                          return {{"label", title_case(text(a.get(1, "label")))},
                                  {"field", templates::truthy(value) ? value : Value("-")},
                                  {"id", a.get(2, "id", "")},
                                  {"ellipsis", true}};
                      });
    lib.inclusion_tag(
        "render_field_external_url", "detail_field.html", [](Context&, const TagArgs& a) -> Value {
            Value object = a.get(0, "object");
            const std::string name = text(a.get(1, "field"));
            const std::string address = text(a.get(3, "address", ""));
            return {
                {"label", title_case(text(a.get(2, "label")))},
                {"field", object.is_object() && object.contains(name) ? object[name] : Value("")},
                {"url", address.empty() ? "" : "http://" + address}};
        });
    lib.inclusion_tag(
        "render_title", "titlepanel.html",
        [](Context&, const TagArgs& a) -> Value {
            return {{"name", a.get(0, "name")},
                    {"edit_url", a.get(1, "edit_url", "")},
                    {"remove_url", a.get(2, "remove_url", "")},
                    {"manage_url", a.get(3, "manage_url", "")},
                    {"unmanage_url", a.get(4, "unmanage_url", "")},
                    {"download_url", a.get(5, "download_url", "")},
                    {"download_tooltip", a.get(6, "download_tooltip", "")},
                    {"secondary_name", a.get(7, "secondary_name", "")}};
        },
        IncludeContext::Page);
    lib.inclusion_tag("render_comment", "comment.html", [](Context&, const TagArgs& a) -> Value {
        return {{"created_date", a.get(0, "created_date")},
                {"user", a.get(1, "user")},
                {"comment", a.get(2, "comment")}};
    });
    // Takes a variable name and a body: the first function runs on rendering, the second checks
    // the tag's words.
    lib.block_tag(
        "captureas", "endcaptureas",
        [](Context& ctx, const TagArgs& a, const std::function<std::string()>& body) {
            // The body is rendered here, once, and kept as finished markup under the given name.
            // The empty string returned below means the block prints nothing where it stands.
            ctx.set(a.bits.at(0), templates::safe(body()));
            return std::string();
        },
        [](const std::vector<std::string>& bits) {
            // The renderer above takes the name with bits.at(0) and depends on this check; without
            // it an empty tag would fail with a bare range error instead of this message.
            if (bits.empty()) throw std::runtime_error(CAPTUREAS_NAME_ERROR);
        });
    return lib;
}

templates::Library inspection_extras() {
    templates::Library lib;
    lib.filter("get_status_border_color",
               [](const Value& v, const std::optional<Value>&, const Context&) -> Value {
                   // Must precede the number test: as_whole also rejects null and "", and they
                   // would then get no class instead of the warning one.
                   if (v.is_null() || (v.is_string() && v.get<std::string>().empty()))
                       return "warning-status-border";
                   const auto id = as_whole(v);
                   if (!id) return "";
                   // The id may come as a number or as text, so 2 and "2" both give the bad
                   // border. An id outside 1 to 4 gets no class.
                   switch (*id) {
                       case 4:
                           return "warning-status-border";
                       case 2:
                           return "bad-status-border";
                       case 1:
                       case 3:
                           return "good-status-border";
                       default:
                           return "";
                   }
               });
    // Error outranks warning, and a warning alone gives no class, leaving the fragment's default
    // look. The detached flag plays no part here, unlike in status_icon. Both entries below copy
    // this function, since they outlive the call that builds the library.
    auto status_color = [](const Value& status) -> std::string {
        if (flag(status, "isError")) return "bad-status";
        if (!flag(status, "isWarning")) return "good-status";
        return "";
    };
    lib.filter("get_status_color",
               [status_color](const Value& v, const std::optional<Value>&, const Context&) {
                   return Value(status_color(v));
               });
    lib.inclusion_tag(
        "render_status_button", "statusbutton.html",
        [status_color](Context&, const TagArgs& a) -> Value {
            Value status = a.get(0, "status");
            const Value id = field_member(status, "id");
            const std::string given_id = text(a.get(1, "button_id", ""));
            const std::string label = text(a.get(2, "button_label", ""));
            // An explicit button id wins; otherwise one is derived from the status, so a status
            // with id 7 gives "id_7". The label falls back to the status name in the same way.
            return {{"id", given_id.empty() ? "id_" + text(id) : given_id},
                    {"button_class", status_color(status)},
                    {"button_value", id},
                    {"button_label", label.empty() ? field_member(status, "name") : Value(label)}};
        });
    return lib;
}

templates::Library list_extras() {
    templates::Library lib;
    lib.inclusion_tag("render_refresh_with_url_params", "zqControls/refresh.html",
                      [](Context& ctx, const TagArgs& a) -> Value {
                          const std::string target = text(a.get(1, "route"));
                          std::string url = route_url(ctx, target);
                          // The argument may be a route name or an address: what doesn't resolve
                          // as a route is used unchanged.
                          if (url.empty()) url = target;
                          return {{"refresh_location", url},
                                  {"html_stage_id", a.get(0, "stage_id")},
                                  {"check_spinner", a.get(2, "spinner", 1)},
                                  {"reflow_tag", a.get(3, "reflow_tag", "")}};
                      });
    lib.inclusion_tag(
        "render_list_title", "listtitlepanel.html",
        [](Context& ctx, const TagArgs& a) -> Value {
            // The parameters are joined on only when there is an edit address, so that parameters
            // given alone don't produce a link of just "?" and text.
            const std::string edit = text(a.get(1, "edit_url", ""));
            const std::string params = text(a.get(2, "edit_params", ""));
            // Read from the page's context rather than passed as an argument; pages that set no
            // such form get "".
            const Value* prefs = ctx.find("list_preferences_form");
            return {{"name", a.get(0, "name")},
                    {"edit_url", edit.empty() ? "" : edit + "?" + params},
                    {"delete_url", a.get(3, "delete_url", "")},
                    {"item_count", a.get(4, "item_count", 0)},
                    {"acknowledge_url", a.get(5, "acknowledge_url", "")},
                    {"add_url", a.get(6, "add_url", "")},
                    {"add_id", a.get(7, "add_id", "")},
                    {"add_title", a.get(8, "add_title", "")},
                    {"list_preferences_form", prefs ? *prefs : Value("")}};
        },
        IncludeContext::Page);
    lib.filter("next_item", [](const Value& v, const std::optional<Value>& pos, const Context&) {
        return neighbour(v, pos, 1);
    });
    // At position 0 this gives the last element, because neighbour counts negative targets from
    // the end; a template that wants nothing before the first row has to test the position itself.
    lib.filter("previous_item", [](const Value& v, const std::optional<Value>& pos,
                                   const Context&) { return neighbour(v, pos, -1); });
    lib.filter("get_status_icon",
               [](const Value& v, const std::optional<Value>& icon, const Context&) {
                   return templates::safe(status_icon(v, icon ? text(*icon) : ""));
               });
    // Three filters that differ only in the icon. Each lambda owns a std::string copy of its icon,
    // because it is called long after this loop has ended.
    for (auto [name, icon] : {std::pair{"get_camera_status_icon", "icon-video-cam"},
                              std::pair{"get_server_status_icon", "icon-server"},
                              std::pair{"get_webservice_status_icon", "icon-webservice"}})
        lib.filter(name, [icon = std::string(icon)](const Value& v, const std::optional<Value>&,
                                                    const Context&) {
            return templates::safe(status_icon(v, icon));
        });
    lib.filter("get_event_status_icon",
               [](const Value& v, const std::optional<Value>&, const Context&) {
                   return templates::safe(event_status_icon(v));
               });
    return lib;
}

templates::Library table_extras() {
    templates::Library lib;
    lib.inclusion_tag("render_table_header", "table_header.html",
                      [](Context& ctx, const TagArgs& a) -> Value {
                          const std::string target = text(a.get(5, "url", ""));
                          std::string url = route_url(ctx, target);
                          // Same rule as in render_refresh_with_url_params: a route name if it
                          // resolves, otherwise the text as given.
                          if (url.empty()) url = target;
                          return {{"title", a.get(0, "title")},
                                  {"js_refresher", a.get(1, "js_refresher")},
                                  {"start", a.get(2, "start")},
                                  {"end", a.get(3, "end")},
                                  {"count", a.get(4, "count")},
                                  {"url", url},
                                  {"with_chart", a.get(6, "with_chart", false)}};
                      });
    return lib;
}

templates::Library user_role_extras() {
    templates::Library lib;
    lib.inclusion_tag(
        "render_privileges", "server/userroles/privileges.html",
        [](Context&, const TagArgs& a) -> Value {
            const Value role = a.get(0, "role");
            // Per name in the group's order: (verbose name in title case, value) of the set ones.
            auto set_ones = [&](const std::vector<std::string>& names) {
                Value out = Value::array();
                for (const auto& name : names) {
                    // Privileges that are absent or off are left out, so a role with none set
                    // gives empty lists. A role that isn't an object does too.
                    if (!role.is_object() || !role.contains(name) || !templates::truthy(role[name]))
                        continue;
                    // The table supplies the label only; the order comes from names. A name with
                    // no entry in the table adds nothing.
                    for (const auto& info : organization::privilege_table())
                        if (name == info.name)
                            out.push_back(Value::array(
                                {organization::capitalize_words(info.label), role[name]}));
                }
                return out;
            };
            return {{"viewing_privilege_fields", set_ones(organization::viewing_privileges())},
                    {"searching_privilege_fields", set_ones(organization::searching_privileges())},
                    {"config_privilege_fields", set_ones(organization::config_privileges())}};
        });
    lib.inclusion_tag(
        "render_memberships", "organization/memberships.html",
        [](Context&, const TagArgs& a) -> Value {
            const Value group = a.get(0, "group");
            // The group may be given as an object with an "id" or as the bare id. Anything that
            // yields no whole number leaves the group list empty without querying.
            const auto id = as_whole(group.is_object() ? group.value("id", Value()) : group);
            Value groups = Value::array();
            if (id) {
                namespace fdb = framework::db;
                auto top = fdb::objects<organization::EnterpriseGroup>()
                               .filter("id", fdb::Value(std::int64_t{*id}))
                               .first();
                // An id that matches no group is no error and also leaves the list empty.
                if (top)
                    for (const auto& g : top->get_descendants().all())
                        groups.push_back(
                            {{"id", g.id},
                             {"name", g.name},
                             {"level", g.level},
                             {"parent_id", g.parent_id ? Value(*g.parent_id) : Value(nullptr)}});
            }
            // Maps each group id, as text, to the user's role there, so the template can match
            // roles to the groups listed above. A membership with group_id 3 is stored under "3".
            Value roles = Value::object();
            const Value memberships = a.get(1, "memberships", Value::array());
            if (memberships.is_array())
                for (const auto& m : memberships) {
                    if (!m.is_object()) continue;
                    // Accepts both forms of a membership: "group_id" is preferred and "group" is
                    // the fallback, as "userRole" is before "userRole_id" below.
                    const auto group_id = as_whole(
                        m.contains("group_id") ? m["group_id"] : m.value("group", Value()));
                    // A membership without a usable group id has no key to be stored under and is
                    // skipped. If two memberships name the same group, the later one replaces the
                    // earlier.
                    if (!group_id) continue;
                    roles[std::to_string(*group_id)] =
                        m.contains("userRole") ? m["userRole"] : m.value("userRole_id", Value());
                }
            return {{"groups", groups}, {"group_id_to_userrole_map", roles}};
        });
    return lib;
}

// The names are the ones templates load the libraries by, so renaming one here breaks every
// template that loads it. A new library has to be added here to be reachable.
void add_tag_libraries(templates::Engine& engine) {
    engine.add_library("base_extras", base_extras());
    engine.add_library("common_utils", common_utils());
    engine.add_library("detail_extras", detail_extras());
    engine.add_library("inspection_extras", inspection_extras());
    engine.add_library("list_extras", list_extras());
    engine.add_library("table_extras", table_extras());
    engine.add_library("user_role_extras", user_role_extras());
}

}  // namespace kestrane::dashboard
