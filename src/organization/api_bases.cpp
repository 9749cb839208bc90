/*
 * Decides who may change a user record through the REST API and whether a group association may be
 * stored. The permission works in two steps: has_permission judges the request alone, and
 * has_object_permission then judges the record, which is the first point where the caller's own
 * record can be recognised. check_group_association works on a row that already carries the
 * request's values; it corrects the administrator flag in place and refuses a role by throwing
 * ApiError.
 */
#include "organization/api_bases.hpp"

#include "framework/views/model_views.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace {

using rest::Action;
using rest::PermissionContext;

// Takes an id as a JSON integer or as text, so 7 and "7" name the same row. Null, fractions, lists
// and objects give no id, which the callers below answer with 404.
std::optional<std::int64_t> id_in(const rest::json& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return v.is_string() ? framework::views::parse_pk(v.get<std::string>()) : std::nullopt;
}

class UserPermissionImpl : public rest::Permission {
  public:
    bool has_permission(const PermissionContext& ctx) const override {
        if (!ctx.request.user) return false;
        if (ctx.request.is_safe_method() || rest::is_admin(*ctx.request.user)) return true;
        // Lets a user who is no administrator through for now; has_object_permission still has to
        // find that the record is his own. Creating and deleting end here for him.
        return own_record_action(ctx.action);
    }

    bool has_object_permission(const PermissionContext& ctx, const void* record) const override {
        if (!ctx.request.user) return false;
        if (ctx.request.is_safe_method()) return true;
        // The record comes untyped, and the cast is valid only when the view serves enterprise
        // users. For another model `user` stays null, so nothing counts as the caller's own.
        const auto* user = ctx.view && ctx.view->meta == &EnterpriseUser::meta()
                               ? static_cast<const EnterpriseUser*>(record)
                               : nullptr;
        bool own = user && std::to_string(user->id) == ctx.request.user->id;
        // Comes before the administrator check, so an administrator cannot change the flag on his
        // own record either.
        if (own && changes_superuser(ctx.request, *user)) return false;
        if (rest::is_admin(*ctx.request.user)) return true;
        return own && own_record_action(ctx.action);
    }

  private:
    static bool own_record_action(Action a) {
        return a == Action::Update || a == Action::PartialUpdate || a == Action::Retrieve;
    }
    static bool changes_superuser(const http::Request& request, const EnterpriseUser& user) {
        auto body = rest::request_data(request);
        // The flag as the serializer would store it: any text it takes for true counts.
        const auto& flag = EnterpriseUser::meta().field_or_throw("is_superuser");
        // Both spellings are checked, since either may stand in the body. Sending the value
        // already stored is no change, and a value that cannot be read as a boolean is not counted
        // as one here.
        for (const char* key : {"isSuperUser", "is_superuser"}) {
            db::Value v;
            if (body.contains(key) &&
                !rest::read_field_value(flag, body[key], v, db::Database::get()) &&
                db::value_to_bool(v) != user.is_superuser)
                return true;
        }
        return false;
    }
};

}  // namespace

rest::PermissionPtr UserPermission() {
    // The object holds no state, so one instance, built on first use, serves all request threads.
    static const auto p = std::make_shared<const UserPermissionImpl>();
    return p;
}

void check_group_association(GroupAssociationModel& association, const http::Request& request,
                             const std::shared_ptr<spdlog::logger>& logger) {
    auto body = rest::request_data(request);
    // The stored row (or, for a new one, the default) has been overlaid with the request already.
    if (association.isAdmin && !association.is_active) {
        if (logger)
            logger->warn("Setting isAdmin to False because association does not grant access");
        association.isAdmin = false;
    }
    // A missing, null or empty role leaves nothing to match against the group, so the check ends
    // here.
    if (!body.contains("userRole") || body["userRole"].is_null() ||
        (body["userRole"].is_string() && body["userRole"].get<std::string>().empty()))
        return;
    auto role_id = id_in(body["userRole"]);
    auto role = role_id ? db::nondeleted<UserRole>().filter("id", db::Value(*role_id)).first()
                        : std::nullopt;
    if (!role) throw rest::ApiError::detail(404, "Not found.");
    // The group in the body wins; a partial update that leaves it out is checked against the row's
    // group. An unreadable group in the body gives 404 and does not fall back to the row.
    std::optional<std::int64_t> group_id =
        body.contains("group") ? id_in(body["group"]) : std::optional(association.group_id);
    auto group = group_id
                     ? db::objects<EnterpriseGroup>().filter("id", db::Value(*group_id)).first()
                     : std::nullopt;
    if (!group) throw rest::ApiError::detail(404, "Not found.");
    if (role->group_id == group->id || group->is_root_group()) return;
    // For example, a role of group 3 in an association with group 5 is refused, unless group 3 is
    // the root group. A role without a group is refused for every group but the root.
    if (role->group_id) {
        auto role_group =
            db::objects<EnterpriseGroup>().filter("id", db::Value(*role->group_id)).first();
        if (role_group && role_group->is_root_group()) return;
    }
    throw rest::ApiError(400, {{"details", "User role " + role->name + " not in group " +
                                               std::to_string(group->id)}});
}

}  // namespace kestrane::organization
