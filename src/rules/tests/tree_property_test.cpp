// Random rules over a small fleet, built and merged in several orders, walked with every kind
// of event: what a walk yields must not depend on the merge order and must be what checking
// each condition against the event directly gives.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <thread>

#include "rules/duration_keys.hpp"
#include "rules/rule_processor.hpp"
#include "rules/tree_builder.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

// Groups 1..6: 2 and 3 under 1, 4 under 2, 5 under 4, 6 under 3. Servers 1..8, two cameras
// each (server s has cameras 10s and 10s+1).
struct Fleet : GroupDescendantSource {
    // Maps each child group to its parent. Group 1 has no entry, so it is the root, and the
    // descendant search below ends only because these links form no cycle.
    std::map<std::int64_t, std::int64_t> parent{{2, 1}, {3, 1}, {4, 2}, {5, 4}, {6, 3}};
    // Each of the six groups holds at least one server directly. That matters because the builder
    // drops a group branch when a non-empty children map has no entry for that group.
    std::map<std::int64_t, std::int64_t> server_group{{1, 1}, {2, 2}, {3, 2}, {4, 4},
                                                      {5, 5}, {6, 3}, {7, 6}, {8, 6}};

    // Searches breadth first, using the result itself as the queue. The loop goes by index because
    // push_back may reallocate the vector while it is being read. For group 2 the list grows from
    // {2} to {2, 4} and then {2, 4, 5}.
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t g) const override {
        std::vector<std::int64_t> out{g};
        for (std::size_t i = 0; i < out.size(); ++i)
            for (const auto& [child, p] : parent)
                if (p == out[i]) out.push_back(child);
        return out;
    }
    // Lists a server and its cameras under the server's own group only, so server 4 appears under
    // group 4 and not under its ancestors 2 and 1. Reaching it from those takes the hierarchy in
    // `groups`. `self` must be the shared pointer that owns this fleet: the cache keeps it, so the
    // hierarchy lives as long as the cache does.
    std::shared_ptr<PlainAllowedChildrenCache> cache(const std::shared_ptr<Fleet>& self) const {
        auto c = std::make_shared<PlainAllowedChildrenCache>();
        for (const auto& [s, g] : server_group) {
            c->group_servers[g].insert(s);
            for (std::int64_t cam : {10 * s, 10 * s + 1}) {
                c->group_cameras[g].insert(cam);
                c->server_cameras[s].insert(cam);
            }
        }
        c->groups = self;
        return c;
    }
};

const std::vector<std::int64_t> TYPES = {6, 7, 8, 9, 14, 500};

// Keeps the builder's input beside the rule index, so the tree and the direct check in `meets`
// read the very same condition.
struct Cond {
    std::size_t rule = 0;
    ConditionLevels levels;
    ActionList actions;
    bool duration() const {
        return levels.condition_type == DurationOperation::LastsForAtLeast ||
               levels.condition_type == DurationOperation::LastedForAtLeast;
    }
};

template <class T>
std::vector<T> pick(std::mt19937& rng, const std::vector<T>& from, int max) {
    // Draws with replacement, so the result may repeat a value or be empty. Both are wanted
    // inputs: an empty list leaves that level unconstrained, and a repeated id must not make a
    // walk yield its actions twice.
    std::vector<T> out;
    int n = std::uniform_int_distribution<int>(0, max)(rng);
    for (int i = 0; i < n; ++i)
        out.push_back(from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)]);
    return out;
}

