// The decision tree: walks, the merge rules, sharing, the empty tree and the duration node's
// lookups.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "rules/duration_keys.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using L = TreeLevel;

TEST(DecisionTree, EmptyTreeYieldsNothingAndRefusesKeys) {
    NodePtr e = empty_tree();
    EXPECT_TRUE(e->is_empty());
    EXPECT_EQ(e.get(), EmptyNode::instance().get());
    EXPECT_THAT(walk(e, event(6, 1, 1)).ids, IsEmpty());
    EXPECT_EQ(e->lookup(5).get(), e.get());
    EXPECT_EQ(Merge(e, e).get(), e.get());
    EXPECT_THROW(EmptyNode::instance()->set(1, leaf({1})), std::out_of_range);
    EXPECT_THROW(EmptyNode::instance()->remove(1), std::out_of_range);
    // Merging with the empty tree gives the other tree itself, on either side.
    NodePtr t = node(L::EventType, {{6, leaf({1})}});
    EXPECT_EQ(Merge(e, t).get(), t.get());
    EXPECT_EQ(t->Merge(e).get(), t.get());
    EXPECT_EQ(Merge(nullptr, t).get(), t.get());
    // A new node's catch-all is the one shared empty tree.
    EXPECT_EQ(Node::make(L::Server)->catchAllLeaf().get(), e.get());
}

TEST(DecisionTree, WalkResultKeepsItsEntriesAfterTheTreeIsGone) {
    NodePtr tree = node(L::EventType, {{6, leaf({1, 2})}});
    auto result = tree->GetActions(event(6, 1, 1));
    tree.reset();
    ASSERT_EQ(result.entries().size(), 2u);
    EXPECT_EQ(result.entries()[1].action->id, 2);
    EXPECT_FALSE(result.tracker());
}

TEST(DecisionTree, DurationWalkKeepsItsEntriesAndMakesOneTrackerWhenTaken) {
    auto d = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    d->set(1830, leaf({1}, 1830));
    d->set_catchAllLeaf(leaf({7, 8}));
    NodePtr tree = node(L::EventType, {{6, d}});
    auto e = event(6, 1, 1);
    auto result = tree->GetActions(e);
    // Nothing but the result holds the node now: its entries stay, before the tracker is
    // taken and after it has taken over the node.
    tree.reset();
    d.reset();
    EXPECT_TRUE(result.has_tracker());
    EXPECT_EQ(result.size(), 3u);
    ASSERT_EQ(result.entries().size(), 2u);
    EXPECT_EQ(result.entries()[1].action->id, 8);
    auto tracker = result.tracker();
    ASSERT_TRUE(tracker);
    EXPECT_EQ(result.tracker(), tracker);
    auto items = result.items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(std::get<std::shared_ptr<DurationTracker>>(items[2]), tracker);
    EXPECT_EQ(tracker->event.get(), e.get());
    EXPECT_EQ(tracker->duration_node->times(), std::vector<std::int64_t>{1830});
    tracker.reset();
    items.clear();
    EXPECT_EQ(result.entries()[0].action->id, 7);
}

TEST(DecisionTree, NodeKeysSurviveTheirTableGrowing) {
    // Keys past the node's own slots, spread and clustered, the extremes and the one key the
    // table cannot hold, each leading to its own leaf; every other key to the catch-all.
    std::vector<std::int64_t> keys = {0, -1, 1, INT64_MAX, INT64_MIN, INT64_MIN + 1};
    for (std::int64_t k = 2; k < 700; k += (k < 40 ? 1 : 7)) keys.push_back(k);
    for (std::int64_t k = 1; k < 40; ++k) keys.push_back(k << 32);
    auto n = Node::make(L::Server);
    std::map<std::int64_t, NodePtr> leaves;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        leaves[keys[i]] = leaf({static_cast<std::int64_t>(i) + 1});
        n->set(keys[i], leaves[keys[i]]);
        // Every key set so far is still found after each growth.
        if (i % 13 == 0) {
            for (std::size_t j = 0; j <= i; ++j) {
                ASSERT_EQ(n->lookup(keys[j]).get(), leaves[keys[j]].get()) << keys[j];
            }
        }
    }
    NodePtr other = leaf({9999});
    n->set_catchAllLeaf(other);
    for (const auto& [k, sub] : leaves) {
        EXPECT_EQ(n->lookup(k).get(), sub.get()) << k;
        EXPECT_TRUE(n->holds(k)) << k;
    }
    for (std::int64_t miss : {std::int64_t{-2}, std::int64_t{41}, std::int64_t{703}, INT64_MAX - 1,
                              std::int64_t{40} << 32})
        EXPECT_EQ(n->lookup(miss).get(), other.get()) << miss;
    EXPECT_EQ(n->lookup(std::nullopt).get(), other.get());
    // Replacing a key's subtree keeps one branch.
    NodePtr replaced = leaf({5555});
    n->set(0, replaced);
    EXPECT_EQ(n->lookup(0).get(), replaced.get());
    EXPECT_EQ(n->size(), leaves.size());
}

