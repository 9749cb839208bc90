// Visibility over a tree of several levels, user roles and their seeding, and the copy of
// memberships into new child groups.
#include <gmock/gmock.h>

#include "org_fixture.hpp"
#include "organization/rules.hpp"
#include "organization/tasks.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization::testing {
namespace {

using fdb::Value;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// root ─ north ─ north-1 ─ north-1-a
//      │       └ north-2
//      └ south ─ south-1
class AccessTest : public OrgDbTest {
  protected:
    void SetUp() override {
        OrgDbTest::SetUp();
        if (IsSkipped()) return;
        north = group("north", ROOT_GROUP_ID);
        south = group("south", ROOT_GROUP_ID);
        north1 = group("north-1", north.id);
        north2 = group("north-2", north.id);
        north1a = group("north-1-a", north1.id);
        south1 = group("south-1", south.id);
    }
    std::vector<std::string> visible_group_names(const EnterpriseUser& u) {
        std::vector<std::string> out;
        for (auto& g : get_visible_objects<EnterpriseGroup>(u).all()) out.push_back(g.name);
        return out;
    }
    std::vector<std::string> visible_user_names(const EnterpriseUser& u) {
        std::vector<std::string> out;
        for (auto& x : get_visible_objects<EnterpriseUser>(u, "nondeleted").all())
            out.push_back(x.username);
        return out;
    }
    EnterpriseGroup north, south, north1, north2, north1a, south1;
};

TEST_P(AccessTest, EachKindOfUserSeesItsPartOfTheTree) {
    auto root_admin = user("root-admin", ROOT_GROUP_ID, true);
    auto north_admin = user("north-admin", north.id, true);
    auto plain = user("plain", north1.id);
    auto south_user = user("south-user", south1.id);
    auto loose = user("loose", std::nullopt);
    auto gone = user("gone", north1a.id);
    fdb::remove(gone);

    EXPECT_TRUE(root_admin.is_root_admin());
    EXPECT_FALSE(north_admin.is_root_admin());
    EXPECT_TRUE(north_admin.is_admin());
    EXPECT_FALSE(plain.is_admin());

    EXPECT_THAT(
        visible_group_names(root_admin),
        ElementsAre("Enterprise", "north", "north-1", "north-1-a", "north-2", "south", "south-1"));
    EXPECT_THAT(visible_group_names(north_admin),
                ElementsAre("north", "north-1", "north-1-a", "north-2"));
    EXPECT_THAT(visible_group_names(plain), ElementsAre("north-1", "north-1-a"));
    EXPECT_THAT(visible_group_names(loose), ElementsAre());

    EXPECT_THAT(visible_user_names(root_admin),
                UnorderedElementsAre("root-admin", "north-admin", "plain", "south-user", "loose"));
    EXPECT_THAT(visible_user_names(north_admin), UnorderedElementsAre("north-admin", "plain"));
    EXPECT_THAT(visible_user_names(plain), UnorderedElementsAre("plain"));
    // The removed user is still there through the "objects" manager.
    EXPECT_TRUE(is_object_visible<EnterpriseUser>(north_admin, gone.id));
    EXPECT_FALSE(is_object_visible<EnterpriseUser>(north_admin, gone.id, "nondeleted"));
    EXPECT_FALSE(is_object_visible<EnterpriseGroup>(north_admin, south.id));
    EXPECT_FALSE(get_visible_object_by_id<EnterpriseUser>(plain, south_user.id));

    VisibleData vd(north_admin);
    EXPECT_TRUE(vd.group_visible(north1a.id));
    EXPECT_FALSE(vd.group_visible(ROOT_GROUP_ID));
    EXPECT_EQ(vd.users().count(), 2);
    EXPECT_THROW(VisibleData(std::nullopt), std::invalid_argument);

    // Moving a branch changes what its admin sees at once.
    move_group(south1.id, north2.id);
    EXPECT_THAT(visible_group_names(north_admin),
                ElementsAre("north", "north-1", "north-1-a", "north-2", "south-1"));
    EXPECT_THAT(visible_user_names(north_admin),
                UnorderedElementsAre("north-admin", "plain", "south-user"));
}

TEST_P(AccessTest, AncestorPathsAndVisibleAncestors) {
    auto plain = user("plain", north1.id);
    auto paths = get_all_ancestor_paths(plain);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[0].second, "north-1");
    EXPECT_EQ(paths[1].second, "north-1 / north-1-a");
    std::map<std::int64_t, GroupParent> dict = {{north1a.id, {"north-1-a", north1.id}},
                                                {north1.id, {"north-1", north.id}}};
    EXPECT_THAT(get_visible_ancestors(north1a.id, dict), ElementsAre("north-1-a", "north-1"));
}

