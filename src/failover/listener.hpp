// The failover listener, through which the importers report what recorders tell them, and the
// request senders both ways: the four senders that the importer calls, and make_importer_request
// with which the failover process asks an importer for a server action.
//
// Every sender opens, uses and closes a socket of its own, so any thread may call them; the
// caller blocks until the reply or the time-out. Requests carry the installation secret.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "failover/cache.hpp"
#include "failover/services.hpp"
#include "messaging/ipc_listener.hpp"
#include "workers/shutdown_event.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::failover {

class FailoverProcess;

// A worker of the failover process: a reply socket on a random free loopback port of 10000 or
// above, bound when the object is made, recorded in the site table under
// FAILOVER_SERVICE_DOMAIN while its thread runs. The only writer of the cache's four state maps.
class FailoverServiceListener : public std::enable_shared_from_this<FailoverServiceListener> {
  public:
    static constexpr const char* kName = "FailoverServiceListener";

    // Binds the socket; throws zmq::error_t when no port could be bound.
    FailoverServiceListener(std::shared_ptr<workers::ShutdownEvent> shutdown,
                            std::shared_ptr<const DatabaseRunner> runner,
                            std::shared_ptr<spdlog::logger> logger, FailoverCache& cache,
                            std::string secret);
    FailoverServiceListener(const FailoverServiceListener&) = delete;
    FailoverServiceListener& operator=(const FailoverServiceListener&) = delete;

    // A worker thread named after the class that runs this listener.
    static std::shared_ptr<workers::WorkerThread> make_worker(
        std::shared_ptr<FailoverServiceListener> listener);

    // The listener worker of a process, from the process's fields.
    static std::shared_ptr<workers::WorkerThread> from_instance(FailoverProcess& process);

    // Registers the site, answers requests until the shutdown event is set (or the socket
    // fails, which is logged), then closes the socket and removes the site rows.
    void run();

    // The reply to one request: {"id": <the request's id or "">} for a request of one of the
    // four update types, after its handler stored what it carries; {} for an empty object, a
    // type without a handler, a request that is not an object and a value of the wrong type.
    nlohmann::json handle(const nlohmann::json& request);

    const std::string& address() const { return address_; }

  private:
    bool update_ownership(std::int64_t server_id, const nlohmann::json& request);
    bool update_failover_state(std::int64_t server_id, const nlohmann::json& request);
    bool update_failback_state(std::int64_t server_id, const nlohmann::json& request);
    bool update_connection_state(std::int64_t server_id, const nlohmann::json& request);

    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::shared_ptr<const DatabaseRunner> runner_;
    std::shared_ptr<spdlog::logger> logger_;
    FailoverCache& cache_;
    std::unique_ptr<messaging::IPCMessagingListener> socket_;
    std::string address_;
};

// Sends a request to the failover listener registered under FAILOVER_SERVICE_DOMAIN and returns
// its reply, {} when none came within REQUEST_TIMEOUT, or nothing when no listener is
// registered (then nothing is sent).
std::optional<nlohmann::json> make_request(const nlohmann::json& request,
                                           const std::shared_ptr<spdlog::logger>& logger,
                                           db::Database& d = db::Database::get());

// The four importer-side senders; each builds one request with a fresh "id".
std::optional<nlohmann::json> update_server_ownership(std::int64_t server_id,
                                                      const nlohmann::json& owners,
                                                      const std::shared_ptr<spdlog::logger>& logger,
                                                      db::Database& d = db::Database::get());
std::optional<nlohmann::json> update_failover_state(std::int64_t server_id,
                                                    std::optional<std::int64_t> status_id,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    db::Database& d = db::Database::get());
std::optional<nlohmann::json> update_failback_state(std::int64_t server_id,
                                                    std::optional<std::int64_t> failback_state,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    db::Database& d = db::Database::get());
std::optional<nlohmann::json> update_server_connection(
    std::int64_t server_id, bool connected, std::optional<std::string> event_time,
    const std::shared_ptr<spdlog::logger>& logger, db::Database& d = db::Database::get());

// Sends a "server_action" request ("type" forced to "server_action") to the listener of the
// importer that serves the server, and returns its reply, or {} when none came within
// REQUEST_TIMEOUT. Nothing is sent, and nothing returned, for a server without a row or an
// importer without a registered listener.
std::optional<nlohmann::json> make_importer_request(std::int64_t server_id, nlohmann::json request,
                                                    const std::shared_ptr<spdlog::logger>& logger,
                                                    db::Database& d = db::Database::get());

}  // namespace kestrane::failover
