/*
 * Maintains an inactive enterprise user for each OAuth group mapped to a custom role, with a
 * membership that carries the role. ensure does the creating and repairing: it removes an outdated
 * user, gets or creates the current one and lets reconcile_membership settle the role. self_heal
 * calls it for custom associations whose user is missing, remove takes one user away, and
 * cleanup_orphans deletes those that no custom association accounts for. The user name is the sole
 * link between an association and its user. Database work runs in callbacks given to
 * run_db_query_, and those that collect lists clear them first.
 */
#include "oauth/placeholders.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "framework/db/locking.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/site_registry.hpp"
#include "organization/passwords.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::oauth {

namespace {

using db::Value;
using organization::EnterpriseUser;
using organization::Membership;

std::string ends_with_suffix() {
    return _KN_ROLE_PLACEHOLDER_SUFFIX;
}

// The users that may be placeholders: inactive, of the enterprise login type, named "...__group".
db::QuerySet<EnterpriseUser> placeholder_candidates(db::Database& d) {
    // The suffix alone could match a real person's account; login type and inactive state narrow
    // the set, which matters because cleanup_orphans deletes from it. ensure sets both values on
    // the users it creates.
    return db::objects<EnterpriseUser>(d)
        .filter("username__endswith", Value(ends_with_suffix()))
        .filter("authType", Value(std::int64_t{organization::AUTH_TYPES::Enterprise}))
        .filter("is_active", Value(false));
}

// The placeholder names of the current custom associations; a join of the association with its
// role that takes no lock (the role reference is nullable).
std::vector<Value> custom_placeholder_names(db::Database& d) {
    std::vector<Value> names;
    for (const auto& row : db::objects<OAuthGroupAssociation>(d)
                               .filter("userRole__isnull", Value(false))
                               .values({"oauth_group", "userRole__name"})) {
        // Values come in the order asked for: index 0 is the group, index 1 the role's name.
        const auto& role = row[1].second;
        if (db::is_null(role) || !is_custom_role_name(db::value_to_string(role))) continue;
        names.emplace_back(db::value_to_string(row[0].second) + _KN_ROLE_PLACEHOLDER_SUFFIX);
    }
    return names;
}

std::string role_name(const AssociationWithRole& a) {
    return a.role ? a.role->name : std::string();
}

}  // namespace

const std::vector<std::string>& _STANDARD_ZQ_ROLES() {
    static const std::vector<std::string> names{"Live Only",     "Full Admin",
                                                "Power User",    "Search Only",
                                                "Live + Search", "Power User (No Video)"};
    return names;
}

// The comparison is exact, so "live only" or an empty name counts as custom. Such a name gains a
// placeholder user, while "Live Only" does not.
bool is_custom_role_name(const std::string& role_name) {
    const auto& builtin = _STANDARD_ZQ_ROLES();
    return std::find(builtin.begin(), builtin.end(), role_name) == builtin.end();
}

// custom_placeholder_names builds the same text from raw columns. The two must change together, or
// cleanup_orphans would take the users made by ensure for orphans and delete them.
std::string placeholder_username(const OAuthGroupAssociation& association) {
    return association.oauth_group + _KN_ROLE_PLACEHOLDER_SUFFIX;
}

std::vector<AssociationWithRole> associations_with_roles(db::Database& d) {
    auto fetched = db::objects<OAuthGroupAssociation>(d)
                       .order_by({"id"})
                       .prefetch_related({"userRole"})
                       .fetch();
    std::vector<AssociationWithRole> out;
    out.reserve(fetched.rows.size());
    for (auto& a : fetched.rows) {
        AssociationWithRole item{a, std::nullopt};
        // The role is copied, so the result does not point into `fetched`, which ends with this
        // function. A null or unknown role leaves the item without one.
        if (const auto* role = fetched.one<organization::UserRole>("userRole", a.userRole_id))
            item.role = *role;
        out.push_back(std::move(item));
    }
    return out;
}

