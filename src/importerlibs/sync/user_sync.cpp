#include "importerlibs/sync/user_sync.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "framework/db/query.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/sync/ownership_sync.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;

// Every pair below is built into a named local before it is yielded: g++ 12 mishandles
// temporaries of a co_yield expression that live across the suspension.

namespace {

std::int64_t row_id(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) { return r.id; }, row);
}
bool row_missing(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) { return r.missing; }, row);
}
bool row_marked(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) { return r.syncWithServer.has_value(); }, row);
}
bool row_bad_ownership(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) { return r.badOwnership; }, row);
}
DbOperation row_save(server::CorruptUserRow row) {
    return [row]() mutable { std::visit([](auto& r) { fdb::save(r); }, row); };
}
DbOperation row_delete(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) -> DbOperation { return fdb::make_safe_delete(r); }, row);
}

std::string role_name_of(const nlohmann::json& attributes) {
    auto it = attributes.find("userRoleName");
    return it != attributes.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<std::string> role_guid_of(const nlohmann::json& attributes) {
    auto it = attributes.find("role_guid");
    if (it == attributes.end() || !it->is_string() || it->get<std::string>().empty())
        return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::string> owner_of(const nlohmann::json& attributes) {
    auto it = attributes.find("owner");
    if (it == attributes.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
bool says_ldap(const nlohmann::json& attributes) {
    auto it = attributes.find("isLdap");
    return it != attributes.end() && it->is_boolean() && it->get<bool>();
}
std::int32_t settings_of(const nlohmann::json& attributes) {
    auto it = attributes.find("settings");
    return it != attributes.end() && it->is_number_integer() ? it->get<std::int32_t>() : 0;
}
bool is_association(const ManagedUserEntry& user) {
    return std::holds_alternative<domain::DomainGroupEnterpriseGroup>(user.user);
}
std::int64_t managing_id(const ManagedUserEntry& user) {
    return std::visit([](const auto& u) { return u.id; }, user.user);
}
std::optional<std::int64_t> managed_role_id(const std::map<std::string, CustomServerGroup>& roles,
                                            const std::string& name) {
    auto it = roles.find(name);
    if (it == roles.end()) return std::nullopt;
    return it->second.userrole.id;
}

// The warning of a refused creation or update; user names go in as arguments, never as
// part of the template.
ActionPair failure_line(std::string verb, std::int64_t server_id, std::string user,
                        std::string role, bool is_ldap, std::string owner) {
    std::string label = fmt::format("failed to {} user {} on server {}", verb, user, server_id);
    return log_pair(
        [=](const utils::Logger& logger) {
            const std::string message_template =
                "Failed to " + verb +
                " zqapi user on server_id: {server_id} user: {user}, userrole: {userrole} "
                "is_ldap: {is_ldap} as owner: {owner}";
            utils::warning(logger, message_template, fmt::arg("server_id", server_id),
                           fmt::arg("user", user), fmt::arg("userrole", role),
                           fmt::arg("is_ldap", is_ldap), fmt::arg("owner", owner));
        },
        std::move(label));
}

// The warning for a recorder user whose credential record (salt or verifier) is not
// hexadecimal: his row is neither made nor changed in this pass, the others go on.
ActionPair unreadable_credential_line(std::int64_t server_id, std::string user) {
    std::string label =
        fmt::format("skip user {} on server {}: unreadable credential", user, server_id);
    return log_pair(
        [=](const utils::Logger& logger) {
            utils::warning(logger,
                           "Skipped zqapi user on server_id: {server_id} user: {user}: the "
                           "recorder reported a credential that is not hexadecimal",
                           fmt::arg("server_id", server_id), fmt::arg("user", user));
        },
        std::move(label));
}

// The vault text of a recorder user's credential; none when the recorder's record of it
// cannot be read.
std::optional<std::string> recorder_vault_text(const nlohmann::json& attributes,
                                               const vault::VaultKeys& keys,
                                               const utils::Logger& logger) {
    try {
        return vault::provide_credential_vault(recorder_credential(attributes), keys, logger);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// What a recorder operation keeps for its outcome: the context without the pass's role map
// (gone by the time the outcome runs) and with only this user's expected role.
UserSyncContext context_for(const UserSyncContext& context, const ManagedUserEntry& user) {
    UserSyncContext out;
    out.server_id = context.server_id;
    out.managed_only = context.managed_only;
    out.auto_sync = context.auto_sync;
    out.group_owner = context.group_owner;
    auto role = context.user_userroles.find(user.recorder_name);
    if (role != context.user_userroles.end()) out.user_userroles.insert(*role);
    out.role_guids = context.role_guids;
    out.keys = context.keys;
    out.logger = context.logger;
    return out;
}

}  // namespace

std::string UserSyncContext::expected_role_name(const ManagedUserEntry& user) const {
    auto it = user_userroles.find(user.recorder_name);
    return it == user_userroles.end() ? std::string() : it->second.name;
}

std::optional<std::string> UserSyncContext::stored_guid(const std::string& role_name) const {
    auto it = role_guids.find(role_name);
    return it == role_guids.end() ? std::nullopt : it->second;
}

bool is_ldap_user(const ManagedUserEntry& user) {
    if (is_association(user)) return true;
    return std::get<organization::EnterpriseUser>(user.user).authType ==
           organization::AUTH_TYPES::Domain;
}

std::string managed_vault_text(const ManagedUserEntry& user) {
    if (const auto* person = std::get_if<organization::EnterpriseUser>(&user.user))
        return person->serverPassword;
    return {};
}

bool must_change_password(const ManagedUserEntry& user) {
    if (is_ldap_user(user)) return false;
    return std::get<organization::EnterpriseUser>(user.user).force_password_change ||
           user.password_expired;
}

std::int32_t expected_settings(const ManagedUserEntry& user) {
    return must_change_password(user) ? USER_SETTINGS_MUST_CHANGE_PASSWORD : USER_SETTINGS_NOTHING;
}

vault::RecorderCredential recorder_credential(const nlohmann::json& attributes) {
    auto it = attributes.find("password");
    if (it == attributes.end() || it->is_null()) return std::string();
    if (it->is_object())
        return vault::CredentialRecord{it->value("hash", std::string()),
                                       it->value("salt", std::string()),
                                       it->value("verifier", std::string())};
    return it->is_string() ? it->get<std::string>() : std::string();
}

bool check_password(const nlohmann::json& attributes, const std::string& vault_text,
                    const UserSyncContext& context) {
    if (says_ldap(attributes)) return false;
    return !vault::do_credentials_match(recorder_credential(attributes), vault_text, context.keys,
                                        context.logger);
}

UserDifferences find_user_differences(const nlohmann::json& attributes,
                                      const ManagedUserEntry& user,
                                      const UserSyncContext& context) {
    UserDifferences out;
    const std::string recorder_role = role_name_of(attributes);
    out.role = recorder_role != context.expected_role_name(user) ||
               role_guid_of(attributes) != context.stored_guid(recorder_role);
    out.password = check_password(attributes, managed_vault_text(user), context);
    out.settings = settings_of(attributes) != expected_settings(user);
    out.ownership = has_bad_ownership_settings(owner_of(attributes), context.group_owner);
    return out;
}

server::CorruptUserRow create_corrupt_user_db_record(const UserSyncContext& context,
                                                     const nlohmann::json& attributes,
                                                     const ManagedUserEntry& user,
                                                     bool bad_settings) {
    const UserDifferences found = find_user_differences(attributes, user, context);
    std::optional<std::string> role_name;
    if (found.role) role_name = role_name_of(attributes);
    if (says_ldap(attributes) && is_association(user)) {
        organization::CorruptManagedServerDomainUser row;
        row.server_id = context.server_id;
        row.managed_by_id = managing_id(user);
        row.userRoleName = role_name;
        row.badOwnership = found.ownership;
        return row;
    }
    organization::CorruptManagedServerUser row;
    row.server_id = context.server_id;
    row.managed_by_id = managing_id(user);
    row.userRoleName = role_name;
    row.badOwnership = found.ownership;
    row.badPassword = found.password;
    row.badSettings = bad_settings;
    return row;
}

server::CorruptUserRow create_missing_user_db_record(const UserSyncContext& context,
                                                     const ManagedUserEntry& user) {
    const std::string role = context.expected_role_name(user);
    auto fill = [&](auto row) -> server::CorruptUserRow {
        row.server_id = context.server_id;
        row.managed_by_id = managing_id(user);
        row.missing = true;
        row.userRoleName = role;
        return row;
    };
    if (is_association(user)) return fill(organization::CorruptManagedServerDomainUser{});
    return fill(organization::CorruptManagedServerUser{});
}

std::optional<ActionPair> update_corrupt_user_db_record(
    std::int64_t server_id, const nlohmann::json& attributes, bool bad_password, bool bad_role,
    bool bad_ownership, server::CorruptUserRow row, bool bad_settings) {
    bool changed = false;
    auto set = [&changed](auto& field, const auto& value) {
        if (field == value) return;
        field = value;
        changed = true;
    };
    const std::optional<std::string> role_name =
        bad_role ? std::optional<std::string>(role_name_of(attributes)) : std::nullopt;
    std::visit(
        [&](auto& r) {
            set(r.userRoleName, role_name);
            set(r.badOwnership, bad_ownership);
            set(r.missing, false);
            if constexpr (std::is_same_v<std::decay_t<decltype(r)>,
                                         organization::CorruptManagedServerUser>) {
                set(r.badPassword, bad_password);
                set(r.badSettings, bad_settings);
            }
        },
        row);
    if (!changed) return std::nullopt;
    return db_pair(server_id, row_save(std::move(row)),
                   fmt::format("update user conflict on server {}", server_id));
}

ActionPair create_unmanaged_user_db_record(
    std::int64_t server_id, const std::string& name, const nlohmann::json* attributes,
    const std::map<std::string, CustomServerGroup>& managed_roles, const vault::VaultKeys& keys,
    const utils::Logger& logger) {
    if (!attributes)
        return log_pair(
            [name](const utils::Logger& logger) {
                utils::info(logger, "no server attributes to create unmanaged user: {name}",
                            fmt::arg("name", name));
            },
            fmt::format("no server attributes to create unmanaged user: {}", name));
    organization::UnmanagedServerUser row;
    row.server_id = server_id;
    row.name = name;
    row.userRoleName = role_name_of(*attributes);
    auto password = recorder_vault_text(*attributes, keys, logger);
    if (!password) return unreadable_credential_line(server_id, name);
    row.password = std::move(*password);
    row.userRole_id = managed_role_id(managed_roles, row.userRoleName);
    return db_pair(
        DatabaseActionType::create, [row]() mutable { fdb::save(row); },
        fmt::format("create unmanaged user {} on server {}", name, server_id));
}

// ---- recorder operations ----

ActionSequence user_create_outcome(bool ok, UserSyncContext context, ManagedUserEntry user,
                                   std::string owner,
                                   std::optional<server::CorruptUserRow> record) {
    if (ok) {
        if (record && row_id(*record) != 0) {
            ActionPair pair =
                db_pair(DatabaseActionType::remove, row_delete(*record),
                        fmt::format("delete missing user record of {}", user.recorder_name));
            co_yield std::move(pair);
        }
        co_return;
    }
    {
        ActionPair line = failure_line("create", context.server_id, user.recorder_name,
                                       context.expected_role_name(user), is_ldap_user(user), owner);
        co_yield std::move(line);
    }
    // With a row nothing more: a marked or missing row is tried again by the next pass.
    if (record) co_return;
    ActionPair pair =
        db_pair(DatabaseActionType::create, row_save(create_missing_user_db_record(context, user)),
                fmt::format("create missing user record of {}", user.recorder_name));
    co_yield std::move(pair);
}

ActionPair create_user_on_server(const UserSyncContext& context, const ManagedUserEntry& user,
                                 std::shared_ptr<CallbackQueue> queue, std::string owner,
                                 std::optional<server::CorruptUserRow> record,
                                 std::optional<std::string> role_guid) {
    UserWriteRequest request;
    request.username = user.recorder_name;
    request.password = user.clear_password;
    request.is_ldap = is_ldap_user(user);
    request.group_name = context.expected_role_name(user);
    request.group_guid = std::move(role_guid);
    request.owner = owner;
    request.must_change_password = must_change_password(user);
    std::string label = fmt::format("create user {} on server {} as {}", user.recorder_name,
                                    context.server_id, owner);
    return server_pair(
        [=, context = context_for(context, user)](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, context.server_id);
            if (!handle) return;
            const bool ok = create_zqapi_user(handle, request, context.logger);
            queue->put([=] { return user_create_outcome(ok, context, user, owner, record); });
        },
        std::move(label), context.server_id);
}

ActionSequence user_update_outcome(bool ok, UserSyncContext context, ManagedUserEntry user,
                                   std::optional<server::CorruptUserRow> record,
                                   nlohmann::json attributes) {
    if (ok) {
        if (record && row_id(*record) != 0) {
            ActionPair pair =
                db_pair(DatabaseActionType::remove, row_delete(*record),
                        fmt::format("delete user conflict of {}", user.recorder_name));
            co_yield std::move(pair);
        }
        co_return;
    }
    {
        ActionPair line = failure_line("update", context.server_id, user.recorder_name,
                                       context.expected_role_name(user), is_association(user),
                                       context.group_owner);
        co_yield std::move(line);
    }
    if (record) {
        // Deleted so that the next pass records the difference afresh, unmarked.
        if (row_id(*record) != 0) {
            ActionPair pair =
                db_pair(DatabaseActionType::remove, row_delete(*record),
                        fmt::format("delete user conflict of {}", user.recorder_name));
            co_yield std::move(pair);
        }
        co_return;
    }
    // The settings as the next pass will find them, so that it does not rewrite the row.
    const bool bad_settings = settings_of(attributes) != expected_settings(user);
    ActionPair pair =
        db_pair(DatabaseActionType::create,
                row_save(create_corrupt_user_db_record(context, attributes, user, bad_settings)),
                fmt::format("create user conflict of {}", user.recorder_name));
    co_yield std::move(pair);
}

ActionPair update_user_on_server(const UserSyncContext& context, const ManagedUserEntry& user,
                                 std::shared_ptr<CallbackQueue> queue,
                                 std::optional<server::CorruptUserRow> record,
                                 nlohmann::json attributes, std::optional<std::string> role_guid) {
    UserWriteRequest request;
    request.username = user.recorder_name;
    request.is_ldap = is_ldap_user(user);
    request.group_name = context.expected_role_name(user);
    request.group_guid = std::move(role_guid);
    request.owner = context.group_owner;
    request.must_change_password = must_change_password(user);
    if (request.is_ldap) {
        request.password = user.clear_password;
    } else {
        const vault::RecorderCredential credential = recorder_credential(attributes);
        auto clear = vault::provide_clear_credentials(credential, managed_vault_text(user),
                                                      context.keys, context.logger);
        if (std::holds_alternative<vault::CredentialRecord>(credential))
            request.password = std::move(clear);
        else
            request.password = std::move(clear.first);
    }
    std::string label = fmt::format("update user {} on server {} as {}", user.recorder_name,
                                    context.server_id, context.group_owner);
    return server_pair(
        [=, context = context_for(context, user)](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, context.server_id);
            if (!handle) return;
            const bool ok = update_zqapi_user(handle, request, context.logger);
            queue->put([=] { return user_update_outcome(ok, context, user, record, attributes); });
        },
        std::move(label), context.server_id);
}

ActionSequence user_delete_outcome(std::int32_t code, std::int64_t server_id, std::string user_name,
                                   std::string owner,
                                   std::optional<organization::UnmanagedServerUser> record,
                                   std::function<ActionPair()> on_failure) {
    if (code == 0) {
        if (record && record->id != 0) {
            ActionPair pair = db_pair(DatabaseActionType::remove, fdb::make_safe_delete(*record),
                                      fmt::format("delete unmanaged user record of {}", user_name));
            co_yield std::move(pair);
        }
        co_return;
    }
    if (!is_default_admin(user_name)) {
        ActionPair line = log_pair(
            [=](const utils::Logger& logger) {
                utils::info(logger,
                            "Failed to delete zqapi user, server_id: {server_id} user: "
                            "{unmanaged_name} owner: {owner_guid} code: {success}",
                            fmt::arg("server_id", server_id), fmt::arg("unmanaged_name", user_name),
                            fmt::arg("owner_guid", owner), fmt::arg("success", code));
            },
            fmt::format("failed to delete user {} on server {}", user_name, server_id));
        co_yield std::move(line);
    }
    if (!record && on_failure) {
        ActionPair pair = on_failure();
        co_yield std::move(pair);
    }
}

ActionPair delete_user_on_server(std::int64_t server_id, std::string user_name,
                                 std::shared_ptr<CallbackQueue> queue, std::string owner,
                                 std::optional<organization::UnmanagedServerUser> record,
                                 std::function<ActionPair()> on_failure) {
    std::string label =
        fmt::format("delete user {} on server {} as {}", user_name, server_id, owner);
    return server_pair(
        [=](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, server_id);
            if (!handle) return;
            const std::int32_t code = delete_zqapi_user(handle, user_name, owner);
            queue->put([=] {
                return user_delete_outcome(code, server_id, user_name, owner, record, on_failure);
            });
        },
        std::move(label), server_id);
}

// ---- the generator ----

UserSyncGenerator::UserSyncGenerator(std::int64_t group_id, UserSyncContext context, Inputs inputs,
                                     std::shared_ptr<CallbackQueue> queue)
    : ActionGenerator(group_id, context.server_id, context.managed_only, context.auto_sync,
                      context.logger),
      context_(std::move(context)),
      in_(std::move(inputs)),
      queue_(std::move(queue)) {}

void UserSyncGenerator::add_row(DatabaseActionType kind, const server::CorruptUserRow& row) {
    std::visit([&](const auto& r) { add_action_to_list(static_cast<int>(kind), r); }, row);
}

void UserSyncGenerator::classify() {
    absent_.clear();
    unmanaged_.clear();
    differing_.clear();
    deleted_.clear();
    const auto& recorder = *in_.recorder_users;
    const auto& managed = *in_.managed_users;
    for (const auto& [name, attributes] : recorder) {
        auto found = managed.find(name);
        if (found == managed.end()) {
            unmanaged_.emplace(name, &attributes);
            continue;
        }
        const UserDifferences differences =
            find_user_differences(attributes, found->second, context_);
        if (differences.any_but_ownership() || differences.ownership)
            differing_.emplace(name, std::pair(&found->second, &attributes));
    }
    for (const auto& [name, user] : managed)
        if (!recorder.count(name)) absent_.emplace(name, &user);
}

ActionSequence UserSyncGenerator::get_user_sync_actions() {
    classify();
    {
        auto pairs = absent_managed_users();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    {
        auto pairs = unmanaged_users();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    {
        auto pairs = differing_managed_users();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    auto pairs = send_database_actions();
    while (auto pair = pairs.next()) co_yield std::move(*pair);
}

ActionSequence UserSyncGenerator::absent_managed_users() {
    auto walk = zip_dict_with_list_of_tuples(absent_, in_.conflicts);
    while (auto triple = walk.next()) {
        const auto& [name, absent, conflict] = *triple;
        if (!absent) {
            // The user is on the recorder now: a missing row no longer holds.
            if (row_missing(conflict->row)) {
                add_row(DatabaseActionType::remove, conflict->row);
                deleted_.insert(name);
            }
            continue;
        }
        const ManagedUserEntry& user = **absent;
        const std::optional<std::string> guid =
            context_.stored_guid(context_.expected_role_name(user));
        if (!conflict) {
            if (auto_sync_) {
                ActionPair create = create_user_on_server(context_, user, queue_,
                                                          context_.group_owner, std::nullopt, guid);
                co_yield std::move(create);
            } else {
                add_row(DatabaseActionType::create, create_missing_user_db_record(context_, user));
            }
            continue;
        }
        server::CorruptUserRow row = conflict->row;
        if (!row_missing(row)) {
            std::visit([](auto& r) { r.missing = true; }, row);
            ActionPair save =
                db_pair(server_id_, row_save(row),
                        fmt::format("mark user {} missing on server {}", name, server_id_));
            co_yield std::move(save);
            continue;
        }
        // A missing row is kept while the creation is tried (every pass in the automatic
        // modes, once marked otherwise); only the creation's success deletes it.
        if (auto_sync_ || row_marked(row)) {
            ActionPair create =
                create_user_on_server(context_, user, queue_, context_.group_owner, row, guid);
            co_yield std::move(create);
        }
    }
}

ActionSequence UserSyncGenerator::unmanaged_users() {
    auto walk = zip_dict_with_list_of_tuples(unmanaged_, in_.unmanaged);
    while (auto triple = walk.next()) {
        const auto& [name, on_recorder, recorded] = *triple;
        if (is_default_admin(name)) continue;
        if (!on_recorder) {
            add_action_to_list(static_cast<int>(DatabaseActionType::remove), *recorded);
            continue;
        }
        const nlohmann::json& attributes = **on_recorder;
        if (!recorded) {
            if (removes_unmanaged()) {
                // Only the managed role of his role name is kept for the outcome.
                std::map<std::string, CustomServerGroup> roles;
                auto role = context_.managed_roles->find(role_name_of(attributes));
                if (role != context_.managed_roles->end()) roles.insert(*role);
                std::function<ActionPair()> record_him =
                    [server_id = server_id_, name = name, attributes, roles = std::move(roles),
                     keys = context_.keys, logger = context_.logger] {
                        return create_unmanaged_user_db_record(server_id, name, &attributes, roles,
                                                               keys, logger);
                    };
                ActionPair remove =
                    delete_user_on_server(server_id_, name, queue_, context_.group_owner,
                                          std::nullopt, std::move(record_him));
                co_yield std::move(remove);
            } else {
                ActionPair create = create_unmanaged_user_db_record(server_id_, name, &attributes,
                                                                    *context_.managed_roles,
                                                                    context_.keys, context_.logger);
                co_yield std::move(create);
            }
            continue;
        }
        if (removes_unmanaged()) {
            ActionPair remove = delete_user_on_server(server_id_, name, queue_,
                                                      context_.group_owner, *recorded, {});
            co_yield std::move(remove);
            continue;
        }
        const std::string recorder_role = role_name_of(attributes);
        if (recorder_role == recorded->userRoleName &&
            !check_password(attributes, recorded->password, context_))
            continue;
        organization::UnmanagedServerUser row = *recorded;
        row.userRoleName = recorder_role;
        row.userRole_id = managed_role_id(*context_.managed_roles, recorder_role);
        if (!says_ldap(attributes)) {
            auto password = recorder_vault_text(attributes, context_.keys, context_.logger);
            if (!password) {
                ActionPair line = unreadable_credential_line(server_id_, name);
                co_yield std::move(line);
                continue;
            }
            row.password = std::move(*password);
        }
        ActionPair save = db_pair(
            server_id_, [row]() mutable { fdb::save(row); },
            fmt::format("update unmanaged user {} on server {}", name, server_id_));
        co_yield std::move(save);
    }
}

ActionSequence UserSyncGenerator::differing_managed_users() {
    auto walk = zip_dict_with_list_of_tuples(differing_, in_.conflicts);
    while (auto triple = walk.next()) {
        const auto& [name, found, conflict] = *triple;
        if (deleted_.count(name)) {
            // Its missing row goes in this pass; the user is judged without it.
            if (found) {
                auto pairs = discover(*(*found).first, *(*found).second, nullptr);
                while (auto pair = pairs.next()) co_yield std::move(*pair);
            }
            continue;
        }
        if (!found) {
            // The row of a user still absent was dealt with among the absent users (marked
            // missing there, or kept while his creation is tried).
            if (absent_.count(name)) continue;
            add_row(DatabaseActionType::remove, conflict->row);
            continue;
        }
        auto pairs = discover(*(*found).first, *(*found).second, conflict);
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
}

ActionSequence UserSyncGenerator::discover(const ManagedUserEntry& user,
                                           const nlohmann::json& attributes,
                                           const UserConflictEntry* record) {
    const UserDifferences found = find_user_differences(attributes, user, context_);
    if (!found.any_but_ownership()) {
        if (record) add_row(DatabaseActionType::remove, record->row);
        co_return;
    }
    const bool marked = record && row_marked(record->row);
    if ((!found.ownership && auto_sync_) || marked) {
        std::optional<server::CorruptUserRow> kept;
        if (record) kept = record->row;
        if (kept && row_bad_ownership(*kept)) {
            auto [owner, action] = get_owner_and_action_for_sync(
                managed_only_, auto_sync_, context_.group_owner, owner_of(attributes));
            ActionPair take = get_user_ownership_action(server_id_, queue_, owner, action,
                                                        user.recorder_name, kept);
            co_yield std::move(take);
        }
        ActionPair update =
            update_user_on_server(context_, user, queue_, kept, attributes,
                                  context_.stored_guid(context_.expected_role_name(user)));
        co_yield std::move(update);
        co_return;
    }
    if (!record) {
        add_row(DatabaseActionType::create,
                create_corrupt_user_db_record(context_, attributes, user, found.settings));
        co_return;
    }
    auto save = update_corrupt_user_db_record(server_id_, attributes, found.password, found.role,
                                              found.ownership, record->row, found.settings);
    if (save) {
        ActionPair pair = std::move(*save);
        co_yield std::move(pair);
    }
}

// ---- the stage ----

namespace {

ActionSequence user_actions_for_server(UserSyncOptions options, SyncManager& manager,
                                       SyncData& data, const Group& group, ServerPassState& state) {
    UserSyncContext context;
    context.server_id = state.server_id;
    context.managed_only = group.managed_only;
    context.auto_sync = group.auto_sync;
    context.group_owner = manager.group_owner();
    context.user_userroles = group.user_userroles;
    if (state.links)
        for (const auto& link : *state.links)
            context.role_guids[link.userRole_name] = link.row.guid;
    context.managed_roles = &manager.managed_roles();
    context.keys = options.keys ? *options.keys : vault::vault_keys();
    context.logger = manager.logger();

    UserSyncGenerator::Inputs in;
    in.recorder_users = state.users;
    in.managed_users = &state.managed_users;
    for (const auto& row : data.users.server_id_to_unmanaged_instance[state.server_id])
        in.unmanaged.emplace(row.name, row);
    in.conflicts = state.user_conflicts;
    UserSyncGenerator generator(group.id, std::move(context), std::move(in),
                                data.server_callback_queue);
    auto pairs = generator.get_user_sync_actions();
    while (auto pair = pairs.next()) co_yield std::move(*pair);
}

}  // namespace

PassStage user_sync_stage(UserSyncOptions options) {
    return [options](SyncManager& manager, SyncData& data, const Group& group,
                     ServerPassState& state) {
        return user_actions_for_server(options, manager, data, group, state);
    };
}

}  // namespace kestrane::importerlibs::sync
