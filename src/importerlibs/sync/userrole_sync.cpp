#include "importerlibs/sync/userrole_sync.hpp"

#include <fmt/format.h>

#include "framework/db/query.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/sync/ownership_sync.hpp"
#include "importerlibs/sync/userrole_writer.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;
using fdb::Value;

// Every pair below is built into a named local before it is yielded: g++ 12 mishandles
// temporaries of a co_yield expression that live across the suspension.

namespace {

DbOperation saving(organization::CorruptUserRole row) {
    return [row]() mutable { fdb::save(row); };
}

std::optional<std::string> recorder_guid(CustomServerGroup& role, std::int64_t server_id) {
    return role.permission(server_id).guid;
}

}  // namespace

DbOperation update_or_create_db_serveruserrole(std::int64_t server_id, std::int64_t userrole_id,
                                               const std::optional<std::string>& guid) {
    auto [link, created] = fdb::get_or_create<organization::ServerUserRole>(
        {{"server", Value(server_id)}, {"userRole", Value(userrole_id)}});
    (void)created;
    if (link.guid == guid) return {};
    return [link = std::move(link), guid]() mutable {
        link.guid = guid;
        fdb::save(link);
    };
}

std::vector<std::pair<std::string, nlohmann::json>> find_userrole_conflicts(
    std::map<std::string, CustomServerGroup>& recorder_roles,
    std::map<std::string, CustomServerGroup>& managed_roles, const std::string& group_owner) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& [name, recorder_side] : recorder_roles) {
        auto managed = managed_roles.find(name);
        if (managed == managed_roles.end()) continue;
        nlohmann::json conflicts = get_conflicts(managed->second, recorder_side, group_owner);
        if (!conflicts.empty()) out.emplace_back(name, std::move(conflicts));
    }
    return out;
}

ActionSequence userrole_push_outcome(std::optional<bool> result, std::int64_t server_id,
                                     std::string username, std::string userrole_name,
                                     std::int64_t managed_role_id, std::string owner,
                                     std::optional<organization::CorruptUserRole> record) {
    if (result.value_or(false)) {
        if (record && record->id != 0) {
            ActionPair pair =
                db_pair(server_id, fdb::make_safe_delete(*record),
                        fmt::format("delete user role conflict of {}", userrole_name));
            co_yield std::move(pair);
        }
        co_return;
    }
    {
        ActionPair line = info_line(fmt::format(
            "Failed to update user role on server: {} user: {} user role: {} as owner: {}",
            server_id, username, userrole_name, owner));
        co_yield std::move(line);
    }
    if (!record) {
        organization::CorruptUserRole row;
        row.server_id = server_id;
        row.managed_by_id = managed_role_id;
        row.missing = false;
        {
            ActionPair pair =
                db_pair(server_id, saving(row),
                        fmt::format("create user role conflict of {}", userrole_name));
            co_yield std::move(pair);
        }
    }
}

ActionPair update_userrole_on_server(std::int64_t server_id, std::shared_ptr<CallbackQueue> queue,
                                     std::string username, std::string userrole_name,
                                     CustomServerGroup managed, std::string owner,
                                     std::optional<organization::CorruptUserRole> record,
                                     nlohmann::json conflicts) {
    std::string label = fmt::format("push user role {} through {} on server {}", userrole_name,
                                    username, server_id);
    (void)conflicts;  // the push writes the whole role; the map only explains why it is made
    return server_pair(
        [=](ConnectionMap& connections) mutable {
            ZqApi* handle = connected_handle(connections, server_id);
            if (!handle) return;
            const std::optional<bool> result =
                update_zqapi_group(handle, username, userrole_name, managed, owner, server_id);
            const std::int64_t role_id = managed.userrole.id;
            queue->put([=] {
                return userrole_push_outcome(result, server_id, username, userrole_name, role_id,
                                             owner, record);
            });
        },
        std::move(label), server_id);
}

UserroleSyncActionsGenerator::UserroleSyncActionsGenerator(
    std::int64_t group_id, std::int64_t server_id, bool managed_only, bool auto_sync,
    utils::Logger logger, std::string group_owner, Inputs inputs, UserroleWriters writers,
    std::shared_ptr<CallbackQueue> queue)
    : ActionGenerator(group_id, server_id, managed_only, auto_sync, std::move(logger)),
      group_owner_(std::move(group_owner)),
      in_(std::move(inputs)),
      writers_(std::move(writers)),
      queue_(std::move(queue)) {
    if (!writers_.link_guid) writers_.link_guid = update_or_create_db_serveruserrole;
}

DbOperation UserroleSyncActionsGenerator::update_or_create_userrole(
    const organization::CorruptUserRole& record) const {
    return saving(record);
}
DbOperation UserroleSyncActionsGenerator::update_or_create_userrole(
    const CustomServerGroup& db_side, const CustomServerGroup& recorder_side) const {
    return writers_.write(db_side, recorder_side, server_id_);
}
DbOperation UserroleSyncActionsGenerator::delete_db_userrole_instance(
    const organization::CorruptUserRole& record) const {
    return fdb::make_safe_delete(record);
}
DbOperation UserroleSyncActionsGenerator::delete_db_userrole_instance(
    const CustomServerGroup& container) const {
    return writers_.remove(container, server_id_);
}

