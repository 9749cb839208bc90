#include "importerlibs/oauth/oauth_sync_thread.hpp"

#include <pthread.h>

#include <future>

#include "framework/db/query.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "settings/environment.hpp"
#include "zqapi/conversions.hpp"

namespace kestrane::importerlibs {

namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using zqapi::Record;
using zqapi_binding::RcExcept;
using zqapi_binding::TrapExcept;
using zqapi_binding::ZqApi;

// The system's entry on every recorder.
const std::string kIdp(zqapi::IDP_NAME);

std::string text_member(const Record& r, const char* name) {
    try {
        auto v = r.Get(name);
        if (v.is_text()) return v.AsText();
    } catch (const std::exception&) {
    }
    return {};
}

std::int64_t int_member(const Record& r, const char* name, std::int64_t fallback) {
    try {
        auto v = r.Get(name);
        if (v.is_integer()) return v.AsInt();
    } catch (const std::exception&) {
    }
    return fallback;
}

// The recorder's mappings of an entry, in index order; a mapping that cannot be read is left
// out.
std::vector<std::pair<std::string, std::string>> read_roles(ZqApi& api, const std::string& idp,
                                                            const utils::Logger& logger) {
    std::vector<std::pair<std::string, std::string>> out;
    try {
        const std::int32_t n = api.NumOAuthRoles(idp);
        for (std::int32_t i = 0; i < n; ++i) {
            auto rec = TrapExcept([&] {
                return std::optional<Record>(api.GetOAuthRoleByIdx(idp, static_cast<uint32_t>(i)));
            });
            if (!rec) continue;
            std::string group = text_member(*rec, "idpGroup"), role = text_member(*rec, "zqRole");
            if (!group.empty() && !role.empty()) out.emplace_back(group, role);
        }
    } catch (const std::exception&) {
        utils::LogException("Error getting existing OAuth roles from server", logger);
    }
    return out;
}

const IdpReadTexts kReadTexts{"Unable to get IDP name from server",
                              "Unable to get current IDP configuration for server",
                              "Error getting current IDP configuration from server"};

void sync_jwks(ZqApi& api, const OAuthSyncData& data, const utils::Logger& logger) {
    try {
        if (data.openid_config.empty() || data.jwks.empty()) {
            logger->warn("Missing OpenID config or JWKS data");
            return;
        }
        Record record = zqapi::OAuthJwksInfoFor(data.openid_config.dump(), data.jwks.dump());
        const std::int32_t rc = RcExcept([&] { api.SetOAuthJwks(record); });
        if (rc != 0) logger->error("Failed to sync JWKS to server: zqAPI error {}", rc);
    } catch (const std::exception&) {
        utils::LogException("Error syncing JWKS", logger);
    }
}

void backup_and_delete(ZqApi& api, std::int64_t server_id, OAuthSyncThread::State& state,
                       const utils::Logger& logger) {
    try {
        std::optional<Record> current = read_first_idp(api, "", logger, kReadTexts);
        if (!current) return;
        OAuthSyncThread::RecorderBackup backup;
        for (const char* k :
             {"name", "issuerUrl", "clientIdAg", "clientIdCc", "roleAryPathAg", "scopeAg"})
            backup.entry[k] = text_member(*current, k);
        backup.entry["enabled"] = std::to_string(int_member(*current, "enabled", 1));
        const std::string name = backup.entry["name"];
        if (!name.empty()) backup.roles = read_roles(api, name, logger);
        {
            std::lock_guard lk(state.mutex);
            state.recorder_backups[server_id] = backup;
        }
        if (!name.empty()) RcExcept([&] { api.DeleteOAuthIdp(name); });
    } catch (const std::exception&) {
        utils::LogException("Error backing up and deleting current IDP configuration for server",
                            logger);
    }
}

bool restore_backup(ZqApi& api, std::int64_t server_id, OAuthSyncThread::State& state,
                    const utils::Logger& logger) {
    try {
        logger->info("Restoring backed up IDP configuration to server");
        std::optional<OAuthSyncThread::RecorderBackup> backup;
        {
            std::lock_guard lk(state.mutex);
            auto it = state.recorder_backups.find(server_id);
            if (it != state.recorder_backups.end()) backup = it->second;
        }
        if (!backup) {
            logger->info("No backed up OAuth IDP configuration to restore");
            return true;
        }
        logger->info("Restoring backed up OAuth IDP configuration");
        auto& e = backup->entry;
        const std::string name = e["name"];
        Record entry = Record::Make<_ZQAPI_OAuthServiceInfo>(
            {{"name", name},
             {"issuerUrl", e["issuerUrl"]},
             {"clientIdAg", e["clientIdAg"]},
             {"clientIdCc", e["clientIdCc"]},
             {"roleAryPathAg", e["roleAryPathAg"].empty() ? "groups" : e["roleAryPathAg"]},
             {"scopeAg", e["scopeAg"]},
             {"enabled", e["enabled"].empty() ? 1 : std::stoi(e["enabled"])}});
        const std::int32_t rc = RcExcept([&] { api.AddOAuthIdp(entry); });
        if (rc != 0) {
            logger->error("Failed to restore backed up OAuth IDP: zqAPI error {}", rc);
            return false;
        }
        for (const auto& [group, role] : backup->roles) {
            Record mapping = zqapi::OAuthRoleFor(group, role);
            const std::int32_t r = RcExcept([&] { api.AddOAuthRole(name, mapping); });
            if (r != 0)
                logger->error("Failed to restore backed up OAuth role {}: zqAPI error {}", group,
                              r);
        }
        logger->info("Successfully restored backed up OAuth configuration");
        return true;
    } catch (const std::exception&) {
        utils::LogException("Error restoring backed up OAuth configuration", logger);
        return false;
    }
}

bool sync_idp(ZqApi& api, std::int64_t server_id, const OAuthSyncData& data,
              OAuthSyncThread::State& state, const utils::Logger& logger) {
    try {
        std::optional<Record> current = read_first_idp(api, "", logger, kReadTexts);
        Record wanted = idp_record_for(data.provider);
        if (current && text_member(*current, "name") == kIdp) {
            if (idp_entry_matches(*current, data.provider, logger)) {
                logger->info("OAuth IDP configuration matches KN config, no update needed");
                sync_jwks(api, data, logger);
                return true;
            }
            logger->info("OAuth IDP configuration differs from KN config, updating");
            const std::int32_t rc = RcExcept([&] { api.SetOAuthIdp(kIdp, wanted); });
            if (rc != 0) {
                logger->error("Failed to update OAuth IDP: zqAPI error {}", rc);
                return false;
            }
        } else if (current) {
            logger->info("Non-KN OAuth IDP exists, backing up and replacing");
            backup_and_delete(api, server_id, state, logger);
            const std::int32_t rc = RcExcept([&] { api.AddOAuthIdp(wanted); });
            if (rc != 0) {
                logger->error("Failed to sync OAuth IDP to server: zqAPI error {}", rc);
                restore_backup(api, server_id, state, logger);
                return false;
            }
        } else {
            logger->info("No OAuth IDP exists on server, creating new one");
            const std::int32_t rc = RcExcept([&] { api.AddOAuthIdp(wanted); });
            if (rc != 0) {
                logger->error("Failed to sync OAuth IDP to server: zqAPI error {}", rc);
                return false;
            }
        }
        sync_jwks(api, data, logger);
        return true;
    } catch (const std::exception&) {
        utils::LogException("Error syncing OAuth IDP", logger);
        return false;
    }
}

void sync_roles(ZqApi& api, const server::Server& row, const OAuthSyncData& data,
                OAuthSyncThread::State& state, const utils::Logger& logger) {
    try {
        std::map<std::string, std::string> existing;
        for (auto& [group, role] : read_roles(api, kIdp, logger)) existing[group] = role;
        std::set<std::string> current;
        for (const auto& a : data.associations) current.insert(a.row.oauth_group);

        for (const auto& a : data.associations) {
            const std::string& group = a.row.oauth_group;
            if (!a.role_name) {
                logger->debug(
                    "Skipping OAuth role mapping for {}: mapping provides no server access", group);
                continue;
            }
            const std::string& role = *a.role_name;
            if (!data.maps_to(a, row.group_id)) {
                logger->debug(
                    "Skipping OAuth role mapping {} -> {} for server {}: server group {} is not "
                    "in the same group or descendant of association group {}",
                    group, role, row.id, row.group_id, a.row.group_id);
                continue;
            }
            auto it = existing.find(group);
            if (it == existing.end()) {
                Record mapping = zqapi::OAuthRoleFor(group, role);
                const std::int32_t rc = RcExcept([&] { api.AddOAuthRole(kIdp, mapping); });
                if (rc == 0) {
                    logger->info("Added OAuth role mapping: {} -> {}", group, role);
                    existing[group] = role;
                } else {
                    logger->error("Failed to add OAuth role mapping {}: zqAPI error {}", group, rc);
                }
            } else if (it->second != role) {
                const std::int32_t rc = RcExcept([&] { api.SetOAuthRole(kIdp, group, role); });
                if (rc == 0) {
                    logger->info("Updated OAuth role mapping: {} -> {}", group, role);
                    it->second = role;
                } else {
                    logger->error("Failed to update OAuth role mapping {}: zqAPI error {}", group,
                                  rc);
                }
            }
        }

        // Only the provider groups this thread synced before count as orphans: a mapping the
        // system never wrote is someone else's. From the last index down, so that a deletion
        // never moves a mapping not yet looked at.
        try {
            std::set<std::string> synced_groups;
            {
                std::lock_guard lk(state.mutex);
                for (const auto& t : state.roles_backup) synced_groups.insert(std::get<0>(t));
            }
            for (std::int32_t i = api.NumOAuthRoles(kIdp) - 1; i >= 0; --i) {
                auto rec = TrapExcept([&] {
                    return std::optional<Record>(
                        api.GetOAuthRoleByIdx(kIdp, static_cast<uint32_t>(i)));
                });
                if (!rec) continue;
                const std::string group = text_member(*rec, "idpGroup");
                if (!synced_groups.count(group) || current.count(group)) continue;
                if (RcExcept([&] { api.DeleteOAuthRole(kIdp, static_cast<uint32_t>(i)); }) == 0)
                    logger->info("Removed orphaned OAuth role mapping: {} -> {}", group,
                                 text_member(*rec, "zqRole"));
            }
        } catch (const std::exception&) {
            utils::LogException("Failed to remove orphaned OAuth role mappings from server",
                                logger);
        }
    } catch (const std::exception&) {
        utils::LogException("Error syncing OAuth roles", logger);
    }
}

// A recorder still logging in refuses its identity-provider settings until it has loaded its
// configuration: such a recorder is left for a later check rather than counted as pushed (a
// failed push would count, and wait for the next full pass).
bool still_loading(ZqapiServerConnection* connection, const utils::Logger& logger) {
    auto* impl = dynamic_cast<ZqapiServerConnectionImpl*>(connection);
    std::shared_ptr<zqapi::Quorlen> session = impl ? impl->zqapiConnection() : nullptr;
    if (!session || !session->zqapi_handle() || session->is_full_config_loaded()) return false;
    logger->debug("Skipping OAuth sync for server {}: zqAPI session not yet fully established",
                  impl->serverId().value_or(0));
    return true;
}

std::optional<server::Server> server_row(const RunDbQuery& run, std::int64_t id) {
    std::optional<server::Server> out;
    run([&] { out = fdb::objects<server::Server>().filter("id", Value(id)).first(); });
    return out;
}

}  // namespace