TEST_P(AccessTest, MembershipsAndRolesFollowTheTree) {
    auto north_admin = user("north-admin", north.id, true);
    auto north1_admin = user("north1-admin", north1.id, true);
    auto plain = user("plain", north1.id);
    UserRole north_role;
    north_role.name = "north operators";
    north_role.group_id = north.id;
    north_role.Live = true;
    fdb::save(north_role);
    UserRole south_role;
    south_role.name = "south operators";
    south_role.group_id = south.id;
    fdb::save(south_role);
    Membership in_north{.user_id = plain.id, .group_id = north1a.id, .userRole_id = north_role.id};
    Membership in_south{.user_id = plain.id, .group_id = south1.id, .userRole_id = south_role.id};
    fdb::save(in_north);
    fdb::save(in_south);

    auto visible_memberships = get_visible_objects<Membership>(north_admin).ids();
    EXPECT_THAT(visible_memberships, ElementsAre(in_north.id));

    // Roles: the admin of a child group sees the parent's role (assignable) but cannot edit it.
    std::vector<std::string> roles;
    for (auto& r : get_visible_objects<UserRole>(north1_admin, "nondeleted").all())
        roles.push_back(r.name);
    EXPECT_THAT(roles, ::testing::IsSupersetOf({"Full Admin", "north operators"}));
    EXPECT_THAT(roles, ::testing::Not(::testing::Contains("south operators")));
    EXPECT_TRUE(north_role.is_editable_by_user(north_admin));
    EXPECT_FALSE(north_role.is_editable_by_user(north1_admin));
    EXPECT_FALSE(north_role.is_editable_by_user(plain));
    auto full_admin = fdb::objects<UserRole>().get("id", Value(std::int64_t{1}));
    auto root_admin = user("root-admin", ROOT_GROUP_ID, true);
    EXPECT_FALSE(full_admin.is_editable_by_user(root_admin));  // predefined

    EXPECT_TRUE(north_role.has_users());
    EXPECT_FALSE(north_role.is_deletable_by_user(north_admin));
    fdb::remove(plain);  // a removed user's membership no longer counts
    EXPECT_FALSE(north_role.has_users());
    EXPECT_TRUE(north_role.is_deletable_by_user(north_admin));

    auto assignable = get_assignable_user_roles(north1a).all();
    std::vector<std::string> assignable_names;
    for (auto& r : assignable) assignable_names.push_back(r.name);
    EXPECT_THAT(assignable_names, ::testing::Contains("north operators"));
    EXPECT_THAT(assignable_names, ::testing::Not(::testing::Contains("south operators")));
}

TEST_P(AccessTest, SeedingRestoresPredefinedRoles) {
    auto full = fdb::objects<UserRole>().get("id", Value(std::int64_t{1}));
    EXPECT_EQ(full.name, "Full Admin");
    EXPECT_TRUE(full.Users);
    auto no_video = fdb::objects<UserRole>().get("id", Value(std::int64_t{6}));
    EXPECT_FALSE(no_video.Live);
    EXPECT_TRUE(no_video.Rvw);
    EXPECT_EQ(fdb::objects<UserRole>().count(), 6);
    EXPECT_EQ(fdb::objects<PermissionType>().get("id", Value(std::int64_t{3})).name,
              "Live and Search");

    full.name = "Renamed";
    full.Users = false;
    full.ptzPriority = 9;
    fdb::save(full);
    auto search_only = fdb::objects<UserRole>().get("id", Value(std::int64_t{4}));
    fdb::remove(search_only);
    run_initial_data(nullptr);
    full = fdb::objects<UserRole>().get("id", Value(std::int64_t{1}));
    EXPECT_EQ(full.name, "Full Admin");
    EXPECT_TRUE(full.Users);
    EXPECT_EQ(full.ptzPriority, 9);
    EXPECT_TRUE(fdb::objects<UserRole>().get("id", Value(std::int64_t{4})).removalDate);

    // New roles take identifiers after the predefined ones.
    UserRole mine;
    mine.name = "mine";
    mine.group_id = ROOT_GROUP_ID;
    fdb::save(mine);
    EXPECT_GT(mine.id, 6);
}

