/*
 * Turns the permission list of a role's request body into database rows, and stored rows back into
 * JSON with the same keys. parse_permissions checks the form only, drop_unknown_cameras thins the
 * camera grants, and create_custom_permissions resolves recorders, devices and permission types
 * before it inserts anything. Reading uses records already loaded with the role or permission
 * where there are some, and queries otherwise. Device kinds are plain indexes: device_meta,
 * grant_meta, switch_member and the two name functions map an index to a model, a member or a JSON
 * key, and these mappings must agree with each other.
 */
#include "userroles/permissions.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "framework/scope/scope.hpp"
#include "organization/middleware.hpp"
#include "serialport/models.hpp"
#include "server/models.hpp"
#include "serverdevice/models.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::userroles {

using db::Q;
using db::Value;
using organization::CustomPermission;
using organization::UserRole;

namespace {

// Slice size of in_batches, and so the most values that one `__in` condition built from such a
// slice carries.
constexpr std::size_t kBatch = 1000;

// A kind other than the three named cases falls through to serial ports, here and in the other
// switches on a kind, so a new kind needs its own case in each of them.
const db::ModelMeta& device_meta(std::size_t kind) {
    switch (kind) {
        case kAudio:
            return audio::AudioInput::meta();
        case kCamera:
            return camera::Camera::meta();
        case kSoftTrigger:
            return softtrigger::SoftTrigger::meta();
        default:
            return serialport::SerialPort::meta();
    }
}

// Model of the rows that tie a device of this kind to a custom permission; it must pair with
// device_meta for the same kind, since readers combine the two.
const db::ModelMeta& grant_meta(std::size_t kind) {
    switch (kind) {
        case kAudio:
            return audio::AudioInputPermission::meta();
        case kCamera:
            return camera::CameraPermission::meta();
        case kSoftTrigger:
            return softtrigger::SoftTriggerPermission::meta();
        default:
            return serialport::SerialPortPermission::meta();
    }
}

// Yields a pointer to member, so that loops over the kinds can read or write the matching switch
// as `p.*switch_member(k)`. The switch has three states: true, false and unset.
std::optional<bool> CustomPermission::*switch_member(std::size_t kind) {
    switch (kind) {
        case kAudio:
            return &CustomPermission::audioInput;
        case kCamera:
            return &CustomPermission::camera;
        case kSoftTrigger:
            return &CustomPermission::softTrigger;
        default:
            return &CustomPermission::serialPort;
    }
}

// The name of a JSON value's type as a client written in a dynamic language knows it.
std::string type_name(const rest::json& v) {
    // The integer test has to precede the general number test, which also accepts integers: 3
    // gives "int" and 3.5 gives "float". What passes none of the tests, null above all, ends as
    // "NoneType".
    if (v.is_array()) return "list";
    if (v.is_object()) return "dict";
    if (v.is_string()) return "str";
    if (v.is_boolean()) return "bool";
    if (v.is_number_integer()) return "int";
    if (v.is_number()) return "float";
    return "NoneType";
}

// Throws and does not return, so callers go on below a refusal as if the checked condition held.
[[noreturn]] void refuse(const std::string& text) {
    throw rest::ValidationError::detail(text);
}

// Converts the half-open range [from, to) into query values; an end beyond the list is cut to its
// size.
std::vector<Value> values_of(const std::vector<std::string>& texts, std::size_t from,
                             std::size_t to) {
    std::vector<Value> out;
    for (std::size_t i = from; i < to && i < texts.size(); ++i) out.emplace_back(texts[i]);
    return out;
}

// Runs `fn` on successive slices of at most 1000 items.
template <class T, class F>
void in_batches(const std::vector<T>& items, F fn) {
    // 2500 items give the slices [0, 1000), [1000, 2000) and [2000, 2500). An empty list never
    // reaches `fn`, so no statement with an empty `__in` is run.
    for (std::size_t i = 0; i < items.size(); i += kBatch)
        fn(i, std::min(items.size(), i + kBatch));
}

// Inserts the grants of one kind through the kind's own bulk manager: one statement for the
// whole list, each row announced as saved.
template <class P>
void insert_grants(const std::vector<serverdevice::DevicePermissionBase>& rows, db::Database& d) {
    // A kind without grants costs no statement.
    if (rows.empty()) return;
    std::vector<P> typed;
    typed.reserve(rows.size());
    for (const auto& r : rows) {
        P p;
        // Copies only the base part shared by the four grant models; whatever P adds itself keeps
        // its default. This lets the caller collect rows of each kind in one common type.
        static_cast<serverdevice::DevicePermissionBase&>(p) = r;
        typed.push_back(std::move(p));
    }
    serverdevice::bulk_create_permissions(typed, 0, d);
}

// Picks the template instance for a kind known only at run time, because the bulk manager needs
// the concrete model type.
void insert_grants(std::size_t kind, const std::vector<serverdevice::DevicePermissionBase>& rows,
                   db::Database& d) {
    switch (kind) {
        case kAudio:
            return insert_grants<audio::AudioInputPermission>(rows, d);
        case kCamera:
            return insert_grants<camera::CameraPermission>(rows, d);
        case kSoftTrigger:
            return insert_grants<softtrigger::SoftTriggerPermission>(rows, d);
        default:
            return insert_grants<serialport::SerialPortPermission>(rows, d);
    }
}

// (recorder id, device slug) -> device id of the live devices of one kind on these recorders.
using DeviceIndex = std::map<std::pair<std::int64_t, std::string>, std::int64_t>;

// The recorder is part of the key, so a slug that exists on recorder 1 is not found when a grant
// names it on recorder 2.
DeviceIndex devices_of(std::size_t kind, const std::vector<std::int64_t>& recorders,
                       db::Database& d) {
    DeviceIndex out;
    const db::ModelMeta& meta = device_meta(kind);
    in_batches(recorders, [&](std::size_t from, std::size_t to) {
        db::QueryCore q(meta, d);
        q.add(
            Q("server__in", std::vector<Value>(recorders.begin() + from, recorders.begin() + to)));
        // Only models that declare a soft-delete column get this condition; for the others there
        // is no column to test.
        if (meta.soft_delete()) q.add(Q(meta.soft_delete_field + "__isnull", Value(true)));
        for (auto& row : q.values({"id", "slug", "server"}))
            out[{db::value_to_int(row[2].second), db::to_text(row[1].second)}] =
                db::value_to_int(row[0].second);
    });
    return out;
}

}  // namespace

