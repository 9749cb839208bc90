#include "failover/app.hpp"

#include "failover/models.hpp"

namespace kestrane::failover {

framework::App app() {
    framework::App a;
    a.name = "failover";
    // Its history's steps that need server tables depend on the server history's steps.
    a.depends_on = {"organization", "server"};
    a.verbose_name = "Failover";
    a.models = [] { register_models(); };
    a.schema_history = [](framework::db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::failover