int oauth_sync_interval_minutes_from_environment() {
    const long long v =
        settings::env_int("_KN_OAUTH_SYNC_INTERVAL_MINUTES", DEFAULT_OAUTH_SYNC_INTERVAL_MINUTES);
    return v >= 1 && v <= 1000000 ? static_cast<int>(v) : DEFAULT_OAUTH_SYNC_INTERVAL_MINUTES;
}

std::chrono::milliseconds oauth_sync_check_period_from_environment() {
    const double seconds = settings::env_double("_KN_OAUTH_SYNC_CHECK_SECONDS", 60);
    if (seconds >= 0.1 && seconds <= 86400)
        return std::chrono::milliseconds(static_cast<long long>(1000 * seconds));
    return std::chrono::seconds(60);
}

bool sync_thread_push(ZqapiServerConnection& connection, const server::Server& row,
                      const OAuthSyncData& data, OAuthSyncThread::State& state,
                      std::int64_t importer_id, const utils::Logger& logger) {
    const std::string& name = row.name;
    auto* impl = dynamic_cast<ZqapiServerConnectionImpl*>(&connection);
    std::shared_ptr<zqapi::Quorlen> session = impl ? impl->zqapiConnection() : nullptr;
    try {
        logger->info("Syncing OAuth config to server: {} ({}:{})", name, row.address, row.port);
        if (!session) {
            logger->error("No active connection to server {} in importer {}", name, importer_id);
            return false;
        }
        ZqApi* api = session->zqapi_handle();
        if (!api) {
            logger->error("No zqAPI handle available for server {} in importer {}", name,
                          importer_id);
            return false;
        }
        if (!sync_idp(*api, row.id, data, state, logger)) {
            logger->error("Failed to sync OAuth IDP to server {}", name);
            return false;
        }
        sync_roles(*api, row, data, state, logger);
        logger->info("Successfully synced OAuth config to server {}", name);
        return true;
    } catch (const std::exception&) {
        utils::LogException("Failed to sync OAuth config to server " + name, logger);
        if (session && session->zqapi_handle())
            restore_backup(*session->zqapi_handle(), row.id, state, logger);
        return false;
    }
}

