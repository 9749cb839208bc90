// The role pages as declarations on the model-page layer: the managed list and the detail page
// are the generic ones over the role record (the list is organization's role list, the same
// declaration both modules show), the unmanaged list the generic list over the recorder role
// links; the one-click actions and the single-page routes are pages installed with them.
#include "server/userrole_views.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/scope/records.hpp"
#include "framework/templates/value.hpp"
#include "framework/views/model_views.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/services.hpp"
#include "organization/tables.hpp"
#include "organization/visibility.hpp"
#include "server/models.hpp"
#include "server/tables.hpp"
#include "server/userrole_notices.hpp"

namespace kestrane::server {

namespace views = framework::views;
namespace scope = framework::scope;
namespace tables = framework::tables;
using db::Value;
using framework::templates::escape_html;
using http::Request;
using http::Response;
using nlohmann::json;
using organization::CorruptUserRole;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::Membership;
using organization::ServerUserRole;
using organization::UnmanagedServerUser;
using organization::UserRole;

namespace {

constexpr std::size_t kNoticesShown = 10;
constexpr long long kUsersPerPage = 10;
constexpr auto kResyncDelay = std::chrono::seconds(30);
constexpr const char* kCannotResurrect =
    "Cannot resurrect this user role. Please manually recreate it.";

// The managed ones of `rows` in the request's scope: the role scope shows the unmanaged roles of
// the visible recorders too, which these pages list apart and never change as managed ones.
db::QuerySet<UserRole> managed(const Request& r, db::QuerySet<UserRole> rows) {
    return scope::scoped(r, std::move(rows)).filter("group__isnull", Value(false));
}

// The links of unmanaged roles to the recorders in the request's scope.
db::QuerySet<ServerUserRole> unmanaged_links(const Request& r) {
    return scope::scoped<ServerUserRole>(r).filter("userRole__group__isnull", Value(true));
}

// Unmanaged recorder users that left the role when it was removed or unmanaged: they still
// carry the role's name as the recorders reported it, so the role takes them back by that name.
void reattach_unmanaged_users(const UserRole& role) {
    db::objects<UnmanagedServerUser>()
        .filter("userRole__isnull", Value(true))
        .filter("userRoleName", Value(role.name))
        .update({{"userRole", Value(role.id)}});
}

// Detail context step 1: at most ten notices in all, missing ones first.
void add_notices(json& vars, const UserRole& role, const EnterpriseUser& user) {
    auto group = user.group();
    const bool members = db::objects<Membership>().filter("userRole", Value(role.id)).exists();
    if (!group || !members || !role.group_id) {
        vars["total_user_role_notices"] = 0;
        return;
    }
    auto lists = get_corrupt_user_role_messages(*group, user, role.id, false);
    const char* names[] = {"privilege_missing_notices", "privilege_bad_notices",
                           "permission_bad_notices"};
    std::size_t shown = 0, total = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        vars[names[i]] = lists[i];
        total += lists[i].size();
        json part = json::array();
        for (const auto& n : lists[i]) {
            if (shown >= kNoticesShown) break;
            part.push_back(n);
            ++shown;
        }
        vars[std::string(names[i]) + "_to_display"] = part;
    }
    vars["total_user_role_notices"] = total;
}

// The group's live users (its subtree's) holding the role, a page of them.
json user_list(Request& r, const EnterpriseGroup& group, const UserRole& role) {
    auto users =
        db::nondeleted<EnterpriseUser>()
            .filter(in_group_subtree(group, "group"))
            .filter(
                "id__in",
                db::select_of(db::objects<Membership>().filter("userRole", Value(role.id)).core(),
                              "user"))
            .order_by({"last_name", "first_name", "last_login", "id"});
    auto page = views::page_of(r, users, {.per_page = kUsersPerPage, .param = "userpage"});
    json list = json::array();
    for (const auto& u : page.rows)
        list.push_back({{"username", u.username}, {"name", u.get_full_name()}, {"slug", u.slug}});
    return {{"users", list},
            {"groupid", group.id},
            {"totalusers", page.span.count},
            {"userstart", page.span.first()},
            {"userend", page.span.last()}};
}

json detail_context(Request& r, const UserRole& role) {
    auto user = organization::acting_user(r);
    json vars = json::object();
    add_notices(vars, role, user);
    vars["privilege_view"] = true;
    vars["roleid"] = role.id;
    vars["role"] = {{"id", role.id}, {"name", role.name}, {"slug", role.slug}};
    const bool managed = role.group_id.has_value();
    vars["editable"] = managed && role.is_editable_by_user(user);
    vars["deletable"] = managed && role.is_deletable_by_user(user);
    vars["unmanageable"] = managed && role.is_unmanageable_by_user(user);
    vars["manageable"] = !managed && user.is_superuser;
    if (managed) {
        if (auto g = db::objects<EnterpriseGroup>().filter("id", Value(*role.group_id)).first()) {
            vars["role"]["group"] = g->name;
            vars.update(user_list(r, *g, role));
        }
    }
    return vars;
}

// ---- the actions ----

using views::ActionOutcome;

ActionOutcome promote_user_role(Request& r) {
    auto link = unmanaged_links(r)
                    .filter("userRole__slug", Value(r.params["slug"]))
                    .order_by({"id"})
                    .first();
    if (!link) return ActionOutcome::refused("User role not found", "alert");
    auto role = db::objects<UserRole>().filter("id", Value(link->userRole_id)).first();
    auto server = db::objects<Server>().filter("id", Value(link->server_id)).first();
    if (!role || !server) return ActionOutcome::refused("Invalid User Role", "alert");
    if (managed(r, db::nondeleted<UserRole>()).filter("name", Value(role->name)).exists())
        return ActionOutcome::refused("A user role with this name already exists", "alert");
    auto group = db::objects<EnterpriseGroup>().filter("id", Value(server->group_id)).first();
    if (!group) return ActionOutcome::refused("Invalid User Role", "alert");
    role->group_id = group->id;
    role->is_editable = true;
    db::save(*role);
    return ActionOutcome::success("User Role successfully added to " + group->name, "success")
        .then(r.app->reverse("edituserrole", {role->slug}));
}

ActionOutcome remove_user_role(Request& r) {
    auto user = organization::acting_user(r);
    return db::atomic([&] {
        auto role =
            managed(r, db::nondeleted<UserRole>()).filter("slug", Value(r.params["slug"])).first();
        // Visible is not enough: a role of an ancestor group, or a predefined one, is shown to
        // the administrator but is not his to change.
        if (!role || !role->is_editable_by_user(user))
            return ActionOutcome::refused("You do not have permission to delete this user role",
                                          "alert");
        const std::string name = safe_role_name(role->name);
        auto memberships = db::objects<Membership>().filter("userRole", Value(role->id));
        // Grants of removed users hold nobody: they go first and do not keep the role.
        memberships.filter("user__removalDate__isnull", Value(false)).remove();
        if (memberships.exists())
            return ActionOutcome::refused(
                name + " has attached users and cannot be deleted or unmanaged", "alert");
        const bool unmanage = role->is_unmanageable_by_user(user);
        db::objects<UnmanagedServerUser>()
            .filter("userRole", Value(role->id))
            .update({{"userRole", Value()}});
        std::string undo, done;
        if (unmanage) {
            const std::int64_t old_group = *role->group_id;
            role->group_id.reset();
            db::save(*role);
            undo = r.app->reverse("undounmanageuserrole", {role->slug}) +
                   "?groupid=" + std::to_string(old_group);
            done = " is no longer managed";
        } else {
            db::remove(*role);
            undo = r.app->reverse("undodeleteuserrole", {role->slug});
            done = " successfully removed";
        }
        return ActionOutcome::success(escape_html(name) + done + " (<a href=\"" +
                                          escape_html(undo) + "\" class=\"undo\">undo</a>)",
                                      "safe");
    });
}

ActionOutcome undo_delete_user_role(Request& r) {
    auto role = managed(r, db::QuerySet<UserRole>().deleted())
                    .filter("slug", Value(r.params["slug"]))
                    .first();
    if (!role) return ActionOutcome::refused(kCannotResurrect, "alert");
    db::atomic([&] {
        db::undelete(*role);
        reattach_unmanaged_users(*role);
    });
    return ActionOutcome::success();
}

ActionOutcome undo_unmanage_user_role(Request& r) {
    auto group =
        scope::scoped_by_key(r, db::objects<EnterpriseGroup>(), r.GET.get_or("groupid", ""));
    std::optional<ServerUserRole> link;
    if (group) link = unmanaged_links(r).filter("userRole__slug", Value(r.params["slug"])).first();
    auto role = link ? db::objects<UserRole>().filter("id", Value(link->userRole_id)).first()
                     : std::nullopt;
    if (!role) return ActionOutcome::refused(kCannotResurrect, "alert");
    db::atomic([&] {
        role->group_id = group->id;
        db::save(*role);
        reattach_unmanaged_users(*role);
    });
    return ActionOutcome::success();
}

// Marks for the importers' next pass the open records of `role` on the recorders of `group`'s
// subtree. A role reaches a recorder only with a user who holds it, so where it is missing the
// open records of its holders on that recorder are marked, and the missing role's record with
// them: writing those users brings the role, whose definition the same marked record then
// pushes. A missing role that no holder can bring keeps its open record, and so its notice.
void mark_for_resync(const EnterpriseGroup& group, const UserRole& role) {
    const Value at(db::now() + kResyncDelay);
    const auto holders =
        db::select_of(db::objects<Membership>().filter("userRole", Value(role.id)).core(), "user");
    auto users =
        db::objects<organization::CorruptManagedServerUser>().filter("managed_by__in", holders);
    db::atomic([&] {
        auto records = get_corrupt_user_roles_for_group(group, role.id, false);
        users.filter("server__in", db::select_of(records.filter("missing", true).core(), "server"))
            .filter("syncWithServer__isnull", Value(true))
            .update({{"syncWithServer", at}});
        records.filter("missing", false).update({{"syncWithServer", at}});
        // The servers of marked holder records; no statement reads the table it changes
        // (MySQL refuses that).
        records.filter("missing", true)
            .filter("server__in",
                    db::select_of(users.filter("syncWithServer__isnull", Value(false)).core(),
                                  "server"))
            .update({{"syncWithServer", at}});
    });
}

// The resync of the role `role` finds for the request (sync_user_role_with_server).
views::OneClickAction resync_action(
    std::function<std::optional<UserRole>(const Request&)> find_role) {
    return {.address = "syncuserrolewithserver/<slug:slug>",
            .route = "syncuserrolewithserver",
            .question = "Push this user role to the recorders whose copy differs?",
            .button = "Resync",
            .fallback_route = "listuserroles",
            .failure_text = "Invalid User Role",
            .act = [find_role](Request& r) {
                auto user = organization::acting_user(r);
                auto role = find_role(r);
                if (!role)
                    return ActionOutcome::refused("Invalid User Role", "alert")
                        .then(r.app->reverse("listunmanageduserroles"));
                if (auto group = user.group()) mark_for_resync(*group, *role);
                return ActionOutcome::success();
            }};
}

// The actions on a role, named by the address's slug; removing and restoring go on to the list.
std::vector<views::OneClickAction> role_actions() {
    auto to_list = [](std::string address, std::string route, std::string question,
                      std::string button, std::function<ActionOutcome(Request&)> act) {
        return views::OneClickAction{.address = std::move(address),
                                     .route = std::move(route),
                                     .question = std::move(question),
                                     .button = std::move(button),
                                     .fallback_route = "listuserroles",
                                     .go_back = false,
                                     .failure_text = "Invalid User Role",
                                     .act = std::move(act)};
    };
    return {
        {.address = "promoteuserrole/<slug:slug>",
         .route = "promoteuserrole",
         .question = "Manage this user role from here?",
         .button = "Manage",
         .fallback_route = "listunmanageduserroles",
         .failure_text = "Invalid User Role",
         .act = promote_user_role},
        to_list("removeuserrole/<slug:slug>", "removeuserrole",
                "Remove this user role, or stop managing it when recorder users hold it?", "Remove",
                remove_user_role),
        to_list("undodeleteuserrole/<slug:slug>", "undodeleteuserrole", "Restore this user role?",
                "Restore", undo_delete_user_role),
        to_list("undounmanageuserrole/<slug:slug>", "undounmanageuserrole",
                "Manage this user role again?", "Restore", undo_unmanage_user_role),
        resync_action([](const Request& r) {
            return managed(r, db::objects<UserRole>())
                .filter("slug", Value(r.params.at("slug")))
                .first();
        }),
    };
}

// ---- the single-page routes ----

Response role_app(Request& r, const std::string& view) {
    return r.app->render(r, "server/userroles/app.html",
                         {{"view", view},
                          {"slug", r.params["slug"]},
                          {"is_superuser", r.user && r.user->is_superuser}});
}

// ---- declarations ----

// The plain list-preference form of each list.
tables::PreferenceFormSpec UserRolePreferenceForm() {
    return tables::BaseListPreferencesForm();
}
tables::PreferenceFormSpec UnmanagedUserRolePreferenceForm() {
    return tables::BaseListPreferencesForm();
}

// The managed roles the user sees, not removed, the roles he may not edit first: organization's
// role list (the one declaration of the role table), served at the refresh route of the list.
std::shared_ptr<tables::ReportListView> UserRoleListView() {
    auto list = std::make_shared<tables::ReportListView>(*organization::role_list());
    list->form_class = UserRolePreferenceForm();
    list->template_name = "server/userroles/list.html";
    list->context_object_name = "table";
    list->success_url = "listuserroles";
    list->link_route = "userroledetail";
    list->link_field = "slug";
    list->ordering = {"is_editable", "name"};
    list->get_queryset = [](Request& r) { return managed(r, db::nondeleted<UserRole>()).core(); };
    list->get_context_data = [](Request& r, json& vars) {
        vars["list_title"] = "User roles";
        vars["refresh_url"] = r.app->reverse("listuserroles");
        if (r.user && r.user->is_superuser)
            vars["add_link"] = {{"url", "/adduserrole/"}, {"text", "Add User Role"}};
    };
    return list;
}

// The user's visible links of unmanaged roles to recorders, by role name.
std::shared_ptr<tables::ReportListView> UnmanagedUserRoleListView() {
    auto list = std::make_shared<tables::ReportListView>();
    list->preferences = unmanaged_user_role_list_preferences();
    list->form_class = UnmanagedUserRolePreferenceForm();
    list->template_name = "server/userroles/unmanaged_list.html";
    list->context_object_name = "table";
    list->success_url = "listunmanageduserroles";
    list->include_user = true;
    list->link_route = "userroledetail";
    list->link_field = "userRole__slug";
    list->ordering = {"userRole__name"};
    list->get_queryset = [](Request& r) { return unmanaged_links(r).core(); };
    list->get_context_data = [](Request& r, json& vars) {
        vars["list_title"] = "Unmanaged user roles";
        vars["refresh_url"] = r.app->reverse("unmanageduserrolerefresh");
    };
    return list;
}

// The notices part of a role's page, by the role's key, refreshed in place.
views::PartOf<UserRole> PrivilegeDetailNotificationsRefreshView() {
    return {.address = "privilegedetailnotifications/<int:pk>",
            .route = "privilegedetailnotifications",
            .template_name = "server/privilegedetailnotifications_refresh.html",
            .key_param = "pk"};
}

// The role pages: the detail page (UserRoleDetailView) and the managed list over the role
// record, with the single-page routes and the actions.
std::shared_ptr<views::ModelPages> role_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<UserRole>>("userrole/", "userrole", "name");
    p->login_url = login_url;
    p->verbose_name = "user role";
    p->look_up_by("slug", "slug", "slug", [](const UserRole& x) { return x.slug; });
    // One role list, with CSV and filters; its former refresh address leads there.
    p->addresses = {{"list", {"userroles/", "listuserroles"}},
                    {"detail", {"userrole/<slug:slug>/", "userroledetail"}}};
    p->not_found_text = "Request failed: user role not found.";
    p->can_add = p->can_edit = p->can_delete = false;
    p->bulk_delete = false;
    p->detail_fields = {
        "name", "group", "allowAll", "ptzPriority", "twoWayAudioPriority", "remoteClientPriority"};
    for (auto& f : organization::privilege_table())
        p->labels[f.name] = organization::capitalize_words(f.label);
    p->sections = {{"Viewing", organization::viewing_privileges()},
                   {"Searching", organization::searching_privileges()},
                   {"Configuration", organization::config_privileges()},
                   {"General", organization::top_level_privileges()}};
    p->detail_template = "server/userroles/detail.html";
    p->on_record(
        [](Request& r, const UserRole& role, json& vars) { vars.update(detail_context(r, role)); });
    p->list = UserRoleListView();
    p->one_clicks = role_actions();
    p->extra_pages = {
        {.address = "userrolelistrefresh/",
         .route = "userrolelistrefresh",
         .handle =
             [](const views::ModelPages&, Request& r) {
                 const std::string list = r.app->reverse("listuserroles");
                 return http::Response::redirect(
                     r.query_string.empty() ? list : list + "?" + r.query_string);
             }},
        {.address = "adduserrole/",
         .route = "adduserrole",
         .superuser_only = true,
         .handle = [](const views::ModelPages&, Request& r) { return role_app(r, "add"); }},
        {.address = "edituserrole/<slug:slug>/",
         .route = "edituserrole",
         .superuser_only = true,
         .handle = [](const views::ModelPages&, Request& r) { return role_app(r, "edit"); }},
    };
    p->add_part(PrivilegeDetailNotificationsRefreshView());
    return p;
}