TEST(DecisionTree, LeavesConcatenateInMergeOrder) {
    auto m = Merge(leaf({1, 2}), leaf({2, 3}));
    EXPECT_EQ(dump(m), "[1,2,2,3]");
    EXPECT_THAT(walk(m, event(std::nullopt, std::nullopt, std::nullopt)).ids,
                ElementsAre(1, 2, 2, 3));
}

// A condition that constrains nothing reaches every branch and every catch-all.
TEST(DecisionTree, BareLeafLandsInEveryBranchAndCatchAll) {
    NodePtr typed = node(L::EventType, {{6, node(L::Camera, {{12, leaf({1})}})}, {14, leaf({2})}});
    for (auto merged : {Merge(typed, leaf({9})), Merge(leaf({9}), typed)}) {
        EXPECT_EQ(dump(merged), "T{6:K{12:[1,9] *:[9]} 14:[2,9] *:[9]}") << dump(merged);
        struct Case {
            std::shared_ptr<TestEvent> e;
            std::vector<std::int64_t> ids;
        };
        for (const auto& c : std::vector<Case>{{event(6, 1, 1, 12), {1, 9}},
                                               {event(6, 1, 1, 13), {9}},
                                               {event(6, 1, 1), {9}},
                                               {event(14, 1, 1), {2, 9}},
                                               {event(7, 1, 1, 12), {9}},
                                               {event(std::nullopt, 1, 1), {9}}})
            EXPECT_EQ(walk(merged, c.e).ids, c.ids);
    }
}

// Type 6 for the first rule, server 3 for the second.
TEST(DecisionTree, TypeAndServerRulesMergeIntoOneTypeNode) {
    NodePtr type6 = node(L::EventType, {{6, leaf({1})}});
    NodePtr server3 = node(L::Server, {{3, leaf({2})}});
    NodePtr merged = Merge(type6, server3);
    EXPECT_EQ(dump(merged), "T{6:S{3:[2,1] *:[1]} *:S{3:[2] *:-}}");
    // The branch-6 server node is new, the catch-all is the second rule's own node.
    EXPECT_EQ(merged->lookup(99).get(), server3.get());
    EXPECT_THAT(walk(merged, event(6, 1, 4)).ids, ElementsAre(1));
    EXPECT_THAT(walk(merged, event(6, 1, 3)).ids, ElementsAre(1, 2));
    EXPECT_THAT(walk(merged, event(8, 1, 3)).ids, ElementsAre(2));
    EXPECT_THAT(walk(merged, event(8, 1, 4)).ids, IsEmpty());
    // The other order holds the same conditions.
    NodePtr other = Merge(server3, type6);
    for (auto e : {event(6, 1, 4), event(6, 1, 3), event(8, 1, 3), event(8, 1, 4)})
        EXPECT_EQ(walk(other, e).ids, walk(merged, e).ids);
}

