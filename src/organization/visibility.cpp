#include "organization/visibility.hpp"
#include "organization/visibility_memo.hpp"

#include <algorithm>
#include <mutex>

namespace kestrane::organization {

namespace {

using db::Q;
using db::Value;

std::mutex g_mutex;
AssociationGroupsHook g_associations;
VisibleServersQueryHook g_servers_query;
VisibleServersHook g_servers;  // set instead of the query hook: recorders by fixed ids
ScheduledActionsHook g_scheduled;
std::map<std::string, VisibilityRule>& rules() {
    static std::map<std::string, VisibilityRule> r;
    return r;
}

template <class H>
H copy_hook(const H& h) {
    std::lock_guard<std::mutex> lk(g_mutex);
    return h;
}

// "field in ids"; no row at all when ids is empty.
Q in_ids(const std::string& field, const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return Q("id__isnull", Value(true));
    std::vector<Value> v(ids.begin(), ids.end());
    return Q(field + "__in", v);
}

std::vector<std::int64_t> top_group_ids(const EnterpriseUser& user) {
    std::vector<std::int64_t> ids;
    if (auto hook = copy_hook(g_associations)) ids = hook(user);
    if (ids.empty() && user.group_id) ids.push_back(*user.group_id);
    return ids;
}

}  // namespace

struct VisibilityMemo::State {
    std::int64_t user_id = 0;
    db::Database* db = nullptr;
    EnterpriseUser user;
    std::optional<EnterpriseGroup> group;  // the user's, as read with the user
    std::optional<std::vector<std::int64_t>> group_ids;
    std::optional<bool> root_admin;
    std::optional<std::vector<std::int64_t>> servers;
    std::map<std::int64_t, bool> visible_groups;  // group id: whether the user sees it
};

namespace {

thread_local VisibilityMemo::State* t_memo = nullptr;

VisibilityMemo::State* memo_for(const EnterpriseUser& user, db::Database& d) {
    if (t_memo && t_memo->user_id == user.id && t_memo->db == &d && user.id != 0 &&
        t_memo->user.group_id == user.group_id)
        return t_memo;
    return nullptr;
}

void connect_memo_resets() {
    static std::once_flag once;
    std::call_once(once, [] {
        db::connect_post_save<EnterpriseGroup>(
            [](const EnterpriseGroup&, bool) { forget_visibility_memo(); });
        db::connect_post_delete<EnterpriseGroup>(
            [](const EnterpriseGroup&) { forget_visibility_memo(); });
        db::connect_post_save<EnterpriseUser>(
            [](const EnterpriseUser&, bool) { forget_visibility_memo(); });
        db::connect_post_delete<EnterpriseUser>(
            [](const EnterpriseUser&) { forget_visibility_memo(); });
    });
}

// The condition "in the subtree of this top group" on the groups' rows: bound from the group
// when it is at hand, else from sub-selects of its bounds.
Q subtree_of(std::int64_t top, const EnterpriseGroup* known, db::Database& d) {
    // A tree's top group holds every group of its tree: the bounds would add nothing but, bound
    // as parameters, make the engine's reused plan guess that a fraction of the tree matches
    // (and plan the whole fleet's lists as if they were small).
    if (known && known->id == top && known->lft == 1 && !known->parent_id)
        return Q("tree_id", Value(std::int64_t{known->tree_id}));
    if (known && known->id == top)
        return Q("tree_id", Value(std::int64_t{known->tree_id})) &
               Q("lft__gte", Value(std::int64_t{known->lft})) &
               Q("rght__lte", Value(std::int64_t{known->rght}));
    const auto one = db::objects<EnterpriseGroup>(d).filter("id", Value(top)).core();
    return Q("tree_id", db::select_of(one, "tree_id")) & Q("lft__gte", db::select_of(one, "lft")) &
           Q("rght__lte", db::select_of(one, "rght"));
}

// The same for "an ancestor of the top group, or the group itself".
Q ancestors_of(std::int64_t top, const EnterpriseGroup* known, db::Database& d) {
    if (known && known->id == top)
        return Q("tree_id", Value(std::int64_t{known->tree_id})) &
               Q("lft__lte", Value(std::int64_t{known->lft})) &
               Q("rght__gte", Value(std::int64_t{known->rght}));
    const auto one = db::objects<EnterpriseGroup>(d).filter("id", Value(top)).core();
    return Q("tree_id", db::select_of(one, "tree_id")) & Q("lft__lte", db::select_of(one, "lft")) &
           Q("rght__gte", db::select_of(one, "rght"));
}

// Nothing matches.
Q none() {
    return Q("id__in", std::vector<Value>{});
}

// OR of `each` over the user's top groups; nothing for a user without any.
Q over_tops(const EnterpriseUser& user, db::Database& d,
            Q (*each)(std::int64_t, const EnterpriseGroup*, db::Database&)) {
    const auto tops = top_group_ids(user);
    if (tops.empty()) return none();
    const EnterpriseGroup* known = nullptr;
    if (auto* memo = memo_for(user, d); memo && memo->group) known = &*memo->group;
    Q out;
    bool first = true;
    for (auto top : tops) {
        Q one = each(top, known, d);
        out = first ? std::move(one) : (out | std::move(one));
        first = false;
    }
    return out;
}

db::QueryCore visible_groups_query(const EnterpriseUser& user, db::Database& d) {
    db::QueryCore q(EnterpriseGroup::meta(), d);
    q.add(visible_groups_condition(user, d));
    return q;
}

// Roles of groups in the user's subtrees or among their ancestors (assignable from above).
Q managed_roles_condition(const EnterpriseUser& user, db::Database& d) {
    db::QueryCore groups(EnterpriseGroup::meta(), d);
    groups.add(over_tops(user, d, subtree_of) | over_tops(user, d, ancestors_of));
    return Q("group__in", db::select_of(groups));
}

void register_builtin_rules() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = rules();
        r[EnterpriseGroup::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            return visible_groups_condition(u, d);
        };
        r[EnterpriseUser::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            Q q("group__in", db::select_of(visible_groups_query(u, d)));
            // Users without a group belong to nobody's subtree; the root administrator sees
            // them so that they can be placed.
            if (is_root_admin(u, d)) q = q | Q("group__isnull", Value(true));
            return q;
        };
        r[UserRole::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            db::QueryCore links(ServerUserRole::meta(), d);
            links.add(visible_servers_condition(u, "server", d));
            return managed_roles_condition(u, d) | (Q("group__isnull", Value(true)) &
                                                    Q("id__in", db::select_of(links, "userRole")));
        };
    });
}

}  // namespace

