// The proxy service's view of recorders reached through the outside proxy broker: this system's
// registration with the broker, the broker's denylist and, per recorder serial, the broker's
// connections for the recorder and the outbound connections the recorder reports through its
// importer. The cache decides when an importer must open another outbound connection for a
// waiting desktop client and which outbound connections no broker connection uses any more.
//
// Broker connection entries and denylist entries are JSON objects exactly as the broker sent
// them (every key kept); the keys this system sets or reads are "ktr_guid", "status",
// "server_serial", "last_ktr_update", "outbound_updated_time" and "outbound_id".
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kestrane::proxy {

// The broker's ports until the broker reports its own.
inline constexpr int DEFAULT_CLIENT_PORT = 22609;
inline constexpr int DEFAULT_HTTP_PORT = 80;
inline constexpr int DEFAULT_SERVER_PORT = 35111;

// States of a broker connection, as the broker writes them.
namespace ProxyStatuses {
inline constexpr const char* Active = "active";
inline constexpr const char* Closed = "closed";
inline constexpr const char* Pending = "pending";
inline constexpr const char* ClientWaiting = "client-waiting";
inline constexpr const char* ServerWaiting = "server-waiting";
}  // namespace ProxyStatuses
// The only states the broker client keeps.
inline const std::vector<std::string> CACHING_STATUSES = {ProxyStatuses::ClientWaiting,
                                                          ProxyStatuses::Active};

// Seconds since the epoch; the cache asks it for "now" so that tests can move time.
using Clock = std::function<double()>;
Clock system_clock_seconds();

// What the broker reported about this system's registration. `extra` holds health values
// under names that are none of the fields.
struct ZqProxyRegistrationInfo {
    double uptime = 0;
    int client_port = DEFAULT_CLIENT_PORT;
    int server_port = DEFAULT_SERVER_PORT;
    int http_port = DEFAULT_HTTP_PORT;
    int disable_live_streams = 1;
    int only_show_config = 1;
    bool registered = false;
    nlohmann::json extra = nlohmann::json::object();

    nlohmann::json to_json() const;
};

// One recorder's broker connections and reported outbound connections. A plain value: not
// safe for concurrent use by itself; ProxyCache only touches its own copies under its lock and
// hands out copies.
class SerialCache {
  public:
    // A waiting client gets at most one outbound request per this many seconds, and an
    // orphaned outbound connection is removed no sooner than this after its last action: the
    // default of the cache's `outbound_recheck_seconds`.
    static constexpr double TIME_BETWEEN_OUTBOUND_CHECKS = 30;

    explicit SerialCache(std::string serial) : serial(std::move(serial)) {}

    std::string serial;
    std::optional<std::string> importer_address;
    // Each {"id": integer, "address", "port", "enabled", "outbound_updated_time"}.
    std::vector<nlohmann::json> outbound_connections;
    // Broker entries in order of insertion; "ktr_guid" is unique among them.
    std::vector<nlohmann::json> proxy_connections;

    // Merges `entry` (an object with a text "ktr_guid") into the entry of the same guid, so
    // keys the incoming entry lacks survive; a new guid starts with "outbound_updated_time" 0.
    // Throws std::invalid_argument for another shape.
    void add_proxy_connection(const nlohmann::json& entry);
    // Drops every entry whose guid is not among `entries`' guids (all of them for none).
    void remove_stale_proxy_connections(const std::vector<nlohmann::json>& entries);
    // Takes back outbound ids no longer reported and hands out unused reported ids, first to
    // "active" entries without one, then to "client-waiting" ones, in entry order.
    void handle_outbound_ids();
    // The number of "client-waiting" entries without an outbound id whose last outbound action
    // lies more than `recheck` seconds back; each counted entry is stamped `now`.
    int num_outbound_connections_to_create(double now,
                                           double recheck = TIME_BETWEEN_OUTBOUND_CHECKS);
    // The ids of reported outbound connections no entry holds whose last action lies more than
    // `recheck` seconds back; each returned connection is stamped `now`.
    std::vector<std::int64_t> outbound_ids_to_remove(double now,
                                                     double recheck = TIME_BETWEEN_OUTBOUND_CHECKS);
    // Keeps the enabled `connections` whose "address" contains `broker_host` (every enabled
    // one for an empty host), each stamped 0, in place of the previous list; records the
    // importer's address and matches outbound ids. Throws std::invalid_argument, changing
    // nothing, when `connections` is not a list of objects each with an integer "id".
    void add_outbound_connections(const std::string& importer_address,
                                  const nlohmann::json& connections,
                                  const std::string& broker_host);

  private:
    nlohmann::json* find(const std::string& guid);
};

// The proxy service's one cache. Safe for concurrent use: every operation takes effect as one
// step with respect to the others (one lock; no operation calls out while holding it except to
// the logger). Per-serial operations create the serial's SerialCache when it is missing.
class ProxyCache {
  public:
    // `site_id` is reduced to its host name; no broker address counts as empty. A null logger
    // means spdlog's default logger. `outbound_recheck_seconds`: how long a waiting client's
    // outbound request, and an orphan's removal, stands before it is made again.
    ProxyCache(const std::optional<std::string>& site_id,
               const std::optional<std::string>& zqproxy_address,
               std::shared_ptr<spdlog::logger> logger, Clock clock = system_clock_seconds(),
               double outbound_recheck_seconds = SerialCache::TIME_BETWEEN_OUTBOUND_CHECKS);

    // The cache's clock, for stamps set by its users.
    double now() const { return clock_(); }

    // Stores the text as given and returns it.
    std::string set_site_id(const std::string& site_id);
    std::string get_site_id() const;
    void set_zqproxy_address(const std::string& address);
    std::string get_zqproxy_address() const;
    // The host name of the broker address, empty when it has none.
    std::string get_zqproxy_host() const;

    // A register or read-registration reply: with a first element of its "result" list the
    // registration is marked and its ports, uptime and the two switches taken from it;
    // otherwise "No registration data on set_registration_info" is logged and nothing changes.
    void set_registration_info(const nlohmann::json& reply);
    ZqProxyRegistrationInfo get_registration_info() const;
    // Stores each value of the record under the registration field of its name (others in
    // `extra`). Throws std::invalid_argument, changing nothing, for a record that is not an
    // object or a field value of the wrong type.
    void update_zqproxy_health(const nlohmann::json& health);
    // {"uptime", "http_port", "client_port", "server_port"}.
    nlohmann::json get_zqproxy_health() const;

    // Adds each entry under its "ktr_guid", replacing one of the same guid; entries without a
    // text guid are skipped. Nothing ever removes an entry. Throws std::invalid_argument for
    // a value that is not a list.
    void add_denylist(const nlohmann::json& entries);
    nlohmann::json get_denylist() const;
    bool is_denylisted(const std::string& guid) const;

    // Copies.
    SerialCache get_or_create_serial_cache(const std::string& serial);
    std::vector<std::pair<std::string, SerialCache>> get_serial_to_serial_cache_pairs() const;

    void add_proxy_connection(const std::string& serial, const nlohmann::json& entry);
    // The entries of that serial, or of all serials in order of creation.
    nlohmann::json get_proxy_connections(const std::optional<std::string>& serial = std::nullopt);
    void remove_stale_proxy_connections(const std::string& serial,
                                        const std::vector<nlohmann::json>& entries);
    void handle_outbound_ids(const std::string& serial);

    void add_outbound_connections_from_importer(const std::string& serial,
                                                const std::string& importer_address,
                                                const nlohmann::json& connections);
    nlohmann::json get_outbound_connections(const std::string& serial);
    std::optional<std::string> get_importer_address_for_serial(const std::string& serial);
    // Forgets which importer serves a (non-empty) serial and logs
    // "Removed importer address for serial: %s".
    void clear_importer_address_for_serial(const std::string& serial);

    // A broker connections reply applied as one step: per serial mentioned, stale entries go
    // and the caching-status entries are merged (completed with a guid, a status, the update
    // time and the serial when missing) and outbound ids matched; serials not mentioned lose
    // all their entries. Returns {serial: {"active": n, "client-waiting": m}}. Throws
    // std::invalid_argument, changing nothing, for a `result` that is not a list of objects.
    nlohmann::json apply_connections_reply(const nlohmann::json& result);

    // (serial, importer address, count) for every serial with clients to serve; serials with
    // a count but no importer address are logged and left out (their entries stamped still).
    std::set<std::tuple<std::string, std::string, int>>
    get_serial_importer_address_pairs_with_waiting_clients();
    std::set<std::string> get_serials_without_importer() const;
    // (serial, importer address, outbound id) for every orphan due for removal; serials without
    // an importer address are passed over and their orphans stay due. Nothing before the first
    // broker connections reply has been applied: until then no connection is known unused.
    std::set<std::tuple<std::string, std::string, std::int64_t>>
    get_serial_to_outbound_id_pairs_to_remove();

  private:
    SerialCache& serial_locked(const std::string& serial);
    std::string host_locked() const;

    mutable std::mutex mutex_;
    std::shared_ptr<spdlog::logger> logger_;
    Clock clock_;
    double outbound_recheck_;
    std::string site_id_;
    std::string zqproxy_address_;
    ZqProxyRegistrationInfo registration_;
    bool connections_known_ = false;
    std::vector<std::string> denylist_order_;
    std::unordered_map<std::string, nlohmann::json> denylist_;
    std::vector<SerialCache> serials_;
    std::unordered_map<std::string, std::size_t> serial_index_;
};

}  // namespace kestrane::proxy
