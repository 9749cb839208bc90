// The rules side of the importer cache: the decision tree that turns a recorder event into
// actions, the reduced tree that only says whether any rule covers an event, the per-tick memo
// of that answer, and the record of groups, servers and cameras a tree is built against.
//
// Thread safety: the trees and the memo are guarded by one reentrant rules lock, taken before
// the server cache's and the camera event cache's locks. A tree handed out is never changed;
// it is replaced whole. A tree that a reader finds due is built outside the lock and swapped in,
// so the polling thread's lookups never wait behind a rebuild.
//
// Currency: the tick (which the composite runs on its refresher thread) rebuilds both trees
// when their period has passed, whether or not events are read, and reads the rules' change
// stamp (rules/change_stamp.hpp) every `_KN_RULE_CHANGE_POLL_SECONDS` (default 2): when it
// differs from the stamp last seen, both trees are rebuilt at once, so that a rule saved
// anywhere reaches this importer within one poll period and one tick. A rebuild that could not
// read the rules leaves the stamp unseen, so the next poll tries again.
//
// Built from its context and the four caches a tree and an answer read: servers and cameras,
// the group tree, and the open server and camera events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "importerlibs/cache_base.hpp"
#include "importerlibs/event_cache.hpp"
#include "importerlibs/group_cache.hpp"
#include "importerlibs/server_cache.hpp"
#include "rules/decision_tree.hpp"
#include "rules/event_functions.hpp"
#include "rules/rule_processor.hpp"
#include "rules/tree_builder.hpp"

namespace kestrane::importerlibs {

// What the rules cache reads of a recorder event and sets on it: its server, its key (one value
// per recorder event, repeated by the events that continue it), the id of its fixed type row, for
// camera events the recorder's device id, and the group and camera the cache finds for it.
class CacheRuleEvent : public rules::RuleEvent {
  public:
    virtual std::string unique_key() const = 0;
    // The recorder's id of the event's camera (camera events only).
    virtual std::int32_t serverDeviceGuid() const { return 0; }
    virtual void set_groupId(std::optional<std::int64_t> group_id) = 0;
    virtual void set_cameraId(std::optional<std::int64_t> camera_id) = 0;
};

// The groups, servers and cameras that a rule tree is built over: the servers directly in each
// group, the cameras of those servers per group, the cameras of each server, and the source of
// group hierarchies. A plain record, read only while a tree is built.
class RulesAllowedChildrenCache : public rules::AllowedChildrenCache {
  public:
    rules::IdSetMap group_id_to_server_ids_map_;
    rules::IdSetMap group_id_to_camera_ids_map_;
    rules::IdSetMap server_id_to_camera_ids_map_;
    const rules::GroupDescendantSource* group_cache_ = nullptr;

    const rules::IdSetMap& group_id_to_server_ids_map() const override {
        return group_id_to_server_ids_map_;
    }
    const rules::IdSetMap& group_id_to_camera_ids_map() const override {
        return group_id_to_camera_ids_map_;
    }
    const rules::IdSetMap& server_id_to_camera_ids_map() const override {
        return server_id_to_camera_ids_map_;
    }
    const rules::GroupDescendantSource* group_cache() const override { return group_cache_; }
};

class RulesCache : public CacheBase, public rules::DecisionTreeSource {
  public:
    struct Siblings {
        ServerCache& servers;
        GroupHeirarchyCache& groups;
        ServerEventCache& server_events;
        CameraEventCache& camera_events;
        // Reloaded with the trees when the rules changed, so that the users a new rule names
        // are known to its first event.
        UserCache* users = nullptr;
    };
    RulesCache(const CacheContext& context, Siblings siblings);
    std::string class_name() const override { return "RulesCache"; }
    void memory_members(MemoryMembers& out) const override;

    // The full tree, rebuilt from the live rules when its period has passed (empty until built,
    // and for one period when the rules could not be read). The recorders' database functions
    // hand this cache to the rules engine as their decision tree.
    rules::NodePtr get_decision_tree_cache() override;
    // The allowed children of this importer's servers: each server in its group, each camera
    // without a removal date under its server and its server's group.
    std::shared_ptr<RulesAllowedChildrenCache> get_allowed_children_cache();

    // Whether a rule wants the event, or an event of its type is open for its camera (server)
    // so that this event may close it. Sets the event's group id (and camera id) first. The
    // tree's answer is kept for the event's key until the next tick; whether an event of the
    // type is open is looked up every time, so a closing that follows a passed opening within
    // one tick also passes.
    bool does_camera_event_have_actions(const std::shared_ptr<CacheRuleEvent>& event);
    bool does_server_event_have_actions(const std::shared_ptr<CacheRuleEvent>& event);

    // The live rules with their conditions, actions and allowed children; nothing (with a
    // warning) when a read gave no result.
    std::optional<std::vector<rules::BuildableRule>> _get_rules_list();
    // The reduced tree, rebuilt when its period has passed.
    rules::NodePtr _get_camera_server_rules_tree_cache();

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    // `ok` (when given) becomes false when the rules could not be read.
    rules::NodePtr rebuild(const rules::ConditionTreeFunction& build, bool* ok = nullptr);
    // The tick's part: the period's and the change stamp's rebuilds.
    void refresh_trees();
    // Rebuilds one tree when its period has passed or `force` is set; false when the rules
    // could not be read.
    bool reload_tree(const std::string& name, rules::NodePtr RulesCache::*tree,
                     const rules::ConditionTreeFunction& build, bool force);
    bool answer(const std::shared_ptr<CacheRuleEvent>& event, bool good,
                const std::function<bool()>& open_of_type);

    Siblings siblings_;
    mutable std::recursive_mutex rules_lock_;
    rules::NodePtr decision_tree_;
    rules::NodePtr camera_server_tree_;
    std::map<std::int64_t, std::map<std::string, bool>> actions_memo_;
    // The change stamp's poll period (seconds), the next poll (clock seconds) and the stamp the
    // trees were last rebuilt for; used by the tick only.
    double stamp_poll_seconds_;
    double next_stamp_poll_ = 0;
    std::optional<std::int64_t> seen_stamp_;
};

}  // namespace kestrane::importerlibs
