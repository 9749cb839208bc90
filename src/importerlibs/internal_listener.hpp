// ImporterInternalListener: the importer's request listener, through which the other processes
// of the system ask for server actions on the recorders this importer serves. It checks each
// request against the table of server actions, queues a valid one for the polling thread and
// answers at once, or, for a request with a request identifier, with what the action leaves in
// the response map.
//
// The reply socket is the messaging layer's: bound to 127.0.0.1 on a random free port of 10000
// or above, and only requests carrying the installation secret reach the table.
//
// Threads: the listener's own thread runs run(); stop() and response_map() may be used from any
// thread; handle() is the thread body's and is public for tests. Not copyable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "importerlibs/runner.hpp"
#include "importerlibs/server_actions.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/site_registry.hpp"
#include "utils/logging.hpp"
#include "workers/shutdown_event.hpp"

namespace kestrane::importerlibs {

class Cache;
class ImporterInternalListener;

struct ImporterListenerActionTypes {
    static constexpr const char* ServerAction = "server_action";
};

inline constexpr const char* PROTOCOL = "tcp://127.0.0.1";
inline constexpr std::int64_t RESPONSE_MAP_MAX_AGE_MS = 60000;
inline constexpr int PRUNE_INTERVAL_SECONDS = 10;
inline constexpr int DEFAULT_SERVER_ACTION_QUEUE_WARN_COUNT = 10;

// _KN_SERVER_ACTION_QUEUE_WARN_COUNT, a whole number, default 10; read once per process.
int server_action_queue_warn_count_from_environment();

// One row of the table of server actions.
struct ServerActionRow {
    std::string name;
    std::vector<std::string> keyword_names;
    // Adds keywords computed from the listener and the request's keywords (after validation).
    std::function<void(ImporterInternalListener&, ServerActionArgs&)> inject;
};

// Request type -> its rows, in table order.
const std::map<std::string, std::vector<ServerActionRow>>& ActionTypeToZqapiFunctMap();

// {"Usage": {"directions", "available actions", "caution"}}.
const nlohmann::json& usage_reply();

// The keywords with the values of "token", "raw_config", "secure_raw_config" and of every key
// holding "password" (in any case) masked, for the debug log.
nlohmann::json masked_keywords(const nlohmann::json& kwargs);

struct ImporterInternalListenerOptions {
    std::string secret;             // the installation secret the requests must carry
    std::optional<int> warn_count;  // empty: from the environment
    MillisClock clock;              // empty: the system clock
    std::chrono::milliseconds poll{1000};
    // How often the listener looks its site row up; empty: messaging::site_row_check_period().
    std::optional<std::chrono::milliseconds> site_row_check;
};

class ImporterInternalListener {
  public:
    static constexpr const char* kThreadName = "ImporterInternalListener";

    // Binds the reply socket at once; throws zmq::error_t when no port could be bound.
    // The cache, queue and shutting-down event must outlive the listener.
    ImporterInternalListener(std::int64_t importer_id, std::shared_ptr<ServerActionQueue> queue,
                             Cache& cache, RunDbQuery run_db_query,
                             std::shared_ptr<workers::ShutdownEvent> shutting_down,
                             utils::Logger logger, ImporterInternalListenerOptions options);
    ImporterInternalListener(const ImporterInternalListener&) = delete;
    ImporterInternalListener& operator=(const ImporterInternalListener&) = delete;
    // Stops and joins the thread when it still runs.
    ~ImporterInternalListener();

    // Starts run() on the listener's thread; a second call does nothing.
    void start();
    // Sets the stop event; the loop ends within one poll, or within 0.1 s while a request waits.
    void stop();
    // Waits for the thread to end.
    void join();
    bool is_not_stopping() const { return !stop_.is_set(); }

    // The thread body: registers the site, answers requests until stopped, then closes the
    // socket, removes the site rows and logs its exit. Never throws.
    void run();

    // Records PROTOCOL:port under the site name, overwriting an older address.
    void register_service();
    // Once registered: looks the site row up when its period (on the listener's clock) passed,
    // and registers again, logging it, when the row is gone or holds another address. A database
    // failure is logged and the check is made again at the next call. Returns whether it
    // registered again.
    bool check_site_row();

    // The reply to one request (what run() sends back).
    nlohmann::json handle(const nlohmann::json& request);

    // Queues the named action with the keywords; its reply (see handle()).
    nlohmann::json push_to_server_actions(const std::string& func_name, nlohmann::json kwargs);

    // Removes the entries older than RESPONSE_MAP_MAX_AGE_MS.
    void prune_response_map();

    std::int64_t importer_id() const { return importer_id_; }
    const std::optional<std::string>& site_name() const { return site_name_; }
    int port() const;
    Cache& cache() { return cache_; }
    const RunDbQuery& run_db_query() const { return run_db_query_; }
    const std::shared_ptr<ResponseMap>& response_map() const { return response_map_; }
    const std::shared_ptr<workers::ShutdownEvent>& shutting_down() const { return shutting_down_; }

  private:
    std::optional<std::int64_t> resolve_server_id(const nlohmann::json& kwargs);
    const ServerActionRow* valid_row(const nlohmann::json& request) const;
    nlohmann::json wait_for_response(const std::string& identifier, double timeout_seconds);
    void log_queue_state();

    std::int64_t importer_id_;
    std::shared_ptr<ServerActionQueue> queue_;
    Cache& cache_;
    RunDbQuery run_db_query_;
    std::shared_ptr<workers::ShutdownEvent> shutting_down_;
    utils::Logger logger_;
    int warn_count_;
    MillisClock clock_;
    std::chrono::milliseconds poll_;
    workers::ShutdownEvent stop_;
    std::optional<std::string> site_name_;
    std::optional<std::chrono::milliseconds> site_row_check_;
    std::unique_ptr<messaging::SiteRowKeeper> site_row_;
    std::unique_ptr<messaging::IPCMessagingListener> socket_;
    std::vector<std::string> request_types_;
    bool queue_limit_reached_ = false;
    std::shared_ptr<ResponseMap> response_map_;
    std::int64_t last_prune_ms_ = 0;
    std::thread thread_;
};

}  // namespace kestrane::importerlibs
