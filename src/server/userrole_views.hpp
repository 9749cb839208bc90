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

namespace kestrane::server {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;

// The role name with every character removed that is not an ASCII letter, a digit or one of
// "@.+-_" (blanks too): how the remove messages name a role.
std::string safe_role_name(const std::string& name);

// The open corrupt-role records (no resync time) of recorders in `group`'s subtree; with
// `role_id` only those of that managed role, with `bad_only` only those that are not "missing".
db::QuerySet<organization::CorruptUserRole> get_corrupt_user_roles_for_group(
    const organization::EnterpriseGroup& group, std::optional<std::int64_t> role_id = std::nullopt,
    bool bad_only = false, db::Database& d = db::Database::get());

// The notices of those records, each {"user_role_name", "user_role_slug", "server_name",
// "server_slug"} plus "incorrect_privs" (bad privileges) or "users_exist" (missing ones, when a
// role is named and not `bad_only`: whether a user visible to `viewer` holds the role). Returns
// {missing, bad privileges, bad permissions}, or {bad privileges, bad permissions} when
// `bad_only`. Reads a fixed number of statements, whatever the number of records.
std::vector<nlohmann::json> get_corrupt_user_role_messages(
    const organization::EnterpriseGroup& group, const organization::EnterpriseUser& viewer,
    std::optional<std::int64_t> role_id = std::nullopt, bool bad_only = false,
    db::Database& d = db::Database::get());

// The resync of the role named `slug` among the user's visible managed roles (removed ones
// included): the user's group's open records of it that are not "missing" get the resync time
// now + 30 s. Answers a redirect back (views::go_back_target, fallback "listuserroles"), or to
// "listunmanageduserroles" with the error "Invalid User Role" when there is no such role. Acts
// whatever the request's method: the caller decides that it may.
http::Response sync_user_role_with_server(http::Request& request, const std::string& slug);

// Declares the row scope of the recorder role links that the unmanaged list serves.
void declare_userrole_scopes();
// Adds the pages (with their routes) to `app`, and the role list's action links.
void install_userrole_pages(http::Application& app, const std::string& login_url);
// The main menu's entries of the two lists.
std::vector<framework::MenuEntry> userrole_menu();

}  // namespace kestrane::server