// These strings are both the keys read from requests and the keys written to replies. Their order
// must follow the numbering of the kind constants, and `kind` must be one of the four kinds
// because the array is indexed directly.
const char* switch_name(std::size_t kind) {
    static const char* names[] = {"audioInput", "camera", "softTrigger", "serialPort"};
    return names[kind];
}
// Keys of the grant lists, under the same ordering rule as switch_name.
const char* grants_name(std::size_t kind) {
    static const char* names[] = {"audioInputPermission", "cameraPermission",
                                  "softTriggerPermission", "serialPortPermission"};
    return names[kind];
}

// Returns the complete list or throws at the first malformed element, so a caller never receives
// part of a request. Whether slugs and permission types exist is left to the later steps, as no
// database is used here.
std::vector<PermissionElement> parse_permissions(const rest::json& value) {
    if (!value.is_array())
        refuse("Expected a list of items for permissions but got type \"" + type_name(value) +
               "\".");
    std::vector<PermissionElement> out;
    for (const auto& el : value) {
        if (!el.is_object())
            refuse("Expected a dictionary for permission but got type \"" + type_name(el) + "\".");
        PermissionElement e;
        auto server = el.find("server");
        // The tests run left to right: the iterator is dereferenced only once the key is known to
        // be there, and the string is read only once the type is known.
        if (server == el.end() || !server->is_string() || server->get<std::string>().empty())
            refuse("Each permission must name its recorder by its slug in \"server\".");
        e.server = server->get<std::string>();
        // Optional and not validated: a missing or non-string role leaves the field as it was. In
        // the functions below it serves only the log message about dropped cameras.
        if (auto role = el.find("userRole"); role != el.end() && role->is_string())
            e.userRole = role->get<std::string>();
        for (std::size_t k = 0; k < kDeviceKinds; ++k) {
            auto sw = el.find(switch_name(k));
            // A missing key and an explicit null mean the same, an unset switch, which lets the
            // grant list count.
            if (sw != el.end() && !sw->is_null()) {
                if (!sw->is_boolean())
                    refuse(std::string("\"") + switch_name(k) +
                           "\" must be true, false or null but got type \"" + type_name(*sw) +
                           "\".");
                e.switches[k] = sw->get<bool>();
            }
            auto list = el.find(grants_name(k));
            // Checked before the switch is considered, so a list of the wrong type is refused even
            // where a set switch would make it irrelevant.
            if (list == el.end() || list->is_null()) continue;
            if (!list->is_array())
                refuse("Expected a list of items for device_permissions but got type \"" +
                       type_name(*list) + "\".");
            // A switch that is set decides alone; its list is not read.
            if (e.switches[k]) continue;
            // Reached only with an unset switch. The test above asks whether the optional holds a
            // value, so false skips the list just as true does.
            for (const auto& g : *list) {
                if (!g.is_object())
                    refuse("Expected a dictionary for device_permission but got type \"" +
                           type_name(g) + "\".");
                auto slug = g.find("device__slug");
                if (slug == g.end() || !slug->is_string())
                    refuse(std::string("An entry of \"") + grants_name(k) + "\" on recorder '" +
                           e.server + "' has no \"device__slug\".");
                DeviceGrant grant;
                grant.device_slug = slug->get<std::string>();
                auto type = g.find("permissionType");
                // Only JSON integers pass: 2 is accepted, while 2.0 and "2" are refused.
                if (type == g.end() || !type->is_number_integer())
                    refuse(std::string("The entry of \"") + grants_name(k) + "\" for device '" +
                           grant.device_slug + "' on recorder '" + e.server +
                           "' has no \"permissionType\".");
                grant.permissionType = type->get<std::int64_t>();
                e.grants[k].push_back(std::move(grant));
            }
        }
        // Elements keep the order of the request, and two elements naming one recorder stay
        // separate.
        out.push_back(std::move(e));
    }
    return out;
}

