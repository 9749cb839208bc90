// Removing and restoring a recorder and a saved configuration from the recorder pages, with what
// goes with them: the web-service gateway no live recorder uses any more, and the scheduled
// pushes of a configuration.
//
// The functions take records the caller has already found in the user's scope; they run on the
// calling thread's connection, each in one transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "organization/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"

namespace kestrane::server {

// A recorder name as messages show it after removal: its letters, digits and "@.+-_".
std::string removal_safe_name(const std::string& name);

// What removing a recorder did.
struct ServerRemoval {
    bool webservice_removed = false;  // its gateway lost its last live recorder and went too
};

// Removes the recorder (Server::remove: a failover member refuses with
// framework::http::PermissionDenied and nothing changes), then its gateway when no live recorder
// refers to it any more, and writes the audit row "deleted server" for `user`.
ServerRemoval remove_server(Server& server, const organization::EnterpriseUser& user,
                            db::Database& d = db::Database::get());

// Restores a removed recorder and, when it is removed, its gateway.
void restore_server(Server& server, db::Database& d = db::Database::get());

// Restores every removed gateway that a live recorder refers to (after a bulk restore). Returns
// how many came back.
long long restore_used_webservices(db::Database& d = db::Database::get());

// Removes a saved configuration with the live scheduled changes that would push it: each change
// through its own removal, which removes its scheduled action with it (so no live action is left
// without its change), then the configuration. Returns the slugs of the removed changes'
// actions, for the undo.
std::vector<std::string> remove_server_config(ServerConfig& config,
                                              db::Database& d = db::Database::get());

// Restores a removed configuration and those of its removed scheduled changes among `visible`
// (the changes the user may see) whose actions have one of `action_slugs`, each with its action.
// Returns how many changes came back.
long long restore_server_config(ServerConfig& config, const db::QueryCore& visible,
                                const std::vector<std::string>& action_slugs,
                                db::Database& d = db::Database::get());

// The memory size as the recorder page shows it: below 1073741824 bytes in MB with two decimals
// ("1024.00MB"), else in GB ("1.00GB").
std::string memory_total_text(std::int64_t bytes);
// The link of a host name: as it is when it begins with "http", else with "http://" in front.
std::string hostname_url(const std::string& domain);
// The stored processor entries (a JSON array or object of texts) joined with ","; the text as it
// is when it is no JSON.
std::string processors_text(const std::string& stored);

}  // namespace kestrane::server
