// The column declarations of the server module's list tables (recorders, recorder alerts,
// recorder events, upcoming scheduled actions on recorders, user roles found on recorders) and
// the per-user list-preference records generated from them. The role list's table is
// organization's (`UserRoleTable`); its record is generated from it here, since the record is
// the server module's data. The list pages take these tables and records; the columns' names are
// the stems of the stored preference fields, and a text filter is as wide as the model field it
// filters.
//
// Declared once on first use and read-only afterwards (safe across threads).
#pragma once

#include <memory>
#include <vector>

#include "framework/tables/tables.hpp"

namespace kestrane::server {

namespace tables = kestrane::framework::tables;

// Dotted paths under which the tables are registered.
inline constexpr const char* SERVER_TABLE = "server.tables.ServerTable";
inline constexpr const char* SERVER_ALERT_TABLE = "server.tables.ServerAlertTable";
inline constexpr const char* SERVER_EVENT_TABLE = "server.tables.ServerEventTable";
inline constexpr const char* UPCOMING_SERVER_ACTIONS_TABLE =
    "server.tables.UpcomingServerActionsTable";
inline constexpr const char* UNMANAGED_USER_ROLES_TABLE = "server.tables.UnmanagedUserRolesTable";

// The preference records with their tables, generated once (the models of the server module
// they need are registered first): `ServerListPreferences`, `ServerAlertListPreferences`,
// `ServerEventListPreferences`, `UpcomingServerActionsListPrefs`, `UserRoleListPref` (declared as
// the record of organization's role list) and `UnmanagedUserRoleListPref`.
std::shared_ptr<const tables::ListPreferences> server_list_preferences();
std::shared_ptr<const tables::ListPreferences> server_alert_list_preferences();
std::shared_ptr<const tables::ListPreferences> server_event_list_preferences();
std::shared_ptr<const tables::ListPreferences> upcoming_server_actions_list_preferences();
std::shared_ptr<const tables::ListPreferences> user_role_list_preferences();
std::shared_ptr<const tables::ListPreferences> unmanaged_user_role_list_preferences();

}  // namespace kestrane::server
