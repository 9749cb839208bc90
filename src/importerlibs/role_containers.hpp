// The role containers the privilege synchronisation compares: one role's device permissions on
// one recorder (BasicServerGroup) and one role across recorders (CustomServerGroup), with the
// equality the comparison uses.
//
// Plain values, used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include "organization/models.hpp"
#include "server/sync_data.hpp"

namespace kestrane::importerlibs {

// One per-device permission: the recorder's device id, its device bit (Video 1, Audio 2,
// Serial 4, SoftTrigger 8) and the per-device privilege (Nothing 0, Live 1, Search 2).
struct PERMISSION_DEVICE_INPUT {
    std::int32_t device_id = 0;
    std::int32_t device_type = 0;
    std::int32_t permission = 0;
    auto operator<=>(const PERMISSION_DEVICE_INPUT&) const = default;
};

struct BasicServerGroup {
    std::optional<std::int64_t> id;   // the CustomPermission row; none on the recorder side
    std::optional<std::string> guid;  // the recorder's guid of the role's user group
    // true: every device of the kind; false: none; nothing: the device list decides.
    std::optional<bool> camera = false, softtrigger = false, serialport = false, audioinput = false;
    std::set<PERMISSION_DEVICE_INPUT> devices;
    bool live_search_split = false;

    // The four switches as booleans (nothing counts as false) and the device sets.
    bool operator==(const BasicServerGroup& other) const;
};

struct CustomServerGroup {
    organization::UserRole userrole;
    std::optional<std::string> owner;
    std::int32_t ptzPriority = 1;
    std::map<std::int64_t, BasicServerGroup> permissions;

    explicit CustomServerGroup(organization::UserRole role = {})
        : userrole(std::move(role)), ptzPriority(userrole.ptzPriority) {}

    // The basic group of that server, made when absent: all four switches true when the role's
    // allowAll is true, else all false.
    BasicServerGroup& permission(std::int64_t server_id);

    // The privilege flags that recorders carry (all but Rvw) and the PTZ priorities equal, and the
    // basic groups equal for every server id both maps hold (ids on one side only are not
    // compared).
    bool operator==(const CustomServerGroup& other) const;
};

// Whether the comparison of roles across recorders looks at the flag: recorders never carry
// Rvw, so a managed role holding it would otherwise differ from every recorder's copy and be
// pushed again on every pass.
bool compared_privilege(const organization::PrivilegeInfo& privilege);

// A recorder-side role: an unsaved, unmanaged user role of that name with the privilege flags
// given (names that are no privilege flag are ignored; "Rvw" is dropped, so a recorder-side
// role's Rvw is always false).
organization::UserRole create_unsaved_db_userrole_instance_from_attrs(
    const std::map<std::string, bool>& flags, const std::string& name);

// The input of a synchronisation run over these containers; `Callback` is what the engine's
// recorder operations post when they are done.
template <class Callback>
using RoleContainerSyncData = server::UserManagementSyncData<CustomServerGroup, Callback>;

}  // namespace kestrane::importerlibs
