// The organization's list tables: the group tree, the users and the user roles, each over the
// list-table framework with its stored per-user list preferences.
//
// Each list is built once, on first use, and then shared read-only by every request thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/http/request.hpp"
#include "framework/tables/tables.hpp"

namespace kestrane::organization {

// The groups in tree order, each name indented by its depth; route "group_detail" per row.
std::shared_ptr<framework::tables::ReportListView> group_list();
// The users by username with their group; route "user_detail" per row.
std::shared_ptr<framework::tables::ReportListView> user_list();
// The user roles with their owning group and, for administrators, action links on the roles
// they may edit (see set_role_action_links); preferences `UserRoleListPref`.
std::shared_ptr<framework::tables::ReportListView> role_list();

// What the acting user may do with one role of the list, read for all the page's rows at once
// (a few statements per page, whatever the number of rows). `editable`: the role is managed and
// editable, the user is an administrator and the role's group lies in his subtree.
struct RoleRowRights {
    bool editable = false;
    bool has_memberships = false;      // any membership, removed users' included
    bool has_unmanaged_users = false;  // recorder users that are not managed here hold it
    bool has_users = false;            // memberships of live users, or unmanaged users
    bool deletable() const { return editable && !has_users; }
    bool unmanageable() const { return editable && !has_memberships && has_unmanaged_users; }
};
// The markup of a role row's action cell from the role's key, slug and the user's rights.
using RoleActionLinks = std::function<std::string(const std::string& pk, const std::string& slug,
                                                  const RoleRowRights& rights,
                                                  const framework::http::Request& request)>;
// Replaces the action cell of the role list (by default edit and remove links to the
// organization's own role pages on the editable roles). Set at start-up, before serving, by the
// module whose pages manage recorder roles.
void set_role_action_links(RoleActionLinks links);

}  // namespace kestrane::organization
