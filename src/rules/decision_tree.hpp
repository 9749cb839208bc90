// The rule decision tree: the compiled form of the live rules. One walk with an event yields
// the action entries of every rule condition the event meets and, where a duration condition
// applies, one duration tracker.
//
// Trees are made of immutable shared nodes: what a finished tree yields never changes, and any
// number of threads may walk one tree at once. A `DurationNode` carries a lock, which guards its
// keys while it is being filled and during its duration lookups. A node made by merging works
// each branch out the first time it is asked for and keeps it (under its own lock); walks of
// branches already worked out take no lock. Merging never changes its inputs: the result shares
// every subtree the merge did not touch.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kestrane::rules {

struct Action;           // the rule action record; the tree only carries it
class RuleServiceEvent;  // rules/event_functions.hpp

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
    // The same event as the rule actions read it, when it is one (RuleServiceEvent answers
    // itself); a tracker asks this rather than testing the event's type.
    virtual RuleServiceEvent* service_event() { return nullptr; }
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
// tree), and at a duration node one new tracker of that node and the event. The tracker is made
// the first time it is asked for (`tracker`, `items`), so a caller that only looks at the
// entries or asks whether there is one pays nothing for it. A plain value, consumed by one
// thread; it moves but is not copied, so a walk never yields two trackers.
class WalkResult {
  public:
    WalkResult() = default;
    WalkResult(WalkResult&&) noexcept = default;
    WalkResult& operator=(WalkResult&&) noexcept = default;
    WalkResult(const WalkResult&) = delete;
    WalkResult& operator=(const WalkResult&) = delete;

    // The action entries in leaf order; empty when the walk reached no leaf.
    const std::vector<ActionEntry>& entries() const;
    // Whether the walk reached a duration node (and so yields a tracker).
    bool has_tracker() const { return node_ != nullptr; }
    // The tracker of a walk that reached a duration node, else null; made at the first call,
    // the same object on every later call.
    const std::shared_ptr<DurationTracker>& tracker() const;
    // The number of items: the entries and the tracker.
    std::size_t size() const { return entries().size() + (has_tracker() ? 1 : 0); }
    bool empty() const { return size() == 0; }
    // The items in walk order: the entries, then the tracker.
    std::vector<WalkItem> items() const;

  private:
    friend class TreeNode;
    // A walk that ended in a leaf, the empty tree or (with the event) a duration node.
    explicit WalkResult(std::shared_ptr<const TreeNode> end,
                        std::shared_ptr<RuleEvent> event = nullptr);

    // What keeps the entries alive: the leaf, or the duration node that holds it as its
    // catch-all (handed on to the tracker once it is made).
    mutable std::shared_ptr<const TreeNode> keep_;
    const Leaf* leaf_ = nullptr;
    const DurationNode* node_ = nullptr;
    mutable std::shared_ptr<RuleEvent> event_;
    mutable std::shared_ptr<DurationTracker> tracker_;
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
    enum class Kind : std::uint8_t { Empty, Leaf, Node, Duration };

    virtual ~TreeNode() = default;
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    Kind kind() const { return kind_; }
    int depth() const { return depth_; }
    bool is_empty() const { return kind_ == Kind::Empty; }
    // Whether the node was made by merging.
    bool merged() const { return merged_; }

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
    TreeNode(Kind kind, int depth, bool merged = false)
        : kind_(kind), merged_(merged), depth_(depth) {}

  private:
    Kind kind_;
    bool merged_;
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

// Key lookups of a node: an open-addressing table read without a lock, so that a walk takes no
// lock and touches no reference count. Writers are serialized by the owner (the builder's one
// thread, or a merged node's lock). The first table lies in the node itself, right behind the
// index, so that a walk reads a small node's keys from the node's own first cache lines; a table
// that grows is replaced whole and the old ones are kept until the index goes, so a reader that
// still holds one reads valid slots.
class KeyIndex {
  public:
    // The one key value the table cannot hold; such keys are looked up the slow way.
    static constexpr std::int64_t NO_KEY = INT64_MIN;
    struct alignas(16) Slot {
        std::atomic<std::int64_t> key{NO_KEY};
        std::atomic<const TreeNode*> node{nullptr};
    };
    // The table inside the node: 2^INLINE_BITS slots.
    static constexpr unsigned INLINE_BITS = 3;
    static constexpr std::size_t INLINE_SLOTS = std::size_t{1} << INLINE_BITS;

