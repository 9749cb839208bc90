// Poller: the worker that reloads the failover tables into the process's cache on every pass
// and, every REFRESH_PERIOD, asks the importers to report their recorders' failover states,
// failback states and owners again.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "failover/config_lock.hpp"
#include "failover/process.hpp"
#include "failover_workers/common.hpp"

namespace kestrane::failover {

// Every method belongs to the worker's own thread.
class Poller : public FailoverWorker {
  public:
    static constexpr const char* kName = "Poller";
    static constexpr std::chrono::seconds REFRESH_PERIOD{300};

    Poller(std::shared_ptr<workers::ShutdownEvent> shutdown, std::chrono::milliseconds yield_time,
           std::shared_ptr<spdlog::logger> logger, std::shared_ptr<const DatabaseRunner> runner,
           FailoverCache& cache, std::shared_ptr<ServerConfigLock> server_config_lock,
           ImporterSender send, SteadyClock clock = system_steady_clock());

    // The worker of a process: its cache, runner, logger and configuration lock; requests
    // through make_importer_request.
    static std::shared_ptr<Poller> from_instance(FailoverProcess& process);

    // One reload of the cache from the database: groups, members and pairings in one step; the
    // recorders with a failover ownership conflict and the stored failover owners; the current,
    // not removed configuration rows of all members (read holding the configuration lock); the
    // compatibility issues; the live recorders; the active failover logs. A step that fails
    // leaves its tables as they were and is logged once per failure-log period; the other steps
    // are still done.
    void poll_failover();
    // Asks the importer of every member to report its recorder's connection state. Here and
    // below, a request that fails for one recorder is logged once per failure-log period and
    // the others are still asked.
    void initialize_server_connection_status();
    // Asks for the failover and then the failback state of every connected member.
    void refresh_failover_failback_states();
    // Asks for the failover owner of every member.
    void refresh_failover_ownerships();

    // One pass of the loop. The first makes the start steps (a reload and the connection-state
    // requests); every pass reloads and, when due, refreshes through the importers.
    void do_pass() override;

  private:
    FailoverCache& cache_;
    std::shared_ptr<ServerConfigLock> lock_;
    ImporterSender send_;
    SteadyClock clock_;
    bool started_ = false;
    std::optional<std::chrono::steady_clock::time_point> last_refresh_;
};

}  // namespace kestrane::failover
