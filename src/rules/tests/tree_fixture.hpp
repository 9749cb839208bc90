// Small helpers of the tree tests: distinct actions, an event with settable keys, a readable
// dump of a tree and the entries of a walk.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rules/decision_tree.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/models.hpp"

namespace kestrane::rules::testing {

// One action per id; the same id gives the same object, so entries compare by identity.
inline std::shared_ptr<const Action> act(std::int64_t id) {
    static std::map<std::int64_t, std::shared_ptr<const Action>> pool;
    auto& a = pool[id];
    if (!a) {
        auto made = std::make_shared<Action>();
        made->id = id;
        a = made;
    }
    return a;
}

inline std::vector<ActionEntry> entries(std::initializer_list<std::int64_t> ids,
                                        std::optional<std::int64_t> tag = std::nullopt) {
    std::vector<ActionEntry> out;
    for (auto id : ids) out.push_back({act(id), tag});
    return out;
}

inline NodePtr leaf(std::initializer_list<std::int64_t> ids,
                    std::optional<std::int64_t> tag = std::nullopt) {
    return std::make_shared<Leaf>(entries(ids, tag));
}

// A node of one level with the given branches and catch-all.
inline NodePtr node(TreeLevel level, std::vector<std::pair<std::int64_t, NodePtr>> branches,
                    NodePtr catch_all = nullptr) {
    auto n = Node::make(level);
    for (auto& [k, sub] : branches) n->set(k, sub);
    if (catch_all) n->set_catchAllLeaf(catch_all);
    return n;
}

struct TestEvent : RuleEvent {
    bool opening = true;
    std::optional<std::int64_t> type, type_row, group, server, camera;

    bool openingEvent() const override { return opening; }
    std::optional<std::int64_t> eventType_id() const override { return type; }
    std::optional<std::int64_t> eventTypeRowId() const override { return type_row; }
    std::optional<std::int64_t> groupId() const override { return group; }
    std::optional<std::int64_t> serverId() const override { return server; }
    std::optional<std::int64_t> cameraId() const override { return camera; }
};

inline std::shared_ptr<TestEvent> event(std::optional<std::int64_t> type,
                                        std::optional<std::int64_t> group,
                                        std::optional<std::int64_t> server,
                                        std::optional<std::int64_t> camera = std::nullopt,
                                        bool opening = true) {
    auto e = std::make_shared<TestEvent>();
    e->type = type;
    e->group = group;
    e->server = server;
    e->camera = camera;
    e->opening = opening;
    return e;
}

// The action ids of a walk's entries, sorted (entries counted with repetition), and the number
// of trackers.
struct Walked {
    std::vector<std::int64_t> ids;
    int trackers = 0;
    std::shared_ptr<const DurationNode> node;
};
inline Walked walk(const NodePtr& tree, const std::shared_ptr<RuleEvent>& e) {
    Walked w;
    for (const auto& item : tree->GetActions(e).items()) {
        if (auto* entry = std::get_if<ActionEntry>(&item)) {
            w.ids.push_back(entry->action->id);
        } else {
            ++w.trackers;
            w.node = std::get<std::shared_ptr<DurationTracker>>(item)->duration_node;
        }
    }
    std::sort(w.ids.begin(), w.ids.end());
    return w;
}

// The lines a sink of the "Rules" logger caught, as "<level> <message>" whatever the line
// format of the process.
inline std::vector<std::string> rules_messages(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        auto at = line.find(" [Rules] ");
        if (at == std::string::npos) {
            out.push_back(line);
            continue;
        }
        auto level_start = line.rfind(' ', at - 1);
        std::string level =
            line.substr(level_start == std::string::npos ? 0 : level_start + 1,
                        at - (level_start == std::string::npos ? 0 : level_start + 1));
        out.push_back(level + " " + line.substr(at + 9));
    }
    return out;
}

// A compact text form: levels as letters, branches sorted by key, "*" for the catch-all,
// leaves as their action ids (with ":tag" when tagged).
inline std::string dump(const NodePtr& t) {
    switch (t->kind()) {
        case TreeNode::Kind::Empty:
            return "-";
        case TreeNode::Kind::Leaf: {
            std::string s = "[";
            for (const auto& e : static_cast<const Leaf&>(*t).entries()) {
                if (s.size() > 1) s += ",";
                s += std::to_string(e.action->id);
                if (e.unique_condition_key) s += ":" + std::to_string(*e.unique_condition_key);
            }
            return s + "]";
        }
        default: {
            const auto& n = static_cast<const Node&>(*t);
            static const char* letters = "OCTGSCD";
            std::string s(1, letters[static_cast<int>(n.level())]);
            if (n.level() == TreeLevel::Camera) s = "K";
            s += "{";
            auto keys = n.keys();
            std::sort(keys.begin(), keys.end());
            for (auto k : keys) s += std::to_string(k) + ":" + dump(n.lookup(k)) + " ";
            return s + "*:" + dump(n.catchAllLeaf()) + "}";
        }
    }
}

}  // namespace kestrane::rules::testing
