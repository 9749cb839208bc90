/*
 * Fills in the app descriptor; register_api is wrapped in a lambda because its default logger
 * argument is not part of its function type.
 */
#include "userroles/app.hpp"

#include "userroles/api.hpp"

namespace kestrane::userroles {

framework::App app() {
    framework::App a;
    a.name = "userroles";
    a.depends_on = {"server", "camera", "audio", "serialport", "softtrigger"};
    a.verbose_name = "User roles";
    a.description = "The role editor's resources: roles, privileges and custom permissions.";
    a.scopes = declare_scopes;
    a.api = [](framework::rest::ApiRouter& router) { register_api(router); };
    return a;
}

}  // namespace kestrane::userroles
