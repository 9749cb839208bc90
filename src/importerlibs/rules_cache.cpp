#include "importerlibs/rules_cache.hpp"

#include <fmt/format.h>

#include "importerlibs/sizes.hpp"
#include "rules/models.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;

std::shared_ptr<RulesAllowedChildrenCache> RulesCache::get_allowed_children_cache() {
    auto out = std::make_shared<RulesAllowedChildrenCache>();
    ServerCache& servers = siblings_.servers;
    for (const auto& server : servers.GetServers()) {
        out->group_id_to_server_ids_map_[server->group_id].insert(server->id);
        for (const auto& camera : servers.GetAllCamerasForServer(server->id)) {
            if (camera->removalDate) continue;
            out->server_id_to_camera_ids_map_[server->id].insert(camera->id);
            out->group_id_to_camera_ids_map_[server->group_id].insert(camera->id);
        }
    }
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

rules::NodePtr RulesCache::rebuild(const rules::ConditionTreeFunction& build) {
    auto list = _get_rules_list();
    if (!list) return rules::empty_tree();
    auto tree = run_query(runDbQuery_,
                          [&] { return rules::BuildRuleProcessorTree(*list, build, database()); });
    return tree ? *tree : rules::empty_tree();
}

rules::NodePtr RulesCache::get_decision_tree_cache() {
    if (sliding_due("decision_tree_cache", [this] { get_decision_tree_cache(); })) {
        auto tree = rebuild(rules::default_condition_tree());
        Lock lk(rules_lock_);
        decision_tree_ = std::move(tree);
    }
    Lock lk(rules_lock_);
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
    return camera_server_tree_;
}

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
            auto tree = _get_camera_server_rules_tree_cache();
            has_actions = tree && !tree->GetActions(event).empty();
        }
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
    const bool good = server && event->serverId();
    return answer(event, good, [&] {
        auto type = event->eventTypeRowId();
        return type && siblings_.server_events.IsAnyOfServerEventTypeOpen(server_id, {*type});
    });
}

void RulesCache::tick_work(std::int64_t) {
    Lock lk(rules_lock_);
    actions_memo_.clear();
}

void RulesCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("_actions_memo", [this] {
        Lock lk(rules_lock_);
        return utils::get_size(actions_memo_);
    });
}

}  // namespace kestrane::importerlibs
