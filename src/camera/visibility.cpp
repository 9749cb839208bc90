#include "camera/visibility.hpp"

#include <mutex>
#include <set>

#include "camera/models.hpp"
#include "organization/visibility.hpp"

namespace kestrane::camera {

using db::Q;
using db::Value;

namespace {

std::vector<Value> as_values(const std::vector<std::int64_t>& ids) {
    return {ids.begin(), ids.end()};
}

}  // namespace

std::vector<std::int64_t> visible_camera_ids(const organization::EnterpriseUser& user,
                                             db::Database& d) {
    const auto servers = organization::get_visible_server_ids(user, d);
    if (servers.empty()) return {};
    std::vector<std::int64_t> roles;
    for (auto& row : db::objects<organization::Membership>(d)
                         .filter("user", Value(user.id))
                         .values({"userRole"}))
        roles.push_back(db::value_to_int(row[0].second));
    bool everything = user.is_superuser;
    if (!everything && !roles.empty())
        everything = db::objects<organization::UserRole>(d)
                         .filter("id__in", as_values(roles))
                         .filter("allowAll", Value(true))
                         .exists();
    if (everything) return db::objects<Camera>(d).filter("server__in", as_values(servers)).ids();
    if (roles.empty()) return {};

    std::set<std::pair<std::int64_t, std::int64_t>> corrupt;  // (role, server)
    for (auto& row : db::objects<organization::CorruptUserRole>(d)
                         .filter("managed_by__in", as_values(roles))
                         .values({"managed_by", "server"}))
        corrupt.insert({db::value_to_int(row[0].second), db::value_to_int(row[1].second)});

    std::vector<std::int64_t> whole_servers, granted_permissions;
    for (const auto& p : db::objects<organization::CustomPermission>(d)
                             .filter("userRole__in", as_values(roles))
                             .filter("server__in", as_values(servers))
                             .all()) {
        if (corrupt.count({p.userRole_id, p.server_id})) continue;
        if (p.camera == std::optional<bool>(true))
            whole_servers.push_back(p.server_id);
        else if (!p.camera)
            granted_permissions.push_back(p.id);
    }
    std::set<std::int64_t> ids;
    if (!whole_servers.empty())
        for (auto id : db::objects<Camera>(d).filter("server__in", as_values(whole_servers)).ids())
            ids.insert(id);
    if (!granted_permissions.empty())
        for (auto& row : db::objects<CameraPermission>(d)
                             .filter("permission__in", as_values(granted_permissions))
                             .filter("device__server__in", as_values(servers))
                             .values({"device"}))
            ids.insert(db::value_to_int(row[0].second));
    return {ids.begin(), ids.end()};
}

void register_camera_visibility() {
    static std::once_flag once;
    std::call_once(once, [] {
        organization::register_visibility(
            Camera::meta().key(), [](const organization::EnterpriseUser& u, db::Database& d) {
                auto ids = visible_camera_ids(u, d);
                if (ids.empty()) return Q("id__isnull", Value(true));
                return Q("id__in", as_values(ids));
            });
        // An event is seen with its camera.
        organization::register_visibility(
            CameraEvent::meta().key(), [](const organization::EnterpriseUser& u, db::Database& d) {
                auto ids = visible_camera_ids(u, d);
                if (ids.empty()) return Q("id__isnull", Value(true));
                return Q("camera__in", as_values(ids));
            });
    });
}

}  // namespace kestrane::camera
