// The driver's passes against a real database: the input it reads for the recorders'
// configurations, the conflict records its writes keep, the retry of a marked conflict, the
// immediate removal of conflict rows whose user left the group, the release of a recorder that
// left its group, and a failing pass that does not stop the next.
#include <thread>

#include "driver_db_fixture.hpp"

namespace kestrane::importerlibs::sync {
namespace {

using ::testing::HasSubstr;

TEST_P(SyncDriverDbTest, AForeignFeatureOwnerIsRecordedOnceAndReleasedWhenMarked) {
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    auto d = driver();

    ASSERT_TRUE(d->run_pass({config(s.id, "OTHER")}));
    ASSERT_EQ(records(s.id).size(), 1u);
    EXPECT_FALSE(records(s.id)[0].syncWithServer.has_value());
    EXPECT_EQ(records(s.id)[0].featureType_id, ownership::USER_MANAGEMENT_FEATURE_ID);
    EXPECT_EQ(run_queued(), 0u);

    // Unchanged: no write, no recorder operation.
    const auto before = d->counts();
    ASSERT_TRUE(d->run_pass({config(s.id, "OTHER")}));
    EXPECT_EQ(records(s.id).size(), 1u);
    EXPECT_EQ(d->counts().db_pairs, before.db_pairs);
    EXPECT_EQ(d->counts().server_pairs, before.server_pairs);

    // Marked (as the page action does): the other owner's hold is released under its name.
    auto marked = records(s.id)[0];
    marked.syncWithServer = fdb::now() + std::chrono::seconds(30);
    fdb::save(marked, {.update_fields = {"syncWithServer"}});
    ASSERT_TRUE(d->run_pass({config(s.id, "OTHER")}));
    EXPECT_EQ(d->counts().server_pairs, before.server_pairs + 1);
    EXPECT_EQ(run_queued(), 1u);
    EXPECT_EQ(SyncData::shared_queue()->qsize(), 0u) << "no recorder, no callback";
    EXPECT_EQ(records(s.id).size(), 1u) << "kept until a pass sees the feature free";

    ASSERT_TRUE(d->run_pass({config(s.id, std::nullopt)}));
    EXPECT_TRUE(records(s.id).empty());
}

TEST_P(SyncDriverDbTest, ModeFlagsComeFromTheNearestGroupThatSetsThem) {
    auto take = group("Take", true, true);
    organization::EnterpriseGroup child;
    child.name = "Inherits";
    organization::insert_group(child, take.id);
    server::Server s = server("R1", child.id);
    server::Server other = server("R2", child.id);
    SyncData data = build_sync_data({config(s.id, std::nullopt)});
    ASSERT_EQ(data.group_info.size(), 1u);
    EXPECT_EQ(data.group_info[0].id, child.id);
    EXPECT_TRUE(data.group_info[0].auto_sync);
    EXPECT_TRUE(data.group_info[0].managed_only);
    EXPECT_EQ(data.group_info[0].server_ids, (std::vector<std::int64_t>{s.id, other.id}));
    EXPECT_EQ(SyncManager::servers_to_sync(data), (std::set<std::int64_t>{s.id}));

    // AutoResolveAndRemove takes a free feature.
    auto d = driver();
    ASSERT_TRUE(d->run_pass({config(s.id, std::nullopt)}));
    EXPECT_EQ(d->counts().server_pairs, 1u);
}

TEST_P(SyncDriverDbTest, TheGroupsRolesCarryTheirRecorderPermissions) {
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    organization::UserRole role;
    role.name = "Guards";
    role.group_id = manual.id;
    role.allowAll = false;
    role.Live = true;
    fdb::save(role);
    organization::UserRole removed = role;
    removed.id = 0;
    removed.name = "Gone";
    removed.removalDate = fdb::now();
    fdb::save(removed);
    organization::ServerUserRole link;
    link.userRole_id = role.id;
    link.server_id = s.id;
    link.guid = "guid-guards";
    fdb::save(link);
    organization::CustomPermission permission;
    permission.userRole_id = role.id;
    permission.server_id = s.id;
    permission.camera = std::nullopt;  // the device list decides
    permission.audioInput = true;
    fdb::save(permission);
    camera::Camera cam;
    cam.server_id = s.id;
    cam.serverDeviceGuid = 7;
    cam.name = "door";
    cam.status_id = 1;
    fdb::save(cam);
    camera::CameraPermission allowed;
    allowed.permission_id = permission.id;
    allowed.device_id = cam.id;
    allowed.permissionType_id = 1;
    fdb::save(allowed);

    SyncData data = build_sync_data({config(s.id, std::nullopt)});
    ASSERT_EQ(data.group_info.size(), 1u);
    ASSERT_EQ(data.group_info[0].userroles.size(), 1u) << "live roles only";
    CustomServerGroup& guards = data.group_info[0].userroles[0];
    EXPECT_EQ(guards.userrole.name, "Guards");
    EXPECT_TRUE(guards.userrole.Live);
    ASSERT_EQ(guards.permissions.count(s.id), 1u);
    const BasicServerGroup& basic = guards.permissions.at(s.id);
    EXPECT_EQ(basic.id, std::optional<std::int64_t>(permission.id));
    EXPECT_EQ(basic.guid, std::optional<std::string>("guid-guards"));
    EXPECT_EQ(basic.camera, std::nullopt);
    EXPECT_EQ(basic.audioinput, std::optional<bool>(true));
    EXPECT_EQ(basic.devices, (std::set<PERMISSION_DEVICE_INPUT>{{7, 1, 1}}));
    ASSERT_EQ(data.users.db_server_id_to_server_user_role.at(s.id).size(), 1u);
    EXPECT_EQ(data.users.db_server_id_to_server_user_role.at(s.id)[0].userRole_name, "Guards");
}

// A role the system does not manage is stored from the first pass; the next pass over the
// same recorder reads it back with its grants and finds nothing to write.
TEST_P(SyncDriverDbTest, AnUnmanagedRoleIsStoredOnceAndThenLeftAlone) {
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    camera::Camera cam;
    cam.server_id = s.id;
    cam.serverDeviceGuid = 7;
    cam.name = "door";
    cam.status_id = 1;
    fdb::save(cam);
    UserConfigSnapshot seen = config(s.id, std::nullopt);
    CustomServerGroup night(
        create_unsaved_db_userrole_instance_from_attrs({{"Live", true}}, "Night"));
    BasicServerGroup& basic = night.permission(s.id);
    basic.guid = "guid-night";
    basic.camera = std::nullopt;
    basic.devices = {{7, 1, 1}};
    seen.groups.emplace("Night", night);

    auto d = driver();
    ASSERT_TRUE(d->run_pass({seen}));
    auto rows = fdb::objects<organization::UserRole>().filter("name", Value("Night")).all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(rows[0].group_id);
    auto grants = [&] {
        return fdb::objects<camera::CameraPermission>().filter("device", Value(cam.id)).count();
    };
    EXPECT_EQ(grants(), 1);

    const auto before = d->counts();
    ASSERT_TRUE(d->run_pass({seen}));
    EXPECT_EQ(d->counts().db_pairs, before.db_pairs);
    EXPECT_EQ(grants(), 1);

    // Gone from the recorder: its rows for that recorder go.
    ASSERT_TRUE(d->run_pass({config(s.id, std::nullopt)}));
    EXPECT_EQ(grants(), 0);
    EXPECT_TRUE(fdb::objects<organization::UserRole>()
                    .filter("name", Value("Night"))
                    .first()
                    ->removalDate.has_value());
}

// A role write the database refuses takes none of that role's rows, keeps the role written
// before it in the pass, and is tried again, alone, at the next pass.
TEST_P(SyncDriverDbTest, ARefusedRoleWriteIsRolledBackAndTriedAgain) {
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", manual.id);
    camera::Camera cam;
    cam.server_id = s.id;
    cam.serverDeviceGuid = 11;
    cam.name = "door";
    cam.status_id = 1;
    fdb::save(cam);
    auto reported = [&](const std::string& name, std::int64_t permission_type) {
        CustomServerGroup role(
            create_unsaved_db_userrole_instance_from_attrs({{"Live", true}}, name));
        BasicServerGroup& basic = role.permission(s.id);
        basic.guid = "guid-" + name;
        basic.camera = std::nullopt;
        basic.devices = {{11, 1, static_cast<std::int32_t>(permission_type)}};
        return role;
    };
    UserConfigSnapshot seen = config(s.id, std::nullopt);
    seen.groups.emplace("Alpha", reported("Alpha", 1));
    seen.groups.emplace("Broken", reported("Broken", 77));  // a permission type nobody knows
    auto role_named = [](const std::string& name) {
        return fdb::objects<organization::UserRole>().filter("name", Value(name)).first();
    };
    auto grants = [&] {
        return fdb::objects<camera::CameraPermission>().filter("device", Value(cam.id)).count();
    };

    auto d = driver();
    EXPECT_FALSE(d->run_pass({seen}));
    EXPECT_TRUE(role_named("Alpha"));
    EXPECT_FALSE(role_named("Broken"));
    EXPECT_EQ(grants(), 1) << "Alpha's grant only";

    const auto before = d->counts();
    EXPECT_FALSE(d->run_pass({seen}));
    EXPECT_EQ(d->counts().db_pairs, before.db_pairs + 1) << "Broken again, Alpha left alone";
    EXPECT_FALSE(role_named("Broken"));
    EXPECT_EQ(grants(), 1);
}

TEST_P(SyncDriverDbTest, ConflictRowsOfAUserWhoLeftTheGroupAreDeleted) {
    const auto manual = group("Manual", false, false);
    const auto elsewhere = group("Elsewhere", false, false);
    server::Server s = server("R1", manual.id);
    organization::EnterpriseUser gone;
    gone.username = "gone";
    gone.uuid = "uuid-gone";
    gone.group_id = elsewhere.id;
    fdb::save(gone);
    server::Server s2 = server("R2", elsewhere.id);
    for (std::int64_t server_id : {s.id, s.id, s2.id}) {
        organization::CorruptManagedServerUser row;
        row.server_id = server_id;
        row.managed_by_id = gone.id;
        fdb::save(row);
    }
    auto d = driver();
    ASSERT_TRUE(d->run_pass({config(s.id, std::nullopt)}));
    EXPECT_EQ(fdb::objects<organization::CorruptManagedServerUser>().count(), 0u)
        << "every row of that user goes, on every recorder";
    EXPECT_TRUE(
        logged("No user found with id uuid-gone in group with id: " + std::to_string(manual.id)));
}

TEST_P(SyncDriverDbTest, ARecorderThatLeftTheGroupIsReleasedAndAFailedPassIsNotTheLast) {
    const auto manual = group("Manual", false, false);
    const auto other = group("Other", false, false);
    server::Server s1 = server("R1", manual.id);
    server::Server s2 = server("R2", manual.id);
    auto d = driver();
    ASSERT_TRUE(d->run_pass({config(s1.id, std::nullopt)}));
    EXPECT_EQ(run_queued(), 0u);
    s2.group_id = other.id;
    s2.save();
    ASSERT_TRUE(d->run_pass({config(s1.id, std::nullopt)}));
    EXPECT_EQ(run_queued(), 1u) << "one release for R2";
    ASSERT_TRUE(d->run_pass({config(s1.id, std::nullopt)}));
    EXPECT_EQ(run_queued(), 0u);

    int calls = 0;
    SyncDriver failing(logger_, direct_db_query(),
                       [&](const std::vector<UserConfigSnapshot>& configs) {
                           if (++calls == 1) throw std::runtime_error("database went away");
                           return build_sync_data(configs);
                       });
    failing.set_server_actions(actions_);
    EXPECT_FALSE(failing.run_pass({config(s1.id, "OTHER")}));
    EXPECT_TRUE(logged("User synchronisation pass failed: database went away"));
    EXPECT_TRUE(failing.run_pass({config(s1.id, "OTHER")}));
    EXPECT_EQ(records(s1.id).size(), 1u);
    EXPECT_EQ(failing.counts().failed_passes, 1u);
}

// A recorder's read travels to the driver behind the recorder's other events, so it may arrive
// after the operations it did not see have run; a pass over it would queue them again.
TEST_P(SyncDriverDbTest, AReadFromBeforeTheLastOperationRanStartsNoPassOverIt) {
    const auto take = group("Take", true, true);
    const auto manual = group("Manual", false, false);
    server::Server s = server("R1", take.id);
    server::Server quiet = server("R2", manual.id);
    auto d = driver();
    d->start(actions_);
    auto until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return done();
    };

    auto before_take = config(s.id, std::nullopt);
    before_take.read_at = std::chrono::steady_clock::now();
    d->user_update(before_take);
    ASSERT_TRUE(until([&] { return d->counts().server_pairs == 1 && actions_->qsize() == 1; }));
    EXPECT_EQ(run_queued(), 1u) << "the take";
    // Long enough for the driver to have looked at the operations again.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The old read arrives now, beside a read of another recorder taken after the take ran.
    const auto passes = d->counts().passes;
    d->user_update(before_take);
    d->user_update(config(quiet.id, std::nullopt));
    ASSERT_TRUE(until([&] { return d->counts().passes > passes; }));
    EXPECT_EQ(d->counts().server_pairs, 1u) << "the take was queued again";
    EXPECT_EQ(run_queued(), 0u);

    // A read taken after the take still starts a pass of its own.
    d->user_update(config(s.id, std::nullopt));
    ASSERT_TRUE(until([&] { return d->counts().server_pairs == 2; }));
    d->stop();
}

INSTANTIATE_TEST_SUITE_P(Engines, SyncDriverDbTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::importerlibs::sync
