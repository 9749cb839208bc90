// What a user may see: the visible part of the group tree and, from it, the visible rows of any
// record type. Record types of other modules plug their rule in with register_visibility (for
// example recorders by their group, cameras by role permissions); the organization's own types
// and every type with a `group` field work without one.
//
// The rule table is filled at start-up and read-only afterwards; the functions are safe to call
// from several threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "organization/models.hpp"

namespace kestrane::organization {

// Ids of the groups whose subtrees a user with directory-group associations sees instead of his
// own group's subtree. Filled by the directory module; by default no user has associations.
using AssociationGroupsHook = std::function<std::vector<std::int64_t>(const EnterpriseUser&)>;
void set_association_groups_hook(AssociationGroupsHook hook);

// The groups the user may see: his group and its descendants, or the subtrees of his directory
// associations; nothing for a user without a group. Building the query reads nothing but the
// association hook's answer: the subtree is a condition on the tree's bounds (`lft`/`rght`),
// bound from the group the request read with its user, else taken by sub-selects of that
// group's bounds in the statement that runs the query.
db::QuerySet<EnterpriseGroup> get_visible_groups(const EnterpriseUser& user,
                                                 db::Database& d = db::Database::get());
// The same as a condition on the groups' own rows (for queries of other records: put it under
// a sub-select, `Q("group__in", select_of(...))`).
db::Q visible_groups_condition(const EnterpriseUser& user, db::Database& d = db::Database::get());
// The ids of get_visible_groups, read with one statement (once per request with a memo). For
// callers that need the list itself; scopes use the conditions above.
std::vector<std::int64_t> get_visible_group_ids(const EnterpriseUser& user,
                                                db::Database& d = db::Database::get());

// The condition that narrows a record type to what the user may see. It may read small
// per-user facts (a user's roles), never rows that grow with the fleet.
using VisibilityRule = std::function<db::Q(const EnterpriseUser&, db::Database&)>;
// Registers (or replaces) the rule of a record type, by its "app.Model" key.
void register_visibility(const std::string& model_key, VisibilityRule rule);

// The recorders the user may see (live ones in the visible groups) as a query over the
// recorder records, which is built without a statement. Filled by the module that owns the
// recorder records; without it no recorder is visible.
using VisibleServersQueryHook = std::function<db::QueryCore(const EnterpriseUser&, db::Database&)>;
void set_visible_servers_query_hook(VisibleServersQueryHook hook);
// The same by a list of ids (replaces the query hook; the last one set counts). For callers
// that stand in for the recorder module with fixed ids.
using VisibleServersHook =
    std::function<std::vector<std::int64_t>(const EnterpriseUser&, db::Database&)>;
void set_visible_servers_hook(VisibleServersHook hook);
// The condition "the recorder reached through `path` is visible" on a record type that has
// such a path ("server", "event__server"): a sub-select of the visible recorders.
db::Q visible_servers_condition(const EnterpriseUser& user, const std::string& path,
                                db::Database& d = db::Database::get());
// Whether the recorder of that id is among the visible ones, asked with one statement.
bool is_server_visible(const EnterpriseUser& user, std::int64_t server_id,
                       db::Database& d = db::Database::get());
// The ids of the visible recorders, read with one statement. For callers that need the list
// itself (messages to importers, synchronisation); no request scope uses it.
std::vector<std::int64_t> get_visible_server_ids(const EnterpriseUser& user,
                                                 db::Database& d = db::Database::get());

// Thrown when a record type has no visibility rule and no field to derive one from.
class NoVisibilityRule : public std::logic_error {
  public:
    using std::logic_error::logic_error;
};

// The visibility condition of a record type for a user: its registered rule; else rows whose
// `group` is visible; else rows whose `server` is visible. Throws NoVisibilityRule otherwise.
db::Q visibility_condition(const db::ModelMeta& meta, const EnterpriseUser& user,
                           db::Database& d = db::Database::get());

// The rows of T the user may see through the manager "objects", "nondeleted" or "deleted".
template <class T>
db::QuerySet<T> get_visible_objects(const EnterpriseUser& user,
                                    const std::string& manager = "objects",
                                    db::Database& d = db::Database::get()) {
    db::QuerySet<T> qs(d);
    if (manager == "nondeleted")
        qs = qs.live();
    else if (manager == "deleted")
        qs = qs.deleted();
    else if (manager != "objects")
        throw std::invalid_argument("unknown manager " + manager);
    return qs.filter(visibility_condition(T::meta(), user, d));
}

// The visible row of T with that id, or nothing.
template <class T>
std::optional<T> get_visible_object_by_id(const EnterpriseUser& user, std::int64_t id,
                                          const std::string& manager = "objects",
                                          db::Database& d = db::Database::get()) {
    return get_visible_objects<T>(user, manager, d).filter("id", db::Value(id)).first();
}
template <class T>
bool is_object_visible(const EnterpriseUser& user, std::int64_t id,
                       const std::string& manager = "objects",
                       db::Database& d = db::Database::get()) {
    return get_visible_object_by_id<T>(user, id, manager, d).has_value();
}

// The managed roles the user may see: roles of groups in the user's subtree or among its
// ancestors (assignable from above), plus every removed managed role of those groups.
db::QuerySet<UserRole> get_visible_managed_user_roles(const EnterpriseUser& user,
                                                      const std::string& manager = "objects",
                                                      db::Database& d = db::Database::get());
// The roles of a group and its ancestors (what may be granted in the group).
db::QuerySet<UserRole> get_assignable_user_roles(const EnterpriseGroup& group,
                                                 db::Database& d = db::Database::get());

// Yields the names of the group and of its parents, from the group up, while the parent ids
// are keys of the dictionary.
std::vector<std::string> get_visible_ancestors(std::int64_t group_id,
                                               const std::map<std::int64_t, GroupParent>& groups);
// (group id, " / "-joined path of visible ancestors from the top) of the visible groups, sorted
// by path.
std::vector<std::pair<std::int64_t, std::string>> get_all_ancestor_paths(
    const EnterpriseUser& user, db::Database& d = db::Database::get());
// (group id, " / "-joined path of its ancestors among `groups`, from the top) of each of
// `groups` (a query over the groups), sorted by path; one statement. How forms label groups.
std::vector<std::pair<std::int64_t, std::string>> ancestor_paths(db::QueryCore groups);

// Ids of the scheduled actions the user may see. Filled by the module that owns them; empty
// without it.
using ScheduledActionsHook =
    std::function<std::vector<std::int64_t>(const EnterpriseUser&, db::Database&)>;
void set_visible_scheduled_actions_hook(ScheduledActionsHook hook);
std::vector<std::int64_t> get_visible_scheduled_actions(const EnterpriseUser& user,
                                                        db::Database& d = db::Database::get());

// While alive on its thread, what `user` may see is read at most once: the root-administrator
// flag, the bounds of the user's group and, when a caller asks for them, the visible group ids
// are kept for every later call on this thread for the same user and database (a request's
// middleware, scopes, pages and serializers). Nothing is read when the memo starts. Saving or
// deleting a group or a user, and every tree change, forgets what was kept. An inner memo hides
// an outer one until it ends. `root_admin` and `group`: the flag and the user's group when the
// caller has just read them with the user.
class VisibilityMemo {
  public:
    VisibilityMemo(const EnterpriseUser& user, db::Database& d,
                   std::optional<bool> root_admin = std::nullopt,
                   std::optional<EnterpriseGroup> group = std::nullopt);
    ~VisibilityMemo();
    VisibilityMemo(const VisibilityMemo&) = delete;
    VisibilityMemo& operator=(const VisibilityMemo&) = delete;
    struct State;

