#include "admin_events/app.hpp"

#include "admin_events/api.hpp"
#include "admin_events/benchmark.hpp"
#include "admin_events/capture.hpp"
#include "admin_events/handlers.hpp"
#include "admin_events/models.hpp"
#include "admin_events/types.hpp"
#include "admin_events/views.hpp"
#include "utils/logging.hpp"

namespace kestrane::admin_events {

framework::App app() {
    framework::App a;
    a.name = APP_LABEL;
    a.depends_on = {};
    a.verbose_name = "Zantor Administrative Events";
    a.models = [] {
        register_models();
        publish_admin_event_types();
        setup_admin_event_signals();
    };
    a.middleware = {AdminEventsMiddleware()};
    a.schema_history = [](framework::db::MigrationRegistry& r) {
        add_record_type_migrations(r);
        add_migrations(r);
    };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seeded_models = {&AdminEventType::meta()};
    a.seed_needs_history = true;
    a.scopes = [] { declare_scopes(); };
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    declare_web(a);
    a.installer_commands = [](const framework::CommandEnvironment& env) {
        register_benchmark_command(env.open_database);
    };
    return a;
}

std::shared_ptr<spdlog::logger> get_process_logger(const std::string& name) {
    return utils::get_process_logger(name);
}

}  // namespace kestrane::admin_events