organization::ImporterMessaging default_importer_messaging(db::Database& d) {
    organization::ImporterMessaging m;
    // Holds a reference to `d`, so the database must outlive the returned object. Each address
    // lookup takes its own lease and gives it back on return, so no connection is held between
    // lookups.
    m.address_of = [&d](const std::string& site) {
        db::Database::Lease lease(d);
        messaging::SessionProvider sessions = [&lease]() -> soci::session& {
            return lease.session();
        };
        return messaging::get_site_address(site, sessions);
    };
    m.secret = messaging::installation_secret(settings::site_root());
    return m;
}

PlaceholderUsers::PlaceholderUsers(RunDbQuery run_db_query, utils::Logger logger,
                                   std::optional<organization::ImporterMessaging> messaging,
                                   db::Database& d)
    : run_db_query_(std::move(run_db_query)),
      logger_(std::move(logger)),
      messaging_(std::move(messaging)),
      db_(&d) {}

void PlaceholderUsers::send_removal(const organization::UsersToRemove& users) const {
    if (users.empty()) return;
    // Built at the first removal that has something to send and then kept, so the installation
    // secret is not read when there is nothing to remove. This changes the object inside a const
    // method: do not call it from two threads on one instance.
    if (!messaging_) messaging_ = default_importer_messaging(*db_);
    organization::request_remove_users_from_server(users, logger_, *messaging_);
}

void PlaceholderUsers::self_heal(const std::vector<AssociationWithRole>& associations) const {
    // Pointers into the caller's list, which must stay unchanged until the end of this method.
    std::vector<const AssociationWithRole*> custom;
    std::vector<Value> names;
    for (const auto& a : associations)
        if (a.is_custom()) {
            custom.push_back(&a);
            names.emplace_back(placeholder_username(a.association));
        }
    if (custom.empty()) return;
    std::set<std::string> present;
    try {
        run_db_query_([&] {
            // Cleared inside the callback, so that a repeated run starts from an empty set.
            present.clear();
            for (const auto& row :
                 db::nondeleted<EnterpriseUser>(*db_)
                     .filter("username__in", names)
                     .filter("authType", Value(std::int64_t{organization::AUTH_TYPES::Enterprise}))
                     .filter("is_active", Value(false))
                     .values({"username"}))
                present.insert(db::value_to_string(row[0].second));
        });
    } catch (const std::exception&) {
        utils::LogException("Error checking OAuth placeholder users", logger_);
        // A failed check says nothing about which users exist; going on with an empty set would
        // treat all of them as missing.
        return;
    }
    std::vector<const AssociationWithRole*> missing;
    for (const auto* a : custom)
        if (!present.count(placeholder_username(a->association))) missing.push_back(a);
    if (missing.empty()) return;
    utils::info(logger_,
                "Placeholder user self-heal: {missing} of {custom} custom role association(s) "
                "missing a placeholder user",
                fmt::arg("missing", missing.size()), fmt::arg("custom", custom.size()));
    // Each failure is logged inside ensure, so one bad association does not keep the rest from
    // being repaired. This pass looks at presence alone; a user with an old role is not noticed
    // here.
    for (const auto* a : missing) ensure(*a);
}