TEST_P(AccessTest, RollOffDeletesExpiredRolesAndUnlinkedDuplicates) {
    UserRole managed;
    managed.group_id = north.id;
    managed.name = "ops";
    fdb::save(managed);
    UserRole duplicate;
    duplicate.group_id = std::nullopt;
    duplicate.name = "ops";
    fdb::save(duplicate);
    UserRole linked;
    linked.group_id = std::nullopt;
    linked.name = "ops";
    fdb::save(linked);
    ServerUserRole link{.userRole_id = linked.id, .server_id = 77};
    fdb::save(link);
    UserRole old;
    old.group_id = north.id;
    old.name = "old";
    old.removalDate = fdb::now() - std::chrono::hours(24 * 40);
    fdb::save(old);
    EXPECT_EQ(UserRole::roll_off_data(fdb::now() - std::chrono::hours(24 * 30)), 2);
    EXPECT_TRUE(fdb::objects<UserRole>().filter("id", Value(linked.id)).exists());
    EXPECT_TRUE(fdb::objects<UserRole>().filter("id", Value(managed.id)).exists());
    EXPECT_FALSE(fdb::objects<UserRole>().filter("id", Value(duplicate.id)).exists());
}

TEST_P(AccessTest, NewChildGroupsGetTheNearestPropagatingMembership) {
    auto a = user("a", north.id);
    auto b = user("b", north.id);
    auto c = user("c", north.id);
    Membership far{.user_id = a.id, .group_id = north.id, .userRole_id = 2, .propagate = true};
    Membership near{.user_id = a.id, .group_id = north1.id, .userRole_id = 3, .propagate = true};
    Membership other{.user_id = b.id, .group_id = north.id, .userRole_id = 4, .propagate = true};
    Membership stays{.user_id = c.id, .group_id = north1.id, .userRole_id = 5};
    for (auto* m : {&far, &near, &other, &stays}) fdb::save(*m);

    std::vector<std::function<void()>> queued;
    int conn = connect_membership_propagation(
        [&](std::function<void()> task) { queued.push_back(std::move(task)); }, nullptr);
    auto fresh = group("north-1-b", north1.id);
    EnterpriseGroup::meta().signals.post_save.disconnect(conn);
    ASSERT_EQ(queued.size(), 1u);
    queued[0]();

    std::map<std::int64_t, std::int64_t> role_by_user;
    for (auto& m : fdb::objects<Membership>().filter("group", Value(fresh.id)).all())
        role_by_user[m.user_id] = m.userRole_id;
    EXPECT_EQ(role_by_user, (std::map<std::int64_t, std::int64_t>{{a.id, 3}, {b.id, 4}}));
    EXPECT_EQ(PropagateMemberships({}, nullptr, 42).str(),
              "Propagate memberships task for group id '42'");
}

// Within a memo (one request) the visible part of the tree is read once; a change of the tree
// or of a user in between is seen at once, and outside the memo nothing is kept.
// The top of a tree sees its tree by the tree alone; a second tree stays out of sight, whether
// the user's group is known beforehand or read in the statement.
TEST_P(AccessTest, ATreeTopSeesItsWholeTreeAndNoOther) {
    EnterpriseGroup elsewhere;
    elsewhere.name = "elsewhere";
    insert_group(elsewhere, std::nullopt);
    const EnterpriseGroup elsewhere1 = group("elsewhere-1", elsewhere.id);
    ASSERT_NE(reload(elsewhere.id).tree_id, reload(ROOT_GROUP_ID).tree_id);
    const auto root_admin = user("root-admin", ROOT_GROUP_ID, true);
    const auto other_admin = user("other-admin", elsewhere.id, true);
    user("stranger", elsewhere1.id);
    const std::vector<std::string> root_tree = {"Enterprise", "north", "north-1", "north-1-a",
                                                "north-2",    "south", "south-1"};
    const std::vector<std::string> other_tree = {"elsewhere", "elsewhere-1"};
    struct Case {
        const EnterpriseUser& who;
        std::int64_t top;
        const std::vector<std::string>& groups;
        std::vector<std::string> users;
    };
    for (const Case& c :
         {Case{root_admin, ROOT_GROUP_ID, root_tree, {"root-admin"}},
          Case{other_admin, elsewhere.id, other_tree, {"other-admin", "stranger"}}}) {
        SCOPED_TRACE(c.who.username);
        EXPECT_THAT(visible_group_names(c.who), ElementsAreArray(c.groups));
        VisibilityMemo memo(c.who, fdb::Database::get(), std::nullopt, reload(c.top));
        EXPECT_THAT(visible_group_names(c.who), ElementsAreArray(c.groups));
        EXPECT_THAT(visible_user_names(c.who), UnorderedElementsAreArray(c.users));
    }
}

