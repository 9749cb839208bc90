/*
 * Defines when two role containers count as equal and builds the groups and roles that enter the
 * comparison. One privilege filter serves both the equality and the building of a role from flags,
 * so a flag skipped in one is skipped in the other.
 */
#include "importerlibs/role_containers.hpp"

namespace kestrane::importerlibs {

// id, guid and live_search_split take no part.
bool BasicServerGroup::operator==(const BasicServerGroup& other) const {
    auto on = [](const std::optional<bool>& v) { return v.value_or(false); };
    return on(camera) == on(other.camera) && on(softtrigger) == on(other.softtrigger) &&
           on(serialport) == on(other.serialport) && on(audioinput) == on(other.audioinput) &&
           devices == other.devices;
}

BasicServerGroup& CustomServerGroup::permission(std::int64_t server_id) {
    auto it = permissions.find(server_id);
    if (it != permissions.end()) return it->second;
    BasicServerGroup made;
    // allowAll is read only when the group is made; changing it later leaves existing groups as
    // they are.
    const bool all = userrole.allowAll.value_or(false);
    made.camera = made.softtrigger = made.serialport = made.audioinput = all;
    return permissions.emplace(server_id, std::move(made)).first->second;
}

bool compared_privilege(const organization::PrivilegeInfo& privilege) {
    return std::string_view(privilege.name) != "Rvw";
}

bool CustomServerGroup::operator==(const CustomServerGroup& other) const {
    for (const auto& p : organization::privilege_table())
        if (compared_privilege(p) && userrole.*(p.member) != other.userrole.*(p.member))
            return false;
    if (ptzPriority != other.ptzPriority) return false;
    // Equality is not transitive: a role without groups can equal two roles whose groups for
    // server 1 differ.
    for (const auto& [server_id, group] : permissions) {
        auto it = other.permissions.find(server_id);
        if (it != other.permissions.end() && !(group == it->second)) return false;
    }
    return true;
}

organization::UserRole create_unsaved_db_userrole_instance_from_attrs(
    const std::map<std::string, bool>& flags, const std::string& name) {
    organization::UserRole role;
    role.name = name;
    for (const auto& p : organization::privilege_table()) {
        if (!compared_privilege(p)) continue;
        auto it = flags.find(p.name);
        // A flag missing from the map keeps the value a new UserRole has.
        if (it != flags.end()) role.*(p.member) = it->second;
    }
    return role;
}

}  // namespace kestrane::importerlibs