bool PlaceholderUsers::ensure(const AssociationWithRole& item) const {
    const OAuthGroupAssociation& association = item.association;
    // Without a role there is nothing to assign, which counts as success.
    if (!item.role) return true;
    const std::string username = placeholder_username(association);
    const std::string zq_role = role_name(item);
    try {
        // A placeholder made for another role or group is made again: its recorder users
        // carry the old role, and the removal takes them off the recorders. One in the
        // association's group without any membership is not outdated but half made: another
        // importer has just created it and is about to reconcile (a provider save starts every
        // importer's push at once); deleting it would fail that importer's reconciliation.
        bool outdated = false;
        run_db_query_([&] {
            auto existing =
                db::objects<EnterpriseUser>(*db_).filter("username", Value(username)).first();
            if (!existing) return;
            auto memberships = db::objects<Membership>(*db_).filter("user", Value(existing->id));
            // Take an association for group 5 and role 8. A user in group 5 with a membership for
            // role 7 is outdated; one in group 5 without memberships is not; one in group 4
            // without the matching membership is. A membership for group 5 and role 8 settles it
            // as current in each case.
            outdated = !memberships.filter("group", Value(association.group_id))
                            .filter("userRole", Value(item.role->id))
                            .exists() &&
                       (existing->group_id != association.group_id || memberships.exists());
        });
        if (outdated) {
            utils::info(logger_,
                        "Placeholder user {username} has outdated role/group, deleting and "
                        "recreating with role {zq_role}",
                        fmt::arg("username", username), fmt::arg("zq_role", zq_role));
            remove(association);
        }

        std::optional<std::pair<EnterpriseUser, bool>> got;
        const bool ran = run_db_query_([&] {
            try {
                // The lambda fills in a new user only; one found by name is returned with its
                // fields as they are.
                got = db::get_or_create<EnterpriseUser>(
                    {{"username", Value(username)}},
                    [&](EnterpriseUser& u) {
                        u.authType = organization::AUTH_TYPES::Enterprise;
                        u.is_active = false;
                        u.force_password_change = false;
                        u.group_id = association.group_id;
                        u.date_joined = db::now();
                        // Nobody logs in with it: a fresh random password that nobody is told.
                        const std::string password = utils::create_random_strong_password();
                        // The login password and the vault form in serverPassword are set from the
                        // same random text, so they agree.
                        organization::set_password(u, password);
                        vault::CredentialsVault v(vault::vault_keys(), logger_);
                        u.serverPassword = v.generate_vault_items(password);
                    },
                    *db_);
            } catch (const std::exception&) {
                // Another process made it between the read and the insert (the name is unique):
                // that one is the placeholder.
                auto made =
                    db::objects<EnterpriseUser>(*db_).filter("username", Value(username)).first();
                // With no such row the insert failed for some other reason, and the original
                // exception goes on to the outer handler.
                if (!made) throw;
                // False marks the user as found, not created: the creation message is skipped and
                // the removal mark below is looked at.
                got.emplace(std::move(*made), false);
            }
        });
        // Covers a query that was not run as well as one that left no user.
        if (!ran || !got) {
            utils::error(logger_,
                         "Failed to get or create KN enterprise placeholder user {username}",
                         fmt::arg("username", username));
            return false;
        }
        EnterpriseUser& user = got->first;
        if (got->second) {
            utils::info(logger_,
                        "Created KN enterprise placeholder user {username} for OAuth group "
                        "{oauth_group} / role {zq_role}",
                        fmt::arg("username", username),
                        fmt::arg("oauth_group", association.oauth_group),
                        fmt::arg("zq_role", zq_role));
        } else if (user.removalDate) {
            run_db_query_([&] { db::undelete(user, true, *db_); });
        }

        bool created = false;
        // Runs after the user has been stored, so for a moment the user exists without a
        // membership. That is the half made state the outdated test above spares.
        run_db_query_([&] { created = reconcile_membership(association, user); });
        if (created) {
            // The name is wanted for the log alone; if the group cannot be found, its number
            // stands in, such as "12".
            std::string group = std::to_string(association.group_id);
            run_db_query_([&] {
                if (auto g = db::objects<organization::EnterpriseGroup>(*db_)
                                 .filter("id", Value(association.group_id))
                                 .first())
                    group = g->name;
            });
            utils::info(logger_,
                        "Assigned placeholder user {username} to role {zq_role} for group {group}",
                        fmt::arg("username", username), fmt::arg("zq_role", zq_role),
                        fmt::arg("group", group));
        }
        return true;
    } catch (const std::exception&) {
        utils::LogException(
            fmt::format("Error ensuring KN enterprise placeholder user for role {}", zq_role),
            logger_);
        return false;
    }
}

