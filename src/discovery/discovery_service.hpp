// The discovery service: finds recorders and web-service gateways with WS-Discovery, has each
// announced address checked by the connectivity checker and keeps the confirmed ones for up to
// seven hours, for the pages that add recorders and gateways.
//
// Three worker threads share nothing but the named in-process queues of their registry:
// DiscoveryWorker speaks WS-Discovery (its callbacks run inside its own poll), DiscoveryRouter
// checks what was announced, DiscoveryCache keeps the results and answers requests. Each is
// built by from_instance() from the service record and ends after its current pass once the
// record's stop event is set.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "discovery/ws_discovery.hpp"
#include "fleethost/names.hpp"
#include "messaging/process_queues.hpp"
#include "workers/shutdown_event.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::discovery {

// The site name of the service's request listener.
inline constexpr const char* DISCOVERY_SERVICE_DOMAIN = fleethost::DISCOVERY_SITE_NAME;

// The WS-Discovery types looked for; also the names of the cache's two stores.
struct DiscoveryProbeType {
    static constexpr const char* zqVideoServer = "nvq:NetworkVideoRecorder";
    static constexpr const char* zqWebservice = "nvq:WebService";
};

struct DiscoveryQueueType {
    static constexpr const char* CacheQueue = "cache_queue";
    static constexpr const char* CacheReqRespQueue = "cache_req_resp_queue";
    static constexpr const char* DiscoveryWorkerQueue = "discovery_worker_queue";
    static constexpr const char* RouterQueue = "router_queue";
};

enum DiscoveryWorkerActionType { ProbeNetwork = 1 };
struct DiscoveryRouterActionType {
    static constexpr const char* UnvalidatedAdd = "unvalidated_add";
    static constexpr const char* Remove = "remove";
};
struct DiscoveryCacheActionType {
    static constexpr int Remove = 1;
    static constexpr int Add = 2;
};

inline constexpr std::chrono::hours TIME_BETWEEN_PROBES{6};
inline constexpr std::chrono::minutes TIME_BETWEEN_CACHE_PRUNING{15};
inline constexpr std::chrono::hours MAX_AGE{7};

// Batch sizes of the connectivity checks.
inline constexpr std::size_t kServerBatch = 100;
inline constexpr std::size_t kWebserviceBatch = 10;

// The registry holding the service's four queues.
std::shared_ptr<messaging::ProcessQueueRegistry> initialize_discovery_queue_registry();

// The worker's settings (see WSDiscoveryClient::set_discovery_response for protocol and
// response_type) and the network the client uses.
struct DiscoverySettings {
    std::vector<std::string> probe_types{DiscoveryProbeType::zqVideoServer,
                                         DiscoveryProbeType::zqWebservice};
    std::string protocol = "http";
    std::string response_type = "related";
    WSDiscoverySettings network;
};

// Asks the connectivity checker about a batch: (items, request type) -> the checked items, or
// a non-list (an empty object) when no answer came.
using ConnectivityCheck =
    std::function<nlohmann::json(const nlohmann::json& items, const std::string& type)>;

// What the service's threads are built from.
struct DiscoveryServiceRecord {
    std::shared_ptr<workers::ShutdownEvent> shutting_down_event;
    std::chrono::milliseconds yield_time{1000};
    std::shared_ptr<messaging::ProcessQueueRegistry> q_registry;
    std::shared_ptr<spdlog::logger> logger;
    DiscoverySettings settings;
    ConnectivityCheck check;  // the router's connectivity checks
    // The time of the 6-hour probe rhythm, of pruning and of "last_validated".
    std::function<std::chrono::system_clock::time_point()> clock = [] {
        return std::chrono::system_clock::now();
    };
};

// "aa:bb:cc..." after the first ":" of a scope, in capitals with "-" for ":"; nothing when the
// scope has no ":".
std::optional<std::string> format_server_mac_addr(const std::string& scope);

