#include "rules/decision_tree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

#include "rules/duration_keys.hpp"
#include "rules/duration_tracker.hpp"

namespace kestrane::rules {

// ---- walking ----

const std::vector<ActionEntry>& WalkResult::entries() const {
    static const std::vector<ActionEntry> none;
    return leaf_ ? leaf_->entries() : none;
}

const std::shared_ptr<DurationTracker>& WalkResult::tracker() const {
    if (node_ && !tracker_)
        // The tracker keeps the node, and with it the entries.
        tracker_ = std::make_shared<DurationTracker>(
            std::static_pointer_cast<const DurationNode>(std::move(keep_)), std::move(event_));
    return tracker_;
}

std::vector<WalkItem> WalkResult::items() const {
    std::vector<WalkItem> out;
    out.reserve(size());
    out.assign(entries().begin(), entries().end());
    if (has_tracker()) out.emplace_back(tracker());
    return out;
}

namespace {

// The key a level reads from the event (null: take the catch-all).
std::optional<std::int64_t> level_key(TreeLevel level, const RuleEvent& event) {
    switch (level) {
        case TreeLevel::Opening:
            return event.openingEvent() ? 1 : 0;
        case TreeLevel::Closing:
            return event.openingEvent() ? 0 : 1;
        case TreeLevel::EventType: {
            auto own = event.eventType_id();
            if (own && *own != 0) return own;
            return event.eventTypeRowId();
        }
        case TreeLevel::Group:
            return event.groupId();
        case TreeLevel::Server:
            return event.serverId();
        case TreeLevel::Camera:
            return event.cameraId();
        case TreeLevel::Duration:
        case TreeLevel::Leaf:
            break;
    }
    return std::nullopt;
}

}  // namespace

WalkResult TreeNode::GetActions(const std::shared_ptr<RuleEvent>& event) const {
    int opening = -1;  // the event's opening flag, once asked
    const TreeNode* n = this;
    for (;;) {
        switch (n->kind()) {
            case Kind::Node: {
                const auto* node = static_cast<const Node*>(n);
                const TreeLevel level = node->level();
                if (level == TreeLevel::Opening || level == TreeLevel::Closing) {
                    // The two levels read one flag: the event is asked once.
                    if (opening < 0) opening = event->openingEvent() ? 1 : 0;
                    n = node->next(
                        std::int64_t{level == TreeLevel::Opening ? opening : 1 - opening});
                } else {
                    auto key = level_key(level, *event);
                    n = key ? node->next(*key) : node->next_for_null();
                }
                // The next node's first key slots lie in the two lines behind its kind: ask for
                // them together with it.
                __builtin_prefetch(reinterpret_cast<const char*>(n) + 64);
                __builtin_prefetch(reinterpret_cast<const char*>(n) + 128);
                break;
            }
            case Kind::Leaf:
                return WalkResult(n->shared_from_this());
            case Kind::Empty:
                return {};
            case Kind::Duration:
                return WalkResult(n->shared_from_this(), event);
        }
    }
}

NodePtr TreeNode::lookup(std::optional<std::int64_t>) const {
    return empty_tree();
}

NodePtr TreeNode::Merge(const NodePtr& other) const {
    return rules::Merge(shared_from_this(), other);
}

// ---- the empty tree ----

struct EmptyNode::Token {};

EmptyNode::EmptyNode(const Token&) : TreeNode(Kind::Empty, -1) {}

const std::shared_ptr<const EmptyNode>& EmptyNode::instance() {
    static const std::shared_ptr<const EmptyNode> empty = std::make_shared<EmptyNode>(Token{});
    return empty;
}

NodePtr empty_tree() {
    return EmptyNode::instance();
}

NodePtr EmptyNode::lookup(std::optional<std::int64_t>) const {
    return empty_tree();
}

void EmptyNode::set(std::int64_t key, NodePtr) const {
    throw std::out_of_range(fmt::format("The empty tree cannot hold the key {}.", key));
}

void EmptyNode::remove(std::int64_t key) const {
    throw std::out_of_range(fmt::format("The empty tree holds no key {}.", key));
}

// ---- leaves and level nodes ----

Leaf::Leaf(std::vector<ActionEntry> entries)
    : TreeNode(Kind::Leaf, LEAF_DEPTH), entries_(std::move(entries)) {}

Node::Node(TreeLevel level, std::optional<std::int64_t> key, std::weak_ptr<const Node> parent,
           Kind kind, bool merged)
    : TreeNode(kind, static_cast<int>(level), merged), key_(key), parent_(std::move(parent)) {
    if (!merged) {
        catchAllLeaf_ = empty_tree();
        catch_raw_.store(catchAllLeaf_.get(), std::memory_order_release);
    }
}

std::shared_ptr<Node> Node::make(TreeLevel level, std::optional<std::int64_t> key,
                                 std::weak_ptr<const Node> parent) {
    switch (level) {
        case TreeLevel::Opening:
            return std::make_shared<OpeningEventNode>(key, std::move(parent));
        case TreeLevel::Closing:
            return std::make_shared<ClosingEventNode>(key, std::move(parent));
        case TreeLevel::EventType:
            return std::make_shared<TypeOfEventNode>(key, std::move(parent));
        case TreeLevel::Group:
            return std::make_shared<GroupForEventNode>(key, std::move(parent));
        case TreeLevel::Server:
            return std::make_shared<ServerForEventNode>(key, std::move(parent));
        case TreeLevel::Camera:
            return std::make_shared<CameraForEventNode>(key, std::move(parent));
        case TreeLevel::Duration:
            return std::make_shared<DurationNode>(key, std::move(parent));
        case TreeLevel::Leaf:
            break;
    }
    throw std::invalid_argument("a leaf is not a level node");
}

std::optional<std::int64_t> Node::GetDictKeyFromEvent(const RuleEvent& event) const {
    return level_key(level(), event);
}

NodePtr Node::lookup(std::optional<std::int64_t> key) const {
    return next(key)->shared_from_this();
}

const TreeNode* Node::resolve(std::optional<std::int64_t> key) const {
    // Only keys the index cannot hold come here on a node the builder filled.
    if (key)
        for (const auto& [k, sub] : branches_)
            if (k == *key) return sub.get();
    return catchAllLeaf_.get();
}

bool Node::holds(std::int64_t key) const {
    if (key != KeyIndex::NO_KEY) return index_.find(key) != nullptr;
    for (const auto& b : branches_)
        if (b.first == key) return true;
    return false;
}

void Node::for_each_held(const std::function<void(const TreeNode*)>& fn) const {
    for (const auto& b : branches_) fn(b.second.get());
    fn(catchAllLeaf_.get());
}

std::vector<std::int64_t> Node::keys() const {
    std::vector<std::int64_t> out;
    out.reserve(branches_.size());
    for (const auto& [k, _] : branches_) out.push_back(k);
    std::sort(out.begin(), out.end());
    return out;
}

void Node::set(std::int64_t key, NodePtr subtree) {
    if (merged()) throw std::logic_error("a merged node is never changed");
    const TreeNode* raw = subtree.get();
    auto it = std::find_if(branches_.begin(), branches_.end(),
                           [&](const auto& b) { return b.first == key; });
    if (it != branches_.end())
        it->second = std::move(subtree);
    else
        branches_.emplace_back(key, std::move(subtree));
    if (key != KeyIndex::NO_KEY) index_.put(key, raw);
}

void Node::set_catchAllLeaf(NodePtr subtree) {
    if (merged()) throw std::logic_error("a merged node is never changed");
    catchAllLeaf_ = subtree ? std::move(subtree) : empty_tree();
    catch_raw_.store(catchAllLeaf_.get(), std::memory_order_release);
}

// ---- key index ----

KeyIndex::~KeyIndex() {
    delete grown_;
}

void KeyIndex::place(Slot* slots, unsigned bits, std::int64_t key, const TreeNode* node) {
    const std::size_t mask = (std::size_t{1} << bits) - 1;
    for (std::size_t i = slot_of(key, bits);; i = (i + 1) & mask) {
        std::int64_t k = slots[i].key.load(std::memory_order_relaxed);
        if (k == key || k == NO_KEY) {
            // The subtree first, then the key: a reader that sees the key sees the subtree.
            slots[i].node.store(node, std::memory_order_release);
            if (k == NO_KEY) slots[i].key.store(key, std::memory_order_release);
            return;
        }
    }
}

void KeyIndex::put(std::int64_t key, const TreeNode* node) {
    Slot* current = slots_.load(std::memory_order_relaxed);
    const unsigned bits = bits_.load(std::memory_order_relaxed);
    if (find(key)) {
        place(current, bits, key, node);
        return;
    }
    // The node's own table may fill to three quarters: a miss reads its two lines either way.
    // A grown table stays at most half full, so that misses end soon.
    const std::size_t capacity = std::size_t{1} << bits;
    const std::size_t limit = grown_ ? capacity / 2 : capacity * 3 / 4;
    if (count_ + 1 > limit) {
        const unsigned wider = bits + 1;
        auto g = std::make_unique<Grown>();
        g->slots = std::make_unique<Slot[]>(std::size_t{1} << wider);
        for (std::size_t i = 0; i < capacity; ++i) {
            std::int64_t k = current[i].key.load(std::memory_order_relaxed);
            if (k != NO_KEY)
                place(g->slots.get(), wider, k, current[i].node.load(std::memory_order_relaxed));
        }
        place(g->slots.get(), wider, key, node);
        g->previous.reset(grown_);
        grown_ = g.release();
        // The table first, then its size (see find).
        slots_.store(grown_->slots.get(), std::memory_order_release);
        bits_.store(wider, std::memory_order_release);
    } else {
        place(current, bits, key, node);
    }
    ++count_;
}

// ---- the duration level ----

DurationSettings DurationSettings::current() {
    return {RULES_DURATION_NETWORK_TIME_COMPENSATION_IN_SECONDS(), EVENT_WINDOW_DURATION()};
}

DurationNode::DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
    : DurationNode(key, std::move(parent), DurationSettings::current()) {}

DurationNode::DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent,
                           const DurationSettings& settings)
    : Node(TreeLevel::Duration, key, std::move(parent), Kind::Duration), settings_(settings) {}

