// Server services shared by the server pages, the failover pages and the importer: the fields
// that identify a server, freeing a removed server's identity, selecting servers from posted
// slugs, the requests that carry a server's new name and heartbeat to its importer, and the
// heartbeat bounds. The configuration limits live in server/configs.hpp and the synchronisation
// inputs in server/sync_data.hpp.
//
// The functions run on the calling thread's connection; call_importer opens and closes its own
// socket per request and is safe to call from several threads.
#pragma once

#include <spdlog/logger.h>

#include <array>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/models.hpp"

namespace kestrane::server {

// The fields that identify a server the system dials (connection type 1) and one that connects
// in (type 2). The database holds no unique constraint on them.
inline const std::array<const char*, 5> TO_SERVER_UNIQUENESS_CONSTRS = {
    "address", "port", "group", "username", "connectionType_id"};
inline const std::array<const char*, 3> FROM_SERVER_UNIQUENESS_CONSTRS = {"serial", "group",
                                                                          "connectionType_id"};

// Frees a server identity for another row: the servers with the same address, user name and
// group (connection type 1) or the same serial and group (any other type), among removed servers
// only when `only_removed`, get their own slug as user name in one update (which also moves
// lastSaveOrUpdate). Returns the rows changed.
long long modify_conflicting_server(const std::string& address, const std::string& username,
                                    std::int64_t group_id, const std::string& serial,
                                    std::int64_t connection_type_id, bool only_removed,
                                    db::Database& d = db::Database::get());

// The servers of `servers`, in their order, whose slug is among the values of the list, tuple or
// set literal in `text` (read by the literal parser, never evaluated; text that is no literal
// is logged and matches by its characters).
std::vector<Server> get_filtered_server_list_from_slugs(
    const std::vector<Server>& servers, const std::string& text,
    const std::shared_ptr<spdlog::logger>& logger = {});

// The first server whose mac equals `mac` exactly, or nothing.
std::optional<Server> find_server_with_mac_in_list(const std::vector<Server>& servers,
                                                   const std::string& mac);

// (5 <= value <= 86400, the message) where the message is always
// "ensure connection heartbeat value is greater than 5 and less than 86400".
std::pair<bool, std::string> is_connection_heartbeat_valid(long long value);

// How call_importer reaches the importers: the listener address registered under a site name
// and the installation secret. The defaults read the site table of the default database and
// the secret of the site folder.
struct ImporterChannel {
    std::function<std::optional<std::string>(const std::string& site_name)> address_of;
    std::function<std::string()> secret;
    int wait_ms = 1000;
};
// Replaces the channel of this process (tests, programs without a site folder); an empty
// channel member falls back to its default.
void set_importer_channel(ImporterChannel channel);
// The channel in force: the one set, its empty members filled with the defaults.
ImporterChannel importer_channel();

// Sends {"type": "server_action", "function_name": action, "kwargs": kwargs} to the listener of
// the server's importer. Nothing when no listener is registered (nothing is sent); an empty
// object when none answered in time; otherwise the reply. Never throws for an absent or silent
// importer.
std::optional<nlohmann::json> call_importer(const Server& server, const std::string& action,
                                            const nlohmann::json& kwargs,
                                            const std::shared_ptr<spdlog::logger>& logger = {});

// The largest snapshot size with that aspect ratio inside 1920 x 1080: a ratio of at least
// 1920 / 1080 gives width 1920, a smaller one height 1080, the other side cut to a whole number;
// no ratio, or one of 0 or less, gives 1920 x 1080.
std::pair<int, int> _get_resolution(std::optional<double> aspect_ratio);

// "ai_snap_" + server id + "_" + camera id + "_" + the time in whole milliseconds since 1970.
std::string snapshot_request_identifier(std::int64_t server_id, std::int64_t camera_id,
                                        std::int64_t epoch_ms);

// One JPEG snapshot of a camera from the importer that serves it ("get_single_jpeg", quality
// 80, aspect ratio 1.77), waiting at most wait_seconds: the Base64 part of the reply's data URL,
// or empty when no importer listens, none answered in time, or the answer holds no image.
// Never throws for an absent or silent importer.
std::string make_image_request(std::int64_t server_id, std::int64_t camera_id,
                               std::int64_t camera_guid, std::int64_t importer_id,
                               std::optional<bool> keep_stream, double wait_seconds = 10,
                               std::optional<int> width = std::nullopt,
                               std::optional<int> height = std::nullopt,
                               const std::shared_ptr<spdlog::logger>& logger = {});

// "update_server_description" with {server_id, description}.
std::optional<nlohmann::json> update_server_description(
    const Server& server, const std::string& description,
    const std::shared_ptr<spdlog::logger>& logger = {});
// "update_discovery_timeout" with {server_id, timeout = connectionHeartbeat}.
std::optional<nlohmann::json> apply_network_inactivity_interval(
    const Server& server, const std::shared_ptr<spdlog::logger>& logger = {});

}  // namespace kestrane::server
