#include "importerlibs/oauth/oauth_push.hpp"

#include <mutex>

#include "framework/db/query.hpp"
#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "oauth/placeholders.hpp"
#include "organization/models.hpp"
#include "zqapi/conversions.hpp"

namespace kestrane::importerlibs {

namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using zqapi::Record;
using zqapi_binding::FSucceeded;
using zqapi_binding::RcExcept;
using zqapi_binding::TrapExcept;
using zqapi_binding::ZqApi;

// The system's entry on every recorder.
const std::string kIdp(zqapi::IDP_NAME);

std::mutex g_steps_mutex;
std::optional<OAuthPlaceholderSteps> g_steps;

oauth::AssociationWithRole with_role(const OAuthAssociationData& a) {
    return oauth::AssociationWithRole{a.row, a.role};
}

// The enterprise model's placeholder users, made per call over the push's runner and logger.
OAuthPlaceholderSteps default_steps() {
    OAuthPlaceholderSteps s;
    s.self_heal = [](const std::vector<OAuthAssociationData>& all, const RunDbQuery& run,
                     const utils::Logger& logger) {
        std::vector<oauth::AssociationWithRole> rows;
        for (const auto& a : all) rows.push_back(with_role(a));
        oauth::PlaceholderUsers(run, logger).self_heal(rows);
    };
    s.cleanup_orphans = [](const RunDbQuery& run, const utils::Logger& logger) {
        oauth::PlaceholderUsers(run, logger).cleanup_orphans();
    };
    s.ensure = [](const OAuthAssociationData& a, const RunDbQuery& run,
                  const utils::Logger& logger) {
        return oauth::PlaceholderUsers(run, logger).ensure(with_role(a));
    };
    return s;
}

OAuthPlaceholderSteps placeholder_steps() {
    std::lock_guard lk(g_steps_mutex);
    return g_steps ? *g_steps : default_steps();
}

std::string text_member(const Record& r, const char* name) {
    try {
        auto got = r.Get(name);
        if (got.is_text()) return got.AsText();
    } catch (const std::exception&) {
    }
    return {};
}

std::string rc_text(std::int32_t code) {
    return zqapi::OAuthResultText(code);
}

// Every step below runs under its own guard: a failure is logged with the step's text and the
// step fails, so that the push stops where it got to.
template <class F>
bool guarded(const std::string& context, const utils::Logger& logger, F&& step) {
    try {
        return step();
    } catch (const std::exception&) {
        utils::LogException(context, logger);
        return false;
    }
}

bool sync_idp(ZqApi& api, const std::string& name, const oauth::OAuthProvider& provider,
              const utils::Logger& logger) {
    return guarded("Error syncing OAuth IDP for server " + name, logger, [&] {
        std::optional<Record> current = read_first_idp(api, name, logger);
        Record wanted = idp_record_for(provider);
        auto add = [&] {
            const std::int32_t rc = RcExcept([&] { api.AddOAuthIdp(wanted); });
            if (rc != 0) {
                logger->error("Failed to add OAuth IDP to server {}: zqAPI error {}", name,
                              rc_text(rc));
                return false;
            }
            return true;
        };
        if (!current) {
            logger->info("No OAuth IDP exists on server {}, creating new one", name);
            return add();
        }
        const std::string current_name = text_member(*current, "name");
        if (current_name == kIdp) {
            if (idp_entry_matches(*current, provider, logger)) {
                logger->debug(
                    "OAuth IDP configuration matches KN config for server {}, no update needed",
                    name);
                return true;
            }
            logger->info("OAuth IDP configuration differs from KN config for server {}, updating",
                         name);
            const std::int32_t rc = RcExcept([&] { api.SetOAuthIdp(kIdp, wanted); });
            if (rc != 0) {
                logger->error("Failed to update OAuth IDP for server {}: zqAPI error {}", name,
                              rc_text(rc));
                return false;
            }
            return true;
        }
        logger->info("Non-KN OAuth IDP exists on server {}, deleting and replacing with KN IDP",
                     name);
        const std::int32_t rc = RcExcept([&] { api.DeleteOAuthIdp(current_name); });
        if (rc != 0) {
            logger->error("Failed to delete non-KN OAuth IDP from server {}: zqAPI error {}", name,
                          rc_text(rc));
            return false;
        }
        return add();
    });
}

bool sync_jwks(ZqApi& api, const std::string& name, const OAuthSyncData& data,
               const utils::Logger& logger) {
    return guarded("Error syncing JWKS to server " + name, logger, [&] {
        if (data.openid_config.empty() || data.jwks.empty()) {
            logger->error("Missing OpenID config or JWKS data for server {}, cannot sync JWKS",
                          name);
            return false;
        }
        Record record = zqapi::OAuthJwksInfoFor(data.openid_config.dump(), data.jwks.dump());
        const std::int32_t rc = RcExcept([&] { api.SetOAuthJwks(record); });
        if (rc != 0) {
            logger->error("Failed to sync JWKS to server {}: zqAPI error {}", name, rc_text(rc));
            return false;
        }
        return true;
    });
}

bool sync_roles(ZqApi& api, const server::Server& row, const OAuthSyncData& data,
                const RunDbQuery& run_db_query, const utils::Logger& logger) {
    const std::string& name = row.name;
    return guarded("Error syncing OAuth roles for server " + name, logger, [&] {
        // Each deletion moves the mappings after it down one place, so the clear always
        // deletes index 0.
        bool clear_failed = false;
        try {
            const std::int32_t n = api.NumOAuthRoles(kIdp);
            for (std::int32_t i = 0; i < n; ++i) {
                if (!FSucceeded([&] { api.DeleteOAuthRole(kIdp, 0); })) {
                    logger->error("Failed to clear an OAuth role from server {}", name);
                    clear_failed = true;
                }
            }
        } catch (const std::exception&) {
            utils::LogException("Failed to clear OAuth roles from server " + name, logger);
            clear_failed = true;
        }
        if (clear_failed) return false;

        return guarded("Error adding OAuth role mappings to server " + name, logger, [&] {
            const OAuthPlaceholderSteps steps = placeholder_steps();
            bool failed = false;
            std::set<std::string> ensured;
            for (const auto& a : data.associations) {
                const std::string& group = a.row.oauth_group;
                if (!a.role_name) {
                    logger->info(
                        "Skipping OAuth role mapping for {}: mapping provides no server access",
                        group);
                    continue;
                }
                if (!data.maps_to(a, row.group_id)) {
                    logger->info(
                        "Skipping OAuth role mapping {} -> {} for server {}: server group {} is "
                        "not in the same group or a descendant of association group {}",
                        group, *a.role_name, row.id, row.group_id, a.row.group_id);
                    continue;
                }
                if (oauth::is_custom_role_name(*a.role_name) && !ensured.count(*a.role_name)) {
                    if (steps.ensure && !steps.ensure(a, run_db_query, logger)) {
                        failed = true;
                        continue;
                    }
                    ensured.insert(*a.role_name);
                }
                Record mapping = zqapi::OAuthRoleFor(group, *a.role_name);
                const std::int32_t rc = RcExcept([&] { api.AddOAuthRole(kIdp, mapping); });
                if (rc == 0) {
                    logger->debug("Added OAuth role mapping: {} -> {}", group, *a.role_name);
                } else {
                    logger->error("Failed to add OAuth role mapping {}: zqAPI error {}", group,
                                  rc_text(rc));
                    failed = true;
                }
            }
            return !failed;
        });
    });
}

// Self-heal and orphan clean-up of the placeholders, before any recorder call; their failures
// are their own (logged) and leave the push to run.
void run_placeholder_upkeep(const OAuthSyncData& data, const RunDbQuery& run_db_query,
                            const utils::Logger& logger) {
    const OAuthPlaceholderSteps steps = placeholder_steps();
    if (steps.self_heal) steps.self_heal(data.associations, run_db_query, logger);
    if (steps.cleanup_orphans) steps.cleanup_orphans(run_db_query, logger);
}

std::optional<server::Server> server_row(const RunDbQuery& run_db_query, std::int64_t id) {
    std::optional<server::Server> out;
    run_db_query([&] { out = fdb::objects<server::Server>().filter("id", Value(id)).first(); });
    return out;
}

}  // namespace

