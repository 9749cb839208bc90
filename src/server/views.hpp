// The recorder pages of the server module: the recorder list with its partial, bulk removal and
// undo; a recorder's page with its partial and title bar; a saved configuration's page, its edit
// form, its removal with the scheduled pushes of it and the undo, its download as an archive;
// the removal of one recorder with its undo; and the installer files the desktop client's
// updater fetches.
//
// Declared at start-up on the framework's page layer; the declarations are read-only afterwards
// and the handlers are safe to call from every request thread.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/http/application.hpp"
#include "framework/tables/tables.hpp"
#include "server/models.hpp"

namespace kestrane::server {

namespace http = kestrane::framework::http;
namespace db = kestrane::framework::db;

inline constexpr const char* SERVER_LIST_PATH = "/servers/";
inline constexpr const char* SERVER_LIST_ROUTE = "listservers";
inline constexpr const char* SERVER_LIST_REFRESH_ROUTE = "listserverrefresh";
inline constexpr const char* SERVER_BULK_REMOVE_ROUTE = "bulkremoveservers";
inline constexpr const char* SERVER_BULK_UNDO_ROUTE = "undobulkremoveservers";
inline const std::string CONFIG_REMOVAL_REFUSAL =
    "Configuration not found or user does not have proper permissions to delete this "
    "configuration.";
inline const std::string CONFIG_REMOVAL_FAILURE = "Invalid server configuration selected";
inline const std::string CONFIG_UNDO_FAILURE = "Unable to undo deletion";
inline const std::string SERVER_REMOVAL_FAILURE = "Failed to delete the server.";

// The recorder list: the table of server/tables.hpp over the live recorders the user sees, with
// the user's stored preferences (overridden by the address's filter parameters), the status
// multi-select, the CSV file with the report parameter "servers" (without the status icons
// when its value is "csv").
std::shared_ptr<framework::tables::ReportListView> ServerListView();
// The recorders the list shows this request before paging: those of the address's filters,
// else of the user's stored ones (what bulk edits and bulk schedules act on).
db::QueryCore filtered_servers(http::Request& request);

// The path of a recorder's page.
std::string server_page_path(const std::string& slug);

// The answer of the installer download for `name`: the bytes of the regular file of that name
// directly inside versioning::INSTALLERS_PATH() (no folder, no link), else, with status 200, the
// text "File <name> not found". Needs no login.
http::Response server_installer(const std::string& name);

// The desktop client's server list of the group `group_key` names (its key) and its subgroups,
// with the live recorders the user sees in them, compressed and enciphered under the client-file
// key, as the download "<group>.ini". A group the user does not see, or a key that names none,
// answers 404.
http::Response server_ini(http::Request& request, const std::string& group_key);

// Further keys of a recorder's page and of its polled partial that modules above this one give:
// the recorder's cameras and events, the failover compatibility issues, the data restore of its
// active failover, the protected recorders of a spare's group, the desktop-client launch
// address. Each hook adds its keys to `vars` for the recorder the request shows. Add them at
// start-up, before anything is served (read-only afterwards).
using ServerPageKeys =
    std::function<void(http::Request& request, const Server& server, nlohmann::json& vars)>;
void add_server_page_keys(ServerPageKeys keys);

// Adds the pages above to `app`; superuser pages send other users to `login_url`.
void install_server_pages(http::Application& app, const std::string& login_url);

}  // namespace kestrane::server
