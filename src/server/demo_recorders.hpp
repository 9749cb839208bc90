// The installer command that puts simulated recorders into a first-look site: "add_demo_recorders
// FILE" reads the recorder lines the simulator printed ("recorder ID SERIAL listen HOST:PORT") and
// the recorders' administrator password from _KN_DEMO_RECORDER_PASSWORD, and keeps one server row
// per serial in the group "Simulated recorders" (made under the root group when missing), served
// by importer 1 and located by this system. Running it again updates the addresses and ports of
// the rows it made, since the simulator takes new ports each time it starts.
#pragma once

#include <functional>
#include <memory>

#include "framework/db/connection.hpp"

namespace kestrane::server {

namespace db = framework::db;

// The group the demonstration recorders join.
inline constexpr const char* DEMO_RECORDER_GROUP = "Simulated recorders";

// Adds the command to the installer (once). `open_database` opens the configured database when
// the data layer has no default yet.
void register_demo_recorder_command(std::function<std::shared_ptr<db::Database>()> open_database);

}  // namespace kestrane::server
