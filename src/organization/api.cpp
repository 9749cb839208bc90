// The organization's REST API: groups, users, roles and memberships below "organization/".
// The rows each request sees come from the declared scopes (declare_scopes), the field checks
// from the records' field descriptions and the change rules from rules.hpp, which the pages
// follow too.
#include "framework/rest/router.hpp"
#include "organization/rules.hpp"
#include "organization/web.hpp"

namespace kestrane::organization {

namespace {
const char* const kPasswordNotHere =
    "Passwords cannot be set through this API; use the user's password page.";
}  // namespace

std::shared_ptr<const rest::ModelSerializer> EnterpriseUserSerializer() {
    auto s = std::make_shared<rest::SerializerOf<EnterpriseUser>>("EnterpriseUserSerializer");
    // The slug is how the other resources name a user (a rule's owner and its notified users),
    // so a client reads it here; it is the system's to give, never a client's.
    s->exclude({"lastSaveOrUpdate", "password_changed"}).read_only({"slug"});
    s->computed("full_name", [](const EnterpriseUser& u, const rest::SerializerContext&) {
        return rest::json(u.get_full_name());
    });
    return s;
}

void register_api(rest::ApiRouter& router) {
    // Reading needs a login, changing an administrator, whatever the router's default.
    rest::ApiSection api(router, "organization/", {rest::IsAdminRequiredForWrite()});

    // Groups: the tree position is set by the parent on create and by the move endpoint.
    auto groups = api.add<rest::DynamicFieldsModelViewSet<EnterpriseGroup>>(
        "groups", "EnterpriseGroupViewSet");
    groups->serialize("EnterpriseGroupSerializer").exclude({"lastSaveOrUpdate"});
    groups->search_fields = {"name"};
    groups->follow(group_rules());

    auto users =
        api.add<rest::DynamicFieldsModelViewSet<EnterpriseUser>>("users", "EnterpriseUserViewSet");
    users->serializer = EnterpriseUserSerializer();
    // Removed users are the administrators' business (their undo lists), not everyone's.
    users->removed_rows = rest::RemovedRows::OnRequest;
    users->search_fields = {"username", "first_name", "last_name", "email"};
    users->follow(user_rules());
    // The password is no field of this API (it is never shown or taken here): a body that names
    // it is refused, rather than answered as if the password had been set. Passwords are set on
    // the pages, under the password rules.
    const auto refuse_password = [](const http::Request& r) {
        const nlohmann::json data = rest::request_data(r);
        if (data.is_object() && data.contains("password"))
            throw rest::ApiError(400, {{"password", nlohmann::json::array({kPasswordNotHere})}});
    };
    users->before_update = refuse_password;
    users->on_create([refuse_password](EnterpriseUser& x, http::Request& r) {
        refuse_password(r);
        db::save(x);
    });

    auto roles =
        api.add<rest::DynamicFieldsReadOnlyModelViewSet<UserRole>>("roles", "UserRoleViewSet");
    roles->removed_rows = rest::RemovedRows::Live;
    roles->search_fields = {"name"};
    roles->follow(role_rules());

    auto memberships = api.add<rest::DynamicFieldListDeleteRetrieveModelViewSet<Membership>>(
        "memberships", "MembershipViewSet");
    memberships->actions.insert(rest::Action::Create);
    memberships->follow(membership_rules());
}

}  // namespace kestrane::organization
