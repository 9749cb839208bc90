#include "importerlibs/listening_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "failover/listener.hpp"
#include "importerlibs/notice_sender.hpp"
#include "importerlibs/sizes.hpp"
#include "server/static_data.hpp"
#include "zqapi/enums.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

constexpr std::int64_t OUTBOUND_CONNECTION_TYPE = 2;
constexpr std::int64_t MAINTENANCE_STATUS_ID = 1005;
constexpr std::int64_t FAILBACK_ABANDONED = 10;
constexpr std::int64_t FAILBACK_ABANDONED_COMPLETE = 11;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

db::QuerySet<server::Server> listening_rows(db::Database& d) {
    return server::ServerManager(d)
        .live()
        .filter("importer", db::Value(server::BRAIN_IMPORTER_ID))
        .filter("connectionType", db::Value(OUTBOUND_CONNECTION_TYPE));
}

}  // namespace

// ---- dial-in servers ----

void ListeningCache::tick_work(std::int64_t importerId) {
    if (!importer_id_) importer_id_ = importerId;
}

void ListeningCache::reload_serials_when_due() {
    if (!sliding_due("global_serial_to_listening_servers_cache",
                     [this] { reload_serials_when_due(); }))
        return;
    auto rows = run_query(runDbQuery_, [&] {
        return listening_rows(database())
            .exclude(db::Q("serverStatus", db::Value(MAINTENANCE_STATUS_ID)))
            .order_by({"id"})
            .all();
    });
    if (!rows) return;
    std::map<std::string, std::shared_ptr<server::Server>> fresh;
    for (auto& row : *rows) {
        const std::string key = lower(row.serial);
        fresh[key] = std::make_shared<server::Server>(std::move(row));
    }
    Lock lk(serial_lock_);
    serial_to_server_ = std::move(fresh);
}

void ListeningCache::reload_ids_when_due() {
    if (!sliding_due("global_listening_servers_cache", [this] { reload_ids_when_due(); })) return;
    auto rows =
        run_query(runDbQuery_, [&] { return listening_rows(database()).order_by({"id"}).all(); });
    if (!rows) {
        utils::warning(logger_, "{class_name}: unable to query for listeners",
                       fmt::arg("class_name", class_name()));
        return;
    }
    std::map<std::int64_t, std::shared_ptr<server::Server>> fresh;
    for (auto& row : *rows) fresh[row.id] = std::make_shared<server::Server>(std::move(row));
    Lock lk(id_lock_);
    listening_servers_ = std::move(fresh);
}

std::shared_ptr<server::Server> ListeningCache::get_listening_db_server_object_by_serial(
    const std::string& serial) {
    reload_serials_when_due();
    Lock lk(serial_lock_);
    auto it = serial_to_server_.find(lower(serial));
    return it == serial_to_server_.end() ? nullptr : it->second;
}

std::shared_ptr<server::Server> ListeningCache::get_dial_in_db_server_object_by_serial(
    const std::string& serial) {
    const std::string key = lower(serial);
    auto rows = run_query(runDbQuery_, [&] {
        return server::ServerManager(database())
            .live()
            .filter("connectionType", db::Value(OUTBOUND_CONNECTION_TYPE))
            .exclude(db::Q("serverStatus", db::Value(MAINTENANCE_STATUS_ID)))
            .order_by({"id"})
            .all();
    });
    if (!rows) return nullptr;
    for (auto& row : *rows)
        if (lower(row.serial) == key) return std::make_shared<server::Server>(std::move(row));
    return nullptr;
}

std::shared_ptr<server::Server> ListeningCache::get_listening_db_server_object_by_id(
    std::int64_t server_id) {
    reload_ids_when_due();
    Lock lk(id_lock_);
    auto it = listening_servers_.find(server_id);
    return it == listening_servers_.end() ? nullptr : it->second;
}

std::vector<std::int64_t> ListeningCache::get_all_server_ids_listening() {
    reload_ids_when_due();
    Lock lk(id_lock_);
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : listening_servers_) ids.push_back(id);
    return ids;
}

void ListeningCache::move_listening_db_server_to_this_importer(const std::string& serial) {
    std::shared_ptr<server::Server> row;
    {
        Lock lk(serial_lock_);
        auto it = serial_to_server_.find(lower(serial));
        if (it == serial_to_server_.end()) return;
        row = it->second;
        serial_to_server_.erase(it);
    }
    if (join_) join_(*row);
}

void ListeningCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("global_serial_to_listening_servers_cache", [this] {
        Lock lk(serial_lock_);
        return utils::get_size(serial_to_server_);
    });
    out.emplace_back("global_listening_servers_cache", [this] {
        Lock lk(id_lock_);
        return utils::get_size(listening_servers_);
    });
}

// ---- live-stream sizes ----

bool CameraResolutionCache::update_resolution(std::int64_t server_id, std::int32_t server_camera_id,
                                              std::int32_t width, std::int32_t height) {
    const auto key = std::make_pair(server_id, server_camera_id);
    auto it = streams_.find(key);
    const bool was_streaming = it != streams_.end();
    const Size size{width, height};
    if (!was_streaming) {
        streams_[key] = {size};
    } else if (std::find(it->second.begin(), it->second.end(), size) == it->second.end()) {
        it->second.push_back(size);
    }
    return was_streaming;
}

std::vector<CameraResolutionCache::Size> CameraResolutionCache::get_resolutions_for(
    std::int64_t server_id, std::int32_t server_camera_id) const {
    auto it = streams_.find({server_id, server_camera_id});
    return it == streams_.end() ? std::vector<Size>{} : it->second;
}

