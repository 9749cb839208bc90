/*
 * Builds two rule trees from the live rules and uses the reduced one to decide whether a recorder
 * event is worth passing on. Each tick empties the memo of answers and then refreshes the trees,
 * by period or because the change stamp moved. An event check first resolves the server and, for
 * camera events, the camera, writes the ids found onto the event, and then asks the memo, the tree
 * and finally the open events. Both trees come from the same rule list and differ only in the
 * condition function given to the builder.
 */
#include "importerlibs/rules_cache.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <stdexcept>

#include "importerlibs/sizes.hpp"
#include "rules/change_stamp.hpp"
#include "rules/models.hpp"
#include "settings/environment.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// `_KN_RULE_CHANGE_POLL_SECONDS`: seconds between two reads of the rules' change stamp.
double stamp_poll_seconds_from_environment() {
    constexpr double fallback = 2;
    const double seconds = settings::env_double("_KN_RULE_CHANGE_POLL_SECONDS", fallback);
    // Zero, a negative number and NaN all fail this test and give the fallback.
    return seconds > 0 ? seconds : fallback;
}

}  // namespace

// The siblings are held by reference, so the caches must outlive this object.
RulesCache::RulesCache(const CacheContext& context, Siblings siblings)
    : CacheBase(context),
      siblings_(siblings),
      stamp_poll_seconds_(stamp_poll_seconds_from_environment()) {}

std::shared_ptr<RulesAllowedChildrenCache> RulesCache::get_allowed_children_cache() {
    auto out = std::make_shared<RulesAllowedChildrenCache>();
    ServerCache& servers = siblings_.servers;
    for (const auto& server : servers.GetServers()) {
        out->group_id_to_server_ids_map_[server->group_id].insert(server->id);
        for (const auto& camera : servers.GetAllCamerasForServer(server->id)) {
            if (camera->removalDate) continue;
            // The camera maps get a key only on insertion, so a server without usable cameras
            // appears in its group's server set but has no entry here.
            out->server_id_to_camera_ids_map_[server->id].insert(camera->id);
            out->group_id_to_camera_ids_map_[server->group_id].insert(camera->id);
        }
    }
    // Stored as a pointer, not a copy: the group cache has to outlive the record and whatever
    // keeps it.
    out->group_cache_ = &siblings_.groups;
    return out;
}

std::optional<std::vector<rules::BuildableRule>> RulesCache::_get_rules_list() {
    auto allowed = get_allowed_children_cache();
    db::Database& d = database();
    auto live = run_query(
        runDbQuery_, [&] { return db::objects<rules::Rule>(d).live().order_by({"id"}).all(); });
    auto conditions = run_query(runDbQuery_, [&] {
        return db::objects<rules::EventCondition>(d)
            .filter("rule__removalDate__isnull", db::Value(true))
            .order_by({"id"})
            .all();
    });
    auto actions = run_query(runDbQuery_, [&] {
        return db::objects<rules::Action>(d)
            .filter("rule__removalDate__isnull", db::Value(true))
            .order_by({"id"})
            .all();
    });
    // Names only the first failed read in this order: if both the conditions and the rules failed,
    // the warning says "conditions".
    const char* missing = !conditions ? "conditions" : !actions ? "actions" : !live ? "rules" : "";
    if (*missing) {
        utils::warning(logger_, std::string("{class_name}: unable to query for ") + missing,
                       fmt::arg("class_name", class_name()));
        return std::nullopt;
    }
    return run_query(runDbQuery_, [&] {
        return rules::assemble_live_rules(*live, *conditions, *actions, allowed, d);
    });
}

// Takes no rules lock itself; the callers store the result. A failure yields the empty tree, which
// looks like having no rules, so a caller that must tell the two apart needs ok.
rules::NodePtr RulesCache::rebuild(const rules::ConditionTreeFunction& build, bool* ok) {
    auto list = _get_rules_list();
    std::optional<rules::NodePtr> tree;
    if (list)
        tree = run_query(runDbQuery_,
                         [&] { return rules::BuildRuleProcessorTree(*list, build, database()); });
    if (ok) *ok = tree.has_value();
    return tree ? *tree : rules::empty_tree();
}

bool RulesCache::reload_tree(const std::string& name, rules::NodePtr RulesCache::*tree,
                             const rules::ConditionTreeFunction& build, bool force) {
    if (!sliding_due(name)) {
        // A tree that is neither due nor forced counts as success, because nothing failed. A
        // forced rebuild ahead of its period is recorded with the expiry here, under the name the
        // getters also use.
        if (!force) return true;
        context_.expiry->set_sliding(name);
        context_.expiry->note_sliding_loaded(name);
    }
    bool ok = false;
    auto built = rebuild(build, &ok);
    Lock lk(rules_lock_);
    // Swaps in the result even when the read failed, so the empty tree then replaces the old one.
    this->*tree = std::move(built);
    // What the memo holds was answered by the tree just replaced.
    actions_memo_.clear();
    return ok;
}

