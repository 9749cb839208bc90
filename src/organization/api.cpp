// The organization's REST API: groups, users, roles and memberships below "organization/".
// The rows each request sees come from the declared scopes (declare_scopes), the field checks
// from the records' field descriptions and the change rules from rules.hpp, which the pages
// follow too.
#include "framework/rest/router.hpp"
#include "organization/middleware.hpp"
#include "organization/rules.hpp"
#include "organization/tree.hpp"
#include "organization/web.hpp"

namespace kestrane::organization {

namespace {

EnterpriseUser user_of(const http::Request& r) {
    auto u = current_user(r);
    if (!u) throw rest::ApiError::detail(403, "Authentication credentials were not provided.");
    return *u;
}

template <class T>
std::shared_ptr<rest::ModelSerializer> serializer(const std::string& name) {
    return std::make_shared<rest::ModelSerializer>(T::meta(), name);
}

}  // namespace

void register_api(rest::ApiRouter& router) {
    // Reading needs a login, changing an administrator, whatever the router's default.
    const std::vector<rest::PermissionPtr> admin_writes = {rest::IsAdminRequiredForWrite()};

    // Groups: the tree position is set by the parent on create and by the move endpoint.
    auto groups = std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseGroup>>(
        "EnterpriseGroupViewSet");
    auto group_ser = serializer<EnterpriseGroup>("EnterpriseGroupSerializer");
    group_ser->exclude({"lastSaveOrUpdate", "autoSyncManaged", "managedOnly"});
    groups->serializer = group_ser;
    groups->search_fields = {"name"};
    groups->follow(group_rules());
    groups->permissions = admin_writes;
    router.register_viewset("organization/groups", groups, "organization-groups");

    auto users =
        std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseUser>>("EnterpriseUserViewSet");
    auto user_ser = serializer<EnterpriseUser>("EnterpriseUserSerializer");
    user_ser->exclude({"slug", "lastSaveOrUpdate", "password_changed"});
    user_ser->computed("full_name", [](const void* p, const rest::SerializerContext&) {
        return rest::json(static_cast<const EnterpriseUser*>(p)->get_full_name());
    });
    users->serializer = user_ser;
    users->set_queryset([](http::Request& r) {
        // Removed users are the administrators' business (their undo lists), not everyone's.
        auto all = db::QuerySet<EnterpriseUser>();
        const bool removed = r.GET.get_or("removed", "") == "1" && user_of(r).is_admin();
        return removed ? all.deleted() : all.live();
    });
    users->search_fields = {"username", "first_name", "last_name", "email"};
    users->follow(user_rules());
    users->permissions = admin_writes;
    router.register_viewset("organization/users", users, "organization-users");

    auto roles =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<UserRole>>("UserRoleViewSet");
    roles->serializer = serializer<UserRole>("UserRoleSerializer");
    roles->set_queryset([](http::Request&) { return db::QuerySet<UserRole>().live(); });
    roles->search_fields = {"name"};
    roles->follow(role_rules());
    roles->permissions = admin_writes;
    router.register_viewset("organization/roles", roles, "organization-roles");

    auto memberships =
        std::make_shared<rest::DynamicFieldListDeleteRetrieveModelViewSet<Membership>>(
            "MembershipViewSet");
    memberships->actions.insert(rest::Action::Create);
    memberships->serializer = serializer<Membership>("MembershipSerializer");
    memberships->follow(membership_rules());
    memberships->permissions = admin_writes;
    router.register_viewset("organization/memberships", memberships, "organization-memberships");
}

}  // namespace kestrane::organization
