// The recorders' configurations as the importer stores them: each server's current
// configuration (normal part and, where the recorder gives one, its secure user part) as media
// files with a configuration row, the recorder's maps joined to that configuration, weekly
// automatic copies of the current configuration, and four per-server slots of the server-log
// requests.
//
// Thread safety: configuration maps are replaced whole (a reader sees the old or the new map),
// and the saves of several write threads change them one at a time (a reload that read the
// database while another thread saved keeps what that thread put); the map cache has its own
// reentrant lock and so has each slot map. The configuration lock, handed over by the host and
// shared with the failover process, serialises the automatic copies and the reads of a current
// configuration by id across both processes.
//
// Built from its context and the server cache, whose server ids it keeps configurations for.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failover/config_lock.hpp"
#include "importerlibs/cache_base.hpp"
#include "importerlibs/server_cache.hpp"
#include "server/configs.hpp"

namespace kestrane::importerlibs {

// A server's current configuration with its media rows.
struct CurrentServerConfig {
    server::ServerConfig config;
    server::ServerConfigMedia media;
    std::optional<server::ServerConfigMedia> secureMedia;
};
// Server id to its current configuration. The entries are shared: a save makes a new map of
// the same entries with the one saved entry replaced, and the map of the servers served holds
// the global map's entries rather than copies.
using ServerConfigMap = std::map<std::int64_t, std::shared_ptr<const CurrentServerConfig>>;

// The stored parts of a current configuration; both empty without one.
struct ServerConfigContents {
    std::optional<std::string> normal;
    std::optional<std::string> secure;
};

// One automatic copy as the auto-save test reads it.
struct AutoSavedConfig {
    std::int64_t id = 0;
    db::DateTime date{};
    std::int64_t server_id = 0;
};

// A copy is due when the newest one is at least this many whole days old.
inline constexpr int AUTO_SAVE_DAYS = 7;

class ServerConfigCache : public CacheBase {
  public:
    ServerConfigCache(const CacheContext& context, ServerCache& servers)
        : CacheBase(context), servers_(servers) {}
    std::string class_name() const override { return "ServerConfigCache"; }
    void memory_members(MemoryMembers& out) const override;

    // Called once by the host before the first tick.
    void set_server_config_mutex(std::shared_ptr<failover::ServerConfigLock> mutex);

    // Replaces the server's current configuration. The new parts are stored and the old
    // current rows deleted in one transaction, so a save that fails (a part that cannot be
    // stored, a database failure) leaves the previous configuration current. Media files of the
    // server's name that no configuration refers to are removed first. Throws db::DoesNotExist
    // for a server this importer does not hold.
    void save_config_for_server_id(std::int64_t server_id, const std::string& normal,
                                   const std::optional<std::string>& secure = std::nullopt);
    // A new stored media row of the server's holding the bytes, or nothing (logged) when the
    // file cannot be stored. Database failures are raised.
    std::optional<server::ServerConfigMedia> create_and_save_config_media(
        const std::string& bytes, std::int64_t server_id, const std::string& caller);

    std::optional<server::ServerConfig> get_server_config(std::int64_t server_id);
    ServerConfigContents get_config_contents_for_server_id(std::int64_t server_id,
                                                           bool with_user_config = false);

    // Stores the map once per server and uuid, and joins it to the current configuration.
    void set_map_for_server(std::int64_t server_id, const std::string& map_id,
                            const std::string& server_map_file_contents);

    // Makes the automatic copies that are due for these servers and keeps each server's
    // copies to the root group's maxAutoConfigs.
    void check_and_create_new_auto_configs(const std::set<std::int64_t>& server_ids);
    // The automatic copies as held now, newest first.
    std::vector<AutoSavedConfig> autosaved_server_configs() const;

    void update_server_log_path(std::int64_t server_id, const std::string& path);
    std::optional<std::string> get_server_log_path(std::int64_t server_id) const;
    void update_server_log_filename(std::int64_t server_id, const std::string& name);
    std::optional<std::string> get_server_log_filename(std::int64_t server_id) const;
    void update_request_identifier(std::int64_t server_id, const std::string& identifier);
    std::optional<std::string> get_request_identifier(std::int64_t server_id) const;
    void update_server_auto_audit_log(std::int64_t server_id, const std::string& identifier);
    std::optional<std::string> get_server_auto_audit_log(std::int64_t server_id) const;
    void remove_server_auto_audit_log(std::int64_t server_id);

    std::shared_ptr<const ServerConfigMap> _get_global_server_config_cache();
    std::shared_ptr<const ServerConfigMap> _get_server_config_cache();

  protected:
    // Runs the auto-save test over the servers this importer holds, on every tick.
    void tick_work(std::int64_t importerId) override;

  private:
    ServerCache& servers_;
    struct Slots {
        mutable std::recursive_mutex lock;
        std::map<std::int64_t, std::string> values;
        void set(std::int64_t id, const std::string& v);
        std::optional<std::string> get(std::int64_t id) const;
    };
    std::unique_lock<failover::ServerConfigLock> config_lock();
    std::optional<ServerConfigMap> read_current_configs(const std::vector<std::int64_t>& ids);
    void reload_autosaved_when_due(const std::vector<std::int64_t>& server_ids);
    // The auto-save test over the list as held (check_and_create_new_auto_configs without its
    // reload).
    void run_auto_save_test(const std::set<std::int64_t>& server_ids);
    void put_current(std::int64_t server_id, const std::optional<CurrentServerConfig>& current);

    std::shared_ptr<const ServerConfigMap> load_map(
        const std::shared_ptr<const ServerConfigMap>& m) const;
    void store_map(std::shared_ptr<const ServerConfigMap>& m,
                   std::shared_ptr<const ServerConfigMap> v);

    std::shared_ptr<failover::ServerConfigLock> server_config_mutex_;
    mutable std::mutex pointer_lock_;  // guards the swaps of the two configuration maps
    // Orders the changes of the two configuration maps: a put, and the store of a reload with
    // the puts made while it read (each put numbered in put_count_, the last one of a server in
    // last_put_).
    std::mutex update_lock_;
    std::uint64_t put_count_ = 0;
    std::map<std::int64_t, std::uint64_t> last_put_;
    std::shared_ptr<const ServerConfigMap> global_server_config_cache_ =
        std::make_shared<ServerConfigMap>();
    std::shared_ptr<const ServerConfigMap> server_config_cache_ =
        std::make_shared<ServerConfigMap>();
    mutable std::recursive_mutex map_lock_;
    std::map<std::int64_t, std::map<std::string, server::ServerMap>> global_server_map_cache_;
    std::vector<AutoSavedConfig> autosaved_server_configs_;
    int max_auto_configs_ = 5;
    // What the last auto-save test decided from, so that the tick skips a test that cannot
    // decide otherwise: the servers, the version of the list of copies (raised whenever the
    // list changes), and, when no copy was due, the earliest time one falls due (empty while
    // one is due or before the first test).
    std::vector<std::int64_t> tested_ids_;
    std::uint64_t autosaved_version_ = 0;
    std::uint64_t tested_version_ = 0;
    std::optional<db::DateTime> next_copy_due_;
    Slots log_paths_, log_filenames_, request_identifiers_, auto_audit_logs_;
};

}  // namespace kestrane::importerlibs