// The unmanaged list, at its own address and at its refresh route.
std::shared_ptr<views::ModelPages> unmanaged_pages(const std::string& login_url) {
    auto p = std::make_shared<views::PagesOf<ServerUserRole>>("unmanageduserroles/",
                                                              "unmanageduserrole");
    p->login_url = login_url;
    p->verbose_name = "unmanaged user role";
    p->addresses = {{"list", {"unmanageduserroles/", "listunmanageduserroles"}}};
    p->can_add = p->can_edit = p->can_delete = p->can_view = false;
    p->bulk_delete = false;
    auto list = UnmanagedUserRoleListView();
    p->list = list;
    p->extra_pages = {
        {.address = "unmanageduserrolerefresh/",
         .route = "unmanageduserrolerefresh",
         .handle = [list](const views::ModelPages&, Request& r) { return list->handle(r); }}};
    return p;
}

}  // namespace

Response sync_user_role_with_server(Request& r, const std::string& slug) {
    // For callers outside the pages, which need not have declared the site's row scopes: the
    // user's managed roles by organization's rule (the one the role scope states).
    return views::run_action(
        r, resync_action([slug](const Request& q) {
            return organization::get_visible_managed_user_roles(organization::acting_user(q))
                .filter("slug", Value(slug))
                .first();
        }));
}