// All conditions of a rule share its actions, and no two rules share an action id. An event that
// meets two conditions of one rule therefore has to yield that rule's ids twice, and an id alone
// tells which rule it came from. Conditions come out grouped by ascending rule. A seed repeats its
// rules only with the same standard library, since the distributions are not specified bit for
// bit.
std::vector<Cond> random_conditions(std::mt19937& rng, int rules) {
    std::vector<Cond> out;
    std::int64_t next_action = 1;
    std::int64_t next_condition = 1;
    for (int r = 0; r < rules; ++r) {
        ActionList actions;
        for (int a = 0, n = std::uniform_int_distribution<int>(1, 2)(rng); a < n; ++a)
            actions.push_back(act(next_action++));
        for (int c = 0, n = std::uniform_int_distribution<int>(1, 3)(rng); c < n; ++c) {
            Cond cond;
            cond.rule = static_cast<std::size_t>(r);
            auto& l = cond.levels;
            l.rule_position = cond.rule;
            l.id = next_condition++;
            l.eventType_id_list = pick(rng, TYPES, 2);
            l.group_id_list = pick<std::int64_t>(rng, {1, 2, 3, 4, 5, 6}, 1);
            l.server_id_list = pick<std::int64_t>(rng, {1, 2, 3, 4, 5, 6, 7, 8}, 2);
            l.camera_id_list = pick<std::int64_t>(rng, {10, 11, 20, 31, 40, 50, 61, 70}, 2);
            // The flags are drawn independently, so about half of the conditions have them equal,
            // which places no limit on opening or closing.
            l.onOpen = rng() % 2;
            l.onClose = rng() % 2;
            switch (rng() % 4) {
                case 0:
                    l.condition_type = DurationOperation::LastsForAtLeast;
                    l.duration_in_seconds = rng() % 2 ? 30 : 60;
                    break;
                case 1:
                    l.condition_type = DurationOperation::LastedForAtLeast;
                    l.duration_in_seconds = rng() % 2 ? 30 : 60;
                    break;
                default:
                    l.condition_type = "starts or stops";
            }
            cond.actions = actions;
            out.push_back(std::move(cond));
        }
    }
    return out;
}

// An empty list accepts anything, even a missing value. A non-empty list rejects a missing value.
bool listed(const std::vector<std::int64_t>& list, std::optional<std::int64_t> v) {
    return list.empty() || (v && std::find(list.begin(), list.end(), *v) != list.end());
}

// Whether the event meets the condition, read straight from the condition.
bool meets(const Cond& c, const TestEvent& e, const Fleet& fleet, bool with_flags) {
    const auto& l = c.levels;
    // The flags limit the event only when they differ. With onOpen set and onClose clear, a
    // closing event fails here; with both set or both clear, either kind passes.
    if (with_flags && l.onOpen != l.onClose && l.onOpen != e.opening) return false;
    // A missing or zero type falls back to the type of the row. `all_events` sets no row type, so
    // an event built without a type stays without one and fails every condition that lists types.
    std::optional<std::int64_t> type = e.type && *e.type != 0 ? e.type : e.type_row;
    if (!listed(l.eventType_id_list, type)) return false;
    if (!l.group_id_list.empty()) {
        auto groups = get_all_group_descendants_from_ids(l.group_id_list, &fleet);
        if (!e.group || !groups.count(*e.group)) return false;
    }
    if (!listed(l.server_id_list, e.server)) return false;
    // Mirrors the builder, which skips the camera level only beneath an event-type branch. A
    // condition that lists no types has no such branch, so its camera list still applies, even to
    // an event of a server type.
    bool server_type =
        !l.eventType_id_list.empty() && type && RuleTreeBuilder::is_server_event_type(*type);
    if (!server_type && !listed(l.camera_id_list, e.camera)) return false;
    return true;
}

// Gives 7 types (one of them missing) x 8 servers x 3 camera choices x 2 directions = 336 events.
// Group, server and camera always belong together, as `meets` knows nothing of the builder's cut
// to allowed children: an event pairing server 7 with group 2 could meet a condition whose branch
// was cut.
std::vector<std::shared_ptr<TestEvent>> all_events(const Fleet& fleet) {
    std::vector<std::shared_ptr<TestEvent>> out;
    std::vector<std::optional<std::int64_t>> types(TYPES.begin(), TYPES.end());
    types.push_back(std::nullopt);
    for (auto type : types)
        for (const auto& [s, g] : fleet.server_group)
            for (std::optional<std::int64_t> cam :
                 {std::optional<std::int64_t>{}, std::optional<std::int64_t>{10 * s},
                  std::optional<std::int64_t>{10 * s + 1}})
                for (bool opening : {true, false}) out.push_back(event(type, g, s, cam, opening));
    return out;
}

// `order` holds indexes into `conds`, and the trees are merged from the left in that order.
// Reordering the merges leaves each condition's rule_position as it was.
NodePtr build(const std::vector<Cond>& conds, const std::vector<std::size_t>& order,
              const AllowedChildrenCache* cache, bool camera_and_server_only) {
    NodePtr tree = empty_tree();
    for (std::size_t i : order) {
        const auto& c = conds[i];
        tree = Merge(tree, camera_and_server_only
                               ? create_tree_for_camera_and_server_only(c.levels, c.actions, cache)
                               : create_tree_from_top_down(c.levels, c.actions, cache));
    }
    return tree;
}

