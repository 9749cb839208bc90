// The organization's REST API: groups, users, roles and memberships below "organization/".
// The rows each request sees come from the declared scopes (declare_scopes); the field rules
// from the records' field descriptions; what remains here is the tree and access rules.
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

rest::ValidationError refuse(const std::string& field, const std::string& text) {
    return rest::ValidationError(rest::ErrorMap{{field, {text}}});
}

template <class T>
std::shared_ptr<rest::ModelSerializer> serializer(const std::string& name) {
    return std::make_shared<rest::ModelSerializer>(T::meta(), name);
}

}  // namespace

void OrganizationWeb::register_api(rest::ApiRouter& router) {
    // Reading needs a login, changing an administrator, whatever the router's default.
    const std::vector<rest::PermissionPtr> admin_writes = {rest::IsAdminRequiredForWrite()};

    // Groups: the tree position is set by the parent on create and by the move endpoint.
    auto groups = std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseGroup>>(
        "EnterpriseGroupViewSet");
    auto group_ser = serializer<EnterpriseGroup>("EnterpriseGroupSerializer");
    group_ser->exclude({"lastSaveOrUpdate", "autoSyncManaged", "managedOnly"});
    group_ser->read_only({"lft", "rght", "tree_id", "level"});
    groups->serializer = group_ser;
    groups->search_fields = {"name"};
    groups->on_create([](EnterpriseGroup& g, http::Request& r) {
        if (!g.parent_id || !is_object_visible<EnterpriseGroup>(user_of(r), *g.parent_id))
            throw refuse("parent", kOutsideParent);
        insert_group(g, *g.parent_id);
    });
    groups->on_update([](EnterpriseGroup& g, http::Request& r) {
        auto u = user_of(r);
        auto stored = db::objects<EnterpriseGroup>().get("id", db::Value(g.id));
        if (!may_change_group(u, stored)) throw rest::ApiError::detail(403, kNoRight);
        if (g.parent_id != stored.parent_id) {
            if (!g.parent_id || !is_object_visible<EnterpriseGroup>(u, *g.parent_id))
                throw refuse("parent", kOutsideParent);
            try {
                move_group(g.id, *g.parent_id);
            } catch (const TreeError& e) {
                throw refuse("parent", e.what());
            }
        }
        db::save(g, {.update_fields = kGroupFields});
    });
    groups->on_destroy([](EnterpriseGroup& g, http::Request& r) {
        if (!may_change_group(user_of(r), g) || g.is_root_group())
            throw rest::ApiError::detail(403, kNoRight);
        try {
            delete_group(g.id);
        } catch (const db::ProtectedError&) {
            throw rest::ApiError::detail(409, "The group still has users in it or below it.");
        }
    });
    groups->permissions = admin_writes;
    router.register_viewset("organization/groups", groups, "organization-groups");

    auto users =
        std::make_shared<rest::DynamicFieldsModelViewSet<EnterpriseUser>>("EnterpriseUserViewSet");
    auto user_ser = serializer<EnterpriseUser>("EnterpriseUserSerializer");
    user_ser->exclude(
        {"password", "serverPassword", "slug", "lastSaveOrUpdate", "password_changed"});
    user_ser->read_only({"uuid", "last_login", "date_joined", "removalDate"});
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
    auto check = [](EnterpriseUser& x, http::Request& r) {
        if (auto refusal = user_change_refusal(user_of(r), x))
            throw refuse(refusal->first, refusal->second);
        db::save(x);
    };
    users->on_create(check);
    users->on_update(check);
    users->on_destroy([](EnterpriseUser& x, http::Request& r) {
        if (x.id == user_of(r).id) throw rest::ApiError::detail(403, "You cannot remove yourself.");
        db::remove(x);
    });
    users->permissions = admin_writes;
    router.register_viewset("organization/users", users, "organization-users");

    auto roles =
        std::make_shared<rest::DynamicFieldsReadOnlyModelViewSet<UserRole>>("UserRoleViewSet");
    roles->serializer = serializer<UserRole>("UserRoleSerializer");
    roles->set_queryset([](http::Request&) { return db::QuerySet<UserRole>().live(); });
    roles->search_fields = {"name"};
    roles->permissions = admin_writes;
    router.register_viewset("organization/roles", roles, "organization-roles");

    auto memberships =
        std::make_shared<rest::DynamicFieldListDeleteRetrieveModelViewSet<Membership>>(
            "MembershipViewSet");
    memberships->actions.insert(rest::Action::Create);
    memberships->serializer = serializer<Membership>("MembershipSerializer");
    memberships->on_create([](Membership& m, http::Request& r) {
        if (auto refusal = grant_refusal(user_of(r), m))
            throw refuse(refusal->first, refusal->second);
        db::save(m);
    });
    memberships->on_destroy([](Membership& m, http::Request&) { db::remove(m); });
    memberships->permissions = admin_writes;
    router.register_viewset("organization/memberships", memberships, "organization-memberships");
}

}  // namespace kestrane::organization
