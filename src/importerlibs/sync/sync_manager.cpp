#include "importerlibs/sync/sync_manager.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "framework/db/query.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;
using fdb::Value;

SyncSeams default_sync_seams() {
    SyncSeams seams;
    seams.association_name = [](const domain::DomainGroupEnterpriseGroup& association) {
        return association.server_name();
    };
    seams.delete_user_conflicts = [](const std::string& uuid) {
        fdb::objects<organization::CorruptManagedServerUser>()
            .filter("managed_by__uuid", Value(uuid))
            .remove(true);
    };
    seams.delete_association_conflicts = [](std::int64_t association_id) {
        fdb::objects<organization::CorruptManagedServerDomainUser>()
            .filter("managed_by", Value(association_id))
            .remove(true);
    };
    return seams;
}

SyncManager::SyncManager(utils::Logger logger, SyncSeams seams)
    : logger_(std::move(logger)), seams_(std::move(seams)) {
    const SyncSeams defaults = default_sync_seams();
    if (!seams_.owner_name) seams_.owner_name = defaults.owner_name;
    if (!seams_.association_name) seams_.association_name = defaults.association_name;
    if (!seams_.delete_user_conflicts)
        seams_.delete_user_conflicts = defaults.delete_user_conflicts;
    if (!seams_.delete_association_conflicts)
        seams_.delete_association_conflicts = defaults.delete_association_conflicts;
}

std::set<std::int64_t> SyncManager::servers_to_sync(const SyncData& data) {
    std::vector<std::set<std::int64_t>> key_sets;
    auto keys = [&](const auto& map) {
        std::set<std::int64_t> out;
        for (const auto& entry : map) out.insert(entry.first);
        key_sets.push_back(std::move(out));
    };
    keys(data.ownership.server_id_to_corrupt_ownership);
    keys(data.ownership.server_id_to_feature_ownership_attributes);
    keys(data.userroles.server_id_to_corrupt_managed_userrole_instance);
    keys(data.userroles.server_id_to_unmanaged_custom_group);
    keys(data.userroles.server_id_to_userrole_name_attribute);
    keys(data.users.server_id_to_corrupt_instance);
    keys(data.users.server_id_to_unmanaged_instance);
    keys(data.users.server_id_to_user_name_attribute);
    std::set<std::int64_t> out = key_sets.front();
    for (const auto& other : key_sets) {
        std::set<std::int64_t> both;
        for (auto id : out)
            if (other.count(id)) both.insert(id);
        out = std::move(both);
    }
    return out;
}

ActionSequence SyncManager::run_sync(SyncData& data) {
    const std::set<std::int64_t> servers = servers_to_sync(data);
    if (!seams_.owner_name(std::nullopt))
        throw std::runtime_error("KTR_OWNERSHIP_GUID cannot be None");
    for (const Group& group : data.group_info) {
        group_owner_ = seams_.owner_name(group.id).value_or("");
        managed_roles_.clear();
        for (const auto& role : group.userroles) managed_roles_.emplace(role.userrole.name, role);
        {
            auto released = release_servers_that_left(data, group);
            while (auto pair = released.next()) co_yield std::move(*pair);
        }
        const std::set<std::int64_t> members(group.server_ids.begin(), group.server_ids.end());
        for (std::int64_t server_id : servers) {
            if (!members.count(server_id)) continue;
            auto pass = server_pass(data, group, server_id);
            while (auto pair = pass.next()) co_yield std::move(*pair);
        }
    }
}

ActionSequence SyncManager::release_servers_that_left(SyncData& data, const Group& group) {
    auto& previous_lists = SyncData::previous_group_id_to_server_id_list();
    auto found = previous_lists.find(group.id);
    const std::vector<std::int64_t> previous =
        found == previous_lists.end() ? group.server_ids : found->second;
    previous_lists[group.id] = group.server_ids;
    const std::set<std::int64_t> current(group.server_ids.begin(), group.server_ids.end());
    for (std::int64_t server_id : previous)
        if (!current.count(server_id)) {
            ActionPair pair =
                create_relinquish_ownership_for_owner(server_id, group_owner_, logger_);
            co_yield std::move(pair);
        }
    (void)data;
}

ManagedUserEntry SyncManager::managed_entry(const server::ManagedUser& user,
                                            const server::UserSyncData& users) const {
    ManagedUserEntry entry{user, std::nullopt, {}};
    if (const auto* person = std::get_if<organization::EnterpriseUser>(&user)) {
        auto it = users.managed_user_name_to_domain_user_guid.find(person->username);
        if (it != users.managed_user_name_to_domain_user_guid.end()) entry.domain_uuid = it->second;
        entry.recorder_name = entry.domain_uuid.value_or(person->username);
    } else {
        const auto& association = std::get<domain::DomainGroupEnterpriseGroup>(user);
        entry.recorder_name = seams_.association_name(association).value_or("");
    }
    return entry;
}

