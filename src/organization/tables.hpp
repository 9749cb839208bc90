// The organization's list tables: the group tree, the users and the user roles, each over the
// list-table framework with its stored per-user list preferences.
//
// Each list is built once, on first use, and then shared read-only by every request thread.
#pragma once

#include <memory>

#include "framework/tables/tables.hpp"

namespace kestrane::organization {

// The groups in tree order, each name indented by its depth; route "group_detail" per row.
std::shared_ptr<framework::tables::ReportListView> group_list();
// The users by username with their group; route "user_detail" per row.
std::shared_ptr<framework::tables::ReportListView> user_list();
// The user roles with their owning group and, for administrators, edit and remove links on
// the roles they may edit; preferences `UserRoleListPref`.
std::shared_ptr<framework::tables::ReportListView> role_list();

}  // namespace kestrane::organization
