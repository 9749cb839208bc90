// The dynamic-DNS steps of the recorder REST API's add and edit: the host name a recorder
// switched to dynamic DNS registers at the hosted service, and the hooks through which the
// servers resource (a module below this one) reaches these rules, the web worker's listener and
// the site table.
#pragma once

#include <optional>
#include <string>

#include "server/dynamicdns/hostnames.hpp"

namespace kestrane::server::dynamicdns {

// The host name to register for `server`: refuses with rest::ApiError 400 {"detail": ...} when
// this system's own address gives no customer id, or when the requested label (or, without
// one, "e" and the MAC digits) makes no valid name; the full name is then registered by
// validate_ddns_settings. Nothing when neither a name was requested nor the MAC is known.
std::optional<std::string> validate_ddns_input(const std::optional<std::string>& hostname,
                                               const Server& server,
                                               db::Database& d = db::Database::get());

// Registers `hostname` for the server's address and MAC with the hosted service (blocking);
// a reply that is not accepted refuses with rest::ApiError 400
// {"detail": "Dynamic DNS Request Error <ERRORCODE>: <ERRORSTRING>"}. A service that cannot be
// reached throws utils::ExternalRequestError (an internal error of the request).
void validate_ddns_settings(const std::string& hostname, const Server& server,
                            db::Database& d = db::Database::get());

// Fills the servers resource's dynamic-DNS hooks (once per process; later calls do nothing).
// Messages to the web worker carry the importers' installation secret (server::importer_channel).
void install_server_api_hooks();

}  // namespace kestrane::server::dynamicdns
