// The discovery service process: the three discovery threads, the connectivity checks of the
// router, and the request listener registered in the site table under
// DISCOVERY_SERVICE_DOMAIN for as long as the process serves.
//
// run() belongs to the process's main thread; the shutdown event may be set from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "discovery/discovery_service.hpp"
#include "fleethost/service_helpers.hpp"
#include "framework/db/connection.hpp"
#include "messaging/ipc_listener.hpp"

namespace kestrane::discovery {

inline constexpr const char* DISCOVERY_PROCESS_NAME = "DiscoveryProcess";
// How long the listener waits for the cache thread's answer before it replies {}.
inline constexpr std::chrono::milliseconds kCacheAnswerWait{5000};

// The settings of the environment, each falling back to its default: _KN_DISCOVERY_GROUP
// (multicast group or unicast address), _KN_DISCOVERY_PORT, _KN_DISCOVERY_INTERFACE (local
// IPv4 address), _KN_DISCOVERY_LISTEN_PORT, _KN_DISCOVERY_MAX_MESSAGE_BYTES,
// _KN_DISCOVERY_PROTOCOL and _KN_DISCOVERY_RESPONSE_TYPE. Throws std::invalid_argument for a
// number that is not one or out of range.
DiscoverySettings discovery_settings_from_environment();

class DiscoveryProcess : public fleethost::SiteServiceProcess<messaging::IPCMessagingListener> {
  public:
    struct Settings {
        std::shared_ptr<framework::db::Database> database;
        std::string secret;  // the installation secret the listener demands
        DiscoverySettings discovery;
        std::chrono::milliseconds yield_time{1000};
    };

    DiscoveryProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                     std::shared_ptr<spdlog::logger> logger, Settings settings);

  protected:
    std::vector<workers::WorkerBuilder> get_worker_builders() override;
    // Answers from the cache thread's answers.
    std::unique_ptr<messaging::IPCMessagingListener> make_listener() override;

  private:
    Settings settings_;
    DiscoveryServiceRecord record_;
};

}  // namespace kestrane::discovery
