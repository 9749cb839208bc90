#include "failover/services.hpp"

#include <fstream>
#include <iterator>
#include <mutex>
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

namespace {
ServerConfigFilesLookup& files_lookup() {
    static ServerConfigFilesLookup lookup;
    return lookup;
}
std::mutex& files_lookup_mutex() {
    static std::mutex m;
    return m;
}
}  // namespace

void set_server_config_files_lookup(ServerConfigFilesLookup lookup) {
    std::lock_guard<std::mutex> l(files_lookup_mutex());
    files_lookup() = std::move(lookup);
}

std::optional<ServerConfigContents> get_server_config_content(
    const DatabaseRunner& runner, const FailoverCache& cache, std::int64_t server_id,
    const std::filesystem::path& media_root) {
    auto row = cache.get_db_server_config(server_id);
    if (!row) return std::nullopt;
    ServerConfigFilesLookup lookup;
    {
        std::lock_guard<std::mutex> l(files_lookup_mutex());
        lookup = files_lookup();
    }
    if (!lookup) return std::nullopt;
    auto files = runner([&](db::Database& d) { return lookup(*row, server_id, d); });
    if (!files) return std::nullopt;
    ServerConfigContents out;
    out.normal = read_file(media_root / files->normal);
    if (files->secure) out.secure = read_file(media_root / *files->secure);
    return out;
}

}  // namespace kestrane::failover
