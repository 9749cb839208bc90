#include "organization/visibility.hpp"

#include <algorithm>
#include <mutex>

namespace kestrane::organization {

namespace {

using db::Q;
using db::Value;

std::mutex g_mutex;
AssociationGroupsHook g_associations;
VisibleServersHook g_servers;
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

Q subtree_of(const std::vector<EnterpriseGroup>& tops) {
    Q any;
    any.kind = Q::Kind::Or;
    for (auto& g : tops)
        any.children.push_back(Q("tree_id", Value(std::int64_t{g.tree_id})) &
                               Q("lft__gte", Value(std::int64_t{g.lft})) &
                               Q("rght__lte", Value(std::int64_t{g.rght})));
    if (any.children.empty()) return Q("id__isnull", Value(true));
    return any;
}

std::vector<EnterpriseGroup> top_groups(const EnterpriseUser& user, db::Database& d) {
    std::vector<std::int64_t> ids;
    if (auto hook = copy_hook(g_associations)) ids = hook(user);
    if (ids.empty() && user.group_id) ids.push_back(*user.group_id);
    if (ids.empty()) return {};
    return db::objects<EnterpriseGroup>(d).filter(in_ids("id", ids)).all();
}

void register_builtin_rules() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& r = rules();
        r[EnterpriseGroup::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            return subtree_of(top_groups(u, d));
        };
        r[EnterpriseUser::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            Q q = in_ids("group", get_visible_group_ids(u, d));
            // Users without a group belong to nobody's subtree; the root administrator sees
            // them so that they can be placed.
            if (u.is_root_admin(d)) q = q | Q("group__isnull", Value(true));
            return q;
        };
        r[UserRole::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            auto managed = get_visible_managed_user_roles(u, "objects", d).ids();
            auto servers = get_visible_server_ids(u, d);
            std::vector<std::int64_t> unmanaged;
            if (!servers.empty())
                for (auto& row : db::objects<ServerUserRole>(d)
                                     .filter(in_ids("server", servers))
                                     .values({"userRole"}))
                    unmanaged.push_back(db::value_to_int(row[0].second));
            return in_ids("id", managed) |
                   (Q("group__isnull", Value(true)) & in_ids("id", unmanaged));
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

db::QuerySet<EnterpriseGroup> get_visible_groups(const EnterpriseUser& user, db::Database& d) {
    return db::objects<EnterpriseGroup>(d)
        .filter(subtree_of(top_groups(user, d)))
        .order_by({"tree_id", "lft"});
}

std::vector<std::int64_t> get_visible_group_ids(const EnterpriseUser& user, db::Database& d) {
    return get_visible_groups(user, d).ids();
}

std::vector<std::int64_t> get_visible_server_ids(const EnterpriseUser& user, db::Database& d) {
    if (auto hook = copy_hook(g_servers)) return hook(user, d);
    return {};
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
        return in_ids("group", get_visible_group_ids(user, d));
    if (auto* f = meta.field("server"); f && f->is_relation())
        return in_ids("server", get_visible_server_ids(user, d));
    throw NoVisibilityRule("no visibility rule for " + meta.key());
}

db::QuerySet<UserRole> get_visible_managed_user_roles(const EnterpriseUser& user,
                                                      const std::string& manager, db::Database& d) {
    std::set<std::int64_t> ids;
    for (auto& top : top_groups(user, d)) {
        for (auto id : top.get_descendant_ids(true, d)) ids.insert(id);
        for (auto id : top.get_ancestors(false, d).ids()) ids.insert(id);
    }
    db::QuerySet<UserRole> qs(d);
    if (manager == "nondeleted")
        qs = qs.live();
    else if (manager == "deleted")
        qs = qs.deleted();
    return qs.filter(in_ids("group", {ids.begin(), ids.end()}));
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
    std::map<std::int64_t, GroupParent> dict;
    auto groups = get_visible_groups(user, d).all();
    for (auto& g : groups) dict[g.id] = {g.name, g.parent_id};
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (auto& g : groups) {
        auto names = get_visible_ancestors(g.id, dict);
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it)
            path += (path.empty() ? "" : " / ") + *it;
        out.emplace_back(g.id, path);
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
    group_ids_ = get_visible_group_ids(user_, d);
}

bool VisibleData::group_visible(std::int64_t id) const {
    return std::find(group_ids_.begin(), group_ids_.end(), id) != group_ids_.end();
}

db::QuerySet<EnterpriseUser> VisibleData::users() const {
    return get_visible_objects<EnterpriseUser>(user_, "nondeleted", *db_);
}

std::vector<std::int64_t> VisibleData::qlf_groups() const {
    std::set<std::int64_t> out(group_ids_.begin(), group_ids_.end());
    for (auto& row : user_.memberships(*db_).values({"group"}))
        out.insert(db::value_to_int(row[0].second));
    return {out.begin(), out.end()};
}

}  // namespace kestrane::organization
