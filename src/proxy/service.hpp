// The proxy service process's own duty, run as one more service thread beside the listener:
// it drains the worker queue (broker requests to the web worker, importer requests over the
// request/reply channel, local work through the worker routes) and starts the periodic work:
//   - at start, whenever the cache's broker address changed, and every registration_every:
//     register with the broker (and poll it at once), and read the
//     registration back one broker_poll_every later (so that the read never overtakes the
//     registration on the sender's other thread);
//   - every broker_poll_every: the broker's health, connections and denylist;
//   - every outbound_every: one "add_outbound_connection" per waiting client (to the broker's
//     host and server port) and one "remove_outbound_connection" per orphan, then one
//     "trigger_server_config" for each serial that got either, so that its recorder reports
//     the changed outbound connections before the waiting clients are counted again;
//   - every trigger_every: "trigger_server_config" for each serial whose importer is unknown,
//     to every registered importer.
// Importer requests go only to addresses of importer listeners registered in the site table.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "fleethost/service_process.hpp"
#include "fleethost/service_record.hpp"
#include "fleethost/service_thread.hpp"
#include "proxy/cache.hpp"
#include "proxy/worker.hpp"

namespace kestrane::proxy {

struct ProxyServiceOptions {
    double registration_every = 300;
    double broker_poll_every = 10;
    double outbound_every = 5;
    double trigger_every = 60;
    // The cache's wait before a waiting client is asked a connection again, or an orphan's
    // removal is asked again (ProxyCache's outbound_recheck_seconds).
    double outbound_recheck = SerialCache::TIME_BETWEEN_OUTBOUND_CHECKS;
    int importer_wait_ms = 5000;
    // How long one pass waits for work on the queue.
    std::chrono::milliseconds queue_wait{200};
    // Sends one request to an importer's listener and returns its reply ({} when none came).
    std::function<nlohmann::json(const std::string& address, const nlohmann::json& request,
                                 int wait_ms)>
        send_to_importer;
    // The addresses of the importer listeners registered in the site table.
    std::function<std::set<std::string>()> importer_addresses;
    WebSender web_sender = default_web_sender();
};

// The options of the proxy process: the defaults, with the periods the environment sets (in
// seconds; a value that is no number, or not above 0 and at most a day, keeps the default):
// _KN_ZQ_PROXY_POLL_SECONDS (broker_poll_every), _KN_ZQ_PROXY_OUTBOUND_SECONDS
// (outbound_every) and _KN_ZQ_PROXY_OUTBOUND_RECHECK_SECONDS (outbound_recheck).
ProxyServiceOptions proxy_service_options_from_environment();

// Builds the cache from the site table: this system's own site address as site id, the address
// of the row named ZQ_PROXY_SITE_NAME() as broker address. Database errors propagate.
std::shared_ptr<ProxyCache> make_proxy_cache(
    const fleethost::ServiceRecord& record,
    double outbound_recheck = SerialCache::TIME_BETWEEN_OUTBOUND_CHECKS);

// Every address recorded under an importer listener's site name. One database read.
std::set<std::string> registered_importer_addresses(const messaging::SessionProvider& db);

class ProxyServiceLoop : public fleethost::ServiceThread {
  public:
    static constexpr const char* kName = "ProxyServiceLoop";

    // Options left empty get the record's request/reply client and site table.
    ProxyServiceLoop(const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache,
                     ProxyServiceOptions options = {});

    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record, std::shared_ptr<ProxyCache> cache,
        ProxyServiceOptions options = {});

    // Starts the periodic work that is due at the cache's time `now`, then handles every piece
    // of work on the queue. The thread's pass; public for tests.
    void tick();
    // Handles the queued work without waiting; returns how many pieces.
    int drain();

  protected:
    void run_pass() override;

  private:
    void queue_local(const std::string& name, const std::string& method, nlohmann::json data,
                     nlohmann::json kwargs = nlohmann::json::object());
    void handle(const WorkerRequest& request);
    void outbound_pass();
    void trigger_pass();

    std::shared_ptr<ProxyCache> cache_;
    std::shared_ptr<messaging::ProcessQueue> queue_;
    ProxyServiceOptions options_;
    WorkerRouter router_;
    ProxyWebWorker web_;
    double next_registration_ = 0, next_poll_ = 0, next_outbound_ = 0, next_trigger_ = 0;
    std::optional<double> next_registration_read_;
    std::string last_broker_;
    bool told_no_broker_ = false;
};

// The environment variable naming the PEM bundle of certificate authorities that the broker's
// certificate is checked against; unset or empty: the system's trust store.
inline constexpr const char* ZQ_PROXY_CA_FILE_VARIABLE = "_KN_ZQ_PROXY_CA_FILE";

// Points the process's outside requests at the bundle ZQ_PROXY_CA_FILE_VARIABLE names and logs
// which store is used. A named file that does not exist is logged as an error and kept, so that
// broker requests fail instead of trusting another store. Returns the bundle ("" for the
// system's store).
std::string configure_broker_trust_store(const std::shared_ptr<spdlog::logger>& logger);

// The proxy process's threads: the listener and the service loop over one cache. The first of
// them to be built sets the broker trust store and builds the cache from the site table; later
// builds (the replacement of a failed thread) reuse it. When the cache cannot be built, "Unable
// to build the proxy cache: <reason>" is logged and the builder throws, which ends the process
// with an error before any thread runs or the listener registers; the service host starts the
// process again.
std::vector<fleethost::ThreadFactory> proxy_service_threads(ProxyServiceOptions options = {});

}  // namespace kestrane::proxy
