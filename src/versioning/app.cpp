#include "versioning/app.hpp"

#include "versioning/models.hpp"

namespace kestrane::versioning {

framework::App app() {
    framework::App a;
    a.name = "versioning";
    a.verbose_name = "Product versions";
    a.models = [] { register_models(); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::versioning