OAuthSyncThread::OAuthSyncThread(std::int64_t importer_id,
                                 std::shared_ptr<ServerActionQueue> server_actions,
                                 RunDbQuery run_db_query, utils::Logger logger,
                                 std::shared_ptr<workers::ShutdownEvent> shutting_down,
                                 OAuthSyncThreadOptions options)
    : importer_id_(importer_id),
      server_actions_(std::move(server_actions)),
      run_db_query_(std::move(run_db_query)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      shutting_down_(shutting_down ? std::move(shutting_down)
                                   : std::make_shared<workers::ShutdownEvent>()),
      options_(std::move(options)),
      interval_minutes_(
          options_.sync_interval_minutes.value_or(oauth_sync_interval_minutes_from_environment())),
      name_("OAuthSyncThread-" + std::to_string(importer_id)) {
    if (!options_.clock) options_.clock = [] { return Clock::now(); };
    if (!options_.check_period) options_.check_period = oauth_sync_check_period_from_environment();
    if (!options_.wait)
        options_.wait = [](const workers::ShutdownEvent& stop, std::chrono::milliseconds d) {
            return stop.wait_for(d);
        };
}

OAuthSyncThread::~OAuthSyncThread() {
    stop_.set();
    join();
}

void OAuthSyncThread::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "OAuthSync");
        run();
    });
}

