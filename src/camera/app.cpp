/*
 * Connects the camera module to the site: app() fills a descriptor whose callbacks register
 * models, migrations, routes, seeding and pages, while declare_scopes() sets the rules that narrow
 * rows to the requesting user. Both the models callback and declare_scopes() pass through
 * install_hooks(), so either may run first. The scopes build on one another: comments and history
 * take their rows from the event scope, and alerts take theirs from the user's visible cameras.
 */
#include "camera/app.hpp"

#include <mutex>

#include "camera/api.hpp"
#include "camera/image_api.hpp"
#include "camera/migrations.hpp"
#include "camera/models.hpp"
#include "camera/search_indexes.hpp"
#include "camera/static_data.hpp"
#include "camera/tables.hpp"
#include "camera/views.hpp"
#include "camera/visibility.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"

namespace kestrane::camera {

namespace scope = framework::scope;

namespace {

void install_hooks() {
    static std::once_flag once;
    // A second caller waits until the first has finished, then does nothing. If a step throws, the
    // flag stays unset and the next call starts again from the first step.
    std::call_once(once, [] {
        register_models();
        register_list_preferences();
        register_camera_visibility();
        event::set_camera_event_type_names(CAMERA_EVENT_TYPE_ID_TO_NAME_MAP());
        register_search_indexes();
    });
}

// Narrows the query with a primary key test against an empty list, so it matches nothing yet is
// still a query that callers can refine.
db::QueryCore no_rows(db::QueryCore rows) {
    rows.add(db::Q(rows.meta().pk().name + "__in", std::vector<db::Value>{}));
    return rows;
}

}  // namespace

void declare_scopes() {
    install_hooks();
    // Cameras and camera events by the camera visibility rule; an alert by the user it was
    // raised for, and only while its camera is visible to that user.
    scope::declare(Camera::meta(), organization::visible_rows());
    scope::declare(CameraEvent::meta(), organization::visible_rows());
    scope::declare(
        CameraAlert::meta(), [](const framework::http::Request& request, db::QueryCore rows) {
            auto user = organization::current_user(request, rows.database());
            // Without a current user the answer must be empty; returning `rows` as it came would
            // show everybody's alerts.
            if (!user) return no_rows(std::move(rows));
            rows.add(db::Q("user", db::Value(user->id)));
            rows.add(
                db::Q("event__camera__in", db::select_of(visible_cameras(*user, rows.database()))));
            return rows;
        });
    // Comments and history of a camera event by the event's scope.
    auto through = [](const db::ModelMeta& parent, std::string key) {
        // The key is copied but the parent is held by reference, so the metadata must outlive the
        // declared scope. The parent's own scope is applied at each request, with that request's
        // user.
        return [&parent, key](const framework::http::Request& request, db::QueryCore rows) {
            db::QueryCore visible = scope::apply(request, db::QueryCore(parent, rows.database()));
            rows.add(db::Q(key + "__in", db::select_of(visible)));
            return rows;
        };
    };
    scope::declare(CameraEventComment::meta(), through(CameraEvent::meta(), "event"));
    scope::declare(CameraEventHistory::meta(), through(CameraEvent::meta(), "event"));
    // A camera's images, inspection records and comments by the camera's.
    declare_image_api_scopes();
}

// Building the descriptor registers nothing by itself; the work happens when the callbacks are
// called.
framework::App app() {
    framework::App a;
    a.name = "camera";
    a.depends_on = {"server"};
    a.verbose_name = "Cameras";
    a.description = "The cameras of the recorders, their events, pictures and inspections.";
    a.models = [] { install_hooks(); };
    a.schema_history = [](db::MigrationRegistry& r) { add_migrations(r); };
    a.api = register_api;
    a.seed = [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
        run_initial_data(logger, d);
    };
    a.seed_needs_history = true;
    a.scopes = declare_scopes;
    a.menu = {{.label = "Cameras",
               .route = "listcameras",
               .menu_item_id = "menu-cameras",
               .icon = "camera-video",
               .order = 20},
              {.section = "Events",
               .label = "Camera events",
               .route = "listcameraevents",
               .menu_item_id = "menu-camera-events",
               .icon = "camera-video",
               .order = 62},
              {.section = "Events",
               .label = "Camera alerts",
               .route = "listcameraalerts",
               .menu_item_id = "menu-camera-alerts",
               .icon = "bell",
               .order = 63}};
    a.pages = [](framework::SiteContext& site) {
        install_camera_pages(site.app, "/accounts/login/");
    };
    return a;
}

}  // namespace kestrane::camera