std::vector<std::int64_t> ids_of(const std::vector<ActionEntry>& entries) {
    std::vector<std::int64_t> out;
    for (const auto& e : entries) out.push_back(e.action->id);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(DecisionTreeProperty, WalksMatchTheConditionsWhateverTheMergeOrder) {
    auto fleet = std::make_shared<Fleet>();
    auto cache = fleet->cache(fleet);
    auto events = all_events(*fleet);
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        auto conds = random_conditions(rng, 6);
        std::vector<std::size_t> order(conds.size());
        std::iota(order.begin(), order.end(), 0);
        std::vector<NodePtr> trees, flat_trees;
        // The first pass merges in the rules' own order and the next two in shuffled ones. Each
        // pass builds the full and the flat tree from the same order.
        for (int k = 0; k < 3; ++k) {
            trees.push_back(build(conds, order, cache.get(), false));
            flat_trees.push_back(build(conds, order, cache.get(), true));
            std::shuffle(order.begin(), order.end(), rng);
        }
        for (const auto& e : events) {
            std::vector<std::int64_t> direct, direct_duration, direct_flat;
            for (const auto& c : conds) {
                std::vector<std::int64_t> ids;
                for (const auto& a : c.actions) ids.push_back(a->id);
                // Duration conditions are counted apart because a walk hands their actions over
                // through a tracker and not as plain entries.
                if (meets(c, *e, *fleet, true))
                    (c.duration() ? direct_duration : direct)
                        .insert((c.duration() ? direct_duration : direct).end(), ids.begin(),
                                ids.end());
                // The flat tree has no opening, closing or duration level, so the flags are
                // ignored here and the actions of duration conditions count as plain entries.
                if (meets(c, *e, *fleet, false))
                    direct_flat.insert(direct_flat.end(), ids.begin(), ids.end());
            }
            std::sort(direct.begin(), direct.end());
            std::sort(direct_duration.begin(), direct_duration.end());
            std::sort(direct_flat.begin(), direct_flat.end());
            for (const auto& tree : trees) {
                Walked w = walk(tree, e);
                ASSERT_EQ(w.ids, direct) << "seed " << seed << " tree " << dump(tree);
                // However many duration conditions an event meets, the walk must give a single
                // tracker covering them all.
                ASSERT_EQ(w.trackers, direct_duration.empty() ? 0 : 1) << "seed " << seed;
                if (w.node) {
                    // The limits -1 and 1e12 lie far outside the 30 and 60 seconds the conditions
                    // use, so no threshold is missed. The two queries together must return each
                    // matching duration entry exactly once per condition met.
                    auto keyed = w.node->get_actions_for_duration_range(-1, 1e12).entries;
                    auto lasted = w.node->get_actions_for_duration_period(1e12).entries;
                    keyed.insert(keyed.end(), lasted.begin(), lasted.end());
                    ASSERT_EQ(ids_of(keyed), direct_duration) << "seed " << seed;
                }
            }
            for (const auto& tree : flat_trees) {
                Walked w = walk(tree, e);
                ASSERT_EQ(w.ids, direct_flat) << "seed " << seed;
                ASSERT_EQ(w.trackers, 0);
            }
        }
    }
}

// The action ids of a walk in the order the walk yields them.
std::vector<std::int64_t> in_order(const NodePtr& tree, const std::shared_ptr<RuleEvent>& e) {
    std::vector<std::int64_t> out;
    for (const auto& entry : tree->GetActions(e).entries()) out.push_back(entry.action->id);
    return out;
}

