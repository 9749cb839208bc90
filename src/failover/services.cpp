#include "failover/services.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "failover/models.hpp"
#include "framework/db/query.hpp"

namespace kestrane::failover {

namespace {

void save_status_of_logs(const DatabaseRunner& runner, const char* side, std::int64_t server_id,
                         std::int64_t status_id) {
    runner([&](db::Database& d) {
        for (auto& log : db::objects<FailoverLog>(d)
                             .filter(side, db::Value(server_id))
                             .filter("isActiveFailover", true)
                             .all()) {
            log.failbackStatus_id = status_id;
            db::save(log, {.update_fields = {"failbackStatus"}}, d);
        }
        return 0;
    });
}

std::optional<std::int64_t> optional_int(const Record& r, const char* name) {
    auto it = r.find(name);
    if (it == r.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read configuration file " + p.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

DatabaseRunner::DatabaseRunner(db::Database& database, std::function<bool()> keep_running,
                               std::shared_ptr<spdlog::logger> logger)
    : db_(database), keep_(std::move(keep_running)), logger_(std::move(logger)) {}

std::optional<Record> find_in_list(const std::string& field, const nlohmann::json& value,
                                   const Records& records) {
    for (auto& r : records) {
        auto it = r.find(field);
        if (it != r.end() && *it == value) return r;
    }
    return std::nullopt;
}

bool is_failback_running(std::optional<std::int64_t> s) {
    return s == 3 || s == 5;
}

bool is_failback_stopped_or_error(std::optional<std::int64_t> s) {
    return s == 6 || s == 4 || s == 9 || s == 10;
}

void update_failback_state_for_spare_server(FailoverCache& cache, const DatabaseRunner& runner,
                                            std::int64_t spare_server_id, std::int64_t status_id) {
    cache.set_active_log_status("spareServer_id", spare_server_id, status_id);
    save_status_of_logs(runner, "spareServer", spare_server_id, status_id);
}

void update_failback_state_for_protected_server(FailoverCache& cache, const DatabaseRunner& runner,
                                                std::int64_t protected_server_id,
                                                std::int64_t status_id) {
    cache.set_active_log_status("protectedServer_id", protected_server_id, status_id);
    save_status_of_logs(runner, "protectedServer", protected_server_id, status_id);
}

std::optional<ServerConfigContents> get_server_config_content(
    const DatabaseRunner& runner, const FailoverCache& cache, std::int64_t server_id,
    const std::filesystem::path& media_root) {
    auto row = cache.get_db_server_config(server_id);
    if (!row) return std::nullopt;
    return runner([&](db::Database& d) -> std::optional<ServerConfigContents> {
        const auto& q = d.dialect();
        const std::string media = q.quote("server_serverconfigmedia");
        // The stored path of a file row; nothing when the row is gone.
        auto path_of = [&](std::int64_t media_id) -> std::optional<std::string> {
            auto r = d.query("SELECT " + q.quote("fileData") + " FROM " + media + " WHERE " +
                                 q.quote("id") + " = :p1",
                             {db::Value(media_id)});
            if (r.empty()) return std::nullopt;
            return db::value_to_string(r[0][0]);
        };
        auto normal_id = optional_int(*row, "media_id");
        auto secure_id = optional_int(*row, "secureMedia_id");
        std::optional<std::string> normal = normal_id ? path_of(*normal_id) : std::nullopt;
        std::optional<std::string> secure = secure_id ? path_of(*secure_id) : std::nullopt;
        if (!normal || (secure_id && !secure)) {
            const std::string sql =
                "SELECT n." + q.quote("fileData") + ", s." + q.quote("fileData") + " FROM " +
                q.quote("server_serverconfig") + " c JOIN " + media + " n ON n." + q.quote("id") +
                " = c." + q.quote("media_id") + " LEFT JOIN " + media + " s ON s." + q.quote("id") +
                " = c." + q.quote("secureMedia_id") + " WHERE c." + q.quote("server_id") +
                " = :p1 AND c." + q.quote("isCurrent") + " = " +
                q.bind_expr(db::ColumnKind::Bool, ":p2") + " AND c." + q.quote("removalDate") +
                " IS NULL AND (c." + q.quote("secureMedia_id") + " IS NULL OR s." + q.quote("id") +
                " IS NOT NULL) ORDER BY c." + q.quote("id");
            auto fresh = d.query(
                sql, {db::Value(server_id), q.bind_value(db::ColumnKind::Bool, db::Value(true))});
            if (fresh.empty()) return std::nullopt;
            normal = db::value_to_string(fresh[0][0]);
            secure = db::is_null(fresh[0][1])
                         ? std::nullopt
                         : std::optional<std::string>(db::value_to_string(fresh[0][1]));
        }
        ServerConfigContents out;
        out.normal = read_file(media_root / *normal);
        if (secure) out.secure = read_file(media_root / *secure);
        return out;
    });
}

}  // namespace kestrane::failover
