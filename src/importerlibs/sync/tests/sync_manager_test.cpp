// The engine's pass over built inputs: which servers it visits, the order of the work per
// server, the release of recorders that left a group, the managed-user preparation, the walk
// over two keyed collections and the role comparison.
#include <gmock/gmock.h>

#include "sync_fixture.hpp"

namespace kestrane::importerlibs::sync {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testing::owner_of;
using testing::SyncFixture;

// A stage that marks its place in the pass order.
PassStage marker(std::string name) {
    return [name](SyncManager&, SyncData&, const Group&, ServerPassState& state) -> ActionSequence {
        co_yield info_line(name + " " + std::to_string(state.server_id));
    };
}

TEST(SyncManagerPass, WorkRunsInItsOrderPerServer) {
    SyncFixture f;
    f.add_server(3);
    const std::string g = owner_of(10);
    f.set_feature_owner(3, g);
    f.add_recorder_user(3, "alice");                  // managed, free
    f.add_recorder_user(3, "bob", g);                 // not managed, held by the group
    f.add_recorder_user(3, "carol", "someone else");  // managed, held by another owner
    organization::UserRole role;
    role.name = "Guards";
    CustomServerGroup recorder_role(role);
    f.data.userroles.server_id_to_userrole_name_attribute[3].emplace("Guards", recorder_role);
    Group& group = f.add_group(10, {3}, false, true);  // AutoResolve
    group.managed_users = {SyncFixture::person("alice"), SyncFixture::person("carol")};
    group.userroles.emplace_back(role);

    SyncManager engine = f.manager();
    engine.set_user_actions(marker("users"));
    engine.set_userrole_actions(marker("roles"));
    EXPECT_THAT(SyncFixture::labels(engine.run_sync(f.data)),
                ElementsAre(g + " OwnershipAction.Relinquish feature 1 on server 3",
                            g + " OwnershipAction.Take user alice on server 3",
                            g + " OwnershipAction.Relinquish user bob on server 3", "users 3",
                            g + " OwnershipAction.Take userrole Guards on server 3", "roles 3"));
}

TEST(SyncManagerPass, ServersOutsideTheGroupOrMissingFromAMapAreSkipped) {
    // Each per-server map in turn loses the recorder: nothing at all is yielded for it.
    const std::vector<std::function<void(SyncData&)>> drop = {
        [](SyncData& d) { d.ownership.server_id_to_corrupt_ownership.erase(3); },
        [](SyncData& d) { d.ownership.server_id_to_feature_ownership_attributes.erase(3); },
        [](SyncData& d) { d.userroles.server_id_to_corrupt_managed_userrole_instance.erase(3); },
        [](SyncData& d) { d.userroles.server_id_to_unmanaged_custom_group.erase(3); },
        [](SyncData& d) { d.userroles.server_id_to_userrole_name_attribute.erase(3); },
        [](SyncData& d) { d.users.server_id_to_corrupt_instance.erase(3); },
        [](SyncData& d) { d.users.server_id_to_unmanaged_instance.erase(3); },
        [](SyncData& d) { d.users.server_id_to_user_name_attribute.erase(3); },
    };
    for (std::size_t i = 0; i < drop.size(); ++i) {
        SyncFixture f;
        f.add_server(3);
        f.add_server(4);  // in every map, but not in the group
        f.add_group(10, {3}, true, true);
        SyncFixture::labels(f.manager().run_sync(f.data));  // the group's first pass
        drop[i](f.data);
        SyncManager engine = f.manager();
        engine.set_user_actions(marker("users"));
        EXPECT_THAT(SyncFixture::labels(engine.run_sync(f.data)), IsEmpty()) << "map " << i;
    }
    // With every map holding it, the same recorder is worked on.
    SyncFixture f;
    f.add_server(3);
    f.add_group(10, {3}, true, true);
    EXPECT_THAT(SyncFixture::labels(f.manager().run_sync(f.data)),
                ElementsAre(owner_of(10) + " OwnershipAction.Take feature 1 on server 3"));
}

TEST(SyncManagerPass, AnInstallationWithoutOwnerNameFailsBeforeAnyPair) {
    SyncFixture f;
    f.add_server(3);
    f.add_group(10, {3}, true, true);
    SyncManager engine = f.manager(false);
    ActionSequence pass = engine.run_sync(f.data);
    try {
        pass.next();
        FAIL() << "the pass went on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "KTR_OWNERSHIP_GUID cannot be None");
    }
    EXPECT_FALSE(pass.next().has_value());
}

TEST(SyncManagerPass, AServerThatLeftAGroupIsReleasedOnce) {
    SyncFixture f;
    for (std::int64_t id : {3, 4, 5}) f.add_server(id);
    // ManuallyResolve and nothing owned: the recorders themselves need nothing.
    f.add_group(10, {3, 4, 5}, false, false);
    SyncManager engine = f.manager();
    EXPECT_THAT(SyncFixture::labels(engine.run_sync(f.data)), IsEmpty()) << "first pass";
    f.data.group_info[0].server_ids = {3, 5};
    EXPECT_THAT(SyncFixture::labels(engine.run_sync(f.data)),
                ElementsAre(owner_of(10) + " relinquish all on server 4"));
    EXPECT_THAT(SyncFixture::labels(engine.run_sync(f.data)), IsEmpty()) << "released already";
    // The release of a recorder that is not served here does nothing and posts nothing.
    f.data.group_info[0].server_ids = {3};
    auto pairs = SyncFixture::pairs(engine.run_sync(f.data));
    ASSERT_EQ(pairs.size(), 1u);
    ConnectionMap none;
    std::get<ServerAction>(pairs[0].payload)(none);
    EXPECT_EQ(f.data.server_callback_queue->qsize(), 0u);
}

TEST(SyncManagerPreparation, ConflictRowsOfUsersNoLongerInTheGroupAreDeletedOnce) {
    SyncFixture f;
    f.add_server(3);
    Group& group = f.add_group(10, {3}, false, false);
    group.managed_users = {SyncFixture::person("alice")};
    domain::DomainGroupEnterpriseGroup association;
    association.id = 7;
    group.managed_users.push_back(association);

    auto user_row = [](std::optional<std::string> uuid, std::int64_t id) {
        server::CorruptUserInstance instance;
        organization::CorruptManagedServerUser row;
        row.id = id;
        row.server_id = 3;
        instance.row = row;
        instance.managed_by_uuid = std::move(uuid);
        return instance;
    };
    auto association_row = [](std::int64_t association_id) {
        server::CorruptUserInstance instance;
        organization::CorruptManagedServerDomainUser row;
        row.managed_by_id = association_id;
        instance.row = row;
        return instance;
    };
    f.data.users.server_id_to_corrupt_instance[3] = {
        user_row("uuid-gone", 1), user_row("uuid-gone", 2), user_row("uuid-alice", 3),
        association_row(8),       association_row(8),       association_row(7)};

    std::map<std::string, std::string> conflicts;  // recorder name -> what manages it
    SyncManager engine = f.manager();
    engine.set_user_actions(
        [&](SyncManager&, SyncData&, const Group&, ServerPassState& state) -> ActionSequence {
            for (const auto& [name, entry] : state.user_conflicts)
                conflicts[name] = std::visit(
                    [](const auto& u) -> std::string {
                        if constexpr (std::is_same_v<std::decay_t<decltype(u)>,
                                                     organization::EnterpriseUser>)
                            return u.uuid;
                        else
                            return "association " + std::to_string(u.id);
                    },
                    entry.managed_by.user);
            co_return;
        });
    SyncFixture::labels(engine.run_sync(f.data));

    EXPECT_THAT(f.deleted_uuids, ElementsAre("uuid-gone"));
    EXPECT_THAT(f.deleted_associations, ElementsAre(8));
    const std::string log = f.log_text();
    EXPECT_THAT(log, HasSubstr("No user found with id uuid-gone in group with id: 10"));
    EXPECT_THAT(log, HasSubstr("No user found with id 8 in group with id: 10"));
    EXPECT_EQ(log.find("uuid-gone"), log.rfind("uuid-gone")) << "one line per missing user";
    EXPECT_EQ(conflicts, (std::map<std::string, std::string>{{"alice", "uuid-alice"},
                                                             {"dir-group-7", "association 7"}}));
}

TEST(SyncManagerPreparation, ADirectoryUserIsKnownOnTheRecorderByHisGuid) {
    SyncFixture f;
    f.add_server(3);
    f.add_recorder_user(3, "guid-of-dave");
    f.add_recorder_user(3, "dave");
    Group& group = f.add_group(10, {3}, false, true);  // AutoResolve takes free managed users
    group.managed_users = {SyncFixture::person("dave")};
    f.data.users.managed_user_name_to_domain_user_guid["dave"] = "guid-of-dave";
    EXPECT_THAT(SyncFixture::labels(f.manager().run_sync(f.data)),
                ElementsAre(owner_of(10) + " OwnershipAction.Take user guid-of-dave on server 3"));
}

TEST(ZipDict, WalksBothCollectionsOnce) {
    const std::vector<std::pair<std::string, int>> first = {{"b", 2}, {"a", 1}};
    const std::map<std::string, std::string> second = {{"a", "x"}, {"c", "y"}};
    std::vector<std::string> seen;
    auto walk = zip_dict_with_list_of_tuples(first, second);
    while (auto t = walk.next()) {
        const auto& [key, left, right] = *t;
        seen.push_back(key + ":" + (left ? std::to_string(*left) : "-") + ":" +
                       (right ? *right : "-"));
    }
    EXPECT_THAT(seen, ElementsAre("b:2:-", "a:1:x", "c:-:y"));
}

TEST(RoleConflicts, OnlyAPtzDifference) {
    organization::UserRole role;
    role.Live = true;
    role.ptzPriority = 2;
    CustomServerGroup db_side(role), recorder_side(role);
    EXPECT_TRUE(get_conflicts(db_side, recorder_side, owner_of(10)).empty());
    recorder_side.ptzPriority = 5;
    recorder_side.owner = "someone else";
    const nlohmann::json c = get_conflicts(db_side, recorder_side, owner_of(10));
    for (const auto& info : organization::privilege_table())
        if (compared_privilege(info)) {
            EXPECT_EQ(c.at(info.name), false) << info.name;
        }
    EXPECT_EQ(c.at("ptzPriority"), true);
    EXPECT_EQ(c.at("badOwnership"), true);
    EXPECT_FALSE(c.contains("server_permissions"));
    EXPECT_FALSE(c.contains("Rvw")) << "recorders never carry it";
    EXPECT_EQ(c.size(), organization::privilege_table().size() - 1 + 2);

    recorder_side.owner = owner_of(10);
    EXPECT_EQ(get_conflicts(db_side, recorder_side, owner_of(10)).at("badOwnership"), false);
}

// Recorder-side roles never carry Rvw: a managed role holding it must still equal a recorder's
// copy that agrees on everything else, or it would be pushed again on every pass.
TEST(RoleConflicts, RvwIsNeitherADifferenceNorAConflict) {
    organization::UserRole managed;
    managed.Live = true;
    managed.Rvw = true;
    CustomServerGroup db_side(managed);
    CustomServerGroup recorder_side(
        create_unsaved_db_userrole_instance_from_attrs({{"Live", true}, {"Rvw", true}}, "r"));
    EXPECT_FALSE(recorder_side.userrole.Rvw);
    EXPECT_TRUE(db_side == recorder_side);
    EXPECT_TRUE(get_conflicts(db_side, recorder_side, owner_of(10)).empty());

    recorder_side.userrole.Live = false;
    const nlohmann::json c = get_conflicts(db_side, recorder_side, owner_of(10));
    EXPECT_EQ(c.at("Live"), true);
    EXPECT_FALSE(c.contains("Rvw"));
}

TEST(RoleConflicts, ServerPermissionsAndTheGuidCopy) {
    organization::UserRole role;
    role.allowAll = false;  // basic groups made on first read hold no devices
    CustomServerGroup db_side(role), recorder_side(role);
    db_side.permission(3).guid = "guid-3";
    db_side.permission(3).camera = true;
    recorder_side.permission(3);  // no guid, no camera
    db_side.permission(4).guid = "a";
    recorder_side.permission(4).guid = "b";
    recorder_side.permission(5).guid = "only here";
    db_side.permission(6);
    recorder_side.permission(6).guid = "guid-6";
    recorder_side.permission(6).devices = {{1, 1, 2}};

    const nlohmann::json c = get_conflicts(db_side, recorder_side, owner_of(10));
    const nlohmann::json& s = c.at("server_permissions");
    EXPECT_EQ(s.at("3"), (nlohmann::json{{"custom_permission", true}}));
    EXPECT_EQ(s.at("4"), (nlohmann::json{{"guid", true}}));
    EXPECT_EQ(s.at("6"), (nlohmann::json{{"custom_permission", true}, {"devices", true}}));
    EXPECT_FALSE(s.contains("5")) << "one side only";
    // The guid known on one side reaches the other.
    EXPECT_EQ(recorder_side.permission(3).guid, std::optional<std::string>("guid-3"));
    EXPECT_EQ(db_side.permission(6).guid, std::optional<std::string>("guid-6"));
    EXPECT_EQ(db_side.permission(4).guid, std::optional<std::string>("a"));
}

TEST(BatchedActions, AtMostThreeWritesInTheirOrder) {
    SyncFixture f;
    ActionGenerator gen(10, 3, true, true, f.logger);
    EXPECT_THAT(SyncFixture::labels(gen.send_database_actions()), IsEmpty());
    ownership::CorruptFeatureOwnership a, b;
    organization::CorruptUserRole r;
    gen.add_action_to_list(6, a);
    gen.add_action_to_list(4, b);
    gen.add_action_to_list(4, r);
    gen.add_action_to_list(6, b);
    gen.add_action_to_list(9, r);
    EXPECT_EQ(gen.collected(DatabaseActionType::create), 2u);
    EXPECT_EQ(gen.collected(DatabaseActionType::remove), 2u);
    EXPECT_THAT(f.log_text(), HasSubstr("Invalid database action type provided, action type: 9"));
    auto pairs = SyncFixture::pairs(gen.send_database_actions());
    ASSERT_EQ(pairs.size(), 2u);
    EXPECT_EQ(pairs[0].label, "bulk create on server 3");
    EXPECT_EQ(pairs[1].label, "bulk delete on server 3");
    for (const auto& p : pairs) {
        EXPECT_EQ(p.target, ActionTarget::db);
        EXPECT_EQ(std::get<std::int64_t>(std::get<DbAction>(p.payload).tag), 3);
    }
    EXPECT_EQ(gen.collected(DatabaseActionType::create), 0u) << "sent rows are not sent again";
    EXPECT_THAT(SyncFixture::labels(gen.send_database_actions()), IsEmpty());
}

}  // namespace
}  // namespace kestrane::importerlibs::sync
