// What a change of the provider or of a group association sets off: once the saving transaction
// has committed, each affected recorder's importer is asked to push the identity-provider entry
// to it (the server action "sync_oauth_to_server", one request per recorder). The affected
// recorders are read at once, inside the saving transaction; a rolled-back transaction sends
// nothing. The importers are reached through the server module's importer channel.
//
// The handlers run on the thread that saved or deleted the row and never let a failure reach
// it: failures are logged on the "oauth" logger, and an importer that does not answer costs one
// wait of OAUTH_IPC_TIMEOUT_MS per recorder and a warning. The periodic repair of the importers
// mends a lost request later. connect_oauth_signals() is safe from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "framework/db/connection.hpp"

namespace kestrane::oauth {

// How long a request waits for its importer's answer.
inline constexpr int OAUTH_IPC_TIMEOUT_MS = 1000;

// Connects the handlers (once per process; later calls do nothing).
void connect_oauth_signals();

// The live recorders in the subtrees of these groups (each once, in id order); an unknown group
// adds none.
std::vector<std::int64_t> servers_in_subtrees(
    const std::vector<std::int64_t>& group_ids,
    framework::db::Database& d = framework::db::Database::get());

// Sends one request per live recorder among `server_ids` to the importer that serves it, now.
void send_oauth_sync_requests(const std::vector<std::int64_t>& server_ids,
                              framework::db::Database& d = framework::db::Database::get());

}  // namespace kestrane::oauth
