// Copies of what this process read last, under text keys, for checking the next read against
// (never to answer in its place). Up to a bound: a new key at the bound drops every copy, so that
// on a site with many users the next read of each goes as it did before anything was kept.
//
// Safe across threads: every member takes the set's lock. A large V is best kept behind a
// shared_ptr to const, so that `find` copies only the pointer under the lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace kestrane::utils {

template <class V>
class KeptCopies {
  public:
    explicit KeptCopies(std::size_t bound = 4096) : bound_(bound) {}
    KeptCopies(const KeptCopies&) = delete;
    KeptCopies& operator=(const KeptCopies&) = delete;

    std::optional<V> find(const std::string& key) const {
        std::lock_guard lock(mutex_);
        auto it = kept_.find(key);
        if (it == kept_.end()) return std::nullopt;
        return it->second;
    }
    void put(const std::string& key, V value) {
        // What the new copy replaces is let go after the lock: every request of the site's
        // threads passes through this lock, so it is held only to swap.
        std::unordered_map<std::string, V> dropped;
        {
            std::lock_guard lock(mutex_);
            if (kept_.size() >= bound_ && !kept_.contains(key)) dropped.swap(kept_);
            std::swap(kept_[key], value);
        }
    }
    void forget(const std::string& key) {
        std::optional<V> dropped;
        {
            std::lock_guard lock(mutex_);
            auto it = kept_.find(key);
            if (it == kept_.end()) return;
            dropped.emplace(std::move(it->second));
            kept_.erase(it);
        }
    }

  private:
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, V> kept_;
};

}  // namespace kestrane::utils
