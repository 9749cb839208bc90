// Cache: the importer's in-memory cache between its recorder connections and the database, a
// composite of fourteen sub-caches joined in a fixed order. The importer host
// builds it once, hands it to every server connection and to its listener, and ticks it with
// UpdateCache(importerId) on every pass of its loop.
//
// Each sub-cache reloads from the database at most once per period. A sliding sub-cache reloads
// when it is read after its period has passed; a ticked one works on the tick after its period
// has passed. The periods are the cache settings, read once at construction.
//
// The composite builds each sub-cache from a CacheContext (runner, database, clock, importer id,
// settings and expiry tables, refresher, notice sender) and the siblings that sub-cache calls,
// and links them into the two chains once. No sub-cache knows the composite.
//
// On the thread that serves the recorder library (marked NeverWaitsForDatabase) the tick waits
// for nothing: it hands the chain's work to the cache's refresher thread and returns, and a
// sliding reload that falls due there runs on the refresher too, the reader answering from what
// the cache holds meanwhile. Elsewhere (start-up, tests, the write threads, the listener) the tick
// and the reloads run on the caller's thread as before.
//
// Safe across threads: every sub-cache guards its maps with its own locks; ticked sub-caches
// serialise their expiry tests with the one shared update lock. Not copyable.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "importerlibs/cache_base.hpp"
#include "importerlibs/cache_context.hpp"
#include "importerlibs/config_cache.hpp"
#include "importerlibs/email_cache.hpp"
#include "importerlibs/event_cache.hpp"
#include "importerlibs/group_cache.hpp"
#include "importerlibs/listening_cache.hpp"
#include "importerlibs/notice_sender.hpp"
#include "importerlibs/ownership_cache.hpp"
#include "importerlibs/rules_cache.hpp"
#include "importerlibs/server_cache.hpp"
#include "importerlibs/shake_cache.hpp"
#include "importerlibs/static_cache.hpp"

namespace kestrane::importerlibs {

// The memory profile switch and interval: _KN_LOG_MEMORY_STATS (on when not 0, default 0) and
// _KN_LOG_CACHE_MEMORY_TIME (seconds between two logs, default 60), read once per process.
struct MemoryLogSettings {
    bool enabled = false;
    double interval_seconds = 60;
};
const MemoryLogSettings& memory_log_settings_from_environment();

// The twelve sub-cache names with read (sliding) expiry.
const std::vector<std::string>& SLIDING_CACHE_NAMES();

struct CacheOptions {
    WallClock clock;                          // empty: the system clock
    std::optional<MemoryLogSettings> memory;  // empty: from the environment
    db::Database* database = nullptr;         // empty: the default database
    // Called at each sub-cache's turn in a chain with its class name and "tick" or "join".
    std::function<void(const std::string&, const std::string&)> chain_observer;
};

class Cache {
  public:
    // Reads the cache settings once (through the settings manager, with this logger), fills both
    // expiry tables with construction time minus 1 s, then builds the sub-caches.
    Cache(RunDbQuery runDbQuery, utils::Logger logger, CacheOptions options = {});
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;
    ~Cache();

    // The tick: every sub-cache's periodic work, from the last sub-cache back to the first, then
    // the composite's own step (importer id, initialised flag, memory profile when due). On a
    // thread that never waits for the database the whole of it is handed to the refresher (one
    // tick at most waits or runs there) and the call returns at once.
    void UpdateCache(std::int64_t importerId);
    // Waits until the refresher has run everything handed to it.
    void wait_for_refresher() const { refresher_->drain(); }
    CacheRefresher& refresher() { return *refresher_; }
    // Takes a dial-in server into this importer's caches, from the first sub-cache to the last.
    void add_server_to_this_importer(const server::Server& server);
    // The host's camera lock, handed over once before the first tick.
    void set_camera_lock(std::shared_ptr<std::recursive_mutex> camera_lock);
    // The configuration lock the host shares with the failover process, handed over once
    // before the first tick.
    void set_server_config_mutex(std::shared_ptr<failover::ServerConfigLock> mutex);