bool OAuthSyncData::maps_to(const OAuthAssociationData& association,
                            std::int64_t server_group) const {
    auto it = subtrees.find(association.row.group_id);
    return it != subtrees.end() && it->second.count(server_group) != 0;
}

void set_oauth_placeholder_steps(OAuthPlaceholderSteps steps) {
    std::lock_guard lk(g_steps_mutex);
    g_steps = std::move(steps);
}

void reset_oauth_placeholder_steps() {
    std::lock_guard lk(g_steps_mutex);
    g_steps.reset();
}

std::optional<OAuthSyncData> read_oauth_sync_data(const RunDbQuery& run_db_query,
                                                  const utils::Logger& logger) {
    std::optional<OAuthSyncData> out;
    run_db_query([&] {
        out.reset();
        auto provider = oauth::get_provider();
        if (!provider) return;
        OAuthSyncData data;
        data.provider = std::move(*provider);
        auto rows = fdb::objects<oauth::OAuthGroupAssociation>().order_by({"id"}).all();
        std::vector<Value> group_ids, role_ids;
        for (const auto& r : rows) {
            group_ids.emplace_back(r.group_id);
            if (r.userRole_id) role_ids.emplace_back(*r.userRole_id);
        }
        std::map<std::int64_t, organization::UserRole> roles;
        if (!role_ids.empty()) {
            for (auto& role : fdb::objects<organization::UserRole>()
                                  .filter(fdb::Q("id__in", std::move(role_ids)))
                                  .all())
                roles.emplace(role.id, std::move(role));
        }
        for (auto& r : rows) {
            OAuthAssociationData a;
            a.row = std::move(r);
            if (a.row.userRole_id) {
                auto it = roles.find(*a.row.userRole_id);
                if (it != roles.end()) {
                    a.role = it->second;
                    a.role_name = it->second.name;
                }
            }
            data.associations.push_back(std::move(a));
        }
        data.openid_config = data.provider.get_openid_config();
        data.jwks = data.provider.get_jwks();
        if (!group_ids.empty()) {
            for (const auto& g : fdb::objects<organization::EnterpriseGroup>()
                                     .filter(fdb::Q("id__in", std::move(group_ids)))
                                     .all()) {
                auto ids = g.get_descendant_ids(true);
                data.subtrees[g.id] = std::set<std::int64_t>(ids.begin(), ids.end());
            }
        }
        out = std::move(data);
    });
    if (!out) logger->debug("No OAuth provider configured in KN, skipping OAuth sync");
    return out;
}

