// The importer's recorder connections as the scheduled-action executor sees them: the library
// handle, whether the recorder is connected, and the recorder session behind the executor's
// small session interface. Polling thread only, like the connections themselves.
#pragma once

#include <memory>

#include "importerlibs/server_connection.hpp"
#include "server/scheduling.hpp"

namespace kestrane::importerlibs {

// The wrapper of that connection, or null when there is none or it is not a recorder
// connection. The wrapper keeps the connection alive; it holds no state of its own.
std::shared_ptr<server::ZqapiServerConnection> scheduled_connection_of(
    const std::shared_ptr<ZqapiServerConnection>& connection);

}  // namespace kestrane::importerlibs