// Rules merged one after another or neighbour with neighbour give the same walks, in the same
// order: the rules' order.
TEST(DecisionTreeProperty, PairwiseMergeYieldsWhatSequentialMergeYields) {
    auto fleet = std::make_shared<Fleet>();
    auto cache = fleet->cache(fleet);
    auto events = all_events(*fleet);
    for (unsigned seed = 100; seed < 130; ++seed) {
        std::mt19937 rng(seed);
        auto conds = random_conditions(rng, 9);
        std::vector<NodePtr> rule_trees;
        for (const auto& c : conds) {
            // Conditions arrive rule by rule, so the vector grows by one slot whenever a new rule
            // begins. The slot starts as the empty tree, which the first merge then replaces.
            if (rule_trees.size() <= c.rule) rule_trees.resize(c.rule + 1, empty_tree());
            rule_trees[c.rule] = Merge(rule_trees[c.rule],
                                       create_tree_from_top_down(c.levels, c.actions, cache.get()));
        }
        NodePtr sequential = empty_tree();
        for (const auto& t : rule_trees) sequential = Merge(sequential, t);
        NodePtr pairwise = merge_in_pairs(rule_trees);
        std::map<std::int64_t, std::size_t> rule_of;
        for (const auto& c : conds)
            for (const auto& a : c.actions) rule_of[a->id] = c.rule;
        for (const auto& e : events) {
            auto got = in_order(pairwise, e);
            // Compared without sorting, since the order of the entries is part of what both merge
            // shapes must agree on.
            ASSERT_EQ(got, in_order(sequential, e)) << "seed " << seed;
            // Entries come rule by rule.
            std::vector<std::size_t> rules;
            // `at` throws if a walk yields an id that none of the conditions supplied.
            for (auto id : got) rules.push_back(rule_of.at(id));
            ASSERT_TRUE(std::is_sorted(rules.begin(), rules.end())) << "seed " << seed;
        }
    }
}

// The merge rules applied at once, every branch built when the merge runs: what a merged tree,
// which works its branches out as they are asked for, must be equal to.
NodePtr merge_at_once(const NodePtr& a, const NodePtr& b) {
    if (a->is_empty()) return b;
    if (b->is_empty()) return a;
    if (a->kind() == TreeNode::Kind::Leaf) {
        // Puts the node first, so that below this block `a` is known to be a node.
        if (b->kind() != TreeNode::Kind::Leaf) return merge_at_once(b, a);
        const auto& x = static_cast<const Leaf&>(*a).entries();
        const auto& y = static_cast<const Leaf&>(*b).entries();
        std::vector<ActionEntry> out;
        // Needs both leaves sorted by rule position and keeps them so. Positions {0, 2} and {1, 2}
        // give 0, 1, 2, 2, with the entry of `a` first among the equal ones. The argument swaps in
        // this function can turn that tie order round, and the walks compared against this tree
        // must show the same order.
        std::merge(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(out),
                   [](const auto& p, const auto& q) { return p.rule_position < q.rule_position; });
        return std::make_shared<Leaf>(std::move(out));
    }
    if (a->depth() > b->depth()) return merge_at_once(b, a);
    const auto& n = static_cast<const Node&>(*a);
    const bool duration = n.level() == TreeLevel::Duration;
    auto out = Node::make(n.level());
    // `b` has no level matching this node, so it holds whatever the key is and goes into the
    // catch-all and into every branch. Leaving it out of the branches would lose its actions for
    // events whose key has a branch of its own.
    if (a->depth() < b->depth()) {
        out->set_catchAllLeaf(merge_at_once(n.catchAllLeaf(), b));
        for (auto k : n.keys()) {
            NodePtr other = b;
            // Only a leaf lies deeper than the duration level, which makes the cast valid. A
            // duration branch takes just the entries tagged with its own key; an untagged entry
            // goes to the catch-all alone.
            if (duration) {
                std::vector<ActionEntry> tagged;
                for (const auto& e : static_cast<const Leaf&>(*b).entries())
                    if (e.unique_condition_key == k) tagged.push_back(e);
                other = tagged.empty() ? empty_tree() : std::make_shared<Leaf>(tagged);
            }
            out->set(k, merge_at_once(n.lookup(k), other));
        }
        return out;
    }
    const auto& m = static_cast<const Node&>(*b);
    out->set_catchAllLeaf(merge_at_once(n.catchAllLeaf(), m.catchAllLeaf()));
    auto keys = n.keys(), more = m.keys();
    keys.insert(keys.end(), more.begin(), more.end());
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    // When one side lacks a key, its catch-all stands in, because that is where an event with this
    // key would have gone. Merging {1:A, *:X} with {2:B, *:Y} gives 1:A+Y, 2:X+B and *:X+Y. A
    // duration node adds nothing for a key it lacks.
    auto side = [&](const Node& s, std::int64_t k) {
        return s.holds(k) ? s.lookup(k) : duration ? empty_tree() : s.catchAllLeaf();
    };
    for (auto k : keys) out->set(k, merge_at_once(side(n, k), side(m, k)));
    return out;
}