organization::CorruptUserRole UserroleSyncActionsGenerator::new_record(std::int64_t managed_role_id,
                                                                       bool missing,
                                                                       bool bad_permission) const {
    organization::CorruptUserRole row;
    row.server_id = server_id_;
    row.managed_by_id = managed_role_id;
    row.missing = missing;
    row.badPermission = bad_permission;
    return row;
}

ActionSequence UserroleSyncActionsGenerator::get_userrole_sync_actions() {
    {
        auto pairs = absent_managed_roles();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    {
        auto pairs = link_guids_and_first_permissions();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    {
        auto pairs = unmanaged_roles();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    {
        auto pairs = managed_role_conflicts();
        while (auto pair = pairs.next()) co_yield std::move(*pair);
    }
    auto pairs = send_database_actions();
    while (auto pair = pairs.next()) co_yield std::move(*pair);
}

ActionSequence UserroleSyncActionsGenerator::absent_managed_roles() {
    auto& recorder = *in_.recorder_roles;
    auto& managed = *in_.managed_roles;
    std::vector<std::pair<std::string, const CustomServerGroup*>> absent;
    for (const auto& name : in_.managed_order)
        if (!recorder.count(name) && managed.count(name))
            absent.emplace_back(name, &managed.at(name));
    std::map<std::string, organization::CorruptUserRole> records;
    for (const auto& instance : in_.records)
        if (instance.row.missing) records.emplace(instance.managed_by_name, instance.row);

    auto walk = zip_dict_with_list_of_tuples(absent, records);
    while (auto triple = walk.next()) {
        const auto& [name, role, record] = *triple;
        if (record && record->syncWithServer && recorder.count(name) && managed.count(name)) {
            // A resync brought the role (with a user who holds it): the same marked record
            // now asks for its definition to be pushed, and goes once that is done.
            organization::CorruptUserRole arrived = *record;
            arrived.missing = false;
            arrived_.insert_or_assign(name, std::move(arrived));
        } else if (record && (!role || recorder.count(name) || !managed.count(name))) {
            {
                ActionPair pair =
                    db_pair(server_id_, delete_db_userrole_instance(*record),
                            fmt::format("delete missing user role record of {}", name));
                co_yield std::move(pair);
            }
        } else if (role && !record && !auto_sync_) {
            add_action_to_list(static_cast<int>(DatabaseActionType::create),
                               new_record((*role)->userrole.id, true, false));
        }
    }
}

ActionSequence UserroleSyncActionsGenerator::link_guids_and_first_permissions() {
    auto& recorder = *in_.recorder_roles;
    auto& managed = *in_.managed_roles;
    for (const auto& name : in_.managed_order) {
        auto found = managed.find(name);
        if (found == managed.end()) continue;
        CustomServerGroup& db_side = found->second;
        BasicServerGroup& db_basic = db_side.permission(server_id_);
        auto on_recorder = recorder.find(name);
        if (on_recorder == recorder.end()) continue;
        CustomServerGroup& recorder_side = on_recorder->second;
        if (!db_side.userrole.allowAll.has_value() && !db_basic.id) {
            first_read_.insert(name);
            {
                ActionPair pair =
                    db_pair(server_id_, update_or_create_userrole(db_side, recorder_side),
                            fmt::format("write user role {} on server {}", name, server_id_));
                co_yield std::move(pair);
            }
            continue;
        }
        const std::optional<std::string> guid = recorder_guid(recorder_side, server_id_);
        auto stored = in_.link_guids.find({server_id_, db_side.userrole.id});
        const std::optional<std::string> known =
            stored == in_.link_guids.end() ? std::nullopt : stored->second;
        if (known == guid) continue;
        DbOperation set = writers_.link_guid(server_id_, db_side.userrole.id, guid);
        // Guids that already agree on the row make no write and so no pair.
        if (set) {
            ActionPair pair =
                db_pair(server_id_, std::move(set),
                        fmt::format("set guid of user role {} on server {}", name, server_id_));
            co_yield std::move(pair);
        }
    }
}

ActionSequence UserroleSyncActionsGenerator::unmanaged_roles() {
    auto& recorder = *in_.recorder_roles;
    auto& managed = *in_.managed_roles;
    std::vector<std::pair<std::string, CustomServerGroup*>> foreign;
    for (auto& [name, role] : recorder)
        if (!managed.count(name)) foreign.emplace_back(name, &role);

    auto walk = zip_dict_with_list_of_tuples(foreign, *in_.unmanaged_roles);
    while (auto triple = walk.next()) {
        const auto& [name, on_recorder, recorded] = *triple;
        if (!on_recorder) {
            {
                ActionPair pair =
                    db_pair(server_id_, delete_db_userrole_instance(*recorded),
                            fmt::format("remove user role {} on server {}", name, server_id_));
                co_yield std::move(pair);
            }
        } else if (!recorded) {
            if (auto_sync_ && (managed_only_ || name.empty())) continue;
            organization::UserRole fresh;
            fresh.name = name;
            fresh.allowAll = true;
            fresh.group_id.reset();
            const CustomServerGroup db_side(std::move(fresh));
            {
                ActionPair pair =
                    db_pair(server_id_, update_or_create_userrole(db_side, **on_recorder),
                            fmt::format("write user role {} on server {}", name, server_id_));
                co_yield std::move(pair);
            }
        } else if (!(*recorded == **on_recorder)) {
            {
                ActionPair pair =
                    db_pair(server_id_, update_or_create_userrole(*recorded, **on_recorder),
                            fmt::format("write user role {} on server {}", name, server_id_));
                co_yield std::move(pair);
            }
        }
    }
}

ActionSequence UserroleSyncActionsGenerator::managed_role_conflicts() {
    auto& recorder = *in_.recorder_roles;
    auto& managed = *in_.managed_roles;
    const auto conflicts = find_userrole_conflicts(recorder, managed, group_owner_);
    std::map<std::string, organization::CorruptUserRole> records;
    for (const auto& instance : in_.records)
        if (!instance.row.missing) records.emplace(instance.managed_by_name, instance.row);
    for (const auto& [name, row] : arrived_) records.emplace(name, row);

    auto walk = zip_dict_with_list_of_tuples(conflicts, records);
    while (auto triple = walk.next()) {
        const auto& [name, conflict, record] = *triple;
        if (!conflict) {
            {
                ActionPair pair = db_pair(server_id_, delete_db_userrole_instance(*record),
                                          fmt::format("delete user role conflict of {}", name));
                co_yield std::move(pair);
            }
            continue;
        }
        // Its grants are being taken from this recorder in this pass; compared now, against
        // none, a push would wipe them from the recorder. The next pass compares the rows.
        if (first_read_.count(name)) continue;
        const bool bad_ownership = conflict->value("badOwnership", false);
        const bool marked = record && record->syncWithServer.has_value();
        const CustomServerGroup& db_side = managed.at(name);
        if ((!bad_ownership && auto_sync_) || marked) {
            std::optional<organization::CorruptUserRole> kept;
            if (record) kept = *record;
            if (kept && kept->badOwnership) {
                auto [owner, action] = get_owner_and_action_for_sync(
                    managed_only_, auto_sync_, group_owner_, recorder.at(name).owner);
                ActionPair take =
                    get_userrole_ownership_action(server_id_, queue_, owner, action, name, kept);
                co_yield std::move(take);
            }
            auto users = in_.role_users.find(name);
            std::string user;
            if (users != in_.role_users.end() && !users->second.empty())
                user = users->second.front();
            ActionPair push = update_userrole_on_server(server_id_, queue_, user, name, db_side,
                                                        group_owner_, kept, *conflict);
            co_yield std::move(push);
        } else if (!record) {
            {
                ActionPair pair =
                    db_pair(server_id_,
                            update_or_create_userrole(new_record(db_side.userrole.id, false, true)),
                            fmt::format("create user role conflict of {}", name));
                co_yield std::move(pair);
            }
        }
    }
}

namespace {

ActionSequence userrole_actions_for_server(UserroleWriters writers, SyncManager& manager,
                                           SyncData& data, const Group& group,
                                           ServerPassState& state) {
    const std::int64_t server_id = state.server_id;
    UserroleSyncActionsGenerator::Inputs in;
    in.recorder_roles = state.roles;
    in.managed_roles = &manager.managed_roles();
    for (const auto& role : group.userroles) in.managed_order.push_back(role.userrole.name);
    in.unmanaged_roles = &data.userroles.server_id_to_unmanaged_custom_group[server_id];
    for (const auto& instance :
         data.userroles.server_id_to_corrupt_managed_userrole_instance[server_id])
        in.records.push_back(instance);
    if (state.users)
        for (const auto& [name, attributes] : *state.users) {
            auto role = attributes.find("userRoleName");
            if (role != attributes.end() && role->is_string() && !role->get<std::string>().empty())
                in.role_users[role->get<std::string>()].push_back(name);
        }
    if (state.links)
        for (const auto& link : *state.links)
            in.link_guids[{server_id, link.row.userRole_id}] = link.row.guid;

    const std::string owner = manager.group_owner();
    if (!writers.write)
        writers.write = [owner](const CustomServerGroup& d, const CustomServerGroup& c,
                                std::int64_t server) {
            return write_userrole(d, c, server, owner);
        };
    if (!writers.remove) writers.remove = remove_userrole;
    UserroleSyncActionsGenerator generator(group.id, server_id, group.managed_only, group.auto_sync,
                                           manager.logger(), owner, std::move(in),
                                           std::move(writers), data.server_callback_queue);
    auto pairs = generator.get_userrole_sync_actions();
    while (auto pair = pairs.next()) co_yield std::move(*pair);
}

}  // namespace

PassStage userrole_sync_stage(UserroleWriters writers) {
    return [writers](SyncManager& manager, SyncData& data, const Group& group,
                     ServerPassState& state) {
        return userrole_actions_for_server(writers, manager, data, group, state);
    };
}

}  // namespace kestrane::importerlibs::sync
