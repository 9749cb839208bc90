#include "importerlibs/sync/ownership_sync.hpp"

#include <fmt/format.h>

#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;

ZqApi* connected_handle(ConnectionMap& connections, std::int64_t server_id) {
    auto* connection = served_connection(connections, server_id);
    return connection ? connection->zqhandle() : nullptr;
}

namespace {

std::string action_word(OwnershipAction action) {
    return ownership_action_name(action);
}

template <class Row>
bool saved(const Row& row) {
    return row.id != 0;
}
bool saved(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) { return r.id != 0; }, row);
}
DbOperation deletion(const server::CorruptUserRow& row) {
    return std::visit([](const auto& r) -> DbOperation { return fdb::make_safe_delete(r); }, row);
}

}  // namespace

ActionSequence feature_ownership_outcome(std::int32_t code, std::int64_t server_id,
                                         std::string owner, OwnershipAction action,
                                         std::int32_t feature,
                                         std::optional<ownership::CorruptFeatureOwnership> record) {
    if (code == 0) {
        if (record && saved(*record)) {
            ActionPair pair = db_pair(server_id, fdb::make_safe_delete(*record),
                                      fmt::format("delete feature conflict {}", record->id));
            co_yield std::move(pair);
        }
    } else if (code != -2) {
        ActionPair pair = info_line(
            fmt::format("{} failed to {} zqapi feature on server_id: {} feature: {} error: {}",
                        owner, action_word(action), server_id, feature, code));
        co_yield std::move(pair);
    }
}

ActionSequence user_ownership_outcome(std::int32_t code, std::int64_t server_id, std::string owner,
                                      OwnershipAction action, std::string user_name,
                                      std::optional<server::CorruptUserRow> record) {
    if (code == 0) {
        if (record && saved(*record)) {
            ActionPair pair = db_pair(DatabaseActionType::remove, deletion(*record),
                                      fmt::format("delete user conflict of {}", user_name));
            co_yield std::move(pair);
        }
    } else if (code != -2) {
        ActionPair pair = info_line(
            fmt::format("{} failed to {} zqapi user on server_id: {} user_name: {} error: {}",
                        owner, action_word(action), server_id, user_name, code));
        co_yield std::move(pair);
    }
}

ActionSequence userrole_ownership_outcome(std::int32_t code, std::int64_t server_id,
                                          std::string owner, OwnershipAction action,
                                          std::string userrole_name,
                                          std::optional<organization::CorruptUserRole> record) {
    if (code == 0) {
        if (record && saved(*record)) {
            ActionPair pair =
                db_pair(server_id, fdb::make_safe_delete(*record),
                        fmt::format("delete user role conflict of {}", userrole_name));
            co_yield std::move(pair);
        }
    } else if (code != -2) {
        ActionPair pair = info_line(fmt::format(
            "{} failed to {} zqapi userrole on server_id: {} userrole_name: {} error: {}", owner,
            action_word(action), server_id, userrole_name, code));
        co_yield std::move(pair);
    }
}

ActionPair get_feature_ownership_action(std::int64_t server_id,
                                        std::shared_ptr<CallbackQueue> queue, std::string owner,
                                        OwnershipAction action, std::int32_t feature,
                                        std::optional<ownership::CorruptFeatureOwnership> record) {
    std::string label = fmt::format("{} {} feature {} on server {}", owner, action_word(action),
                                    feature, server_id);
    return server_pair(
        [=](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, server_id);
            if (!handle) return;
            OwnershipRequest request;
            request.feature = feature;
            const std::int32_t code =
                update_zqapi_ownership(handle, owner, static_cast<int>(action), request);
            queue->put([=] {
                return feature_ownership_outcome(code, server_id, owner, action, feature, record);
            });
        },
        std::move(label), server_id);
}

ActionPair get_user_ownership_action(std::int64_t server_id, std::shared_ptr<CallbackQueue> queue,
                                     std::string owner, OwnershipAction action,
                                     std::string user_name,
                                     std::optional<server::CorruptUserRow> record) {
    std::string label =
        fmt::format("{} {} user {} on server {}", owner, action_word(action), user_name, server_id);
    return server_pair(
        [=](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, server_id);
            if (!handle) return;
            OwnershipRequest request;
            request.username = user_name;
            const std::int32_t code =
                update_zqapi_ownership(handle, owner, static_cast<int>(action), request);
            queue->put([=] {
                return user_ownership_outcome(code, server_id, owner, action, user_name, record);
            });
        },
        std::move(label), server_id);
}

ActionPair get_userrole_ownership_action(std::int64_t server_id,
                                         std::shared_ptr<CallbackQueue> queue, std::string owner,
                                         OwnershipAction action, std::string userrole_name,
                                         std::optional<organization::CorruptUserRole> record) {
    std::string label = fmt::format("{} {} userrole {} on server {}", owner, action_word(action),
                                    userrole_name, server_id);
    return server_pair(
        [=](ConnectionMap& connections) {
            ZqApi* handle = connected_handle(connections, server_id);
            if (!handle) return;
            OwnershipRequest request;
            request.role_guid = get_group_guid_by_name(handle, userrole_name);
            const std::int32_t code =
                update_zqapi_ownership(handle, owner, static_cast<int>(action), request);
            queue->put([=] {
                return userrole_ownership_outcome(code, server_id, owner, action, userrole_name,
                                                  record);
            });
        },
        std::move(label), server_id);
}

