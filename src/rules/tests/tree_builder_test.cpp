// One condition's tree: which levels it builds, the camera level under server event types, the
// allowed-children cut and the group expansion.
#include <gmock/gmock.h>

#include "rules/tree_builder.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Groups : GroupDescendantSource {
    std::map<std::int64_t, std::vector<std::int64_t>> below;
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t g) const override {
        std::vector<std::int64_t> out{g};
        auto it = below.find(g);
        if (it != below.end()) out.insert(out.end(), it->second.begin(), it->second.end());
        return out;
    }
};

// Group 2 holds group 7 below it; group 3 is elsewhere. Server 9 is in group 7 with cameras 12
// and 13; server 4 is in group 3 with camera 40.
std::shared_ptr<PlainAllowedChildrenCache> fleet() {
    auto c = std::make_shared<PlainAllowedChildrenCache>();
    auto g = std::make_shared<Groups>();
    g->below = {{1, {2, 7, 3}}, {2, {7}}};
    c->groups = g;
    c->group_servers = {{7, {9}}, {3, {4}}};
    c->group_cameras = {{7, {12, 13}}, {3, {40}}};
    c->server_cameras = {{9, {12, 13}}, {4, {40}}};
    return c;
}

ConditionLevels cond(std::vector<std::int64_t> types = {}, std::vector<std::int64_t> groups = {},
                     std::vector<std::int64_t> servers = {},
                     std::vector<std::int64_t> cameras = {}) {
    ConditionLevels c;
    c.id = 1;
    c.eventType_id_list = std::move(types);
    c.group_id_list = std::move(groups);
    c.server_id_list = std::move(servers);
    c.camera_id_list = std::move(cameras);
    c.condition_type = "starts or stops";
    return c;
}

bool matches(const NodePtr& t, const std::shared_ptr<TestEvent>& e) {
    return !walk(t, e).ids.empty();
}

TEST(TreeBuilder, ConstrainsOnlyTheGivenLevels) {
    const ActionList actions = {act(1), act(2)};
    // Nothing constrained: the bare leaf, one entry per action in order.
    auto bare = create_tree_from_top_down(cond(), actions, nullptr);
    EXPECT_EQ(dump(bare), "[1,2]");
    // No actions: still a leaf, which yields nothing.
    EXPECT_EQ(dump(create_tree_from_top_down(cond({6}), {}, nullptr)), "T{6:[] *:-}");

    // Starts and stops: a level only when exactly one is asked for.
    struct Flags {
        bool open, close;
        std::string tree;
    };
    for (const auto& f : std::vector<Flags>{{true, false, "O{1:[1,2] *:-}"},
                                            {false, true, "C{1:[1,2] *:-}"},
                                            {true, true, "[1,2]"},
                                            {false, false, "[1,2]"}}) {
        auto c = cond();
        c.onOpen = f.open;
        c.onClose = f.close;
        auto t = create_tree_from_top_down(c, actions, nullptr);
        EXPECT_EQ(dump(t), f.tree);
        EXPECT_EQ(matches(t, event(6, 1, 1, std::nullopt, true)), f.open || !f.close);
        EXPECT_EQ(matches(t, event(6, 1, 1, std::nullopt, false)), f.close || !f.open);
    }
}

TEST(TreeBuilder, CameraLevelIsLeftOutUnderServerEventTypes) {
    const ActionList actions = {act(1)};
    // Types 6 (camera) and 14 (server) with camera 12.
    auto t = create_tree_from_top_down(cond({6, 14}, {}, {}, {12}), actions, nullptr);
    EXPECT_EQ(dump(t), "T{6:K{12:[1] *:-} 14:[1] *:-}");
    EXPECT_TRUE(matches(t, event(6, 7, 9, 12)));
    EXPECT_FALSE(matches(t, event(6, 7, 9, 13)));
    EXPECT_FALSE(matches(t, event(6, 7, 9)));
    EXPECT_TRUE(matches(t, event(14, 7, 9)));
    EXPECT_TRUE(matches(t, event(14, 7, 9, 13)));

    // Cameras without types: only camera events of those cameras.
    auto cams = create_tree_from_top_down(cond({}, {}, {}, {12}), actions, nullptr);
    EXPECT_EQ(dump(cams), "K{12:[1] *:-}");
    EXPECT_TRUE(matches(cams, event(6, 7, 9, 12)));
    EXPECT_FALSE(matches(cams, event(14, 7, 9)));
    EXPECT_FALSE(matches(cams, event(6, 7, 9, 13)));
}

