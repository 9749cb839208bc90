// Nested-set operations on the group tree, checked against the parent links after every step.
#include <gmock/gmock.h>

#include <map>
#include <set>

#include "framework/db/history.hpp"
#include "org_fixture.hpp"

namespace kestrane::organization::testing {
namespace {

using fdb::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Checks that lft/rght/level agree with the parent links: bounds are 1..2n without gaps, each
// node's range holds exactly its descendants, and the level is the depth.
void expect_consistent_tree() {
    auto groups = fdb::objects<EnterpriseGroup>().filter("tree_id", Value(std::int64_t{1})).all();
    std::map<std::int64_t, EnterpriseGroup> by_id;
    for (auto& g : groups) by_id[g.id] = g;
    std::set<int> bounds;
    for (auto& g : groups) {
        bounds.insert(g.lft);
        bounds.insert(g.rght);
        ASSERT_LT(g.lft, g.rght) << g.name;
        int depth = 0;
        std::optional<std::int64_t> p = g.parent_id;
        while (p) {
            ASSERT_TRUE(by_id.count(*p)) << g.name << " has a dangling parent";
            const auto& parent = by_id[*p];
            EXPECT_TRUE(parent.lft < g.lft && g.rght < parent.rght)
                << g.name << " lies outside its ancestor " << parent.name;
            ++depth;
            p = parent.parent_id;
        }
        EXPECT_EQ(g.level, depth) << g.name;
    }
    EXPECT_EQ(bounds.size(), groups.size() * 2);
    if (!bounds.empty()) {
        EXPECT_EQ(*bounds.begin(), 1);
        EXPECT_EQ(*bounds.rbegin(), static_cast<int>(groups.size() * 2));
    }
    // A range that holds a node but not its parent's range would break subtree queries.
    for (auto& g : groups)
        for (auto& o : groups) {
            bool inside = o.lft > g.lft && o.rght < g.rght;
            bool descendant = false;
            for (auto p = o.parent_id; p; p = by_id[*p].parent_id)
                if (*p == g.id) descendant = true;
            EXPECT_EQ(inside, descendant) << o.name << " vs " << g.name;
        }
}

std::vector<std::string> names(const fdb::QuerySet<EnterpriseGroup>& qs) {
    std::vector<std::string> out;
    for (auto& g : qs.all()) out.push_back(g.name);
    return out;
}

class TreeTest : public OrgDbTest {};

TEST_P(TreeTest, RootGroupIsSeeded) {
    auto root = reload(ROOT_GROUP_ID);
    EXPECT_EQ(root.lft, 1);
    EXPECT_EQ(root.tree_id, 1);
    EXPECT_TRUE(root.is_root_group());
    EXPECT_EQ(root.get_level(), 0);
}

TEST_P(TreeTest, InsertMoveAndDeleteKeepTheTreeConsistent) {
    // root ─ east ─ east-a ─ east-a-1
    //      │      └ east-b
    //      └ west ─ west-a
    auto east = group("east", ROOT_GROUP_ID);
    auto west = group("west", ROOT_GROUP_ID);
    auto east_a = group("east-a", east.id);
    auto east_b = group("east-b", east.id);
    auto east_a_1 = group("east-a-1", east_a.id);
    auto west_a = group("west-a", west.id);
    expect_consistent_tree();
    EXPECT_THAT(names(reload(east.id).get_descendants()),
                ElementsAre("east", "east-a", "east-a-1", "east-b"));
    EXPECT_THAT(names(reload(east_a_1.id).get_ancestors()),
                ElementsAre("Enterprise", "east", "east-a"));
    EXPECT_TRUE(reload(east_b.id).is_leaf_node());

    // Move a subtree of two levels to another branch, deeper than before.
    move_group(east_a.id, west_a.id);
    expect_consistent_tree();
    EXPECT_THAT(names(reload(west.id).get_descendants(false)),
                ElementsAre("west-a", "east-a", "east-a-1"));
    EXPECT_EQ(reload(east_a_1.id).level, 4);
    EXPECT_THAT(names(reload(east.id).get_descendants()), ElementsAre("east", "east-b"));

    // Move it up again, to the root, and a leaf onto a former sibling's subtree.
    move_group(east_a.id, ROOT_GROUP_ID);
    move_group(east_b.id, west_a.id);
    expect_consistent_tree();
    EXPECT_EQ(reload(east_a.id).level, 1);
    EXPECT_THAT(names(reload(west.id).get_descendants()), ElementsAre("west", "west-a", "east-b"));

    // Deleting a subtree removes it with its memberships and closes the gap.
    auto role = fdb::objects<UserRole>().get("id", Value(std::int64_t{1}));
    auto member = user("m", east.id);
    Membership ms{.user_id = member.id, .group_id = west_a.id, .userRole_id = role.id};
    fdb::save(ms);
    EXPECT_EQ(delete_group(west.id), 3);
    expect_consistent_tree();
    EXPECT_FALSE(fdb::objects<EnterpriseGroup>().filter("id", Value(west_a.id)).exists());
    EXPECT_FALSE(fdb::objects<Membership>().filter("id", Value(ms.id)).exists());
    EXPECT_EQ(reload(ROOT_GROUP_ID).rght,
              2 * static_cast<int>(fdb::objects<EnterpriseGroup>().count()));
}

TEST_P(TreeTest, RefusedOperationsLeaveTheTreeAlone) {
    auto a = group("a", ROOT_GROUP_ID);
    auto b = group("b", a.id);
    auto c = group("c", b.id);
    user("holder", c.id);
    auto before = fdb::objects<EnterpriseGroup>().order_by({"id"}).values({"id", "lft", "rght"});

    EXPECT_THROW(move_group(a.id, c.id), TreeError);  // into its own subtree
    EXPECT_THROW(move_group(a.id, a.id), TreeError);
    EXPECT_THROW(move_group(ROOT_GROUP_ID, a.id), TreeError);
    EXPECT_THROW(move_group(a.id, 9999), TreeError);
    EXPECT_THROW(delete_group(ROOT_GROUP_ID), TreeError);
    EXPECT_THROW(delete_group(a.id), fdb::ProtectedError);  // a user still belongs to c
    EnterpriseGroup orphan;
    orphan.name = "orphan";
    EXPECT_THROW(insert_group(orphan, 4242), TreeError);

    EXPECT_EQ(fdb::objects<EnterpriseGroup>().order_by({"id"}).values({"id", "lft", "rght"}),
              before);
    expect_consistent_tree();
}

TEST_P(TreeTest, RebuildRestoresBoundsFromParentLinks) {
    auto a = group("a", ROOT_GROUP_ID);
    auto b = group("b", a.id);
    group("c", ROOT_GROUP_ID);
    // Damage the bounds as a faulty import would.
    fdb::objects<EnterpriseGroup>().update(
        {{"lft", Value(std::int64_t{0})}, {"rght", Value(std::int64_t{0})}});
    rebuild_tree(1);
    expect_consistent_tree();
    EXPECT_THAT(names(reload(a.id).get_descendants()), ElementsAre("a", "b"));
    (void)b;
}

INSTANTIATE_TEST_SUITE_P(Engines, TreeTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing

namespace kestrane::organization::testing {
namespace {

class CleanTest : public OrgDbTest {};

TEST_P(CleanTest, CleanUpRepairsIntervalsTreesAndStrayRows) {
    auto a = group("a", ROOT_GROUP_ID);
    EnterpriseGroup stray;
    stray.name = "stray root";
    insert_group(stray, std::nullopt);  // a second tree
    EXPECT_EQ(stray.tree_id, 2);
    auto admin = user("root", ROOT_GROUP_ID, true);
    ASSERT_EQ(admin.id, 1);
    auto lost = user("lost", stray.id);
    struct Case {
        std::int32_t stored, expected;
    };
    const std::vector<Case> intervals = {{15, 15}, {16, 30}, {1000, 1440}, {20000, 10080}, {1, 15}};
    std::vector<std::int64_t> ids;
    for (auto& c : intervals) {
        auto u = user("u" + std::to_string(c.stored), a.id);
        u.batchEmailFrequencyInMinutes = c.stored;
        fdb::save(u);
        ids.push_back(u.id);
    }
    Membership m{.user_id = admin.id, .group_id = a.id, .userRole_id = 1};
    fdb::save(m);
    UnmanagedServerUser recorder_admin;
    recorder_admin.name = "Admin";
    recorder_admin.server_id = 5;
    fdb::save(recorder_admin);
    UnmanagedServerUser other;
    other.name = "operator";
    other.server_id = 5;
    fdb::save(other);

    clean(nullptr);

    for (std::size_t i = 0; i < intervals.size(); ++i)
        EXPECT_EQ(
            fdb::objects<EnterpriseUser>().get("id", Value(ids[i])).batchEmailFrequencyInMinutes,
            intervals[i].expected)
            << intervals[i].stored;
    EXPECT_FALSE(fdb::objects<EnterpriseGroup>().filter("id", Value(stray.id)).exists());
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", Value(lost.id)).group_id);
    EXPECT_FALSE(fdb::objects<Membership>().filter("user", Value(admin.id)).exists());
    EXPECT_EQ(fdb::objects<UnmanagedServerUser>().count(), 1);
    expect_consistent_tree();
    EXPECT_EQ(set_desktop_client_settings("https://x/u", "A = 1\n"),
              "KTRUpdaterPath = https://x/u\nKTRSync = 1\nKTRForcedUpdates = 1\nA = 1\n");
}

INSTANTIATE_TEST_SUITE_P(Engines, CleanTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing

namespace kestrane::organization::testing {
namespace {

class HistoryTest : public OrgDbTest {};

// The schema the history builds equals the tables today's records describe: a field added to a
// record without a migration, or a migration that drifts from its record, shows up here.
TEST_P(HistoryTest, HistoryMatchesTheRecords) {
    auto migrated = fdb::inspect_schema(*tdb_->db);
    std::string skip;
    auto fresh = fdb::testing::TestDatabase::create(GetParam(), skip);
    ASSERT_TRUE(fresh);
    fdb::MigrationRegistry history;
    add_migrations(history);
    const fdb::ProjectState end = fdb::history::end_state(history);
    // Column by column, in words, before the engines' view below.
    EXPECT_THAT(fdb::history::drift(end, {"organization"}), ::testing::IsEmpty());
    fdb::MigrationRegistry reg;
    std::vector<fdb::OperationPtr> ops;
    // Every registered record whose table the history creates, in the registry's order.
    for (const fdb::ModelMeta* m : fdb::history::models_of(end))
        ops.push_back(fdb::CreateModel(m->table_def()));
    ASSERT_GE(ops.size(), 14u);
    reg.add({.app = "today", .name = "0001", .operations = ops});
    fdb::MigrationExecutor(*fresh->db, reg, nullptr).migrate_all();
    auto expected = fdb::inspect_schema(*fresh->db);
    // The retired privilege table stays in the history's database only.
    migrated.erase("organization_privilege");
    // The users' many-to-many lists keep their link tables, which are no records of their own.
    for (const char* list : {"cameraEventNotification", "serverEventNotification",
                             "cameraEventBatchNotification", "serverEventBatchNotification"})
        migrated.erase(std::string("organization_enterpriseuser_") + list);
    ASSERT_EQ(migrated.size(), expected.size());
    for (auto& [table, lines] : expected) {
        ASSERT_TRUE(migrated.count(table)) << table;
        std::vector<std::string> want, got;
        // Index names depend on how the index came to be; compare columns, column types and
        // foreign-key constraints.
        auto kept = [](const std::string& l) {
            return l.rfind("column ", 0) == 0 || l.rfind("foreign key ", 0) == 0;
        };
        for (auto& l : lines)
            if (kept(l)) want.push_back(l);
        for (auto& l : migrated[table])
            if (kept(l)) got.push_back(l);
        EXPECT_EQ(got, want) << table;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HistoryTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization::testing