    explicit KeyIndex(Slot* inline_slots) : slots_(inline_slots), bits_(INLINE_BITS) {}
    ~KeyIndex();
    KeyIndex(const KeyIndex&) = delete;
    KeyIndex& operator=(const KeyIndex&) = delete;

    // The subtree stored for the key, or null. A reader that races a growing table may miss a
    // key that is being added (never one added before it began); merged nodes, the only ones
    // filled while walked, look a miss up again under their lock.
    [[gnu::always_inline]] const TreeNode* find(std::int64_t key) const noexcept {
        // The size first, then the table: a table is never smaller than a size read before it,
        // so every probe stays inside the table.
        const unsigned bits = bits_.load(std::memory_order_acquire);
        const Slot* slots = slots_.load(std::memory_order_acquire);
        const std::size_t mask = (std::size_t{1} << bits) - 1;
        std::size_t i = slot_of(key, bits);
        for (std::size_t probes = 0; probes <= mask; ++probes, i = (i + 1) & mask) {
            const std::int64_t k = slots[i].key.load(std::memory_order_acquire);
            if (k == key) return slots[i].node.load(std::memory_order_relaxed);
            if (k == NO_KEY) return nullptr;
        }
        return nullptr;
    }
    // Stores or replaces the subtree of a key (not NO_KEY).
    void put(std::int64_t key, const TreeNode* node);
    std::size_t size() const { return count_; }

  private:
    // Fibonacci hashing: the high bits of the product spread neighbouring ids apart.
    static std::size_t slot_of(std::int64_t key, unsigned bits) noexcept {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >>
                                        (64 - bits));
    }
    static void place(Slot* slots, unsigned bits, std::int64_t key, const TreeNode* node);

    // A grown table, which keeps the one it replaced.
    struct Grown {
        std::unique_ptr<Slot[]> slots;
        std::unique_ptr<Grown> previous;
    };

    std::atomic<Slot*> slots_;
    std::atomic<std::uint32_t> bits_;
    std::uint32_t count_ = 0;
    Grown* grown_ = nullptr;  // owned; the current table when it is not the node's own
};

// A node of the levels 0 to 6: a map from key values to subtrees and the catch-all subtree of
// every other key (and of a null key). A node is filled while it is being built and only read
// afterwards; a lookup never adds a key.
//
// Nodes made by merging hold their inputs and work out a branch the first time a walk or a
// lookup asks for it (then keep it): a merged tree over many rules would otherwise hold every
// combination of their keys, most of which no event ever reaches. What a lookup or a walk
// yields is the same as if every branch had been worked out at once.
//
// What a walk reads (kind, index, catch-all and the node's own key slots) comes first, in the
// node's first few cache lines; what only building and merging read comes after.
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
    const NodePtr& catchAllLeaf() const {
        if (merged() && !catch_raw_.load(std::memory_order_acquire)) resolve(std::nullopt);
        return catchAllLeaf_;
    }

    // The value this level reads from the event (null: take the catch-all).
    std::optional<std::int64_t> GetDictKeyFromEvent(const RuleEvent& event) const;

    NodePtr lookup(std::optional<std::int64_t> key) const override;
    // The keys this node holds, ascending.
    virtual std::vector<std::int64_t> keys() const;
    std::size_t size() const { return keys().size(); }
    // The branches stored by `set`, in the order they were first set; a node made by merging
    // stores none (see `keys` and `lookup`).
    const std::vector<std::pair<std::int64_t, NodePtr>>& branches() const { return branches_; }
    // Whether the node holds the key (has a branch of its own for it).
    virtual bool holds(std::int64_t key) const;
    // Calls `fn` with every node this one keeps in memory now (branches, catch-all, inputs).
    virtual void for_each_held(const std::function<void(const TreeNode*)>& fn) const;

    // Build-time only: store a subtree under a key (replacing any) or set the catch-all. A node
    // made by merging refuses both (std::logic_error).
    virtual void set(std::int64_t key, NodePtr subtree);
    void set_catchAllLeaf(NodePtr subtree);

    // The subtree a walk takes for the key: no lock, no reference count once worked out.
    const TreeNode* next(std::optional<std::int64_t> key) const {
        return key ? next(*key) : next_for_null();
    }
    [[gnu::always_inline]] const TreeNode* next(std::int64_t key) const {
        if (key != KeyIndex::NO_KEY) {
            if (const TreeNode* n = index_.find(key)) return n;
            if (!merged()) return catch_raw_.load(std::memory_order_acquire);
        }
        return resolve(key);
    }
    [[gnu::always_inline]] const TreeNode* next_for_null() const {
        const TreeNode* c = catch_raw_.load(std::memory_order_acquire);
        return c ? c : resolve(std::nullopt);
    }

  protected:
    Node(TreeLevel level, std::optional<std::int64_t> key, std::weak_ptr<const Node> parent,
         Kind kind = Kind::Node, bool merged = false);

    // The slow path of `next`: the catch-all for a null key, else the key's subtree, worked
    // out and kept by a merged node.
    virtual const TreeNode* resolve(std::optional<std::int64_t> key) const;

    // A merged node fills these as branches are worked out, under its lock. The index and the
    // catch-all come first, next to the node's kind, which a walk reads just before them, and
    // the index's own slots right behind.
    mutable KeyIndex index_{inline_slots_};
    mutable std::atomic<const TreeNode*> catch_raw_{nullptr};
    mutable KeyIndex::Slot inline_slots_[KeyIndex::INLINE_SLOTS];
    mutable NodePtr catchAllLeaf_;
    std::vector<std::pair<std::int64_t, NodePtr>> branches_;

  private:
    std::optional<std::int64_t> key_;
    std::weak_ptr<const Node> parent_;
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