TEST(TreeBuilder, GroupsExpandAndServersAndCamerasAreCutToTheirGroup) {
    auto cache = fleet();
    const ActionList actions = {act(1)};
    // Group 2 reaches its subgroup 7.
    auto g2 = create_tree_from_top_down(cond({}, {2}), actions, cache.get());
    EXPECT_EQ(dump(g2), "G{2:[1] 7:[1] *:-}");
    EXPECT_TRUE(matches(g2, event(6, 7, 9)));
    EXPECT_FALSE(matches(g2, event(6, 3, 4)));

    // Group 2 with server 9 (of group 7): only under group 7.
    auto inside = create_tree_from_top_down(cond({}, {2}, {9}), actions, cache.get());
    EXPECT_EQ(dump(inside), "G{7:S{9:[1] *:-} *:-}");
    EXPECT_TRUE(matches(inside, event(6, 7, 9)));
    EXPECT_FALSE(matches(inside, event(6, 2, 9)));
    // Group 3 with server 9: server 9 is not under group 3, nothing matches.
    auto outside = create_tree_from_top_down(cond({}, {3}, {9}), actions, cache.get());
    EXPECT_TRUE(outside->is_empty()) << dump(outside);
    EXPECT_FALSE(matches(outside, event(6, 7, 9)));

    // Cameras under a group without a server level are cut to the group's cameras; under a
    // server, to the server's.
    EXPECT_EQ(dump(create_tree_from_top_down(cond({}, {7, 3}, {}, {12, 40}), actions, cache.get())),
              "G{3:K{40:[1] *:-} 7:K{12:[1] *:-} *:-}");
    EXPECT_EQ(dump(create_tree_from_top_down(cond({}, {}, {9, 4}, {13}), actions, cache.get())),
              "S{9:K{13:[1] *:-} *:-}");

    // An empty cache cuts nothing and leaves groups as they are.
    PlainAllowedChildrenCache empty;
    EXPECT_EQ(dump(create_tree_from_top_down(cond({}, {3}, {9}, {12}), actions, &empty)),
              "G{3:S{9:K{12:[1] *:-} *:-} *:-}");
    EXPECT_EQ(dump(create_tree_from_top_down(cond({}, {3}, {9}), actions, nullptr)),
              "G{3:S{9:[1] *:-} *:-}");

    EXPECT_THAT(get_all_group_descendants_from_ids({2, 7}, cache->group_cache()),
                ElementsAre(2, 7));
    EXPECT_THAT(get_all_group_descendants_from_ids({}, cache->group_cache()), IsEmpty());
}

TEST(TreeBuilder, DurationConditionsGetTheirKeyAndTheFlatFormDropsIt) {
    const ActionList actions = {act(1)};
    auto c = cond({6});
    c.condition_type = "lasts for at least";
    c.duration_in_seconds = 60;
    c.onOpen = true;
    EXPECT_EQ(dump(create_tree_from_top_down(c, actions, nullptr)),
              "O{1:T{6:D{1830:[1:1830] *:-} *:-} *:-}");
    // The camera/server-only form leaves out starts, stops and the duration, keeping the tag.
    EXPECT_EQ(dump(create_tree_for_camera_and_server_only(c, actions, nullptr)),
              "T{6:[1:1830] *:-}");
    EXPECT_EQ(dump(create_tree_from_top_down(c, actions, nullptr,
                                             {TreeLevel::EventType, TreeLevel::Opening})),
              "D{1830:[1:1830] *:-}");
    // Another type with a stored duration keeps it as its key.
    c.condition_type = "starts";
    c.duration_in_seconds = 5;
    EXPECT_EQ(dump(create_tree_from_top_down(c, actions, nullptr)),
              "O{1:T{6:D{5:[1:5] *:-} *:-} *:-}");
    c.duration_in_seconds = 0;
    EXPECT_EQ(dump(create_tree_from_top_down(c, actions, nullptr)), "O{1:T{6:[1:0] *:-} *:-}");
    // A duration type whose seconds cannot be encoded refuses to build.
    c.condition_type = "lasted for at least";
    c.duration_in_seconds = 134217727;
    EXPECT_THROW(create_tree_from_top_down(c, actions, nullptr), std::invalid_argument);
    c.duration_in_seconds.reset();
    EXPECT_THROW(create_tree_from_top_down(c, actions, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace kestrane::rules::testing
