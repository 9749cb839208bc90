#pragma once
// Open-file descriptors as a listening program budgets them: the process's limit raised to the
// most it may have, the share of it that its own connections may take, and a pause for accept
// loops that the system refuses for want of descriptors or memory.
//
// Without the pause an accept loop that finds a connection waiting but cannot take it (the
// process is out of descriptors) is woken again at once for the same connection, and spins at a
// full processor writing a line per failure while it serves nobody.

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace kestrane::framework::net {

// Raises the soft limit of open descriptors to the hard limit and returns the limit now in
// force (the old one when the raise is refused). Never throws. Call once at start, before
// threads that open descriptors.
std::uint64_t raise_descriptor_limit();

// The soft limit of open descriptors now in force (effectively unlimited: a very large value).
std::uint64_t descriptor_limit();

// How many connections a program may hold when it keeps `reserve` descriptors for what is not
// a connection (database, log files, libraries, its own pipes and timers): the limit minus the
// reserve, but never below `floor`, so that a program under a very low limit still serves a few.
std::uint64_t connection_budget(std::uint64_t reserve, std::uint64_t floor = 16);

// Whether an accept failure with this error number means the process or the system has run
// out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM): the waiting connection stays
// queued and taking it again at once fails again.
bool is_resource_shortage(int error);

// The pause of one accept loop. After a failure for want of resources the loop waits `pause()`
// before it tries again; each further failure doubles the pause up to the largest, and a
// connection taken resets it. The condition is logged at warning when it starts, then at most
// once per interval with the number of failures in that interval, and at info when accepting
// resumes. Not thread-safe: one loop owns it.
class AcceptPause {
  public:
    struct Options {
        std::chrono::milliseconds first{10};
        std::chrono::milliseconds largest{500};
        std::chrono::milliseconds log_interval{std::chrono::seconds(10)};
    };
    // `what` names the listener in the log lines ("the web port 127.0.0.1:8000").
    AcceptPause(std::string what, std::shared_ptr<spdlog::logger> logger, Options options);
    AcceptPause(std::string what, std::shared_ptr<spdlog::logger> logger)
        : AcceptPause(std::move(what), std::move(logger), Options{}) {}

    // A failed accept with error number `error`: the pause to wait before the next accept when
    // it is a shortage of resources, nothing for other (passing) failures, which the caller
    // retries at once.
    std::optional<std::chrono::milliseconds> failed(int error);
    // A connection was taken: the pause starts again from the first, and a shortage that was
    // logged is logged as over.
    void succeeded();

    // Failures for want of resources since the listener started (for tests and diagnostics).
    std::uint64_t shortages() const { return total_; }

  private:
    using Clock = std::chrono::steady_clock;
    std::string what_;
    std::shared_ptr<spdlog::logger> logger_;
    Options options_;
    std::chrono::milliseconds pause_{0};
    bool short_ = false;
    std::uint64_t in_interval_ = 0;
    std::uint64_t in_episode_ = 0;
    std::uint64_t total_ = 0;
    Clock::time_point logged_at_{};
};

}  // namespace kestrane::framework::net
