#include "inspection/app.hpp"

#include "framework/scope/scope.hpp"
#include "inspection/display_service.hpp"
#include "inspection/models.hpp"

namespace kestrane::inspection {

void declare_scopes() {
    // A camera's settings are seen with the camera.
    framework::scope::declare(CameraInspectionPreferences::meta(),
                              [](const framework::http::Request& request, db::QueryCore rows) {
                                  return framework::scope::apply_through(request, std::move(rows),
                                                                         "camera");
                              });
}

framework::App app() {
    framework::App a;
    a.name = "inspection";
    a.depends_on = {"camera", "settings"};
    a.verbose_name = "Inspection";
    a.description =
        "Camera inspection statuses and preferences, and what the camera pages show of them.";
    a.models = [] {
        register_models();
        register_display_service_factory();
    };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seeded_models = {&InspectionStatus::meta()};
    a.scopes = declare_scopes;
    return a;
}

}  // namespace kestrane::inspection