void set_association_groups_hook(AssociationGroupsHook hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_associations = std::move(hook);
}
void set_visible_servers_hook(VisibleServersHook hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_servers = std::move(hook);
    g_servers_query = nullptr;
}
void set_visible_servers_query_hook(VisibleServersQueryHook hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_servers_query = std::move(hook);
    g_servers = nullptr;
}
void set_visible_scheduled_actions_hook(ScheduledActionsHook hook) {
    std::lock_guard<std::mutex> lk(g_mutex);
    g_scheduled = std::move(hook);
}

void register_visibility(const std::string& model_key, VisibilityRule rule) {
    register_builtin_rules();
    std::lock_guard<std::mutex> lk(g_mutex);
    rules()[model_key] = std::move(rule);
}

VisibilityMemo::VisibilityMemo(const EnterpriseUser& user, db::Database& d,
                               std::optional<bool> root_admin, std::optional<EnterpriseGroup> group)
    : state_(std::make_unique<State>()), outer_(t_memo) {
    connect_memo_resets();
    state_->user_id = user.id;
    state_->db = &d;
    state_->user = user;
    state_->root_admin = root_admin;
    if (group && user.group_id && group->id == *user.group_id) state_->group = std::move(group);
    t_memo = state_.get();
}

VisibilityMemo::~VisibilityMemo() {
    t_memo = outer_;
}

void forget_visibility_memo() {
    if (!t_memo) return;
    t_memo->group_ids.reset();
    t_memo->group.reset();
    t_memo->root_admin.reset();
    t_memo->servers.reset();
    t_memo->visible_groups.clear();
}

