// What a diagnostics bundle and the system summary tell about the installation: the counts of
// recorders, cameras and gateways per status, the users and roles, the directory settings and
// the failover pairings. Each function reads with a fixed number of statements, whatever the
// size of the fleet; none holds state, so they are safe from any thread on its own connection.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/query.hpp"

namespace kestrane::diagnostics {

namespace db = kestrane::framework::db;
using ojson = nlohmann::ordered_json;

// A stored value as JSON: date-times in ISO 8601 form, binary values as null.
ojson value_json(const db::Value& v);

// Live recorders counted per status name: [{"count", "status"}], in status order.
ojson get_servers_status(db::Database& d = db::Database::get());
// Live cameras counted per status name.
ojson get_cameras_status(db::Database& d = db::Database::get());
// Live web-service gateways counted per status name.
ojson get_webservices_status(db::Database& d = db::Database::get());
// {"managed_user_roles", "unmanaged_user_roles"}: live user roles with a group and without one.
ojson get_user_roles(db::Database& d = db::Database::get());
// The number of live enterprise users.
long long get_num_users(db::Database& d = db::Database::get());
// {"settings", "users_count", "groups_count", "associations"}: the first live directory
// settings row as a map of its fields without any password-like field (an empty object without
// one), the numbers of directory users and groups, and each group association as
// {"enterprise_group", "domain_group"}.
ojson get_domain_associations(db::Database& d = db::Database::get());
// {"spare_servers", "protected_servers", "active_failedover"}.
ojson get_failover_data(db::Database& d = db::Database::get());

// One request of the diagnostics service to an importer.
struct LogRequest {
    std::int64_t server_id = 0;
    nlohmann::json range;
    std::filesystem::path folder;  // the server folder joined with the kind's name
    std::string kind;              // "Server Logs" or "Audit Logs"
};
struct ConfigRequest {
    std::int64_t server_id = 0;
    std::filesystem::path folder;
};
struct PreparedRequests {
    std::vector<LogRequest> logs;
    std::vector<ConfigRequest> configs;
};
// For each server request ([id, name, range, include]) a folder named after the server inside
// `servers_path` (the name reduced to one path component that stays inside it), and the log
// and configuration requests of its include kinds. A folder that cannot be made is logged
// ("Unable to create <path> due to <error>") and ends the preparation with what was made.
PreparedRequests prepare_server_requests(const std::filesystem::path& servers_path,
                                         const nlohmann::json& server_requests,
                                         const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kestrane::diagnostics