std::vector<std::int64_t> DurationNode::times() const {
    std::lock_guard lock(mu_);
    return times_;
}

void DurationNode::set(std::int64_t key, NodePtr subtree) {
    std::lock_guard lock(mu_);
    Node::set(key, std::move(subtree));
    times_.clear();
    lasts_for_.clear();
    lasted_for_.clear();
    for (const auto& [k, _] : branches_) {
        times_.push_back(k);
        if (auto d = try_decode_duration_operation_key(k)) {
            (d->first == DurationOperation::LastsForAtLeast ? lasts_for_ : lasted_for_)
                .emplace_back(d->second, k);
        }
    }
    std::sort(times_.begin(), times_.end());
    std::sort(lasts_for_.begin(), lasts_for_.end());
    std::sort(lasted_for_.begin(), lasted_for_.end());
}

DurationNode::Selection DurationNode::select_locked(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& by_seconds, double lower,
    bool lower_open, double upper) const {
    Selection out;
    auto first = by_seconds.begin();
    if (lower_open)
        first = std::partition_point(by_seconds.begin(), by_seconds.end(), [&](const auto& p) {
            return static_cast<double>(p.first) <= lower;
        });
    for (auto it = first; it != by_seconds.end() && static_cast<double>(it->first) <= upper; ++it) {
        out.keys.push_back(it->second);
        const TreeNode* sub = next(it->second);
        if (sub->kind() == Kind::Leaf) {
            const auto& e = static_cast<const Leaf&>(*sub).entries();
            out.entries.insert(out.entries.end(), e.begin(), e.end());
        }
    }
    return out;
}

