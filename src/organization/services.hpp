// Services of the organization model that other modules call: ending a user's web sessions, the
// visible user roles, a user's recorder password, promotion of a recorder user, the recorders of
// a group, the removal of a deleted user from the recorders, and the password-change audit.
//
// The hooks below are filled at start-up by higher modules (the recorder records, the audit log)
// and read-only afterwards; the functions are safe to call from several threads.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "framework/http/session.hpp"
#include "organization/models.hpp"

namespace kestrane::vault {
class CredentialsVault;
}

namespace kestrane::organization {

// Deletes every stored web session whose logged-in user is `user`; other sessions stay.
// Returns how many went.
std::size_t remove_all_sessions_for_user(const EnterpriseUser& user,
                                         framework::http::SessionStore& sessions);
// The same for several users, reading every stored session once.
std::size_t remove_all_sessions_for_users(const std::vector<EnterpriseUser>& users,
                                          framework::http::SessionStore& sessions);

// The links (ServerUserRole rows) of roles without a group to recorders the user may see.
db::QuerySet<ServerUserRole> get_visible_unmanaged_user_roles(
    const EnterpriseUser& user, db::Database& d = db::Database::get());
// The visible managed roles (through `manager`) together with the roles of the visible
// unmanaged links.
db::QuerySet<UserRole> get_visible_user_roles(const EnterpriseUser& user,
                                              const std::string& manager = "objects",
                                              db::Database& d = db::Database::get());

// The clear text of the user's recorder password (`serverPassword`), empty when there is none
// or it does not decipher under `vault`'s keys. `vault` is left unchanged.
std::string clear_server_password(const EnterpriseUser& user, const vault::CredentialsVault& vault);

// A new enterprise user (not saved) made from a user found on a recorder, in `group_id`. A
// directory user becomes a Domain user named by its directory name, without a local password.
// Any other user keeps the recorder's vault text as `serverPassword`; its local password is the
// recorder's clear password, or, when the recorder gave none, the vault text itself, so that the
// first login with the recorder password can be checked against the vault's verifier.
EnterpriseUser get_managed_user(const UnmanagedServerUser& recorder_user, std::int64_t group_id,
                                const vault::CredentialsVault& vault);

// A recorder as the organization model needs it.
struct RecorderRef {
    std::int64_t server_id = 0;
    std::int64_t group_id = 0;
    std::int64_t importer_id = 0;  // the importer that serves the recorder
};

// What the module owning the recorder records tells the organization model. Implementations are
// safe to call from several threads.
class RecorderDirectory {
  public:
    virtual ~RecorderDirectory() = default;
    // The live recorders whose own group is one of `group_ids`.
    virtual std::vector<RecorderRef> servers_in_groups(const std::vector<std::int64_t>& group_ids,
                                                       db::Database& d) const = 0;
    // The owner name under which the system manages the users of a group on its recorders.
    virtual std::string owner_name(std::int64_t group_id) const = 0;
};
// Installs the directory (replacing any earlier one); nullptr removes it. Without one no group
// has recorders.
void set_recorder_directory(std::shared_ptr<const RecorderDirectory> directory);
std::shared_ptr<const RecorderDirectory> recorder_directory();

// The condition that narrows a record type to what a group sees: for records with a `group`,
// those of the group's subtree; for records with a `server`, those of the live recorders of the
// subtree. Throws NoVisibilityRule for other records.
db::Q group_visibility_condition(const EnterpriseGroup& group, const db::ModelMeta& meta,
                                 db::Database& d = db::Database::get());

// The rows of T visible from a group through the manager "objects", "nondeleted" or "deleted".
template <class T>
db::QuerySet<T> get_visible(const EnterpriseGroup& group, const std::string& manager = "objects",
                            db::Database& d = db::Database::get()) {
    db::QuerySet<T> qs(d);
    if (manager == "nondeleted")
        qs = qs.live();
    else if (manager == "deleted")
        qs = qs.deleted();
    else if (manager != "objects")
        throw std::invalid_argument("unknown manager " + manager);
    return qs.filter(group_visibility_condition(group, T::meta(), d));
}

// importer id -> server id -> (recorder user name, owner name) pairs.
using UsersToRemove =
    std::map<std::int64_t,
             std::map<std::int64_t, std::vector<std::pair<std::string, std::string>>>>;

// For every membership of the user and every recorder directly in that membership's group: the
// user's name with the owner name of the membership's group, by importer and recorder.
UsersToRemove get_server_users_to_remove_for_deleted_enterprise_user(
    const EnterpriseUser& user, db::Database& d = db::Database::get());

// How the removal requests reach the importers.
struct ImporterMessaging {
    // The listener address registered under a site name, or nothing.
    std::function<std::optional<std::string>(const std::string& site_name)> address_of;
    std::string secret;  // the installation secret
    int wait_ms = 1000;
};

// For every importer (the main one, id 1, included) and every recorder of it, sends the server
// action "remove_user_from_server" with {"server_id", "user_owner_list"} to the importer's
// listener; an importer without a registered address is skipped (logged). Returns the number of
// requests answered.
int request_remove_users_from_server(const UsersToRemove& users,
                                     const std::shared_ptr<spdlog::logger>& logger,
                                     const ImporterMessaging& messaging);

// The audit of password changes, filled by the audit log: (user, detail text, acting user's name
// or nothing, success).
using PasswordAuditHook =
    std::function<void(const EnterpriseUser& user, const std::string& detail,
                       const std::optional<std::string>& acting_user, bool success)>;
void set_password_audit_hook(PasswordAuditHook hook);
// Hand the change (or the failed attempt) to the audit hook; nothing happens without one.
void log_password_change(const EnterpriseUser& user, const std::string& detail,
                         const std::optional<std::string>& acting_user);
void log_password_change_failure(const EnterpriseUser& user, const std::string& detail,
                                 const std::optional<std::string>& acting_user);

}  // namespace kestrane::organization