void RulesCache::refresh_trees() {
    std::optional<std::int64_t> stamp;
    if (now() >= next_stamp_poll_) {
        // Set before the read, so a failed read also waits a full period: a poll at 100 with a
        // period of 2 allows the next at 102.
        next_stamp_poll_ = now() + stamp_poll_seconds_;
        auto read =
            run_query(runDbQuery_, [&] { return rules::read_rule_change_stamp(database()); });
        // The outer optional is empty when the query failed, the inner one when there is no stamp;
        // either way nothing counts as changed.
        if (read && *read) stamp = *read;
    }
    // The first stamp read also counts as a change, since seen_stamp_ is still empty, but it
    // neither reloads the users nor logs.
    const bool changed = stamp && stamp != seen_stamp_;
    if (changed && seen_stamp_ && siblings_.users) siblings_.users->reload();
    // Both trees are reloaded before either result is tested, so a failure of one does not skip
    // the other. The calls also run without a change, to serve the normal period.
    const bool decision_ok = reload_tree("decision_tree_cache", &RulesCache::decision_tree_,
                                         rules::default_condition_tree(), changed);
    const bool reduced_ok =
        reload_tree("camera_server_rules_tree_cache", &RulesCache::camera_server_tree_,
                    rules::camera_and_server_only_condition_tree(), changed);
    // With 5 seen and 6 read, a failed rebuild keeps 5, so the next poll finds 6 different again
    // and rebuilds both trees. As the stamp is read before the rules, a rule saved during the
    // rebuild shows up as a newer stamp later.
    if (!changed || !decision_ok || !reduced_ok) return;
    if (seen_stamp_)
        utils::info(logger_,
                    "{class_name}: the rules changed (stamp {old_stamp} to {new_stamp}); the rule "
                    "trees were rebuilt",
                    fmt::arg("class_name", class_name()), fmt::arg("old_stamp", *seen_stamp_),
                    fmt::arg("new_stamp", *stamp));
    seen_stamp_ = stamp;
}

rules::NodePtr RulesCache::get_decision_tree_cache() {
    if (sliding_due("decision_tree_cache", [this] { get_decision_tree_cache(); })) {
        auto tree = rebuild(rules::default_condition_tree());
        Lock lk(rules_lock_);
        decision_tree_ = std::move(tree);
    }
    Lock lk(rules_lock_);
    // Before the first build the pointer is null, and callers get the empty tree instead.
    return decision_tree_ ? decision_tree_ : rules::empty_tree();
}

rules::NodePtr RulesCache::_get_camera_server_rules_tree_cache() {
    if (sliding_due("camera_server_rules_tree_cache",
                    [this] { _get_camera_server_rules_tree_cache(); })) {
        auto tree = rebuild(rules::camera_and_server_only_condition_tree());
        Lock lk(rules_lock_);
        camera_server_tree_ = std::move(tree);
    }
    Lock lk(rules_lock_);
    // Unlike the full tree's getter, this one can return null, which answer() tests for.
    return camera_server_tree_;
}

// Expects the caller to hold rules_lock_, since it reads and writes the memo unlocked. good means
// that the event's server, and for a camera event its camera, was found.
bool RulesCache::answer(const std::shared_ptr<CacheRuleEvent>& event, bool good,
                        const std::function<bool()>& open_of_type) {
    const std::int64_t server_id = event->serverId().value_or(0);
    auto& per_server = actions_memo_[server_id];
    const std::string key = event->unique_key();
    bool has_actions;
    if (auto it = per_server.find(key); it != per_server.end()) {
        has_actions = it->second;
    } else {
        has_actions = false;
        if (good) {
            // The getter locks again, which needs the reentrant lock. per_server is used after it,
            // so nothing called here may clear actions_memo_ on this thread.
            auto tree = _get_camera_server_rules_tree_cache();
            has_actions = tree && !tree->GetActions(event).empty();
        }
        // An event that is not good is stored as false too, so its key stays without actions until
        // the memo is cleared.
        per_server[key] = has_actions;
    }
    if (has_actions) return true;
    // A type that no rule wants still passes while an event of it is open, so that the open
    // row can be closed; once it is closed the type is dropped again.
    return good && open_of_type();
}

bool RulesCache::does_camera_event_have_actions(const std::shared_ptr<CacheRuleEvent>& event) {
    Lock lk(rules_lock_);
    ServerCache& servers = siblings_.servers;
    const std::int64_t server_id = event->serverId().value_or(0);
    auto server = servers.GetServer(server_id);
    auto camera = servers.GetCamera(server_id, event->serverDeviceGuid());
    // Set before answer() runs, because the tree evaluates this same event. An unknown camera or
    // server clears the id.
    event->set_cameraId(camera ? std::optional<std::int64_t>(camera->id) : std::nullopt);
    event->set_groupId(server ? std::optional<std::int64_t>(server->group_id) : std::nullopt);
    const bool good = server && camera;
    return answer(event, good, [&] {
        auto type = event->eventTypeRowId();
        return type && siblings_.camera_events.IsAnyOfCameraEventTypeOpen(camera->id, {*type});
    });
}

bool RulesCache::does_server_event_have_actions(const std::shared_ptr<CacheRuleEvent>& event) {
    Lock lk(rules_lock_);
    const std::int64_t server_id = event->serverId().value_or(0);
    auto server = siblings_.servers.GetServer(server_id);
    event->set_groupId(server ? std::optional<std::int64_t>(server->group_id) : std::nullopt);
    // The event's own server id is tested too, because a missing one was looked up as 0.
    const bool good = server && event->serverId();
    return answer(event, good, [&] {
        auto type = event->eventTypeRowId();
        return type && siblings_.server_events.IsAnyOfServerEventTypeOpen(server_id, {*type});
    });
}

void RulesCache::tick_work(std::int64_t) {
    {
        // This scope ends before refresh_trees(), so that event checks need not wait for its
        // database reads.
        Lock lk(rules_lock_);
        actions_memo_.clear();
    }
    refresh_trees();
}

void RulesCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("_actions_memo", [this] {
        // Locks when the size is asked for, not when the entry is registered.
        Lock lk(rules_lock_);
        return utils::get_size(actions_memo_);
    });
}

}  // namespace kestrane::importerlibs
