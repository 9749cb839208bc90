// The custom permissions of a managed role as the role editor writes them: one element per
// recorder with the four device switches and, where a switch is left open, the device grants of
// that kind.
//
// Functions here run on the request's thread, inside the caller's transaction; they keep no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/http/request.hpp"
#include "framework/rest/serializers.hpp"
#include "organization/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::userroles {

namespace db = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;

// The four device kinds in the order their grants are inserted: audio inputs, cameras, soft
// triggers, serial ports.
enum DeviceKindIndex : std::size_t { kAudio = 0, kCamera = 1, kSoftTrigger = 2, kSerialPort = 3 };
inline constexpr std::size_t kDeviceKinds = 4;

// The switch and the grant list of each kind as the request names them ("camera",
// "cameraPermission").
const char* switch_name(std::size_t kind);
const char* grants_name(std::size_t kind);

struct DeviceGrant {
    std::string device_slug;
    std::int64_t permissionType = 0;
};

// One element of a request's "permissions": a recorder by slug, the switches (empty: the grant
// list decides) and the grants of the kinds whose switch is empty.
struct PermissionElement {
    std::string server;
    std::string userRole;  // as the element names it, for log lines only
    std::array<std::optional<bool>, kDeviceKinds> switches;
    std::array<std::vector<DeviceGrant>, kDeviceKinds> grants;
};

// Reads a request's "permissions" value. Throws rest::ValidationError (400 {"detail": ...}) when
// it is no list, an element is no object or names no recorder, a switch is neither a boolean nor
// null, a grant list is no list, or a kept grant has no device slug or no "permissionType".
std::vector<PermissionElement> parse_permissions(const rest::json& value);

// Drops the camera grants whose slug is the slug of no live camera of a live recorder, logging
// one information line per element that lost grants. Slugs of cameras found on the elements'
// own recorders cost no statement; the others are looked up in batches of 1000.
void drop_unknown_cameras(std::vector<PermissionElement>& elements, const utils::Logger& logger,
                          db::Database& d = db::Database::get());

// Creates the custom permissions of `role` from `elements`, with their device grants (one
// insert per kind, each row announced to the model's listeners) and, when `new_role`, one
// recorder link per recorder named. Recorders are looked up by slug among the live recorders
// the request's user sees and devices among those recorders' live devices, in batches of 1000;
// the statements sent do not grow with the number of elements or grants. Throws
// rest::ValidationError naming an unknown recorder, an unknown device or an unknown permission
// type (the caller's transaction then stores nothing).
void create_custom_permissions(const http::Request& request, const organization::UserRole& role,
                               const std::vector<PermissionElement>& elements, bool new_role,
                               db::Database& d = db::Database::get());

// Deletes every custom permission of the role with its device grants.
void delete_custom_permissions(const organization::UserRole& role,
                               db::Database& d = db::Database::get());

// The relations of a role that custom_permissions_json reads when they were loaded with the
// roles shown (prefetch_related names, in the order to load them).
const std::vector<std::string>& role_permission_relations();

// The role's custom permissions on live recorders the request's user sees, in the
// representation of the role editor: slug, server, userRole, the four switches and the four
// grant lists of {"device__slug", "permissionType"}. Read from the rows loaded with the role
// when `ctx` has them (no statement of its own where the request carries what its user sees),
// else with one statement per kind.
rest::json custom_permissions_json(const rest::SerializerContext& ctx,
                                   const organization::UserRole& role,
                                   db::Database& d = db::Database::get());

// The grants of one kind of a custom permission as {"device__slug", "permissionType"} entries,
// from the rows loaded with it (the relations of grant_relations(kind)) when `ctx` has them,
// else with one statement.
rest::json grants_json(const rest::SerializerContext& ctx,
                       const organization::CustomPermission& permission, std::size_t kind,
                       db::Database& d = db::Database::get());
// The prefetch_related names of a custom permission's grants of that kind and their devices.
std::vector<std::string> grant_relations(std::size_t kind);

}  // namespace kestrane::userroles
