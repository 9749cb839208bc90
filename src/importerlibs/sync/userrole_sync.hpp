// The user roles of one recorder in one pass: which managed roles the recorder lacks, the
// recorder's guid of each managed role, the roles the recorder holds that the system does not
// manage, and the managed roles that differ there (pushed to the recorder or recorded as a
// conflict), with the outcome of each push.
//
// The decisions run on the thread of the pass and read nothing from the database but the
// link row that update_or_create_db_serveruserrole gets or creates. The role push runs on the
// importer's polling thread; when it reaches the recorder it posts one callback on its queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "importerlibs/sync/actions.hpp"
#include "importerlibs/sync/sync_manager.hpp"
#include "server/sync_data.hpp"

namespace kestrane::importerlibs::sync {

// What the generator hands to others: the writer that turns a recorder's role into database
// rows (database-side container, recorder-side container, server id) and the removal of a
// role's rows for one recorder. Each returns the database operation, run later by the driver.
struct UserroleWriters {
    std::function<DbOperation(const CustomServerGroup&, const CustomServerGroup&, std::int64_t)>
        write;
    std::function<DbOperation(const CustomServerGroup&, std::int64_t)> remove;
    // Sets the guid of the link row (server, role), getting or creating the row at once; an
    // empty operation when the row already holds that guid. Defaults to
    // update_or_create_db_serveruserrole.
    std::function<DbOperation(std::int64_t, std::int64_t, const std::optional<std::string>&)>
        link_guid;
};

// Gets or creates the link row of (server, role) now; the operation returned sets its guid and
// saves it, or is empty when the guid is already equal. Throws on a database error.
DbOperation update_or_create_db_serveruserrole(std::int64_t server_id, std::int64_t userrole_id,
                                               const std::optional<std::string>& guid);

// For each recorder role whose name is managed, in the recorder map's order, the managed
// container's conflicts against it (get_conflicts); only the non-empty maps. Guids known on one
// side only are copied to the other, as get_conflicts does.
std::vector<std::pair<std::string, nlohmann::json>> find_userrole_conflicts(
    std::map<std::string, CustomServerGroup>& recorder_roles,
    std::map<std::string, CustomServerGroup>& managed_roles, const std::string& group_owner);

// What a role push yields once the recorder answered: true deletes the given saved record;
// false or nothing (user or group not on the recorder) logs the failure and, without a record,
// saves a new conflict record (not missing).
ActionSequence userrole_push_outcome(std::optional<bool> result, std::int64_t server_id,
                                     std::string username, std::string userrole_name,
                                     std::int64_t managed_role_id, std::string owner,
                                     std::optional<organization::CorruptUserRole> record);

// Writes the managed role to a connected recorder through one of its users, then posts the
// outcome above. A recorder not served or not connected gets no call and no callback.
ActionPair update_userrole_on_server(std::int64_t server_id, std::shared_ptr<CallbackQueue> queue,
                                     std::string username, std::string userrole_name,
                                     CustomServerGroup managed, std::string owner,
                                     std::optional<organization::CorruptUserRole> record,
                                     nlohmann::json conflicts);

class UserroleSyncActionsGenerator : public ActionGenerator {
  public:
    struct Inputs {
        // Role name -> recorder-side container (what the recorder reported).
        std::map<std::string, CustomServerGroup>* recorder_roles = nullptr;
        // Role name -> managed container of the group.
        std::map<std::string, CustomServerGroup>* managed_roles = nullptr;
        // The names of the managed roles in the group's order.
        std::vector<std::string> managed_order;
        // Role name -> unmanaged container linked to the recorder.
        std::map<std::string, CustomServerGroup>* unmanaged_roles = nullptr;
        std::vector<server::CorruptUserRoleInstance> records;
        // Role name -> the recorder users holding it, in the recorder's user order.
        std::map<std::string, std::vector<std::string>> role_users;
        // (server id, managed role id) -> the stored guid of the link row.
        std::map<std::pair<std::int64_t, std::int64_t>, std::optional<std::string>> link_guids;
    };

    // The maps behind the pointers must outlive every sequence of this generator.
    UserroleSyncActionsGenerator(std::int64_t group_id, std::int64_t server_id, bool managed_only,
                                 bool auto_sync, utils::Logger logger, std::string group_owner,
                                 Inputs inputs, UserroleWriters writers,
                                 std::shared_ptr<CallbackQueue> queue);

    // The pairs of the recorder's roles in order: managed roles absent from the recorder, link
    // guids and first device permissions, roles the system does not manage, conflicts of the
    // managed roles, then the batched database pairs. The generator must outlive the sequence;
    // an error of the link row's database call ends the sequence there.
    ActionSequence get_userrole_sync_actions();

    // The operation that saves a conflict record or writes the recorder's role for a container.
    DbOperation update_or_create_userrole(const organization::CorruptUserRole& record) const;
    DbOperation update_or_create_userrole(const CustomServerGroup& db_side,
                                          const CustomServerGroup& recorder_side) const;
    // The operation that deletes a conflict record, or a container's rows for this recorder.
    DbOperation delete_db_userrole_instance(const organization::CorruptUserRole& record) const;
    DbOperation delete_db_userrole_instance(const CustomServerGroup& container) const;

  private:
    ActionSequence absent_managed_roles();
    ActionSequence link_guids_and_first_permissions();
    ActionSequence unmanaged_roles();
    ActionSequence managed_role_conflicts();
    organization::CorruptUserRole new_record(std::int64_t managed_role_id, bool missing,
                                             bool bad_permission) const;

    std::string group_owner_;
    Inputs in_;
    UserroleWriters writers_;
    std::shared_ptr<CallbackQueue> queue_;
    // Managed roles whose first device permissions this pass takes from the recorder.
    std::set<std::string> first_read_;
    // Marked missing-role records whose role is on the recorder again, by role name: they are
    // compared and pushed like marked records of a differing role.
    std::map<std::string, organization::CorruptUserRole> arrived_;
};

// The engine's user-role stage: the generator above over the server the pass is at, with the
// group's roles in their order, the recorder users' role names and the stored link guids.
// Writers left empty are the database's own (write_userrole, remove_userrole,
// update_or_create_db_serveruserrole).
PassStage userrole_sync_stage(UserroleWriters writers = {});

}  // namespace kestrane::importerlibs::sync