TEST(DecisionTree, NullKeysTakeTheCatchAll) {
    NodePtr t =
        node(L::EventType, {{6, node(L::Camera, {{12, leaf({1})}}, leaf({2}))}, {0, leaf({4})}},
             leaf({3}));
    // A server event has no camera: the camera node's catch-all.
    EXPECT_THAT(walk(t, event(6, 1, 1)).ids, ElementsAre(2));
    // No type: the type node's catch-all; a type id of 0 counts as none.
    EXPECT_THAT(walk(t, event(std::nullopt, 1, 1)).ids, ElementsAre(3));
    EXPECT_THAT(walk(t, event(0, 1, 1)).ids, ElementsAre(3));
    // Without a type id of its own the event's type row decides.
    auto e = event(0, 1, 1, 12);
    e->type_row = 6;
    EXPECT_THAT(walk(t, e).ids, ElementsAre(1));
    // The opening and closing levels read the event's opening flag.
    NodePtr opening = node(L::Opening, {{1, leaf({5})}});
    NodePtr closing = node(L::Closing, {{1, leaf({6})}});
    EXPECT_THAT(walk(opening, event(6, 1, 1, std::nullopt, true)).ids, ElementsAre(5));
    EXPECT_THAT(walk(opening, event(6, 1, 1, std::nullopt, false)).ids, IsEmpty());
    EXPECT_THAT(walk(closing, event(6, 1, 1, std::nullopt, false)).ids, ElementsAre(6));
    EXPECT_THAT(walk(closing, event(6, 1, 1, std::nullopt, true)).ids, IsEmpty());
}

// Two nodes of one level where only one side holds a key: an event with that key still meets
// the other side's catch-all, whatever the merge order.
TEST(DecisionTree, OneSidedKeysMeetTheOtherCatchAll) {
    NodePtr a = Merge(leaf({1}), node(L::EventType, {{6, leaf({2})}}));  // T{6:[2,1] *:[1]}
    NodePtr b = node(L::EventType, {{14, leaf({3})}});
    for (auto m : {Merge(a, b), Merge(b, a)}) {
        EXPECT_THAT(walk(m, event(14, 1, 1)).ids, ElementsAre(1, 3)) << dump(m);
        EXPECT_THAT(walk(m, event(6, 1, 1)).ids, ElementsAre(1, 2)) << dump(m);
        EXPECT_THAT(walk(m, event(7, 1, 1)).ids, ElementsAre(1)) << dump(m);
    }
}

TEST(DecisionTree, MergeLeavesInputsUnchangedAndSharesUntouchedSubtrees) {
    NodePtr server_branch = node(L::Server, {{3, leaf({1})}});
    NodePtr lone = node(L::Camera, {{12, leaf({2})}});
    NodePtr a = node(L::Group, {{1, server_branch}, {2, lone}});
    NodePtr b = node(L::Group, {{1, node(L::Server, {{4, leaf({3})}})}});
    const std::string before_a = dump(a), before_b = dump(b);
    NodePtr m = Merge(a, b);
    EXPECT_EQ(dump(a), before_a);
    EXPECT_EQ(dump(b), before_b);
    EXPECT_EQ(dump(m), "G{1:S{3:[1] 4:[3] *:-} 2:K{12:[2] *:-} *:-}");
    // Group 2 was not touched: the very same subtree; the server leaves are shared too.
    EXPECT_EQ(m->lookup(2).get(), lone.get());
    const auto& s = static_cast<const Node&>(*m->lookup(1));
    EXPECT_EQ(s.lookup(3).get(), server_branch->lookup(3).get());
    EXPECT_EQ(s.lookup(4).get(), b->lookup(1)->lookup(4).get());
    // Pushing a deeper tree down shares it as the catch-all of an empty catch-all.
    NodePtr deeper = node(L::Camera, {{7, leaf({8})}});
    NodePtr pushed = Merge(a, deeper);
    EXPECT_EQ(static_cast<const Node&>(*pushed).catchAllLeaf().get(), deeper.get());
    EXPECT_EQ(dump(a), before_a);
    EXPECT_EQ(count_nodes(a), 5u);
}

