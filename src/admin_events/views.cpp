#include "admin_events/views.hpp"

#include <chrono>

#include "admin_events/models.hpp"
#include "admin_events/tables.hpp"
#include "api/api.hpp"
#include "event/operations.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"

namespace kestrane::admin_events {

namespace http = framework::http;
namespace tables = framework::tables;
namespace views = framework::views;
namespace scope = framework::scope;
using json = nlohmann::json;
using db::Value;

namespace {

constexpr const char* kEventList = "listadminevents";
constexpr const char* kAlertList = "listadminalerts";

std::int64_t display_type_of(const tables::ReportListView& list, http::Request& request) {
    json type = list.get_display_type(request);
    if (type.is_number_integer()) return type.get<std::int64_t>();
    if (type.is_string()) {
        if (auto n = views::parse_pk(type.get<std::string>())) return *n;
        return 0;
    }
    return 1;
}

// The requesting user's live alerts under the list's display type.
db::QueryCore own_live_alerts(const tables::ReportListView& list, http::Request& request) {
    auto user = event::page_user(request);
    db::QueryCore rows = db::objects<AdminAlert>().live().filter("user", Value(user.id)).core();
    return alerts_of_display_type(std::move(rows), display_type_of(list, request));
}

// The event of the address among those the request may see; 404 (nothing changed) otherwise.
AdminEvent addressed_event(http::Request& request) {
    const std::int64_t pk = views::path_pk(request);
    auto e = event::visible_events<AdminEvent>(request).filter("id", Value(pk)).first();
    if (!e) throw http::ObjectNotFound("Request failed: admin event not found.");
    return *e;
}

// Acknowledges (with a time) or unacknowledges the event with a history entry of the user, in
// one transaction.
void set_acknowledged(AdminEvent& e, std::optional<db::DateTime> when, std::int64_t user_id) {
    e.acktime = when;
    db::atomic([&] {
        db::save(e, {.update_fields = {"acktime"}});
        event::add_history_entry<AdminEventHistory>(
            user_id, when ? event::kAcknowledged : event::kUnacknowledged, e.id);
    });
}

http::Response acknowledge_page(http::Request& request, bool acknowledge) {
    AdminEvent e = addressed_event(request);
    if (request.method != "POST")
        return views::confirmation_page(
            request, acknowledge ? "Acknowledge this event?" : "Unacknowledge this event?",
            acknowledge ? "Acknowledge" : "Unacknowledge");
    auto user = event::page_user(request);
    // Acknowledging again moves the time; unacknowledging is recorded even when not needed.
    set_acknowledged(e, acknowledge ? std::optional<db::DateTime>(db::now()) : std::nullopt,
                     user.id);
    return views::redirect_back(request, kEventList);
}

// Where the alert actions go back to: the Referer only when it is a relative address of this
// site (an absolute one, even of this host, is not followed), else `fallback`.
std::string relative_referer_or(const http::Request& request, const std::string& fallback) {
    return http::safe_redirect_target(request.header("referer"), fallback);
}

std::string route_or(const http::Request& r, const std::string& name, const std::string& other) {
    try {
        return r.app->reverse(name);
    } catch (const std::exception&) {
        return other;
    }
}

// The bulk acknowledgement of the alert list: the events of the user's listed alerts under the
// current display type and filters that are not acknowledged, in one update, with one
// "Acknowledged" entry per event.
void BulkAcknowledgeAdminAlertTableMixin(const tables::ReportListView& list,
                                         http::Request& request) {
    auto user = event::page_user(request);
    db::QuerySet<AdminAlert> alerts =
        db::QuerySet<AdminAlert>().filter(list.get_table_data(request).where());
    alerts = alerts.filter("event__acktime__isnull", Value(true));
    std::vector<std::int64_t> events;
    long long kept = 0;
    for (const auto& row : alerts.core().values({"event"})) {
        ++kept;
        const auto id = db::value_to_int(row.front().second);
        if (std::find(events.begin(), events.end(), id) == events.end()) events.push_back(id);
    }
    if (kept == 0) {
        http::warning(request, "No events to acknowledge");
    } else {
        const db::DateTime now = db::now();
        std::vector<Value> ids(events.begin(), events.end());
        db::atomic([&] {
            event::visible_events<AdminEvent>(request)
                .filter("id__in", ids)
                .filter("acktime__isnull", Value(true))
                .update({{"acktime", Value(now)}});
            std::vector<AdminEventHistory> entries;
            for (auto id : events) {
                AdminEventHistory h{};
                h.created = now;
                h.user_id = user.id;
                h.action_type = event::kAcknowledged;
                h.event_id = id;
                entries.push_back(h);
            }
            db::bulk_create(entries);
        });
        http::success(request, "Successfully acknowledged " + std::to_string(kept) + " events");
    }
}

http::Response AdminAlertBulkAckView(http::Request& request) {
    if (request.method != "POST")
        return views::confirmation_page(
            request, "Acknowledge the events of every alert of this list?", "Acknowledge all");
    BulkAcknowledgeAdminAlertTableMixin(*AdminAlertListView(), request);
    return http::Response::redirect(relative_referer_or(request, request.app->reverse(kAlertList)));
}

http::Response AdminAlertUndoBulkDeleteView(http::Request& request) {
    auto when = event::parse_removal_date(request.GET.get_or("removalDate", ""));
    if (!when) {
        http::error(request, "Invalid or missing removalDate parameter.");
        return http::Response::redirect(request.app->reverse(kAlertList));
    }
    if (request.method != "POST")
        return views::confirmation_page(request, "Restore the alerts deleted then?", "Restore");
    auto user = event::page_user(request);
    db::objects<AdminAlert>()
        .filter("user", Value(user.id))
        .filter("removalDate__gte", Value(*when))
        .filter("removalDate__lte", Value(*when + std::chrono::seconds(1)))
        .update({{"removalDate", Value()}});
    return http::Response::redirect(request.app->reverse(kAlertList));
}

std::string slug_of(const http::Request& request) {
    auto it = request.params.find("slug");
    return it == request.params.end() ? std::string() : it->second;
}

http::Response delete_admin_alert(http::Request& request) {
    if (request.method != "POST")
        return views::confirmation_page(request, "Delete this alert?", "Delete");
    auto user = event::page_user(request);
    const std::string slug = slug_of(request);
    const long long n = db::objects<AdminAlert>()
                            .live()
                            .filter("user", Value(user.id))
                            .filter("slug", Value(slug))
                            .update({{"removalDate", Value(db::now())}});
    if (n > 0) {
        const std::string undo = request.app->reverse("undodeleteadminalert", {slug});
        http::success(request,
                      "Successfully deleted admin alert (<a href=\"" +
                          framework::templates::escape_html(undo) + "\">undo</a>)",
                      "safe");
    } else {
        http::warning(request, "There is no such admin alert of yours to delete.");
    }
    return http::Response::redirect(
        relative_referer_or(request, route_or(request, "dashboard", "/")));
}

http::Response undo_delete_admin_alert(http::Request& request) {
    if (request.method != "POST")
        return views::confirmation_page(request, "Restore this alert?", "Restore");
    auto user = event::page_user(request);
    db::objects<AdminAlert>()
        .filter("user", Value(user.id))
        .filter("slug", Value(slug_of(request)))
        .filter("removalDate__isnull", Value(false))
        .update({{"removalDate", Value()}});
    return http::Response::redirect(
        relative_referer_or(request, route_or(request, "dashboard", "/")));
}

http::Response acknowledge_admin_event(http::Request& request) {
    return acknowledge_page(request, true);
}
http::Response unacknowledge_admin_event(http::Request& request) {
    return acknowledge_page(request, false);
}

std::shared_ptr<tables::ReportListView> make_event_list(const std::string& template_name) {
    auto l = std::make_shared<tables::ReportListView>();
    l->preferences = admin_event_list_preferences();
    l->form_class = AdminEventListPreferencesForm();
    l->context_object_name = "adminevents";
    l->success_url = kEventList;
    l->template_name = template_name;
    l->ordering = {"-timestamp", "id"};
    l->get_context_data = [](http::Request&, json& vars) {
        vars["list_title"] = "Admin events";
        vars["list_preferences_form"] = "event/event_list_preferences.html";
        vars["refresh_url"] = "/admineventlistrefresh/";
    };
    return l;
}

std::shared_ptr<tables::ReportListView> make_alert_list(const std::string& template_name) {
    auto l = std::make_shared<tables::ReportListView>();
    l->preferences = admin_alert_list_preferences();
    l->form_class = AdminAlertListPreferencesForm();
    l->context_object_name = "adminalerts";
    l->success_url = kAlertList;
    l->template_name = template_name;
    l->include_display_type = true;
    l->ordering = {"-event__timestamp", "event"};
    l->link_route = "admineventdetail";
    l->link_field = "event";
    auto* self = l.get();
    l->get_queryset = [self](http::Request& r) { return own_live_alerts(*self, r); };
    l->get_context_data = [](http::Request&, json& vars) {
        vars["list_title"] = "Admin alerts";
        vars["list_preferences_form"] = "event/alert_list_preferences.html";
        vars["refresh_url"] = "/adminalertlistrefresh/";
    };
    return l;
}

}  // namespace

tables::PreferenceFormSpec AdminEventListPreferencesForm() {
    return tables::PriorityListPreferenceForm();
}

tables::PreferenceFormSpec AdminAlertListPreferencesForm() {
    return tables::BaseListPreferencesForm({{"DISPLAY_TYPE_CHOICES",
                                             {{"1", "Alerts for Open Events"},
                                              {"2", "Alerts for Unacknowledged Events"},
                                              {"3", "Alerts for Open or Unacknowledged Events"},
                                              {"4", "All Alerts"}}}});
}

db::QueryCore alerts_of_display_type(db::QueryCore alerts, std::int64_t display_type) {
    if (display_type >= 1 && display_type <= 3)
        alerts.add(db::Q("event__acktime__isnull", Value(true)));
    else if (display_type != 4)
        alerts.add(db::Q("id__in", std::vector<Value>{}));
    return alerts;
}

std::shared_ptr<const tables::ReportListView> AdminEventListView() {
    static const auto l = make_event_list("admin_events/adminevent_list.html");
    return l;
}

std::shared_ptr<const tables::ReportListView> AdminAlertListView() {
    static const auto l = make_alert_list("admin_events/adminalert_list.html");
    return l;
}

std::shared_ptr<const tables::ReportListView> AdminEventRefresh() {
    static const auto l = make_event_list("admin_events/adminevent_refresh.html");
    return l;
}

std::shared_ptr<const tables::ReportListView> AdminAlertRefresh() {
    static const auto l = make_alert_list("admin_events/adminalert_refresh.html");
    return l;
}

void install_pages(http::Application& app, const std::string& login_url) {
    for (const db::ModelMeta* m : {&AdminEvent::meta(), &AdminAlert::meta()})
        scope::require(*m, "the administrative event pages");
    auto guarded = [&](http::Handler h) { return http::super_required(std::move(h), login_url); };
    static tables::BulkDeleteView AdminAlertBulkDeleteView{
        .list = make_alert_list(""),
        .undelete_url = "undobulkremoveadminalerts",
        .bulk_delete = nullptr,
        .template_name = ""};
    AdminAlertBulkDeleteView.bulk_delete = [](const http::AuthUser&, db::QueryCore& rows) {
        // One removal time to the second for all of them: the undo link names that second.
        const db::DateTime t = std::chrono::floor<std::chrono::seconds>(db::now());
        return std::pair<long long, db::DateTime>(rows.update({{"removalDate", Value(t)}}), t);
    };
    auto& r = app.router();
    r.add("adminevents/", guarded([](http::Request& q) { return AdminEventListView()->handle(q); }),
          kEventList);
    r.add("admineventlistrefresh/",
          guarded([](http::Request& q) { return AdminEventRefresh()->handle(q); }),
          "admineventlistrefresh");
    r.add("adminevent/<int:pk>", guarded(api::single_page_application), "admineventdetail");
    r.add("acknowledgeadminevent/<int:pk>/", guarded(acknowledge_admin_event),
          "acknowledgeadminevent");
    r.add("unacknowledgeadminevent/<int:pk>/", guarded(unacknowledge_admin_event),
          "unacknowledgeadminevent");
    r.add("listadminalerts/",
          guarded([](http::Request& q) { return AdminAlertListView()->handle(q); }), kAlertList);
    r.add("adminalertlistrefresh/",
          guarded([](http::Request& q) { return AdminAlertRefresh()->handle(q); }),
          "adminalertlistrefresh");
    r.add("adminalertsbulkack/", guarded(AdminAlertBulkAckView), "adminalertsbulkack");
    r.add("bulkremoveadminalerts/",
          guarded([](http::Request& q) { return AdminAlertBulkDeleteView.handle(q); }),
          "bulkremoveadminalerts");
    r.add("undobulkremoveadminalerts/", guarded(AdminAlertUndoBulkDeleteView),
          "undobulkremoveadminalerts");
    r.add("deleteadminalert/<str:slug>/", guarded(delete_admin_alert), "deleteadminalert");
    r.add("undodeleteadminalert/<str:slug>/", guarded(undo_delete_admin_alert),
          "undodeleteadminalert");
}

void declare_web(framework::App& a) {
    a.pages = [](framework::SiteContext& site) { install_pages(site.app); };
    a.menu = {{.label = "Admin events",
               .route = kEventList,
               .menu_item_id = "menu-admin-events",
               .icon = "journal-text",
               .admin_only = true},
              {.label = "Admin alerts",
               .route = kAlertList,
               .menu_item_id = "menu-admin-alerts",
               .icon = "bell",
               .admin_only = true}};
}

}  // namespace kestrane::admin_events
