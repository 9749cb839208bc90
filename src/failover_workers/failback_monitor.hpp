// FailbackMonitor: the worker of the failover process that brings the recordings a spare made
// while it stood in for a protected server back to that server. For every pairing it opens the
// failover log when the spare goes into use, closes the failover once the protected server is
// back, drives the spare's failback agent and the protected server's transfer through importer
// requests, follows the recorders' failback reports to move the log's failback status on,
// retries restores that ended with errors, and ends the pairing once the restore completed or
// was abandoned.
//
// Runs on its own thread. Its retry and agent-attempt records belong to that thread and are lost
// when the worker is rebuilt; the cache and the database runner are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "failover/process.hpp"
#include "failover_workers/worker_hooks.hpp"

namespace kestrane::failover {

// Recorder failback-state values as the spare (F) and the protected server (G) report them.
namespace RecorderFailbackState {
inline constexpr std::int64_t Nothing = 200;
inline constexpr std::int64_t Pending = 201;
inline constexpr std::int64_t Ready = 202;
inline constexpr std::int64_t InProgress = 203;
inline constexpr std::int64_t Error = 204;
inline constexpr std::int64_t Complete = 205;
inline constexpr std::int64_t NotSupported = -1;
}  // namespace RecorderFailbackState

inline constexpr int MAX_RETRY_ON_ERROR_ATTEMPTS = 20;
// The spacing of those retries unless the process's setting (FAILBACK_RETRY_INTERVAL) says
// otherwise.
inline constexpr std::chrono::seconds RETRY_ON_ERROR_INTERVAL{60};

// A pass token of the failback agent: 16 characters, each drawn uniformly from "A" to "Z" and
// "0" to "9" by the kernel's random source. Throws std::runtime_error when that source fails.
std::string make_failback_token();

class FailbackMonitor : public FailoverWorker {
  public:
    static constexpr const char* kName = "FailbackMonitor";

    // `sender` reaches the importers; `clock` spaces the retries after errors, `retry_interval`
    // apart.
    FailbackMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                    std::chrono::milliseconds yield_time, std::shared_ptr<spdlog::logger> logger,
                    std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                    ImporterSender sender, SteadyClock clock = {},
                    std::chrono::seconds retry_interval = RETRY_ON_ERROR_INTERVAL);

    // The worker of a process, its retries spaced by the process's setting; requests go through
    // make_importer_request on its database.
    static std::shared_ptr<workers::WorkerThread> from_instance(FailoverProcess& process);

    // One pass: for every cached pairing in table order, steps A (open, restart, close), B (the
    // spare's side) and C (the protected server's side) with the same log. A pairing whose steps
    // fail (a database error) is logged as for_record logs it and the pass goes on with the
    // next pairing; an importer request that is not delivered changes nothing and is sent again
    // by the rule that sent it on a later pass.
    void monitor();

    // The parts of a pass, for one pairing; `log` is the first cached active log of the spare
    // and protected server, or nothing.
    void start_stop_failback(const Record& pairing, std::int64_t spare_id,
                             std::optional<std::int64_t> protected_id,
                             const std::optional<Record>& log);
    void transition_spare_failback(std::int64_t spare_id, const std::optional<Record>& log);
    void transition_protected_failback(std::int64_t protected_id, const std::optional<Record>& log);

    // Whether the restore of the pair should start over (a retry after errors that is due, or a
    // disconnected server while a restore is under way).
    bool should_restart_failback(std::int64_t spare_id, std::int64_t protected_id,
                                 const std::optional<Record>& log);
    // For a pair whose log is in status 9: true when a retry is due (the retry interval after
    // the status was first seen, then at least that far apart, 20 times in all); counts the
    // retry it allows.
    bool should_retry_on_error(std::int64_t spare_id, std::int64_t protected_id);
    // Whether the failover of the pairing is over: the protected server is back (manual
    // failovers: and the failback was asked for).
    bool should_set_failover_complete(const std::optional<Record>& pairing,
                                      std::int64_t protected_id,
                                      const std::optional<Record>& log) const;

  protected:
    void do_pass() override { monitor(); }

  private:
    void create_failover_log(std::int64_t spare_id, std::int64_t protected_id);
    void complete_failover(std::int64_t spare_id, std::int64_t protected_id);
    void end_pairing(std::int64_t spare_id, std::int64_t protected_id);
    void set_spare_status(std::int64_t spare_id, std::int64_t status_id);
    void set_protected_status(std::int64_t protected_id, std::int64_t status_id);
    void start_agent(std::int64_t spare_id, const Record& log);
    void stop_agent(std::int64_t spare_id);
    void start_transfer(std::int64_t protected_id, std::int64_t spare_id, const Record& log);
    void stop_transfer(std::int64_t protected_id);
    void reset_spare(std::int64_t spare_id, const Record& log);
    std::optional<std::int64_t> status_of(std::int64_t server_id) const;
    // The failed-file count stored in the log's row (the cached one when the row is gone).
    std::int64_t stored_error_count(const Record& log) const;
    std::optional<Record> current_log(std::int64_t spare_id,
                                      std::optional<std::int64_t> protected_id) const;

    FailoverCache& cache_;
    ImporterSender sender_;
    SteadyClock clock_;
    std::chrono::seconds retry_interval_;
    std::map<std::pair<std::int64_t, std::int64_t>, std::chrono::steady_clock::time_point>
        last_failback_retry_;
    std::map<std::pair<std::int64_t, std::int64_t>, int> num_retries_;
    std::map<std::int64_t, int> start_agent_attempts_;
};

}  // namespace kestrane::failover
