// The users of one recorder in one pass: managed users the recorder lacks (created there or
// recorded as missing), users the recorder holds that the system does not manage (recorded, or
// removed from the recorder in AutoResolveAndRemove), and managed users whose role, role guid,
// password or settings differ there (written to the recorder or recorded as a conflict), with
// the outcome of each recorder operation.
//
// The decisions run on the thread of the pass and read nothing from the database. The
// recorder operations run on the importer's polling thread; each that reaches a connected
// recorder posts one callback on its queue. "Admin" (in any letter case) is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "importerlibs/sync/actions.hpp"
#include "importerlibs/sync/sync_manager.hpp"
#include "server/sync_data.hpp"
#include "vault/credentials.hpp"

namespace kestrane::importerlibs::sync {

// Recorder settings words the synchronisation writes.
inline constexpr std::int32_t USER_SETTINGS_NOTHING = 0;
inline constexpr std::int32_t USER_SETTINGS_MUST_CHANGE_PASSWORD = 2;

// What the user decisions share: the group's mode and owner name, the expected role of each
// managed user (by recorder user name), the stored guid of each managed role name on this
// recorder, the managed roles, and the vault keys the stored passwords were written with.
struct UserSyncContext {
    std::int64_t server_id = 0;
    bool managed_only = false;
    bool auto_sync = false;
    std::string group_owner;
    std::map<std::string, organization::UserRole> user_userroles;
    std::map<std::string, std::optional<std::string>> role_guids;
    const std::map<std::string, CustomServerGroup>* managed_roles = nullptr;
    vault::VaultKeys keys;
    utils::Logger logger;

    // The expected role's name of the managed user; empty when the group gives him none.
    std::string expected_role_name(const ManagedUserEntry& user) const;
    // The stored guid of a role name on this recorder; nothing for a name without a link.
    std::optional<std::string> stored_guid(const std::string& role_name) const;
};

// Whether the managed user logs in through the directory (an association or a Domain user).
bool is_ldap_user(const ManagedUserEntry& user);
// The stored vault text of his recorder password (empty for an association).
std::string managed_vault_text(const ManagedUserEntry& user);
// Not a directory user, and force_password_change set or his password expired.
bool must_change_password(const ManagedUserEntry& user);
// The settings word the recorder should hold for him.
std::int32_t expected_settings(const ManagedUserEntry& user);

// The recorder's credential of a user as the engine reads it ("password": text or a record).
vault::RecorderCredential recorder_credential(const nlohmann::json& attributes);
// Bad when the recorder does not say "isLdap" and its credential differs from the vault text.
bool check_password(const nlohmann::json& attributes, const std::string& vault_text,
                    const UserSyncContext& context);

// How a managed user present on the recorder differs from the managed definition.
struct UserDifferences {
    bool role = false;
    bool password = false;
    bool settings = false;
    bool ownership = false;
    bool any_but_ownership() const { return role || password || settings; }
};
UserDifferences find_user_differences(const nlohmann::json& attributes,
                                      const ManagedUserEntry& user, const UserSyncContext& context);

// A new unsaved conflict row for a managed user present on the recorder: a directory-group
// association that the recorder reports as a directory user gets the association kind, any
// other the enterprise kind with its bad password and the given bad settings.
server::CorruptUserRow create_corrupt_user_db_record(const UserSyncContext& context,
                                                     const nlohmann::json& attributes,
                                                     const ManagedUserEntry& user,
                                                     bool bad_settings);
// A new unsaved missing-user row of the user's kind, naming his expected role.
server::CorruptUserRow create_missing_user_db_record(const UserSyncContext& context,
                                                     const ManagedUserEntry& user);
// Brings the row's fields to what was found; the (db, save) pair when one changed, else
// nothing.
std::optional<ActionPair> update_corrupt_user_db_record(
    std::int64_t server_id, const nlohmann::json& attributes, bool bad_password, bool bad_role,
    bool bad_ownership, server::CorruptUserRow row, bool bad_settings);
// (db, save of a new unmanaged row) for a recorder user, holding the vault text of his
// credential and the managed role of his role name; without attributes an info line, with a
// credential whose salt or verifier is not hexadecimal a warning line.
ActionPair create_unmanaged_user_db_record(
    std::int64_t server_id, const std::string& name, const nlohmann::json* attributes,
    const std::map<std::string, CustomServerGroup>& managed_roles, const vault::VaultKeys& keys,
    const utils::Logger& logger);

// Recorder operations. Each runs on the polling thread and, when the recorder is connected,
// posts its outcome on the queue; a recorder not served or not connected gets no call and no
// callback.
//
// Creates the managed user; success deletes the given saved row, failure logs a warning and,
// without a row, records him as missing (with a row nothing: it is tried again next pass).
ActionPair create_user_on_server(const UserSyncContext& context, const ManagedUserEntry& user,
                                 std::shared_ptr<CallbackQueue> queue, std::string owner,
                                 std::optional<server::CorruptUserRow> record,
                                 std::optional<std::string> role_guid);
// Writes the managed user over the recorder's copy (password as the recorder keeps it);
// success deletes the given saved row, failure logs a warning and records the conflict anew
// (without a row) or deletes the row (so that the next pass records it afresh, unmarked).
ActionPair update_user_on_server(const UserSyncContext& context, const ManagedUserEntry& user,
                                 std::shared_ptr<CallbackQueue> queue,
                                 std::optional<server::CorruptUserRow> record,
                                 nlohmann::json attributes, std::optional<std::string> role_guid);
// Deletes a user the system does not manage; code 0 deletes the given saved row, another code
// logs an info line (not for the default admin) and, without a row, yields the maker's pair.
ActionPair delete_user_on_server(std::int64_t server_id, std::string user_name,
                                 std::shared_ptr<CallbackQueue> queue, std::string owner,
                                 std::optional<organization::UnmanagedServerUser> record,
                                 std::function<ActionPair()> on_failure);

// The outcomes the operations above post, given the recorder's answer.
ActionSequence user_create_outcome(bool ok, UserSyncContext context, ManagedUserEntry user,
                                   std::string owner, std::optional<server::CorruptUserRow> record);
ActionSequence user_update_outcome(bool ok, UserSyncContext context, ManagedUserEntry user,
                                   std::optional<server::CorruptUserRow> record,
                                   nlohmann::json attributes);
ActionSequence user_delete_outcome(std::int32_t code, std::int64_t server_id, std::string user_name,
                                   std::string owner,
                                   std::optional<organization::UnmanagedServerUser> record,
                                   std::function<ActionPair()> on_failure);

class UserSyncGenerator : public ActionGenerator {
  public:
    struct Inputs {
        // Recorder user name -> attributes as the recorder reported them.
        const std::map<std::string, nlohmann::json>* recorder_users = nullptr;
        // Recorder user name -> managed user.
        const std::map<std::string, ManagedUserEntry>* managed_users = nullptr;
        // User name -> unmanaged row of this recorder.
        std::map<std::string, organization::UnmanagedServerUser> unmanaged;
        // The managing user's recorder user name -> his conflict row on this recorder.
        std::map<std::string, UserConflictEntry> conflicts;
    };

