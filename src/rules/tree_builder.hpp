// Compiling rules into the decision tree. Each rule condition becomes one small tree, a chain
// of the levels it constrains ending in a leaf of the rule's actions; the conditions' trees are
// merged into the rule's tree and the rules' trees into one tree. A second form leaves out the
// opening, closing and duration levels (the camera/server-only tree).
//
// The builder holds no state between calls; building only reads its inputs, so builds may run
// on several threads at once over distinct or shared inputs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "rules/decision_tree.hpp"

namespace kestrane::rules {

using IdSet = std::unordered_set<std::int64_t>;
using IdSetMap = std::unordered_map<std::int64_t, IdSet>;

// A source of group hierarchies: a group id to that id followed by the ids of all groups below
// it. Implementations must be safe to read from the building thread.
class GroupDescendantSource {
  public:
    virtual ~GroupDescendantSource() = default;
    virtual std::vector<std::int64_t> get_descendant_group_ids_for_group_id(
        std::int64_t group_id) const = 0;
};

// What the builder reads of the servers and cameras an importer (or the camera inspection)
// holds: the servers directly in each group, the cameras of those servers per group, the
// cameras of each server, and the group hierarchy. Read only while a tree is built.
class AllowedChildrenCache {
  public:
    virtual ~AllowedChildrenCache() = default;
    virtual const IdSetMap& group_id_to_server_ids_map() const = 0;
    virtual const IdSetMap& group_id_to_camera_ids_map() const = 0;
    virtual const IdSetMap& server_id_to_camera_ids_map() const = 0;
    // Null when no hierarchy is known: a group then stands for itself alone.
    virtual const GroupDescendantSource* group_cache() const = 0;
};

// A plain holder of the maps, for callers that fill them directly.
class PlainAllowedChildrenCache : public AllowedChildrenCache {
  public:
    IdSetMap group_servers, group_cameras, server_cameras;
    std::shared_ptr<const GroupDescendantSource> groups;

    const IdSetMap& group_id_to_server_ids_map() const override { return group_servers; }
    const IdSetMap& group_id_to_camera_ids_map() const override { return group_cameras; }
    const IdSetMap& server_id_to_camera_ids_map() const override { return server_cameras; }
    const GroupDescendantSource* group_cache() const override { return groups.get(); }
};

// What the builder reads of one rule condition.
struct ConditionLevels {
    std::int64_t id = 0;
    std::vector<std::int64_t> eventType_id_list;
    std::vector<std::int64_t> group_id_list;
    std::vector<std::int64_t> server_id_list;
    std::vector<std::int64_t> camera_id_list;
    bool onOpen = false;
    bool onClose = false;
    // The condition type's name ("starts", "lasts for at least", ...).
    std::string condition_type;
    std::optional<std::int64_t> duration_in_seconds;
    // The place of the condition's rule in the build (orders the entries of a leaf).
    std::size_t rule_position = 0;
};

using ActionList = std::vector<std::shared_ptr<const Action>>;

class RuleTreeBuilder {
  public:
    // The levels in the order the builder visits them; a level's depth is its index.
    static constexpr std::array<TreeLevel, 8> IN_ORDER_TREE_LEVELS = {
        TreeLevel::Opening, TreeLevel::Closing, TreeLevel::EventType, TreeLevel::Group,
        TreeLevel::Server,  TreeLevel::Camera,  TreeLevel::Duration,  TreeLevel::Leaf};

    // The levels the camera/server-only tree leaves out.
    static const std::set<TreeLevel>& CAMERA_AND_SERVER_ONLY_LEFT_OUT();

    // The tree of one condition: a chain of the levels it constrains, cut to the allowed
    // children, ending in a leaf with one entry per action tagged with the condition key.
    // `left_out` levels are not built. A null cache cuts nothing and expands no group.
    // Raises std::invalid_argument when a duration cannot be encoded.
    static NodePtr create_tree_from_top_down(const ConditionLevels& condition,
                                             const ActionList& actions,
                                             const AllowedChildrenCache* cache,
                                             const std::set<TreeLevel>& left_out = {});
    // create_tree_from_top_down without the opening, closing and duration levels.
    static NodePtr create_tree_for_camera_and_server_only(const ConditionLevels& condition,
                                                          const ActionList& actions,
                                                          const AllowedChildrenCache* cache);

    // The key a condition gives its duration level and its leaf entries: the duration operation
    // key for the two duration types, the stored duration for any other type. Raises
    // std::invalid_argument for a duration type whose seconds cannot be encoded.
    static std::optional<std::int64_t> condition_key(const ConditionLevels& condition);

    // The given groups with all groups below them, as a set (empty for no groups). Without a
    // group source each group stands for itself.
    static std::set<std::int64_t> get_all_group_descendants_from_ids(
        const std::vector<std::int64_t>& group_ids, const GroupDescendantSource* group_cache);

    // Whether an event type id names a server event type (the camera level is not built under
    // such a type).
    static bool is_server_event_type(std::int64_t type_id);
};

// The function that builds one condition's tree.
using ConditionTreeFunction =
    std::function<NodePtr(const ConditionLevels&, const ActionList&, const AllowedChildrenCache*)>;

NodePtr create_tree_from_top_down(const ConditionLevels& condition, const ActionList& actions,
                                  const AllowedChildrenCache* cache,
                                  const std::set<TreeLevel>& left_out = {});
NodePtr create_tree_for_camera_and_server_only(const ConditionLevels& condition,
                                               const ActionList& actions,
                                               const AllowedChildrenCache* cache);
std::set<std::int64_t> get_all_group_descendants_from_ids(
    const std::vector<std::int64_t>& group_ids, const GroupDescendantSource* group_cache);

}  // namespace kestrane::rules
