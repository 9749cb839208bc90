/*
 * Brings a recorder's report for one user role into the database, or takes that role's rows for
 * one recorder away again. write_userrole and remove_userrole touch no table themselves: they
 * return a closure that keeps its own copies of the containers and does the work in one
 * transaction when called. A write runs in a fixed order. The conflicts are computed, a role row
 * is picked and saved, its link row is brought up to date, and the device grants follow, because
 * link and grants are keyed by the saved role's id.
 */
#include "importerlibs/sync/userrole_writer.hpp"

#include <set>
#include <type_traits>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/query.hpp"
#include "serialport/models.hpp"
#include "softtrigger/models.hpp"

namespace kestrane::importerlibs::sync {

namespace fdb = framework::db;
using fdb::Value;
using organization::CustomPermission;
using organization::UserRole;

namespace {

// Permission type for the grants write_kind makes up itself; grants taken from the recorder keep
// the type in their triple.
constexpr std::int64_t LIVE_AND_SEARCH = 3;

// Takes from the recorder each privilege the conflicts call different, and the PTZ priority.
void apply_recorder_values(UserRole& role, const CustomServerGroup& recorder,
                           const nlohmann::json& conflicts) {
    for (const auto& p : organization::privilege_table()) {
        auto it = conflicts.find(p.name);
        // Absent, false and non-boolean entries leave the role's own value. With {"Users": true,
        // "Views": false} a table entry named Users is copied and one named Views is not.
        if (it != conflicts.end() && it->is_boolean() && it->get<bool>())
            role.*(p.member) = recorder.userrole.*(p.member);
    }
    auto ptz = conflicts.find("ptzPriority");
    if (ptz != conflicts.end() && ptz->is_boolean() && ptz->get<bool>())
        role.ptzPriority = recorder.ptzPriority;
}

// The role row the recorder's role belongs to (see the class comment), if any.
std::optional<UserRole> existing_role(const std::string& name, std::int64_t server_id) {
    // Removed rows are not filtered out, so the caller has to look at removalDate. Ids ascend:
    // with 4 unmanaged and unlinked, 7 unmanaged and linked, and 9 managed, the result is 7.
    auto rows = fdb::objects<UserRole>().filter("name", Value(name)).order_by({"id"}).all();
    std::vector<Value> unmanaged;
    for (const auto& row : rows)
        if (row.unmanaged_role()) unmanaged.push_back(Value(row.id));
    std::set<std::int64_t> linked;
    // One query answers for the unmanaged rows together, and none is sent when there are no such
    // rows.
    if (!unmanaged.empty())
        for (const auto& link : fdb::objects<organization::ServerUserRole>()
                                    .filter("server", Value(server_id))
                                    .filter("userRole__in", unmanaged)
                                    .all())
            linked.insert(link.userRole_id);
    for (auto& row : rows)
        if (!row.unmanaged_role() || linked.count(row.id)) return std::move(row);
    return std::nullopt;
}

struct DeviceKind {
    // Compared for equality with a triple's device_type, so a kind handles its own triples and
    // skips the others.
    std::int32_t bit;
    // Pointer to member, so that the one template can read and clear the switch of whichever kind
    // it is run for.
    std::optional<bool> CustomPermission::*custom_switch;
    std::optional<bool> BasicServerGroup::*basic_switch;
};

// One device kind's grants of the custom permission: the grants the recorder has and the
// database lacks are created, the ones the database has and the recorder lacks are deleted;
// devices the database does not know are passed over.
template <class Permission, class Device>
void write_kind(std::int64_t server_id, const DeviceKind& kind, const BasicServerGroup& recorder,
                const BasicServerGroup& stored, CustomPermission& custom, bool split_managed,
                bool& switch_nulled) {
    auto devices = fdb::objects<Device>().filter("server", Value(server_id));
    // Only a camera that streams can be watched live or searched.
    if constexpr (std::is_same_v<Device, camera::Camera>)
        devices = devices.live().filter("streams__gte", Value(1));
    // Triples name a device by the recorder's number, grant rows by the database id; this map
    // leads from the first to the second.
    std::map<std::int32_t, std::int64_t> device_map;
    for (const auto& device : devices.all()) device_map[device.serverDeviceGuid] = device.id;

    std::vector<Permission> created;
    std::vector<Value> removed;
    for (const auto& triple : recorder.devices) {
        // The whole triple is looked up, permission included. A device whose permission changed
        // therefore lands in both lists: its old grant in removed, its new one in created.
        if (triple.device_type != kind.bit || stored.devices.count(triple)) continue;
        auto device = device_map.find(triple.device_id);
        if (device == device_map.end()) continue;
        Permission row;
        row.permission_id = custom.id;
        row.device_id = device->second;
        row.permissionType_id = triple.permission;
        created.push_back(row);
    }
    for (const auto& triple : stored.devices) {
        if (triple.device_type != kind.bit || recorder.devices.count(triple)) continue;
        auto device = device_map.find(triple.device_id);
        if (device != device_map.end()) removed.push_back(Value(device->second));
    }
    // An empty or false switch does not match. The caller has already copied the recorder's
    // switches into custom, so this tests what the recorder reported.
    if (split_managed && custom.*kind.custom_switch == true) {
        // Grants queued above take precedence: the full set for the kind is built only when there
        // are none.
        if (created.empty())
            for (const auto& [guid, id] : device_map) {
                Permission row;
                row.permission_id = custom.id;
                row.device_id = id;
                row.permissionType_id = LIVE_AND_SEARCH;
                created.push_back(row);
            }
        // Changed in memory only. The flag is set here and never cleared, so the caller can pass
        // it through several kinds and save once.
        custom.*kind.custom_switch = std::nullopt;
        switch_nulled = true;
    }
    // Must run before the insert: the filter knows the permission row and the device but not the
    // permission type. If device 7 goes from one type to another, the reverse order would delete
    // the grant just created.
    if (!removed.empty())
        fdb::objects<Permission>()
            .filter("permission", Value(custom.id))
            .filter("device__in", removed)
            .remove(true);
    if (!created.empty()) Permission::bulk_create(created);
}

}  // namespace

UserRoleCreateAndUpdateManager::UserRoleCreateAndUpdateManager(CustomServerGroup db_side,
                                                               CustomServerGroup recorder_side,
                                                               std::int64_t server_id,
                                                               std::string reference_owner)
    : db_side_(std::move(db_side)),
      recorder_side_(std::move(recorder_side)),
      server_id_(server_id),
      reference_owner_(std::move(reference_owner)) {}

void UserRoleCreateAndUpdateManager::operator()() {
    fdb::atomic([this] {
        // Called for its side effect: the basic group for this server is made when absent, so the
        // comparison on the next line finds one.
        db_side_.permission(server_id_);
        conflicts_ = get_conflicts(db_side_, recorder_side_, reference_owner_);
        const std::optional<std::string> guid = recorder_side_.permission(server_id_).guid;
        recorder_side_.userrole.ptzPriority = recorder_side_.ptzPriority;

        std::optional<UserRole> found = existing_role(db_side_.userrole.name, server_id_);
        UserRole role;
        if (found && found->unmanaged_role()) {
            role = std::move(*found);
            apply_recorder_values(role, recorder_side_, conflicts_);
            role.removalDate.reset();
        } else if (found && !found->removalDate) {
            role = std::move(*found);
        } else {
            // Reached when no row was found, and also when the one found is managed but removed;
            // that row is then left as it is.
            role = db_side_.userrole;
            apply_recorder_values(role, recorder_side_, conflicts_);
            role.is_editable = false;
            // Computed after the recorder's values are applied, so a Users privilege that came
            // from the recorder counts too.
            role.allowAll = role.Users || role.Views || role.Cases;
        }
        // Has to precede the link: a new role has no id to link to until it is stored.
        fdb::save(role);
        auto [link, created] = fdb::get_or_create<organization::ServerUserRole>(
            {{"server", Value(server_id_)}, {"userRole", Value(role.id)}});
        (void)created;
        // An unknown guid on the recorder side also counts as a difference and empties the stored
        // one.
        if (link.guid != guid) {
            link.guid = guid;
            fdb::save(link);
        }
        write_device_permissions(role);
    });
}

void UserRoleCreateAndUpdateManager::write_device_permissions(const UserRole& role) {
    const BasicServerGroup& stored = db_side_.permission(server_id_);
    const BasicServerGroup& recorder = recorder_side_.permission(server_id_);
    bool differs_here = false;
    if (auto servers = conflicts_.find("server_permissions"); servers != conflicts_.end()) {
        // Entries are keyed by the server id as text: for server 12 the key is "12". A missing or
        // empty entry means no difference here.
        auto entry = servers->find(std::to_string(server_id_));
        differs_here = entry != servers->end() && !entry->empty();
    }
    // A managed role that already has its permission row stops here, whatever the conflicts say.
    if (stored.id && !(role.unmanaged_role() && differs_here)) return;

    auto [custom, created] = fdb::get_or_create<CustomPermission>(
        {{"server", Value(server_id_)}, {"userRole", Value(role.id)}});
    (void)created;
    // These switches are saved before write_kind runs, as it reads them from custom.
    if (custom.softTrigger != recorder.softtrigger || custom.camera != recorder.camera ||
        custom.audioInput != recorder.audioinput || custom.serialPort != recorder.serialport) {
        custom.softTrigger = recorder.softtrigger;
        custom.camera = recorder.camera;
        custom.audioInput = recorder.audioinput;
        custom.serialPort = recorder.serialport;
        fdb::save(custom);
    }
    const bool split_managed = !role.unmanaged_role() && recorder.live_search_split;
    bool nulled = false;
    // The numbers 1, 2, 4 and 8 select triples by device_type, so each must stay paired with its
    // own models and switches.
    write_kind<camera::CameraPermission, camera::Camera>(
        server_id_, {1, &CustomPermission::camera, &BasicServerGroup::camera}, recorder, stored,
        custom, split_managed, nulled);
    write_kind<audio::AudioInputPermission, audio::AudioInput>(
        server_id_, {2, &CustomPermission::audioInput, &BasicServerGroup::audioinput}, recorder,
        stored, custom, split_managed, nulled);
    write_kind<serialport::SerialPortPermission, serialport::SerialPort>(
        server_id_, {4, &CustomPermission::serialPort, &BasicServerGroup::serialport}, recorder,
        stored, custom, split_managed, nulled);
    write_kind<softtrigger::SoftTriggerPermission, softtrigger::SoftTrigger>(
        server_id_, {8, &CustomPermission::softTrigger, &BasicServerGroup::softtrigger}, recorder,
        stored, custom, split_managed, nulled);
    // The save further up stored the switches as reported. Without this second one the row would
    // still say true for a kind that now has single grants.
    if (nulled) fdb::save(custom);
}

DbOperation write_userrole(const CustomServerGroup& db_side, const CustomServerGroup& recorder_side,
                           std::int64_t server_id, std::string reference_owner) {
    // Copies of the returned operation share this one writer, along with the state it changes
    // while running.
    auto writer = std::make_shared<UserRoleCreateAndUpdateManager>(
        db_side, recorder_side, server_id, std::move(reference_owner));
    return [writer] { (*writer)(); };
}

DbOperation remove_userrole(const CustomServerGroup& container, std::int64_t server_id) {
    // A copy of its own: the basic group of the server is made on it when absent.
    return [container = CustomServerGroup(container), server_id]() mutable {
        fdb::atomic([&] {
            const BasicServerGroup& basic = container.permission(server_id);
            UserRole& role = container.userrole;
            // Id 0 marks a role that was never stored. A managed role keeps its row and loses only
            // what ties it to this recorder.
            if (role.id != 0 && role.unmanaged_role()) {
                // The stored row decides between a soft delete and one for good.
                if (auto row = fdb::objects<UserRole>().filter("id", Value(role.id)).first())
                    fdb::remove(*row);
            }
            if (basic.guid)
                fdb::objects<organization::ServerUserRole>()
                    .filter("server", Value(server_id))
                    .filter("guid", Value(*basic.guid))
                    .remove(true);
            if (basic.id)
                fdb::objects<CustomPermission>().filter("id", Value(*basic.id)).remove(true);
        });
    };
}

}  // namespace kestrane::importerlibs::sync
