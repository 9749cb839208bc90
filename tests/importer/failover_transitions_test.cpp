// Automatic failover end to end on PostgreSQL: simulated recorders served by `importer --id 1`,
// the failover program started by the service host. A spare becomes "Spare <id>" in standby in
// the root group; a protected recorder stopped in the simulator is paired with it after its
// group's time-out; the spare receives the protected configuration with its state in one call,
// then the protected recorder's group and its editable and camera permissions, once.
#include <set>

#include "failover_site.hpp"
#include "ownership/models.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;

class FailoverTransitionsTest : public FailoverSiteTest {};

TEST_F(FailoverTransitionsTest, StoppedProtectedRecorderFailsOverToTheStandbySpare) {
    auto sims = start_recorders(2, 2);
    make_available(sims);
    server::Server protected_rec = add_recorder(sims[0], 2);
    server::Server spare_rec = add_recorder(sims[1], 2);
    const std::int64_t site = child_group("site"), elsewhere = child_group("elsewhere");
    move_to(protected_rec, site);
    move_to(spare_rec, elsewhere);
    auto g = failover_group(2);
    protect(g, protected_rec);
    spare(g, spare_rec);

    // The protected recorder's permissions: a role the system manages, granted camera by camera,
    // and a fixed one.
    organization::UserRole managed, fixed;
    managed.name = "operators";
    managed.group_id = organization::ROOT_GROUP_ID;
    fixed.name = "builtin";
    fixed.group_id = organization::ROOT_GROUP_ID;
    fixed.is_editable = false;
    fdb::save(managed);
    fdb::save(fixed);
    organization::CustomPermission per_camera, fixed_grant;
    per_camera.server_id = fixed_grant.server_id = protected_rec.id;
    per_camera.userRole_id = managed.id;
    fixed_grant.userRole_id = fixed.id;
    fixed_grant.camera = true;
    fdb::save(per_camera);
    fdb::save(fixed_grant);
    auto protected_cam = fdb::objects<camera::Camera>()
                             .filter("server", Value(protected_rec.id))
                             .filter("serverDeviceGuid", Value(std::int64_t{1}))
                             .get();
    camera::CameraPermission grant;
    grant.permission_id = per_camera.id;
    grant.device_id = protected_cam.id;
    fdb::save(grant);

    ASSERT_NO_FATAL_FAILURE(start_host());
    start_importer();

    // The spare is named and put in standby, in the root group.
    ASSERT_TRUE(wait_until([&] { return standby(sims[1], spare_rec.id); }, 90s))
        << state(sims[1]).dump();
    EXPECT_TRUE(
        wait_until([&] { return group_of(spare_rec.id) == organization::ROOT_GROUP_ID; }, 10s));
    // The failover feature of both is held by this installation.
    const std::string guid = ownership::get_ktr_ownership_guid();
    for (const auto& sim : sims)
        EXPECT_TRUE(wait_until([&] { return state(sim)["ownership"]["ownerGuid"] == guid; }, 60s))
            << state(sim)["ownership"].dump();
    ASSERT_TRUE(wait_until([&] { return !stored_config(protected_rec.id).empty(); }, 60s));
    const std::string protected_config = stored_config(protected_rec.id);
    const auto before = received(sims[1], "setfailover");
    EXPECT_FALSE(pairing_of_spare(spare_rec.id));

    sim_->Must({{"cmd", "stop"}, {"id", sims[0]["id"]}});
    ASSERT_TRUE(wait_until([&] { return pairing_of_spare(spare_rec.id).has_value(); }, 60s));
    EXPECT_FALSE(pairing_of_spare(spare_rec.id)->manualFailover);

    // The protected configuration arrives with state 104 in one call.
    ASSERT_TRUE(wait_until([&] { return state(sims[1])["failover"]["state"] == 104; }, 60s));
    const json fo = state(sims[1])["failover"];
    EXPECT_EQ(fo["settings"], protected_config);
    EXPECT_EQ(received(sims[1], "setfailover"), before + 1);

    // Then the group and the permissions of the managed role, the camera grant on the spare's
    // camera of the same device guid.
    auto spare_grants = [&] {
        return fdb::objects<camera::CameraPermission>()
            .filter("permission__server", Value(spare_rec.id))
            .all();
    };
    ASSERT_TRUE(wait_until([&] { return !spare_grants().empty(); }, 60s));
    EXPECT_EQ(group_of(spare_rec.id), site);
    // A few more passes copy nothing again and send nothing more.
    ASSERT_TRUE(wait_for_passes("FailoverTransitionManager", 3, 60s));
    auto copies =
        fdb::objects<organization::CustomPermission>().filter("server", Value(spare_rec.id)).all();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].userRole_id, managed.id);
    auto grants = spare_grants();
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0].permission_id, copies[0].id);
    EXPECT_EQ(fdb::objects<camera::Camera>().get("id", Value(grants[0].device_id)).serverDeviceGuid,
              1);
    EXPECT_EQ(received(sims[1], "setfailover"), before + 1);
    EXPECT_EQ(fdb::objects<kf::FailedOverServer>().count(), 1);
}