void OAuthSyncThread::join() {
    if (thread_.joinable()) thread_.join();
}

std::optional<OAuthSyncThread::Clock::time_point> OAuthSyncThread::last_sync_time() const {
    std::lock_guard lk(state_->mutex);
    return state_->last_sync_time;
}

std::set<std::int64_t> OAuthSyncThread::synced_servers() const {
    std::lock_guard lk(state_->mutex);
    return state_->synced_servers;
}

std::optional<OAuthSyncData> OAuthSyncThread::read_data() {
    try {
        return read_oauth_sync_data(run_db_query_, logger_);
    } catch (const std::exception&) {
        utils::LogException(name_ + " - failed to get OAuth provider", logger_);
        return std::nullopt;
    }
}

void OAuthSyncThread::set_backups(const OAuthSyncData& data) {
    const auto& p = data.provider;
    std::set<RoleTriple> roles;
    for (const auto& a : data.associations)
        roles.emplace(a.row.oauth_group, a.row.group_id, a.row.userRole_id);
    std::lock_guard lk(state_->mutex);
    state_->provider_backup = ProviderBackup{p.issuer_url, p.public_client_id, p.private_client_id,
                                             p.authorization_code_scope, p.groups_claim_name};
    state_->roles_backup = std::move(roles);
}

