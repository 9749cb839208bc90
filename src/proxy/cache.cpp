#include "proxy/cache.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "utils/helpers.hpp"

namespace kestrane::proxy {

using nlohmann::json;

Clock system_clock_seconds() {
    return [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
}

json ZqProxyRegistrationInfo::to_json() const {
    json out = extra;
    out["uptime"] = uptime;
    out["client_port"] = client_port;
    out["server_port"] = server_port;
    out["http_port"] = http_port;
    out["disable_live_streams"] = disable_live_streams;
    out["only_show_config"] = only_show_config;
    out["registered"] = registered;
    return out;
}

namespace {

double time_of(const json& record) {
    auto it = record.find("outbound_updated_time");
    return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::optional<std::int64_t> outbound_id_of(const json& entry) {
    auto it = entry.find("outbound_id");
    if (it == entry.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string text_of(const json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_old(double then, double now, double recheck) {
    return now - then > recheck;
}

// Applies one named value to the registration record; false when the type does not fit.
bool apply_field(ZqProxyRegistrationInfo& info, const std::string& key, const json& value,
                 bool write) {
    auto as_int = [&](int& field) {
        if (!value.is_number()) return false;
        if (write) field = value.get<int>();
        return true;
    };
    if (key == "uptime") {
        if (!value.is_number()) return false;
        if (write) info.uptime = value.get<double>();
        return true;
    }
    if (key == "client_port") return as_int(info.client_port);
    if (key == "server_port") return as_int(info.server_port);
    if (key == "http_port") return as_int(info.http_port);
    if (key == "disable_live_streams") return as_int(info.disable_live_streams);
    if (key == "only_show_config") return as_int(info.only_show_config);
    if (key == "registered") {
        if (!value.is_boolean()) return false;
        if (write) info.registered = value.get<bool>();
        return true;
    }
    if (write) info.extra[key] = value;
    return true;
}

}  // namespace

// --- SerialCache -------------------------------------------------------------------------------

json* SerialCache::find(const std::string& guid) {
    for (auto& entry : proxy_connections)
        if (text_of(entry, "ktr_guid") == guid) return &entry;
    return nullptr;
}

void SerialCache::add_proxy_connection(const json& entry) {
    if (!entry.is_object() || !entry.contains("ktr_guid") || !entry["ktr_guid"].is_string())
        throw std::invalid_argument("a broker connection needs a text \"ktr_guid\"");
    json* stored = find(entry["ktr_guid"].get<std::string>());
    if (stored == nullptr) {
        json fresh = entry;
        fresh["outbound_updated_time"] = 0;
        proxy_connections.push_back(std::move(fresh));
        return;
    }
    for (auto it = entry.begin(); it != entry.end(); ++it) (*stored)[it.key()] = it.value();
}

void SerialCache::remove_stale_proxy_connections(const std::vector<json>& entries) {
    std::set<std::string> keep;
    for (const auto& e : entries)
        if (e.is_object()) keep.insert(text_of(e, "ktr_guid"));
    std::erase_if(proxy_connections,
                  [&](const json& stored) { return !keep.contains(text_of(stored, "ktr_guid")); });
}

void SerialCache::handle_outbound_ids() {
    std::set<std::int64_t> reported;
    for (const auto& c : outbound_connections) reported.insert(c["id"].get<std::int64_t>());
    std::set<std::int64_t> held;
    for (auto& entry : proxy_connections) {
        auto id = outbound_id_of(entry);
        if (!id) continue;
        if (!reported.contains(*id) || held.contains(*id)) {
            // An id the recorder no longer reports, or one a second entry also holds: the
            // outbound connection serves one client only.
            entry.erase("outbound_id");
            continue;
        }
        held.insert(*id);
    }
    std::vector<std::int64_t> free;
    for (auto id : reported)
        if (!held.contains(id)) free.push_back(id);
    auto next = free.begin();
    for (const char* status : {ProxyStatuses::Active, ProxyStatuses::ClientWaiting}) {
        for (auto& entry : proxy_connections) {
            if (next == free.end()) return;
            if (text_of(entry, "status") != status || outbound_id_of(entry)) continue;
            entry["outbound_id"] = *next++;
        }
    }
}

int SerialCache::num_outbound_connections_to_create(double now, double recheck) {
    int count = 0;
    for (auto& entry : proxy_connections) {
        if (text_of(entry, "status") != ProxyStatuses::ClientWaiting) continue;
        if (outbound_id_of(entry) || !is_old(time_of(entry), now, recheck)) continue;
        entry["outbound_updated_time"] = now;
        ++count;
    }
    return count;
}

std::vector<std::int64_t> SerialCache::outbound_ids_to_remove(double now, double recheck) {
    std::set<std::int64_t> held;
    for (const auto& entry : proxy_connections)
        if (auto id = outbound_id_of(entry)) held.insert(*id);
    std::vector<std::int64_t> out;
    for (auto& c : outbound_connections) {
        auto id = c["id"].get<std::int64_t>();
        if (held.contains(id) || !is_old(time_of(c), now, recheck)) continue;
        c["outbound_updated_time"] = now;
        out.push_back(id);
    }
    return out;
}

void SerialCache::add_outbound_connections(const std::string& address, const json& connections,
                                           const std::string& broker_host) {
    if (!connections.is_array()) throw std::invalid_argument("outbound connections must be a list");
    std::vector<json> kept;
    for (const auto& c : connections) {
        if (!c.is_object() || !c.contains("id") || !c["id"].is_number_integer())
            throw std::invalid_argument("an outbound connection needs an integer \"id\"");
        auto enabled = c.find("enabled");
        if (enabled == c.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
        if (!broker_host.empty() && text_of(c, "address").find(broker_host) == std::string::npos)
            continue;
        json copy = c;
        copy["outbound_updated_time"] = 0;
        kept.push_back(std::move(copy));
    }
    importer_address = address;
    outbound_connections = std::move(kept);
    handle_outbound_ids();
}

// --- ProxyCache --------------------------------------------------------------------------------

ProxyCache::ProxyCache(const std::optional<std::string>& site_id,
                       const std::optional<std::string>& zqproxy_address,
                       std::shared_ptr<spdlog::logger> logger, Clock clock,
                       double outbound_recheck_seconds)
    : logger_(logger ? std::move(logger) : spdlog::default_logger()),
      clock_(clock ? std::move(clock) : system_clock_seconds()),
      outbound_recheck_(outbound_recheck_seconds),
      site_id_(utils::get_hostname_from_url(site_id.value_or("")).value_or("")),
      zqproxy_address_(zqproxy_address.value_or("")) {}

std::string ProxyCache::set_site_id(const std::string& site_id) {
    std::lock_guard lock(mutex_);
    site_id_ = site_id;
    return site_id_;
}

std::string ProxyCache::get_site_id() const {
    std::lock_guard lock(mutex_);
    return site_id_;
}

void ProxyCache::set_zqproxy_address(const std::string& address) {
    std::lock_guard lock(mutex_);
    zqproxy_address_ = address;
}

std::string ProxyCache::get_zqproxy_address() const {
    std::lock_guard lock(mutex_);
    return zqproxy_address_;
}

std::string ProxyCache::host_locked() const {
    if (zqproxy_address_.empty()) return {};
    return utils::get_hostname_from_url(zqproxy_address_).value_or("");
}

std::string ProxyCache::get_zqproxy_host() const {
    std::lock_guard lock(mutex_);
    return host_locked();
}

void ProxyCache::set_registration_info(const json& reply) {
    std::lock_guard lock(mutex_);
    if (!reply.is_object() || !reply.contains("result") || !reply["result"].is_array() ||
        reply["result"].empty()) {
        logger_->info("No registration data on set_registration_info");
        return;
    }
    // Check every value first so that a reply of the wrong shape changes nothing.
    ZqProxyRegistrationInfo next = registration_;
    const json& first = reply["result"][0];
    for (const char* key : {"uptime", "client_port", "server_port", "http_port"})
        if (reply.contains(key) && !apply_field(next, key, reply[key], true))
            throw std::invalid_argument(fmt::format("registration value \"{}\" malformed", key));
    if (first.is_object())
        for (const char* key : {"disable_live_streams", "only_show_config"})
            if (first.contains(key) && !apply_field(next, key, first[key], true))
                throw std::invalid_argument(
                    fmt::format("registration value \"{}\" malformed", key));
    next.registered = true;
    registration_ = std::move(next);
}

ZqProxyRegistrationInfo ProxyCache::get_registration_info() const {
    std::lock_guard lock(mutex_);
    return registration_;
}

void ProxyCache::update_zqproxy_health(const json& health) {
    if (!health.is_object()) throw std::invalid_argument("a health record must be an object");
    std::lock_guard lock(mutex_);
    for (auto it = health.begin(); it != health.end(); ++it)
        if (!apply_field(registration_, it.key(), it.value(), false))
            throw std::invalid_argument(fmt::format("health value \"{}\" malformed", it.key()));
    for (auto it = health.begin(); it != health.end(); ++it)
        apply_field(registration_, it.key(), it.value(), true);
}

json ProxyCache::get_zqproxy_health() const {
    std::lock_guard lock(mutex_);
    return {{"uptime", registration_.uptime},
            {"http_port", registration_.http_port},
            {"client_port", registration_.client_port},
            {"server_port", registration_.server_port}};
}

void ProxyCache::add_denylist(const json& entries) {
    if (!entries.is_array()) throw std::invalid_argument("a denylist must be a list");
    std::lock_guard lock(mutex_);
    for (const auto& e : entries) {
        if (!e.is_object() || !e.contains("ktr_guid") || !e["ktr_guid"].is_string()) continue;
        auto guid = e["ktr_guid"].get<std::string>();
        if (!denylist_.contains(guid)) denylist_order_.push_back(guid);
        denylist_[guid] = e;
    }
}

json ProxyCache::get_denylist() const {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto& guid : denylist_order_) out.push_back(denylist_.at(guid));
    return out;
}

bool ProxyCache::is_denylisted(const std::string& guid) const {
    std::lock_guard lock(mutex_);
    return denylist_.contains(guid);
}

SerialCache& ProxyCache::serial_locked(const std::string& serial) {
    auto it = serial_index_.find(serial);
    if (it != serial_index_.end()) return serials_[it->second];
    serial_index_.emplace(serial, serials_.size());
    return serials_.emplace_back(serial);
}

SerialCache ProxyCache::get_or_create_serial_cache(const std::string& serial) {
    std::lock_guard lock(mutex_);
    return serial_locked(serial);
}

std::vector<std::pair<std::string, SerialCache>> ProxyCache::get_serial_to_serial_cache_pairs()
    const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, SerialCache>> out;
    for (const auto& s : serials_) out.emplace_back(s.serial, s);
    return out;
}

void ProxyCache::add_proxy_connection(const std::string& serial, const json& entry) {
    std::lock_guard lock(mutex_);
    serial_locked(serial).add_proxy_connection(entry);
}

json ProxyCache::get_proxy_connections(const std::optional<std::string>& serial) {
    std::lock_guard lock(mutex_);
    json out = json::array();
    if (serial) {
        for (const auto& e : serial_locked(*serial).proxy_connections) out.push_back(e);
        return out;
    }
    for (const auto& s : serials_)
        for (const auto& e : s.proxy_connections) out.push_back(e);
    return out;
}

void ProxyCache::remove_stale_proxy_connections(const std::string& serial,
                                                const std::vector<json>& entries) {
    std::lock_guard lock(mutex_);
    serial_locked(serial).remove_stale_proxy_connections(entries);
}

void ProxyCache::handle_outbound_ids(const std::string& serial) {
    std::lock_guard lock(mutex_);
    serial_locked(serial).handle_outbound_ids();
}

void ProxyCache::add_outbound_connections_from_importer(const std::string& serial,
                                                        const std::string& importer_address,
                                                        const json& connections) {
    std::lock_guard lock(mutex_);
    // Work on a copy so that a malformed report leaves the serial as it was.
    SerialCache next = serial_locked(serial);
    next.add_outbound_connections(importer_address, connections, host_locked());
    serial_locked(serial) = std::move(next);
}

json ProxyCache::get_outbound_connections(const std::string& serial) {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const auto& c : serial_locked(serial).outbound_connections) out.push_back(c);
    return out;
}

std::optional<std::string> ProxyCache::get_importer_address_for_serial(const std::string& serial) {
    std::lock_guard lock(mutex_);
    return serial_locked(serial).importer_address;
}

void ProxyCache::clear_importer_address_for_serial(const std::string& serial) {
    if (serial.empty()) return;
    std::lock_guard lock(mutex_);
    serial_locked(serial).importer_address.reset();
    logger_->info("Removed importer address for serial: {}", serial);
}

json ProxyCache::apply_connections_reply(const json& result) {
    if (!result.is_array()) throw std::invalid_argument("broker connections must be a list");
    for (const auto& e : result)
        if (!e.is_object()) throw std::invalid_argument("a broker connection must be an object");

    // serial -> statuses in order of first appearance -> entries in order.
    std::vector<std::string> serial_order;
    std::unordered_map<std::string, std::vector<std::pair<std::string, std::vector<json>>>> groups;
    for (const auto& e : result) {
        const std::string serial = text_of(e, "server_serial");
        auto [it, fresh] = groups.try_emplace(serial);
        if (fresh) serial_order.push_back(serial);
        const std::string status = text_of(e, "status");
        if (std::find(CACHING_STATUSES.begin(), CACHING_STATUSES.end(), status) ==
            CACHING_STATUSES.end())
            continue;
        auto& by_status = it->second;
        auto slot = std::find_if(by_status.begin(), by_status.end(),
                                 [&](const auto& p) { return p.first == status; });
        if (slot == by_status.end()) {
            by_status.emplace_back(status, std::vector<json>{});
            slot = std::prev(by_status.end());
        }
        slot->second.push_back(e);
    }

    std::lock_guard lock(mutex_);
    const double now = clock_();
    json summary = json::object();
    for (const auto& serial : serial_order) {
        std::vector<json> kept;
        for (const auto& [status, entries] : groups[serial])
            kept.insert(kept.end(), entries.begin(), entries.end());
        SerialCache& cache = serial_locked(serial);
        cache.remove_stale_proxy_connections(kept);
        int active = 0, waiting = 0;
        for (auto entry : kept) {
            if (text_of(entry, "ktr_guid").empty()) entry["ktr_guid"] = utils::generate_slug();
            if (!entry.contains("status")) entry["status"] = ProxyStatuses::Pending;
            entry["last_ktr_update"] = now;
            if (!entry.contains("server_serial")) entry["server_serial"] = serial;
            const auto status = text_of(entry, "status");
            active += status == ProxyStatuses::Active;
            waiting += status == ProxyStatuses::ClientWaiting;
            cache.add_proxy_connection(entry);
        }
        cache.handle_outbound_ids();
        summary[serial] = {{ProxyStatuses::Active, active},
                           {ProxyStatuses::ClientWaiting, waiting}};
    }
    for (auto& s : serials_)
        if (!groups.contains(s.serial)) s.proxy_connections.clear();
    connections_known_ = true;
    return summary;
}

std::set<std::tuple<std::string, std::string, int>>
ProxyCache::get_serial_importer_address_pairs_with_waiting_clients() {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    std::set<std::tuple<std::string, std::string, int>> out;
    for (auto& s : serials_) {
        const int count = s.num_outbound_connections_to_create(now, outbound_recheck_);
        if (count <= 0) continue;
        if (!s.importer_address || s.importer_address->empty()) {
            logger_->warn("Failed to get importer address for waiting-client: ({}, {}, {})",
                          s.serial, s.importer_address.value_or("None"), count);
            continue;
        }
        out.emplace(s.serial, *s.importer_address, count);
    }
    return out;
}

std::set<std::string> ProxyCache::get_serials_without_importer() const {
    std::lock_guard lock(mutex_);
    std::set<std::string> out;
    for (const auto& s : serials_)
        if (!s.importer_address || s.importer_address->empty()) out.insert(s.serial);
    return out;
}

std::set<std::tuple<std::string, std::string, std::int64_t>>
ProxyCache::get_serial_to_outbound_id_pairs_to_remove() {
    std::lock_guard lock(mutex_);
    const double now = clock_();
    std::set<std::tuple<std::string, std::string, std::int64_t>> out;
    // Until the broker has listed its connections, every reported connection looks unused,
    // those of connected clients too.
    if (!connections_known_) return out;
    for (auto& s : serials_) {
        // Without an importer nobody can remove them; they stay due until one reports again.
        if (!s.importer_address || s.importer_address->empty()) continue;
        for (auto id : s.outbound_ids_to_remove(now, outbound_recheck_))
            out.emplace(s.serial, *s.importer_address, id);
    }
    return out;
}

}  // namespace kestrane::proxy
