// The page actions every event kind offers on one row and on the dashboard: acknowledging and
// unacknowledging one event, deleting one alert with its undo, and the dashboard's acknowledge,
// delete and undo of the user's alerts. Each is a page of the kind's alert pages (an ExtraPage):
// a GET answers the confirmation page and changes nothing; a POST, which carries the CSRF token,
// acts and goes back to a relative Referer, else to the dashboard (redirect_to_relative_referer).
//
// The declarations are plain values; their handlers run on any request thread.
#pragma once

#include <cctype>
#include <string>
#include <vector>

#include "api/api.hpp"
#include "event/operations.hpp"
#include "event/tables.hpp"
#include "framework/templates/value.hpp"

namespace kestrane::event {

// The kind's own texts.
struct EventActionTexts {
    std::string acknowledged;    // "Event successfully acknowledged"
    std::string unacknowledged;  // "Event successfully unacknowledged"
    std::string deleted_alert;   // "Successfully deleted camera alert" (the undo link follows)
};

namespace detail {

// The route name of a kind's page: `before`, the kind ("camera") and `after`.
inline std::string named(const std::string& before, const std::string& kind,
                         const std::string& after) {
    return before + kind + after;
}

// The requesting user's alert of kind A with the slug among the live (`removed` false) or the
// removed ones.
template <class A>
db::QuerySet<A> own_alert(const http::Request& request, bool removed) {
    auto user = page_user(request);
    auto rows = db::QuerySet<A>()
                    .filter("user", db::Value(user.id))
                    .filter("slug", db::Value(request.params.at("slug")));
    return removed ? rows.deleted() : rows.live();
}

}  // namespace detail

// The pages of the actions above for kind "<kind>" ("camera", "server"): "acknowledge<kind>event/"
// and "unacknowledge<kind>event/" with the event's id, "delete<kind>alert/" and
// "undodelete<kind>alert/" with the alert's slug, "acknowledgedashboard<kind>alerts/",
// "deletedashboard<kind>alerts/" and "undodeletedashboard<kind>alerts/", each under the route
// name of its address without slashes.
//
// - "<kind>event/" and the event's id (route "<kind>eventdetail") is the single event's page of
//   the single-page application.
// - An event is looked up among the user's visible events (events of removed sources are not);
//   one that is not found changes nothing and shows "Invalid event selected".
// - Deleting an alert removes the user's live alert with the slug and shows `deleted_alert`
//   with an undo link; when the user has no such alert it shows a warning instead. The undo
//   restores the user's removed alert with the slug.
// - The dashboard's acknowledge takes the user's alerts whose event is not acknowledged
//   (removed ones included) and acknowledges their visible events; its delete removes the
//   alerts the dashboard shows. Both answer an empty 200. Its undo restores the user's alerts
//   removed in the second of "removalDate".
template <class E, class A, class H>
std::vector<framework::views::ExtraPage> event_action_pages(const std::string& kind,
                                                            EventActionTexts texts) {
    using framework::views::ExtraPage;
    using framework::views::ModelPages;
    const std::string event_key = "<str:pk>/", alert_key = "<str:slug>/";
    auto acknowledge = [texts](bool ack) {
        return [texts, ack](const ModelPages&, http::Request& r) {
            std::optional<E> event;
            if (r.method == "POST") event = find_visible_event<E>(r, r.params.at("pk"));
            return update_event<E, H>(r, event,
                                      ack ? std::optional<db::DateTime>(db::now()) : std::nullopt,
                                      ack ? texts.acknowledged : texts.unacknowledged, "dashboard",
                                      redirect_to_relative_referer);
        };
    };
    std::vector<ExtraPage> pages;
    // The single event's page is drawn by the single-page application.
    pages.push_back({.address = kind + "event/<int:pk>",
                     .route = detail::named("", kind, "eventdetail"),
                     .handle = [](const ModelPages&, http::Request& r) {
                         return api::single_page_application(r);
                     }});
    pages.push_back({.address = "acknowledge" + kind + "event/" + event_key,
                     .route = detail::named("acknowledge", kind, "event"),
                     .handle = acknowledge(true)});
    pages.push_back({.address = "unacknowledge" + kind + "event/" + event_key,
                     .route = detail::named("unacknowledge", kind, "event"),
                     .handle = acknowledge(false)});
    const std::string undo_route = detail::named("undodelete", kind, "alert");
    pages.push_back(
        {.address = "delete" + kind + "alert/" + alert_key,
         .route = detail::named("delete", kind, "alert"),
         .handle = [texts, undo_route](const ModelPages&, http::Request& r) {
             if (r.method != "POST") return confirmation_page(r, "Delete this alert?", "Delete");
             const long long n =
                 detail::own_alert<A>(r, false).update({{"removalDate", db::Value(db::now())}});
             if (n == 0) {
                 http::warning(r, "No alert was deleted: it is not one of your alerts.");
             } else {
                 const std::string undo = r.app->reverse(undo_route, {r.params.at("slug")});
                 http::success(r,
                               texts.deleted_alert + " (<a href=\"" +
                                   framework::templates::escape_html(undo) + "\">undo</a>)",
                               "safe");
             }
             return redirect_to_relative_referer(r, "dashboard");
         }});
    pages.push_back({.address = "undodelete" + kind + "alert/" + alert_key,
                     .route = undo_route,
                     .handle = [](const ModelPages&, http::Request& r) {
                         if (r.method != "POST")
                             return confirmation_page(r, "Restore this alert?", "Restore");
                         detail::own_alert<A>(r, true).update({{"removalDate", db::Value()}});
                         return redirect_to_relative_referer(r, "dashboard");
                     }});
    pages.push_back({.address = "acknowledgedashboard" + kind + "alerts/",
                     .route = detail::named("acknowledgedashboard", kind, "alerts"),
                     .handle = [](const ModelPages&, http::Request& r) {
                         if (r.method != "POST")
                             return confirmation_page(r, "Acknowledge the events of your alerts?",
                                                      "Acknowledge");
                         auto user = page_user(r);
                         acknowledge_dashboard_alerts<E>(
                             r, db::QuerySet<A>()
                                    .filter("user", db::Value(user.id))
                                    .filter("event__ackTime__isnull", db::Value(true)));
                         return http::Response::text("");
                     }});
    const std::string dashboard_undo = detail::named("undodeletedashboard", kind, "alerts");
    pages.push_back({.address = "deletedashboard" + kind + "alerts/",
                     .route = detail::named("deletedashboard", kind, "alerts"),
                     .handle = [dashboard_undo](const ModelPages&, http::Request& r) {
                         if (r.method != "POST")
                             return confirmation_page(r, "Delete the alerts of your dashboard?",
                                                      "Delete");
                         page_user(r);
                         delete_dashboard_alerts<A>(r, dashboard_undo);
                         return http::Response::text("");
                     }});
    pages.push_back({.address = "undodeletedashboard" + kind + "alerts/",
                     .route = dashboard_undo,
                     .handle = [](const ModelPages&, http::Request& r) {
                         if (r.method != "POST")
                             return confirmation_page(r, "Restore these alerts?", "Restore");
                         undo_delete_dashboard_alerts<A>(r);
                         return redirect_to_relative_referer(r, "dashboard");
                     }});
    return pages;
}

}  // namespace kestrane::event

