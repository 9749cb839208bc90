// Rule change events: the aspect snapshots a rule editor takes around its wholesale rewrites,
// the events it raises from them, and the record handlers of single-row edits of rules,
// conditions, actions and their link rows (which a suppress_rule_signals scope silences).
//
// Everything runs in the calling thread. The snapshot builders read the database outside the
// raising guard: their failures reach the caller.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>

#include "rules/models.hpp"

namespace kestrane::admin_events {

// {"events", "when", "groups", "servers", "cameras"}: each the distinct values over the rule's
// conditions, sorted and joined with ", "; "(none)" / "(any)" when there are none.
nlohmann::json snapshot_rule_condition_aspects(std::int64_t rule_id);
// {"type", "timing", "users"}, "(none)" when empty.
nlohmann::json snapshot_rule_action_aspects(std::int64_t rule_id);
// One RULE_CONDITION_MODIFIED (RULE_ACTION_MODIFIED) per aspect whose text changed, in aspect
// order, with the rule as source.
void fire_rule_condition_aspect_changes(const rules::Rule& rule, const nlohmann::json& old_aspects,
                                        const nlohmann::json& new_aspects);
void fire_rule_action_aspect_changes(const rules::Rule& rule, const nlohmann::json& old_aspects,
                                     const nlohmann::json& new_aspects);
// RULE_CREATED with the nine members owner, events, when, groups, servers, cameras,
// action_type, action_timing, action_users.
void fire_rule_created(const rules::Rule& rule);

// Registers the record handlers and fills the rules module's rule-change hooks (called by the
// start-up step once).
void setup_rule_event_signals();

}  // namespace kestrane::admin_events
