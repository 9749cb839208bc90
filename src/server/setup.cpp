#include "server/setup.hpp"

#include <mutex>

#include "event/bases.hpp"
#include "organization/visibility.hpp"
#include "server/demo_recorders.hpp"
#include "server/events_web.hpp"
#include "server/metadata.hpp"
#include "server/migrations.hpp"
#include "server/models.hpp"
#include "server/search_indexes.hpp"
#include "server/static_data.hpp"

namespace kestrane::server {

namespace {

void install_hooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        register_models();
        event::set_server_event_type_names(SERVER_EVENT_TYPE_ID_TO_NAME_MAP());
        // A recorder is visible when it is live and its group lies in the user's visible part
        // of the tree (directory associations included); recorder-bound rows follow it.
        organization::set_visible_servers_query_hook(
            [](const organization::EnterpriseUser& user, db::Database& d) {
                return db::nondeleted<Server>(d)
                    .filter("group__in",
                            db::select_of(organization::get_visible_groups(user, d).core()))
                    .core();
            });
        // Recorder lookups of the server's own helpers (metadata) narrow by the declared scope,
        // in every process that registers the recorder records.
        declare_event_scopes();
    });
}

}  // namespace

framework::App app() {
    framework::App a;
    a.name = "server";
    a.depends_on = {"organization"};
    a.verbose_name = "Recorders";
    a.models = [] {
        install_hooks();
        register_search_indexes();
    };
    a.schema_history = add_migrations;
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    a.scopes = declare_event_scopes;
    // The metadata endpoints of the server API refer to this schema in their documentation.
    a.api = [](framework::rest::ApiRouter& router) {
        router.add_schema("ServerMetadata", server_metadata_swagger_schema());
    };
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_demo_recorder_command(env.open_database);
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