// Edits the elements in place and belongs before create_custom_permissions, which refuses the
// whole list over a single camera slug it cannot find. Only cameras are treated this leniently;
// unknown devices of the other kinds are still refused there.
void drop_unknown_cameras(std::vector<PermissionElement>& elements, const utils::Logger& logger,
                          db::Database& d) {
    // First the cameras of the recorders the elements name (one statement per 1000 recorders,
    // as the creation reads them anyway), then anywhere for the slugs not found there.
    std::set<std::string> server_slugs;
    // Recorders whose elements carry no camera grants are left out, and the set reduces repeated
    // slugs to one.
    for (const auto& e : elements)
        if (!e.grants[kCamera].empty()) server_slugs.insert(e.server);
    // Without camera grants there is nothing to look up, and both queries are skipped.
    if (server_slugs.empty()) return;
    std::set<std::string> known;
    const std::vector<std::string> servers(server_slugs.begin(), server_slugs.end());
    in_batches(servers, [&](std::size_t from, std::size_t to) {
        auto q = db::objects<camera::Camera>(d)
                     .filter("removalDate__isnull", Value(true))
                     .filter("server__removalDate__isnull", Value(true))
                     .filter(Q("server__slug__in", values_of(servers, from, to)));
        for (auto& row : q.values({"slug"})) known.insert(db::to_text(row[0].second));
    });
    // Slugs the first pass did not find, each once. When it found them all, the second pass runs
    // no statement.
    std::set<std::string> unseen;
    for (const auto& e : elements)
        for (const auto& g : e.grants[kCamera])
            if (!known.count(g.device_slug)) unseen.insert(g.device_slug);
    const std::vector<std::string> rest_slugs(unseen.begin(), unseen.end());
    in_batches(rest_slugs, [&](std::size_t from, std::size_t to) {
        // Not limited to the named recorders: a camera that lives on another recorder counts as
        // known and stays in the list. The creation then refuses it for the wrong recorder, so
        // such a mix-up is reported and not silently dropped.
        auto q = db::objects<camera::Camera>(d)
                     .filter("removalDate__isnull", Value(true))
                     .filter("server__removalDate__isnull", Value(true))
                     .filter(Q("slug__in", values_of(rest_slugs, from, to)));
        for (auto& row : q.values({"slug"})) known.insert(db::to_text(row[0].second));
    });
    // Rebuilds each camera list with the known slugs in their old order. Moving a grant out of the
    // old list is fine because that list is replaced right after the loop.
    for (auto& e : elements) {
        std::vector<DeviceGrant> kept;
        std::string dropped;
        for (auto& g : e.grants[kCamera]) {
            if (known.count(g.device_slug)) {
                kept.push_back(std::move(g));
            } else {
                // Collects the slugs for one message per element: dropping "a" and then "b" gives
                // "a, b".
                dropped += (dropped.empty() ? "" : ", ") + g.device_slug;
            }
        }
        e.grants[kCamera] = std::move(kept);
        if (!dropped.empty() && logger)
            logger->info(
                "User role '{}' server '{}' camera permission slug(s) '{}' were not associated "
                "with any cameras and were skipped.",
                e.userRole, e.server, dropped);
    }
}

