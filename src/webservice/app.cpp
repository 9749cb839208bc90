#include "webservice/app.hpp"

#include "webservice/migrations.hpp"
#include "webservice/models.hpp"
#include "webservice/tables.hpp"

namespace kestrane::webservice {

framework::App app() {
    framework::App a;
    a.name = "webservice";
    a.depends_on = {"versioning"};
    a.verbose_name = "Web services";
    a.models = [] {
        register_models();
        webservice_list_preferences();
        upcoming_webservice_actions_list_preferences();
    };
    a.schema_history = add_migrations;
    a.seed = [](framework::db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    return a;
}

}  // namespace kestrane::webservice