DurationNode::Selection DurationNode::get_actions_for_duration_range(double lower,
                                                                     double upper) const {
    Selection out;
    {
        std::lock_guard lock(mu_);
        out = select_locked(lasts_for_, lower, true, upper);
    }
    auto log = rules_logger();
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Get actions for duration range: ({}, {}]", lower, upper);
        log->debug("Duration range operation keys: [{}]", fmt::join(out.keys, ", "));
    }
    return out;
}

DurationNode::Selection DurationNode::get_actions_for_duration_period(double duration) const {
    Selection out;
    {
        std::lock_guard lock(mu_);
        out = select_locked(lasted_for_, 0, false, duration);
    }
    auto log = rules_logger();
    if (log->should_log(spdlog::level::debug)) {
        log->debug("Get actions for duration period: {}", duration);
        log->debug("Duration period operation keys: [{}]", fmt::join(out.keys, ", "));
    }
    return out;
}

// ---- merging ----

namespace {

constexpr int DURATION_DEPTH = static_cast<int>(TreeLevel::Duration);

NodePtr merge_eager(const NodePtr& a, const NodePtr& b);

std::shared_ptr<Node> same_level_as(const Node& n) {
    if (n.kind() == TreeNode::Kind::Duration)
        return std::make_shared<DurationNode>(n.key(), n.parent(),
                                              static_cast<const DurationNode&>(n).settings());
    return Node::make(n.level(), n.key(), n.parent());
}

// Those entries of a leaf that carry the tag; null when none does.
NodePtr entries_tagged(const Leaf& leaf, std::int64_t tag) {
    std::vector<ActionEntry> picked;
    for (const auto& e : leaf.entries())
        if (e.unique_condition_key == tag) picked.push_back(e);
    if (picked.empty()) return nullptr;
    return std::make_shared<Leaf>(std::move(picked));
}

// `a` is a duration node and `other` a leaf: `other` does not constrain this level, so it is
// pushed into every branch and into the catch-all. A duration key takes only the entries of
// its own condition; the others are yielded at once through the catch-all.
NodePtr push_down(const Node& a, const NodePtr& other) {
    auto out = same_level_as(a);
    out->set_catchAllLeaf(merge_eager(a.catchAllLeaf(), other));
    for (const auto& [k, sub] : a.branches()) {
        NodePtr tagged = other->kind() == TreeNode::Kind::Leaf
                             ? entries_tagged(static_cast<const Leaf&>(*other), k)
                             : other;
        out->set(k, tagged ? merge_eager(sub, tagged) : sub);
    }
    return out;
}

// Two duration nodes: the union of the keys, the catch-alls merged. A duration node's catch-all
// is yielded by every walk that reaches the node whatever its keys, so a key held by one side
// keeps that side's subtree.
NodePtr union_of(const Node& a, const Node& b) {
    auto out = same_level_as(a);
    out->set_catchAllLeaf(merge_eager(a.catchAllLeaf(), b.catchAllLeaf()));
    for (const auto& [k, sub] : a.branches()) {
        const TreeNode* theirs = b.holds(k) ? b.next(k) : nullptr;
        out->set(k, theirs ? merge_eager(sub, theirs->shared_from_this()) : sub);
    }
    for (const auto& [k, sub] : b.branches())
        if (!a.holds(k)) out->set(k, sub);
    return out;
}

// The merge rules on trees no shallower than the duration level: leaves and duration nodes.
NodePtr merge_eager(const NodePtr& a, const NodePtr& b) {
    if (a->is_empty()) return b;
    if (b->is_empty()) return a;
    if (a->kind() == TreeNode::Kind::Leaf) {
        if (b->kind() != TreeNode::Kind::Leaf) return merge_eager(b, a);
        const auto& first = static_cast<const Leaf&>(*a).entries();
        const auto& more = static_cast<const Leaf&>(*b).entries();
        std::vector<ActionEntry> entries;
        entries.reserve(first.size() + more.size());
        // Stable: for equal places the receiving leaf's entries come first.
        std::merge(first.begin(), first.end(), more.begin(), more.end(),
                   std::back_inserter(entries), [](const ActionEntry& x, const ActionEntry& y) {
                       return x.rule_position < y.rule_position;
                   });
        return std::make_shared<Leaf>(std::move(entries));
    }
    if (a->depth() > b->depth()) return merge_eager(b, a);
    const auto& node = static_cast<const Node&>(*a);
    if (a->depth() < b->depth()) return push_down(node, b);
    return union_of(node, static_cast<const Node&>(*b));
}

// The merges that make a merged node, as a binary tree over its inputs: children before
// parents, the root last. An input step has second < 0 and names the input by `first`;
// a merge step names its receiving side by `first`. Each step merges as the merge rules say,
// so the receiving side of a step is the shallower one, and on equal depths the side that was
// receiving before.
struct MergeStep {
    std::int32_t first, second;
};

struct Shape {
    std::vector<NodePtr> inputs;
    std::vector<MergeStep> steps;
};

// The shape over the given subtrees of the inputs (null or empty: gone), with the steps of
// gone inputs left out and each step's receiving side chosen by the new depths.
Shape reshape(const std::vector<NodePtr>& views, const std::vector<MergeStep>& steps) {
    Shape out;
    out.inputs.reserve(views.size());
    out.steps.reserve(steps.size());
    std::vector<std::int32_t> at(steps.size(), -1);
    std::vector<int> depth(steps.size(), 0);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const MergeStep& st = steps[i];
        if (st.second < 0) {
            const NodePtr& v = views[st.first];
            if (!v || v->is_empty()) continue;
            out.inputs.push_back(v);
            out.steps.push_back({static_cast<std::int32_t>(out.inputs.size() - 1), -1});
            at[i] = static_cast<std::int32_t>(out.steps.size() - 1);
            depth[i] = v->depth();
            continue;
        }
        std::int32_t f = at[st.first], g = at[st.second];
        int df = depth[st.first], dg = depth[st.second];
        if (f < 0 || g < 0) {
            at[i] = f < 0 ? g : f;
            depth[i] = f < 0 ? dg : df;
            continue;
        }
        if (df > dg) std::swap(f, g);
        out.steps.push_back({f, g});
        at[i] = static_cast<std::int32_t>(out.steps.size() - 1);
        depth[i] = std::min(df, dg);
    }
    return out;
}

