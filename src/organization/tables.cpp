#include "organization/tables.hpp"

#include "framework/views/model_views.hpp"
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

std::shared_ptr<tables::ReportListView> role_list() {
    // Links on the roles that may be edited at all, for administrators.
    auto actions = tables::ActionsColumn(
        "action_link", "actions", "is_editable",
        {{"role_edit", "Edit user role", "pencil"}, {"role_delete", "Delete User Role", "trash"}},
        [](const db::Row& row, const http::Request& r) {
            return r.user && r.user->is_superuser &&
                   db::value_to_bool(tables::row_value(row, "is_editable")) &&
                   !db::is_null(tables::row_value(row, "group__name"));
        });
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
                              .preferences = {.module_name = "UserRoleListPref"}});
}

}  // namespace kestrane::organization