std::optional<Record> read_first_idp(ZqApi& api, const std::string& server_name,
                                     const utils::Logger& logger, const IdpReadTexts& texts) {
    auto say = [&](const char* text) {
        return fmt::format(fmt::runtime(text), fmt::arg("server_name", server_name));
    };
    try {
        if (api.NumOAuthIdps() == 0) return std::nullopt;
        const std::string name = TrapExcept([&] { return api.GetOAuthIdpName(0); });
        if (name.empty()) {
            logger->warn("{}", say(texts.no_name));
            return std::nullopt;
        }
        std::optional<Record> entry =
            TrapExcept([&] { return std::optional<Record>(api.GetOAuthIdp(name)); });
        if (!entry) {
            logger->warn("{}", say(texts.no_record));
            return std::nullopt;
        }
        return entry;
    } catch (const std::exception&) {
        utils::LogException(say(texts.failed), logger);
        return std::nullopt;
    }
}

Record idp_record_for(const oauth::OAuthProvider& provider) {
    zqapi::IdentityProviderSettings s;
    s.issuer_url = provider.issuer_url;
    s.client_id_ag = provider.public_client_id;
    s.client_id_cc = provider.private_client_id;
    s.role_claim = provider.groups_claim_name;
    s.scope = provider.authorization_code_scope;
    return zqapi::OAuthServiceInfoFor(s);
}

bool idp_entry_matches(const Record& entry, const oauth::OAuthProvider& provider,
                       const utils::Logger& logger) {
    try {
        zqapi::IdentityProviderSettings s;
        s.issuer_url = provider.issuer_url;
        s.client_id_ag = provider.public_client_id;
        s.client_id_cc = provider.private_client_id;
        s.role_claim = provider.groups_claim_name;
        s.scope = provider.authorization_code_scope;
        return zqapi::OAuthEntryMatches(entry, s);
    } catch (const std::exception&) {
        utils::LogException("Error comparing IDP configurations", logger);
        return false;
    }
}

