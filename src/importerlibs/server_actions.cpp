/*
 * Hands replies from the thread that produces them to the thread that waits for them, and keeps a
 * table of named functions for server actions. A reply is put under a request identifier, which
 * wakes the waiters, and is taken out once; replies that nobody takes stay until prune drops them
 * by age. The table has its own mutex, apart from the one in a response map.
 */
#include "importerlibs/server_actions.hpp"

#include <charconv>
#include <chrono>

namespace kestrane::importerlibs {

std::int64_t epoch_millis_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> request_identifier_time(const std::string& identifier) {
    auto pos = identifier.rfind('_');
    // The tail must be a whole number to its very end: "ab_12_1700" gives 1700, while "ab_" and
    // "ab_17x" give nothing.
    if (pos == std::string::npos || pos + 1 >= identifier.size()) return std::nullopt;
    const char* first = identifier.data() + pos + 1;
    const char* last = identifier.data() + identifier.size();
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

ResponseMap::ResponseMap(MillisClock clock) : clock_(clock ? std::move(clock) : epoch_millis_now) {}

void ResponseMap::put(const std::string& identifier, nlohmann::json reply) {
    {
        std::lock_guard lock(mutex_);
        entries_[identifier] = Entry{std::move(reply), clock_()};
    }
    // Waiters share one condition variable but look for different identifiers, so waking just one
    // could wake the wrong one.
    put_.notify_all();
}

std::optional<nlohmann::json> ResponseMap::take(const std::string& identifier) {
    return take(identifier, std::chrono::steady_clock::duration::zero());
}

std::optional<nlohmann::json> ResponseMap::take(const std::string& identifier,
                                                std::chrono::steady_clock::duration wait) {
    std::unique_lock lock(mutex_);
    auto it = entries_.end();
    // The predicate is tested before any waiting, so a zero wait is a plain lookup. The lock is
    // held again on return, which keeps the iterator valid.
    put_.wait_for(lock, wait, [&] {
        it = entries_.find(identifier);
        return it != entries_.end();
    });
    if (it == entries_.end()) return std::nullopt;
    nlohmann::json reply = std::move(it->second.reply);
    entries_.erase(it);
    return reply;
}

std::size_t ResponseMap::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t ResponseMap::prune(std::int64_t now_ms, std::int64_t max_age_ms) {
    std::lock_guard lock(mutex_);
    std::size_t removed = 0;
    for (auto it = entries_.begin(); it != entries_.end();) {
        std::int64_t born = request_identifier_time(it->first).value_or(it->second.stored_ms);
        if (now_ms - born > max_age_ms) {
            it = entries_.erase(it);
            ++removed;
        } else {
            ++it;
        }
    }
    return removed;
}

namespace {

std::mutex g_functions_mutex;
std::map<std::string, ServerActionFunction>& functions() {
    static std::map<std::string, ServerActionFunction> table;
    return table;
}

}  // namespace

void register_server_action_function(const std::string& name, ServerActionFunction fn) {
    std::lock_guard lock(g_functions_mutex);
    functions()[name] = std::move(fn);
}

void clear_server_action_functions() {
    std::lock_guard lock(g_functions_mutex);
    functions().clear();
}

std::optional<ServerActionFunction> server_action_function(const std::string& name) {
    std::lock_guard lock(g_functions_mutex);
    auto it = functions().find(name);
    // An empty function stored under the name counts as not installed.
    if (it == functions().end() || !it->second) return std::nullopt;
    return it->second;
}

}  // namespace kestrane::importerlibs