bool OAuthSyncThread::changed(const OAuthSyncData& data) {
    try {
        const auto& p = data.provider;
        const ProviderBackup now{p.issuer_url, p.public_client_id, p.private_client_id,
                                 p.authorization_code_scope, p.groups_claim_name};
        std::set<RoleTriple> roles;
        for (const auto& a : data.associations)
            roles.emplace(a.row.oauth_group, a.row.group_id, a.row.userRole_id);
        std::lock_guard lk(state_->mutex);
        return !state_->provider_backup || !(*state_->provider_backup == now) ||
               roles != state_->roles_backup;
    } catch (const std::exception&) {
        utils::LogException("Error checking OAuth configuration changes for importer " +
                                std::to_string(importer_id_),
                            logger_);
        return true;
    }
}

bool OAuthSyncThread::due(const std::optional<OAuthSyncData>& data) {
    if (!data) return false;
    if (changed(*data)) {
        logger_->info("OAuth configuration changes detected for importer {}, triggering sync",
                      importer_id_);
        return true;
    }
    const auto last = last_sync_time();
    if (!last) return true;
    return options_.clock() - *last >= std::chrono::minutes(interval_minutes_);
}

bool OAuthSyncThread::should_sync_now() {
    return due(read_data());
}

bool OAuthSyncThread::on_polling_thread(std::function<void(ConnectionMap&)> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    server_actions_->put([fn = std::move(fn), done](ConnectionMap& connections) {
        try {
            fn(connections);
        } catch (const std::exception&) {
            // fn logs its own failures; whatever escapes still ends the wait.
        }
        done->set_value();
    });
    const auto until = std::chrono::steady_clock::now() + options_.action_timeout;
    while (finished.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stop_.is_set() || std::chrono::steady_clock::now() > until) return false;
    }
    return true;
}

void OAuthSyncThread::run_sync(const std::optional<OAuthSyncData>& data) {
    try {
        logger_->info("Starting OAuth sync for importer {}", importer_id_);
        {
            std::lock_guard lk(state_->mutex);
            state_->synced_servers.clear();
        }
        if (!data) {
            logger_->info("No OAuth provider configured in KN, skipping sync");
            std::lock_guard lk(state_->mutex);
            state_->last_sync_time = options_.clock();
            return;
        }
        struct Outcome {
            bool empty = false;
            bool failed = false;
        };
        auto outcome = std::make_shared<Outcome>();
        const bool ran = on_polling_thread([outcome, data = *data, state = state_,
                                            run = run_db_query_, logger = logger_,
                                            shutting_down = shutting_down_,
                                            id = importer_id_](ConnectionMap& connections) {
            if (connections.empty()) {
                logger->info("No servers connected to importer {}, skipping OAuth sync", id);
                outcome->empty = true;
                return;
            }
            logger->info("Syncing OAuth config to {} servers for importer {}", connections.size(),
                         id);
            const ConnectionMap copy = connections;
            for (const auto& [server_id, connection] : copy) {
                if (shutting_down->is_set()) break;
                if (still_loading(connection.get(), logger)) continue;
                std::optional<server::Server> row = server_row(run, server_id);
                if (!row) {
                    logger->warn("Could not get server with id {}", server_id);
                    continue;
                }
                if (!connection || !sync_thread_push(*connection, *row, data, *state, id, logger))
                    outcome->failed = true;
                std::lock_guard lk(state->mutex);
                state->synced_servers.insert(server_id);
            }
        });
        if (!ran) {
            // Stopped, or the polling thread did not get to it: the configuration still counts
            // as changed, so the next check tries again.
            logger_->warn("OAuth sync completed with some failures for importer {}", importer_id_);
            return;
        }
        {
            std::lock_guard lk(state_->mutex);
            state_->last_sync_time = options_.clock();
        }
        if (outcome->empty) return;
        set_backups(*data);
        if (outcome->failed)
            logger_->warn("OAuth sync completed with some failures for importer {}", importer_id_);
        else
            logger_->info("OAuth sync completed successfully for importer {}", importer_id_);
    } catch (const std::exception&) {
        utils::LogException("OAuth sync failed for importer " + std::to_string(importer_id_),
                            logger_);
    }
}