bool push_oauth_to_server(ZqapiServerConnection& connection, const server::Server& row,
                          const OAuthSyncData& data, const RunDbQuery& run_db_query,
                          const utils::Logger& logger) {
    const std::string& name = row.name;
    return guarded("Failed to sync OAuth config to server " + name, logger, [&] {
        if (!connection.isConnected()) {
            logger->debug("Skipping OAuth sync for server {}: no active zqAPI connection", name);
            return false;
        }
        auto* impl = dynamic_cast<ZqapiServerConnectionImpl*>(&connection);
        std::shared_ptr<zqapi::Quorlen> session = impl ? impl->zqapiConnection() : nullptr;
        // Until the recorder has reported its version it refuses configuration calls.
        if (!session || !session->is_full_config_loaded()) {
            logger->debug(
                "Skipping OAuth sync for server {}: zqAPI session not yet fully established", name);
            return false;
        }
        logger->info("Syncing OAuth config to server: {} ({}:{})", name, row.address, row.port);
        ZqApi* api = session->zqapi_handle();
        if (!api) {
            logger->error("No zqAPI handle for server {}", name);
            return false;
        }
        if (!sync_idp(*api, name, data.provider, logger)) {
            logger->error("Failed to sync OAuth IDP to server {}", name);
            return false;
        }
        if (!sync_jwks(*api, name, data, logger)) {
            logger->error("Failed to sync OAuth JWKS to server {}", name);
            return false;
        }
        if (!sync_roles(*api, row, data, run_db_query, logger)) {
            logger->error("Failed to sync OAuth roles to server {}", name);
            return false;
        }
        logger->info("Successfully synced OAuth config to server {}", name);
        return true;
    });
}

bool sync_oauth_to_server(ConnectionMap& connections, std::int64_t server_id,
                          const RunDbQuery& run_db_query, const utils::Logger& logger,
                          const std::function<void(std::int64_t)>& on_failure) {
    try {
        std::optional<OAuthSyncData> data = read_oauth_sync_data(run_db_query, logger);
        if (!data) return true;
        run_placeholder_upkeep(*data, run_db_query, logger);
        std::optional<server::Server> row = server_row(run_db_query, server_id);
        if (!row) {
            logger->error("Could not find server with id {} for OAuth sync", server_id);
            return false;
        }
        auto it = connections.find(server_id);
        if (it == connections.end() || !it->second) {
            logger->debug("Server {} not present in server_connections, skipping OAuth sync",
                          server_id);
            return false;
        }
        const bool ok = push_oauth_to_server(*it->second, *row, *data, run_db_query, logger);
        if (!ok && on_failure) on_failure(server_id);
        return ok;
    } catch (const std::exception&) {
        utils::LogException("Unexpected error syncing OAuth to server " + std::to_string(server_id),
                            logger);
        if (on_failure) on_failure(server_id);
        return false;
    }
}

void sync_oauth_to_all_servers(ConnectionMap& connections, const RunDbQuery& run_db_query,
                               const utils::Logger& logger) {
    try {
        std::optional<OAuthSyncData> data = read_oauth_sync_data(run_db_query, logger);
        if (!data) return;
        run_placeholder_upkeep(*data, run_db_query, logger);
        const ConnectionMap copy = connections;
        for (const auto& [server_id, connection] : copy) {
            std::optional<server::Server> row = server_row(run_db_query, server_id);
            if (!row) {
                logger->warn("Could not find server with id {} for OAuth sync", server_id);
                continue;
            }
            if (connection) push_oauth_to_server(*connection, *row, *data, run_db_query, logger);
        }
    } catch (const std::exception&) {
        utils::LogException("Unexpected error syncing OAuth to all servers", logger);
    }
}

void install_oauth_server_action() {
    register_server_action_function(
        "sync_oauth_to_server", [](ConnectionMap& connections, const ServerActionArgs& args) {
            const auto& id = args.kwargs.at("server_id");
            RunDbQuery run = args.run_db_query ? args.run_db_query : direct_db_query();
            sync_oauth_to_server(connections, id.get<std::int64_t>(), run, args.logger);
        });
}

void add_oauth_repair(ImporterHooks& hooks, RunDbQuery run_db_query, utils::Logger logger) {
    hooks.sync_oauth_to_all_servers = [run = std::move(run_db_query),
                                       logger = std::move(logger)](ConnectionMap& connections) {
        sync_oauth_to_all_servers(connections, run, logger);
    };
}

}  // namespace kestrane::importerlibs