  private:
    std::unique_ptr<State> state_;
    State* outer_;
};
// Drops what the memo of this thread keeps (after a change of the tree or of a user).
void forget_visibility_memo();
// EnterpriseUser::is_root_admin, from the memo when there is one for this user.
bool is_root_admin(const EnterpriseUser& user, db::Database& d = db::Database::get());

// The per-request view of what the logged-in user may see. Construct only for a user; the
// constructor reads nothing. The queries are built without a statement; the id lists are read
// when first asked for (once) and are for callers that need the list itself. Not safe to share
// across threads while a list is first read.
class VisibleData {
  public:
    explicit VisibleData(std::optional<EnterpriseUser> user, db::Database& d = db::Database::get());
    const EnterpriseUser& user() const { return user_; }
    // The user's group and its descendants.
    db::QuerySet<EnterpriseGroup> groups() const { return get_visible_groups(user_, *db_); }
    const std::vector<std::int64_t>& group_ids() const;
    bool group_visible(std::int64_t id) const;
    // The visible live users.
    db::QuerySet<EnterpriseUser> users() const;
    std::vector<std::int64_t> servers() const { return get_visible_server_ids(user_, *db_); }

    // What the directory login found for a directory-group user: the groups of all of the
    // user's associations (inactive ones included) and of those that carry a role.
    struct DirectoryAssociations {
        std::vector<std::int64_t> groups;
        std::vector<std::int64_t> role_groups;
    };
    void set_directory_associations(DirectoryAssociations associations) {
        associations_ = std::move(associations);
    }

    // The groups of the desktop client's server list, as one query (built without a
    // statement): for a directory-group user the union of the subtrees of the association
    // groups; for any other user the user's group subtree together with the groups of the
    // user's memberships. Raises std::invalid_argument for a directory-group user whose
    // associations were not set.
    db::QuerySet<EnterpriseGroup> qlf_groups() const;
    // The condition "the row's group is one of qlf_groups".
    db::Q qlf_groups_condition() const;
    // The groups whose recorders carry the user's credentials in the server list: those of
    // the user's memberships, or for a directory-group user the subtrees of the associations
    // that carry a role. Raises as qlf_groups.
    db::Q qlf_managed_groups_condition() const;

    // The live recorders (record type S, with a `group` field and a soft delete) whose group is
    // in qlf_groups.
    template <class S>
    db::QuerySet<S> qlf_servers() const {
        return db::QuerySet<S>(*db_).live().filter(qlf_groups_condition());
    }
    // The live recorders in the groups of qlf_managed_groups_condition.
    template <class S>
    db::QuerySet<S> qlf_managed_on_servers() const {
        return db::QuerySet<S>(*db_).live().filter(qlf_managed_groups_condition());
    }

  private:
    bool directory_group_user() const;

    EnterpriseUser user_;
    db::Database* db_;
    mutable std::optional<std::vector<std::int64_t>> group_ids_;
    std::optional<DirectoryAssociations> associations_;
};

}  // namespace kestrane::organization
