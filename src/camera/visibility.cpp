/*
 * Works out which cameras a user may see as one query condition, from which the id list, the
 * sub-select and the rule for camera events are all derived. The cheap answers come first:
 * superuser, user without roles, role that allows everything. Otherwise the custom permissions of
 * the user's roles become sub-selects that are joined with the recorder condition.
 */
#include "camera/visibility.hpp"

#include <mutex>

#include "camera/models.hpp"
#include "organization/visibility.hpp"

namespace kestrane::camera {

using db::Q;
using db::Value;

namespace {

// Membership in an empty list holds for no row, so a refusal is still a condition that callers can
// combine and filter by.
Q none() {
    return Q("id__in", std::vector<Value>{});
}

// The user's roles, with whether one of them allows everything. A handful of rows per user,
// whatever the size of the fleet.
struct Roles {
    std::vector<std::int64_t> ids;
    bool allow_all = false;
};

Roles roles_of(const organization::EnterpriseUser& user, db::Database& d) {
    Roles r;
    for (auto& row : db::objects<organization::Membership>(d)
                         .filter("user", Value(user.id))
                         .values({"userRole", "userRole__allowAll"})) {
        r.ids.push_back(db::value_to_int(row[0].second));
        if (!db::is_null(row[1].second) && db::value_to_bool(row[1].second)) r.allow_all = true;
    }
    return r;
}

// Custom permissions of the user's roles on visible recorders, leaving out those of a role
// recorded as corrupt on the permission's recorder.
db::QueryCore sound_permissions(const Roles& roles, const organization::EnterpriseUser& user,
                                db::Database& d) {
    // Needs at least one role: with none, the loop would leave a condition that names no role, so
    // the caller turns such a user away first.
    Q sound;
    bool first = true;
    for (auto role : roles.ids) {
        // Corrupt recorders are looked up per role: if role 3 is corrupt on recorder 7 and role 5
        // is not, role 5's permission on recorder 7 still counts.
        const auto corrupt =
            db::objects<organization::CorruptUserRole>(d).filter("managed_by", Value(role)).core();
        Q one = Q("userRole", Value(role)) & ~Q("server__in", db::select_of(corrupt, "server"));
        sound = first ? std::move(one) : (sound | std::move(one));
        first = false;
    }
    db::QueryCore q(organization::CustomPermission::meta(), d);
    q.add(std::move(sound));
    q.add(organization::visible_servers_condition(user, "server", d));
    return q;
}

}  // namespace

db::Q visible_cameras_condition(const organization::EnterpriseUser& user, db::Database& d) {
    Q on_visible = organization::visible_servers_condition(user, "server", d);
    if (user.is_superuser) return on_visible;
    const Roles roles = roles_of(user, d);
    if (roles.ids.empty()) return none();
    if (roles.allow_all) return on_visible;
    const db::QueryCore permissions = sound_permissions(roles, user, d);
    // Both queries start as copies of the same permissions and so share the role and recorder
    // limits. A flag of false matches neither, which is how it grants nothing.
    db::QueryCore whole = permissions;
    whole.add(Q("camera", Value(true)));
    db::QueryCore granted = permissions;
    granted.add(Q("camera__isnull", Value(true)));
    db::QueryCore grants(CameraPermission::meta(), d);
    grants.add(Q("permission__in", db::select_of(granted)));
    // Grants match a camera by its id alone, so the outer condition is what ties the camera's own
    // recorder to the visible ones.
    return on_visible & (Q("server__in", db::select_of(whole, "server")) |
                         Q("id__in", db::select_of(grants, "device")));
}

std::vector<std::int64_t> visible_camera_ids(const organization::EnterpriseUser& user,
                                             db::Database& d) {
    return db::objects<Camera>(d).filter(visible_cameras_condition(user, d)).ids();
}

db::QueryCore visible_cameras(const organization::EnterpriseUser& user, db::Database& d) {
    return db::objects<Camera>(d).filter(visible_cameras_condition(user, d)).core();
}

void register_camera_visibility() {
    static std::once_flag once;
    std::call_once(once, [] {
        organization::register_visibility(Camera::meta().key(), visible_cameras_condition);
        // An event is seen with its camera.
        organization::register_visibility(
            CameraEvent::meta().key(), [](const organization::EnterpriseUser& u, db::Database& d) {
                // Built at each use for the user passed in, so changed roles take effect without
                // registering again.
                return Q("camera__in", db::select_of(visible_cameras(u, d)));
            });
    });
}

}  // namespace kestrane::camera
