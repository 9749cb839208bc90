#include "organization/tables.hpp"

#include <algorithm>

#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace http = framework::http;
namespace tables = framework::tables;
namespace views = framework::views;
using framework::templates::escape_html;

namespace {

tables::PrefMeta preferences(std::string module_name = "") {
    return {.module_name = std::move(module_name), .user_model = "organization.EnterpriseUser"};
}

}  // namespace

std::shared_ptr<tables::ReportListView> group_list() {
    static const auto list = [] {
        auto name = tables::TextFilterableColumn("name");
        name.render = [](const db::Row& row, const http::Request&) {
            const auto depth =
                std::clamp<std::int64_t>(db::value_to_int(tables::row_value(row, "level")), 0, 20);
            return "<span class=\"tree-level\" style=\"padding-left: " + std::to_string(depth) +
                   "em\">" + escape_html(db::to_text(tables::row_value(row, "name"))) + "</span>";
        };
        auto l = views::table_list(EnterpriseGroup::meta(), "group",
                                   {name, tables::TextFilterableColumn("description"),
                                    tables::PreferenceColumn("level", "level")},
                                   preferences());
        l->ordering = {"tree_id", "lft"};
        return l;
    }();
    return list;
}

std::shared_ptr<tables::ReportListView> user_list() {
    static const auto list = [] {
        auto group = tables::TextFilterableColumn("group_name", "group__name", true, "",
                                                  "organization.EnterpriseGroup.name");
        group.header = "group";
        auto l = views::table_list(
            EnterpriseUser::meta(), "user",
            {tables::TextFilterableColumn("username"), tables::TextFilterableColumn("first_name"),
             tables::TextFilterableColumn("last_name"), tables::TextFilterableColumn("email"),
             group, tables::PreferenceColumn("is_superuser", "administrator")},
            preferences());
        l->ordering = {"username"};
        return l;
    }();
    return list;
}

std::shared_ptr<tables::ReportListView> role_list() {
    static const auto list = [] {
        auto group = tables::TextFilterableColumn("group_name", "group__name", true, "",
                                                  "organization.EnterpriseGroup.name");
        group.header = "group name";
        group.filter_width = 512;
        group.render = [](const db::Row& row, const http::Request&) {
            const db::Value& v = tables::row_value(row, "group__name");
            return db::is_null(v) ? std::string("(unmanaged)") : escape_html(db::to_text(v));
        };
        // The column reads whether the role may be edited at all; the pages behind the links
        // check the rest of the rule.
        auto actions = tables::PreferenceColumn("is_editable", "actions");
        actions.name = "action_link";
        actions.orderable = false;
        actions.render = [](const db::Row& row, const http::Request& r) -> std::string {
            if (!r.user || !r.user->is_superuser ||
                !db::value_to_bool(tables::row_value(row, "is_editable")) ||
                db::is_null(tables::row_value(row, "group__name")))
                return "";
            const std::string pk = db::to_text(row.front().second);
            return "<a href=\"" + escape_html(r.app->reverse("role_edit", {pk})) +
                   "\" title=\"Edit user role\"><i class=\"bi bi-pencil\"></i></a>&nbsp;<a "
                   "href=\"" +
                   escape_html(r.app->reverse("role_delete", {pk})) +
                   "\" title=\"Delete User Role\"><i class=\"bi bi-trash\"></i></a>";
        };
        auto name = tables::TextFilterableColumn("name");
        name.header = "Name";
        auto l = views::table_list(UserRole::meta(), "role", {name, group, actions},
                                   preferences("UserRoleListPref"));
        l->ordering = {"name"};
        return l;
    }();
    return list;
}

}  // namespace kestrane::organization