TEST_F(FailoverTransitionsTest, FivePairsFailOverOneAfterAnotherWithoutRepeats) {
    constexpr int kPairs = 5;
    auto sims = start_recorders(2 * kPairs, 1);
    make_available(sims);
    std::vector<server::Server> protecteds, spares;
    for (int i = 0; i < kPairs; ++i) protecteds.push_back(add_recorder(sims[i], 1));
    for (int i = 0; i < kPairs; ++i) spares.push_back(add_recorder(sims[kPairs + i], 1));
    auto g = failover_group(2);
    for (auto& p : protecteds) protect(g, p);
    for (auto& s : spares) spare(g, s);

    ASSERT_NO_FATAL_FAILURE(start_host());
    start_importer();
    for (int i = 0; i < kPairs; ++i)
        ASSERT_TRUE(wait_until([&] { return standby(sims[kPairs + i], spares[i].id); }, 120s)) << i;
    for (int i = 0; i < kPairs; ++i)
        ASSERT_TRUE(wait_until([&] { return !stored_config(protecteds[i].id).empty(); }, 60s));

    std::set<std::int64_t> used;
    for (int i = 0; i < kPairs; ++i) {
        SCOPED_TRACE(i);
        sim_->Must({{"cmd", "stop"}, {"id", sims[i]["id"]}});
        // The pairing of this protected member, and its spare running on its configuration.
        std::optional<std::int64_t> spare_id;
        ASSERT_TRUE(wait_until(
            [&] {
                for (auto& f : fdb::objects<kf::FailedOverServer>().all()) {
                    auto m = fdb::objects<kf::FailoverGroupServer>().get(
                        "id", Value(f.failoverGroupServer_id));
                    if (m.server_id == protecteds[i].id) spare_id = f.failoverGroupSpare_id;
                }
                return spare_id.has_value();
            },
            60s));
        EXPECT_TRUE(used.insert(*spare_id).second);
        int at = 0;
        while (spares[at].id != *spare_id) ++at;
        ASSERT_TRUE(
            wait_until([&] { return state(sims[kPairs + at])["failover"]["state"] == 104; }, 60s));
        EXPECT_EQ(state(sims[kPairs + at])["failover"]["settings"],
                  stored_config(protecteds[i].id));
    }
    // One more round of passes: nothing is sent again.
    ASSERT_TRUE(wait_for_passes("FailoverTransitionManager", 3, 60s));
    const auto pairings = fdb::objects<kf::FailedOverServer>().all();
    EXPECT_EQ(pairings.size(), static_cast<std::size_t>(kPairs));
    std::set<std::int64_t> members;
    for (auto& f : pairings) EXPECT_TRUE(members.insert(f.failoverGroupServer_id).second);
    // Each spare received one state change to standby and one configuration import with the
    // state of a spare in use: two stored transitions per pairing, none repeated.
    std::uint64_t total = 0;
    for (int i = 0; i < kPairs; ++i) {
        const auto n = received(sims[kPairs + i], "setfailover");
        EXPECT_EQ(n, 2u) << "spare " << i;
        total += n;
    }
    EXPECT_EQ(total, 2 * pairings.size());
}

}  // namespace
}  // namespace kestrane::tests
