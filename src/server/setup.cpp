#include "server/setup.hpp"

#include <mutex>

#include "event/bases.hpp"
#include "failover/models.hpp"
#include "organization/visibility.hpp"
#include "report/models.hpp"
#include "server/metadata.hpp"
#include "server/models.hpp"
#include "server/static_data.hpp"
#include "versioning/models.hpp"
#include "webservice/models.hpp"

namespace kestrane::server {

namespace {

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_models();
        event::set_server_event_type_names(SERVER_EVENT_TYPE_ID_TO_NAME_MAP());
        // A recorder is visible when it is live and its group lies in the user's visible part
        // of the tree (directory associations included); recorder-bound rows follow it.
        organization::set_visible_servers_hook(
            [](const organization::EnterpriseUser& user, db::Database& d) {
                auto groups = organization::get_visible_group_ids(user, d);
                std::vector<db::Value> ids(groups.begin(), groups.end());
                return db::nondeleted<Server>(d).filter("group__in", ids).ids();
            });
    });
}

}  // namespace

void register_app(db::MigrationRegistry& migrations, db::InitialDataRegistry& seeds) {
    install_hooks();
    if (migrations.find("event", "0001_initial")) return;
    report::add_migrations(migrations);
    event::add_migrations(migrations);
    // Seeding a table that no history creates would fail on a fresh installation.
    auto has_history = [&](const char* app) { return migrations.find(app, "0001_initial"); };
    if (has_history("server"))
        seeds.add("server", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
            run_initial_data(logger, d);
        });
    if (has_history("versioning"))
        seeds.add("versioning", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
            versioning::run_initial_data(logger, d);
        });
    if (has_history("options"))
        seeds.add("options", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
            options::run_initial_data(logger, d);
        });
    if (has_history("failover"))
        seeds.add("failover", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
            failover::run_initial_data(logger, d);
        });
    if (has_history("webservice"))
        seeds.add("webservice", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
            webservice::run_initial_data(logger, d);
        });
    // Events seed after the applications before them in the installation's fixed order.
    seeds.add("event", [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        event::run_initial_data(logger, d);
    });
}

framework::App app() {
    framework::App a;
    a.name = "server";
    a.depends_on = {"organization"};
    a.verbose_name = "Recorders";
    a.data = [](db::MigrationRegistry& migrations, db::InitialDataRegistry& seeds) {
        register_app(migrations, seeds);
    };
    // The metadata endpoints of the server API refer to this schema in their documentation.
    a.api = [](framework::rest::ApiRouter& router) {
        router.add_schema("ServerMetadata", server_metadata_swagger_schema());
    };
    return a;
}

void run_clean(db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
    if (!db::MigrationRegistry::instance().find("server", "0001_initial")) {
        if (logger) logger->info("server tables have no schema history yet: nothing to clean");
        return;
    }
    clean(d);
}

}  // namespace kestrane::server