NodePtr make_merged(Shape shape);

// A node made by merging: the inputs (trees the builder made, leaves and duration nodes; never
// merged nodes themselves), at least one of them at this node's level, and the shape of the
// merges. A branch, the catch-all included, is the same merge over the inputs' subtrees for
// that key (an input deeper than this level stands for itself); it is worked out under the
// node's lock the first time it is asked for and kept, so later walks read it without a lock.
class MergedNode final : public Node {
  public:
    MergedNode(TreeLevel level, const Node& model, Shape shape)
        : Node(level, model.key(), model.parent(), Kind::Node, true), shape_(std::move(shape)) {}

    bool holds(std::int64_t key) const override {
        for (const auto& in : shape_.inputs)
            if (in->depth() == depth() && static_cast<const Node&>(*in).holds(key)) return true;
        return false;
    }

    std::vector<std::int64_t> keys() const override {
        std::vector<std::int64_t> out;
        for (const auto& in : shape_.inputs)
            if (in->depth() == depth()) {
                auto more = static_cast<const Node&>(*in).keys();
                out.insert(out.end(), more.begin(), more.end());
            }
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }

    void for_each_held(const std::function<void(const TreeNode*)>& fn) const override {
        std::lock_guard lock(mu_);
        for (const auto& in : shape_.inputs) fn(in.get());
        for (const auto& m : made_) fn(m.get());
        if (catchAllLeaf_) fn(catchAllLeaf_.get());
    }

