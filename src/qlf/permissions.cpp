#include "qlf/permissions.hpp"

#include "domain/models.hpp"

namespace kestrane::qlf {

using db::Q;
using db::Value;

namespace {

std::vector<Value> launch_roles() {
    return {CLIENT_LAUNCH_ROLES.begin(), CLIENT_LAUNCH_ROLES.end()};
}

}  // namespace

bool PermissionService::can_launch_client_for_server(std::int64_t server_id) const {
    db::QueryCore links(domain::DomainGroupMembership::meta(), *db_);
    links.add(Q("user", Value(user_.id)));
    if (links.exists()) {
        db::QueryCore associations(domain::DomainGroupEnterpriseGroup::meta(), *db_);
        associations.add(Q("id__in", db::select_of(links, "association")) &
                         Q("userRole__in", launch_roles()));
        return associations.exists();
    }
    db::QueryCore server(server::Server::meta(), *db_);
    server.add(Q("id", Value(server_id)));
    db::QueryCore memberships(organization::Membership::meta(), *db_);
    memberships.add(Q("user", Value(user_.id)) & Q("userRole__in", launch_roles()) &
                    Q("group__in", db::select_of(server, "group")));
    return memberships.exists();
}

bool PermissionService::can_launch_client_for_details(const server::Server& server) const {
    return can_launch_client_for_server(server.id);
}
bool PermissionService::can_launch_client_for_details(const camera::Camera& camera) const {
    return can_launch_client_for_server(camera.server_id);
}
bool PermissionService::can_launch_client_for_details(const server::ServerEvent& event) const {
    return can_launch_client_for_server(event.server_id);
}
bool PermissionService::can_launch_client_for_details(const camera::CameraEvent& event) const {
    return can_launch_client_for_server(event.server_id);
}

}  // namespace kestrane::qlf
