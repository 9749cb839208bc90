// The rule decision tree: the compiled form of the live rules. One walk with an event yields
// the action entries of every rule condition the event meets and, where a duration condition
// applies, one duration tracker.
//
// Trees are made of immutable shared nodes. A finished tree is never written again, so any
// number of threads may walk one tree at once without a lock; only a `DurationNode` carries a
// lock, which guards its keys while it is being filled and during its duration lookups.
// Merging never changes its inputs: the result shares every subtree the merge did not touch.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kestrane::rules {

struct Action;  // the rule action record; the tree only carries it

// What a walk reads of a recorder event. The importer's events and the camera inspection's
// failed-inspection events implement it. Implementations answer from the event object itself;
// nothing here touches the database.
class RuleEvent {
  public:
    virtual ~RuleEvent() = default;
    // True for an event that starts.
    virtual bool openingEvent() const = 0;
    // The event's own type id, when it carries one; 0 counts as none.
    virtual std::optional<std::int64_t> eventType_id() const { return std::nullopt; }
    // The id of the event kind's fixed type row (`eventType.id`); none for kinds without one.
    virtual std::optional<std::int64_t> eventTypeRowId() const { return std::nullopt; }
    // The group of the event's server.
    virtual std::optional<std::int64_t> groupId() const = 0;
    virtual std::optional<std::int64_t> serverId() const = 0;
    // None for server events and for camera events whose camera is unknown.
    virtual std::optional<std::int64_t> cameraId() const { return std::nullopt; }
};

// One action of a rule as a leaf holds it: the action row and the key of the condition that put
// it there (the duration operation key for duration conditions, else the stored duration,
// normally none).
struct ActionEntry {
    std::shared_ptr<const Action> action;
    std::optional<std::int64_t> unique_condition_key;
    // The place of the entry's rule in the build; a leaf keeps its entries in this order (equal
    // places in the order the merges met them), so the shape in which the rules' trees were
    // merged does not change what a walk yields, nor in which order.
    std::size_t rule_position = 0;
    bool operator==(const ActionEntry&) const = default;
};

class DurationNode;

// What a walk yields for an event that reaches a duration node (rules/duration_tracker.hpp):
// the node, kept alive with its leaves even after the tree it came from is replaced, and the
// event.
class DurationTracker;

// One item of a walk: an action entry or a duration tracker.
using WalkItem = std::variant<ActionEntry, std::shared_ptr<DurationTracker>>;

class TreeNode;
class Leaf;

// What one walk yields: the entries of the one leaf the walk reached, shared with the tree
// rather than copied (they stay valid as long as the result lives, whatever happens to the
// tree), and at a duration node one new tracker. A plain value, consumed by one thread.
class WalkResult {
  public:
    WalkResult() = default;
    WalkResult(std::shared_ptr<const Leaf> leaf, std::shared_ptr<DurationTracker> tracker);

    // The action entries in leaf order; empty when the walk reached no leaf.
    const std::vector<ActionEntry>& entries() const;
    // The tracker of a walk that reached a duration node, else null.
    const std::shared_ptr<DurationTracker>& tracker() const { return tracker_; }
    // The number of items: the entries and the tracker.
    std::size_t size() const { return entries().size() + (tracker_ ? 1 : 0); }
    bool empty() const { return size() == 0; }
    // The items in walk order: the entries, then the tracker.
    std::vector<WalkItem> items() const;

  private:
    std::shared_ptr<const Leaf> leaf_;
    std::shared_ptr<DurationTracker> tracker_;
};
using NodePtr = std::shared_ptr<const TreeNode>;

// The levels of the tree in their fixed order; a level's depth is its value. Along every path
// the depth strictly increases.
enum class TreeLevel : int {
    Opening = 0,
    Closing = 1,
    EventType = 2,
    Group = 3,
    Server = 4,
    Camera = 5,
    Duration = 6,
    Leaf = 1000000,
};
inline constexpr int LEAF_DEPTH = static_cast<int>(TreeLevel::Leaf);

// The common base of the empty tree, leaves and the level nodes.
class TreeNode : public std::enable_shared_from_this<TreeNode> {
  public:
    enum class Kind { Empty, Leaf, Node, Duration };

    virtual ~TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    Kind kind() const { return kind_; }
    int depth() const { return depth_; }
    bool is_empty() const { return kind_ == Kind::Empty; }

    // The entries and at most one tracker that the event reaches, following exactly one path.
    // The tree is only read. The event is kept by a tracker when the path ends in a duration
    // node.
    WalkResult GetActions(const std::shared_ptr<RuleEvent>& event) const;

    // A new tree holding both trees' conditions; neither input changes and untouched subtrees
    // are shared with the result. Never fails for trees built by this module.
    NodePtr Merge(const NodePtr& other) const;

    // Every subtree at `key`, or the catch-all when the key is not held (the empty tree itself
    // for the empty tree and, having no keys, for a leaf).
    virtual NodePtr lookup(std::optional<std::int64_t> key) const;

  protected:
    TreeNode(Kind kind, int depth) : kind_(kind), depth_(depth) {}

  private:
    Kind kind_;
    int depth_;
};

