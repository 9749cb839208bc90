// What every importer sub-cache is built from, instead of the whole composite: the database and
// its runner, the clock, the importer id, the cache settings with their expiry tables, the
// thread that runs the cache's database work for the polling thread, and the sender of the
// failover notices. The sibling caches a sub-cache calls are handed to its constructor beside
// the context, so each sub-cache names in its header the few others it depends on.
//
// Ownership: the composite (Cache) makes one CacheExpiry, one CacheRefresher and one
// NoticeSender, keeps them for its whole life, and gives every sub-cache a CacheContext that
// points at them. A context is a plain value of pointers and callables; it owns nothing.
//
// Threads: a context, the expiry tables and the refresher are used from every thread of the
// importer (the polling thread, the database write threads, the listener, the refresher itself);
// each method below says what it guards.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/db/connection.hpp"
#include "importerlibs/runner.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

class NoticeSender;

// Wall-clock seconds since 1970 as a real number.
using WallClock = std::function<double()>;
double wall_clock_now();

// The two expiry tables of the cache and the periods they come from.
//
// Sliding entries (by sub-cache name) are tested by readers; ticked entries (by settings key)
// by the tick, under the one update lock. Every entry starts one second before construction,
// so every sub-cache loads at its first read or tick. An unknown name or key is logged as an
// error and changes nothing. Safe from any thread: one short lock guards the entries.
class CacheExpiry {
  public:
    CacheExpiry(std::map<std::string, int> periods, const std::vector<std::string>& sliding_names,
                WallClock clock, utils::Logger logger);
    CacheExpiry(const CacheExpiry&) = delete;
    CacheExpiry& operator=(const CacheExpiry&) = delete;

    double now() const { return clock_(); }
    const std::map<std::string, int>& periods() const { return periods_; }
    std::recursive_mutex& update_lock() { return update_lock_; }

    std::optional<double> get_sliding(const std::string& cache_name) const;
    // The entry becomes now plus the period of cache_name + "_update_frequency".
    void set_sliding(const std::string& cache_name);
    std::optional<double> get_non_sliding(const std::string& key) const;
    // The entry becomes now plus the key's period.
    void set_non_sliding(const std::string& key);

    // Whether the name is past its expiry (false for an unknown name, which is logged).
    bool sliding_past(const std::string& cache_name) const;
    // When the name is past its expiry and no reload of it is under way, advances the expiry as
    // set_sliding does, notes a reload under way and returns true, in one step: of the threads
    // that find the same expiry passed, one gets true, and none while that reload runs, however
    // long it takes. The reload is ended with end_sliding_reload.
    bool claim_sliding(const std::string& cache_name);
    void end_sliding_reload(const std::string& cache_name);
    // Whether the name has been reloaded at least once since construction.
    bool sliding_loaded(const std::string& cache_name) const;
    void note_sliding_loaded(const std::string& cache_name);

  private:
    // set_sliding, or with only_when_past claim_sliding; whether the entry was advanced.
    bool advance_sliding(const std::string& cache_name, bool only_when_past);

    WallClock clock_;
    utils::Logger logger_;
    std::map<std::string, int> periods_;
    mutable std::mutex lock_;
    std::map<std::string, double> sliding_;
    std::map<std::string, double> non_sliding_;
    std::set<std::string> loaded_;
    std::set<std::string> reloading_;
    std::recursive_mutex update_lock_;
};

// A reload claimed with CacheExpiry::claim_sliding, ended when this goes. Kept by the reader for
// the whole reload; a temporary ends it at once (the expiry alone then keeps other threads out).
class SlidingReload {
  public:
    SlidingReload() = default;
    SlidingReload(CacheExpiry& expiry, std::string name)
        : expiry_(&expiry), name_(std::move(name)) {}
    SlidingReload(SlidingReload&& other) noexcept
        : expiry_(std::exchange(other.expiry_, nullptr)), name_(std::move(other.name_)) {}
    SlidingReload& operator=(SlidingReload&& other) noexcept {
        if (this != &other) {
            end();
            expiry_ = std::exchange(other.expiry_, nullptr);
            name_ = std::move(other.name_);
        }
        return *this;
    }
    SlidingReload(const SlidingReload&) = delete;
    SlidingReload& operator=(const SlidingReload&) = delete;
    ~SlidingReload() { end(); }
    explicit operator bool() const { return expiry_ != nullptr; }

  private:
    void end() {
        if (expiry_) expiry_->end_sliding_reload(name_);
        expiry_ = nullptr;
    }
    CacheExpiry* expiry_ = nullptr;
    std::string name_;
};

// CacheRefresher: the cache's own thread for the database work the polling thread must not wait
// for (the tick's periodic loads and saves, the reloads of sliding sub-caches that fall due while
// it reads them).
//
// Jobs run one at a time in the order they were posted. A job is known by its name: while one of
// that name waits or runs, a second post of it is dropped, so an outage that stalls a job leaves
// one of each kind behind, never a pile. A job's failure is logged with its name and the next job
// goes on. The thread's database calls make a single attempt (SingleDatabaseAttempt): a job that
// fails is tried again when the next tick or read finds its period passed, so a reload never
// lags the database's return by more than one period. Safe from any thread. Not copyable.
class CacheRefresher {
  public:
    explicit CacheRefresher(utils::Logger logger);
    CacheRefresher(const CacheRefresher&) = delete;
    CacheRefresher& operator=(const CacheRefresher&) = delete;
    // Drops what waits, waits for the job that runs and joins the thread.
    ~CacheRefresher();

    // Queues the job unless one of that name waits or runs; whether it was queued.
    bool post(const std::string& name, std::function<void()> job);
    // Whether a job of that name waits or runs.
    bool pending(const std::string& name) const;
    // Waits until nothing waits and nothing runs.
    void drain() const;

  private:
    void run();

    utils::Logger logger_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::deque<std::pair<std::string, std::function<void()>>> queue_;
    std::set<std::string> names_;  // waiting or running
    bool running_ = false;
    bool stopping_ = false;
    std::thread thread_;  // started by the first post
};

// The context of one sub-cache. Every pointer is set by the composite and outlives the
// sub-cache.
struct CacheContext {
    RunDbQuery runDbQuery;             // the retrying runner of the sub-cache's database work
    db::Database* database = nullptr;  // the data layer the queries go to
    utils::Logger logger;
    CacheExpiry* expiry = nullptr;        // periods and expiry tables, shared by all sub-caches
    CacheRefresher* refresher = nullptr;  // where the polling thread's database work goes
    NoticeSender* notices = nullptr;      // failover notices whose reply only feeds a log line
    // The importer id the composite recorded at its last tick; empty before the first.
    std::function<std::optional<std::int64_t>()> importer_id;
    // Told each sub-cache's turn in a chain (class name, "tick" or "join"); may be empty.
    std::function<void(const std::string&, const std::string&)> chain_observer;
};

}  // namespace kestrane::importerlibs