namespace kestrane::event {

// What a kind's event and alert list pages are made of.
struct EventLists {
    std::string kind;  // "camera", "server"
    std::shared_ptr<const tables::ListPreferences> event_preferences, alert_preferences;
    // The address of the event list's bulk acknowledge (its route is "<kind>eventsbulkack").
    std::string events_bulk_ack_path;
    tables::PreferenceFormSpec event_form = EventListPreferencesForm();
    tables::PreferenceFormSpec alert_form = AlertListPreferencesForm();
};

// The list pages of a kind over its tables: "<kind>events/" (route "list<kind>events"), its
// partial "<kind>eventlistrefresh/" and its bulk acknowledge; "list<kind>alerts/", its partial
// "<kind>alertlistrefresh/", its bulk acknowledge "<kind>alertsbulkack/", and for super users
// the bulk delete "bulkremove<kind>alerts/" with its undo "undobulkremove<kind>alerts/". The
// event list shows the user's visible events of the display type, the alert list the user's own
// live alerts of the display type, both newest first; both lists of every kind render
// "event/list_page.html" around their partials' templates "<kind>/<kind>event_refresh.html" and
// "<kind>/<kind>alert_refresh.html", with the page title made from the kind. The bulk actions
// act on the rows the list's current filters select and go back by
// redirect_to_relative_referer, falling back to their list.
// What "event/list_page.html" shows of a list of `kind`'s events or alerts (`what`: "event" or
// "alert"): its title ("Camera alerts"), the element id of the refreshed part and the partial.
inline void list_page_context(tables::json& vars, const std::string& kind,
                              const std::string& what) {
    std::string title = kind + " " + what + "s";
    if (!title.empty())
        title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
    vars["page_title"] = title;
    vars["list_id"] = kind + what + "-list";
    vars["refresh_template"] = kind + "/" + kind + what + "_refresh.html";
}

template <class E, class A>
std::vector<framework::views::ExtraPage> event_list_pages(const EventLists& lists) {
    using framework::views::ExtraPage;
    using framework::views::ModelPages;
    const std::string k = lists.kind;
    auto events = std::make_shared<tables::ReportListView>();
    events->preferences = lists.event_preferences;
    events->form_class = lists.event_form;
    events->context_object_name = k + "events";
    events->success_url = detail::named("list", k, "events");
    events->template_name = "event/list_page.html";
    events->include_display_type = true;
    events->ordering = {"-startTime"};
    events->link_route = detail::named("", k, "eventdetail");
    std::weak_ptr<tables::ReportListView> events_self = events;
    events->get_queryset = [events_self](http::Request& r) {
        return event_list_rows<E>(*events_self.lock(), r);
    };
    events->get_context_data = [k](http::Request& r, tables::json& vars) {
        list_page_context(vars, k, "event");
        vars["list_preferences_form"] = "event/event_list_preferences.html";
        vars["query"] = r.query_string;
        vars["refresh_url"] = r.app->reverse(detail::named("", k, "eventlistrefresh"));
        vars["bulk_ack_url"] = r.app->reverse(detail::named("", k, "eventsbulkack"));
    };
    auto events_refresh = std::make_shared<tables::ReportListView>(*events);
    events_refresh->template_name = k + "/" + k + "event_refresh.html";

    auto alerts = std::make_shared<tables::ReportListView>();
    alerts->preferences = lists.alert_preferences;
    alerts->form_class = lists.alert_form;
    alerts->context_object_name = k + "alerts";
    alerts->success_url = detail::named("list", k, "alerts");
    alerts->template_name = "event/list_page.html";
    alerts->include_display_type = true;
    alerts->include_user = true;
    alerts->ordering = {"-event__startTime"};
    // An alert's row leads to its event's page.
    alerts->link_route = detail::named("", k, "eventdetail");
    alerts->link_field = "event";
    std::weak_ptr<tables::ReportListView> alerts_self = alerts;
    alerts->get_queryset = [alerts_self](http::Request& r) {
        return alert_list_rows<A>(*alerts_self.lock(), r);
    };
    alerts->get_context_data = [k](http::Request& r, tables::json& vars) {
        list_page_context(vars, k, "alert");
        vars["list_preferences_form"] = "event/alert_list_preferences.html";
        vars["query"] = r.query_string;
        vars["refresh_url"] = r.app->reverse(detail::named("", k, "alertlistrefresh"));
        vars["bulk_ack_url"] = r.app->reverse(detail::named("", k, "alertsbulkack"));
        if (r.user && r.user->is_superuser)
            vars["bulk_delete_url"] = r.app->reverse(detail::named("bulkremove", k, "alerts"));
    };
    auto alerts_refresh = std::make_shared<tables::ReportListView>(*alerts);
    alerts_refresh->template_name = k + "/" + k + "alert_refresh.html";

    auto events_ack = std::make_shared<BulkAcknowledgeEventTableMixin<E>>();
    events_ack->list = events;
    events_ack->go_back = redirect_to_relative_referer;
    auto alerts_ack = std::make_shared<BulkAcknowledgeAlertTableMixin<E, A>>();
    alerts_ack->list = alerts;
    alerts_ack->go_back = redirect_to_relative_referer;
    auto remove = std::make_shared<tables::BulkDeleteView>();
    remove->list = alerts;
    remove->undelete_url = "undobulkremove" + k + "alerts";
    // Their questions on a GET are pages of the site like any other.
    remove->template_name = "views/confirm.html";
    auto undo = std::make_shared<tables::UndoBulkDeleteView>();
    undo->list = alerts;
    undo->template_name = "views/confirm.html";
    undo->get_queryset = [](http::Request& r) {
        auto user = page_user(r);
        return db::QuerySet<A>().deleted().filter("user", db::Value(user.id)).core();
    };

    auto page = [](auto view) {
        return [view](const ModelPages&, http::Request& r) { return view->handle(r); };
    };
    std::vector<ExtraPage> pages;
    pages.push_back({.address = k + "events/",
                     .route = detail::named("list", k, "events"),
                     .handle = page(events)});
    pages.push_back({.address = k + "eventlistrefresh/",
                     .route = detail::named("", k, "eventlistrefresh"),
                     .handle = page(events_refresh)});
    pages.push_back({.address = lists.events_bulk_ack_path,
                     .route = detail::named("", k, "eventsbulkack"),
                     .handle = page(events_ack)});
    pages.push_back({.address = "list" + k + "alerts/",
                     .route = detail::named("list", k, "alerts"),
                     .handle = page(alerts)});
    pages.push_back({.address = k + "alertlistrefresh/",
                     .route = detail::named("", k, "alertlistrefresh"),
                     .handle = page(alerts_refresh)});
    pages.push_back({.address = k + "alertsbulkack/",
                     .route = detail::named("", k, "alertsbulkack"),
                     .handle = page(alerts_ack)});
    pages.push_back({.address = "bulkremove" + k + "alerts/",
                     .route = detail::named("bulkremove", k, "alerts"),
                     .superuser_only = true,
                     .handle = page(remove)});
    pages.push_back({.address = "undobulkremove" + k + "alerts/",
                     .route = detail::named("undobulkremove", k, "alerts"),
                     .superuser_only = true,
                     .handle = page(undo)});
    return pages;
}

}  // namespace kestrane::event
