// The recorder event operations on test routes, for the loopback tests and the browser test's
// site: the page operations (acknowledge, bulk acknowledge of an alert list, dashboard alert
// delete and undo) below "test/", a dashboard test page that renders the server alert table
// through the tag library, and the database they run on.
#pragma once

#include <Poco/Base64Encoder.h>

#include <sstream>

#include "dashboard/alerts.hpp"
#include "event/operations.hpp"
#include "event/tables.hpp"
#include "event/tags.hpp"
#include "framework/http/auth.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "server/events_web.hpp"
#include "server/tests/server_fixture.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::dashboard::testing {

namespace fdb = kestrane::framework::db;
namespace rest = kestrane::framework::rest;
namespace tables = kestrane::framework::tables;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using server::Server;
using server::ServerAlert;
using server::ServerEvent;
using server::ServerEventComment;
using server::ServerEventHistory;

// Fields keep the order of the vector and a repeated key is written again. The pairs ("a", "1")
// and ("b", "2") give "a=1&b=2", and no fields give an empty string.
inline std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    // The separator goes in front of a pair and only once something has been written, so the body
    // neither starts nor ends with "&".
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Builds the value of an HTTP Basic Authorization header. User "a" with password "b" is encoded as
// the one text "a:b" and gives "Basic YTpi".
inline std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    // Base64 works on groups of three bytes, so the encoder may still hold a partial group.
    // Closing it writes that group and its padding, and has to happen before the string is read.
    enc.close();
    return "Basic " + out.str();
}

// The server alert list page of the test site, over AlertBaseTable. Built once per process: its
// preference model stays registered.
inline std::shared_ptr<tables::ReportListView> server_alert_list() {
    // The static is filled by the first call, and later calls return the same object. A caller
    // that changes the list or its preferences therefore changes it for every holder, including
    // the routes.
    static std::shared_ptr<tables::ReportListView> made = [] {
        auto table = std::make_shared<tables::Table>();
        table->path = "server.tables.ServerAlertTable";
        table->model = &ServerAlert::meta();
        table->columns = event::AlertBaseTable(ServerAlert::meta(), ServerEventComment::meta());
        table->display_type = event::alert_display_type();
        tables::register_table(table);
        // The preferences refer to the table by its path string and not by pointer, so table_cls
        // has to be the path the table was registered with.
        auto prefs = std::make_shared<tables::ListPreferences>(
            tables::PrefMeta{.table_cls = table->path,
                             .module_name = "ServerAlertListPreferences",
                             .user_model = "organization.EnterpriseUser"});
        auto list = std::make_shared<tables::ReportListView>();
        list->preferences = prefs;
        list->form_class = event::AlertListPreferencesForm();
        // This is the name under which install_event_test_pages registers the list's route, so the
        // two strings have to change together.
        list->success_url = "listserveralerts";
        list->template_name = "views/model_list.html";
        list->include_display_type = true;
        // The lambda is stored in the list itself, so capturing the shared pointer would make the
        // list own itself and never be freed. The static above keeps the list alive, which is why
        // lock() can be dereferenced without a check.
        std::weak_ptr<tables::ReportListView> self = list;
        list->get_queryset = [self](http::Request& r) {
            return event::alert_list_rows<ServerAlert>(*self.lock(), r);
        };
        return list;
    }();
    return made;
}

// The server event list page of the test site, over EventBaseTable. Built once per process.
inline std::shared_ptr<tables::ReportListView> server_event_list() {
    // Follows the same pattern as server_alert_list, including the single shared instance and the
    // weak pointer. The rows here are the events themselves, and the columns are built from the
    // comment model alone.
    static std::shared_ptr<tables::ReportListView> made = [] {
        auto table = std::make_shared<tables::Table>();
        table->path = "server.tables.ServerEventTable";
        table->model = &ServerEvent::meta();
        table->columns = event::EventBaseTable(ServerEventComment::meta());
        table->display_type = event::event_display_type();
        tables::register_table(table);
        auto prefs = std::make_shared<tables::ListPreferences>(
            tables::PrefMeta{.table_cls = table->path,
                             .module_name = "ServerEventListPreferences",
                             .user_model = "organization.EnterpriseUser"});
        auto list = std::make_shared<tables::ReportListView>();
        list->preferences = prefs;
        list->form_class = event::EventListPreferencesForm();
        list->success_url = "listserverevents";
        list->template_name = "views/model_list.html";
        list->include_display_type = true;
        std::weak_ptr<tables::ReportListView> self = list;
        list->get_queryset = [self](http::Request& r) {
            return event::event_list_rows<ServerEvent>(*self.lock(), r);
        };
        return list;
    }();
    return made;
}

