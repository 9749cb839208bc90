// The group tree, the live users with their groups, and the feature ownership kept in step with
// what recorders report, each report reaching a real failover listener.
#include <gtest/gtest.h>

#include "caches_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

// Checks three cached views against the tables behind them: the group tree, the groups of live
// users, and the owner of each feature per server. Rows are stored first, then the cache is built
// and ticked, and later changes show either when a reload is due or when a server joins. The
// ownership tests also follow each report out to a failover listener, so table, cache and listener
// are compared after every step.
class GroupsAndUsersTest : public CachesDbTest {};

TEST_P(GroupsAndUsersTest, DescendantsWithAndWithoutTheGroupItself) {
    auto a = group("a");
    auto a1 = group("a1", a.id);
    auto a2 = group("a2", a.id);
    auto a11 = group("a11", a1.id);
    make_cache();
    tick();
    // The ids come back in no promised order, so they are sorted first. The expected lists stand
    // in order of creation, which matches as long as ids rise with each insert.
    auto sorted = [&](std::int64_t id, bool self) {
        auto ids = cache_->get_descendant_group_ids_for_group_id(id, self);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    struct Case {
        const char* name;
        std::int64_t group;
        bool self;
        std::vector<std::int64_t> expected;
    };
    const Case cases[] = {
        {"a whole subtree", a.id, true, {a.id, a1.id, a2.id, a11.id}},
        {"the subtree without its top", a.id, false, {a1.id, a2.id, a11.id}},
        {"a leaf", a11.id, true, {a11.id}},
        {"a leaf without itself", a11.id, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sorted(c.group, c.self), c.expected);
    }

    // The map follows the table at the next due tick.
    auto a3 = group("a3", a.id);
    // Not due yet, so the new group is still missing and the count stays at three. After the later
    // tick it appears as the fourth.
    tick();
    EXPECT_EQ(sorted(a.id, false).size(), 3u);
    tick(6);
    EXPECT_EQ(sorted(a.id, false), (std::vector<std::int64_t>{a1.id, a2.id, a11.id, a3.id}));
}

TEST_P(GroupsAndUsersTest, LiveUsersHaveTheirGroupAndItsDescendants) {
    auto team = group("team");
    auto left = group("left", team.id);
    auto right = group("right", team.id);
    auto member = user("member", team.id);
    auto gone = user("gone", team.id);
    // Removal only sets a date and the row stays in the table, so each reader has to leave such
    // users out itself.
    gone.removalDate = fdb::now();
    fdb::save(gone);

    // Called before any cache exists: this function works from the tables alone.
    EXPECT_EQ(get_user_id_to_user_group().at(member.id), team.id);
    EXPECT_FALSE(get_user_id_to_user_group().count(gone.id));

    make_cache();
    tick();
    auto groups = cache_->users().get_group_ids_for_user(member.id);
    std::sort(groups.begin(), groups.end());
    EXPECT_EQ(groups, (std::vector<std::int64_t>{team.id, left.id, right.id}));
    EXPECT_TRUE(cache_->users().IsUserActive(member.id));
    EXPECT_FALSE(cache_->users().IsUserActive(gone.id));
    // A removed user gives an empty list, not an error.
    EXPECT_TRUE(cache_->users().get_group_ids_for_user(gone.id).empty());
}

class OwnershipCacheTest : public CachesDbTest {
  protected:
    // Reads the table directly, so that a row missing from it cannot be hidden by the cache.
    std::vector<ownership::FeatureOwnership> rows(std::int64_t server_id) {
        return fdb::objects<ownership::FeatureOwnership>()
            .filter("server", Value(server_id))
            .order_by({"id"})
            .all();
    }
    nlohmann::json reported(std::int64_t server_id) {
        EXPECT_TRUE(cache_->notices().wait_idle(
            std::chrono::seconds(10)));  // the notices go out on their own thread
        auto all = failover_cache_.get_server_ownerships();
        auto it = all.find(server_id);
        // A server without any report gives a null value, which differs from the empty object of a
        // report without owners. The last step below relies on that difference.
        return it == all.end() ? nlohmann::json() : it->second;
    }
};

TEST_P(OwnershipCacheTest, OwnerAThenBThenNoneKeepsOneRowAndReportsEachTime) {
    server::Server rec = served("rec");
    // A fatal failure inside the helper would only leave the helper; the macro ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(start_failover_listener());
    make_cache();
    tick();
    auto& owners = cache_->ownership();
    constexpr std::int64_t FAILOVER = ownership::FAILOVER_FEATURE_ID;
    constexpr std::int64_t USERS = ownership::USER_MANAGEMENT_FEATURE_ID;

    struct Step {
        const char* name;
        FeatureOwners report;
        // What the table must hold after the step, given the rows left by the steps before it. An
        // empty owner neither overwrites "guid-B" nor creates a row for the second feature,
        // whereas a report naming no feature removes both rows.
        std::map<std::int64_t, std::string> stored;  // feature type to owner
    };
    const Step steps[] = {
        {"owned by A", {{FAILOVER, "guid-A"}}, {{FAILOVER, "guid-A"}}},
        {"owned by B", {{FAILOVER, "guid-B"}}, {{FAILOVER, "guid-B"}}},
        {"an empty owner changes nothing", {{FAILOVER, ""}, {USERS, ""}}, {{FAILOVER, "guid-B"}}},
        {"a second feature",
         {{FAILOVER, "guid-B"}, {USERS, "KTR-1"}},
         {{FAILOVER, "guid-B"}, {USERS, "KTR-1"}}},
        {"no owner reported", {}, {}},
    };
    // Set at the first step and kept across the loop, so that a row deleted and inserted again
    // with the same owner would still be noticed by its new id.
    std::optional<std::int64_t> failover_row;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        owners.update_feature_ownership_for_server_id(rec.id, s.report);
        std::map<std::int64_t, std::string> stored;
        for (const auto& r : rows(rec.id)) {
            stored[r.featureType_id] = r.owner;
            if (r.featureType_id == FAILOVER) {
                // The row is changed in place, not made anew.
                if (!failover_row) failover_row = r.id;
                EXPECT_EQ(r.id, *failover_row);
            }
        }
        EXPECT_EQ(stored, s.stored);
        // Starts as an object so that an empty report compares as {} and not as null. Empty owners
        // are sent on as they are, even though they change nothing in the table.
        nlohmann::json sent = nlohmann::json::object();
        for (const auto& [feature, owner] : s.report) sent[std::to_string(feature)] = owner;
        EXPECT_EQ(reported(rec.id), sent);
        std::map<std::int64_t, std::string> held;
        auto cached = owners.get_server_ownership_cache();
        // Indexing the local copy gives an empty map when the server has no entry, so the last
        // step compares as empty instead of throwing.
        for (const auto& [feature, row] : cached[rec.id]) held[feature] = row.owner;
        EXPECT_EQ(held, s.stored);
    }
}