bool CameraResolutionCache::remove_stream(std::int64_t server_id, std::int32_t server_camera_id,
                                          std::int32_t width, std::int32_t height) {
    auto it = streams_.find({server_id, server_camera_id});
    if (it == streams_.end()) return false;
    auto& sizes = it->second;
    sizes.erase(std::remove(sizes.begin(), sizes.end(), Size{width, height}), sizes.end());
    if (sizes.empty()) {
        streams_.erase(it);
        return false;
    }
    return true;
}

void CameraResolutionCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("camera_resolution_cache", [this] { return utils::get_size(streams_); });
}

// ---- failover logs ----

void ServerFailoverRelationCache::tick_work(std::int64_t) {
    non_sliding_due("server_failover_relation_cache_update_frequency");
}

void ServerFailoverRelationCache::reload_when_due() {
    if (!sliding_due("global_failover_log_cache", [this] { reload_when_due(); })) return;
    auto rows = run_query(runDbQuery_, [&] {
        return db::objects<failover::FailoverLog>(database())
            .filter("isActiveFailover", db::Value(true))
            .order_by({"id"})
            .all();
    });
    if (!rows) return;
    LogMap fresh;
    for (auto& row : *rows) {
        const auto key = std::make_pair(row.spareServer_id, row.protectedServer_id);
        fresh.emplace(key, std::move(row));
    }
    Lock lk(log_lock_);
    logs_ = std::move(fresh);
}

ServerFailoverRelationCache::LogMap ServerFailoverRelationCache::get_all_failover_log() {
    reload_when_due();
    Lock lk(log_lock_);
    return logs_;
}

std::optional<failover::FailoverLog>
ServerFailoverRelationCache::failover_log_for_protected_server_id(
    std::int64_t protected_server_id) {
    for (const auto& [key, row] : get_all_failover_log())
        if (row.protectedServer_id == protected_server_id) return row;
    return std::nullopt;
}

std::optional<failover::FailoverLog>
ServerFailoverRelationCache::get_failover_log_for_spare_server_id(std::int64_t spare_server_id) {
    for (const auto& [key, row] : get_all_failover_log())
        if (row.spareServer_id == spare_server_id) return row;
    return std::nullopt;
}

void ServerFailoverRelationCache::update_failback_status_for_spare_server_id(
    std::int64_t spare_server_id, std::int64_t failback_status_id) {
    db::Database& d = database();
    runDbQuery_([&] {
        for (auto& log : db::objects<failover::FailoverLog>(d)
                             .filter("isActiveFailover", db::Value(true))
                             .filter("spareServer", db::Value(spare_server_id))
                             .order_by({"id"})
                             .all()) {
            log.failbackStatus_id = failback_status_id;
            db::save(log, {.update_fields = {"failbackStatus"}}, d);
        }
    });
}

void ServerFailoverRelationCache::save_spare_server_failover_status(std::int64_t server_id,
                                                                    std::int64_t failover_state) {
    const auto& table = failover::FAILOVER_STATUS_ENUM_VALUE_TO_DB_ID();
    auto it = table.find(failover_state);
    const std::optional<std::int64_t> status =
        it == table.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    notices().post("UpdateFailoverState " + std::to_string(server_id),
                   [server_id, status, logger = logger_, &d = database()] {
                       failover::update_failover_state(server_id, status, logger, d);
                   });
}

void ServerFailoverRelationCache::save_server_failback_status(
    std::int64_t server_id, std::int64_t failback_state, const zqapi::FailbackProgress& payload) {
    db::Database& d = database();
    if (payload.agent_port != 0) {
        runDbQuery_([&] {
            db::objects<failover::FailoverLog>(d)
                .filter("isActiveFailover", db::Value(true))
                .filter("spareServer", db::Value(server_id))
                .update({{"failbackAgentPort", db::Value(std::int64_t{payload.agent_port})}});
        });
    } else if (failover_log_for_protected_server_id(server_id)) {
        runDbQuery_([&] {
            for (auto& log : db::objects<failover::FailoverLog>(d)
                                 .filter("isActiveFailover", db::Value(true))
                                 .filter("protectedServer", db::Value(server_id))
                                 .order_by({"id"})
                                 .all()) {
                log.failbackCompletion = payload.progress;
                log.failbackErrorCount = static_cast<std::int32_t>(payload.fail_count);
                db::save(log, {.update_fields = {"failbackCompletion", "failbackErrorCount"}}, d);
            }
        });
    }
    notices().post("UpdateFailbackState " + std::to_string(server_id),
                   [server_id, failback_state, logger = logger_, &d = database()] {
                       failover::update_failback_state(server_id, failback_state, logger, d);
                   });
}

void ServerFailoverRelationCache::save_failback_spare_reset_status(std::int64_t server_id,
                                                                   std::int64_t failback_state,
                                                                   const zqapi::FailbackProgress&) {
    using zqapi::ZQAPI_FailbackState;
    const bool finished =
        failback_state == static_cast<std::int64_t>(ZQAPI_FailbackState::Complete) ||
        failback_state == static_cast<std::int64_t>(ZQAPI_FailbackState::Error);
    if (finished) {
        // The recorder reports a finished data restore and a finished abandon alike; only the
        // stored status tells the abandon apart.
        auto log = get_failover_log_for_spare_server_id(server_id);
        if (log && log->failbackStatus_id == FAILBACK_ABANDONED)
            update_failback_status_for_spare_server_id(server_id, FAILBACK_ABANDONED_COMPLETE);
    }
    notices().post("UpdateFailbackState " + std::to_string(server_id),
                   [server_id, failback_state, logger = logger_, &d = database()] {
                       failover::update_failback_state(server_id, failback_state, logger, d);
                   });
}

void ServerFailoverRelationCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("global_failover_log_cache", [this] {
        Lock lk(log_lock_);
        return utils::get_size(logs_);
    });
}

}  // namespace kestrane::importerlibs
