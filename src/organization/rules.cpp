#include "organization/rules.hpp"

#include "organization/visibility.hpp"

namespace kestrane::organization {

const std::vector<std::string> kGroupFields = {
    "name",           "description",          "maxServerConfigs", "maxRecurringConfigs",
    "maxAutoConfigs", "eventRetentionInDays", "lastSaveOrUpdate"};

bool may_change_group(const EnterpriseUser& u, const EnterpriseGroup& g) {
    if (!u.is_admin() || !is_object_visible<EnterpriseGroup>(u, g.id)) return false;
    return u.group_id != g.id || u.is_root_admin();
}

Refusal user_change_refusal(const EnterpriseUser& actor, const EnterpriseUser& x) {
    if (!x.group_id || !is_object_visible<EnterpriseGroup>(actor, *x.group_id))
        return std::pair{std::string("group"), std::string(kOutsideGroup)};
    if (x.id == actor.id && (!x.is_superuser || x.group_id != actor.group_id))
        return std::pair{std::string("non_field_errors"),
                         std::string("You cannot remove your own administrator rights or move "
                                     "yourself.")};
    return std::nullopt;
}

Refusal grant_refusal(const EnterpriseUser& actor, const Membership& m) {
    auto g = get_visible_object_by_id<EnterpriseGroup>(actor, m.group_id);
    if (!g) return std::pair{std::string("group"), std::string(kOutsideGroup)};
    if (!get_visible_object_by_id<EnterpriseUser>(actor, m.user_id, "nondeleted"))
        return std::pair{std::string("user"),
                         std::string("Select a user from your part of the tree.")};
    if (!get_assignable_user_roles(*g).filter("id", db::Value(m.userRole_id)).exists())
        return std::pair{std::string("userRole"),
                         std::string("Select a role that can be granted in this group.")};
    return std::nullopt;
}

}  // namespace kestrane::organization
