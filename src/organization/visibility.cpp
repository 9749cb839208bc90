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

std::vector<std::int64_t> top_group_ids(const EnterpriseUser& user) {
    std::vector<std::int64_t> ids;
    if (auto hook = copy_hook(g_associations)) ids = hook(user);
    if (ids.empty() && user.group_id) ids.push_back(*user.group_id);
    return ids;
}

// The subtrees of the top groups in one statement, in tree order.
std::vector<std::int64_t> subtree_ids(const std::vector<std::int64_t>& tops, db::Database& d) {
    if (tops.empty()) return {};
    const db::Dialect& dl = d.dialect();
    const db::ModelMeta& m = EnterpriseGroup::meta();
    auto c = [&](const char* alias, const char* field) {
        return std::string(alias) + "." + dl.quote(m.field_or_throw(field).column);
    };
    std::vector<Value> params;
    std::string in;
    for (auto id : tops) {
        params.emplace_back(id);
        in += (in.empty() ? "" : ", ") + dl.placeholder(static_cast<int>(params.size()));
    }
    std::string sql = "SELECT DISTINCT " + c("g", "id") + ", " + c("g", "tree_id") + ", " +
                      c("g", "lft") + " FROM " + dl.quote(m.table) + " g JOIN " +
                      dl.quote(m.table) + " t ON " + c("g", "tree_id") + " = " + c("t", "tree_id") +
                      " AND " + c("g", "lft") + " >= " + c("t", "lft") + " AND " + c("g", "rght") +
                      " <= " + c("t", "rght") + " WHERE " + c("t", "id") + " IN (" + in +
                      ") ORDER BY " + c("g", "tree_id") + ", " + c("g", "lft");
    std::vector<std::int64_t> out;
    for (auto& row : d.query(sql, params)) out.push_back(db::value_to_int(row[0]));
    return out;
}

}  // namespace

struct VisibilityMemo::State {
    std::int64_t user_id = 0;
    db::Database* db = nullptr;
    EnterpriseUser user;
    std::optional<std::vector<std::int64_t>> group_ids;
    std::optional<bool> root_admin;
    std::optional<std::vector<std::int64_t>> servers;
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
            return in_ids("id", get_visible_group_ids(u, d));
        };
        r[EnterpriseUser::meta().key()] = [](const EnterpriseUser& u, db::Database& d) {
            Q q = in_ids("group", get_visible_group_ids(u, d));
            // Users without a group belong to nobody's subtree; the root administrator sees
            // them so that they can be placed.
            if (is_root_admin(u, d)) q = q | Q("group__isnull", Value(true));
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

VisibilityMemo::VisibilityMemo(const EnterpriseUser& user, db::Database& d,
                               std::optional<bool> root_admin)
    : state_(std::make_unique<State>()), outer_(t_memo) {
    connect_memo_resets();
    state_->user_id = user.id;
    state_->db = &d;
    state_->user = user;
    state_->root_admin = root_admin;
    t_memo = state_.get();
}

VisibilityMemo::~VisibilityMemo() {
    t_memo = outer_;
}

void forget_visibility_memo() {
    if (!t_memo) return;
    t_memo->group_ids.reset();
    t_memo->root_admin.reset();
    t_memo->servers.reset();
}

bool is_root_admin(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->root_admin && user.is_superuser == memo->user.is_superuser)
        return *memo->root_admin;
    bool root = user.is_root_admin(d);
    if (memo) memo->root_admin = root;
    return root;
}

db::QuerySet<EnterpriseGroup> get_visible_groups(const EnterpriseUser& user, db::Database& d) {
    return db::objects<EnterpriseGroup>(d)
        .filter(in_ids("id", get_visible_group_ids(user, d)))
        .order_by({"tree_id", "lft"});
}

std::vector<std::int64_t> get_visible_group_ids(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->group_ids) return *memo->group_ids;
    auto ids = subtree_ids(top_group_ids(user), d);
    if (memo) memo->group_ids = ids;
    return ids;
}

std::vector<std::int64_t> get_visible_server_ids(const EnterpriseUser& user, db::Database& d) {
    auto* memo = memo_for(user, d);
    if (memo && memo->servers) return *memo->servers;
    std::vector<std::int64_t> ids;
    if (auto hook = copy_hook(g_servers)) ids = hook(user, d);
    if (memo) memo->servers = ids;
    return ids;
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
