/*
 * Collects the roles recorded as missing or wrong on the servers of a group and its subgroups, and
 * shapes them into JSON notices. One function narrows the records, and another sorts the resulting
 * rows into lists by what is wrong. Rows are read by position, so the field list, the notice
 * helper and the loop must change together.
 */
#include "server/userrole_notices.hpp"

#include <map>

#include "organization/services.hpp"
#include "organization/tables.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"

namespace kestrane::server {

using db::Value;
using nlohmann::json;
using organization::CorruptUserRole;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::Membership;

namespace {

json notice(const db::Row& row) {
    return {{"user_role_name", db::to_text(row[1].second)},
            {"user_role_slug", db::to_text(row[2].second)},
            {"server_name", db::to_text(row[3].second)},
            {"server_slug", db::to_text(row[4].second)}};
}

}  // namespace

// Relies on nested-set numbering, where a descendant's lft and rght lie within its ancestor's. A
// group with 4 and 9 matches itself and a child with 5 and 6, but not a parent with 3 and 10. The
// tree_id test is needed because separate trees reuse the same numbers.
db::Q in_group_subtree(const EnterpriseGroup& g, const std::string& path) {
    return db::Q(path + "__tree_id", Value(g.tree_id)) & db::Q(path + "__lft__gte", Value(g.lft)) &
           db::Q(path + "__rght__lte", Value(g.rght));
}

std::string safe_role_name(const std::string& name) {
    std::string out;
    // Unsigned char keeps isalnum defined for bytes above 127, and the 0x80 test drops those in
    // any locale. "Ops Team #1" becomes "OpsTeam1", so different names can give the same result.
    for (unsigned char c : name)
        if (std::isalnum(c) && c < 0x80)
            out += static_cast<char>(c);
        else if (c == '@' || c == '.' || c == '+' || c == '-' || c == '_')
            out += static_cast<char>(c);
    return out;
}

db::QuerySet<CorruptUserRole> get_corrupt_user_roles_for_group(const EnterpriseGroup& group,
                                                               std::optional<std::int64_t> role_id,
                                                               bool bad_only, db::Database& d) {
    auto servers = db::nondeleted<Server>(d).filter(in_group_subtree(group, "group"));
    auto q = db::objects<CorruptUserRole>(d)
                 .filter("server__in", db::select_of(servers.core()))
                 .filter("syncWithServer__isnull", Value(true));
    if (role_id) q = q.filter("managed_by", Value(*role_id));
    if (bad_only) q = q.filter("missing", false);
    return q;
}

std::vector<json> get_corrupt_user_role_messages(const EnterpriseGroup& group,
                                                 const EnterpriseUser& viewer,
                                                 std::optional<std::int64_t> role_id, bool bad_only,
                                                 db::Database& d) {
    json missing = json::array(), bad_privs = json::array(), bad_perms = json::array();
    std::vector<std::string> fields = {"id",           "managed_by__name", "managed_by__slug",
                                       "server__name", "server__slug",     "missing",
                                       "badPermission"};
    const auto& privileges = organization::all_privileges();
    fields.insert(fields.end(), privileges.begin(), privileges.end());
    auto rows = get_corrupt_user_roles_for_group(group, role_id, bad_only, d)
                    .order_by({"server__name", "id"})
                    .values(fields);
    std::optional<bool> users_exist;
    // Left unset in the other cases, so the notices then carry no users_exist key at all, which
    // differs from false.
    if (role_id && !bad_only) {
        organization::VisibleData visible(viewer, d);
        users_exist = db::objects<Membership>(d)
                          .filter("userRole", Value(*role_id))
                          .filter("user__in", db::select_of(visible.users().core()))
                          .exists();
    }
    // Labels in the privileges' own order, as the role pages show them.
    std::map<std::string, std::string> labels;
    for (const auto& p : organization::privilege_table())
        labels[p.name] = organization::capitalize_words(p.label);
    for (const auto& row : rows) {
        json n = notice(row);
        if (!db::value_to_bool(row[5].second)) {
            // A bad permission outranks wrong privileges: the row goes to that list alone and its
            // privilege flags are not read.
            if (db::value_to_bool(row[6].second)) {
                bad_perms.push_back(n);
                continue;
            }
            std::string privs;
            for (std::size_t i = 0; i < privileges.size(); ++i)
                if (db::value_to_bool(row[7 + i].second))
                    privs += (privs.empty() ? "" : ", ") + labels[privileges[i]];
            n["incorrect_privs"] = privs;
            bad_privs.push_back(n);
        } else {
            if (users_exist) n["users_exist"] = *users_exist;
            missing.push_back(n);
        }
    }
    // The position of each list carries its meaning, and it shifts: wrong privileges come first
    // here but second in the full result.
    if (bad_only) return {bad_privs, bad_perms};
    return {missing, bad_privs, bad_perms};
}

}  // namespace kestrane::server
