// A small failover site for the tests: the organization's logins and the failover pages over a
// database laid out as the failover fixture lays it out (the organization, event, report and
// failover histories, the server tables from their declarations, the seed rows).
#pragma once

#include <filesystem>
#include <memory>
#include <set>

#include "failover/app.hpp"
#include "failover/models.hpp"
#include "failover_pages/views.hpp"
#include "framework/app/app.hpp"
#include "organization/app.hpp"
#include "organization/tree.hpp"
#include "schedule/app.hpp"
#include "scheduling/app.hpp"
#include "server_fixture.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::failover::testing {

namespace fdb = kestrane::framework::db;

// Lays out the default database for the failover pages.
inline void prepare_failover_site_database(fdb::Database& d, fdb::MigrationRegistry& registry) {
    server::app().models();
    report::add_migrations(registry);
    event::add_migrations(registry);
    organization::add_migrations(registry);
    register_app(registry);
    fdb::MigrationExecutor(d, registry, nullptr).migrate_all();
    std::vector<const fdb::ModelMeta*> others;
    std::set<const fdb::ModelMeta*> own = {&server::ScheduledConfigChange::meta()};
    for (auto* m : server::config_models()) own.insert(m);
    for (auto* m : server::testing::tables_without_history())
        if (!m->table.starts_with("failover_") && !own.count(m)) others.push_back(m);
    fdb::create_model_tables(others);
    organization::run_initial_data(nullptr);
    options::run_initial_data(nullptr);
    versioning::run_initial_data(nullptr);
    run_initial_data(nullptr);
    event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
}

// The web part of the site: local logins, the organization's pages and the failover pages with
// their menu entry, installed on `server`. Keep the registry and router as long as it serves.
struct FailoverSite {
    framework::AppRegistry apps;
    framework::rest::ApiRouter api{"api/"};

    void install(webserver::WebServer& server, std::shared_ptr<spdlog::logger> logger) {
        framework::scope::reset_for_tests();
        apps.add(zqKestrane::settings_app());
        apps.add(organization::app());
        apps.add(server::app());
        // The recorders' REST section serves their scheduled actions too.
        apps.add(schedule::app());
        apps.add(scheduling::app());
        auto pages = failover::app();
        failover::declare_web(pages);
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

}  // namespace kestrane::failover::testing