void declare_userrole_scopes() {
    scope::declare(ServerUserRole::meta(), organization::visible_rows());
}

void install_userrole_pages(http::Application& app, const std::string& login_url) {
    // The role list's action icons, each shown by its rule over what the user may do with it.
    using Rights = organization::RoleRowRights;
    const std::vector<tables::RowActionIf<Rights>> icons = {
        {{"edituserrole", "Edit user role", "pencil", "icon-pencil"}, &Rights::editable},
        {{"removeuserrole", "Unmanage user role", "unlink", "icon-unlink"}, &Rights::unmanageable},
        {{"removeuserrole", "Delete User Role", "trash", "icon-trash"}, &Rights::deletable}};
    organization::set_role_action_links(
        [icons](const std::string&, const std::string& slug, const Rights& rights,
                const Request& r) { return tables::action_links(icons, slug, rights, r); });
    views::install(app, role_pages(login_url));
    views::install(app, unmanaged_pages(login_url));
}

std::vector<framework::MenuEntry> userrole_menu() {
    // The one entry of the role records: the organization's role pages show the same table.
    return {{.label = "User roles",
             .route = "listuserroles",
             .menu_item_id = "menu-user-roles",
             .icon = "person-badge",
             .order = 40,
             .covers = {"/organization/roles/"}},
            {.label = "Unmanaged user roles",
             .route = "listunmanageduserroles",
             .menu_item_id = "menu-unmanaged-user-roles",
             .icon = "person-dash",
             .order = 41}};
}

}  // namespace kestrane::server
