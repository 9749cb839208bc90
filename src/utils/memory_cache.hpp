// A per-process memory cache: values under text keys, each with its own expiry, read against a
// clock that tests may replace. Named caches are shared by every user of the name within the
// process.
//
// Safe across threads: every member takes the cache's lock.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kestrane::utils {

class MemoryCache {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    MemoryCache() : clock_([] { return std::chrono::steady_clock::now(); }) {}
    MemoryCache(const MemoryCache&) = delete;
    MemoryCache& operator=(const MemoryCache&) = delete;

    // The named cache of the process, made empty on first use.
    static MemoryCache& named(const std::string& alias) {
        static std::mutex m;
        static std::map<std::string, std::unique_ptr<MemoryCache>> caches;
        std::lock_guard lock(m);
        auto& c = caches[alias];
        if (!c) c = std::make_unique<MemoryCache>();
        return *c;
    }

    // Replaces the clock entries are dated and read by (for tests).
    void set_clock(Clock clock) {
        std::lock_guard lock(m_);
        clock_ = std::move(clock);
    }

    // The value under `key` while it has not expired, else nothing (an expired entry is
    // dropped). Throws std::bad_any_cast when the stored value is not a T.
    template <class T>
    std::optional<T> get(const std::string& key) {
        std::lock_guard lock(m_);
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        if (clock_() >= it->second.expires) {
            entries_.erase(it);
            return std::nullopt;
        }
        return std::any_cast<T>(it->second.value);
    }

    // Stores `value` under `key` for `ttl` from now, replacing what was there.
    template <class T>
    void set(const std::string& key, T value, std::chrono::steady_clock::duration ttl) {
        std::lock_guard lock(m_);
        entries_[key] = Entry{std::any(std::move(value)), clock_() + ttl};
    }

    void erase(const std::string& key) {
        std::lock_guard lock(m_);
        entries_.erase(key);
    }

    void clear() {
        std::lock_guard lock(m_);
        entries_.clear();
    }

  private:
    struct Entry {
        std::any value;
        std::chrono::steady_clock::time_point expires;
    };
    std::mutex m_;
    Clock clock_;
    std::map<std::string, Entry> entries_;
};

}  // namespace kestrane::utils
