/*
 * Describes the gateways module to the application registry as one value: its name, the app it
 * depends on, its menu entries, and callables for models, row scopes, the REST API, schema
 * history, first rows and pages. Building the value runs none of those callables; it only stores
 * them for the registry to call. Each callable hands over to functions of the module's other
 * headers, so the work itself is found there.
 */
#include "webservice/app.hpp"

#include "webservice/api.hpp"
#include "webservice/migrations.hpp"
#include "webservice/models.hpp"
#include "webservice/scheduled_updates.hpp"
#include "webservice/tables.hpp"
#include "webservice/views.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::webservice {

framework::App app() {
    framework::App a;
    a.name = "webservice";
    a.depends_on = {"versioning"};
    a.verbose_name = "Web services";
    a.models = [] {
        register_models();
        webservice_list_preferences();
        upcoming_webservice_actions_list_preferences();
    };
    a.scopes = [] {
        declare_scopes();
        declare_scheduled_update_scopes();
    };
    a.api = register_api;
    a.schema_history = add_migrations;
    // The parameters arrive as database, then logger, while run_initial_data() takes them the
    // other way round.
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    a.pages = [](framework::SiteContext& site) {
        // A setting that names no hosts stops the web service here, not at the first edit.
        branch_gateway_hosts();
        install_pages(site.app);
        install_scheduled_update_pages(site.app);
    };
    a.menu = {{.label = "Web services",
               .route = WEBSERVICES_LIST_ROUTE,
               .menu_item_id = "menu-webservices",
               .icon = "globe",
               .order = 60},
              {.label = "Upcoming web service updates",
               .route = UPCOMING_WEBSERVICE_ACTIONS_ROUTE,
               .menu_item_id = "menu-upcoming-webservice-actions",
               .icon = "calendar-event",
               .order = 61}};
    return a;
}

}  // namespace kestrane::webservice
