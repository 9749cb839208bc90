/*
 * Holds the failover process's shared state in memory: database rows loaded as whole tables, and
 * per-server state reported at run time. Setters take their argument by value and move it in under
 * the lock; getters copy out under the same lock, so a caller's copy does not follow later
 * changes. Lookups over rows go through int_field, which turns an absent column into 0. The lock
 * covers one call, so values fetched by two calls may come from either side of a refresh.
 */
#include "failover/cache.hpp"

namespace kestrane::failover {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;

// Gives 0 for a missing column, a null or any value that is not an integer: {"server_id": null}
// and {} both read as 0, as would 7.5. Callers therefore cannot tell a stored 0 from no value.
std::int64_t int_field(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}
}  // namespace

FailoverCache& FailoverCache::instance() {
    // Built on the first call; the language guarantees that concurrent first calls construct it
    // only once.
    static FailoverCache cache;
    return cache;
}

void FailoverCache::set_server_ownership(std::int64_t server_id, nlohmann::json owners) {
    Lock l(mutex_);
    owners_[server_id] = std::move(owners);
}
std::map<std::int64_t, nlohmann::json> FailoverCache::get_server_ownerships() const {
    Lock l(mutex_);
    // The returned copy is made before the lock guard is destroyed, so no writer can change the
    // map halfway through it. The other getters rely on the same order.
    return owners_;
}

void FailoverCache::set_server_failover_state(std::int64_t server_id,
                                              std::optional<std::int64_t> status_id) {
    Lock l(mutex_);
    // An empty status is stored as an entry of its own, so a server whose status is unknown still
    // appears in the map, unlike one that was not reported.
    failover_states_[server_id] = status_id;
}
void FailoverCache::set_server_failback_state(std::int64_t server_id,
                                              std::optional<std::int64_t> value) {
    Lock l(mutex_);
    failback_states_[server_id] = value;
}
std::map<std::int64_t, std::optional<std::int64_t>> FailoverCache::get_server_failover_states()
    const {
    Lock l(mutex_);
    return failover_states_;
}
std::map<std::int64_t, std::optional<std::int64_t>> FailoverCache::get_server_failback_states()
    const {
    Lock l(mutex_);
    return failback_states_;
}

void FailoverCache::set_server_connection_status(std::int64_t server_id, bool connected,
                                                 std::optional<std::string> timestamp) {
    Lock l(mutex_);
    auto it = connection_.find(server_id);
    // The time marks when the flag last changed. With (true, "10:00") stored, a report of (true,
    // "10:05") is dropped, while (false, "10:07") replaces both parts. A first report is stored
    // even when it is false.
    if (it == connection_.end() || it->second.first != connected)
        connection_[server_id] = {connected, std::move(timestamp)};
}
ConnectionStatus FailoverCache::get_server_connection_status(std::int64_t server_id) const {
    Lock l(mutex_);
    auto it = connection_.find(server_id);
    if (it == connection_.end()) return {false, std::nullopt};
    return it->second;
}
bool FailoverCache::has_server_connection_status(std::int64_t server_id) const {
    Lock l(mutex_);
    // Separates a server reported as disconnected from one with no report, which
    // get_server_connection_status also answers with false.
    return connection_.contains(server_id);
}

void FailoverCache::set_db_servers(Records servers) {
    Lock l(mutex_);
    servers_ = std::move(servers);
}
Records FailoverCache::get_db_servers() const {
    Lock l(mutex_);
    return servers_;
}

void FailoverCache::set_db_failover_groups(Records groups, Records spares, Records protecteds,
                                           Records pairings) {
    Lock l(mutex_);
    // All four tables change under one hold of the lock, so no getter can run between the moves
    // and see new groups beside old memberships.
    groups_ = std::move(groups);
    spares_ = std::move(spares);
    protecteds_ = std::move(protecteds);
    pairings_ = std::move(pairings);
}
Records FailoverCache::get_db_failover_groups() const {
    Lock l(mutex_);
    return groups_;
}
Records FailoverCache::get_db_spares() const {
    Lock l(mutex_);
    return spares_;
}
Records FailoverCache::get_db_protected() const {
    Lock l(mutex_);
    return protecteds_;
}
Records FailoverCache::get_db_pairings() const {
    Lock l(mutex_);
    return pairings_;
}
void FailoverCache::append_db_pairing(Record pairing) {
    Lock l(mutex_);
    // The added row lasts until the next set_db_failover_groups, which replaces the whole table.
    pairings_.push_back(std::move(pairing));
}

void FailoverCache::set_db_corrupt_ownership(std::vector<std::int64_t> server_ids) {
    Lock l(mutex_);
    corrupt_ownership_ = std::move(server_ids);
}
std::vector<std::int64_t> FailoverCache::get_db_corrupt_ownership() const {
    Lock l(mutex_);
    return corrupt_ownership_;
}

