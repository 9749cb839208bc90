// Who owns a recorder's user-management feature and which of its single users and user groups
// the enterprise group holds: the decisions of one pass, the take and relinquish operations on
// the recorder with their outcomes, and the release of everything the group holds on a recorder
// that left it.
//
// The decisions run on the thread of the pass. The recorder operations (server pairs) run on
// the importer's polling thread with its connection map; each that reaches the recorder posts
// one callback on the queue it was given, whose pairs the driver carries out on its own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/sync/actions.hpp"
#include "ownership/models.hpp"
#include "server/sync_data.hpp"

namespace kestrane::importerlibs::sync {

using ownership::OwnershipAction;

// The recorder's library handle for the server when it is served here and connected; null
// otherwise (no recorder call is made then).
ZqApi* connected_handle(ConnectionMap& connections, std::int64_t server_id);

// Take or relinquish of a feature (its ZQAPI_FeatureOwnership number) under `owner`. The
// callback deletes the record (when given and saved) on code 0 and logs any other code but -2.
ActionPair get_feature_ownership_action(
    std::int64_t server_id, std::shared_ptr<CallbackQueue> queue, std::string owner,
    OwnershipAction action, std::int32_t feature,
    std::optional<ownership::CorruptFeatureOwnership> record = {});
// The same for one user by name.
ActionPair get_user_ownership_action(std::int64_t server_id, std::shared_ptr<CallbackQueue> queue,
                                     std::string owner, OwnershipAction action,
                                     std::string user_name,
                                     std::optional<server::CorruptUserRow> record = {});
// The same for one user group by name (its guid is looked up on the recorder first).
ActionPair get_userrole_ownership_action(std::int64_t server_id,
                                         std::shared_ptr<CallbackQueue> queue, std::string owner,
                                         OwnershipAction action, std::string userrole_name,
                                         std::optional<organization::CorruptUserRole> record = {});
// Relinquishes everything held under `owner` on a connected recorder; posts no callback.
ActionPair create_relinquish_ownership_for_owner(std::int64_t server_id, std::string owner,
                                                 utils::Logger logger);

// The outcomes the callbacks above yield, given the recorder's code: on 0 the deletion of a
// given saved record, else one log line unless the code is -2.
ActionSequence feature_ownership_outcome(std::int32_t code, std::int64_t server_id,
                                         std::string owner, OwnershipAction action,
                                         std::int32_t feature,
                                         std::optional<ownership::CorruptFeatureOwnership> record);
ActionSequence user_ownership_outcome(std::int32_t code, std::int64_t server_id, std::string owner,
                                      OwnershipAction action, std::string user_name,
                                      std::optional<server::CorruptUserRow> record);
ActionSequence userrole_ownership_outcome(std::int32_t code, std::int64_t server_id,
                                          std::string owner, OwnershipAction action,
                                          std::string userrole_name,
                                          std::optional<organization::CorruptUserRole> record);

// The item action makers' common shape (server id, queue, owner, action, item name).
using ItemOwnershipActionMaker = std::function<ActionPair(
    std::int64_t, std::shared_ptr<CallbackQueue>, std::string, OwnershipAction, std::string)>;
ItemOwnershipActionMaker user_ownership_action_maker();
ItemOwnershipActionMaker userrole_ownership_action_maker();

// The owner of an item as the recorder reports it: a user's "owner" attribute, a group's owner.
std::optional<std::string> item_owner(const nlohmann::json& user_attributes);
std::optional<std::string> item_owner(const CustomServerGroup& recorder_group);

// Item ownership pairs for one server: for each item on the recorder, in AutoResolve a free
// managed item is taken as the group; otherwise (another mode, or an unmanaged item) an item
// the group holds is relinquished. Items absent from the recorder are passed over. The caller
// checks beforehand that the group may change item ownership (may_change_item_ownership).
// Both maps must outlive the sequence.
template <class Items, class Managed>
ActionSequence get_ownership_actions_for_settings(std::int64_t server_id, bool managed_only,
                                                  bool auto_sync, std::string group_owner,
                                                  ItemOwnershipActionMaker make, const Items& items,
                                                  const Managed& managed,
                                                  std::shared_ptr<CallbackQueue> queue) {
    const bool auto_resolve = auto_sync && !managed_only;
    auto walk = zip_dict_with_list_of_tuples(items, managed);
    while (auto triple = walk.next()) {
        const auto& [name, on_recorder, managed_item] = *triple;
        if (!on_recorder) continue;
        const std::optional<std::string> owner = item_owner(*on_recorder);
        const bool owned = owner && !owner->empty();
        if (auto_resolve && managed_item) {
            if (!owned) co_yield make(server_id, queue, group_owner, OwnershipAction::Take, name);
        } else if (owned && *owner == group_owner) {
            co_yield make(server_id, queue, group_owner, OwnershipAction::Relinquish, name);
        }
    }
}

// The user-management feature of one recorder in one pass, and the batched writes of its
// conflict record.
class UserFeatureOwnershipSyncActionsGenerator : public ActionGenerator {
  public:
    // `record`: the server's first conflict record of the user-management feature, if any;
    // `feature_owner`: its owner as the recorder reported it (nothing when free).
    UserFeatureOwnershipSyncActionsGenerator(
        std::int64_t group_id, std::int64_t server_id, bool managed_only, bool auto_sync,
        utils::Logger logger, std::string group_owner,
        std::optional<ownership::CorruptFeatureOwnership> record,
        std::optional<std::string> feature_owner, std::shared_ptr<CallbackQueue> queue);

    // The feature pair (if any) and then the batched database pairs. The generator must
    // outlive the sequence.
    ActionSequence get_user_management_feature_ownership_actions();

    // A new unsaved record of the user-management feature for this server.
    ownership::CorruptFeatureOwnership create_corrupt_feature_owner_db_record() const;

  private:
    std::string group_owner_;
    std::optional<ownership::CorruptFeatureOwnership> record_;
    std::optional<std::string> feature_owner_;
    std::shared_ptr<CallbackQueue> queue_;
};

// The server's first conflict record of the user-management feature.
std::optional<ownership::CorruptFeatureOwnership> user_management_record(
    const std::vector<ownership::CorruptFeatureOwnership>& rows);

}  // namespace kestrane::importerlibs::sync