void OAuthSyncThread::run_periodic_check() {
    try {
        std::optional<OAuthSyncData> data = read_data();
        if (!data) return;
        if (due(data) && !shutting_down_->is_set()) {
            logger_->info("Time for OAuth sync - running sync for importer {}", importer_id_);
            run_sync(data);
        }
        // Recorders that connected since the last full pass; also while the process stops.
        on_polling_thread([data = *data, state = state_, run = run_db_query_, logger = logger_,
                           id = importer_id_](ConnectionMap& connections) {
            for (const auto& [server_id, connection] : ConnectionMap(connections)) {
                {
                    std::lock_guard lk(state->mutex);
                    if (state->synced_servers.count(server_id)) continue;
                }
                if (still_loading(connection.get(), logger)) continue;
                try {
                    logger->info("Starting OAuth sync for single server {} in importer {}",
                                 server_id, id);
                    std::optional<server::Server> row = server_row(run, server_id);
                    if (!row) {
                        // Left unsynced: tried again at the next check.
                        logger->error("Could not get server with id {}", server_id);
                        continue;
                    }
                    const bool ok =
                        connection && sync_thread_push(*connection, *row, data, *state, id, logger);
                    if (ok)
                        logger->info(
                            "OAuth sync completed successfully for server {} in importer {}",
                            server_id, id);
                    else
                        logger->warn("OAuth sync failed for server {} in importer {}", server_id,
                                     id);
                    std::lock_guard lk(state->mutex);
                    state->synced_servers.insert(server_id);
                } catch (const std::exception&) {
                    utils::LogException("OAuth sync failed for server " +
                                            std::to_string(server_id) + " in importer " +
                                            std::to_string(id),
                                        logger);
                }
            }
        });
    } catch (const std::exception&) {
        utils::LogException(
            "Error in OAuth sync periodic check for importer " + std::to_string(importer_id_),
            logger_);
    }
}

void OAuthSyncThread::force_sync() {
    try {
        logger_->info("Forcing OAuth sync for importer {}", importer_id_);
        run_sync(read_data());
    } catch (const std::exception&) {
        utils::LogException(
            "Failed to force OAuth sync for importer " + std::to_string(importer_id_), logger_);
    }
}

void OAuthSyncThread::run() {
    try {
        logger_->info("Starting {} for importer {}", name_, importer_id_);
        try {
            if (std::optional<OAuthSyncData> data = read_data()) {
                set_backups(*data);
                logger_->info("OAuth configuration backup initialized for importer {}",
                              importer_id_);
            }
        } catch (const std::exception&) {
            utils::LogException("Failed to initialize OAuth configuration backup for importer " +
                                    std::to_string(importer_id_),
                                logger_);
        }
        while (!options_.wait(stop_, *options_.check_period)) run_periodic_check();
    } catch (const std::exception&) {
        utils::LogException(name_ + " - exception in main run loop", logger_);
    }
}

}  // namespace kestrane::importerlibs
