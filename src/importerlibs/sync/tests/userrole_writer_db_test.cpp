// The rows a recorder's role becomes, on every engine of the test run: the first device
// permissions of a per-device managed role, unmanaged roles with their grants, the live and
// search split, the removal for one recorder and a failing write that leaves nothing behind.
#include <gmock/gmock.h>

#include <set>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "importerlibs/sync/userrole_writer.hpp"

namespace kestrane::importerlibs::sync {
namespace {

namespace fdb = framework::db;
using fdb::Value;
using organization::CustomPermission;
using organization::UserRole;

class UserroleWriterDbTest : public camera::testing::CameraDbTest {
  protected:
    // A recorder-side role as the reader builds it: the flags, the guid and the grants.
    static CustomServerGroup reported(const std::string& name, std::map<std::string, bool> flags,
                                      std::int64_t server_id,
                                      std::set<PERMISSION_DEVICE_INPUT> devices,
                                      std::string guid = "guid-1") {
        CustomServerGroup c(create_unsaved_db_userrole_instance_from_attrs(flags, name));
        BasicServerGroup& b = c.permission(server_id);
        b.guid = std::move(guid);
        b.camera = b.audioinput = b.serialport = b.softtrigger = std::nullopt;
        b.devices = std::move(devices);
        return c;
    }
    static CustomServerGroup fresh_unmanaged(const std::string& name) {
        UserRole role;
        role.name = name;
        role.group_id.reset();
        return CustomServerGroup(role);
    }
    static std::vector<std::pair<std::int64_t, std::int64_t>> camera_grants(
        std::int64_t custom_permission_id) {
        std::vector<std::pair<std::int64_t, std::int64_t>> out;
        for (const auto& row : fdb::objects<camera::CameraPermission>()
                                   .filter("permission", Value(custom_permission_id))
                                   .order_by({"device"})
                                   .all())
            out.emplace_back(row.device_id, row.permissionType_id);
        return out;
    }
    static std::optional<UserRole> role_named(const std::string& name) {
        return fdb::objects<UserRole>().filter("name", Value(name)).first();
    }
    static std::optional<CustomPermission> custom_of(std::int64_t server_id, std::int64_t role_id) {
        return fdb::objects<CustomPermission>()
            .filter("server", Value(server_id))
            .filter("userRole", Value(role_id))
            .first();
    }
};

TEST_P(UserroleWriterDbTest, AnUnmanagedRoleIsStoredWithItsLinkAndItsGrants) {
    server::Server s = server("R1");
    const auto cam = camera(s, 11);
    auto still = camera(s, 12);  // a camera without streams is never granted
    still.streams = 0;
    still.save();

    write_userrole(fresh_unmanaged("Night"),
                   reported("Night", {{"Cases", true}, {"Live", true}}, s.id,
                            {{11, 1, 1}, {12, 1, 1}, {99, 1, 1}}),
                   s.id, "owner")();

    auto role = role_named("Night");
    ASSERT_TRUE(role);
    EXPECT_TRUE(role->Cases);
    EXPECT_TRUE(role->Live);
    EXPECT_EQ(role->allowAll, std::optional<bool>(true)) << "Cases grants all devices";
    EXPECT_FALSE(role->is_editable);
    EXPECT_FALSE(role->group_id);
    auto link = fdb::objects<organization::ServerUserRole>()
                    .filter("server", Value(s.id))
                    .filter("userRole", Value(role->id))
                    .all();
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].guid, std::optional<std::string>("guid-1"));
    auto custom = custom_of(s.id, role->id);
    ASSERT_TRUE(custom);
    EXPECT_THAT(camera_grants(custom->id),
                ::testing::ElementsAre(std::make_pair(cam.id, std::int64_t{1})));

    // Without Users, Views or Cases a new role covers no device wholesale.
    write_userrole(fresh_unmanaged("Plain"), reported("Plain", {{"Live", true}}, s.id, {}), s.id,
                   "owner")();
    EXPECT_EQ(role_named("Plain")->allowAll, std::optional<bool>(false));
}

TEST_P(UserroleWriterDbTest, AChangedPermissionTypeEndsWithOneRowOfTheNewType) {
    server::Server s = server("R1");
    const auto cam = camera(s, 11);
    write_userrole(fresh_unmanaged("Night"),
                   reported("Night", {{"Live", true}}, s.id, {{11, 1, 1}}), s.id, "owner")();
    auto role = *role_named("Night");
    auto custom = *custom_of(s.id, role.id);

    // What the database holds now, as the next pass reads it.
    CustomServerGroup stored(role);
    stored.permission(s.id).id = custom.id;
    stored.permission(s.id).guid = "guid-1";
    stored.permission(s.id).camera = stored.permission(s.id).audioinput =
        stored.permission(s.id).serialport = stored.permission(s.id).softtrigger = std::nullopt;
    stored.permission(s.id).devices = {{11, 1, 1}};
    write_userrole(stored, reported("Night", {{"Live", true}}, s.id, {{11, 1, 2}}), s.id,
                   "owner")();
    EXPECT_THAT(camera_grants(custom.id),
                ::testing::ElementsAre(std::make_pair(cam.id, std::int64_t{2})));
    EXPECT_EQ(fdb::objects<UserRole>().filter("name", Value("Night")).count(), 1);
}