// Works in two phases: it first resolves and checks the whole list in memory, then writes
// permissions, grants and recorder links in that order, since grants need the identifiers of their
// permissions. `role` must already be stored, as its id goes into the rows.
void create_custom_permissions(const http::Request& request, const UserRole& role,
                               const std::vector<PermissionElement>& elements, bool new_role,
                               db::Database& d) {
    // An empty list also creates no recorder links, even for a new role.
    if (elements.empty()) return;
    // Recorders: live ones the acting user sees, by slug.
    std::set<std::string> wanted;
    for (const auto& e : elements) wanted.insert(e.server);
    const std::vector<std::string> slugs(wanted.begin(), wanted.end());
    std::map<std::string, std::int64_t> recorder_of;
    in_batches(slugs, [&](std::size_t from, std::size_t to) {
        db::QueryCore q(server::Server::meta(), d);
        // Because of the scope, a recorder the user may not see is missing from the result and
        // gets the same refusal as one that does not exist.
        q = framework::scope::apply(request, std::move(q));
        q.add(Q("removalDate__isnull", Value(true)));
        q.add(Q("slug__in", values_of(slugs, from, to)));
        for (auto& row : q.values({"id", "slug"}))
            recorder_of[db::to_text(row[1].second)] = db::value_to_int(row[0].second);
    });
    // `slugs` comes from a sorted set, so with several missing recorders the message names the
    // first in sort order, not the first in the request.
    for (const auto& s : slugs)
        if (!recorder_of.count(s)) refuse("No recorder with slug '" + s + "' exists.");
    std::vector<std::int64_t> recorders;
    for (const auto& [slug, id] : recorder_of) recorders.push_back(id);

    // Devices of each kind that has grants, and the permission types grants may name.
    std::array<DeviceIndex, kDeviceKinds> devices;
    bool any_grant = false;
    // Devices are read only for kinds that at least one element grants; the index of an unused
    // kind stays empty and is not consulted.
    for (std::size_t k = 0; k < kDeviceKinds; ++k) {
        bool used = false;
        for (const auto& e : elements) used = used || !e.grants[k].empty();
        if (used) devices[k] = devices_of(k, recorders, d);
        any_grant = any_grant || used;
    }
    // Stays empty when there are no grants, as then no permission type is looked up.
    std::set<std::int64_t> types;
    if (any_grant)
        for (auto& row : db::objects<organization::PermissionType>(d).values({"id"}))
            types.insert(db::value_to_int(row[0].second));

    // Runs parallel to `elements`: permissions[i] belongs to elements[i]. The checks and the
    // linking of grants below depend on these matching positions.
    std::vector<CustomPermission> permissions;
    permissions.reserve(elements.size());
    for (const auto& e : elements) {
        CustomPermission p;
        p.slug = db::get_slug();
        p.userRole_id = role.id;
        // `at` cannot throw here, since recorders without an entry were refused above.
        p.server_id = recorder_of.at(e.server);
        for (std::size_t k = 0; k < kDeviceKinds; ++k) p.*switch_member(k) = e.switches[k];
        permissions.push_back(std::move(p));
    }
    // Every grant is checked before anything is written.
    std::array<std::vector<serverdevice::DevicePermissionBase>, kDeviceKinds> grants;
    // With elements in the outer loop, grants[k] lists the grants of element 0 first, then those
    // of element 1, and so on. The numbering after the insert relies on exactly this order.
    for (std::size_t i = 0; i < elements.size(); ++i)
        for (std::size_t k = 0; k < kDeviceKinds; ++k)
            for (const auto& g : elements[i].grants[k]) {
                // Looks the device up on the element's own recorder, so a device elsewhere with
                // the same slug does not match.
                auto it = devices[k].find({permissions[i].server_id, g.device_slug});
                if (it == devices[k].end())
                    refuse(std::string("No device with slug '") + g.device_slug + "' in \"" +
                           grants_name(k) + "\" exists on recorder '" + elements[i].server + "'.");
                if (!types.count(g.permissionType))
                    refuse("\"permissionType\" " + std::to_string(g.permissionType) +
                           " of device '" + g.device_slug + "' is no permission type.");
                // `permission_id` is left open, because the permission has no identifier before it
                // is inserted.
                serverdevice::DevicePermissionBase row;
                row.slug = db::get_slug();
                row.device_id = it->second;
                row.permissionType_id = g.permissionType;
                grants[k].push_back(row);
            }

    // Has to come before the grants: the loop below reads the ids that this insert puts into
    // `permissions`.
    db::bulk_create_with_signals(permissions, 0, d);
    // `i` counts through grants[k] and restarts at 0 for each kind. If three elements hold 2, 0
    // and 1 camera grants, rows 0 and 1 get the id of permissions[0] and row 2 that of
    // permissions[2].
    for (std::size_t k = 0, i = 0; k < kDeviceKinds; ++k, i = 0) {
        // The grants of each kind were collected element by element: give them their
        // permission's identifier in the same order.
        for (std::size_t e = 0; e < elements.size(); ++e)
            for (std::size_t n = 0; n < elements[e].grants[k].size(); ++n)
                grants[k][i++].permission_id = permissions[e].id;
        insert_grants(k, grants[k], d);
    }
    // Only a new role is linked to its recorders here; for an existing role the links stay
    // untouched.
    if (new_role) {
        std::vector<organization::ServerUserRole> links;
        // `insert(...).second` is true only the first time an id is seen, so two permissions on
        // one recorder produce a single link.
        std::set<std::int64_t> linked;
        for (const auto& p : permissions)
            if (linked.insert(p.server_id).second) {
                organization::ServerUserRole link;
                link.userRole_id = role.id;
                link.server_id = p.server_id;
                links.push_back(link);
            }
        db::bulk_create(links, 0, d);
    }
}

