// FailoverCache: what the workers of the failover process share. Database rows are kept as JSON
// objects keyed by column name ("server_id", "failoverGroup_id", ...); the listener's state maps
// are keyed by server id.
//
// Every operation takes the cache's one re-entrant lock, so any thread may call any of them.
// Readers get copies; the in-place changes (an appended pairing or log, a log's status) are made
// under the lock on the table the readers take next. One instance serves a process (instance());
// it outlives worker restarts and is lost when the process ends.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrane::failover {

using Record = nlohmann::json;
using Records = std::vector<Record>;

// (connected, time text of the last change of the flag).
using ConnectionStatus = std::pair<bool, std::optional<std::string>>;

class FailoverCache {
  public:
    FailoverCache() = default;
    FailoverCache(const FailoverCache&) = delete;
    FailoverCache& operator=(const FailoverCache&) = delete;

    // The process's cache.
    static FailoverCache& instance();

    // Owners: server id -> feature-type id text ("1", "2") -> owner name.
    void set_server_ownership(std::int64_t server_id, nlohmann::json owners);
    std::map<std::int64_t, nlohmann::json> get_server_ownerships() const;

    // Failover status id (nothing: unknown) and recorder failback-state value per server.
    void set_server_failover_state(std::int64_t server_id, std::optional<std::int64_t> status_id);
    void set_server_failback_state(std::int64_t server_id, std::optional<std::int64_t> value);
    std::map<std::int64_t, std::optional<std::int64_t>> get_server_failover_states() const;
    std::map<std::int64_t, std::optional<std::int64_t>> get_server_failback_states() const;

    // Stores (connected, timestamp) when the server has no entry or its stored flag differs; a
    // report with the same flag keeps the stored time.
    void set_server_connection_status(std::int64_t server_id, bool connected,
                                      std::optional<std::string> timestamp);
    // The stored pair, or (false, nothing) for a server never reported.
    ConnectionStatus get_server_connection_status(std::int64_t server_id) const;
    bool has_server_connection_status(std::int64_t server_id) const;

    // Live servers, replaced whole.
    void set_db_servers(Records servers);
    Records get_db_servers() const;

    // The four group tables in one locked step.
    void set_db_failover_groups(Records groups, Records spares, Records protecteds,
                                Records pairings);
    Records get_db_failover_groups() const;
    Records get_db_spares() const;
    Records get_db_protected() const;
    Records get_db_pairings() const;
    void append_db_pairing(Record pairing);

    void set_db_corrupt_ownership(std::vector<std::int64_t> server_ids);
    std::vector<std::int64_t> get_db_corrupt_ownership() const;

    // The failover owner stored for each server (server id -> owner name), replaced whole; the
    // stored owner of a server, or nothing when none is stored.
    void set_db_failover_owners(std::map<std::int64_t, std::string> owners);
    std::optional<std::string> get_db_failover_owner(std::int64_t server_id) const;

    // Server ids of the protected memberships in table order; then with the spares' first.
    std::vector<std::int64_t> get_all_protected_server_ids() const;
    std::vector<std::int64_t> get_all_failover_server_ids() const;

    // Server id -> current configuration row.
    void set_db_server_config_map(std::map<std::int64_t, Record> configs);
    std::map<std::int64_t, Record> get_db_server_config_map() const;
    std::optional<Record> get_db_server_config(std::int64_t server_id) const;

    // Issue rows (compatibilityIssueType_id, failoverGroupServer_id, failoverGroupSpare_id).
    void set_spare_server_issues(Records issues);
    Records get_spare_server_issues() const;
    // The issue type ids of the cached issues of that spare and of the first protected
    // membership of that server; empty when the server has no protected membership.
    std::vector<std::int64_t> get_spare_server_issues_for_protected_server(
        std::int64_t spare_server_id, std::int64_t protected_server_id) const;

    // Active failover logs: replaced whole by the poller, appended to by the failback monitor,
    // whose status changes land in place.
    void set_active_logs(Records logs);
    Records get_active_logs() const;
    void append_active_log(Record log);
    // Sets failbackStatus_id of every cached active log whose `side` column ("spareServer_id" or
    // "protectedServer_id") is that server; returns how many changed.
    int set_active_log_status(const std::string& side, std::int64_t server_id,
                              std::int64_t status_id);

    // Spare server id -> (protected-server permission id -> spare permission id). An absent key:
    // nothing copied for that spare in this process; an empty map: copied, nothing more to do.
    std::optional<std::map<std::int64_t, std::int64_t>> get_spare_custom_permissions(
        std::int64_t spare_server_id) const;
    void set_spare_custom_permissions(std::int64_t spare_server_id,
                                      std::map<std::int64_t, std::int64_t> permissions);
    void delete_spare_custom_permissions(std::int64_t spare_server_id);
    std::optional<std::int64_t> get_spare_custom_permission(std::int64_t spare_server_id,
                                                            std::int64_t permission_id) const;

    // Spare server id -> ids of camera permission rows copied to the spare (same key rules).
    std::optional<std::vector<std::int64_t>> get_spare_device_permissions(
        std::int64_t spare_server_id) const;
    void set_spare_device_permissions(std::int64_t spare_server_id, std::vector<std::int64_t> ids);
    void delete_spare_device_permissions(std::int64_t spare_server_id);

  private:
    mutable std::recursive_mutex mutex_;
    Records servers_, groups_, spares_, protecteds_, pairings_, issues_, active_logs_;
    std::vector<std::int64_t> corrupt_ownership_;
    std::map<std::int64_t, std::string> stored_failover_owners_;
    std::map<std::int64_t, Record> configs_;
    std::map<std::int64_t, nlohmann::json> owners_;
    std::map<std::int64_t, std::optional<std::int64_t>> failover_states_, failback_states_;
    std::map<std::int64_t, ConnectionStatus> connection_;
    std::map<std::int64_t, std::map<std::int64_t, std::int64_t>> spare_permissions_;
    std::map<std::int64_t, std::vector<std::int64_t>> spare_device_permissions_;
};

}  // namespace kestrane::failover
