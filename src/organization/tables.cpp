#include "organization/tables.hpp"

#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace http = framework::http;
namespace tables = framework::tables;
namespace views = framework::views;

namespace {

tables::PrefMeta preferences(std::string module_name = "") {
    return {.module_name = std::move(module_name), .user_model = "organization.EnterpriseUser"};
}

tables::Column group_name(const char* header) {
    auto group = tables::TextFilterableColumn("group_name", "group__name", true, "",
                                              "organization.EnterpriseGroup.name");
    group.header = header;
    return group;
}

}  // namespace

std::shared_ptr<tables::ReportListView> group_list() {
    static const auto list = [] {
        auto l = views::table_list(
            EnterpriseGroup::meta(), "group",
            {tables::TreeColumn("name"), tables::TextFilterableColumn("description"),
             tables::PreferenceColumn("level", "level")},
            preferences());
        l->ordering = {"tree_id", "lft"};
        return l;
    }();
    return list;
}

std::shared_ptr<tables::ReportListView> user_list() {
    static const auto list = [] {
        auto l = views::table_list(
            EnterpriseUser::meta(), "user",
            {tables::TextFilterableColumn("username"), tables::TextFilterableColumn("first_name"),
             tables::TextFilterableColumn("last_name"), tables::TextFilterableColumn("email"),
             group_name("group"), tables::PreferenceColumn("is_superuser", "administrator")},
            preferences());
        l->ordering = {"username"};
        return l;
    }();
    return list;
}

std::shared_ptr<tables::ReportListView> role_list() {
    static const auto list = [] {
        auto group = group_name("group name");
        group.filter_width = 512;
        group.render = [](const db::Row& row, const http::Request&) {
            const db::Value& v = tables::row_value(row, "group__name");
            return db::is_null(v) ? std::string("(unmanaged)")
                                  : framework::templates::escape_html(db::to_text(v));
        };
        // Links on the roles that may be edited at all, for administrators.
        auto actions = tables::ActionsColumn(
            "action_link", "actions", "is_editable",
            {{"role_edit", "Edit user role", "pencil"},
             {"role_delete", "Delete User Role", "trash"}},
            [](const db::Row& row, const http::Request& r) {
                return r.user && r.user->is_superuser &&
                       db::value_to_bool(tables::row_value(row, "is_editable")) &&
                       !db::is_null(tables::row_value(row, "group__name"));
            });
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
