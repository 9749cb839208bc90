#include "organization/tables.hpp"

#include <map>
#include <mutex>
#include <set>

#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/middleware.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace http = framework::http;
namespace tables = framework::tables;
namespace views = framework::views;

std::shared_ptr<tables::ReportListView> group_list() {
    return views::table_list(
        {.meta = &EnterpriseGroup::meta(),
         .name = "group",
         .columns = {tables::TreeColumn("name"), tables::TextFilterableColumn("description"),
                     tables::PreferenceColumn("level", "level")},
         .ordering = {"tree_id", "lft"}});
}

std::shared_ptr<tables::ReportListView> user_list() {
    return views::table_list(
        {.meta = &EnterpriseUser::meta(),
         .name = "user",
         .columns = {tables::TextFilterableColumn("username"),
                     tables::TextFilterableColumn("first_name"),
                     tables::TextFilterableColumn("last_name"),
                     tables::TextFilterableColumn("email"),
                     {.name = "group_name",
                      .accessor = "group__name",
                      .header = "group",
                      .filter = tables::FilterKind::Text},
                     tables::PreferenceColumn("is_superuser", "administrator")},
         .ordering = {"username"},
         // A group's page links to the list of its users.
         .key_filters = {"group"}});
}

namespace {

std::mutex links_mutex;
RoleActionLinks role_links;

enum RightBits : std::int64_t { kEditable = 1, kMemberships = 2, kUnmanaged = 4, kUsers = 8 };

std::string link(const http::Request& r, const std::string& route, const std::string& key,
                 const std::string& title, const std::string& icon) {
    return "<a href=\"" + framework::templates::escape_html(r.app->reverse(route, {key})) +
           "\" title=\"" + framework::templates::escape_html(title) + "\"><i class=\"bi bi-" +
           icon + "\"></i></a>";
}

// The organization's own role pages: edit and remove on the roles the user may edit.
std::string own_links(const std::string& pk, const std::string&, const RoleRowRights& rights,
                      const http::Request& r) {
    if (!rights.editable) return "";
    return link(r, "role_edit", pk, "Edit user role", "pencil") + "&nbsp;" +
           link(r, "role_delete", pk, "Delete User Role", "trash");
}

std::set<std::int64_t> role_ids(db::QueryCore q) {
    std::set<std::int64_t> out;
    for (const auto& row : q.values({"userRole"})) out.insert(db::value_to_int(row[0].second));
    return out;
}

// The rights of the page's roles: one statement for the editable ones, three for the holders.
std::map<std::int64_t, db::Value> rights_of(const std::vector<std::int64_t>& keys,
                                            const http::Request& r) {
    std::map<std::int64_t, db::Value> out;
    db::Database& d = db::Database::get();
    std::vector<db::Value> ids(keys.begin(), keys.end());
    std::set<std::int64_t> editable;
    if (r.user && r.user->is_superuser)
        if (auto user = current_user(r, d))
            if (auto group = user->group(d))
                for (auto id : db::objects<UserRole>(d)
                                   .filter("id__in", ids)
                                   .filter("is_editable", true)
                                   .filter("group__tree_id", db::Value(group->tree_id))
                                   .filter("group__lft__gte", db::Value(group->lft))
                                   .filter("group__rght__lte", db::Value(group->rght))
                                   .ids())
                    editable.insert(id);
    auto members = db::objects<Membership>(d).filter("userRole__in", ids);
    const auto with_members = role_ids(members.core());
    const auto with_live_members =
        role_ids(members.filter("user__removalDate__isnull", db::Value(true)).core());
    const auto with_unmanaged =
        role_ids(db::objects<UnmanagedServerUser>(d).filter("userRole__in", ids).core());
    for (auto k : keys) {
        std::int64_t bits = 0;
        if (editable.count(k)) bits |= kEditable;
        if (with_members.count(k)) bits |= kMemberships;
        if (with_unmanaged.count(k)) bits |= kUnmanaged;
        if (with_live_members.count(k) || with_unmanaged.count(k)) bits |= kUsers;
        out[k] = db::Value(bits);
    }
    return out;
}

}  // namespace

void set_role_action_links(RoleActionLinks links) {
    std::lock_guard lock(links_mutex);
    role_links = std::move(links);
}

std::shared_ptr<tables::ReportListView> role_list() {
    tables::Column actions{
        .name = "action_link", .accessor = "slug", .header = "actions", .orderable = false};
    actions.request_page_values = rights_of;
    actions.render = [](const db::Row& row, const http::Request& r) -> std::string {
        if (!r.app) return "";
        const std::int64_t bits = db::value_to_int(tables::row_value(row, "action_link"));
        RoleRowRights rights{.editable = (bits & kEditable) != 0,
                             .has_memberships = (bits & kMemberships) != 0,
                             .has_unmanaged_users = (bits & kUnmanaged) != 0,
                             .has_users = (bits & kUsers) != 0};
        RoleActionLinks links;
        {
            std::lock_guard lock(links_mutex);
            links = role_links;
        }
        const std::string pk = db::to_text(row.front().second);
        const std::string slug = db::to_text(tables::row_value(row, "slug"));
        return links ? links(pk, slug, rights, r) : own_links(pk, slug, rights, r);
    };
    return views::table_list({.meta = &UserRole::meta(),
                              .name = "role",
                              .columns = {{.name = "name",
                                           .accessor = "name",
                                           .header = "Name",
                                           .filter = tables::FilterKind::Text},
                                          {.name = "group_name",
                                           .accessor = "group__name",
                                           .header = "group name",
                                           .null_text = "(unmanaged)",
                                           .filter = tables::FilterKind::Text,
                                           .filter_width = 512},
                                          actions},
                              .ordering = {"name"},
                              .preferences = {.module_name = "UserRoleListPref"},
                              .empty_text = "No user roles match search criteria",
                              .report_parameter = "userroles"});
}

}  // namespace kestrane::organization