// The settings of the duration trackers that walks make at a duration node, read from the
// environment when the tree is built: a changed setting reaches trackers with the next tree.
struct DurationSettings {
    // RULES_DURATION_NETWORK_TIME_COMPENSATION_IN_SECONDS (rules/duration_tracker.hpp).
    double network_compensation = 0;
    // EVENT_WINDOW_DURATION (rules/event_functions.hpp).
    double event_batch_window_in_seconds = 0;

    // The values the environment gives now.
    static DurationSettings current();
};

// The duration level: duration operation keys to leaves. A walk that reaches it yields its
// catch-all and one tracker; the tracker later asks it which keys an event's age has passed.
// Safe across threads: insertions and lookups take the node's lock.
class DurationNode final : public Node {
  public:
    // A node with the settings the environment gives now.
    DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent);
    DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent,
                 const DurationSettings& settings);

    // What the trackers made at this node read; fixed when the node is made (merging keeps
    // those of the receiving node).
    const DurationSettings& settings() const { return settings_; }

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

    DurationSettings settings_;
    mutable std::mutex mu_;
    std::vector<std::int64_t> times_;
    // (seconds, key) of the "lasts for" and of the "lasted for" keys, ascending.
    std::vector<std::pair<std::int64_t, std::int64_t>> lasts_for_;
    std::vector<std::pair<std::int64_t, std::int64_t>> lasted_for_;
};

inline WalkResult::WalkResult(std::shared_ptr<const TreeNode> end, std::shared_ptr<RuleEvent> event)
    : keep_(std::move(end)) {
    const TreeNode* leaf = keep_.get();
    if (leaf->kind() == TreeNode::Kind::Duration) {
        node_ = static_cast<const DurationNode*>(leaf);
        event_ = std::move(event);
        // The catch-all of a duration node is deeper than it: a leaf or the empty tree.
        leaf = node_->next_for_null();
    }
    if (leaf->kind() == TreeNode::Kind::Leaf) leaf_ = static_cast<const Leaf*>(leaf);
}

// Merges two trees (see TreeNode::Merge); either may be null, which counts as the empty tree.
NodePtr Merge(const NodePtr& a, const NodePtr& b);

// The number of distinct nodes of a tree (shared subtrees counted once), the empty tree left
// out. Works out every branch of merged nodes: meant for small trees.
std::size_t count_nodes(const NodePtr& tree);

// The number of distinct nodes a tree holds in memory now: the nodes worked out so far and the
// inputs merged nodes keep, the empty tree left out. Works nothing out.
std::size_t count_held_nodes(const NodePtr& tree);

}  // namespace kestrane::rules
