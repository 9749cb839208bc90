// A small site of the administrative event pages for the browser test: the organization's
// logins, the event and alert pages and the events' REST API over a database laid out as the
// administrative-events fixture lays it out.
#pragma once

#include <memory>

#include "admin_events/api.hpp"
#include "admin_events/models.hpp"
#include "admin_events/views.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "server_fixture.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::admin_events::testing {

namespace fdb = kestrane::framework::db;

// Lays out the default database for the pages.
inline void prepare_admin_events_site_database(fdb::Database& d, fdb::MigrationRegistry& registry) {
    server::app().models();
    register_models();
    report::add_migrations(registry);
    event::add_migrations(registry);
    organization::add_migrations(registry);
    fdb::MigrationExecutor(d, registry, nullptr).migrate_all();
    fdb::create_model_tables(server::testing::tables_without_history());
    organization::run_initial_data(nullptr);
    options::run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    failover::run_initial_data(nullptr);
    event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
    add_record_type_migrations(registry);
    add_migrations(registry);
    fdb::MigrationExecutor(d, registry, nullptr).migrate_all();
    run_initial_data(nullptr);
}

// The web part of the site, installed on `server`. Keep it as long as the site serves.
struct AdminEventsSite {
    framework::AppRegistry apps;
    framework::rest::ApiRouter api{"api/"};

    void install(webserver::WebServer& server, std::shared_ptr<spdlog::logger> logger) {
        framework::scope::reset_for_tests();
        apps.add(zqKestrane::settings_app());
        apps.add(organization::app());
        framework::App pages;
        pages.name = "admin_events";
        pages.verbose_name = "Zantor Administrative Events";
        pages.scopes = declare_scopes;
        pages.api = [](framework::rest::ApiRouter& r) { register_api(r); };
        declare_web(pages);
        apps.add(std::move(pages));
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server.authenticator());
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        framework::SiteContext site{server.app(), auth, api, logger, server.session_store()};
        apps.install_site(site);
        api.install(server.app().router());
    }
};

}  // namespace kestrane::admin_events::testing
