/*
 * Gives each stored list preference record its metadata by forwarding to the list's table
 * declaration, so a changed table needs no second edit here. The references are passed on as they
 * are, which requires the declarations to keep their metadata alive.
 */
#include "server/list_preferences.hpp"

#include "server/tables.hpp"

namespace kestrane::server {

// Each record is the one generated from its list table (server/tables.hpp).

const db::ModelMeta& ServerListPreferences::meta() {
    return server_list_preferences()->meta();
}

const db::ModelMeta& ServerAlertListPreferences::meta() {
    return server_alert_list_preferences()->meta();
}

const db::ModelMeta& ServerEventListPreferences::meta() {
    return server_event_list_preferences()->meta();
}

const db::ModelMeta& UpcomingServerActionsListPrefs::meta() {
    return upcoming_server_actions_list_preferences()->meta();
}

const db::ModelMeta& UserRoleListPref::meta() {
    return user_role_list_preferences()->meta();
}

const db::ModelMeta& UnmanagedUserRoleListPref::meta() {
    return unmanaged_user_role_list_preferences()->meta();
}

// Holds plain pointers to the metadata and owns nothing. A new preference record has to be added
// here as well as given its own meta().
std::vector<const db::ModelMeta*> list_preference_models() {
    return {&ServerListPreferences::meta(),      &ServerAlertListPreferences::meta(),
            &ServerEventListPreferences::meta(), &UpcomingServerActionsListPrefs::meta(),
            &UserRoleListPref::meta(),           &UnmanagedUserRoleListPref::meta()};
}

}  // namespace kestrane::server
