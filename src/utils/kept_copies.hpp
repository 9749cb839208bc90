// Copies of what this process read last, under text keys, for checking the next read against
// (never to answer in its place). Up to a bound: a new key at the bound drops every copy, so that
// on a site with many users the next read of each goes as it did before anything was kept.
//
// Safe across threads: every member takes the set's lock.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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
        std::lock_guard lock(mutex_);
        if (kept_.size() >= bound_ && !kept_.contains(key)) kept_.clear();
        kept_[key] = std::move(value);
    }
    void forget(const std::string& key) {
        std::lock_guard lock(mutex_);
        kept_.erase(key);
    }

  private:
    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, V> kept_;
};

}  // namespace kestrane::utils