bool PlaceholderUsers::reconcile_membership(const OAuthGroupAssociation& association,
                                            const EnterpriseUser& user) const {
    db::Atomic tx(*db_);
    // Memberships have no unique key on (user, group, role): the association's row lock makes a
    // second process wait here and then see the rows this one committed.
    auto locked = db::select_for_update(
        db::objects<OAuthGroupAssociation>(*db_).filter("id", Value(association.id)));
    // The association may have been deleted, or have lost its role, since the caller read it.
    // There is then nothing to assign.
    if (locked.empty() || !locked.front().userRole_id) {
        tx.commit();
        return false;
    }
    // Group and role come from the locked row, not from the argument, which may be older.
    const std::int64_t group_id = locked.front().group_id;
    const std::int64_t role_id = *locked.front().userRole_id;
    auto in_group = db::objects<Membership>(*db_)
                        .filter("user", Value(user.id))
                        .filter("group", Value(group_id));
    // Memberships for other roles in this group go first, so the user ends up with the current
    // role alone. Those in other groups are not touched.
    in_group.exclude("userRole", Value(role_id)).remove(true);
    auto kept = in_group.filter("userRole", Value(role_id)).order_by({"id"}).first();
    if (kept) {
        // Duplicates are reduced to the lowest id: of 3, 5 and 9, membership 3 stays. The false
        // returned below means that nothing was created, not that something failed.
        in_group.exclude("id", Value(kept->id)).remove(true);
        tx.commit();
        return false;
    }
    Membership m;
    m.user_id = user.id;
    m.group_id = group_id;
    m.userRole_id = role_id;
    // Saved before the commit releases the lock, so a waiting process finds this membership and
    // keeps it instead of adding another.
    db::save(m, {}, *db_);
    tx.commit();
    return true;
}

bool PlaceholderUsers::remove(const OAuthGroupAssociation& association) const {
    const std::string username = placeholder_username(association);
    try {
        std::optional<EnterpriseUser> user;
        organization::UsersToRemove on_recorders;
        run_db_query_([&] {
            user = db::objects<EnterpriseUser>(*db_).filter("username", Value(username)).first();
            // Worked out while the user still exists, because the list is derived from that user.
            on_recorders =
                user ? organization::get_server_users_to_remove_for_deleted_enterprise_user(*user,
                                                                                            *db_)
                     : organization::UsersToRemove{};
        });
        // A user who is already gone counts as success, so the call can be repeated.
        if (!user) return true;
        // The request goes out before the deletion: if it throws, the user stays in the database
        // and a later call can build the list again.
        send_removal(on_recorders);
        run_db_query_([&] { db::remove(*user, true, *db_); });
        utils::debug(logger_,
                     "Deleted KN enterprise placeholder user {username} for removed OAuth group "
                     "{oauth_group}",
                     fmt::arg("username", username),
                     fmt::arg("oauth_group", association.oauth_group));
        return true;
    } catch (const std::exception&) {
        utils::LogException(
            fmt::format("Error removing KN enterprise placeholder user for OAuth group {}",
                        association.oauth_group),
            logger_);
        return false;
    }
}

void PlaceholderUsers::cleanup_orphans() const {
    try {
        std::vector<std::pair<std::string, organization::UsersToRemove>> deleted;
        run_db_query_([&] {
            // Emptied on each run of the callback, so users from a run that was rolled back are
            // not reported.
            deleted.clear();
            db::Atomic tx(*db_);
            auto names = custom_placeholder_names(*db_);
            auto orphans = placeholder_candidates(*db_);
            // Without custom associations the exclusion is left out, and all candidates are
            // orphans.
            if (!names.empty()) orphans = orphans.exclude("username__in", names);
            // All candidates in one locking read: a second process running this at once waits
            // here and then finds them gone, so each orphan is deleted (and reported) once.
            for (auto& user : db::select_for_update(orphans.order_by({"id"}))) {
                // The recorder list must be made before the deletion on the next step, and is kept
                // with the name for use after the commit.
                auto on_recorders =
                    organization::get_server_users_to_remove_for_deleted_enterprise_user(user,
                                                                                         *db_);
                db::remove(user, true, *db_);
                deleted.emplace_back(user.username, std::move(on_recorders));
            }
            tx.commit();
        });
        // Requests go out after the commit: none is sent for a deletion that was rolled back, and
        // no row locks are held while they are sent.
        for (const auto& [username, on_recorders] : deleted) {
            send_removal(on_recorders);
            utils::debug(logger_,
                         "Removed orphaned OAuth placeholder user {username} with no active role "
                         "association",
                         fmt::arg("username", username));
        }
    } catch (const std::exception&) {
        // Logged and not passed on, so a failed cleanup does not stop the caller.
        utils::LogException("Error cleaning up orphaned OAuth placeholder users", logger_);
    }
}

}  // namespace kestrane::oauth
