// Cache: the importer's in-memory cache between its recorder connections and the database, a
// composite of fourteen sub-caches joined in a fixed order. The importer host
// builds it once, hands it to every server connection and to its listener, and ticks it with
// UpdateCache(importerId) on every pass of its loop.
//
// Each sub-cache reloads from the database at most once per period. A sliding sub-cache reloads
// when it is read after its period has passed; a ticked one works on the tick after its period
// has passed. The periods are the cache settings, read once at construction.
//
// Safe across threads: every sub-cache guards its maps with its own locks; ticked sub-caches
// serialise their expiry tests with the one shared update lock. Not copyable.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "importerlibs/cache_base.hpp"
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

// Wall-clock seconds since 1970 as a real number.
using WallClock = std::function<double()>;
double wall_clock_now();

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
    // the composite's own step (importer id, initialised flag, memory profile when due).
    void UpdateCache(std::int64_t importerId);
    // Takes a dial-in server into this importer's caches, from the first sub-cache to the last.
    void add_server_to_this_importer(const server::Server& server);
    // The host's camera lock, handed over once before the first tick.
    void set_camera_lock(std::shared_ptr<std::recursive_mutex> camera_lock);
    // The configuration lock the host shares with the failover process, handed over once
    // before the first tick.
    void set_server_config_mutex(std::shared_ptr<failover::ServerConfigLock> mutex);

    // The rules engine's entry points, passed to the sub-caches that hold them.
    rules::NodePtr get_decision_tree_cache() { return rules_->get_decision_tree_cache(); }
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t group_id,
                                                                    bool include_self = true) {
        return group_hierarchy_->get_descendant_group_ids_for_group_id(group_id, include_self);
    }

    // Expiry operations; an unknown name or key is logged as an error and changes nothing.
    std::optional<double> _get_sliding_cache_experation_time(const std::string& cache_name) const;
    void _set_sliding_cache_experation_time(const std::string& cache_name);
    std::optional<double> _get_non_sliding_cache_experation_time(
        const std::string& cache_name) const;
    void _set_non_sliding_cache_experation_time(const std::string& cache_name);

    const std::map<std::string, int>& cache_update_frequencies() const {
        return cache_update_frequencies_;
    }
    std::recursive_mutex& update_lock() { return update_lock_; }
    double now() const { return clock_(); }
    db::Database& database() const { return *database_; }
    // The sender of the failover listener's state notices; their replies only feed log lines.
    NoticeSender& notices() { return *notices_; }
    const RunDbQuery& runDbQuery() const { return runDbQuery_; }
    const utils::Logger& logger() const { return logger_; }
    std::optional<std::int64_t> importerId() const { return importerId_; }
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

    WallClock clock_;
    MemoryLogSettings memory_;
    db::Database* database_;
    std::function<void(const std::string&, const std::string&)> chain_observer_;
    std::map<std::string, int> cache_update_frequencies_;
    std::map<std::string, double> sliding_expiry_;
    std::map<std::string, double> non_sliding_expiry_;
    double last_memory_log_time_ = 0;
    std::recursive_mutex update_lock_;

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
    std::optional<std::int64_t> importerId_;
    bool global_cache_initialized_ = false;
    // Last, so that its thread stops before anything it uses goes.
    std::unique_ptr<NoticeSender> notices_;
};

}  // namespace kestrane::importerlibs