    // The maps behind the pointers (and the context's role map) must outlive every sequence.
    UserSyncGenerator(std::int64_t group_id, UserSyncContext context, Inputs inputs,
                      std::shared_ptr<CallbackQueue> queue);

    // The pairs of the recorder's users in order: managed users absent from the recorder,
    // users the system does not manage, managed users that differ, then the batched database
    // pairs. The generator must outlive the sequence.
    ActionSequence get_user_sync_actions();

  private:
    void classify();
    ActionSequence absent_managed_users();
    ActionSequence unmanaged_users();
    ActionSequence differing_managed_users();
    ActionSequence discover(const ManagedUserEntry& user, const nlohmann::json& attributes,
                            const UserConflictEntry* record);
    void add_row(DatabaseActionType kind, const server::CorruptUserRow& row);
    // AutoResolveAndRemove: users the system does not manage are deleted from the recorder
    // (a group that sets managedOnly without autoSync writes nothing to its recorders).
    bool removes_unmanaged() const { return auto_sync_ && managed_only_; }

    UserSyncContext context_;
    Inputs in_;
    std::shared_ptr<CallbackQueue> queue_;
    std::map<std::string, const ManagedUserEntry*> absent_;
    std::map<std::string, const nlohmann::json*> unmanaged_;
    std::map<std::string, std::pair<const ManagedUserEntry*, const nlohmann::json*>> differing_;
    // Conflict rows already put into the delete batch (by the managing user's recorder name).
    std::set<std::string> deleted_;
};

struct UserSyncOptions {
    // The keys the stored recorder passwords were written with; the installation's when empty.
    std::optional<vault::VaultKeys> keys;
};
// The engine's user stage: the generator above over the server the pass is at.
PassStage user_sync_stage(UserSyncOptions options = {});

}  // namespace kestrane::importerlibs::sync
