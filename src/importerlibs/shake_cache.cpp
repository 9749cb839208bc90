/*
 * Keeps two sets of trackers per server: those of open events, found by server and event key, and
 * a single disconnect tracker. Callers register a tracker, have it shaken while it is held, and
 * get it back or drop it when they stop it. The tick looks after the disconnect trackers alone,
 * shaking or dropping each according to whether its server is still served. Each set has its own
 * lock, and no method here takes one while it holds the other.
 */
#include "importerlibs/shake_cache.hpp"

#include <algorithm>
#include <set>

#include "utils/sizes.hpp"

namespace kestrane::importerlibs {

namespace {
using Lock = std::lock_guard<std::recursive_mutex>;
}

void ShakeCache::shake_the_cache(std::int64_t server_id) {
    Lock lk(shake_lock_);
    auto it = shakeCache_.find(server_id);
    if (it == shakeCache_.end()) return;
    // A shake may start or stop trackers of this server; shake what was there when it began.
    std::vector<ShakeablePtr> shakeables;
    // The copied shared pointers also keep a tracker alive until its turn when an earlier shake
    // has stopped it; it is then still shaken once.
    for (const auto& [key, s] : it->second) shakeables.push_back(s);
    for (const auto& s : shakeables) s->shake();
}

void ShakeCache::start_shaking(std::int64_t server_id, const ShakeKey& key,
                               ShakeablePtr shakeable) {
    Lock lk(shake_lock_);
    // Creates the server's map on first use; a tracker already held under the same key is replaced
    // without a shake.
    shakeCache_[server_id][key] = std::move(shakeable);
}

ShakeablePtr ShakeCache::stop_shaking(std::int64_t server_id, const ShakeKey& key) {
    Lock lk(shake_lock_);
    auto it = shakeCache_.find(server_id);
    if (it == shakeCache_.end()) return nullptr;
    auto found = it->second.find(key);
    if (found == it->second.end()) return nullptr;
    // Moved out before the erase, which destroys the map's own pointer; the caller now holds what
    // the cache held.
    ShakeablePtr out = std::move(found->second);
    it->second.erase(found);
    return out;
}

void ShakeCache::start_shaking_disconnect(std::int64_t server_id, ShakeablePtr shakeable) {
    Lock lk(disconnect_lock_);
    disconnect_shakeables_[server_id] = std::move(shakeable);
}

ShakeablePtr ShakeCache::stop_shaking_disconnect(std::int64_t server_id) {
    Lock lk(disconnect_lock_);
    auto it = disconnect_shakeables_.find(server_id);
    if (it == disconnect_shakeables_.end()) return nullptr;
    ShakeablePtr out = std::move(it->second);
    disconnect_shakeables_.erase(it);
    return out;
}

bool ShakeCache::has_disconnect_shakeable_for_server(std::int64_t server_id) const {
    Lock lk(disconnect_lock_);
    return disconnect_shakeables_.count(server_id) > 0;
}

void ShakeCache::shake_disconnect_for_server(std::int64_t server_id) {
    Lock lk(disconnect_lock_);
    auto it = disconnect_shakeables_.find(server_id);
    if (it != disconnect_shakeables_.end() && it->second) it->second->shake();
}

void ShakeCache::stop_all_shaking_but_disconnect_for_server(std::int64_t server_id) {
    std::map<ShakeKey, ShakeablePtr> removed;
    {
        Lock lk(shake_lock_);
        auto it = shakeCache_.find(server_id);
        if (it == shakeCache_.end()) return;
        // Taking the whole map leaves the server with no entry, so a shake that stops its own key
        // gets nullptr and one that starts a tracker fills a new map.
        removed = std::move(it->second);
        shakeCache_.erase(it);
    }
    for (const auto& [key, s] : removed)
        if (s) s->shake();
}

void ShakeCache::stop_shaking_for_camera(std::int64_t server_id, std::int64_t server_camera_id) {
    Lock lk(shake_lock_);
    auto it = shakeCache_.find(server_id);
    if (it == shakeCache_.end()) return;
    // A match at any position removes the entry: for camera 12, key {5, 12} goes and {5, 13}
    // stays.
    std::erase_if(it->second, [&](const auto& entry) {
        const ShakeKey& key = entry.first;
        return std::find(key.begin(), key.end(), server_camera_id) != key.end();
    });
}

void ShakeCache::tick_work(std::int64_t) {
    if (!non_sliding_due("shake_cache_update_frequency")) return;
    std::vector<std::int64_t> ids;
    {
        // Only the ids are copied under the lock, so it is free while the other two caches are
        // asked.
        Lock lk(disconnect_lock_);
        for (const auto& [id, s] : disconnect_shakeables_) ids.push_back(id);
    }
    if (ids.empty()) return;
    // Served means in either cache. With trackers for 1, 2 and 3, server 1 in the map and 2
    // listening, 1 and 2 are shaken and 3 is dropped unshaken.
    std::set<std::int64_t> served;
    for (auto id : servers_._get_server_ids_no_update_check()) served.insert(id);
    for (auto id : listening_.get_all_server_ids_listening()) served.insert(id);
    for (auto id : ids) {
        if (served.count(id))
            shake_disconnect_for_server(id);
        else
            stop_shaking_disconnect(id);
    }
}

void ShakeCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("shakeCache", [this] {
        Lock lk(shake_lock_);
        return utils::get_size(shakeCache_);
    });
    out.emplace_back("_disconnect_shake_cache", [this] {
        Lock lk(disconnect_lock_);
        return utils::get_size(disconnect_shakeables_);
    });
}

}  // namespace kestrane::importerlibs