void FailoverCache::set_db_failover_owners(std::map<std::int64_t, std::string> owners) {
    Lock l(mutex_);
    stored_failover_owners_ = std::move(owners);
}
std::optional<std::string> FailoverCache::get_db_failover_owner(std::int64_t server_id) const {
    Lock l(mutex_);
    auto it = stored_failover_owners_.find(server_id);
    if (it == stored_failover_owners_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::int64_t> FailoverCache::get_all_protected_server_ids() const {
    Lock l(mutex_);
    std::vector<std::int64_t> out;
    // Gives one entry per membership row, so a repeated server id is repeated here, and a row
    // without an integer server_id contributes 0.
    for (auto& m : protecteds_) out.push_back(int_field(m, "server_id"));
    return out;
}
// Spares come first and nothing is deduplicated: spare 5 with protected 7 and 5 gives 5, 7, 5.
std::vector<std::int64_t> FailoverCache::get_all_failover_server_ids() const {
    Lock l(mutex_);
    std::vector<std::int64_t> out;
    for (auto& m : spares_) out.push_back(int_field(m, "server_id"));
    for (auto& m : protecteds_) out.push_back(int_field(m, "server_id"));
    return out;
}

void FailoverCache::set_db_server_config_map(std::map<std::int64_t, Record> configs) {
    Lock l(mutex_);
    configs_ = std::move(configs);
}
std::map<std::int64_t, Record> FailoverCache::get_db_server_config_map() const {
    Lock l(mutex_);
    return configs_;
}
std::optional<Record> FailoverCache::get_db_server_config(std::int64_t server_id) const {
    Lock l(mutex_);
    auto it = configs_.find(server_id);
    // Nothing here means that no row is cached for the server.
    if (it == configs_.end()) return std::nullopt;
    return it->second;
}

void FailoverCache::set_spare_server_issues(Records issues) {
    Lock l(mutex_);
    issues_ = std::move(issues);
}
Records FailoverCache::get_spare_server_issues() const {
    Lock l(mutex_);
    return issues_;
}
// Issue rows name the protected side by membership id, not server id, so the server is first
// translated. For protected server 7 with membership row id 3, the issues whose
// failoverGroupServer_id is 3 are considered, and then narrowed by the spare.
std::vector<std::int64_t> FailoverCache::get_spare_server_issues_for_protected_server(
    std::int64_t spare_server_id, std::int64_t protected_server_id) const {
    Lock l(mutex_);
    std::vector<std::int64_t> out;
    // Points into protecteds_ itself; it stays valid because the lock is held until the method
    // returns.
    const Record* member = nullptr;
    for (auto& m : protecteds_)
        if (int_field(m, "server_id") == protected_server_id) {
            member = &m;
            break;
        }
    if (!member) return out;
    const std::int64_t member_id = int_field(*member, "id");
    for (auto& issue : issues_)
        if (int_field(issue, "failoverGroupSpare_id") == spare_server_id &&
            int_field(issue, "failoverGroupServer_id") == member_id)
            out.push_back(int_field(issue, "compatibilityIssueType_id"));
    return out;
}

void FailoverCache::set_active_logs(Records logs) {
    Lock l(mutex_);
    active_logs_ = std::move(logs);
}
Records FailoverCache::get_active_logs() const {
    Lock l(mutex_);
    return active_logs_;
}
void FailoverCache::append_active_log(Record log) {
    Lock l(mutex_);
    // Lasts until set_active_logs next replaces the list.
    active_logs_.push_back(std::move(log));
}
int FailoverCache::set_active_log_status(const std::string& side, std::int64_t server_id,
                                         std::int64_t status_id) {
    Lock l(mutex_);
    int changed = 0;
    // The loop takes each log by reference so that the new status lands in the cached row and not
    // in a copy.
    for (auto& log : active_logs_)
        if (int_field(log, side.c_str()) == server_id) {
            log["failbackStatus_id"] = status_id;
            // Counts matching logs, including one that already had this status.
            ++changed;
        }
    return changed;
}

std::optional<std::map<std::int64_t, std::int64_t>> FailoverCache::get_spare_custom_permissions(
    std::int64_t spare_server_id) const {
    Lock l(mutex_);
    auto it = spare_permissions_.find(spare_server_id);
    if (it == spare_permissions_.end()) return std::nullopt;
    return it->second;
}
void FailoverCache::set_spare_custom_permissions(std::int64_t spare_server_id,
                                                 std::map<std::int64_t, std::int64_t> permissions) {
    Lock l(mutex_);
    // Replaces the spare's whole map; earlier entries are not merged in.
    spare_permissions_[spare_server_id] = std::move(permissions);
}
void FailoverCache::delete_spare_custom_permissions(std::int64_t spare_server_id) {
    Lock l(mutex_);
    // Erasing an absent key does nothing. Afterwards the getter returns nothing, which differs
    // from storing an empty map.
    spare_permissions_.erase(spare_server_id);
}
// An unknown spare and an unmapped permission both give nothing; get_spare_custom_permissions
// tells the two apart.
std::optional<std::int64_t> FailoverCache::get_spare_custom_permission(
    std::int64_t spare_server_id, std::int64_t permission_id) const {
    Lock l(mutex_);
    auto it = spare_permissions_.find(spare_server_id);
    if (it == spare_permissions_.end()) return std::nullopt;
    auto p = it->second.find(permission_id);
    if (p == it->second.end()) return std::nullopt;
    return p->second;
}

std::optional<std::vector<std::int64_t>> FailoverCache::get_spare_device_permissions(
    std::int64_t spare_server_id) const {
    Lock l(mutex_);
    auto it = spare_device_permissions_.find(spare_server_id);
    if (it == spare_device_permissions_.end()) return std::nullopt;
    return it->second;
}
void FailoverCache::set_spare_device_permissions(std::int64_t spare_server_id,
                                                 std::vector<std::int64_t> ids) {
    Lock l(mutex_);
    spare_device_permissions_[spare_server_id] = std::move(ids);
}
void FailoverCache::delete_spare_device_permissions(std::int64_t spare_server_id) {
    Lock l(mutex_);
    spare_device_permissions_.erase(spare_server_id);
}

}  // namespace kestrane::failover