TEST_P(UserroleWriterDbTest, APerDeviceManagedRoleTakesItsGrantsFromTheFirstRecorderOnly) {
    auto g = group("Managed");
    server::Server s = server("R1", g.id);
    const auto cam = camera(s, 11);
    camera(s, 12);
    UserRole managed;
    managed.name = "Operators";
    managed.group_id = g.id;
    managed.allowAll = std::nullopt;
    managed.Live = true;
    fdb::save(managed);

    CustomServerGroup db_side(managed);
    db_side.permission(s.id);  // no custom permission row yet
    write_userrole(db_side, reported("Operators", {{"Search", true}}, s.id, {{11, 1, 1}}), s.id,
                   "owner")();
    auto custom = custom_of(s.id, managed.id);
    ASSERT_TRUE(custom);
    EXPECT_THAT(camera_grants(custom->id),
                ::testing::ElementsAre(std::make_pair(cam.id, std::int64_t{1})));
    auto role = *role_named("Operators");
    EXPECT_TRUE(role.Live);
    EXPECT_FALSE(role.Search) << "a managed role is not changed by a recorder";

    // Known now: a later difference leaves the grants alone.
    CustomServerGroup known(role);
    known.permission(s.id).id = custom->id;
    known.permission(s.id).devices = {{11, 1, 1}};
    write_userrole(known, reported("Operators", {}, s.id, {{12, 1, 2}}), s.id, "owner")();
    EXPECT_THAT(camera_grants(custom->id),
                ::testing::ElementsAre(std::make_pair(cam.id, std::int64_t{1})));
}

TEST_P(UserroleWriterDbTest, ASplitManagedRoleGetsLiveAndSearchForEveryStreamingCamera) {
    auto g = group("Managed");
    server::Server s = server("R1", g.id);
    const auto a = camera(s, 11);
    const auto b = camera(s, 12);
    auto still = camera(s, 13);
    still.streams = 0;
    still.save();
    UserRole managed;
    managed.name = "Split";
    managed.group_id = g.id;
    managed.allowAll = std::nullopt;
    fdb::save(managed);

    CustomServerGroup db_side(managed);
    db_side.permission(s.id);
    auto recorder = reported("Split", {{"Live", true}}, s.id, {});
    recorder.permission(s.id).camera = true;
    recorder.permission(s.id).audioinput = false;
    recorder.permission(s.id).live_search_split = true;
    write_userrole(db_side, recorder, s.id, "owner")();

    auto custom = custom_of(s.id, managed.id);
    ASSERT_TRUE(custom);
    EXPECT_THAT(camera_grants(custom->id),
                ::testing::ElementsAre(std::make_pair(a.id, std::int64_t{3}),
                                       std::make_pair(b.id, std::int64_t{3})));
    EXPECT_FALSE(custom->camera.has_value());
    EXPECT_EQ(custom->audioInput, std::optional<bool>(false)) << "a switch that is off stays";
}

TEST_P(UserroleWriterDbTest, RemovalTakesTheRolesRowsOfThatRecorderOnly) {
    server::Server s = server("R1");
    server::Server other = server("R2");
    write_userrole(fresh_unmanaged("Night"), reported("Night", {{"Live", true}}, s.id, {}), s.id,
                   "owner")();
    auto role = *role_named("Night");
    organization::ServerUserRole elsewhere;
    elsewhere.server_id = other.id;
    elsewhere.userRole_id = role.id;
    elsewhere.guid = "guid-1";
    fdb::save(elsewhere);

    CustomServerGroup stored(role);
    stored.permission(s.id).id = custom_of(s.id, role.id)->id;
    stored.permission(s.id).guid = "guid-1";
    remove_userrole(stored, s.id)();

    EXPECT_FALSE(custom_of(s.id, role.id));
    EXPECT_EQ(fdb::objects<organization::ServerUserRole>().filter("server", Value(s.id)).count(),
              0);
    EXPECT_EQ(
        fdb::objects<organization::ServerUserRole>().filter("server", Value(other.id)).count(), 1);
    auto gone = fdb::objects<UserRole>().filter("id", Value(role.id)).first();
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->removalDate.has_value()) << "soft first";

    // Found again by the recorder it is still linked to: the removed row comes back.
    write_userrole(fresh_unmanaged("Night"), reported("Night", {{"Live", true}}, other.id, {}),
                   other.id, "owner")();
    auto back = fdb::objects<UserRole>().filter("name", Value("Night")).all();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_FALSE(back[0].removalDate.has_value());
}

TEST_P(UserroleWriterDbTest, AFailingWriteLeavesNoRowOfTheRole) {
    server::Server s = server("R1");
    camera(s, 11);
    // A permission type the database does not know makes the grant's insert fail.
    auto op =
        write_userrole(fresh_unmanaged("Broken"),
                       reported("Broken", {{"Live", true}}, s.id, {{11, 1, 77}}), s.id, "owner");
    EXPECT_ANY_THROW(op());
    EXPECT_FALSE(role_named("Broken"));
    EXPECT_EQ(fdb::objects<CustomPermission>().filter("server", Value(s.id)).count(), 0);
    EXPECT_EQ(fdb::objects<organization::ServerUserRole>().filter("server", Value(s.id)).count(),
              0);
}

INSTANTIATE_TEST_SUITE_P(Engines, UserroleWriterDbTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::importerlibs::sync