TEST_P(AccessTest, VisibilityIsReadOnceAndForgottenOnChange) {
    auto admin = user("nadmin", north.id, true);
    auto names = [&] {
        std::vector<std::string> out;
        for (auto& g : get_visible_groups(admin).all()) out.push_back(g.name);
        return out;
    };
    {
        VisibilityMemo memo(admin, fdb::Database::get(), false);
        fdb::StatementCounter counter;
        EXPECT_THAT(names(), ElementsAre("north", "north-1", "north-1-a", "north-2"));
        EXPECT_EQ(counter.count(), 1u) << "the subtree is a condition of the groups' statement";
        counter.reset();
        EXPECT_THAT(visible_user_names(admin), ElementsAre("nadmin"));
        EXPECT_EQ(counter.count(), 1u) << "ids and the administrator flag come from the memo";

        EnterpriseGroup fresh = group("north-3", north.id);
        EXPECT_THAT(names(), ElementsAre("north", "north-1", "north-1-a", "north-2", "north-3"));
        move_group(north1.id, south.id);
        EXPECT_THAT(names(), ElementsAre("north", "north-2", "north-3"));
        delete_group(fresh.id);
        EXPECT_THAT(names(), ElementsAre("north", "north-2"));
        // Another user is not served from this user's memo.
        auto other = user("suser", south.id, false);
        EXPECT_THAT(visible_group_names(other),
                    ElementsAre("south", "south-1", "north-1", "north-1-a"));
    }
    fdb::StatementCounter counter;
    names();
    names();
    EXPECT_EQ(counter.count(), 2u) << "without a memo every call reads again";
}

TEST_P(AccessTest, UserNamesDifferingOnlyInCaseAreRefused) {
    const auto admin = user("root-admin", ROOT_GROUP_ID, true);
    const auto taken = user("Admin", north.id);
    const auto other = user("other", north.id);
    auto removed = user("Gone", north.id);
    fdb::remove(removed);
    framework::http::Request r;
    r.user.emplace();
    r.user->id = std::to_string(admin.id);
    const auto verdict = [&](const EnterpriseUser& x, bool created) {
        return user_rules().validate(r, x, created);
    };
    const auto named = [&](std::string name, std::int64_t id = 0) {
        EnterpriseUser x;
        x.id = id;
        x.username = std::move(name);
        x.group_id = north.id;
        return x;
    };
    struct Case {
        const char* what;
        EnterpriseUser x;
        bool created, refused;
    };
    const Case cases[] = {
        {"new, all lower case", named("admin"), true, true},
        {"new, all upper case", named("ADMIN"), true, true},
        {"new, mixed case", named("aDmIn"), true, true},
        {"new, a removed user's name in another case", named("gone"), true, true},
        {"new, a name of its own", named("Admin2"), true, false},
        {"renamed to another's name in another case", named("ADMIN", other.id), false, true},
        {"renamed in case only, its own name", named("OTHER", other.id), false, false},
        {"kept its own name", named("Admin", taken.id), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto no = verdict(c.x, c.created);
        ASSERT_EQ(no.has_value(), c.refused);
        if (!no) continue;
        EXPECT_EQ(no->field(), "username");
        EXPECT_STREQ(no->what(), "A user with that username already exists.");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AccessTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

TEST(PrivilegeTest, ListsLabelsAndBadProperties) {
    EXPECT_EQ(all_privileges().size(), 32u);
    EXPECT_EQ(privilege_table().size(), 32u);
    UserRole r;
    r.Ptz = true;
    EXPECT_EQ(
        r.get_privilege_fields({"Ptz", "TwoWayAudio"}),
        (std::vector<std::pair<std::string, bool>>{{"Allow Ptz", true}, {"2-Way Audio", false}}));
    CorruptUserRole c;
    c.Live = true;
    c.Export = true;
    c.Rvw = true;
    // In the order of all_privileges: searching, then configuration, then top level.
    EXPECT_THAT(c.get_bad_properties_list(),
                ElementsAre("export", "restricted view admin", "allow live viewing"));
    EnterpriseUser u;
    u.username = "jdoe";
    EXPECT_EQ(u.get_full_name(), "jdoe");
    u.first_name = "Jane";
    u.last_name = "Doe";
    u.removalDate = fdb::now();
    EXPECT_EQ(u.get_full_name(), "Jane Doe (Inactive)");
}

}  // namespace
}  // namespace kestrane::organization::testing
