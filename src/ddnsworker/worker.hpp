// DDNSWorker: the web worker's thread that keeps the recorders' dynamic-DNS names in step with
// the hosted service. Each pass it hands the hosted-service sender the request objects that the
// process's listener queued, after the deletions of a roll-off of unused host names when one
// was asked for; every 15 minutes (and in its first pass) it re-checks the recorders whose
// dynamic DNS is configured.
//
// A worker is run by one thread (its WorkerThread). It reads the record's queue and roll-off
// event, which the listener thread only writes. A failing database call ends the thread
// (logged under "DDNSWorker"); request objects it had taken but not handed on go back to the
// head of the record's queue, so the host's replacement, built from the same record, sends
// them. The sender's requests and their callbacks run on the outbound request pool, never on
// this thread; the connectivity check of a re-check blocks it for up to 20 s.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fleethost/service_process.hpp"
#include "fleethost/service_record.hpp"
#include "workers/worker_thread.hpp"

namespace kestrane::ddnsworker {

inline constexpr std::chrono::seconds TIME_BETWEEN_DDNS_CHECKS{900};
// The dynamic-DNS states of a recorder whose dynamic DNS is configured: Verified, Pending,
// Error.
inline const std::vector<std::int64_t> CONFIGURED_DDNS_STATUS_IDS = {4, 3, 2};
// Host names deleted, and servers set verified, per database call.
inline constexpr std::size_t DDNS_BATCH_SIZE = 1000;
// The table name the roll-off log line gives for host-name rows.
inline constexpr const char* SITES_TABLE_LABEL = "Sites.Site";

// What the worker hands request objects to: the hosted service's asynchronous sender.
class RequestSender {
  public:
    virtual ~RequestSender() = default;
    // Sends each request object of the list, in order, without waiting for the service.
    // Throws on a database failure; objects before the failing one have been sent.
    virtual void process_new_request(const nlohmann::json& requests) = 0;
};

// A recorder as the re-check sees it.
struct DDNSServer {
    std::int64_t id = 0;
    std::int64_t ddns_status = 0;
    std::string address;   // the recorder's address as stored
    std::string hostname;  // the domain of its host-name row
    std::int32_t port = 0;
    std::string mac;  // as stored ("00-1A-...")
};

// The re-check's entries, one list of {"id", "ip", "address", "port", "mac", "hostname"} per
// configured state.
struct ServersByDDNSStatus {
    nlohmann::json verified = nlohmann::json::array();  // state 4
    nlohmann::json pending = nlohmann::json::array();   // state 3
    nlohmann::json error = nlohmann::json::array();     // state 2
};

// The protected site names the roll-off never deletes: the internal services' listeners under
// the names this process is configured with (environment overrides included), the proxy
// listener and the row of the proxy broker's address. Rows whose name begins with the importer
// listener prefix and this system's own row are protected as well.
std::vector<std::string> protected_site_names();

// The MAC without "-", in lower case.
std::string plain_mac(const std::string& mac);
// "e" followed by plain_mac; empty for an empty MAC.
std::string mac_label(const std::string& mac);

// "{count} records rolled off from {table}" at info level.
void log_roll_off(const std::shared_ptr<spdlog::logger>& logger, long long count,
                  const std::string& table);

struct DDNSWorkerOptions {
    // The sender of one thread; default: the hosted-service sender with the record's logger
    // and database runner.
    std::function<std::unique_ptr<RequestSender>(const fleethost::ServiceRecord&)> make_sender;
    // Asks the connectivity checker to validate recorders (the entries as given) and returns
    // its reply, an empty list when it did not answer; default: the checker's listener, 20 s.
    std::function<nlohmann::json(const nlohmann::json& entries)> validate_servers;
    // The service zone whose names are deleted at the hosted service; default: the setting.
    std::function<std::string()> zone;
    std::function<std::chrono::steady_clock::time_point()> now;
};

class DDNSWorker {
  public:
    explicit DDNSWorker(const fleethost::ServiceRecord& record, DDNSWorkerOptions options = {});
    DDNSWorker(const DDNSWorker&) = delete;
    DDNSWorker& operator=(const DDNSWorker&) = delete;

    // An unstarted thread "DDNSWorker" running a new worker of the record (the host's thread
    // factory), with the default options.
    static std::shared_ptr<workers::WorkerThread> from_instance(
        const fleethost::ServiceRecord& record);
    // The same with other options (tests, or a host that replaces a collaborator).
    static fleethost::ThreadFactory factory(DDNSWorkerOptions options);

    // The thread body: passes until the stop event is set or one throws; never throws. Logs
    // "Exiting DDNSWorker." last.
    void run();

    // One pass with that sender: the roll-off when asked for, every queued object, and the
    // re-check when it is due (the first pass's always is). Throws what the database or the
    // sender throws, after putting back on the queue the objects it had not handed on.
    void run_pass(RequestSender& sender);

    // Deletes the unused host-name rows (in batches, each logged) and returns the deleted names
    // that lie in the service zone. Database failures propagate.
    std::vector<std::string> rolloff_sites_table_server_domain_names();

    // The servers grouped by state; a server goes into its group only when none of its values
    // is empty or zero. Servers of other states are left out.
    static ServersByDDNSStatus get_servers_by_ddns_status(const std::vector<DDNSServer>& servers);

    // The re-check: verifies servers in states 4 and 3 through the connectivity checker, sets
    // the ones that answered to 4 and hands the sender a registration for every other checked
    // server and every server in state 2. Database failures propagate.
    void service_db_ddns_statuses(RequestSender& sender);

  private:
    std::vector<DDNSServer> configured_servers();
    void set_verified(const std::vector<std::int64_t>& ids);
    void hand_on(RequestSender& sender, std::vector<nlohmann::json> objects);

    fleethost::ServiceRecord record_;
    DDNSWorkerOptions options_;
    std::optional<std::chrono::steady_clock::time_point> last_check_;
};

}  // namespace kestrane::ddnsworker
