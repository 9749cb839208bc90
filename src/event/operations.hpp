// What users do with events and their own alerts, written once for every event kind: comments,
// history entries and acknowledgement over REST; acknowledgement, bulk acknowledgement, dashboard
// alert delete and undo from pages. Each operation is a template over the concrete models of a
// kind (event, alert, comment, history); the kinds' viewsets and pages call them.
//
// Every lookup is narrowed by the declared row scope of the kind's event model: an event the user
// may not see is answered exactly as one that does not exist. The REST operations are declared
// actions that a kind's event viewset adds in one line (event_actions); request bodies and the
// "fields" parameter are read as the REST layer reads them. Page operations change state only on
// POST (the CSRF middleware checks the token); a GET answers the framework's confirmation page,
// which posts back to the same address, query string included.
//
// Stateless: safe to call from every request thread. The dashboard hook is set at start-up.
#pragma once

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "comment/comments.hpp"
#include "event/bases.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/keys.hpp"
#include "framework/http/middleware.hpp"
#include "framework/rest/page.hpp"
#include "framework/rest/router.hpp"
#include "framework/rest/viewsets.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "framework/tables/tables.hpp"
#include "framework/templates/text.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"

namespace kestrane::event {

namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace tables = kestrane::framework::tables;
using json = rest::json;  // ordered: answers keep their declared member order

// The history action types.
inline constexpr const char* kViewed = "Viewed";
inline constexpr const char* kComment = "Comment";
inline constexpr const char* kAcknowledged = "Acknowledged";
inline constexpr const char* kUnacknowledged = "Unacknowledged";

// ---- shared helpers ----

// The 400 answer for an event that is missing or not visible.
rest::ApiError no_event(const std::string& identifier);
// `text` with a capital first letter and the rest in lower case.
std::string capitalize(const std::string& text);
bool is_history_action(const std::string& action);

// The events of kind E before any scope: every event but those of removed sources. A kind whose
// default manager hides more than its scope does (events of removed sources) declares that as
// `static db::Q live_source_condition()`. What a kind's event viewset serves: its base narrows
// the rows by the declared scope of E itself, so the query never narrows them a second time.
template <class E>
db::QuerySet<E> live_events() {
    db::QuerySet<E> qs;
    if constexpr (requires { E::live_source_condition(); })
        qs = qs.filter(E::live_source_condition());
    return qs;
}

// The events of kind E the request may see: the declared row scope of E (throws
// scope::MissingScope when the kind declared none), for handlers outside a viewset's base.
template <class E>
db::QuerySet<E> visible_events(const http::Request& request) {
    return framework::scope::scoped(request, live_events<E>());
}

template <class E>
std::optional<E> find_visible_event(const http::Request& request, const std::string& identifier) {
    auto id = framework::db::parse_key(identifier);
    if (!id) return std::nullopt;
    return visible_events<E>(request).filter("id", db::Value(*id)).first();
}

// add_history_entry: stores one history row (time now) for the user and event.
template <class H>
H add_history_entry(std::int64_t user_id, const std::string& action_type, std::int64_t event_id,
                    db::Database& d = db::Database::get()) {
    H h{};
    h.created = db::now();
    h.user_id = user_id;
    h.action_type = action_type;
    h.event_id = event_id;
    db::save(h, {}, d);
    return h;
}

// ---- REST operations ----

// The rows of `R` (comments or history) of the event whose user is not a removed user, oldest
// first. An event the user cannot see has none to show.
template <class E, class R>
http::Response list_rows_of_visible_event(
    http::Request& request, const std::shared_ptr<const rest::ModelSerializer>& serializer,
    const std::string& identifier) {
    organization::acting_user(request);
    auto event = find_visible_event<E>(request, identifier);
    auto shown = rest::fields_of(request, serializer);
    if (!event) return http::Response::json(json::array());
    // What the shown fields read of related rows (the author's slug) comes with the rows, so
    // the answer costs the same statements however many rows it has.
    std::vector<std::string> select, prefetch;
    shown.related_paths(select, prefetch);
    auto fetched = db::QuerySet<R>()
                       .filter("event", db::Value(event->id))
                       .filter("user__removalDate__isnull", db::Value(true))
                       .order_by({"created", "id"})
                       .select_related(select)
                       .prefetch_related(prefetch)
                       .fetch();
    shown.set_related(&fetched.related);
    return http::Response::json(shown.data(fetched.rows));
}

// A page of the rows of `R` (comments or history) of the event among `events` with the key
// `key` whose users are not removed, oldest first, through `serializer` narrowed to the
// request's `fields`; an empty page for a key that names no such event. The event's rows are a
// sub-select of the page's one statement (with its count).
template <class R, class E>
http::Response rows_of_event(http::Request& request, db::QuerySet<E> events, const std::string& key,
                             const std::shared_ptr<const rest::ModelSerializer>& serializer) {
    const auto id = framework::db::parse_key(key);
    events = events.filter("id", db::Value(id ? *id : std::int64_t{0}));
    db::QuerySet<R> rows = db::QuerySet<R>()
                               .filter("event__in", db::select_of(events.core()))
                               .filter("user__removalDate__isnull", db::Value(true))
                               .order_by({"created", "id"});
    return http::Response::json(rest::page_of(request, rows.core(), serializer));
}

// The comments of the event whose author is not a removed user, oldest first. An event the user
// cannot see has no comments to show.
template <class E, class C>
http::Response get_event_comments(http::Request& request,
                                  const std::shared_ptr<const rest::ModelSerializer>& serializer,
                                  const std::string& identifier) {
    return list_rows_of_visible_event<E, C>(request, serializer, identifier);
}

// Stores the posted `comment` with a "Comment" history row; 201 with the comment.
template <class E, class C, class H>
http::Response add_event_comments(http::Request& request,
                                  const std::shared_ptr<const rest::ModelSerializer>& serializer,
                                  const std::string& identifier) {
    auto user = organization::acting_user(request);
    auto event = find_visible_event<E>(request, identifier);
    if (!event) throw no_event(identifier);
    json data = rest::request_data(request);
    if (!data.is_object() || !data.contains("comment") || !data["comment"].is_string() ||
        data["comment"].get<std::string>().empty())
        throw rest::ApiError::detail(400, "A comment must be provided via the comment field.");
    if (framework::text::utf8_characters(data["comment"].get_ref<const std::string&>()) >
        comment::MAX_COMMENT_LENGTH)
        throw rest::ApiError(
            400, json{{"comment", json::array({"Ensure this field has no more than " +
                                               std::to_string(comment::MAX_COMMENT_LENGTH) +
                                               " characters."})}});
    C comment = comment::create_comment<C>(data["comment"].get<std::string>(), user.id);
    comment.event_id = event->id;
    db::atomic([&] {
        db::save(comment);
        add_history_entry<H>(user.id, kComment, event->id);
    });
    return http::Response::json(rest::fields_of(request, serializer).data(comment), 201);
}

// The history rows of the event whose user is not a removed user, oldest first.
template <class E, class H>
http::Response get_event_history(http::Request& request,
                                 const std::shared_ptr<const rest::ModelSerializer>& serializer,
                                 const std::string& identifier) {
    return list_rows_of_visible_event<E, H>(request, serializer, identifier);
}

// Stores a history row of the posted `actionType` (case-insensitive); 201 with the row.
template <class E, class H>
http::Response add_event_history(http::Request& request,
                                 const std::shared_ptr<const rest::ModelSerializer>& serializer,
                                 const std::string& identifier) {
    auto user = organization::acting_user(request);
    auto event = find_visible_event<E>(request, identifier);
    if (!event) throw no_event(identifier);
    json data = rest::request_data(request);
    std::string action;
    if (data.is_object() && data.contains("actionType") && data["actionType"].is_string())
        action = capitalize(data["actionType"].get<std::string>());
    if (!is_history_action(action))
        throw rest::ApiError::detail(400,
                                     "A history entry must be provided via the actionType field.");
    H row = add_history_entry<H>(user.id, action, event->id);
    return http::Response::json(rest::fields_of(request, serializer).data(row), 201);
}

// How a kind keeps its acknowledgement: the event bases keep the time and the user (ackTime,
// ackUser); a kind whose records keep only the time (acktime) names its acknowledging user by
// its newest "Acknowledged" history row.
template <class E>
bool is_acknowledged(const E& event) {
    if constexpr (requires { event.ackTime; })
        return event.ackTime.has_value();
    else
        return event.acktime.has_value();
}
template <class E>
void set_acknowledgement(E& event, std::optional<db::DateTime> time, std::int64_t user_id) {
    if constexpr (requires { event.ackTime; }) {
        event.ackTime = time;
        event.ackUser_id = time ? std::optional<std::int64_t>(user_id) : std::nullopt;
    } else {
        event.acktime = time;
    }
}
template <class E>
std::vector<std::string> acknowledgement_fields() {
    if constexpr (requires(E e) { e.ackTime; })
        return {"ackTime", "ackUser"};
    else
        return {"acktime"};
}

// Acknowledges (`ack` true) or un-acknowledges (false) the event, with a history row when its
// state changes; 200 with the event.
template <class E, class H>
http::Response acknowledge_event(http::Request& request,
                                 const std::shared_ptr<const rest::ModelSerializer>& serializer,
                                 const std::string& identifier) {
    auto user = organization::acting_user(request);
    auto event = find_visible_event<E>(request, identifier);
    if (!event) throw no_event(identifier);
    json data = rest::request_data(request);
    if (!data.is_object() || !data.contains("ack") || !data["ack"].is_boolean())
        throw rest::ApiError::detail(400, "The ack field must be true or false.");
    const bool ack = data["ack"].get<bool>();
    if (ack != is_acknowledged(*event)) {
        set_acknowledgement(*event, ack ? std::optional<db::DateTime>(db::now()) : std::nullopt,
                            user.id);
        db::atomic([&] {
            db::save(*event, {.update_fields = acknowledgement_fields<E>()});
            sync_alert_state(E::meta(), {event->id});
            add_history_entry<H>(user.id, ack ? kAcknowledged : kUnacknowledged, event->id);
        });
    }
    return http::Response::json(rest::fields_of(request, serializer).data(*event));
}

// EventFilter: the REST filter of events. Kinds extend it with their own names.
template <class E>
rest::FilterOptions EventFilter(std::vector<rest::FilterName> extra = {}) {
    std::vector<rest::FilterName> names = {
        std::pair<std::string, std::string>{"ackUser", "ackUser__slug"},
        std::pair<std::string, std::string>{"server", "server__slug"},
        std::pair<std::string, std::string>{"group", "server__group"},
        std::string("ackTime"),
        std::string("startTime"),
        std::string("endTime"),
    };
    names.insert(names.end(), extra.begin(), extra.end());
    auto options = rest::make_filter_options(E::meta(), names);
    // Slugs and the time stamps are matched exactly; the group also by several identifiers and
    // by having none.
    for (auto& o : options) {
        if (o.name == "group")
            o.lookups = {"exact", "in", "isnull"};
        else if (o.name == "ackUser" || o.name == "server")
            o.lookups = {"exact"};
    }
    return options;
}

struct EventRestSerializers {
    std::shared_ptr<const rest::ModelSerializer> event;
    std::shared_ptr<const rest::ModelSerializer> comment;
    std::shared_ptr<const rest::ModelSerializer> history;
};

// The `comments` (GET, POST), `history` (GET, POST) and `acknowledge` (PUT) actions of an event
// viewset at "<prefix>/<id>/comments/", ".../history/" and ".../acknowledge/", routes
// "<basename>-comments", "<basename>-history", "<basename>-acknowledge"; any logged-in user. A
// kind's viewset adds them with `viewset.add_actions(event_actions<E, C, H>(serializers))`. Any
// key reaches them, so that an unreadable one is answered as a missing event (400).
template <class E, class C, class H>
std::vector<rest::ViewSetAction> event_actions(EventRestSerializers s) {
    auto action = [](const char* path) {
        rest::ViewSetAction a;
        a.path = path;
        a.lookup_converter = "str";
        a.permissions = {rest::IsAuthenticated()};
        return a;
    };
    // What the writes take, for the API document.
    auto body = [](const db::ModelMeta& meta, const std::string& name, const char* field,
                   json schema) {
        auto b = std::make_shared<rest::ModelSerializer>(meta, meta.model_name + name);
        b->fields({});
        b->takes(field, true, std::move(schema));
        return std::shared_ptr<const rest::ModelSerializer>(std::move(b));
    };
    auto comments = action("comments");
    comments.docs["POST"] = {
        .summary = "Adds a comment to the event.",
        .request_serializer = body(
            C::meta(), "Body", "comment",
            {{"type", "string"}, {"minLength", 1}, {"maxLength", comment::MAX_COMMENT_LENGTH}})};
    comments.methods["GET"] = [s](http::Request& r, const std::string& key) {
        return get_event_comments<E, C>(r, s.comment, key);
    };
    comments.methods["POST"] = [s](http::Request& r, const std::string& key) {
        return add_event_comments<E, C, H>(r, s.comment, key);
    };
    auto history = action("history");
    history.docs["POST"] = {.summary = "Adds a history entry to the event.",
                            .request_serializer = body(
                                H::meta(), "Body", "actionType",
                                {{"type", "string"}, {"description", "The action, in any case."}})};
    history.methods["GET"] = [s](http::Request& r, const std::string& key) {
        return get_event_history<E, H>(r, s.history, key);
    };
    history.methods["POST"] = [s](http::Request& r, const std::string& key) {
        return add_event_history<E, H>(r, s.history, key);
    };
    auto acknowledge = action("acknowledge");
    acknowledge.docs["PUT"] = {
        .summary = "Acknowledges (true) or un-acknowledges (false) the event.",
        .request_serializer = body(E::meta(), "AcknowledgeBody", "ack", {{"type", "boolean"}})};
    acknowledge.methods["PUT"] = [s](http::Request& r, const std::string& key) {
        return acknowledge_event<E, H>(r, s.event, key);
    };
    return {std::move(comments), std::move(history), std::move(acknowledge)};
}

// The actions above for a kind served without an event viewset of its own.
template <class E, class C, class H>
void register_event_actions(rest::ApiRouter& router, const std::string& prefix,
                            const std::string& basename, EventRestSerializers s) {
    router.register_actions(prefix, basename, event_actions<E, C, H>(std::move(s)));
}

// ---- page operations ----

// Where a page operation goes back to, the redirect there and the confirmation page a GET of a
// state-changing operation answers: the framework's (framework/views).
using framework::views::confirmation_page;
using framework::views::go_back_target;
using framework::views::redirect_back;
// The requesting page user; http::PermissionDenied without one (the pages' login check sends
// anonymous visitors to the login page before this).
organization::EnterpriseUser page_user(const http::Request& request);
using framework::views::page_logger;

// How a page operation goes back once it has acted: the answer for the request and the route
// to fall back to. redirect_back is the framework's rule (it also follows an address of this
// site given in full, cut to its path).
using GoBack = std::function<http::Response(http::Request& request, const std::string& fallback)>;
// The event pages' rule: back to the Referer only when it is a path on this site written
// without scheme or host (and not the operation's own address, whose GET is its confirmation
// page), otherwise to the fallback route; 400 {"detail": "Redirection Error!"} when no redirect
// can be built.
http::Response redirect_to_relative_referer(http::Request& request,
                                            const std::string& fallback_route);

// update_event: acknowledges the event at `ack_time` (or un-acknowledges it without one) for the
// requesting user with a history row, shows `message`, and goes back ("dashboard" by default).
// A missing or invisible event shows "Invalid event selected".
template <class E, class H>
http::Response update_event(http::Request& request, std::optional<E> event,
                            std::optional<db::DateTime> ack_time, const std::string& message,
                            const std::string& fallback_route = "dashboard",
                            const GoBack& go_back = GoBack(redirect_back)) {
    if (request.method != "POST")
        return confirmation_page(request,
                                 ack_time ? "Acknowledge this event?" : "Unacknowledge this event?",
                                 ack_time ? "Acknowledge" : "Unacknowledge");
    auto user = page_user(request);
    if (event && !visible_events<E>(request).filter("id", db::Value(event->id)).exists())
        event.reset();
    if (!event) {
        http::error(request, "Invalid event selected");
        return go_back(request, fallback_route);
    }
    event->ackTime = ack_time;
    event->ackUser_id = ack_time ? std::optional<std::int64_t>(user.id) : std::nullopt;
    db::atomic([&] {
        db::save(*event, {.update_fields = {"ackTime", "ackUser"}});
        sync_alert_state(E::meta(), {event->id});
        add_history_entry<H>(user.id, ack_time ? kAcknowledged : kUnacknowledged, event->id);
    });
    http::success(request, message);
    return go_back(request, fallback_route);
}

// bulk_acknowledge_events over an untyped query of events: one UPDATE setting ackTime (now) and
// ackUser (the requesting user) on every row, no history rows. Returns the rows changed. For a
// kind whose alerts keep their event's state, the events are chosen first and changed by
// identifier, their alerts in the same transaction (the query may no longer hold them once
// acknowledged).
long long bulk_acknowledge_rows(const db::QueryCore& events, http::Request& request);

// bulk_acknowledge_events: acknowledges every event of the query at once (see
// bulk_acknowledge_rows) and reports it: "No events to acknowledge" (warning) when nothing was
// selected, "Successfully acknowledged N events", or "Failed to acknowledge all items" (warning).
template <class E>
long long bulk_acknowledge_events(const db::QuerySet<E>& events, http::Request& request) {
    return bulk_acknowledge_rows(events.core(), request);
}

// get_events_from_alerts: the visible events of kind E that one of the alerts is for. Reads the
// alerts' event identifiers once, so that what it returns narrows events by their own columns.
template <class E, class A>
db::QuerySet<E> get_events_from_alerts(http::Request& request, const db::QuerySet<A>& alerts) {
    page_user(request);
    std::vector<db::Value> ids;
    for (const auto& row : alerts.values({"event"})) ids.push_back(row.front().second);
    return visible_events<E>(request).filter("id__in", ids);
}

// acknowledge_dashboard_alerts: when there are alerts, acknowledges their visible events with
// bulk_acknowledge_events.
template <class E, class A>
void acknowledge_dashboard_alerts(http::Request& request, const db::QuerySet<A>& alerts) {
    if (!alerts.exists()) return;
    bulk_acknowledge_events(get_events_from_alerts<E>(request, alerts), request);
}

// What the dashboard currently shows of an alert kind for the request's user (the dashboard
// module's preference-aware selection), as a condition on that alert model. Filled by the
// dashboard module at start-up.
using DashboardAlertsHook =
    std::function<db::Q(http::Request& request, const db::ModelMeta& alert_model)>;
void set_dashboard_alerts_hook(DashboardAlertsHook hook);
// The condition of the hook; throws std::logic_error when no dashboard module filled it.
db::Q dashboard_alerts_condition(http::Request& request, const db::ModelMeta& alert_model);

// The form of the removal time in undo links: "%Y-%m-%d %H:%M:%S", in UTC like every stored time.
std::string format_removal_date(db::DateTime t);
// Reads that form (UTC); nothing for anything else.
std::optional<db::DateTime> parse_removal_date(const std::string& text);
// "Successfully deleted N alert(s) (<a href="UNDO?removalDate=TIME">undo</a>)", the address and
// time escaped for HTML.
std::string deleted_alerts_message(long long count, const std::string& undo_url,
                                   const std::string& removal_date);

// delete_dashboard_alerts: removes, with one removal time to the second, the user's alerts of
// kind A that the dashboard shows, and shows the message with its undo link to `undo_route`.
// `now` is the removal time (the current time by default). Returns the alerts removed.
template <class A>
long long delete_dashboard_alerts(http::Request& request, const std::string& undo_route,
                                  std::optional<db::DateTime> now = std::nullopt) {
    auto alerts = db::QuerySet<A>().filter(dashboard_alerts_condition(request, A::meta()));
    const db::DateTime t = std::chrono::floor<std::chrono::seconds>(now ? *now : db::now());
    const long long n = alerts.update({{"removalDate", db::Value(t)}});
    if (n > 0)
        http::success(
            request,
            deleted_alerts_message(n, request.app->reverse(undo_route), format_removal_date(t)),
            "safe");
    return n;
}

// undo_delete_dashboard_alerts: restores the user's alerts of kind A removed from the time of
// the `removalDate` query parameter up to one second later (both included). A missing or
// unreadable time restores nothing and shows a warning. Returns the alerts restored.
template <class A>
long long undo_delete_dashboard_alerts(http::Request& request) {
    auto user = page_user(request);
    auto t = parse_removal_date(request.GET.get_or("removalDate", ""));
    if (!t) {
        http::warning(request, "The undo link does not name a removal time.");
        return 0;
    }
    return db::QuerySet<A>()
        .filter("user", db::Value(user.id))
        .filter("removalDate__gte", db::Value(*t))
        .filter("removalDate__lte", db::Value(*t + std::chrono::seconds(1)))
        .update({{"removalDate", db::Value()}});
}

// The list query of an event list page: the user's visible events of the kind narrowed by the
// page's display type.
template <class E>
db::QueryCore event_list_rows(const tables::ReportListView& list, http::Request& request) {
    page_user(request);
    json type = list.get_display_type(request);
    std::int64_t display_type = type.is_number_integer() ? type.get<std::int64_t>() : 1;
    return update_queryset_for_event_display_type(visible_events<E>(request), display_type).core();
}

// The list query of an alert list page: the user's own live alerts of the kind narrowed by the
// page's display type.
template <class A>
db::QueryCore alert_list_rows(const tables::ReportListView& list, http::Request& request) {
    auto user = page_user(request);
    json type = list.get_display_type(request);
    std::int64_t display_type = type.is_number_integer() ? type.get<std::int64_t>() : 1;
    auto own = db::QuerySet<A>().live().filter("user", db::Value(user.id));
    return update_queryset_for_alert_display_type(own, display_type).core();
}

// BulkAcknowledgeEventTableMixin: acknowledges every unacknowledged event that the list page's
// current filters (from the query string) select, then goes back (the list page by default).
template <class E>
struct BulkAcknowledgeEventTableMixin {
    std::shared_ptr<const tables::ReportListView> list;
    GoBack go_back = redirect_back;
    http::Response handle(http::Request& request) const {
        if (request.method != "POST")
            return confirmation_page(request, "Acknowledge every event of this list?",
                                     "Acknowledge all");
        db::QueryCore rows = list->get_table_data(request);
        rows.add(db::Q("ackTime__isnull", db::Value(true)));
        bulk_acknowledge_rows(rows, request);
        return go_back(request, list->success_url);
    }
};

// BulkAcknowledgeAlertTableMixin: acknowledges the visible events of the alerts that the list
// page's filters select whose event is not acknowledged, each event once.
template <class E, class A>
struct BulkAcknowledgeAlertTableMixin {
    std::shared_ptr<const tables::ReportListView> list;
    GoBack go_back = redirect_back;
    http::Response handle(http::Request& request) const {
        if (request.method != "POST")
            return confirmation_page(request, "Acknowledge the events of every alert of this list?",
                                     "Acknowledge all");
        db::QuerySet<A> alerts = db::QuerySet<A>().filter(list->get_table_data(request).where());
        alerts = alerts.filter("event__ackTime__isnull", db::Value(true));
        if (!alerts.exists())
            http::warning(request, "No events to acknowledge");
        else
            bulk_acknowledge_events(get_events_from_alerts<E>(request, alerts), request);
        return go_back(request, list->success_url);
    }
};

}  // namespace kestrane::event
