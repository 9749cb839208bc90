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
// associations; nothing for a user without a group.
db::QuerySet<EnterpriseGroup> get_visible_groups(const EnterpriseUser& user,
                                                 db::Database& d = db::Database::get());
std::vector<std::int64_t> get_visible_group_ids(const EnterpriseUser& user,
                                                db::Database& d = db::Database::get());

// The condition that narrows a record type to what the user may see.
using VisibilityRule = std::function<db::Q(const EnterpriseUser&, db::Database&)>;
// Registers (or replaces) the rule of a record type, by its "app.Model" key.
void register_visibility(const std::string& model_key, VisibilityRule rule);

// Ids of the recorders the user may see (live ones in the visible groups). Filled by the module
// that owns the recorder records; without it no recorder is visible.
using VisibleServersHook =
    std::function<std::vector<std::int64_t>(const EnterpriseUser&, db::Database&)>;
void set_visible_servers_hook(VisibleServersHook hook);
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

// While alive on its thread, what `user` may see is read at most once: the visible group ids,
// the root-administrator flag and the visible recorders are kept for every later call on this
// thread for the same user and database (a request's middleware, scopes, pages and
// serializers). Saving or deleting a group or a user, and every tree change, forgets what was
// kept. An inner memo hides an outer one until it ends. `root_admin`: the flag when the caller
// has just read it with the user's group.
class VisibilityMemo {
  public:
    VisibilityMemo(const EnterpriseUser& user, db::Database& d,
                   std::optional<bool> root_admin = std::nullopt);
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

// The per-request view of what the logged-in user may see. Construct only for a user.
class VisibleData {
  public:
    explicit VisibleData(std::optional<EnterpriseUser> user, db::Database& d = db::Database::get());
    const EnterpriseUser& user() const { return user_; }
    // The user's group and its descendants.
    db::QuerySet<EnterpriseGroup> groups() const { return get_visible_groups(user_, *db_); }
    const std::vector<std::int64_t>& group_ids() const { return group_ids_; }
    bool group_visible(std::int64_t id) const;
    // The visible live users.
    db::QuerySet<EnterpriseUser> users() const;
    std::vector<std::int64_t> servers() const { return get_visible_server_ids(user_, *db_); }
    // The user's group subtree together with the groups of the user's memberships.
    std::vector<std::int64_t> qlf_groups() const;

  private:
    EnterpriseUser user_;
    db::Database* db_;
    std::vector<std::int64_t> group_ids_;
};

}  // namespace kestrane::organization
