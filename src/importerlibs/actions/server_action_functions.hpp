// The functions behind the rows of the importer listener's table of server actions: what each
// action makes the recorder do, what it logs, and what it leaves in the response map. They run
// on the importer's polling thread, which owns every recorder session; the listener only queues
// them. install_server_action_functions() fills the table at start-up.
//
// Each function is (connection map, arguments) with the request's keywords in args.kwargs. A
// server is served here when its id is a key of the connection map. Results named below are the
// action's own (the requester is answered by the listener), except where an action writes its
// answer into the response map.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "importerlibs/server_actions.hpp"

namespace kestrane::importerlibs {

class ZqapiServerConnectionImpl;

// Installs every action below under its table name. Safe to call again (replaces them).
void install_server_action_functions();

// The connection of that server when it is served here and is a recorder connection; null
// otherwise.
ZqapiServerConnectionImpl* served_connection(ConnectionMap& connections, std::int64_t server_id);

bool add_outbound_connection(ConnectionMap& connections, const ServerActionArgs& args);
bool remove_outbound_connection(ConnectionMap& connections, const ServerActionArgs& args);
bool trigger_server_config(ConnectionMap& connections, const ServerActionArgs& args);
void subscribe_live_camera(ConnectionMap& connections, const ServerActionArgs& args);
void unsubscribe_live_camera(ConnectionMap& connections, const ServerActionArgs& args);
// Always leaves an answer in the response map when it has a map and a request identifier.
bool get_single_jpeg(ConnectionMap& connections, const ServerActionArgs& args);
void remove_user_from_server(ConnectionMap& connections, const ServerActionArgs& args);
void update_discovery_timeout(ConnectionMap& connections, const ServerActionArgs& args);
std::optional<bool> update_server_description(ConnectionMap& connections,
                                              const ServerActionArgs& args);
bool make_spare(ConnectionMap& connections, const ServerActionArgs& args);
bool set_failover_state(ConnectionMap& connections, const ServerActionArgs& args);
// raw_config and secure_raw_config are Base64 (RFC 2045); an empty secure part sends none.
bool apply_config_with_failover_state(ConnectionMap& connections, const ServerActionArgs& args);
bool start_stop_failback_agent(ConnectionMap& connections, const ServerActionArgs& args);
bool start_stop_failback(ConnectionMap& connections, const ServerActionArgs& args);
bool pinned_spare_reset(ConnectionMap& connections, const ServerActionArgs& args);
bool get_failover_state(ConnectionMap& connections, const ServerActionArgs& args);
bool get_failback_state(ConnectionMap& connections, const ServerActionArgs& args);
void get_failover_ownership(ConnectionMap& connections, const ServerActionArgs& args);
void get_server_connection_status(ConnectionMap& connections, const ServerActionArgs& args);
// Both diagnostics actions put {"result": true}, or {"result": false, "error": text}, into the
// response map once they have run, so that the waiting request is answered at once.
void get_server_log(ConnectionMap& connections, const ServerActionArgs& args);
// Writes "settings.settings" only inside the diagnostics media folder (see
// open_diagnostics_file).
void get_server_config(ConnectionMap& connections, const ServerActionArgs& args);
// The result of update_zqapi_ownership, or nothing when the server is not served here or not
// connected.
std::optional<std::int32_t> wrapped_update_zqapi_ownership(ConnectionMap& connections,
                                                           const ServerActionArgs& args);

// RFC 2045 Base64: characters outside the alphabet (line breaks) are skipped. Throws
// std::invalid_argument for a text whose padding or length is wrong.
std::string decode_mime_base64(const std::string& text);

}  // namespace kestrane::importerlibs
