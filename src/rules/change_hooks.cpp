#include "rules/change_hooks.hpp"

namespace kestrane::rules {

namespace {
thread_local bool suppressed = false;
RuleChangeHooks& hooks() {
    static RuleChangeHooks h;
    return h;
}
}  // namespace

suppress_rule_signals::suppress_rule_signals() : previous_(suppressed) {
    suppressed = true;
}
suppress_rule_signals::~suppress_rule_signals() {
    suppressed = previous_;
}
bool rule_signals_suppressed() {
    return suppressed;
}

void set_rule_change_hooks(RuleChangeHooks h) {
    hooks() = std::move(h);
}
const RuleChangeHooks& rule_change_hooks() {
    return hooks();
}

nlohmann::json snapshot_rule_condition_aspects(std::int64_t rule_id) {
    const auto& fn = hooks().snapshot_rule_condition_aspects;
    return fn ? fn(rule_id) : nlohmann::json::object();
}
nlohmann::json snapshot_rule_action_aspects(std::int64_t rule_id) {
    const auto& fn = hooks().snapshot_rule_action_aspects;
    return fn ? fn(rule_id) : nlohmann::json::object();
}
void fire_rule_condition_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                        const nlohmann::json& new_aspects) {
    if (const auto& fn = hooks().fire_rule_condition_aspect_changes)
        fn(rule, old_aspects, new_aspects);
}
void fire_rule_action_aspect_changes(const Rule& rule, const nlohmann::json& old_aspects,
                                     const nlohmann::json& new_aspects) {
    if (const auto& fn = hooks().fire_rule_action_aspect_changes)
        fn(rule, old_aspects, new_aspects);
}
void fire_rule_created(const Rule& rule) {
    if (const auto& fn = hooks().fire_rule_created) fn(rule);
}

}  // namespace kestrane::rules