TEST_P(OwnershipCacheTest, AJoinedServerBringsItsRowsAndRemovedServersAreLeftOut) {
    server::Server rec = served("rec");
    server::Server removed = served("removed");
    for (auto id : {rec.id, removed.id}) {
        ownership::FeatureOwnership row;
        row.server_id = id;
        row.featureType_id = ownership::FAILOVER_FEATURE_ID;
        row.owner = "guid-A";
        fdb::save(row);
    }
    // The date is set while the ownership row stays in the table, so the cache has to judge by the
    // server and not by the row.
    removed.removalDate = fdb::now();
    removed.save();
    make_cache();
    tick();
    auto held = cache_->ownership().get_server_ownership_cache();
    EXPECT_TRUE(held.count(rec.id));
    EXPECT_FALSE(held.count(removed.id));

    // A row written behind the cache's back arrives with the server's join.
    server::Server dialled = served("dialled");
    ownership::FeatureOwnership row;
    row.server_id = dialled.id;
    row.featureType_id = ownership::FAILOVER_FEATURE_ID;
    row.owner = "guid-C";
    fdb::save(row);
    // The server and its row were stored after the last tick and no other tick follows, so only
    // the join can bring the owner in.
    cache_->add_server_to_this_importer(dialled);
    EXPECT_EQ(cache_->ownership()
                  .get_server_ownership_cache()
                  .at(dialled.id)
                  .at(ownership::FAILOVER_FEATURE_ID)
                  .owner,
              "guid-C");
}

INSTANTIATE_TEST_SUITE_P(Engines, GroupsAndUsersTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });
// Each fixture class is a suite of its own and needs its own list of engines.
INSTANTIATE_TEST_SUITE_P(Engines, OwnershipCacheTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