ActionPair create_relinquish_ownership_for_owner(std::int64_t server_id, std::string owner,
                                                 utils::Logger logger) {
    std::string label = fmt::format("{} relinquish all on server {}", owner, server_id);
    return server_pair(
        [=](ConnectionMap& connections) {
            auto* connection = served_connection(connections, server_id);
            if (!connection || !connection->zqhandle() || !connection->zqapiConnection()) return;
            relinquish_all_ownership_for_owner(connection->zqhandle(), owner, server_id, logger);
        },
        std::move(label), server_id);
}

ItemOwnershipActionMaker user_ownership_action_maker() {
    return [](std::int64_t server_id, std::shared_ptr<CallbackQueue> queue, std::string owner,
              OwnershipAction action, std::string name) {
        return get_user_ownership_action(server_id, std::move(queue), std::move(owner), action,
                                         std::move(name));
    };
}
ItemOwnershipActionMaker userrole_ownership_action_maker() {
    return [](std::int64_t server_id, std::shared_ptr<CallbackQueue> queue, std::string owner,
              OwnershipAction action, std::string name) {
        return get_userrole_ownership_action(server_id, std::move(queue), std::move(owner), action,
                                             std::move(name));
    };
}

std::optional<std::string> item_owner(const nlohmann::json& user_attributes) {
    if (!user_attributes.is_object()) return std::nullopt;
    auto it = user_attributes.find("owner");
    if (it == user_attributes.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}
std::optional<std::string> item_owner(const CustomServerGroup& recorder_group) {
    return recorder_group.owner;
}

std::optional<ownership::CorruptFeatureOwnership> user_management_record(
    const std::vector<ownership::CorruptFeatureOwnership>& rows) {
    for (const auto& row : rows)
        if (row.featureType_id == ownership::USER_MANAGEMENT_FEATURE_ID) return row;
    return std::nullopt;
}

UserFeatureOwnershipSyncActionsGenerator::UserFeatureOwnershipSyncActionsGenerator(
    std::int64_t group_id, std::int64_t server_id, bool managed_only, bool auto_sync,
    utils::Logger logger, std::string group_owner,
    std::optional<ownership::CorruptFeatureOwnership> record,
    std::optional<std::string> feature_owner, std::shared_ptr<CallbackQueue> queue)
    : ActionGenerator(group_id, server_id, managed_only, auto_sync, std::move(logger)),
      group_owner_(std::move(group_owner)),
      record_(std::move(record)),
      feature_owner_(std::move(feature_owner)),
      queue_(std::move(queue)) {
    if (feature_owner_ && feature_owner_->empty()) feature_owner_.reset();
}

ownership::CorruptFeatureOwnership
UserFeatureOwnershipSyncActionsGenerator::create_corrupt_feature_owner_db_record() const {
    ownership::CorruptFeatureOwnership row;
    row.server_id = server_id_;
    row.featureType_id = ownership::USER_MANAGEMENT_FEATURE_ID;
    return row;
}

ActionSequence
UserFeatureOwnershipSyncActionsGenerator::get_user_management_feature_ownership_actions() {
    constexpr auto kFeature =
        static_cast<std::int32_t>(ownership::ZQAPI_FeatureOwnership::UserManagement);
    constexpr auto kCreate = static_cast<int>(DatabaseActionType::create);
    constexpr auto kDelete = static_cast<int>(DatabaseActionType::remove);
    const bool marked = record_ && record_->syncWithServer.has_value();
    const bool ours = feature_owner_ && *feature_owner_ == group_owner_;
    const bool foreign = feature_owner_ && !ours;
    const bool take_mode = managed_only_ && auto_sync_;
    if (foreign) {
        if (!record_) {
            add_action_to_list(kCreate, create_corrupt_feature_owner_db_record());
        } else if (marked) {
            // The record stays until a later pass reads the outcome from the recorder.
            if (take_mode) {
                ActionPair pair = get_feature_ownership_action(server_id_, queue_, group_owner_,
                                                               OwnershipAction::Take, kFeature);
                co_yield std::move(pair);
            } else {
                ActionPair pair = get_feature_ownership_action(
                    server_id_, queue_, *feature_owner_, OwnershipAction::Relinquish, kFeature);
                co_yield std::move(pair);
            }
        }
    } else {
        if (record_) add_action_to_list(kDelete, *record_);
        if (take_mode && !feature_owner_) {
            ActionPair pair = get_feature_ownership_action(server_id_, queue_, group_owner_,
                                                           OwnershipAction::Take, kFeature);
            co_yield std::move(pair);
        }
        if (!take_mode && ours) {
            ActionPair pair = get_feature_ownership_action(server_id_, queue_, group_owner_,
                                                           OwnershipAction::Relinquish, kFeature);
            co_yield std::move(pair);
        }
    }
    auto batched = send_database_actions();
    while (auto pair = batched.next()) co_yield std::move(*pair);
}

}  // namespace kestrane::importerlibs::sync
