// AutomaticFailoverMonitor: the worker of the failover process that pairs a protected server
// which stayed disconnected longer than its group's time-out with the first standby spare of the
// group that no pairing holds. The pairing starts the failover; the transition manager does the
// rest.
//
// The worker's own state (the time a disconnected server was first seen without a disconnect
// time) belongs to its thread; the cache and the database runner are shared and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "failover/process.hpp"
#include "failover_workers/worker_hooks.hpp"

namespace kestrane::failover {

class AutomaticFailoverMonitor : public FailoverWorker {
  public:
    static constexpr const char* kName = "AutomaticFailoverMonitor";

    AutomaticFailoverMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                             std::chrono::milliseconds yield_time,
                             std::shared_ptr<spdlog::logger> logger,
                             std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                             OwnershipTest ownership, WallClock clock = {});

    // The worker of a process, with the process's cache, runner, yield time and ownership test.
    static std::shared_ptr<workers::WorkerThread> from_instance(FailoverProcess& process);

    // One pass over the protected memberships in cache order: each disconnected one of ours whose
    // time-out has run and that is not paired yet gets the group's first free standby spare.
    // A server reported disconnected without a time counts from the first pass that sees it so.
    // A failure of one membership (its ownership test, a database failure other than a refused
    // pairing insert) is logged once per failure-log period and the others are still decided.
    void monitor();

    // Whether the membership's disconnection, `disconnected_at`, has lasted strictly longer than
    // its group's time-out; false for a membership already paired or whose group is not cached.
    bool should_failover(const Record& membership,
                         std::chrono::system_clock::time_point disconnected_at) const;
    // The server id of the first spare membership of the group, in cache order, that no pairing
    // names and whose cached failover status is Spare Standby.
    std::optional<std::int64_t> get_next_available_spare_for_protected(
        const Record& membership) const;
    // Inserts the pairing of the membership with the spare and appends it to the cached pairings;
    // false (and nothing changed) when a cached pairing names the spare already or the insert is
    // refused.
    bool create_failedover_entry(const Record& membership, std::int64_t spare_server_id);

  protected:
    void do_pass() override { monitor(); }

  private:
    void monitor_one(const Record& membership, std::int64_t server_id,
                     std::chrono::system_clock::time_point now);

    FailoverCache& cache_;
    OwnershipTest ownership_;
    WallClock clock_;
    std::map<std::int64_t, std::chrono::system_clock::time_point> first_seen_without_time_;
};

}  // namespace kestrane::failover
