#include "webservice/app.hpp"

#include "webservice/models.hpp"

namespace kestrane::webservice {

framework::App app() {
    framework::App a;
    a.name = "webservice";
    a.depends_on = {"versioning"};
    a.verbose_name = "Web services";
    a.models = [] { register_models(); };
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::webservice
