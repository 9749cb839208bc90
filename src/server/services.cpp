#include "server/services.hpp"

#include <chrono>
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

ImporterChannel importer_channel() {
    return channel();
}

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

std::pair<int, int> _get_resolution(std::optional<double> aspect_ratio) {
    constexpr int kWidth = 1920, kHeight = 1080;
    constexpr double kRatio = static_cast<double>(kWidth) / kHeight;
    if (!aspect_ratio || !(*aspect_ratio > 0)) return {kWidth, kHeight};
    if (*aspect_ratio >= kRatio) return {kWidth, static_cast<int>(kWidth / *aspect_ratio)};
    return {static_cast<int>(kHeight * *aspect_ratio), kHeight};
}

std::string snapshot_request_identifier(std::int64_t server_id, std::int64_t camera_id,
                                        std::int64_t epoch_ms) {
    return "ai_snap_" + std::to_string(server_id) + "_" + std::to_string(camera_id) + "_" +
           std::to_string(epoch_ms);
}

std::string make_image_request(std::int64_t server_id, std::int64_t camera_id,
                               std::int64_t camera_guid, std::int64_t importer_id,
                               std::optional<bool> keep_stream, double wait_seconds,
                               std::optional<int> width, std::optional<int> height,
                               const std::shared_ptr<spdlog::logger>& logger) {
    auto site = messaging::get_importer_site_name(std::to_string(importer_id));
    if (!site) return {};
    ImporterChannel c = channel();
    std::optional<std::string> address;
    try {
        address = c.address_of(*site);
    } catch (const std::exception&) {
        return {};
    }
    if (!address) return {};
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    auto optional_json = [](const auto& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    nlohmann::json request{
        {"type", "server_action"},
        {"function_name", "get_single_jpeg"},
        {"kwargs",
         {{"server_id", server_id},
          {"server_device_guid", camera_guid},
          {"quality", 80},
          {"aspect_ratio", 1.77},
          {"keep_stream", optional_json(keep_stream)},
          {"width", optional_json(width)},
          {"height", optional_json(height)},
          {"request_identifier", snapshot_request_identifier(server_id, camera_id, now_ms)},
          {"timeout", wait_seconds}}}};
    const auto reply = messaging::IPCMessagingClient(address, request, c.secret(), logger)
                           .run(static_cast<int>(wait_seconds * 1000));
    if (!reply.is_object()) return {};
    auto result = reply.find("result");
    if (result == reply.end() || !result->is_boolean() || !result->get<bool>()) return {};
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_string()) return {};
    const std::string text = data->get<std::string>();
    const auto first = text.find(',');
    if (first == std::string::npos) return {};
    const auto second = text.find(',', first + 1);
    return text.substr(first + 1,
                       second == std::string::npos ? std::string::npos : second - first - 1);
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
