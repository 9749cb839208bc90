/*
 * Describes the scheduling application to the framework: its dependencies, the row scopes of its
 * models and the registration of its endpoint.
 */
#include "scheduling/app.hpp"

#include "scheduling/api.hpp"

namespace kestrane::scheduling {

void declare_scopes() {
    schedule::register_models();
    framework::scope::declare(schedule::ScheduledAction::meta(), visible_scheduled_actions());
    // Action types get an explicit statement that they are not limited per user, together with the
    // reason.
    framework::scope::declare_unscoped(schedule::UpdateType::meta(),
                                       "the fixed table of action types, the same for everyone");
}

framework::App app() {
    framework::App a;
    a.name = "scheduling";
    a.depends_on = {"organization", "schedule"};
    a.verbose_name = "Scheduling";
    a.description = "Scheduled actions: the shared scheduling pages and their REST API.";
    a.scopes = declare_scopes;
    // The viewset is created when the framework calls this with its router, not when app() runs.
    a.api = [](framework::rest::ApiRouter& router) {
        register_scheduled_action_endpoint(router, "schedules",
                                           std::make_shared<ScheduledActionViewSet>(), "schedules");
    };
    return a;
}

}  // namespace kestrane::scheduling
