// The pages around recorder user roles: the managed and unmanaged role lists with their refresh
// partials, the role detail with the notices of recorders whose copy of a role differs, and the
// actions on a role (promote one found on a recorder, remove or unmanage it with undo, ask the
// importers to push it again), beside the single-page role list and editor, which work through
// the REST resources of the roles.
//
// Every page reads through the acting user's visible part; the actions change data only on a POST
// with the CSRF token (a GET answers a confirmation page). The functions are safe to call from
// any request thread.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/db/query.hpp"
#include "framework/http/application.hpp"
#include "organization/models.hpp"
#include "server/userrole_notices.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;

// The resync of the role named `slug` among the user's visible managed roles (removed ones
// included): the user's group's open records of it that are not "missing" get the resync time
// now + 30 s; so do, on a recorder that lacks the role, the open records of the users holding
// it and then the role's missing record, since those users bring the role. Answers a redirect back
// (views::go_back_target, fallback "listuserroles"), or to "listunmanageduserroles" with the error
// "Invalid User Role" when there is no such role. Acts whatever the request's method: the caller
// decides that it may.
http::Response sync_user_role_with_server(http::Request& request, const std::string& slug);

// Declares the row scope of the recorder role links that the unmanaged list serves.
void declare_userrole_scopes();
// Adds the pages (with their routes) to `app`, and the role list's action links.
void install_userrole_pages(http::Application& app, const std::string& login_url);
// The main menu's entries of the two lists.
std::vector<framework::MenuEntry> userrole_menu();

}  // namespace kestrane::server
