#include "organization/services.hpp"

#include <mutex>
#include <set>

#include "framework/http/auth.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "organization/passwords.hpp"
#include "organization/visibility.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::organization {

namespace {

using db::Q;
using db::Value;

std::mutex g_mutex;
std::shared_ptr<const RecorderDirectory> g_recorders;
PasswordAuditHook g_password_audit;

// "field in ids"; no row at all when ids is empty.
Q in_ids(const std::string& field, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return Q("id__isnull", Value(true));
    return Q(field + "__in", std::vector<Value>(ids.begin(), ids.end()));
}

std::vector<RecorderRef> recorders_in(const std::vector<std::int64_t>& group_ids, db::Database& d) {
    auto dir = recorder_directory();
    if (!dir || group_ids.empty()) return {};
    return dir->servers_in_groups(group_ids, d);
}

}  // namespace

std::size_t remove_all_sessions_for_user(const EnterpriseUser& user,
                                         framework::http::SessionStore& sessions) {
    return remove_all_sessions_for_users({user}, sessions);
}

std::size_t remove_all_sessions_for_users(const std::vector<EnterpriseUser>& users,
                                          framework::http::SessionStore& sessions) {
    if (users.empty()) return 0;
    std::set<std::int64_t> ids;
    std::set<std::string> texts;
    for (const auto& u : users) {
        ids.insert(u.id);
        texts.insert(std::to_string(u.id));
    }
    return sessions.erase_if([&](const nlohmann::json& data) {
        auto it = data.find(framework::http::kSessionUserId);
        if (it == data.end()) return false;
        // Older sessions may carry the identifier as a number.
        if (it->is_string()) return texts.count(it->get<std::string>()) > 0;
        if (it->is_number_integer()) return ids.count(it->get<std::int64_t>()) > 0;
        return false;
    });
}

db::QuerySet<ServerUserRole> get_visible_unmanaged_user_roles(const EnterpriseUser& user,
                                                              db::Database& d) {
    return db::objects<ServerUserRole>(d)
        .filter(visible_servers_condition(user, "server", d))
        .filter("userRole__group__isnull", Value(true));
}

db::QuerySet<UserRole> get_visible_user_roles(const EnterpriseUser& user,
                                              const std::string& manager, db::Database& d) {
    db::QuerySet<UserRole> qs(d);
    if (manager == "nondeleted")
        qs = qs.live();
    else if (manager == "deleted")
        qs = qs.deleted();
    const auto managed = get_visible_managed_user_roles(user, manager, d).core();
    const auto unmanaged = get_visible_unmanaged_user_roles(user, d).core();
    return qs.filter(db::Q("id__in", db::select_of(managed)) |
                     db::Q("id__in", db::select_of(unmanaged, "userRole")));
}

std::string clear_server_password(const EnterpriseUser& user,
                                  const vault::CredentialsVault& vault) {
    if (user.serverPassword.empty()) return "";
    vault::CredentialsVault v = vault;
    v.store_vault_formatted(std::string_view(user.serverPassword));
    return v.clear_password();
}

EnterpriseUser get_managed_user(const UnmanagedServerUser& recorder_user, std::int64_t group_id,
                                const vault::CredentialsVault& vault) {
    EnterpriseUser u;
    u.group_id = group_id;
    u.date_joined = db::now();
    if (!recorder_user.domainUsername.empty()) {
        u.username = recorder_user.domainUsername;
        u.authType = AUTH_TYPES::Domain;
        return u;
    }
    u.username = recorder_user.name;
    u.authType = AUTH_TYPES::Enterprise;
    u.serverPassword = recorder_user.password;
    vault::CredentialsVault v = vault;
    v.store_vault_formatted(std::string_view(recorder_user.password));
    std::string clear = recorder_user.password.empty() ? "" : v.clear_password();
    if (!clear.empty())
        set_password(u, clear);
    else if (!recorder_user.password.empty())
        set_password(u, recorder_user.password);
    return u;
}

void set_recorder_directory(std::shared_ptr<const RecorderDirectory> directory) {
    std::lock_guard lk(g_mutex);
    g_recorders = std::move(directory);
}

std::shared_ptr<const RecorderDirectory> recorder_directory() {
    std::lock_guard lk(g_mutex);
    return g_recorders;
}

db::Q group_visibility_condition(const EnterpriseGroup& group, const db::ModelMeta& meta,
                                 db::Database& d) {
    auto ids = group.get_descendant_ids(true, d);
    if (meta.key() == EnterpriseGroup::meta().key()) return in_ids("id", ids);
    if (meta.has_field("group")) return in_ids("group", ids);
    if (meta.has_field("server")) {
        std::vector<std::int64_t> servers;
        for (auto& r : recorders_in(ids, d)) servers.push_back(r.server_id);
        return in_ids("server", servers);
    }
    throw NoVisibilityRule("no group visibility for " + meta.key());
}

UsersToRemove get_server_users_to_remove_for_deleted_enterprise_user(const EnterpriseUser& user,
                                                                     db::Database& d) {
    UsersToRemove out;
    auto dir = recorder_directory();
    if (!dir) return out;
    for (const auto& m : user.memberships(d).all()) {
        std::string owner = dir->owner_name(m.group_id);
        for (const auto& r : dir->servers_in_groups({m.group_id}, d))
            out[r.importer_id][r.server_id].emplace_back(user.username, owner);
    }
    return out;
}

int request_remove_users_from_server(const UsersToRemove& users,
                                     const std::shared_ptr<spdlog::logger>& logger,
                                     const ImporterMessaging& messaging) {
    int answered = 0;
    for (const auto& [importer_id, servers] : users) {
        // The main importer gets its requests like any other: its user synchronisation does not
        // delete a user the enterprise model no longer holds, it only reports it as unmanaged.
        auto site = messaging::get_importer_site_name(std::to_string(importer_id));
        std::optional<std::string> address;
        if (site && messaging.address_of) address = messaging.address_of(*site);
        if (!address) {
            if (logger)
                logger->warn("No listener registered for importer {}; users not removed",
                             importer_id);
            continue;
        }
        for (const auto& [server_id, pairs] : servers) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& [name, owner] : pairs) list.push_back({name, owner});
            nlohmann::json request{
                {"type", "server_action"},
                {"function_name", "remove_user_from_server"},
                {"kwargs", {{"server_id", server_id}, {"user_owner_list", list}}}};
            auto reply = messaging::IPCMessagingClient(address, request, messaging.secret, logger)
                             .run(messaging.wait_ms);
            if (!reply.empty()) ++answered;
        }
    }
    return answered;
}

void set_password_audit_hook(PasswordAuditHook hook) {
    std::lock_guard lk(g_mutex);
    g_password_audit = std::move(hook);
}

namespace {
void audit_password(const EnterpriseUser& user, const std::string& detail,
                    const std::optional<std::string>& acting_user, bool success) {
    PasswordAuditHook hook;
    {
        std::lock_guard lk(g_mutex);
        hook = g_password_audit;
    }
    if (hook) hook(user, detail, acting_user, success);
}
}  // namespace

void log_password_change(const EnterpriseUser& user, const std::string& detail,
                         const std::optional<std::string>& acting_user) {
    audit_password(user, detail, acting_user, true);
}

void log_password_change_failure(const EnterpriseUser& user, const std::string& detail,
                                 const std::optional<std::string>& acting_user) {
    audit_password(user, detail, acting_user, false);
}

}  // namespace kestrane::organization
