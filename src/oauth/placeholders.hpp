// Placeholder users of provider-group associations with a custom role.
//
// A role reaches a recorder as a user group only through a user who holds it there, and only
// identity-provider users may hold a custom role: without a stand-in its user group would never
// exist on the recorders, and the provider's role mapping would point at nothing. So every
// association whose role is custom keeps an inactive enterprise user, named after the
// association's provider group with "__group" appended, who holds the role in the association's
// group; the recorder user synchronisation then carries the role to that group's recorders.
//
// These steps run on an importer thread as part of the push of the identity-provider settings:
// self-heal and orphan clean-up once per push action before any recorder call, ensure in its
// role step. Several importer processes run them at once over the same rows, so membership
// reconciliation locks the association's row and the clean-up locks all its candidates with one
// query (see the functions).
//
// A PlaceholderUsers is made per action and used by one thread; it holds no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "oauth/models.hpp"
#include "organization/models.hpp"
#include "organization/services.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

// The six built-in recorder role names, compared exactly (case included); any other role name
// is a custom role.
const std::vector<std::string>& _STANDARD_ZQ_ROLES();
inline constexpr const char* _KN_ROLE_PLACEHOLDER_SUFFIX = "__group";

bool is_custom_role_name(const std::string& role_name);
// The placeholder user name of an association: its provider group followed by "__group".
std::string placeholder_username(const OAuthGroupAssociation& association);

// An association with its role as read with it (nothing when it has none).
struct AssociationWithRole {
    OAuthGroupAssociation association;
    std::optional<organization::UserRole> role;

    bool is_custom() const { return role && is_custom_role_name(role->name); }
};

// Every association in identifier order with its role (two statements).
std::vector<AssociationWithRole> associations_with_roles(db::Database& d = db::Database::get());

// The importer's database runner: runs the operation with the runtime's retries; false when the
// retrying layer gave no result. Any importer RunDbQuery is one.
using RunDbQuery = std::function<bool(const std::function<void()>&)>;

// How removal requests reach the importers when no other way is given: the listener addresses
// of the site table of `d` and the installation secret of the site folder (read when called;
// throws vault::SecretError when the secret file is unsafe or cannot be written).
organization::ImporterMessaging default_importer_messaging(db::Database& d = db::Database::get());

class PlaceholderUsers {
  public:
    // `messaging`: how removal requests reach the importers; nothing: default_importer_messaging
    // of `d`, built when the first removal request is sent.
    PlaceholderUsers(RunDbQuery run_db_query, utils::Logger logger,
                     std::optional<organization::ImporterMessaging> messaging = std::nullopt,
                     db::Database& d = db::Database::get());

    // Ensures the placeholder of every custom association among `associations` whose
    // placeholder is missing (no live, inactive, enterprise-type user of its name). In the
    // steady state one query. Failures are logged per association (ensure) and not raised.
    void self_heal(const std::vector<AssociationWithRole>& associations) const;

    // Makes the association's placeholder exist as described above: an association without a
    // role needs none (true, nothing done). A user of the placeholder name without a membership
    // of the role in the group (the role or group changed) is removed first (as remove() does)
    // and made again, unless it is in the association's group without any membership at all
    // (just made by another process, which reconciles it next); a soft-deleted one is restored; one
    // that another process made at the same moment is taken as found; the memberships are then
    // reconciled. Returns false after logging when anything failed; never throws.
    bool ensure(const AssociationWithRole& association) const;

    // In one transaction that holds the association's row locked: deletes the user's
    // memberships in the association's current group with another role, keeps the one of its
    // role with the lowest identifier (deleting the duplicates) or creates it. Memberships in
    // other groups stay. Returns whether a membership was created; false as well when the
    // association is gone or has no role any more (nothing is changed then). Throws what the
    // database throws.
    bool reconcile_membership(const OAuthGroupAssociation& association,
                              const organization::EnterpriseUser& user) const;

    // Asks the importers of every recorder the placeholder is on to delete it there, then
    // deletes it for good (no soft delete). True also when there is none; false after logging
    // when anything failed; never throws.
    bool remove(const OAuthGroupAssociation& association) const;

    // Deletes for good every inactive enterprise-type user whose name ends in "__group" and is
    // not the placeholder name of a current custom association: in one transaction, with all of
    // them locked by one query, so that a second process running it at once waits and then
    // finds them gone; after the commit the removal requests of those on recorders are sent.
    // Failures are logged and not raised.
    void cleanup_orphans() const;

  private:
    void send_removal(const organization::UsersToRemove& users) const;

    RunDbQuery run_db_query_;
    utils::Logger logger_;
    mutable std::optional<organization::ImporterMessaging> messaging_;
    db::Database* db_;
};

}  // namespace kestrane::oauth
