#include "rules/decision_tree.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <unordered_set>

#include "rules/duration_keys.hpp"
#include "rules/duration_tracker.hpp"

namespace kestrane::rules {

// ---- walking ----

WalkResult::WalkResult(std::shared_ptr<const Leaf> leaf, std::shared_ptr<DurationTracker> tracker)
    : leaf_(std::move(leaf)), tracker_(std::move(tracker)) {}

const std::vector<ActionEntry>& WalkResult::entries() const {
    static const std::vector<ActionEntry> none;
    return leaf_ ? leaf_->entries() : none;
}

std::vector<WalkItem> WalkResult::items() const {
    std::vector<WalkItem> out(entries().begin(), entries().end());
    if (tracker_) out.emplace_back(tracker_);
    return out;
}

namespace {

std::shared_ptr<const Leaf> as_leaf(const TreeNode* n) {
    if (n->kind() != TreeNode::Kind::Leaf) return nullptr;
    return std::static_pointer_cast<const Leaf>(n->shared_from_this());
}

}  // namespace

WalkResult TreeNode::GetActions(const std::shared_ptr<RuleEvent>& event) const {
    const TreeNode* n = this;
    for (;;) {
        switch (n->kind()) {
            case Kind::Empty:
                return {};
            case Kind::Leaf:
                return {as_leaf(n), nullptr};
            case Kind::Node: {
                auto* node = static_cast<const Node*>(n);
                auto key = node->GetDictKeyFromEvent(*event);
                const TreeNode* next = node->catchAllLeaf().get();
                if (key) {
                    auto it = node->children().find(*key);
                    if (it != node->children().end()) next = it->second.get();
                }
                n = next;
                break;
            }
            case Kind::Duration: {
                // The catch-all of a duration node is deeper than it: a leaf or the empty tree.
                auto* d = static_cast<const DurationNode*>(n);
                return {as_leaf(d->catchAllLeaf().get()),
                        std::make_shared<DurationTracker>(
                            std::static_pointer_cast<const DurationNode>(d->shared_from_this()),
                            event)};
            }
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
           Kind kind)
    : TreeNode(kind, static_cast<int>(level)),
      key_(key),
      parent_(std::move(parent)),
      catchAllLeaf_(empty_tree()) {}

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
    switch (level()) {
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

NodePtr Node::lookup(std::optional<std::int64_t> key) const {
    if (key) {
        auto it = children_.find(*key);
        if (it != children_.end()) return it->second;
    }
    return catchAllLeaf_;
}

std::vector<std::int64_t> Node::keys() const {
    std::vector<std::int64_t> out;
    out.reserve(children_.size());
    for (const auto& [k, _] : children_) out.push_back(k);
    return out;
}

void Node::set(std::int64_t key, NodePtr subtree) {
    children_[key] = std::move(subtree);
}

// ---- the duration level ----

DurationNode::DurationNode(std::optional<std::int64_t> key, std::weak_ptr<const Node> parent)
    : Node(TreeLevel::Duration, key, std::move(parent), Kind::Duration) {}

std::vector<std::int64_t> DurationNode::times() const {
    std::lock_guard lock(mu_);
    return times_;
}

void DurationNode::set(std::int64_t key, NodePtr subtree) {
    std::lock_guard lock(mu_);
    children_[key] = std::move(subtree);
    times_.clear();
    lasts_for_.clear();
    lasted_for_.clear();
    for (const auto& [k, _] : children_) {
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
        auto sub = children_.find(it->second);
        if (sub != children_.end() && sub->second->kind() == Kind::Leaf) {
            const auto& e = static_cast<const Leaf&>(*sub->second).entries();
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

std::shared_ptr<Node> same_level_as(const Node& n) {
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

// `a` is a level node shallower than `other`: `other` does not constrain this level, so it is
// pushed into every branch and into the catch-all.
NodePtr push_down(const Node& a, const NodePtr& other) {
    auto out = same_level_as(a);
    out->set_catchAllLeaf(Merge(a.catchAllLeaf(), other));
    const bool duration = a.kind() == TreeNode::Kind::Duration;
    for (const auto& [k, sub] : a.children()) {
        if (duration && other->kind() == TreeNode::Kind::Leaf) {
            // A duration key takes only the entries of its own condition; the others are
            // yielded at once through the catch-all.
            auto tagged = entries_tagged(static_cast<const Leaf&>(*other), k);
            out->set(k, tagged ? Merge(sub, tagged) : sub);
        } else {
            out->set(k, Merge(sub, other));
        }
    }
    return out;
}

// Two nodes of one level: the union of the keys, the catch-alls merged. On the levels that read
// a key from the event, a key that only one side holds still meets the other side's catch-all:
// an event with that key reached that catch-all in the other tree, so it must reach it in the
// merged one too (otherwise the merge order would decide which rules an event meets). A duration
// node's catch-all is yielded by every walk that reaches the node whatever its keys, so there a
// key held by one side keeps that side's subtree.
NodePtr union_of(const Node& a, const Node& b) {
    auto out = same_level_as(a);
    out->set_catchAllLeaf(Merge(a.catchAllLeaf(), b.catchAllLeaf()));
    const bool duration = a.kind() == TreeNode::Kind::Duration;
    const NodePtr none = empty_tree();
    const NodePtr& a_rest = duration ? none : a.catchAllLeaf();
    const NodePtr& b_rest = duration ? none : b.catchAllLeaf();
    for (const auto& [k, sub] : a.children()) {
        auto it = b.children().find(k);
        out->set(k, Merge(sub, it != b.children().end() ? it->second : b_rest));
    }
    for (const auto& [k, sub] : b.children())
        if (!a.children().count(k)) out->set(k, Merge(a_rest, sub));
    return out;
}

}  // namespace

NodePtr Merge(const NodePtr& a_in, const NodePtr& b_in) {
    const NodePtr& a = a_in ? a_in : empty_tree();
    const NodePtr& b = b_in ? b_in : empty_tree();
    if (a->is_empty()) return b;
    if (b->is_empty()) return a;
    if (a->kind() == TreeNode::Kind::Leaf) {
        if (b->kind() != TreeNode::Kind::Leaf) return Merge(b, a);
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
    const auto& node = static_cast<const Node&>(*a);
    if (a->depth() > b->depth()) return Merge(b, a);
    if (a->depth() < b->depth()) return push_down(node, b);
    return union_of(node, static_cast<const Node&>(*b));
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
            for (const auto& [_, sub] : node.children()) todo.push_back(sub.get());
        }
    }
    return seen.size();
}

}  // namespace kestrane::rules
