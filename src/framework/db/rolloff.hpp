// The roll-off hooks of the models: what a model offers the daily roll-off of old rows. A model
// registers its hooks beside its metadata; the roll-off engine finds them for every model of
// the registry (roll_off_hooks).
//
// The hook table is filled while models register (usually once, at start-up) and read by the
// roll-off afterwards; both are safe across threads.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <optional>

#include "framework/db/connection.hpp"
#include "framework/db/model.hpp"
#include "framework/db/query.hpp"

namespace kestrane::framework::db {

struct RollOffHooks {
    using Logger = std::shared_ptr<spdlog::logger>;
    // get_roll_off_filter_args: the conditions selecting the rows old enough to go on the
    // drop-off date. A model that offers it is the root of a roll-off tree.
    std::function<Q(DateTime drop_off, const Logger&, Database&)> get_roll_off_filter_args;
    // get_constant_roll_off_filter_args: conditions that do not depend on the date; they replace
    // the date conditions on the same lookup.
    std::function<Q(Database&)> get_constant_roll_off_filter_args;
    // roll_off_data: the model's own roll-off work, run inside every batch transaction of its
    // rows; returns the number of rows it removed.
    std::function<long long(DateTime drop_off, const Logger&, Database&)> roll_off_data;
};

// Records the hooks of `meta` (replacing those recorded before).
void register_roll_off_hooks(const ModelMeta& meta, RollOffHooks hooks);

// The hooks of `meta`: those registered for it; otherwise, for a model whose removal mark is
// "removalDate", the soft-delete base's filter (get_roll_off_filter_args of query.hpp); otherwise
// nothing.
std::optional<RollOffHooks> roll_off_hooks(const ModelMeta& meta);

// NoRollOffFilterMixin as hooks: no date condition and, as the constant one, the rows up to the
// largest identifier present when the roll-off starts.
RollOffHooks no_roll_off_filter_hooks(const ModelMeta& meta);

}  // namespace kestrane::framework::db
