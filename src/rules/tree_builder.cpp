/*
 * Turns one rule condition into a small decision tree. The condition's lists are first sorted into
 * one slot per level, then a recursive descent over the levels makes a node for each constrained
 * level and skips the others. On the way down it drops values that the allowed-children maps rule
 * out under the branch above, and branches left with nothing below them. Every surviving path ends
 * in the same leaf, whose entries carry the condition's key and the rule's position. No state
 * outlives a call, and the free functions at the end forward to the class.
 */
#include "rules/tree_builder.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "rules/duration_keys.hpp"
#include "server/static_data.hpp"

namespace kestrane::rules {

namespace {

constexpr std::size_t LEVEL_COUNT = RuleTreeBuilder::IN_ORDER_TREE_LEVELS.size();

// The result indexes `Build::values`, so the slots follow the order of IN_ORDER_TREE_LEVELS.
std::size_t index_of(TreeLevel level) {
    for (std::size_t i = 0; i < LEVEL_COUNT; ++i)
        if (RuleTreeBuilder::IN_ORDER_TREE_LEVELS[i] == level) return i;
    throw std::logic_error("unknown tree level");
}

// The allowed-children map for a (parent level, child level) pair, or null.
const IdSetMap* allowed_children(const AllowedChildrenCache* cache, TreeLevel parent,
                                 TreeLevel child) {
    // Null means "do not cut", both without a cache and for pairs that have no map, such as event
    // type and group.
    if (!cache) return nullptr;
    if (parent == TreeLevel::Group && child == TreeLevel::Server)
        return &cache->group_id_to_server_ids_map();
    if (parent == TreeLevel::Group && child == TreeLevel::Camera)
        return &cache->group_id_to_camera_ids_map();
    if (parent == TreeLevel::Server && child == TreeLevel::Camera)
        return &cache->server_id_to_camera_ids_map();
    return nullptr;
}

// One condition being built: the values of each level and the leaf.
struct Build {
    // An empty slot means the condition does not constrain that level. The leaf's slot stays
    // empty, as the leaf is held separately.
    std::array<std::vector<std::int64_t>, LEVEL_COUNT> values;
    NodePtr leaf;
    const AllowedChildrenCache* cache = nullptr;

    // The subtree for the branch of `parent` being built (null parent: the top), from level
    // index `i` on; null when a cut left nothing below.
    NodePtr from(std::size_t i, const std::shared_ptr<const Node>& parent) const {
        // Event type {7} with servers {1, 2} gives an event-type node whose branch 7 holds a
        // server node with branches 1 and 2. The levels in between add no node.
        for (; i < LEVEL_COUNT; ++i) {
            TreeLevel level = RuleTreeBuilder::IN_ORDER_TREE_LEVELS[i];
            // All branches share this one leaf object, so changing it through one of them would
            // change them all.
            if (level == TreeLevel::Leaf) return leaf;
            if (level == TreeLevel::Camera && family_tree_filter_for_condition(parent)) continue;
            if (values[i].empty()) continue;
            std::vector<std::int64_t> kept = cut(level, parent, values[i]);
            // The condition named values here but none can occur under this parent. Null makes the
            // caller drop the branch; skipping the level instead would widen the condition to
            // everything under the parent.
            if (kept.empty()) return nullptr;
            std::shared_ptr<Node> out;
            for (std::int64_t v : kept) {
                // The node of this branch, the parent of what is built below it.
                auto branch = Node::make(level, v, parent);
                // Parent links are weak, so the local `branch` is what keeps this ancestor alive
                // while the levels below climb through it.
                NodePtr below = from(i + 1, branch);
                if (!below) continue;
                // Created at the first surviving branch. If none survives, the result is null and
                // the level above drops its branch too.
                if (!out) out = Node::make(level, v, parent);
                out->set(v, std::move(below));
            }
            return out;
        }
        return leaf;
    }

    // Under an event-type branch of a server event type there is no camera to look at.
    static bool family_tree_filter_for_condition(std::shared_ptr<const Node> n) {
        while (n && n->level() != TreeLevel::EventType) n = n->parent().lock();
        return n && n->key() && RuleTreeBuilder::is_server_event_type(*n->key());
    }

