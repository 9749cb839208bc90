#include "schedule/app.hpp"

#include "schedule/models.hpp"

namespace kestrane::schedule {

framework::App app() {
    framework::App a;
    a.name = "schedule";
    a.depends_on = {"organization"};
    a.verbose_name = "Scheduled actions";
    a.models = [] { register_models(); };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::schedule
