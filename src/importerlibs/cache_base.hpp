// The base of every importer sub-cache and the two chains that run through them.
//
// The sub-caches of one composite are linked in the composite's order. The tick chain passes
// UpdateCache on first and then does the sub-cache's own work, so the work runs from the last
// sub-cache back to the first; the join chain does its own work first and then passes on. The
// base's own steps are empty and end both chains.
//
// A sub-cache is made once by the composite from a CacheContext and the sibling sub-caches it
// calls, and lives as long as the composite; each guards its own maps with its own locks. No
// sub-cache holds one of its locks while it waits for the database where the polling thread
// takes that lock: loads are read outside the lock and swapped in under it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "importerlibs/cache_context.hpp"
#include "importerlibs/runner.hpp"
#include "server/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

// The members of a sub-cache that the memory profile lists: name and how to size it now.
using MemoryMembers = std::vector<std::pair<std::string, std::function<std::size_t()>>>;

class CacheBase {
  public:
    explicit CacheBase(const CacheContext& context);
    virtual ~CacheBase() = default;
    CacheBase(const CacheBase&) = delete;
    CacheBase& operator=(const CacheBase&) = delete;

    // The tick: passes the call along the chain first, then does this sub-cache's work.
    void UpdateCache(std::int64_t importerId);
    // The join of a dial-in recorder: this sub-cache's work first, then the rest of the chain.
    void add_server_to_this_importer(const server::Server& server);

    // The class name the sub-cache's log lines carry.
    virtual std::string class_name() const = 0;
    // Appends the members the memory profile sizes, in the order they were set up.
    virtual void memory_members(MemoryMembers&) const {}

    void set_next(CacheBase* next) { next_ = next; }

  protected:
    virtual void tick_work(std::int64_t /*importerId*/) {}
    virtual void join_work(const server::Server& /*server*/) {}

    // Tick expiry: under the composite's update lock, true (and the expiry advanced by the key's
    // period) when now is past the expiry of the settings key.
    bool non_sliding_due(const std::string& key);
    // Read expiry: a claimed reload (true, and the expiry advanced by the period of name +
    // "_update_frequency") when now is past the expiry of the sub-cache name. Of the threads
    // that find one expiry passed, only one is told to reload, and while a reader keeps the
    // claim no other is (a reload of a whole table may outlast the period); the others get
    // false and read what is held.
    SlidingReload sliding_due(const std::string& name);
    // The same, for a reader that may run on the polling thread: there, once the name has been
    // loaded, a due reload is handed to the refresher as `refresh` (which reads again, and so
    // reloads on that thread) and false is returned, so the caller answers from what it holds.
    SlidingReload sliding_due(const std::string& name, std::function<void()> refresh);

    db::Database& database() const { return *context_.database; }
    double now() const { return context_.expiry->now(); }
    NoticeSender& notices() const { return *context_.notices; }
    std::optional<std::int64_t> recorded_importer_id() const {
        return context_.importer_id ? context_.importer_id() : std::nullopt;
    }

    CacheContext context_;
    RunDbQuery runDbQuery_;
    utils::Logger logger_;

  private:
    CacheBase* next_ = nullptr;
};

}  // namespace kestrane::importerlibs