  protected:
    // Keys no input holds are kept too (leading to the catch-all), so that the next walk with
    // such a key does not ask every input again.
    const TreeNode* resolve(std::optional<std::int64_t> key) const override {
        std::lock_guard lock(mu_);
        if (!key) return catch_all_locked();
        if (*key != KeyIndex::NO_KEY)
            if (const TreeNode* n = index_.find(*key)) return n;
        const TreeNode* raw;
        if (!holds(*key)) {
            raw = catch_all_locked();
        } else {
            std::vector<NodePtr> views;
            views.reserve(shape_.inputs.size());
            for (const auto& in : shape_.inputs)
                views.push_back(in->depth() == depth() ? static_cast<const Node&>(*in).lookup(*key)
                                                       : in);
            NodePtr sub = make_merged(reshape(views, shape_.steps));
            raw = sub.get();
            made_.push_back(std::move(sub));
        }
        if (*key != KeyIndex::NO_KEY) index_.put(*key, raw);
        return raw;
    }

  private:
    const TreeNode* catch_all_locked() const {
        if (const TreeNode* c = catch_raw_.load(std::memory_order_relaxed)) return c;
        std::vector<NodePtr> views;
        views.reserve(shape_.inputs.size());
        for (const auto& in : shape_.inputs)
            views.push_back(in->depth() == depth() ? static_cast<const Node&>(*in).catchAllLeaf()
                                                   : in);
        catchAllLeaf_ = make_merged(reshape(views, shape_.steps));
        catch_raw_.store(catchAllLeaf_.get(), std::memory_order_release);
        return catchAllLeaf_.get();
    }