bool is_group_visible(const EnterpriseUser& user, std::int64_t group_id, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo)
        if (auto it = memo->visible_groups.find(group_id); it != memo->visible_groups.end())
            return it->second;
    const bool visible = is_object_visible<EnterpriseGroup>(user, group_id, "objects", d);
    if (memo) memo->visible_groups[group_id] = visible;
    return visible;
}

void note_group_visible(const EnterpriseUser& user, std::int64_t group_id, db::Database& d) {
    if (auto* memo = memo_for(user, d)) memo->visible_groups[group_id] = true;
}

bool is_root_admin(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->root_admin && user.is_superuser == memo->user.is_superuser)
        return *memo->root_admin;
    bool root = user.is_root_admin(d);
    if (memo) memo->root_admin = root;
    return root;
}

db::Q visible_groups_condition(const EnterpriseUser& user, db::Database& d) {
    return over_tops(user, d, subtree_of);
}

db::QuerySet<EnterpriseGroup> get_visible_groups(const EnterpriseUser& user, db::Database& d) {
    return db::objects<EnterpriseGroup>(d)
        .filter(visible_groups_condition(user, d))
        .order_by({"tree_id", "lft"});
}

std::vector<std::int64_t> get_visible_group_ids(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->group_ids) return *memo->group_ids;
    auto ids = get_visible_groups(user, d).ids();
    if (memo) memo->group_ids = ids;
    return ids;
}

db::Q visible_servers_condition(const EnterpriseUser& user, const std::string& path,
                                db::Database& d) {
    VisibleServersQueryHook query;
    VisibleServersHook ids;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        query = g_servers_query;
        ids = g_servers;
    }
    if (query) return Q(path + "__in", db::select_of(query(user, d)));
    if (ids) return in_ids(path, ids(user, d));
    return none();
}

bool is_server_visible(const EnterpriseUser& user, std::int64_t server_id, db::Database& d) {
    VisibleServersQueryHook query;
    VisibleServersHook ids;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        query = g_servers_query;
        ids = g_servers;
    }
    if (query) {
        auto q = query(user, d);
        q.add(Q("id", Value(server_id)));
        return q.exists();
    }
    if (!ids) return false;
    const auto visible = ids(user, d);
    return std::find(visible.begin(), visible.end(), server_id) != visible.end();
}

std::vector<std::int64_t> get_visible_server_ids(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->servers) return *memo->servers;
    std::vector<std::int64_t> out;
    VisibleServersQueryHook query;
    VisibleServersHook ids;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        query = g_servers_query;
        ids = g_servers;
    }
    if (query)
        out = query(user, d).ids();
    else if (ids)
        out = ids(user, d);
    if (memo) memo->servers = out;
    return out;
}

db::Q visibility_condition(const db::ModelMeta& meta, const EnterpriseUser& user, db::Database& d) {
    register_builtin_rules();
    VisibilityRule rule;
    {
        std::lock_guard<std::mutex> lk(g_mutex);
        auto it = rules().find(meta.key());
        if (it != rules().end()) rule = it->second;
    }
    if (rule) return rule(user, d);
    if (auto* f = meta.field("group"); f && f->is_relation())
        return Q("group__in", db::select_of(visible_groups_query(user, d)));
    if (auto* f = meta.field("server"); f && f->is_relation())
        return visible_servers_condition(user, "server", d);
    throw NoVisibilityRule("no visibility rule for " + meta.key());
}

db::QuerySet<UserRole> get_visible_managed_user_roles(const EnterpriseUser& user,
                                                      const std::string& manager, db::Database& d) {
    db::QuerySet<UserRole> qs(d);
    if (manager == "nondeleted")
        qs = qs.live();
    else if (manager == "deleted")
        qs = qs.deleted();
    return qs.filter(managed_roles_condition(user, d));
}

db::QuerySet<UserRole> get_assignable_user_roles(const EnterpriseGroup& group, db::Database& d) {
    auto ids = group.get_ancestors(true, d).ids();
    return db::nondeleted<UserRole>(d).filter(in_ids("group", ids));
}

