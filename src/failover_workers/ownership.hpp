// FailoverOwnership: the worker that makes this installation hold the failover feature of every
// reachable spare and protected recorder, records a conflict when another owner holds it, and
// gives it up for recorders that left every failover group. Its ownership test is what every
// other worker of the process asks before acting on a recorder.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "failover/process.hpp"
#include "failover_workers/common.hpp"

namespace kestrane::failover {

// The answer of the ownership test: whether the failover feature is ours, and whether another
// owner holds it (a conflict).
struct FailoverOwnershipState {
    bool ours = false;
    bool corrupt = false;
    bool operator==(const FailoverOwnershipState&) const = default;
};

// The owner names the test compares a recorder's report with.
struct OwnershipNames {
    std::string installation;  // this installation's owner name
    std::string unmanaged;     // the recorder library's name for "nobody"
};

// The owner names of a process, found on first use: this installation's owner name (read from
// the database) and the recorder library's unmanaged name (the library is loaded from the site
// folder first). Until both are found every recorder counts as not ours, so that a missing
// library or an unreachable database never makes a foreign recorder ours. Safe across threads.
class FailoverOwnerNames {
  public:
    explicit FailoverOwnerNames(OwnershipNames fixed) : names_(std::move(fixed)) {}
    explicit FailoverOwnerNames(std::function<OwnershipNames()> resolve)
        : resolve_(std::move(resolve)) {}
    FailoverOwnerNames(const FailoverOwnerNames&) = delete;
    FailoverOwnerNames& operator=(const FailoverOwnerNames&) = delete;

    // The names; nothing while they cannot be found (the failure is logged on `logger`, and the
    // next call tries again).
    std::optional<OwnershipNames> get(const std::shared_ptr<spdlog::logger>& logger) const;

  private:
    std::function<OwnershipNames()> resolve_;
    mutable std::mutex mutex_;
    mutable std::optional<OwnershipNames> names_;
};

// The names of the process's workers: one instance per process, reading through its runner.
std::shared_ptr<const FailoverOwnerNames> failover_owner_names(FailoverProcess& process);

// The ownership test (see FailoverOwnership::get_server_failover_ownership) over a cache; safe
// from any thread.
FailoverOwnershipState get_server_failover_ownership(const FailoverCache& cache,
                                                     const OwnershipNames& names,
                                                     std::int64_t server_id);

// get_server_failover_ownership may be called from any thread (it reads the cache and constant
// names only); every other method belongs to the worker's own thread.
class FailoverOwnership : public FailoverWorker {
  public:
    static constexpr const char* kName = "FailoverOwnership";
    // At most one ownership request per recorder in this time, unless the process's setting
    // (OWNERSHIP_REQUEST_SPACING) says otherwise.
    static constexpr std::chrono::seconds REQUEST_SPACING{15};

    FailoverOwnership(std::shared_ptr<workers::ShutdownEvent> shutdown,
                      std::chrono::milliseconds yield_time, std::shared_ptr<spdlog::logger> logger,
                      std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                      std::shared_ptr<const FailoverOwnerNames> names, ImporterSender send,
                      SteadyClock clock = system_steady_clock(),
                      std::chrono::seconds request_spacing = REQUEST_SPACING);

    // The worker of a process: the process's cache, runner, logger and owner names and its
    // request spacing, requests through make_importer_request.
    static std::shared_ptr<FailoverOwnership> from_instance(FailoverProcess& process);

    // From the cached owner reports alone:
    // - a report for the failover feature: ours when it names this installation, free (not ours,
    //   no conflict) when it names nobody, a conflict for any other owner;
    // - no report, and the recorder is not known to be connected and is a protected member: ours,
    //   unless the database holds an owner for its failover feature other than this
    //   installation (or nobody), so that another installation's recorder is never taken over;
    // - otherwise not ours, no conflict.
    FailoverOwnershipState get_server_failover_ownership(std::int64_t server_id) const;

    // True, noting the time, when no ownership request went to the recorder within the request
    // spacing; false (nothing noted) otherwise. Take and give up share the one time.
    bool can_send_config(std::int64_t server_id);
    // Ask the recorder's importer to take (give up) the failover feature for this installation,
    // when the spacing allows and the owner names are known. An unreachable importer is not an
    // error: the next pass asks again.
    void acquire_ownership(std::int64_t server_id);
    void relinquish_ownership(std::int64_t server_id);
    // Record (delete) the conflict row of the recorder's failover feature; nothing when the
    // cached conflict list already has (lacks) the recorder. Database failures propagate.
    void create_corrupt_ownership(std::int64_t server_id);
    void remove_corrupt_ownership(std::int64_t server_id);
    // One pass: take the feature of connected members that nobody holds, record conflicts, and
    // for every recorder with an owner report that is ours, drop its conflict and give the
    // feature up when it is no longer a member of any group. A recorder whose step fails is
    // logged once per failure-log period and the others are still done.
    void check_ownership();

    void do_pass() override { check_ownership(); }

  protected:
    bool quiet_interrupt() const override { return true; }

  private:
    void send_ownership(std::int64_t server_id, int action, const char* log_text);

    FailoverCache& cache_;
    std::shared_ptr<const FailoverOwnerNames> names_;
    ImporterSender send_;
    SteadyClock clock_;
    std::chrono::seconds request_spacing_;
    std::map<std::int64_t, std::chrono::steady_clock::time_point> last_ownership_attempt_;
};

}  // namespace kestrane::failover
