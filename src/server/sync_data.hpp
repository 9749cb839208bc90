// The inputs of one user, role and ownership synchronisation run with the recorders: built by
// the importer's synchronisation driver, read by its engine.
//
// The records are templates over the importer's role container (one user role as the
// synchronisation compares it across recorders) and over the callbacks its recorder operations
// post, so that this module does not depend on the importer.
//
// Records are plain values used by one thread. The shared callback queue is safe across
// threads. The previous server lists are shared by the whole process and have no lock: one
// thread runs the synchronisation passes, one at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "domain/models.hpp"
#include "messaging/process_queues.hpp"
#include "organization/models.hpp"
#include "organization/user_records.hpp"
#include "ownership/models.hpp"

namespace kestrane::server {

// A managed user of a group: an enterprise user or a directory-group association.
using ManagedUser = std::variant<organization::EnterpriseUser, domain::DomainGroupEnterpriseGroup>;

// One enterprise group to synchronise.
template <class RoleContainer>
struct GroupAttributes {
    std::int64_t id = 0;
    std::vector<std::int64_t> server_ids;
    bool managed_only = false;
    bool auto_sync = false;
    std::vector<RoleContainer> userroles;
    std::vector<ManagedUser> managed_users;
    std::map<std::string, organization::UserRole> user_userroles;
    std::vector<domain::DomainGroupEnterpriseGroup> managed_associations;
};

// A user conflict row: of an enterprise user or of a directory-group association.
using CorruptUserRow = std::variant<organization::CorruptManagedServerUser,
                                    organization::CorruptManagedServerDomainUser>;
// A user conflict row with the uuid of its managing user (absent for directory associations).
struct CorruptUserInstance {
    CorruptUserRow row;
    std::optional<std::string> managed_by_uuid;
};
// A managed role's link to a server with the role's name.
struct ServerUserRoleLink {
    organization::ServerUserRole row;
    std::string userRole_name;
};
// A role conflict row with the name of its managed role.
struct CorruptUserRoleInstance {
    organization::CorruptUserRole row;
    std::string managed_by_name;
};

// What the recorders and the database hold about users, per server identifier.
struct UserSyncData {
    // Recorder user name -> the user's attributes as read from the recorder.
    std::map<std::int64_t, std::map<std::string, nlohmann::json>> server_id_to_user_name_attribute;
    std::map<std::int64_t, std::vector<organization::UnmanagedServerUser>>
        server_id_to_unmanaged_instance;
    std::map<std::string, std::string> managed_user_name_to_domain_user_guid;
    // Enterprise user name -> his recorder password in clear (from his vault text).
    std::map<std::string, std::string> managed_user_name_to_clear_password;
    // Enterprise users whose password has expired under the password policy.
    std::set<std::string> expired_password_user_names;
    // The recorder password every directory-group association shares.
    std::string association_clear_password;
    std::map<std::int64_t, std::vector<CorruptUserInstance>> server_id_to_corrupt_instance;
    std::map<std::int64_t, std::vector<ServerUserRoleLink>> db_server_id_to_server_user_role;
};

// What they hold about roles, per server identifier.
template <class RoleContainer>
struct UserRoleSyncData {
    // Role name -> the recorder's group.
    std::map<std::int64_t, std::map<std::string, RoleContainer>>
        server_id_to_userrole_name_attribute;
    // Role name -> an unmanaged role linked to the server.
    std::map<std::int64_t, std::map<std::string, RoleContainer>>
        server_id_to_unmanaged_custom_group;
    std::map<std::int64_t, std::vector<CorruptUserRoleInstance>>
        server_id_to_corrupt_managed_userrole_instance;
};

// What they hold about feature ownership, per server identifier.
struct OwnershipSyncData {
    // Feature -> owner name as the recorder reports it.
    std::map<std::int64_t, std::map<ownership::ZQAPI_FeatureOwnership, std::string>>
        server_id_to_feature_ownership_attributes;
    std::map<std::int64_t, std::vector<ownership::CorruptFeatureOwnership>>
        server_id_to_corrupt_ownership;
};

// The server lists of the previous synchronisation pass, by group identifier: one map for the
// whole process, empty at start. A group met for the first time counts as unchanged.
std::map<std::int64_t, std::vector<std::int64_t>>& previous_group_id_to_server_id_list();

// The whole input of one synchronisation run. `Callback` is what the recorder operations post
// on the queue when they are done.
template <class RoleContainer, class Callback>
struct UserManagementSyncData {
    using CallbackQueue = messaging::MeasuredQueue<Callback>;

    std::vector<GroupAttributes<RoleContainer>> group_info;
    UserSyncData users;
    UserRoleSyncData<RoleContainer> userroles;
    OwnershipSyncData ownership;
    // Where the recorder operations report back; the one queue of the type unless another is
    // given.
    std::shared_ptr<CallbackQueue> server_callback_queue = shared_queue();

    // The queue every instance shares, created once for the type.
    static std::shared_ptr<CallbackQueue> shared_queue() {
        static const std::shared_ptr<CallbackQueue> q = std::make_shared<CallbackQueue>();
        return q;
    }
    // The process-wide previous server lists.
    static std::map<std::int64_t, std::vector<std::int64_t>>&
    previous_group_id_to_server_id_list() {
        return server::previous_group_id_to_server_id_list();
    }
};

}  // namespace kestrane::server
