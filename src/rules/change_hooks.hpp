// How the rules module reports what a rule editor changed, without knowing who listens: the
// per-thread suppression of the link-row handlers, and the calls a rule editor makes around its
// wholesale rewrites. The module that raises administrative events fills the hooks at start-up;
// until then every call does nothing (and a snapshot is empty).
//
// The hooks are set once before serving and read afterwards; set_rule_change_hooks is not safe
// to call while requests run. The suppression flag belongs to the calling thread.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>

#include "rules/models.hpp"

namespace kestrane::rules {

// Opens a scope in which the link-row handlers of rules raise nothing on this thread. The
// previous value of the flag comes back when the scope ends (also by an exception), so an inner
// scope leaves an outer one in force. Not copyable.
class suppress_rule_signals {
  public:
    suppress_rule_signals();
    ~suppress_rule_signals();
    suppress_rule_signals(const suppress_rule_signals&) = delete;
    suppress_rule_signals& operator=(const suppress_rule_signals&) = delete;

  private:
    bool previous_;
};
// Whether a suppress_rule_signals scope is open on this thread.
bool rule_signals_suppressed();

// The calls a rule editor makes. An aspect snapshot is a JSON object of texts (condition
// aspects: events, when, groups, servers, cameras; action aspects: type, timing, users).
struct RuleChangeHooks {
    std::function<nlohmann::json(std::int64_t rule_id)> snapshot_rule_condition_aspects;
    std::function<nlohmann::json(std::int64_t rule_id)> snapshot_rule_action_aspects;
    std::function<void(const Rule&, const nlohmann::json& old_aspects,
                       const nlohmann::json& new_aspects)>
        fire_rule_condition_aspect_changes;
    std::function<void(const Rule&, const nlohmann::json& old_aspects,
                       const nlohmann::json& new_aspects)>
        fire_rule_action_aspect_changes;
    // The creation of a rule, called once its transaction has committed.
    std::function<void(const Rule&)> fire_rule_created;
};
// Replaces the hooks (an empty member: that call does nothing).
void set_rule_change_hooks(RuleChangeHooks hooks);
const RuleChangeHooks& rule_change_hooks();

// The calls themselves, each doing nothing while its hook is empty.
nlohmann::json snapshot_rule_condition_aspects(std::int64_t rule_id);
nlohmann::json snapshot_rule_action_aspects(std::int64_t rule_id);
void fire_rule_condition_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                        const nlohmann::json& new_aspects);
void fire_rule_action_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                     const nlohmann::json& new_aspects);
void fire_rule_created(const Rule& rule);

}  // namespace kestrane::rules
