// The privilege synchronisation engine: one pass over every enterprise group of a
// synchronisation input compares what the database holds with what each of the group's
// recorders reported and yields the action pairs that bring them in step. It decides and
// leaves nearly all doing to its caller (the driver): database writes, recorder operations and
// log lines are pairs. The pass order per server is fixed here; the kinds of work that compare
// users and user roles plug into it through set_user_actions and set_userrole_actions.
//
// Not thread-safe and not re-entrant: one thread of the process runs passes, one at a time
// (the previous server lists of the input are shared by the process without a lock). One
// engine may run any number of passes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "domain/models.hpp"
#include "importerlibs/sync/actions.hpp"
#include "importerlibs/sync/ownership_sync.hpp"
#include "server/sync_data.hpp"

namespace kestrane::importerlibs::sync {

using Group = server::GroupAttributes<CustomServerGroup>;

// A managed user of the current group with the name it has on the recorders: the directory
// user's guid for a directory user, the user name otherwise; a directory-group association's
// directory group guid.
struct ManagedUserEntry {
    server::ManagedUser user;
    std::optional<std::string> domain_uuid;  // enterprise users only
    std::string recorder_name;
    std::string clear_password;     // his recorder password in clear
    bool password_expired = false;  // enterprise users: by the password policy
};

// A user conflict row of the current server with its managing user.
struct UserConflictEntry {
    server::CorruptUserRow row;
    ManagedUserEntry managed_by;
};

// What the pass holds for the server it is at. The pointers reach into the input.
struct ServerPassState {
    std::int64_t server_id = 0;
    std::optional<std::string> user_management_owner;
    const std::map<std::string, nlohmann::json>* users = nullptr;
    std::map<std::string, CustomServerGroup>* roles = nullptr;
    std::map<std::string, ManagedUserEntry> managed_users;    // by recorder user name
    std::map<std::string, UserConflictEntry> user_conflicts;  // by the managing user's name
    const std::vector<server::ServerUserRoleLink>* links = nullptr;
};

class SyncManager;
// A kind of work that runs for each server of a group at its place in the pass order.
using PassStage =
    std::function<ActionSequence(SyncManager&, SyncData&, const Group&, ServerPassState&)>;

// What the engine reaches outside itself; tests replace them.
struct SyncSeams {
    OwnerNameFn owner_name = default_owner_name_fn();
    // The recorder name of a directory-group association (its directory group's guid).
    std::function<std::optional<std::string>(const domain::DomainGroupEnterpriseGroup&)>
        association_name;
    // Deletes at once every user conflict row of the enterprise user with that uuid, or of
    // the association with that id.
    std::function<void(const std::string&)> delete_user_conflicts;
    std::function<void(std::int64_t)> delete_association_conflicts;
};
SyncSeams default_sync_seams();

class SyncManager {
  public:
    explicit SyncManager(utils::Logger logger = nullptr, SyncSeams seams = default_sync_seams());

    // One pass over every group of `data`, lazily: database reads and writes of the engine
    // happen while the sequence is pulled. `data` and the engine must outlive the sequence.
    // Throws std::runtime_error("KTR_OWNERSHIP_GUID cannot be None") at the first pull when the
    // installation has no owner name; an error of a database call ends the sequence there.
    ActionSequence run_sync(SyncData& data);

    // The user actions (after the user ownership actions) and the user-role actions (after
    // the user-group ownership actions) of each server; none until set.
    void set_user_actions(PassStage stage) { user_actions_ = std::move(stage); }
    void set_userrole_actions(PassStage stage) { userrole_actions_ = std::move(stage); }

    const utils::Logger& logger() const { return logger_; }
    // The current group's owner name and its managed roles by name (valid during a pass).
    const std::string& group_owner() const { return group_owner_; }
    std::map<std::string, CustomServerGroup>& managed_roles() { return managed_roles_; }

    // The servers of `data` that every per-server map holds.
    static std::set<std::int64_t> servers_to_sync(const SyncData& data);

  private:
    ActionSequence release_servers_that_left(SyncData& data, const Group& group);
    ActionSequence server_pass(SyncData& data, const Group& group, std::int64_t server_id);
    void prepare_managed_users(SyncData& data, const Group& group, ServerPassState& state);
    ManagedUserEntry managed_entry(const server::ManagedUser& user,
                                   const server::UserSyncData& users) const;

    utils::Logger logger_;
    SyncSeams seams_;
    PassStage user_actions_;
    PassStage userrole_actions_;
    std::string group_owner_;
    std::map<std::string, CustomServerGroup> managed_roles_;
};

// ---- queries for the driver (run inside the database query runner) ----

// The group's live editable roles, with their group, memberships, link rows, custom
// permission rows (with server, role and role group) and device permission rows with their
// devices fetched ahead.
std::vector<organization::UserRole> get_db_userroles_for_group_id(std::int64_t group_id);
// The custom permission rows matching `filter` (lookup -> value) whose role is not removed,
// with role, server and role group, device permission rows with devices and the role's link
// rows fetched ahead.
// A filter value: one value, or a list for an "__in" lookup.
using FilterValue = std::variant<framework::db::Value, std::vector<framework::db::Value>>;
std::vector<organization::CustomPermission> get_db_custom_permissions(
    std::map<std::string, FilterValue> filter);

}  // namespace kestrane::importerlibs::sync
