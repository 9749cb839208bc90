/*
 * Sets up the discovery service process: settings come from the environment, and the constructor
 * gathers them with the queues, the logger and a connection check in one record. The worker,
 * router and cache builders all read that record. The listener answers outside requests through
 * the same queue registry, which is how it reaches the workers.
 */
#include "discovery/discovery_process.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <stdexcept>

#include "connectivitychecker/services.hpp"

namespace kestrane::discovery {

namespace {

using json = nlohmann::json;

using fleethost::env_number;
using fleethost::env_text;
using fleethost::with_sessions;

}  // namespace

// Starts from the defaults of DiscoverySettings, which remain the fallback for each variable
// except the interface address, whose fallback is empty.
DiscoverySettings discovery_settings_from_environment() {
    DiscoverySettings s;
    s.network.group = env_text("_KN_DISCOVERY_GROUP", s.network.group);
    s.network.port = static_cast<int>(env_number("_KN_DISCOVERY_PORT", s.network.port, 1, 65535));
    s.network.interface_address = env_text("_KN_DISCOVERY_INTERFACE", "");
    // Unlike the discovery port, which starts at 1, the listen port may be 0.
    s.network.listen_port =
        static_cast<int>(env_number("_KN_DISCOVERY_LISTEN_PORT", s.network.listen_port, 0, 65535));
    s.network.max_message_bytes = static_cast<std::size_t>(
        env_number("_KN_DISCOVERY_MAX_MESSAGE_BYTES",
                   static_cast<long>(s.network.max_message_bytes), 512, 65507));
    s.protocol = env_text("_KN_DISCOVERY_PROTOCOL", s.protocol);
    s.response_type = env_text("_KN_DISCOVERY_RESPONSE_TYPE", s.response_type);
    return s;
}

// The base class is initialised before settings is moved into settings_, so it can still read
// settings.database. The logger has been moved away by then, hence logger() in the body.
DiscoveryProcess::DiscoveryProcess(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                   std::shared_ptr<spdlog::logger> logger, Settings settings)
    : SiteServiceProcess(DISCOVERY_PROCESS_NAME, shutdown, std::move(logger), settings.database,
                         DISCOVERY_SERVICE_DOMAIN),
      settings_(std::move(settings)) {
    record_.shutting_down_event = shutdown;
    record_.yield_time = settings_.yield_time;
    record_.q_registry = initialize_discovery_queue_registry();
    record_.logger = this->logger();
    record_.settings = settings_.discovery;
    // Copied into locals so that the check does not refer to this object.
    auto database = settings_.database;
    auto secret = settings_.secret;
    auto log = this->logger();
    record_.check = [database, secret, log](const json& items, const std::string& type) {
        return with_sessions(*database, [&](const messaging::SessionProvider& sessions) {
            return connectivitychecker::validate_connections(items, type, sessions, secret, log);
        });
    };
}

std::vector<workers::WorkerBuilder> DiscoveryProcess::get_worker_builders() {
    // The builders keep a reference to record_, so this process object must outlive them.
    const DiscoveryServiceRecord& r = record_;
    return {[&r] { return DiscoveryWorker::from_instance(r); },
            [&r] { return DiscoveryRouter::from_instance(r); },
            [&r] { return DiscoveryCache::from_instance(r); }};
}

std::unique_ptr<messaging::IPCMessagingListener> DiscoveryProcess::make_listener() {
    // The listener shares ownership of the registry and needs no reference to this object. Its
    // answers wait for the cache for at most kCacheAnswerWait.
    auto registry = record_.q_registry;
    return std::make_unique<messaging::IPCMessagingListener>(
        settings_.secret,
        [registry](const json& request) {
            return answer_discovery_request(request, registry, kCacheAnswerWait);
        },
        logger());
}

}  // namespace kestrane::discovery