TEST(DecisionTree, DurationNodeYieldsItsCatchAllAndOneTracker) {
    auto d = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    d->set(1830, leaf({1}, 1830));
    NodePtr tree = node(L::EventType, {{6, d}});
    auto e = event(6, 1, 1);
    auto result = tree->GetActions(e);
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result.entries().empty());
    auto tracker = result.tracker();
    ASSERT_TRUE(tracker);
    EXPECT_TRUE(std::holds_alternative<std::shared_ptr<DurationTracker>>(result.items().at(0)));
    EXPECT_EQ(tracker->duration_node.get(), d.get());
    EXPECT_EQ(tracker->event.get(), e.get());
    EXPECT_EQ(walk(tree, event(7, 1, 1)).trackers, 0);

    // A leaf merged into the duration node: its entries tagged with a key join that key; the
    // whole leaf is yielded at once through the catch-all.
    std::vector<ActionEntry> mixed = entries({2}, 1830);
    for (auto& x : entries({3})) mixed.push_back(x);
    for (auto& x : entries({4}, 1890)) mixed.push_back(x);
    NodePtr merged = Merge(d, std::make_shared<Leaf>(mixed));
    EXPECT_EQ(dump(merged), "D{1830:[1:1830,2:1830] *:[2:1830,3,4:1890]}");
    auto w = walk(merged, e);
    EXPECT_THAT(w.ids, ElementsAre(2, 3, 4));
    EXPECT_EQ(w.trackers, 1);
    // The same from the leaf's side.
    EXPECT_EQ(dump(Merge(std::make_shared<Leaf>(mixed), d)), dump(merged));
    // The input node kept its one key.
    EXPECT_EQ(d->times(), std::vector<std::int64_t>{1830});

    // Two duration nodes: union of keys, shared keys concatenated.
    auto d2 = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    d2->set(1830, leaf({5}, 1830));
    d2->set(1890, leaf({6}, 1890));
    auto both = std::static_pointer_cast<const DurationNode>(Merge(merged, d2));
    EXPECT_EQ(dump(both), "D{1830:[1:1830,2:1830,5:1830] 1890:[6:1890] *:[2:1830,3,4:1890]}");
    EXPECT_EQ(both->times(), (std::vector<std::int64_t>{1830, 1890}));
}

TEST(DecisionTree, DurationLookupsSelectByThresholdAndLog) {
    auto d = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    for (std::int64_t s : {60, 30, 120}) {
        auto lasts = encode_duration_operation_key("lasts for at least", s);
        auto lasted = encode_duration_operation_key("lasted for at least", s);
        d->set(lasts, leaf({s}, lasts));
        d->set(lasted, leaf({1000 + s}, lasted));
    }
    auto ids = [](const DurationNode::Selection& sel) {
        std::vector<std::int64_t> out;
        for (const auto& e : sel.entries) out.push_back(e.action->id);
        return out;
    };
    EXPECT_EQ(d->times(), (std::vector<std::int64_t>{465, 495, 1830, 1890, 7260, 7380}));
    struct Range {
        double lower, upper;
        std::vector<std::int64_t> ids;
    };
    for (const auto& r : std::vector<Range>{{-11, 29.9, {}},
                                            {-11, 30, {30}},
                                            {30, 60, {60}},
                                            {29.5, 120, {30, 60, 120}},
                                            {60, 119, {}},
                                            {120, 1e9, {}}})
        EXPECT_EQ(ids(d->get_actions_for_duration_range(r.lower, r.upper)), r.ids)
            << r.lower << " " << r.upper;
    EXPECT_EQ(d->get_actions_for_duration_range(0, 60).keys,
              (std::vector<std::int64_t>{465, 1830}));
    EXPECT_EQ(ids(d->get_actions_for_duration_period(29)), (std::vector<std::int64_t>{}));
    EXPECT_EQ(ids(d->get_actions_for_duration_period(60)), (std::vector<std::int64_t>{1030, 1060}));
    EXPECT_EQ(d->get_actions_for_duration_period(500).keys,
              (std::vector<std::int64_t>{495, 1890, 7380}));

    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%l [%n] %v");
    auto log = rules_logger();
    log->sinks().push_back(sink);
    auto level = log->level();
    log->set_level(spdlog::level::debug);
    d->get_actions_for_duration_range(30, 60);
    d->get_actions_for_duration_period(60);
    log->set_level(level);
    log->sinks().pop_back();
    EXPECT_THAT(rules_messages(sink->last_formatted()),
                ElementsAre("debug Get actions for duration range: (30, 60]",
                            "debug Duration range operation keys: [1830]",
                            "debug Get actions for duration period: 60",
                            "debug Duration period operation keys: [495, 1890]"));
}

}  // namespace
}  // namespace kestrane::rules::testing
