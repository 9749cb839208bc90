/*
 * Strips the event types listed as noisy from stored event conditions, all inside one atomic
 * block. Conditions that keep other types are rewritten during the scan, while a rule with a
 * condition left empty is just noted and deleted once the scan is over.
 */
#include "rules/noisy_events.hpp"

#include <set>
#include <string>

#include "camera/static_data.hpp"

namespace kestrane::rules {

NoisyEventsRemoved remove_noisy_events_from_rules(db::Database& d) {
    const auto& noisy = camera::NOISY_EVENT_TYPE_IDS();
    NoisyEventsRemoved out;
    // A set, so a rule with two emptied conditions is deleted and counted once.
    std::set<std::int64_t> rules_to_delete;
    db::Atomic a(d);
    for (auto& condition : db::objects<EventCondition>(d).all()) {
        if (!condition.eventType_id || condition.eventType_id->empty()) continue;
        std::set<std::int64_t> kept;
        bool had_noisy = false;
        for (auto id : condition.eventType_id_list()) {
            if (noisy.count(id))
                had_noisy = true;
            else
                kept.insert(id);
        }
        if (!had_noisy) continue;
        // Saving an empty list would widen the condition to any event, so nothing is saved here.
        if (kept.empty()) {
            rules_to_delete.insert(condition.rule_id);
            continue;
        }
        std::string list;
        for (auto id : kept) list += (list.empty() ? "" : ",") + std::to_string(id);
        condition.eventType_id = list;
        db::save(condition, {.update_fields = {"eventType_id"}}, d);
        ++out.conditions_changed;
    }
    for (auto id : rules_to_delete) {
        auto rule = db::objects<Rule>(d).filter("id", db::Value(id)).first();
        if (!rule) continue;
        db::remove(*rule, false, d);
        ++out.rules_deleted;
    }
    a.commit();
    return out;
}

}  // namespace kestrane::rules