// Filters on the role and not on a recorder, so the role's permissions go together whatever
// recorder they are on.
void delete_custom_permissions(const UserRole& role, db::Database& d) {
    db::objects<CustomPermission>(d).filter("userRole", Value(role.id)).remove(true);
}

// Readers address this list by position: 0 is the permissions, 1 their recorders, and kind k has
// its grants at 2 + 2k and their devices at 3 + 2k. For k = 1 that is 4 and 5. A new entry in
// front would shift the rest and break from_loaded and grant_relations.
const std::vector<std::string>& role_permission_relations() {
    // Built on the first call only; initialisation of a local static is thread-safe, and the
    // returned reference stays valid until the program ends.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out = {"custompermissions", "custompermissions__server"};
        for (std::size_t k = 0; k < kDeviceKinds; ++k) {
            std::string grants = "custompermissions__";
            // A model named CameraPermission would give "custompermissions__camerapermission". The
            // cast to unsigned char is needed because `tolower` is undefined for negative values.
            for (char c : grant_meta(k).model_name)
                grants += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            out.push_back(grants);
            out.push_back(grants + "__device");
        }
        return out;
    }();
    return names;
}

namespace {

// Shared by both ways of reading, so their replies have the same shape. The grant lists start out
// empty and are filled by the caller.
rest::json permission_json(const CustomPermission& p, const std::string& server_slug,
                           const UserRole& role) {
    rest::json out = rest::json::object();
    out["slug"] = p.slug;
    out["server"] = server_slug;
    out["userRole"] = role.slug;
    for (std::size_t k : {kAudio, kCamera, kSerialPort, kSoftTrigger}) {
        const auto& v = p.*switch_member(k);
        // An unset switch is written as null, not left out, which keeps it distinct from false.
        out[switch_name(k)] = v ? rest::json(*v) : rest::json();
    }
    // Puts an empty array under each kind's key, so a kind without grants shows as [] and callers
    // can append at once.
    for (std::size_t k = 0; k < kDeviceKinds; ++k) out[grants_name(k)] = rest::json::array();
    return out;
}

// The groups whose recorders the request's user sees: from what the request carries (read once
// per request), else read by the groups' declared scope. None for an anonymous request.
std::vector<std::int64_t> visible_group_ids(const http::Request& request, db::Database& d) {
    if (auto vd = organization::request_visible_data(request)) return vd->group_ids();
    if (!request.user) return {};
    return framework::scope::apply(request, db::QueryCore(organization::EnterpriseGroup::meta(), d))
        .ids();
}

// Applies in memory what the query path asks of the database: the recorder must be live and in a
// group the user sees, and the output is ordered by id.
rest::json from_loaded(const rest::SerializerContext& ctx, const UserRole& role, db::Database& d) {
    rest::json out = rest::json::array();
    const auto* rows = ctx.related->many("custompermissions", role.id);
    // Tested before the groups are fetched, so a role without permissions does not trigger that
    // lookup.
    if (!rows || rows->empty()) return out;
    const auto groups = visible_group_ids(*ctx.request, d);
    if (groups.empty()) return out;
    const std::set<std::int64_t> seen(groups.begin(), groups.end());
    std::vector<const CustomPermission*> kept;
    for (const auto& r : *rows) kept.push_back(static_cast<const CustomPermission*>(r.get()));
    // Loaded rows are put in id order here to match the `set_order` of the query path.
    std::sort(kept.begin(), kept.end(), [](auto* a, auto* b) { return a->id < b->id; });
    const auto& names = role_permission_relations();
    for (const CustomPermission* p : kept) {
        const auto* sv =
            static_cast<const server::Server*>(ctx.related->one(names[1], p->server_id));
        // A recorder missing from the loaded records hides its permission, just like a removed one
        // or one in a group outside the user's view.
        if (!sv || sv->removalDate || !seen.count(sv->group_id)) continue;
        rest::json one = permission_json(*p, sv->slug, role);
        for (std::size_t k = 0; k < kDeviceKinds; ++k) {
            const auto* grants = ctx.related->many(names[2 + 2 * k], p->id);
            if (!grants) continue;
            const db::ModelMeta& gm = grant_meta(k);
            // Grants are held untyped, as each kind has its own model; the id comes first in the
            // pair so that the default comparison sorts by it.
            std::vector<std::pair<std::int64_t, const void*>> ordered;
            for (const auto& g : *grants) ordered.emplace_back(db::record_id(gm, g.get()), g.get());
            std::sort(ordered.begin(), ordered.end());
            for (const auto& [id, g] : ordered) {
                // Fields are read by name through the model's metadata, because the concrete type
                // is not known at this point.
                const std::int64_t device = db::value_to_int(gm.field_or_throw("device").get(g));
                const std::int64_t type =
                    db::value_to_int(gm.field_or_throw("permissionType").get(g));
                const void* dev = ctx.related->one(names[3 + 2 * k], device);
                // A grant whose device is not among the loaded records is left out, as there is no
                // slug to write.
                if (!dev) continue;
                one[grants_name(k)].push_back(
                    {{"device__slug", db::to_text(device_meta(k).field_or_throw("slug").get(dev))},
                     {"permissionType", type}});
            }
        }
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace

// Gives an empty array without a request, since visibility cannot be decided then. It uses the
// preloaded permissions if the context has them; otherwise it runs one query for the permissions
// and one per kind for the grants, however many permissions the role has.
rest::json custom_permissions_json(const rest::SerializerContext& ctx, const UserRole& role,
                                   db::Database& d) {
    rest::json out = rest::json::array();
    if (!ctx.request) return out;
    if (ctx.related && ctx.related->loaded("custompermissions")) return from_loaded(ctx, role, d);
    const http::Request& request = *ctx.request;
    db::QueryCore q(CustomPermission::meta(), d);
    q = framework::scope::apply(request, std::move(q));
    q.add(Q("userRole", Value(role.id)));
    q.add(Q("server__removalDate__isnull", Value(true)));
    q.set_order({"id"});
    // Maps a permission's id to its index in `out`, so that grants read later find their entry.
    std::map<std::int64_t, std::size_t> position;
    std::vector<Value> ids;
    for (auto& row : q.values(
             {"id", "slug", "server__slug", "audioInput", "camera", "serialPort", "softTrigger"})) {
        const std::int64_t id = db::value_to_int(row[0].second);
        CustomPermission p;
        p.slug = db::to_text(row[1].second);
        // Must list the members in the order of the selected columns 3 to 6: column 5 is
        // serialPort and goes to switches[2]. Null columns leave the switch unset.
        std::optional<bool>* switches[] = {&p.audioInput, &p.camera, &p.serialPort, &p.softTrigger};
        for (std::size_t c = 3; c < 7; ++c)
            if (!db::is_null(row[c].second)) *switches[c - 3] = db::value_to_bool(row[c].second);
        // Taken before the push, when the size equals the index the new entry is about to get.
        position[id] = out.size();
        ids.emplace_back(id);
        out.push_back(permission_json(p, db::to_text(row[2].second), role));
    }
    // Ends here without permissions, so the grant queries never get an empty `__in` list.
    if (ids.empty()) return out;
    for (std::size_t k = 0; k < kDeviceKinds; ++k) {
        db::QueryCore g(grant_meta(k), d);
        g.add(Q("permission__in", ids));
        g.set_order({"id"});
        // The query is limited to `ids`, so each row's permission already has a position and the
        // lookup adds no entry.
        for (auto& row : g.values({"permission", "device__slug", "permissionType"}))
            out[position[db::value_to_int(row[0].second)]][grants_name(k)].push_back(
                {{"device__slug", db::to_text(row[1].second)},
                 {"permissionType", db::value_to_int(row[2].second)}});
    }
    return out;
}

// Gives the same relations as seen from a permission instead of a role, by cutting off the prefix:
// "custompermissions__camerapermission" becomes "camerapermission", followed by
// "camerapermission__device".
std::vector<std::string> grant_relations(std::size_t kind) {
    const std::string& nested = role_permission_relations()[2 + 2 * kind];
    const std::string own = nested.substr(std::string("custompermissions__").size());
    return {own, own + "__device"};
}

// Writes the grants of one kind for a single permission, in id order on both paths. It filters by
// that permission alone, so whether the user may see it has to be settled before the call.
rest::json grants_json(const rest::SerializerContext& ctx, const CustomPermission& permission,
                       std::size_t kind, db::Database& d) {
    rest::json out = rest::json::array();
    const db::ModelMeta& gm = grant_meta(kind);
    const auto names = grant_relations(kind);
    if (ctx.related && ctx.related->loaded(names[0])) {
        const auto* grants = ctx.related->many(names[0], permission.id);
        // The relation was loaded but holds nothing for this permission, so the result is an empty
        // array and no query is needed.
        if (!grants) return out;
        std::vector<std::pair<std::int64_t, const void*>> ordered;
        for (const auto& g : *grants) ordered.emplace_back(db::record_id(gm, g.get()), g.get());
        std::sort(ordered.begin(), ordered.end());
        for (const auto& [id, g] : ordered) {
            const void* dev =
                ctx.related->one(names[1], db::value_to_int(gm.field_or_throw("device").get(g)));
            if (!dev) continue;
            out.push_back(
                {{"device__slug", db::to_text(device_meta(kind).field_or_throw("slug").get(dev))},
                 {"permissionType", db::value_to_int(gm.field_or_throw("permissionType").get(g))}});
        }
        return out;
    }
    db::QueryCore q(gm, d);
    // Fallback when nothing was preloaded: one statement per call, which adds up when a list of
    // permissions is written this way.
    q.add(Q("permission", Value(permission.id)));
    q.set_order({"id"});
    for (auto& row : q.values({"device__slug", "permissionType"}))
        out.push_back({{"device__slug", db::to_text(row[0].second)},
                       {"permissionType", db::value_to_int(row[1].second)}});
    return out;
}

}  // namespace kestrane::userroles
