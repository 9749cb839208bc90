#include "options/app.hpp"

#include "options/models.hpp"

namespace kestrane::options {

framework::App app() {
    framework::App a;
    a.name = "options";
    a.verbose_name = "Options";
    a.models = [] { register_models(); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::options