std::vector<std::string> get_visible_ancestors(std::int64_t group_id,
                                               const std::map<std::int64_t, GroupParent>& groups) {
    std::vector<std::string> out;
    std::set<std::int64_t> seen;
    std::optional<std::int64_t> cur = group_id;
    while (cur && groups.count(*cur) && seen.insert(*cur).second) {
        const auto& gp = groups.at(*cur);
        out.push_back(gp.name);
        cur = gp.parent_id;
    }
    return out;
}

std::vector<std::pair<std::int64_t, std::string>> get_all_ancestor_paths(const EnterpriseUser& user,
                                                                         db::Database& d) {
    return ancestor_paths(get_visible_groups(user, d).core());
}

std::vector<std::pair<std::int64_t, std::string>> ancestor_paths(db::QueryCore groups) {
    std::map<std::int64_t, GroupParent> dict;
    for (auto& row : groups.values({"id", "name", "parent"})) {
        auto& g = dict[db::value_to_int(row[0].second)];
        g.name = db::to_text(row[1].second);
        if (!db::is_null(row[2].second)) g.parent_id = db::value_to_int(row[2].second);
    }
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& entry : dict) {
        const std::int64_t id = entry.first;
        auto names = get_visible_ancestors(id, dict);
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            path += (path.empty() ? "" : " / ") + *it;
        out.emplace_back(id, path);
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.second < b.second; });
    return out;
}

std::vector<std::int64_t> get_visible_scheduled_actions(const EnterpriseUser& user,
                                                        db::Database& d) {
    if (auto hook = copy_hook(g_scheduled)) return hook(user, d);
    return {};
}

VisibleData::VisibleData(std::optional<EnterpriseUser> user, db::Database& d) : db_(&d) {
    if (!user) throw std::invalid_argument("VisibleData needs a user");
    user_ = std::move(*user);
}

const std::vector<std::int64_t>& VisibleData::group_ids() const {
    if (!group_ids_) group_ids_ = get_visible_group_ids(user_, *db_);
    return *group_ids_;
}

bool VisibleData::group_visible(std::int64_t id) const {
    const auto& ids = group_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

db::QuerySet<EnterpriseUser> VisibleData::users() const {
    return get_visible_objects<EnterpriseUser>(user_, "nondeleted", *db_);
}

bool VisibleData::directory_group_user() const {
    if (user_.authType != AUTH_TYPES::DomainGroup) return false;
    if (!associations_)
        throw std::invalid_argument(
            "A directory-group user's server list needs the associations of its login");
    return true;
}

namespace {

// The union of the subtrees of `tops` as a condition on the groups' rows; nothing when empty.
Q subtrees_of(const std::vector<std::int64_t>& tops, db::Database& d) {
    if (tops.empty()) return none();
    Q out;
    bool first = true;
    for (auto top : std::set<std::int64_t>(tops.begin(), tops.end())) {
        Q one = subtree_of(top, nullptr, d);
        out = first ? std::move(one) : (out | std::move(one));
        first = false;
    }
    return out;
}

}  // namespace

db::QuerySet<EnterpriseGroup> VisibleData::qlf_groups() const {
    db::QuerySet<EnterpriseGroup> groups(*db_);
    if (directory_group_user()) return groups.filter(subtrees_of(associations_->groups, *db_));
    db::QueryCore memberships(Membership::meta(), *db_);
    memberships.add(Q("user", Value(user_.id)));
    return groups.filter(visible_groups_condition(user_, *db_) |
                         Q("id__in", db::select_of(memberships, "group")));
}

db::Q VisibleData::qlf_groups_condition() const {
    return Q("group__in", db::select_of(qlf_groups().core()));
}

db::Q VisibleData::qlf_managed_groups_condition() const {
    if (directory_group_user()) {
        db::QueryCore groups(EnterpriseGroup::meta(), *db_);
        groups.add(subtrees_of(associations_->role_groups, *db_));
        return Q("group__in", db::select_of(groups));
    }
    db::QueryCore memberships(Membership::meta(), *db_);
    memberships.add(Q("user", Value(user_.id)));
    return Q("group__in", db::select_of(memberships, "group"));
}

}  // namespace kestrane::organization