void SyncManager::prepare_managed_users(SyncData& data, const Group& group,
                                        ServerPassState& state) {
    state.managed_users.clear();
    std::map<std::string, ManagedUserEntry> by_uuid;
    std::map<std::int64_t, ManagedUserEntry> by_association;
    for (const auto& user : group.managed_users) {
        ManagedUserEntry entry = managed_entry(user, data.users);
        if (const auto* person = std::get_if<organization::EnterpriseUser>(&user))
            by_uuid.emplace(person->uuid, entry);
        else
            by_association.emplace(std::get<domain::DomainGroupEnterpriseGroup>(user).id, entry);
        state.managed_users[entry.recorder_name] = std::move(entry);
    }

    auto rows = data.users.server_id_to_corrupt_instance.find(state.server_id);
    if (rows == data.users.server_id_to_corrupt_instance.end()) return;
    std::set<std::string> missing_uuids;
    std::set<std::int64_t> missing_associations;
    for (const auto& instance : rows->second) {
        const ManagedUserEntry* managing = nullptr;
        if (instance.managed_by_uuid) {
            const std::string& uuid = *instance.managed_by_uuid;
            if (missing_uuids.count(uuid)) continue;
            auto it = by_uuid.find(uuid);
            if (it == by_uuid.end()) {
                utils::info(logger_, "No user found with id {id} in group with id: {group}",
                            fmt::arg("id", uuid), fmt::arg("group", group.id));
                missing_uuids.insert(uuid);
                seams_.delete_user_conflicts(uuid);
                continue;
            }
            managing = &it->second;
        } else {
            const std::int64_t id =
                std::visit([](const auto& row) { return row.managed_by_id; }, instance.row);
            if (missing_associations.count(id)) continue;
            auto it = by_association.find(id);
            if (it == by_association.end()) {
                utils::info(logger_, "No user found with id {id} in group with id: {group}",
                            fmt::arg("id", id), fmt::arg("group", group.id));
                missing_associations.insert(id);
                seams_.delete_association_conflicts(id);
                continue;
            }
            managing = &it->second;
        }
        ManagedUserEntry entry = *managing;
        if (std::holds_alternative<organization::EnterpriseUser>(entry.user))
            entry = managed_entry(entry.user, data.users);
        state.user_conflicts[entry.recorder_name] = UserConflictEntry{instance.row, entry};
    }
}

ActionSequence SyncManager::server_pass(SyncData& data, const Group& group,
                                        std::int64_t server_id) {
    ServerPassState state;
    state.server_id = server_id;
    state.user_conflicts.clear();
    state.links = &data.users.db_server_id_to_server_user_role.at(server_id);
    const auto& owners = data.ownership.server_id_to_feature_ownership_attributes.at(server_id);
    auto owner = owners.find(ownership::ZQAPI_FeatureOwnership::UserManagement);
    if (owner != owners.end() && !owner->second.empty())
        state.user_management_owner = owner->second;
    state.users = &data.users.server_id_to_user_name_attribute.at(server_id);
    state.roles = &data.userroles.server_id_to_userrole_name_attribute.at(server_id);
    const auto queue = data.server_callback_queue;

    {
        UserFeatureOwnershipSyncActionsGenerator feature(
            group.id, server_id, group.managed_only, group.auto_sync, logger_, group_owner_,
            user_management_record(data.ownership.server_id_to_corrupt_ownership.at(server_id)),
            state.user_management_owner, queue);
        auto pairs = feature.get_user_management_feature_ownership_actions();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }

    prepare_managed_users(data, group, state);
    const bool may_change = may_change_item_ownership(state.user_management_owner, group_owner_);
    if (may_change) {
        auto pairs = get_ownership_actions_for_settings(
            server_id, group.managed_only, group.auto_sync, group_owner_,
            user_ownership_action_maker(), *state.users, state.managed_users, queue);
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    if (user_actions_) {
        auto pairs = user_actions_(*this, data, group, state);
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    if (may_change) {
        auto pairs = get_ownership_actions_for_settings(
            server_id, group.managed_only, group.auto_sync, group_owner_,
            userrole_ownership_action_maker(), *state.roles, managed_roles_, queue);
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    if (userrole_actions_) {
        auto pairs = userrole_actions_(*this, data, group, state);
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
}

std::vector<organization::UserRole> get_db_userroles_for_group_id(std::int64_t group_id) {
    return fdb::objects<organization::UserRole>()
        .live()
        .filter("group", Value(group_id))
        .filter("is_editable", Value(true))
        .prefetch_related({"serveruserroles", "custompermissions"})
        .all();
}

std::vector<organization::CustomPermission> get_db_custom_permissions(
    std::map<std::string, FilterValue> filter) {
    filter.emplace("userRole__" + organization::UserRole::meta().soft_delete_field + "__isnull",
                   Value(true));
    auto query = fdb::objects<organization::CustomPermission>();
    for (auto& [lookup, value] : filter)
        query = std::visit([&](const auto& v) { return query.filter(lookup, v); }, value);
    return query.select_related({"userRole", "server"}).all();
}

}  // namespace kestrane::importerlibs::sync
