// Clearing rules of the frequent camera event types (video motion, camera analytics, recording
// alarm), which make a rule fire on almost every recorder all day.
#pragma once

#include <cstddef>

#include "rules/models.hpp"

namespace kestrane::rules {

struct NoisyEventsRemoved {
    std::size_t conditions_changed = 0;
    std::size_t rules_deleted = 0;
};

// Drops the noisy camera event types from the type list of every rule event condition. A list
// that keeps other types is saved (in ascending id order); a condition whose list held only
// noisy types deletes its rule (the rule's own delete). A condition without a list (any event)
// is left alone.
NoisyEventsRemoved remove_noisy_events_from_rules(db::Database& d = db::Database::get());

}  // namespace kestrane::rules