    std::vector<std::int64_t> cut(TreeLevel level, const std::shared_ptr<const Node>& parent,
                                  const std::vector<std::int64_t>& vals) const {
        // The parent is the nearest constrained level, not always the one directly above. With
        // groups and cameras but no servers, cameras are cut by the group's own map.
        if (!parent) return vals;
        const IdSetMap* map = allowed_children(cache, parent->level(), level);
        // An empty map counts as nothing known and cuts nothing, whereas a filled map without the
        // parent's id allows no child at all. With group 2 allowing servers {2, 3}, the values {3,
        // 7, 3} become {3}.
        if (!map || map->empty()) return vals;
        auto it = parent->key() ? map->find(*parent->key()) : map->end();
        if (it == map->end()) return {};
        std::vector<std::int64_t> kept;
        for (std::int64_t v : vals)
            if (it->second.count(v)) kept.push_back(v);
        std::sort(kept.begin(), kept.end());
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        return kept;
    }
};

}  // namespace

const std::set<TreeLevel>& RuleTreeBuilder::CAMERA_AND_SERVER_ONLY_LEFT_OUT() {
    static const std::set<TreeLevel> s = {TreeLevel::Opening, TreeLevel::Closing,
                                          TreeLevel::Duration};
    return s;
}

bool RuleTreeBuilder::is_server_event_type(std::int64_t type_id) {
    return server::SERVER_EVENT_TYPE_ID_TO_NAME_MAP().count(type_id) > 0;
}

std::set<std::int64_t> RuleTreeBuilder::get_all_group_descendants_from_ids(
    const std::vector<std::int64_t>& group_ids, const GroupDescendantSource* group_cache) {
    std::set<std::int64_t> out;
    for (std::int64_t g : group_ids) {
        if (!group_cache) {
            out.insert(g);
            continue;
        }
        // The set absorbs overlaps, as when a group and one of its ancestors are both listed.
        for (std::int64_t d : group_cache->get_descendant_group_ids_for_group_id(g)) out.insert(d);
    }
    return out;
}

std::optional<std::int64_t> RuleTreeBuilder::condition_key(const ConditionLevels& c) {
    if (c.condition_type == DurationOperation::LastsForAtLeast ||
        c.condition_type == DurationOperation::LastedForAtLeast) {
        if (!c.duration_in_seconds)
            throw std::invalid_argument("Duration in seconds 'null' must be an integer.");
        return encode_duration_operation_key(c.condition_type, *c.duration_in_seconds);
    }
    // May be empty, in which case the entries are untagged and no duration level is built.
    return c.duration_in_seconds;
}

NodePtr RuleTreeBuilder::create_tree_from_top_down(const ConditionLevels& c,
                                                   const ActionList& actions,
                                                   const AllowedChildrenCache* cache,
                                                   const std::set<TreeLevel>& left_out) {
    Build b;
    b.cache = cache;
    auto key = condition_key(c);

    std::vector<ActionEntry> entries;
    entries.reserve(actions.size());
    for (const auto& a : actions) entries.push_back(ActionEntry{a, key, c.rule_position});
    b.leaf = std::make_shared<Leaf>(std::move(entries));

    auto at = [&](TreeLevel l) -> std::vector<std::int64_t>& { return b.values[index_of(l)]; };
    // Starts and stops constrain only when exactly one of them is asked for.
    if (c.onOpen != c.onClose) {
        if (c.onOpen) at(TreeLevel::Opening) = {1};
        if (c.onClose) at(TreeLevel::Closing) = {1};
    }
    at(TreeLevel::EventType) = c.eventType_id_list;
    // Groups are expanded first because the maps list only the servers directly in each group.
    // Without this, a server in a subgroup would be cut from a condition on the group above.
    auto groups =
        get_all_group_descendants_from_ids(c.group_id_list, cache ? cache->group_cache() : nullptr);
    at(TreeLevel::Group).assign(groups.begin(), groups.end());
    at(TreeLevel::Server) = c.server_id_list;
    at(TreeLevel::Camera) = c.camera_id_list;
    // A key of 0 builds no duration level, though the entries still carry it as their tag.
    if (key && *key != 0) at(TreeLevel::Duration) = {*key};
    // Clearing a slot makes the descent skip that level. The entries keep their key even when the
    // duration level is left out.
    for (TreeLevel l : left_out)
        if (l != TreeLevel::Leaf) at(l).clear();

    NodePtr tree = b.from(0, nullptr);
    // Null here means every path was cut: the condition can match nothing, and the caller still
    // gets a tree it can merge.
    return tree ? tree : empty_tree();
}

NodePtr RuleTreeBuilder::create_tree_for_camera_and_server_only(const ConditionLevels& c,
                                                                const ActionList& actions,
                                                                const AllowedChildrenCache* cache) {
    return create_tree_from_top_down(c, actions, cache, CAMERA_AND_SERVER_ONLY_LEFT_OUT());
}

NodePtr create_tree_from_top_down(const ConditionLevels& condition, const ActionList& actions,
                                  const AllowedChildrenCache* cache,
                                  const std::set<TreeLevel>& left_out) {
    return RuleTreeBuilder::create_tree_from_top_down(condition, actions, cache, left_out);
}

NodePtr create_tree_for_camera_and_server_only(const ConditionLevels& condition,
                                               const ActionList& actions,
                                               const AllowedChildrenCache* cache) {
    return RuleTreeBuilder::create_tree_for_camera_and_server_only(condition, actions, cache);
}

std::set<std::int64_t> get_all_group_descendants_from_ids(
    const std::vector<std::int64_t>& group_ids, const GroupDescendantSource* group_cache) {
    return RuleTreeBuilder::get_all_group_descendants_from_ids(group_ids, group_cache);
}

}  // namespace kestrane::rules
