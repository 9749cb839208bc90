// The streaming service process: the request listener (registered in the site table under
// STREAMING_SERVICE_DOMAIN() while the process serves), the thread that calls the importers
// and the thread that expires waiting requests and idle sizes.
//
// run() belongs to the process's main thread; the shutdown event may be set from any thread.
#pragma once

#include <memory>
#include <string>

#include "fleethost/service_helpers.hpp"
#include "framework/db/connection.hpp"
#include "messaging/deferred_listener.hpp"
#include "streaming/streaming_service.hpp"

namespace kestrane::streaming {

inline constexpr const char* STREAMING_PROCESS_NAME = "StreamingProcess";

// The settings of the environment, each falling back to its default: _KN_STREAMING_MAX_WIDTH,
// _KN_STREAMING_MAX_HEIGHT, _KN_STREAMING_MAX_TIMEOUT_SECONDS, _KN_STREAMING_IDLE_SECONDS
// (how long a size nobody asks for stays subscribed) and _KN_STREAMING_FRESH_MS. Throws
// std::invalid_argument for a value that is not a whole number in range.
StreamingSettings streaming_settings_from_environment();

// Calls the server action at the importer that serves kwargs["server_id"] (its row read from
// `database`); true when the importer answered {"result": true}.
bool call_server_importer(const std::string& action, const nlohmann::json& kwargs,
                          framework::db::Database& database, const std::string& secret,
                          const std::shared_ptr<spdlog::logger>& logger);

class StreamingProcess : public fleethost::SiteServiceProcess<messaging::DeferredListener> {
  public:
    struct Settings {
        std::shared_ptr<framework::db::Database> database;
        std::string secret;
        StreamingSettings streaming;
    };

    StreamingProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                     std::shared_ptr<spdlog::logger> logger, Settings settings);

  protected:
    std::vector<workers::WorkerBuilder> get_worker_builders() override;
    // Hands each request to the service, which replies when its image is there.
    std::unique_ptr<messaging::DeferredListener> make_listener() override;

  private:
    Settings settings_;
    std::shared_ptr<StreamingService> service_;
};

}  // namespace kestrane::streaming
