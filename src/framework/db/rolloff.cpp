/*
 * Keeps one process-wide map from a model's metadata to its hooks, behind a reader-writer lock. A
 * lookup prefers the map's entry and builds a default only when there is none.
 */
#include "framework/db/rolloff.hpp"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace kestrane::framework::db {

namespace {

struct HookTable {
    std::shared_mutex m;
    // Keyed by address: an equal copy of the metadata finds nothing.
    std::map<const ModelMeta*, RollOffHooks> hooks;
};

HookTable& table() {
    // Built on the first call, so a registration made during static initialisation finds the table
    // ready.
    static HookTable t;
    return t;
}

}  // namespace

void register_roll_off_hooks(const ModelMeta& meta, RollOffHooks hooks) {
    HookTable& t = table();
    std::unique_lock lk(t.m);
    t.hooks[&meta] = std::move(hooks);
}

std::optional<RollOffHooks> roll_off_hooks(const ModelMeta& meta) {
    {
        HookTable& t = table();
        std::shared_lock lk(t.m);
        auto it = t.hooks.find(&meta);
        if (it != t.hooks.end()) return it->second;
    }
    if (meta.soft_delete_field == "removalDate") {
        RollOffHooks h;
        h.get_roll_off_filter_args = [](DateTime drop_off, const RollOffHooks::Logger& logger,
                                        Database&) {
            return get_roll_off_filter_args(drop_off, logger);
        };
        return h;
    }
    return std::nullopt;
}

RollOffHooks no_roll_off_filter_hooks(const ModelMeta& meta) {
    RollOffHooks h;
    h.get_roll_off_filter_args = [](DateTime, const RollOffHooks::Logger&, Database&) {
        return Q();
    };
    // The lambda keeps a reference to meta, so the metadata must outlive the returned hooks.
    h.get_constant_roll_off_filter_args = [&meta](Database& d) {
        return no_roll_off_filter_args(meta, d);
    };
    return h;
}

}  // namespace kestrane::framework::db
