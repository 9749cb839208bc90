#include "event/app.hpp"

#include "event/models.hpp"

namespace kestrane::event {

framework::App app() {
    framework::App a;
    a.name = "event";
    a.depends_on = {"report", "server"};
    a.verbose_name = "Events";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::event
