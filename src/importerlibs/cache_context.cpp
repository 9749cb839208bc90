/*
 * Tracks when cached data falls due for another load and runs queued load jobs on one background
 * thread. A reader claims a passed sliding entry, which moves its expiry forward and marks the
 * name as reloading until the claim is ended; entries by settings key carry no such mark. One
 * short lock guards the entries and marks, while the period table is read without it where
 * convenient, since nothing changes it after construction. The refresher has its own mutex for
 * queue, names and flags, and one condition variable that signals both new and finished work.
 */
#include "importerlibs/cache_context.hpp"

#include <fmt/format.h>

#include <chrono>

namespace kestrane::importerlibs {

double wall_clock_now() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---- expiry ----

CacheExpiry::CacheExpiry(std::map<std::string, int> periods,
                         const std::vector<std::string>& sliding_names, WallClock clock,
                         utils::Logger logger)
    : clock_(clock ? std::move(clock) : WallClock(wall_clock_now)),
      logger_(std::move(logger)),
      periods_(std::move(periods)) {
    // With a clock reading 1000.0 the entries start at 999.0. The gap matters because the tests
    // are strict: an entry equal to now does not count as past.
    const double start = now();
    for (const auto& name : sliding_names) sliding_[name] = start - 1;
    for (const auto& [key, period] : periods_) non_sliding_[key] = start - 1;
}

std::optional<double> CacheExpiry::get_sliding(const std::string& cache_name) const {
    std::lock_guard lk(lock_);
    auto it = sliding_.find(cache_name);
    if (it == sliding_.end()) {
        utils::error(logger_,
                     "cannot get subcache: '{cache_name}' not found in "
                     "'_sliding_cache_experation_times'",
                     fmt::arg("cache_name", cache_name));
        return std::nullopt;
    }
    return it->second;
}

void CacheExpiry::set_sliding(const std::string& cache_name) {
    advance_sliding(cache_name, false);
}

bool CacheExpiry::claim_sliding(const std::string& cache_name) {
    return advance_sliding(cache_name, true);
}

void CacheExpiry::end_sliding_reload(const std::string& cache_name) {
    std::lock_guard lk(lock_);
    reloading_.erase(cache_name);
}

bool CacheExpiry::advance_sliding(const std::string& cache_name, bool only_when_past) {
    double entry = 0;
    {
        std::lock_guard lk(lock_);
        auto it = sliding_.find(cache_name);
        if (it == sliding_.end()) {
            utils::error(logger_,
                         "cannot set subcache: '{cache_name}' not found in "
                         "'_sliding_cache_experation_times'",
                         fmt::arg("cache_name", cache_name));
            return false;
        }
        // Read under the lock, so the test and the new expiry use the same instant and no other
        // thread can pass the test in between.
        const double at = now();
        if (only_when_past) {
            // A marked name is refused even when its advanced expiry has passed again, as with a
            // period of 60 and a reload that takes 90 seconds.
            if (!(at > it->second) || reloading_.count(cache_name)) return false;
            reloading_.insert(cache_name);
        }
        // The period counts from now, not from the old expiry, so missed periods are not made up:
        // a period of 60 claimed at 1000.0 gives 1060.0. A name without a period gets now itself
        // and is due again as soon as the clock moves.
        auto period = periods_.find(cache_name + "_update_frequency");
        it->second = at + (period == periods_.end() ? 0 : period->second);
        entry = it->second;
    }
    utils::debug(logger_, "'{cache_name}' experation_time: '{experation_time}'",
                 fmt::arg("cache_name", cache_name + "_update_frequency"),
                 fmt::arg("experation_time", entry));
    return true;
}

std::optional<double> CacheExpiry::get_non_sliding(const std::string& key) const {
    std::lock_guard lk(lock_);
    auto it = non_sliding_.find(key);
    if (it == non_sliding_.end()) {
        utils::error(logger_,
                     "cannot get cache: '{cache_name}' not found in 'cache_update_frequencies'",
                     fmt::arg("cache_name", key));
        return std::nullopt;
    }
    return it->second;
}

void CacheExpiry::set_non_sliding(const std::string& key) {
    auto period = periods_.find(key);
    if (period == periods_.end()) {
        utils::error(logger_,
                     "cannot set cache update: '{cache_name}' not found in "
                     "'cache_update_frequencies'",
                     fmt::arg("cache_name", key));
        return;
    }
    double entry = 0;
    {
        std::lock_guard lk(lock_);
        entry = non_sliding_[key] = now() + period->second;
    }
    utils::debug(logger_, "'{cache_name}' experation_time: '{experation_time}'",
                 fmt::arg("cache_name", key), fmt::arg("experation_time", entry));
}

// The answer is a snapshot, as the lock is released before the clock is read. A reader that means
// to reload needs claim_sliding, or several could act on the same expiry.
bool CacheExpiry::sliding_past(const std::string& cache_name) const {
    auto expiry = get_sliding(cache_name);
    return expiry && now() > *expiry;
}

bool CacheExpiry::sliding_loaded(const std::string& cache_name) const {
    std::lock_guard lk(lock_);
    return loaded_.count(cache_name) != 0;
}

void CacheExpiry::note_sliding_loaded(const std::string& cache_name) {
    std::lock_guard lk(lock_);
    loaded_.insert(cache_name);
}

// ---- refresher ----

CacheRefresher::CacheRefresher(utils::Logger logger) : logger_(std::move(logger)) {}

CacheRefresher::~CacheRefresher() {
    {
        // Set under the mutex, so the worker cannot miss the flag between testing its condition
        // and going to sleep.
        std::lock_guard lk(mutex_);
        stopping_ = true;
        queue_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool CacheRefresher::post(const std::string& name, std::function<void()> job) {
    {
        std::lock_guard lk(mutex_);
        if (stopping_ || names_.count(name)) return false;
        names_.insert(name);
        queue_.emplace_back(name, std::move(job));
        // Started while the mutex is held, so the new thread cannot look at the queue before this
        // post is complete.
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    }
    changed_.notify_all();
    return true;
}

bool CacheRefresher::pending(const std::string& name) const {
    std::lock_guard lk(mutex_);
    return names_.count(name) != 0;
}

// A job must not call this: running_ stays true until the job returns, so it would wait for
// itself.
void CacheRefresher::drain() const {
    std::unique_lock lk(mutex_);
    changed_.wait(lk, [&] { return stopping_ || (queue_.empty() && !running_); });
}

void CacheRefresher::run() {
    // Whatever fails here is asked for again by the next tick or read that finds it due, so a
    // job makes one attempt rather than sleep in back-off while the database is away: once it
    // is back, the next period's job finds it.
    const SingleDatabaseAttempt single;
    std::unique_lock lk(mutex_);
    for (;;) {
        changed_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        auto [name, job] = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lk.unlock();
        try {
            if (job) job();
        } catch (const std::exception&) {
            utils::LogException("Cache refresh: " + name, logger_);
        }
        lk.lock();
        running_ = false;
        // The name is freed after the job has ended, so a post of the same name made while it ran
        // was dropped; from here on one is accepted again.
        names_.erase(name);
        changed_.notify_all();
    }
    names_.clear();
    running_ = false;
    changed_.notify_all();
}

}  // namespace kestrane::importerlibs
