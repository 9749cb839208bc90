#include "server/services.hpp"

#include <mutex>
#include <set>

#include "framework/db/helpers.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "settings/environment.hpp"

namespace kestrane::server {

using db::Value;

long long modify_conflicting_server(const std::string& address, const std::string& username,
                                    std::int64_t group_id, const std::string& serial,
                                    std::int64_t connection_type_id, bool only_removed,
                                    db::Database& d) {
    auto rows = only_removed ? db::deleted<Server>(d) : db::objects<Server>(d);
    if (connection_type_id == 1)
        rows = rows.filter("address", Value(address))
                   .filter("username", Value(username))
                   .filter("group", Value(group_id));
    else
        rows = rows.filter("serial", Value(serial)).filter("group", Value(group_id));
    auto ids = rows.ids();
    if (ids.empty()) return 0;
    // Each row takes its own slug, so the update runs per row, still one statement each and
    // inside one transaction.
    long long changed = 0;
    db::atomic(
        [&] {
            for (auto& s : db::objects<Server>(d)
                               .filter("id__in", std::vector<Value>(ids.begin(), ids.end()))
                               .all())
                changed += ServerManager(d)
                               .filter("id", Value(s.id))
                               .update({{"username", Value(s.slug)}});
        },
        d);
    return changed;
}

std::vector<Server> get_filtered_server_list_from_slugs(
    const std::vector<Server>& servers, const std::string& text,
    const std::shared_ptr<spdlog::logger>& logger) {
    const std::set<std::string> slugs = db::parse_literal_set(text, logger);
    std::vector<Server> out;
    for (const auto& s : servers)
        if (slugs.count(s.slug)) out.push_back(s);
    return out;
}

std::optional<Server> find_server_with_mac_in_list(const std::vector<Server>& servers,
                                                   const std::string& mac) {
    for (const auto& s : servers)
        if (s.mac == mac) return s;
    return std::nullopt;
}

std::pair<bool, std::string> is_connection_heartbeat_valid(long long value) {
    const auto& bounds = Server::meta().field_or_throw("connectionHeartbeat").options;
    return {value >= *bounds.min_value && value <= *bounds.max_value, bounds.bounds_error};
}

namespace {

std::mutex g_channel_mutex;
ImporterChannel g_channel;

std::optional<std::string> default_address_of(const std::string& site) {
    db::Database::Lease lease(db::Database::get());
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return messaging::get_site_address(site, sessions);
}

ImporterChannel channel() {
    ImporterChannel c;
    {
        std::lock_guard lk(g_channel_mutex);
        c = g_channel;
    }
    if (!c.address_of) c.address_of = default_address_of;
    if (!c.secret) c.secret = [] { return messaging::installation_secret(settings::site_root()); };
    return c;
}

}  // namespace

void set_importer_channel(ImporterChannel c) {
    std::lock_guard lk(g_channel_mutex);
    g_channel = std::move(c);
}

std::optional<nlohmann::json> call_importer(const Server& server, const std::string& action,
                                            const nlohmann::json& kwargs,
                                            const std::shared_ptr<spdlog::logger>& logger) {
    auto site = messaging::get_importer_site_name(std::to_string(server.importer_id));
    if (!site) return std::nullopt;
    ImporterChannel c = channel();
    auto address = c.address_of(*site);
    if (!address) return std::nullopt;
    nlohmann::json request{
        {"type", "server_action"}, {"function_name", action}, {"kwargs", kwargs}};
    return messaging::IPCMessagingClient(address, request, c.secret(), logger).run(c.wait_ms);
}

std::optional<nlohmann::json> update_server_description(
    const Server& server, const std::string& description,
    const std::shared_ptr<spdlog::logger>& logger) {
    return call_importer(server, "update_server_description",
                         {{"server_id", server.id}, {"description", description}}, logger);
}

std::optional<nlohmann::json> apply_network_inactivity_interval(
    const Server& server, const std::shared_ptr<spdlog::logger>& logger) {
    return call_importer(server, "update_discovery_timeout",
                         {{"server_id", server.id}, {"timeout", server.connectionHeartbeat}},
                         logger);
}

}  // namespace kestrane::server