// Creates the organization, event and report histories, the server tables and their seed rows
// on `d` (made the default database).
inline void prepare_event_database(const std::shared_ptr<fdb::Database>& d,
                                   fdb::MigrationRegistry& registry,
                                   fdb::InitialDataRegistry& seeds) {
    // The table creation and seed calls below are not handed `d`, so the default database is set
    // before them.
    fdb::Database::set_default(d);
    (void)seeds;
    server::app().models();  // the models and the organization's recorder visibility
    report::add_migrations(registry);
    event::add_migrations(registry);
    organization::register_models();
    organization::add_migrations(registry);
    // Applies what the calls above put into the registry, so a module's migrations have to be
    // added before this line.
    fdb::MigrationExecutor(*d, registry, nullptr).migrate_all();
    // The server module adds no migrations here. Its tables are created directly from the models,
    // after the migrations and before the seeds that fill them.
    fdb::create_model_tables(server::testing::tables_without_history());
    organization::run_initial_data(nullptr);
    options::run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    failover::run_initial_data(nullptr);
    event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
}

// The row scopes and the dashboard selection the pages need.
inline void declare_test_scopes() {
    // The reset comes first, because after the declarations it would undo them. It also lets one
    // process call this function repeatedly.
    framework::scope::reset_for_tests();
    organization::declare_scopes();
    server::declare_event_scopes();
    install_alert_selection();
}

// Declared ahead of its definition because the first route below calls it.
inline http::Response dashboard_page(http::Request& q);

// The test routes of the page operations; every one needs a login.
inline void install_event_test_pages(http::Application& app,
                                     std::shared_ptr<tables::ReportListView> alerts_list_) {
    using http::login_required;
    using http::Request;
    using http::Response;
    auto& r = app.router();
    // The route name "dashboard" is also the one the delete, undo and acknowledge routes pass to
    // redirect_back.
    r.add("test/dashboard/", login_required([](Request& q) { return dashboard_page(q); }),
          "dashboard");
    // The result of first() is passed on unchecked, so the answer for an id without an event is
    // left to update_event.
    r.add("test/serverevents/<int:pk>/acknowledge/", login_required([](Request& q) {
              auto e = fdb::objects<ServerEvent>()
                           .filter("id", fdb::Value(std::stoll(q.params["pk"])))
                           .first();
              return event::update_event<ServerEvent, ServerEventHistory>(
                  q, e, fdb::now(), "Successfully acknowledged event");
          }),
          "acknowledgeserverevent");
    // Same path as the acknowledgement, but with no time. An event counts as unacknowledged when
    // its ackTime is null.
    r.add("test/serverevents/<int:pk>/unacknowledge/", login_required([](Request& q) {
              auto e = fdb::objects<ServerEvent>()
                           .filter("id", fdb::Value(std::stoll(q.params["pk"])))
                           .first();
              return event::update_event<ServerEvent, ServerEventHistory>(
                  q, e, std::nullopt, "Successfully unacknowledged event");
          }),
          "unacknowledgeserverevent");
    // A request other than POST only gets the confirmation page and changes nothing. The undo and
    // acknowledge routes below work the same way.
    r.add("test/serveralerts/delete/", login_required([](Request& q) {
              if (q.method != "POST")
                  return event::confirmation_page(q, "Delete these alerts?", "Delete");
              // The second argument is the name of the undo route registered next, so renaming
              // that route means changing it here too.
              event::delete_dashboard_alerts<ServerAlert>(q, "undodeletedashboardserveralerts");
              return event::redirect_back(q, "dashboard");
          }),
          "deletedashboardserveralerts");
    r.add("test/serveralerts/undo/", login_required([](Request& q) {
              if (q.method != "POST")
                  return event::confirmation_page(q, "Restore these alerts?", "Restore");
              event::undo_delete_dashboard_alerts<ServerAlert>(q);
              return event::redirect_back(q, "dashboard");
          }),
          "undodeletedashboardserveralerts");
    r.add("test/serveralerts/acknowledge/", login_required([](Request& q) {
              if (q.method != "POST")
                  return event::confirmation_page(q, "Acknowledge?", "Acknowledge");
              // The user is dereferenced without a check, which relies on login_required having
              // turned away requests without a login.
              auto user = organization::current_user(q);
              auto profile = organization::UserProfile::for_user(*user);
              // This is the same selection dashboard_page renders, so the operation covers the
              // alerts the user's preference shows and not every alert stored.
              auto [pref, alerts] = get_alert_data_pref_and_queryset<ServerAlert>(q, profile);
              // The filter reads ackTime through the alert's event. If one of three selected
              // alerts belongs to an acknowledged event, only the other two are passed on and the
              // earlier acknowledgement time stays.
              event::acknowledge_dashboard_alerts<ServerEvent>(
                  q, alerts.filter("event__ackTime__isnull", fdb::Value(true)));
              return event::redirect_back(q, "dashboard");
          }),
          "acknowledgedashboardserveralerts");
    auto events_list = server_event_list();
    r.add("test/serverevents/",
          login_required([events_list](Request& q) { return events_list->handle(q); }),
          "listserverevents");
    auto event_mixin = std::make_shared<event::BulkAcknowledgeEventTableMixin<ServerEvent>>();
    // The bulk operation works on the same list object as the page above, so both share one row
    // source and one set of preferences.
    event_mixin->list = events_list;
    r.add("test/serverevents/ackall/",
          login_required([event_mixin](Request& q) { return event_mixin->handle(q); }),
          "ackallserverevents");
    auto list = alerts_list_;
    r.add("test/serveralerts/", login_required([list](Request& q) { return list->handle(q); }),
          "listserveralerts");
    auto mixin =
        std::make_shared<event::BulkAcknowledgeAlertTableMixin<ServerEvent, ServerAlert>>();
    mixin->list = alerts_list_;
    r.add("test/serveralerts/ackall/",
          login_required([mixin](Request& q) { return mixin->handle(q); }), "ackallserveralerts");
}