// The empty tree: walks yield nothing, merging yields the other tree, a lookup yields itself.
// One shared instance serves as the initial catch-all of every node.
class EmptyNode final : public TreeNode {
  public:
    static const std::shared_ptr<const EmptyNode>& instance();
    NodePtr lookup(std::optional<std::int64_t> key) const override;
    // The empty tree holds no keys: both fail with std::out_of_range.
    void set(std::int64_t key, NodePtr subtree) const;
    void remove(std::int64_t key) const;

    struct Token;
    explicit EmptyNode(const Token&);
};

// The empty tree as a plain node pointer.
NodePtr empty_tree();

// An ordered list of action entries.
class Leaf final : public TreeNode {
  public:
    explicit Leaf(std::vector<ActionEntry> entries);
    const std::vector<ActionEntry>& entries() const { return entries_; }

  private:
    std::vector<ActionEntry> entries_;
};

// A node of the levels 0 to 6: a map from key values to subtrees and the catch-all subtree of
// every other key (and of a null key). A node is filled while it is being built and only read
// afterwards; a lookup never adds a key.
class Node : public TreeNode {
  public:
    // Makes the node of that level (the level's own record type).
    static std::shared_ptr<Node> make(TreeLevel level, std::optional<std::int64_t> key = {},
                                      std::weak_ptr<const Node> parent = {});

    TreeLevel level() const { return static_cast<TreeLevel>(depth()); }
    // The branch value under which the builder made the node; build-time only.
    std::optional<std::int64_t> key() const { return key_; }
    // The node above while building; expired or empty afterwards.
    const std::weak_ptr<const Node>& parent() const { return parent_; }
    const NodePtr& catchAllLeaf() const { return catchAllLeaf_; }

    // The value this level reads from the event (null: take the catch-all).
    std::optional<std::int64_t> GetDictKeyFromEvent(const RuleEvent& event) const;

    NodePtr lookup(std::optional<std::int64_t> key) const override;
    // The keys this node holds, in no particular order.
    std::vector<std::int64_t> keys() const;
    std::size_t size() const { return children_.size(); }
    const std::unordered_map<std::int64_t, NodePtr>& children() const { return children_; }

    // Build-time only: store a subtree under a key (replacing any) or set the catch-all.
    virtual void set(std::int64_t key, NodePtr subtree);
    void set_catchAllLeaf(NodePtr subtree) { catchAllLeaf_ = std::move(subtree); }

  protected:
    Node(TreeLevel level, std::optional<std::int64_t> key, std::weak_ptr<const Node> parent,
         Kind kind = Kind::Node);

    std::unordered_map<std::int64_t, NodePtr> children_;

  private:
    std::optional<std::int64_t> key_;
    std::weak_ptr<const Node> parent_;
    NodePtr catchAllLeaf_;
};

// The level records; each reads its own key from the event.
class OpeningEventNode final : public Node {
  public:
    OpeningEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::Opening, key, std::move(parent)) {}
};
class ClosingEventNode final : public Node {
  public:
    ClosingEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::Closing, key, std::move(parent)) {}
};
class TypeOfEventNode final : public Node {
  public:
    TypeOfEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::EventType, key, std::move(parent)) {}
};
class GroupForEventNode final : public Node {
  public:
    GroupForEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::Group, key, std::move(parent)) {}
};
class ServerForEventNode final : public Node {
  public:
    ServerForEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::Server, key, std::move(parent)) {}
};
class CameraForEventNode final : public Node {
  public:
    CameraForEventNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
        : Node(TreeLevel::Camera, key, std::move(parent)) {}
};

// The duration level: duration operation keys to leaves. A walk that reaches it yields its
// catch-all and one tracker; the tracker later asks it which keys an event's age has passed.
// Safe across threads: insertions and lookups take the node's lock.
class DurationNode final : public Node {
  public:
    DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent);

    // The held keys in ascending order.
    std::vector<std::int64_t> times() const;

    void set(std::int64_t key, NodePtr subtree) override;

    struct Selection {
        std::vector<std::int64_t> keys;    // ascending by seconds
        std::vector<ActionEntry> entries;  // the keys' leaves, concatenated in key order
    };
    // The "lasts for at least" keys whose seconds s satisfy lower < s <= upper.
    Selection get_actions_for_duration_range(double lower, double upper) const;
    // The "lasted for at least" keys whose seconds s satisfy s <= duration.
    Selection get_actions_for_duration_period(double duration) const;

  private:
    Selection select_locked(const std::vector<std::pair<std::int64_t, std::int64_t>>& by_seconds,
                            double lower, bool lower_open, double upper) const;

    mutable std::mutex mu_;
    std::vector<std::int64_t> times_;
    // (seconds, key) of the "lasts for" and of the "lasted for" keys, ascending.
    std::vector<std::pair<std::int64_t, std::int64_t>> lasts_for_;
    std::vector<std::pair<std::int64_t, std::int64_t>> lasted_for_;
};

// Merges two trees (see TreeNode::Merge); either may be null, which counts as the empty tree.
NodePtr Merge(const NodePtr& a, const NodePtr& b);

// The number of distinct nodes of a tree (shared subtrees counted once), the empty tree left
// out.
std::size_t count_nodes(const NodePtr& tree);

}  // namespace kestrane::rules
