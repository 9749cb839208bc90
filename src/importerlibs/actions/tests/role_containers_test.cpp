// The role containers' equality as the synchronisation compares roles, and their default
// permissions.

#include <gtest/gtest.h>

#include <functional>

#include "importerlibs/role_containers.hpp"

namespace ki = kestrane::importerlibs;

namespace {

// Equality ignores guid and id, which differ here, and the order of the device rows. An added row
// or a switch that is true on one side alone breaks it.
TEST(RoleContainers, BasicGroupsCompareSwitchesAsBooleansAndDevicesAsSets) {
    ki::BasicServerGroup a, b;
    a.camera = std::nullopt;  // per device: counts as false
    b.camera = false;
    a.devices = {{1, 1, 1}, {2, 1, 2}};
    b.devices = {{2, 1, 2}, {1, 1, 1}};
    a.guid = "recorder side";
    a.id = 5;
    EXPECT_EQ(a, b);
    b.devices.insert({3, 2, 0});
    EXPECT_FALSE(a == b);
    b.devices.erase({3, 2, 0});
    b.audioinput = true;
    EXPECT_FALSE(a == b);
}

TEST(RoleContainers, RolesCompareFlagsPtzAndTheServersBothSidesHold) {
    kestrane::organization::UserRole role;
    role.Live = true;
    role.ptzPriority = 3;
    role.allowAll = true;
    ki::CustomServerGroup db_side(role), recorder_side(role);
    EXPECT_EQ(db_side.ptzPriority, 3);
    // A server read for the first time gets every switch of an allow-all role.
    const ki::BasicServerGroup made = db_side.permission(7);
    EXPECT_EQ(made.camera, std::optional<bool>(true));
    EXPECT_EQ(made.softtrigger, std::optional<bool>(true));
    EXPECT_EQ(db_side, recorder_side) << "server 7 is on one side only";

    // This access creates server 7 here too, with its switches on because of allowAll. Clearing
    // camera is then the sole difference, and setting it back restores equality.
    recorder_side.permission(7).camera = false;
    EXPECT_FALSE(db_side == recorder_side);
    recorder_side.permission(7).camera = true;
    EXPECT_EQ(db_side, recorder_side);

    recorder_side.ptzPriority = 4;
    EXPECT_FALSE(db_side == recorder_side);
    recorder_side.ptzPriority = 3;
    recorder_side.userrole.Export = true;
    EXPECT_FALSE(db_side == recorder_side);

    role.allowAll = false;
    ki::CustomServerGroup limited(role);
    // Without allowAll a new server entry starts with camera false, not unset.
    EXPECT_EQ(limited.permission(1).camera, std::optional<bool>(false));
}

// Fills both halves of the input from the same role, one through an explicit container and one
// built in place. They compare equal because neither has server entries or later changes.
TEST(RoleContainers, TheyFillTheSynchronisationInput) {
    ki::RoleContainerSyncData<std::function<void()>> data;
    kestrane::organization::UserRole role;
    role.name = "Guards";
    data.userroles.server_id_to_userrole_name_attribute[3].emplace("Guards",
                                                                   ki::CustomServerGroup(role));
    kestrane::server::GroupAttributes<ki::CustomServerGroup> group;
    group.userroles.emplace_back(role);
    data.group_info.push_back(group);
    EXPECT_EQ(data.group_info[0].userroles[0],
              data.userroles.server_id_to_userrole_name_attribute[3].at("Guards"));
}

}  // namespace