    // The rules engine's entry points, passed to the sub-caches that hold them (the decision
    // tree is the rules cache's own: rules()).
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t group_id,
                                                                    bool include_self = true);
    // The groups directly below a group.
    std::vector<std::int64_t> get_child_group_ids(std::int64_t group_id);

    // Expiry operations; an unknown name or key is logged as an error and changes nothing.
    std::optional<double> _get_sliding_cache_experation_time(const std::string& cache_name) const;
    void _set_sliding_cache_experation_time(const std::string& cache_name);
    std::optional<double> _get_non_sliding_cache_experation_time(
        const std::string& cache_name) const;
    void _set_non_sliding_cache_experation_time(const std::string& cache_name);

    const std::map<std::string, int>& cache_update_frequencies() const {
        return expiry_->periods();
    }
    std::recursive_mutex& update_lock() { return expiry_->update_lock(); }
    double now() const { return expiry_->now(); }
    db::Database& database() const { return *database_; }
    // The sender of the failover listener's state notices; their replies only feed log lines.
    NoticeSender& notices() { return *notices_; }
    const RunDbQuery& runDbQuery() const { return runDbQuery_; }
    const utils::Logger& logger() const { return logger_; }
    std::optional<std::int64_t> importerId() const;
    bool global_cache_initialized() const { return global_cache_initialized_; }
    void note_chain(const std::string& cache, const std::string& step) const;

    // Writes the memory profile now (the tick does it when due).
    void log_memory_profile();

    ListeningCache& listening() { return *listening_; }
    ServerFailoverRelationCache& failover_relation() { return *failover_relation_; }
    ServerConfigCache& server_config() { return *server_config_; }
    ServerOwnershipCache& ownership() { return *ownership_; }
    ShakeCache& shake() { return *shake_; }
    RulesCache& rules() { return *rules_; }
    UserCache& users() { return *users_; }
    ServerCache& servers() { return *servers_; }
    ServerEventCache& server_events() { return *server_events_; }
    CameraEventCache& camera_events() { return *camera_events_; }
    StaticCache& statics() { return *statics_; }
    EmailCache& email() { return *email_; }
    GroupHeirarchyCache& group_hierarchy() { return *group_hierarchy_; }
    CameraResolutionCache& camera_resolution() { return *camera_resolution_; }

  private:
    MemoryMembers memory_members() const;
    void run_tick(std::int64_t importerId);

    MemoryLogSettings memory_;
    db::Database* database_;
    std::function<void(const std::string&, const std::string&)> chain_observer_;
    std::unique_ptr<CacheExpiry> expiry_;
    double last_memory_log_time_ = 0;
    // Before the sub-caches, so that they go first and nothing of theirs runs on it then.
    std::unique_ptr<NoticeSender> notices_;
    std::unique_ptr<CacheRefresher> refresher_;

    std::unique_ptr<ListeningCache> listening_;
    std::unique_ptr<ServerFailoverRelationCache> failover_relation_;
    std::unique_ptr<ServerConfigCache> server_config_;
    std::unique_ptr<ServerOwnershipCache> ownership_;
    std::unique_ptr<ShakeCache> shake_;
    std::unique_ptr<RulesCache> rules_;
    std::unique_ptr<UserCache> users_;
    std::unique_ptr<ServerCache> servers_;
    std::unique_ptr<ServerEventCache> server_events_;
    std::unique_ptr<CameraEventCache> camera_events_;
    std::unique_ptr<StaticCache> statics_;
    std::unique_ptr<EmailCache> email_;
    std::unique_ptr<GroupHeirarchyCache> group_hierarchy_;
    std::unique_ptr<CameraResolutionCache> camera_resolution_;
    std::vector<CacheBase*> chain_;

    RunDbQuery runDbQuery_;
    utils::Logger logger_;
    mutable std::mutex importer_id_lock_;
    std::optional<std::int64_t> importerId_;
    std::atomic<bool> global_cache_initialized_ = false;
};

}  // namespace kestrane::importerlibs