// The dashboard's server alert table, as the dashboard builds its context.
inline http::Response dashboard_page(http::Request& q) {
    auto user = organization::current_user(q);
    auto profile = organization::UserProfile::for_user(*user);
    auto [pref, alerts] = get_alert_data_pref_and_queryset<ServerAlert>(q, profile);
    // Created explicitly as an array, since a default json value is null and a user without alerts
    // would otherwise not get an empty list.
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& a : alerts.order_by({"-id"}).all()) {
        // The event is looked up once per alert, so two alerts of one event give two rows with the
        // same event data.
        auto e = fdb::objects<ServerEvent>().get("id", fdb::Value(a.event_id));
        auto type = e.eventType();
        // endTime and ackTime are optional in the event. An unset one becomes an empty string, so
        // an open, unacknowledged event still has both keys.
        rows.push_back({{"slug", a.slug},
                        {"id", a.id},
                        {"event",
                         {{"id", e.id},
                          {"startTime", fdb::format_datetime(e.startTime)},
                          {"endTime", e.endTime ? fdb::format_datetime(*e.endTime) : ""},
                          {"ackTime", e.ackTime ? fdb::format_datetime(*e.ackTime) : ""},
                          {"serverEventType", {{"id", type.id}, {"name", type.name}}}}}});
    }
    // There is no paging, so the shown range is the whole selection. Three alerts give total 3,
    // present 1, start 1 and end 3, while no alerts give 0 for all four.
    const auto n = static_cast<long long>(rows.size());
    return q.app->render(q, "dashboard_test.html",
                         {{"serveralerts", rows},
                          {"totalserveralerts", n},
                          {"serveralertspresent", n > 0 ? 1 : 0},
                          {"serveralertstart", n > 0 ? 1 : 0},
                          {"serveralertend", n},
                          {"serverDataType", pref},
                          {"serverAlertChartData", false},
                          {"serverTypeDisplayName", "Alerts for Open Server Events"}});
}

}  // namespace kestrane::dashboard::testing
