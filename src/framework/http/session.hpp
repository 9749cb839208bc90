#pragma once
// Server-side sessions: the browser holds only a random key; the data (a JSON object) lives in a
// SessionStore, normally the database.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace soci {
class session;
}

namespace kestrane::framework::http {

using Clock = std::chrono::system_clock;

// A stored session with its expiry.
struct StoredSession {
    nlohmann::json data;
    Clock::time_point expires;
};

// Where session data is kept. Implementations are safe to call from many request threads at once.
class SessionStore {
  public:
    virtual ~SessionStore() = default;
    // The data stored under `key` when it is present and not expired, else nullopt.
    virtual std::optional<nlohmann::json> load(const std::string& key) = 0;
    // Like load, also telling when the session expires. Stores that cannot tell answer
    // Clock::time_point::max().
    virtual std::optional<StoredSession> load_entry(const std::string& key);
    // Stores (inserts or replaces) the data under `key` until `expires`.
    virtual void save(const std::string& key, const nlohmann::json& data,
                      Clock::time_point expires) = 0;
    // Removes `key`; a missing key is no error.
    virtual void erase(const std::string& key) = 0;
    // True when `key` is stored (expired or not).
    virtual bool exists(const std::string& key) = 0;
    // Removes every expired session; returns how many.
    virtual size_t clear_expired() = 0;
    // Removes every stored session (expired or not) whose data satisfies `match`; returns how
    // many. Unreadable rows are left alone.
    virtual size_t erase_if(const std::function<bool(const nlohmann::json&)>& match) = 0;
};

// Sessions in an SQL table (session_key, session_data, expire_date) reached through a connection
// provider that returns the calling thread's own connection. Works on SQLite, PostgreSQL,
// MySQL/MariaDB and SQL Server (ODBC).
class SqlSessionStore : public SessionStore {
  public:
    using Provider = std::function<soci::session&()>;
    explicit SqlSessionStore(Provider provider, std::string table = "kn_session");
    // Creates the table and its expiry index when missing.
    void create_table();
    std::optional<nlohmann::json> load(const std::string& key) override;
    std::optional<StoredSession> load_entry(const std::string& key) override;
    void save(const std::string& key, const nlohmann::json& data,
              Clock::time_point expires) override;
    void erase(const std::string& key) override;
    bool exists(const std::string& key) override;
    size_t clear_expired() override;
    size_t erase_if(const std::function<bool(const nlohmann::json&)>& match) override;

  private:
    Provider provider_;
    std::string table_;
};

struct SessionCacheOptions {
    // How long a row read from the store is served from memory. Other processes of the same site
    // may change a session behind our back; their change is seen once this window has passed.
    std::chrono::milliseconds ttl{1000};
    // At most this many sessions are held; the least recently read go first.
    size_t max_entries = 10000;
};

// A short-lived in-process cache in front of another store. Reads within the cache window are
// answered from memory; saves and erases go to the store first and then update the cache, so this
// process always sees its own changes at once. Session expiry is honoured on every read. Safe to
// call from many threads at once.
class CachingSessionStore : public SessionStore {
  public:
    explicit CachingSessionStore(std::shared_ptr<SessionStore> inner,
                                 SessionCacheOptions options = {});
    std::optional<nlohmann::json> load(const std::string& key) override;
    std::optional<StoredSession> load_entry(const std::string& key) override;
    void save(const std::string& key, const nlohmann::json& data,
              Clock::time_point expires) override;
    void erase(const std::string& key) override;
    bool exists(const std::string& key) override;
    size_t clear_expired() override;
    size_t erase_if(const std::function<bool(const nlohmann::json&)>& match) override;

    // Forgets everything cached (the store itself is untouched).
    void clear_cache();
    // Number of sessions held in memory.
    size_t cached() const;
    SessionStore& inner() { return *inner_; }

  private:
    struct Entry {
        std::shared_ptr<const nlohmann::json> data;
        Clock::time_point expires;  // the session's own expiry
        std::chrono::steady_clock::time_point fetched;
        std::list<std::string>::iterator lru;
    };
    void put_locked(const std::string& key, std::shared_ptr<const nlohmann::json> data,
                    Clock::time_point expires);
    void drop_locked(const std::string& key);

    std::shared_ptr<SessionStore> inner_;
    SessionCacheOptions options_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> lru_;  // most recently read first
    uint64_t writes_ = 0;         // bumped by every save and erase
};

// Returns a new random session key: 32 characters of [a-z0-9].
std::string new_session_key();
// True for text that can be a key made by new_session_key (8 to 40 of [a-z0-9]).
bool valid_session_key(const std::string& key);

// One request's session. Changes are written back by the session middleware when the response
// leaves. Not thread-safe (one request, one thread).
class Session {
  public:
    Session() = default;
    Session(std::string key, nlohmann::json data) : key_(std::move(key)), data_(std::move(data)) {}

    // The key the browser sent and the store knows, or empty for a session not yet stored.
    const std::string& key() const { return key_; }
    bool contains(const std::string& name) const { return data_.contains(name); }
    // The value under `name`, or `fallback`.
    nlohmann::json get(const std::string& name, nlohmann::json fallback = nullptr) const;
    void set(const std::string& name, nlohmann::json value);
    void erase(const std::string& name);
    // Removes the value under `name` and returns it (nullptr when absent).
    nlohmann::json pop(const std::string& name);
    bool empty() const { return data_.empty(); }
    const nlohmann::json& data() const { return data_; }

    // Keeps the data under a new key (the old one is removed from the store): done at login so
    // that a key known before login is worthless after it.
    void cycle_key();
    // Drops all data and the key (logout).
    void flush();

    bool modified() const { return modified_; }
    // The key that must be removed from the store when the response leaves, if any.
    const std::string& obsolete_key() const { return obsolete_key_; }
    // Called by the middleware after saving.
    void assign_key(std::string key) {
        key_ = std::move(key);
        modified_ = false;
        obsolete_key_.clear();
    }

  private:
    std::string key_;
    nlohmann::json data_ = nlohmann::json::object();
    bool modified_ = false;
    std::string obsolete_key_;
};

// A connection provider giving each calling thread its own connection to `connect` (a SOCI
// connection string such as "sqlite3://db=web.sqlite3"), opened on first use and kept while the
// provider lives. SQLite connections wait up to 5 s for another connection's lock.
std::function<soci::session&()> per_thread_sessions(const std::string& connect);

}  // namespace kestrane::framework::http