// The WS-Discovery client's callbacks: announcements become discovery items on the router's
// queue. Used on the worker thread.
class DiscoveryService {
  public:
    DiscoveryService(std::vector<std::string> probe_types,
                     std::shared_ptr<messaging::ProcessQueueRegistry> q_registry,
                     std::shared_ptr<spdlog::logger> logger);

    // Hello and ProbeMatch of a looked-for type: an "unvalidated_add" item; others ignored.
    void on_hi(const WSDiscoveryMessage& message);
    void on_probe_match(const WSDiscoveryMessage& message);
    // Bye: always a "remove" item.
    void on_bye(const WSDiscoveryMessage& message);

    // {"types", "endpoint"} and, except for a Bye, "xaddrs" and "scopes".
    static nlohmann::json get_service_from_msg(const WSDiscoveryMessage& message);

    WSDiscoveryClient::Callbacks callbacks();

  private:
    void add(const WSDiscoveryMessage& message, const char* context);
    std::vector<std::string> probe_types_;
    std::shared_ptr<messaging::ProcessQueueRegistry> q_registry_;
    std::shared_ptr<spdlog::logger> logger_;
};

class DiscoveryWorker {
  public:
    explicit DiscoveryWorker(const DiscoveryServiceRecord& record) : record_(record) {}
    // A new, unstarted thread named "DiscoveryWorker".
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const DiscoveryServiceRecord& record);
    // Sets up the client, probes, and loops until stopped; an error is logged and ends it.
    void run();

  private:
    void probe_network(WSDiscoveryClient& client);
    DiscoveryServiceRecord record_;
    std::optional<std::chrono::system_clock::time_point> last_probe_;
};

class DiscoveryRouter {
  public:
    explicit DiscoveryRouter(const DiscoveryServiceRecord& record) : record_(record) {}
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const DiscoveryServiceRecord& record);
    void run();
    // Checks one pass of items and puts the results and removals on the cache queue.
    void validate(const std::vector<nlohmann::json>& items);

  private:
    void check_batches(const std::vector<nlohmann::json>& items, const std::string& type,
                       std::size_t batch);
    DiscoveryServiceRecord record_;
};

// The two stores: endpoint -> items keyed by (address, port), both in order of first storing.
class Cache {
  public:
    using Time = std::chrono::system_clock::time_point;
    // Applies an Add or Remove item (see the service's documentation of the stores).
    void update(const nlohmann::json& item, Time now);
    // Removes every endpoint one of whose items was stored more than MAX_AGE before now.
    void prune(Time now);
    // The items of that store, in order; empty for an unknown store.
    nlohmann::json items(const std::string& store) const;

  private:
    struct Endpoint {
        std::string endpoint;
        std::vector<std::pair<std::string, nlohmann::json>> entries;  // (address, port) key
    };
    using Store = std::vector<Endpoint>;
    std::map<std::string, Store> stores_;
};

class DiscoveryCache {
  public:
    explicit DiscoveryCache(const DiscoveryServiceRecord& record) : record_(record) {}
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const DiscoveryServiceRecord& record);
    void run();

  private:
    DiscoveryServiceRecord record_;
    Cache cache_;
};

// The listener's handler. A request is {"type": one of the DiscoveryProbeType texts, "data":
// null}; the reply is the JSON list of that store's items, {} when the cache did not answer
// within `wait`, and {"error": text} for a request that is not such an object.
nlohmann::json answer_discovery_request(
    const nlohmann::json& request, const std::shared_ptr<messaging::ProcessQueueRegistry>& registry,
    std::chrono::milliseconds wait);

// The parts of a transport address the router keeps: the host (IPv6 without brackets) and the
// port (null when the URL names none, 80 when the one it names is not a port). Nothing for a
// text without "scheme://host".
std::optional<std::pair<std::string, nlohmann::json>> split_transport_address(
    const std::string& url);

}  // namespace kestrane::discovery
