// ShakeCache: the rule duration trackers of open events (shakeables), shaken whenever their
// recorder shows activity so that "lasts for" rules fire while the event is still open, and the
// one disconnect tracker per recorder, which the tick shakes because a disconnected recorder
// sends nothing.
//
// Safe across threads: the key map and the disconnect map each have their own reentrant lock.
// Shakes run under the key map's lock except in stop_all_shaking_but_disconnect_for_server.
//
// Built from its context and the two caches that say which servers are still served: this
// importer's servers and the dial-in servers waiting to be claimed.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "importerlibs/cache_base.hpp"
#include "importerlibs/listening_cache.hpp"
#include "importerlibs/server_cache.hpp"
#include "zqapi_events/row_stores.hpp"

namespace kestrane::importerlibs {

// What a duration tracker offers the cache. `key` is the unique key of the tracked event; for a
// camera event one of its elements is the camera's device guid.
class Shakeable {
  public:
    virtual ~Shakeable() = default;
    virtual void shake() = 0;
};
using ShakeablePtr = std::shared_ptr<Shakeable>;
// The unique key of an event: its elements, in order.
using ShakeKey = std::vector<std::int64_t>;

class ShakeCache : public CacheBase, public zqapi::events::ServerTrackers {
  public:
    ShakeCache(const CacheContext& context, const ServerCache& servers, ListeningCache& listening)
        : CacheBase(context), servers_(servers), listening_(listening) {}
    std::string class_name() const override { return "ShakeCache"; }
    void memory_members(MemoryMembers& out) const override;

    // Shakes every tracker of the server (not its disconnect tracker).
    void shake_the_cache(std::int64_t server_id) override;
    void start_shaking(std::int64_t server_id, const ShakeKey& key, ShakeablePtr shakeable);
    ShakeablePtr stop_shaking(std::int64_t server_id, const ShakeKey& key);
    void start_shaking_disconnect(std::int64_t server_id, ShakeablePtr shakeable);
    ShakeablePtr stop_shaking_disconnect(std::int64_t server_id);
    bool has_disconnect_shakeable_for_server(std::int64_t server_id) const;
    void shake_disconnect_for_server(std::int64_t server_id);
    // Removes every tracker of the server and shakes each once, outside the lock.
    void stop_all_shaking_but_disconnect_for_server(std::int64_t server_id) override;
    // Removes, without shaking, the trackers whose key holds the camera's device guid.
    void stop_shaking_for_camera(std::int64_t server_id, std::int64_t server_camera_id);

  protected:
    // When due: drops the disconnect trackers of servers no longer served and shakes the rest.
    void tick_work(std::int64_t importerId) override;

  private:
    const ServerCache& servers_;
    ListeningCache& listening_;
    mutable std::recursive_mutex shake_lock_;
    std::map<std::int64_t, std::map<ShakeKey, ShakeablePtr>> shakeCache_;
    mutable std::recursive_mutex disconnect_lock_;
    std::map<std::int64_t, ShakeablePtr> disconnect_shakeables_;
};

}  // namespace kestrane::importerlibs