// Merged trees equal the merge rules applied at once: node for node, and walk for walk in the
// order the entries come, whichever shape the merges took.
TEST(DecisionTreeProperty, MergedTreesEqualTheRulesAppliedAtOnce) {
    auto fleet = std::make_shared<Fleet>();
    auto cache = fleet->cache(fleet);
    auto events = all_events(*fleet);
    for (unsigned seed = 200; seed < 240; ++seed) {
        std::mt19937 rng(seed);
        auto conds = random_conditions(rng, 7);
        std::vector<NodePtr> trees;
        // Odd seeds test the full trees and even seeds the flat ones; the two forms are never
        // mixed within a seed.
        for (const auto& c : conds)
            trees.push_back(seed % 2 ? create_tree_from_top_down(c.levels, c.actions, cache.get())
                                     : create_tree_for_camera_and_server_only(c.levels, c.actions,
                                                                              cache.get()));
        NodePtr expected = empty_tree(), sequential = empty_tree();
        for (const auto& t : trees) {
            expected = merge_at_once(expected, t);
            sequential = Merge(sequential, t);
        }
        // The same merges, made again in another shape: the later trees first merged together.
        NodePtr tail = empty_tree();
        // With 13 trees the head takes the first 6 and the tail the other 7. Merging two trees
        // that are themselves merged puts nodes with several branches on both sides, which adding
        // one condition at a time does not. The split tree is checked against a reference merged
        // in the same shape, not against the sequential one.
        for (std::size_t i = trees.size() / 2; i < trees.size(); ++i) tail = Merge(tail, trees[i]);
        NodePtr head = empty_tree(), head_at_once = empty_tree();
        for (std::size_t i = 0; i < trees.size() / 2; ++i) {
            head = Merge(head, trees[i]);
            head_at_once = merge_at_once(head_at_once, trees[i]);
        }
        NodePtr tail_at_once = empty_tree();
        for (std::size_t i = trees.size() / 2; i < trees.size(); ++i)
            tail_at_once = merge_at_once(tail_at_once, trees[i]);
        NodePtr split = Merge(head, tail),
                split_at_once = merge_at_once(head_at_once, tail_at_once);
        // The walks come before the dumps because a dump asks for every branch. This way the walks
        // meet branches that nothing has yet asked for.
        for (const auto& e : events) {
            ASSERT_EQ(in_order(sequential, e), in_order(expected, e)) << "seed " << seed;
            ASSERT_EQ(in_order(split, e), in_order(split_at_once, e)) << "seed " << seed;
        }
        ASSERT_EQ(dump(sequential), dump(expected)) << "seed " << seed;
        ASSERT_EQ(dump(split), dump(split_at_once)) << "seed " << seed;
    }
}

// Many threads walking one new tree at once, each working out branches the others may be
// working out too, get what one thread walking alone gets.
TEST(DecisionTreeProperty, ConcurrentWalksOfANewTreeAgree) {
    auto fleet = std::make_shared<Fleet>();
    auto cache = fleet->cache(fleet);
    auto events = all_events(*fleet);
    std::mt19937 rng(77);
    auto conds = random_conditions(rng, 40);
    std::vector<std::size_t> order(conds.size());
    std::iota(order.begin(), order.end(), 0);
    // The reference is a separate tree walked by this thread alone, so the shared trees stay
    // untouched until the threads start.
    NodePtr alone = build(conds, order, cache.get(), false);
    std::vector<std::vector<std::int64_t>> expected;
    for (const auto& e : events) expected.push_back(in_order(alone, e));
    for (int round = 0; round < 5; ++round) {
        // Each round needs a fresh tree, as the walks of an earlier round would already have
        // worked its branches out.
        NodePtr shared = build(conds, order, cache.get(), false);
        constexpr int kThreads = 8;
        std::vector<int> mismatches(kThreads, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                // Each thread visits the events in its own order, so different threads reach
                // different branches first. The seed t + 31 * round differs for every thread and
                // round, as t stays below 31.
                std::vector<std::size_t> mine(events.size());
                std::iota(mine.begin(), mine.end(), 0);
                std::shuffle(mine.begin(), mine.end(), std::mt19937(t + 31 * round));
                // A thread writes only its own counter, so the counters need no lock. They are
                // read after the joins, and the checks run on the main thread.
                for (std::size_t i : mine)
                    if (in_order(shared, events[i]) != expected[i]) ++mismatches[t];
            });
        for (auto& th : threads) th.join();
        for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

}  // namespace
}  // namespace kestrane::rules::testing
