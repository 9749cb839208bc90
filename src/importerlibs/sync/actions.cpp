#include "importerlibs/sync/actions.hpp"

#include <fmt/format.h>

#include "organization/models.hpp"

namespace kestrane::importerlibs::sync {

ActionPair db_pair(DbTag tag, DbOperation operation, std::string label) {
    return ActionPair{ActionTarget::db, DbAction{tag, std::move(operation)}, std::move(label)};
}
ActionPair server_pair(ServerAction operation, std::string label,
                       std::optional<std::int64_t> server_id) {
    return ActionPair{ActionTarget::server, std::move(operation), std::move(label), server_id};
}
ActionPair log_pair(LogOperation operation, std::string label) {
    return ActionPair{ActionTarget::log, std::move(operation), std::move(label)};
}
ActionPair info_line(std::string line) {
    return log_pair([line](const utils::Logger& logger) { utils::info(logger, line); }, line);
}

ActionGenerator::ActionGenerator(std::int64_t group_id, std::int64_t server_id, bool managed_only,
                                 bool auto_sync, utils::Logger logger)
    : group_id_(group_id),
      server_id_(server_id),
      managed_only_(managed_only),
      auto_sync_(auto_sync),
      logger_(std::move(logger)) {}

ActionGenerator::Collection* ActionGenerator::collection(int kind) {
    switch (kind) {
        case static_cast<int>(DatabaseActionType::create):
            return &create_;
        case static_cast<int>(DatabaseActionType::update):
            return &update_;
        case static_cast<int>(DatabaseActionType::remove):
            return &delete_;
        default:
            utils::error(logger_, "Invalid database action type provided, action type: {kind}",
                         fmt::arg("kind", kind));
            return nullptr;
    }
}

std::size_t ActionGenerator::collected(DatabaseActionType kind) const {
    const Collection& list = kind == DatabaseActionType::create   ? create_
                             : kind == DatabaseActionType::update ? update_
                                                                  : delete_;
    std::size_t n = 0;
    for (const auto& [type, b] : list) n += b->size();
    return n;
}

DbOperation ActionGenerator::combined(const Collection& list,
                                      DbOperation (BucketBase::*op)() const) {
    std::vector<DbOperation> parts;
    for (const auto& [type, b] : list) parts.push_back(((*b).*op)());
    return [parts = std::move(parts)] {
        for (const auto& part : parts) part();
    };
}

ActionSequence ActionGenerator::send_database_actions() {
    // Taken out first: the pairs stand for the rows collected so far, and the generator may
    // collect again afterwards.
    Collection create = std::move(create_), update = std::move(update_),
               remove = std::move(delete_);
    create_.clear();
    update_.clear();
    delete_.clear();
    const std::int64_t server = server_id_;
    if (!create.empty()) {
        ActionPair pair = db_pair(server, combined(create, &BucketBase::create),
                                  fmt::format("bulk create on server {}", server));
        co_yield std::move(pair);
    }
    if (!update.empty()) {
        ActionPair pair = db_pair(server, combined(update, &BucketBase::update),
                                  fmt::format("bulk update on server {}", server));
        co_yield std::move(pair);
    }
    if (!remove.empty()) {
        ActionPair pair = db_pair(server, combined(remove, &BucketBase::remove),
                                  fmt::format("bulk delete on server {}", server));
        co_yield std::move(pair);
    }
}

OwnerNameFn default_owner_name_fn() {
    return [](std::optional<std::int64_t> group_id) -> std::optional<std::string> {
        try {
            return ownership::get_ktr_ownership_guid(group_id ? std::to_string(*group_id) : "");
        } catch (const ownership::OwnershipGuidError&) {
            return std::nullopt;
        }
    };
}

bool has_bad_ownership_settings(const std::optional<std::string>& owner,
                                const std::string& group_owner) {
    return owner && !owner->empty() && *owner != group_owner;
}

std::pair<std::string, ownership::OwnershipAction> get_owner_and_action_for_sync(
    bool managed_only, bool auto_sync, const std::string& group_owner,
    const std::optional<std::string>& current_owner) {
    if (auto_sync && !managed_only) return {group_owner, ownership::OwnershipAction::Take};
    return {current_owner.value_or(""), ownership::OwnershipAction::Relinquish};
}

bool may_change_item_ownership(const std::optional<std::string>& feature_owner,
                               const std::string& group_owner) {
    return !feature_owner || feature_owner->empty() || *feature_owner == group_owner;
}

std::string ownership_action_name(ownership::OwnershipAction action) {
    return action == ownership::OwnershipAction::Take ? "OwnershipAction.Take"
                                                      : "OwnershipAction.Relinquish";
}

nlohmann::json get_conflicts(CustomServerGroup& db_side, CustomServerGroup& recorder_side,
                             const std::string& group_owner) {
    nlohmann::json out = nlohmann::json::object();
    if (db_side == recorder_side) return out;
    for (const auto& info : organization::privilege_table())
        if (compared_privilege(info))
            out[info.name] = db_side.userrole.*info.member != recorder_side.userrole.*info.member;
    bool basic_groups_differ = false;
    for (const auto& [server_id, basic] : db_side.permissions) {
        auto it = recorder_side.permissions.find(server_id);
        if (it != recorder_side.permissions.end() && !(basic == it->second)) {
            basic_groups_differ = true;
            break;
        }
    }
    if (basic_groups_differ) {
        nlohmann::json servers = nlohmann::json::object();
        for (auto& [server_id, basic] : db_side.permissions) {
            auto it = recorder_side.permissions.find(server_id);
            if (it == recorder_side.permissions.end()) continue;
            BasicServerGroup& other = it->second;
            nlohmann::json entry = nlohmann::json::object();
            if (!(basic == other)) {
                entry["custom_permission"] = true;
                // As lists: the device triples in the order each side holds them.
                const std::vector<PERMISSION_DEVICE_INPUT> mine(basic.devices.begin(),
                                                                basic.devices.end());
                const std::vector<PERMISSION_DEVICE_INPUT> theirs(other.devices.begin(),
                                                                  other.devices.end());
                if (mine != theirs) entry["devices"] = true;
            }
            if (basic.guid && other.guid) {
                if (*basic.guid != *other.guid) entry["guid"] = true;
            } else if (basic.guid) {
                other.guid = basic.guid;
            } else if (other.guid) {
                basic.guid = other.guid;
            }
            servers[std::to_string(server_id)] = entry;
        }
        out["server_permissions"] = servers;
    }
    out["ptzPriority"] = db_side.ptzPriority != recorder_side.ptzPriority;
    out["badOwnership"] = has_bad_ownership_settings(recorder_side.owner, group_owner);
    return out;
}

}  // namespace kestrane::importerlibs::sync