  public:
    const Shape& shape() const { return shape_; }

  private:
    Shape shape_;
    mutable std::mutex mu_;
    mutable std::vector<NodePtr> made_;
};

// Adds a tree's inputs and merge steps to a shape: a merged node adds its own, any other tree
// itself.
void append_shape(Shape& to, const NodePtr& tree) {
    auto input_base = static_cast<std::int32_t>(to.inputs.size());
    auto step_base = static_cast<std::int32_t>(to.steps.size());
    const auto* merged =
        tree->kind() == TreeNode::Kind::Node && static_cast<const Node&>(*tree).merged()
            ? static_cast<const MergedNode*>(tree.get())
            : nullptr;
    if (!merged) {
        to.inputs.push_back(tree);
        to.steps.push_back({input_base, -1});
        return;
    }
    to.inputs.insert(to.inputs.end(), merged->shape().inputs.begin(), merged->shape().inputs.end());
    for (const MergeStep& st : merged->shape().steps)
        to.steps.push_back(st.second < 0 ? MergeStep{st.first + input_base, -1}
                                         : MergeStep{st.first + step_base, st.second + step_base});
}

// The tree a shape stands for: nothing, its one input, the inputs merged at once when none is
// shallower than the duration level, else a merged node of the shallowest input's level.
NodePtr make_merged(Shape shape) {
    if (shape.inputs.empty()) return empty_tree();
    if (shape.inputs.size() == 1) return shape.inputs.front();
    const NodePtr* shallowest = &shape.inputs.front();
    for (const auto& in : shape.inputs)
        if (in->depth() < (*shallowest)->depth()) shallowest = &in;
    if ((*shallowest)->depth() >= DURATION_DEPTH) {
        std::vector<NodePtr> made(shape.steps.size());
        for (std::size_t i = 0; i < shape.steps.size(); ++i) {
            const MergeStep& st = shape.steps[i];
            made[i] = st.second < 0 ? shape.inputs[st.first]
                                    : merge_eager(made[st.first], made[st.second]);
        }
        return made.back();
    }
    NodePtr model = *shallowest;
    const auto& node = static_cast<const Node&>(*model);
    return std::make_shared<MergedNode>(node.level(), node, std::move(shape));
}

}  // namespace

NodePtr Merge(const NodePtr& a_in, const NodePtr& b_in) {
    const NodePtr& a = a_in ? a_in : empty_tree();
    const NodePtr& b = b_in ? b_in : empty_tree();
    if (a->is_empty()) return b;
    if (b->is_empty()) return a;
    if (std::min(a->depth(), b->depth()) >= DURATION_DEPTH) return merge_eager(a, b);
    Shape raw;
    append_shape(raw, a);
    auto first = static_cast<std::int32_t>(raw.steps.size() - 1);
    append_shape(raw, b);
    raw.steps.push_back({first, static_cast<std::int32_t>(raw.steps.size() - 1)});
    return make_merged(reshape(raw.inputs, raw.steps));
}

std::size_t count_nodes(const NodePtr& tree) {
    std::unordered_set<const TreeNode*> seen;
    std::vector<const TreeNode*> todo{tree.get()};
    while (!todo.empty()) {
        const TreeNode* n = todo.back();
        todo.pop_back();
        if (!n || n->is_empty() || !seen.insert(n).second) continue;
        if (n->kind() == TreeNode::Kind::Node || n->kind() == TreeNode::Kind::Duration) {
            const auto& node = static_cast<const Node&>(*n);
            todo.push_back(node.catchAllLeaf().get());
            for (auto k : node.keys()) todo.push_back(node.next(k));
        }
    }
    return seen.size();
}

std::size_t count_held_nodes(const NodePtr& tree) {
    std::unordered_set<const TreeNode*> seen;
    std::vector<const TreeNode*> todo{tree.get()};
    while (!todo.empty()) {
        const TreeNode* n = todo.back();
        todo.pop_back();
        if (!n || n->is_empty() || !seen.insert(n).second) continue;
        if (n->kind() == TreeNode::Kind::Node || n->kind() == TreeNode::Kind::Duration)
            static_cast<const Node&>(*n).for_each_held(
                [&](const TreeNode* sub) { todo.push_back(sub); });
    }
    return seen.size();
}

}  // namespace kestrane::rules
