/*
 * Reads and raises the process's soft limit on open files, works out from it how many connections
 * fit, and paces an accept loop that runs short of resources. The loop passes each accept error to
 * failed() and waits for the time it returns, then reports a taken connection through succeeded().
 * Between the two, short_ marks a running shortage and decides whether a failure starts one or
 * prolongs it.
 */
#include "framework/net/descriptors.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

namespace kestrane::framework::net {

std::uint64_t raise_descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return descriptor_limit();
    if (r.rlim_cur != r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        // r takes the new value only if the system accepted it, so a refusal reports the old
        // limit.
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : r.rlim_cur;
}

std::uint64_t descriptor_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::uint64_t>::max();
    return r.rlim_cur;
}

std::uint64_t connection_budget(std::uint64_t reserve, std::uint64_t floor) {
    const std::uint64_t limit = descriptor_limit();
    // With a limit of 300 and a floor of 16, a reserve of 100 leaves 200, while a reserve of 290
    // would leave 10 and gives 16.
    return limit > reserve + floor ? limit - reserve : floor;
}

bool is_resource_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

AcceptPause::AcceptPause(std::string what, std::shared_ptr<spdlog::logger> logger, Options options)
    : what_(std::move(what)), logger_(std::move(logger)), options_(options) {}

std::optional<std::chrono::milliseconds> AcceptPause::failed(int error) {
    if (!is_resource_shortage(error)) return std::nullopt;
    ++total_;
    ++in_interval_;
    ++in_episode_;
    const auto now = Clock::now();
    if (!short_) {
        short_ = true;
        pause_ = options_.first;
        logged_at_ = now;
        // The line logged now already covers this failure, so the interval count starts from zero;
        // in_episode_ keeps it for the closing line.
        in_interval_ = 0;
        if (logger_)
            logger_->warn("Accepting connections on {} paused: {}; trying again in growing pauses",
                          what_, std::system_category().message(error));
    } else {
        // With the default options the pauses run 10, 20, 40, 80, 160, 320 and then 500 ms.
        pause_ = std::min(pause_ * 2, options_.largest);
        if (now - logged_at_ >= options_.log_interval) {
            if (logger_)
                logger_->warn(
                    "Accepting connections on {} still failed {} times in the last {} s: "
                    "{}",
                    what_, in_interval_,
                    std::chrono::duration_cast<std::chrono::seconds>(now - logged_at_).count(),
                    std::system_category().message(error));
            logged_at_ = now;
            in_interval_ = 0;
        }
    }
    return pause_;
}

void AcceptPause::succeeded() {
    // Without a shortage this does nothing, so the loop can call it after each connection.
    if (!short_) return;
    short_ = false;
    if (logger_)
        logger_->info("Accepting connections on {} again after {} failed tries", what_,
                      in_episode_);
    in_episode_ = 0;
    in_interval_ = 0;
    pause_ = std::chrono::milliseconds(0);
}

}  // namespace kestrane::framework::net
