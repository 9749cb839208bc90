/*
 * Makes and checks session keys, tracks the changes one request makes to its session, and keeps
 * session data in an SQL table, optionally behind an in-process cache. A Session only records what
 * happened (modified_, obsolete_key_); a store is written by its caller. CachingSessionStore
 * passes misses and all writes to the store it wraps and guards its map, its recency list and the
 * writes_ counter with one mutex. That mutex is not held during calls to the wrapped store, so
 * writes_ is what tells a load that its result may be outdated.
 */
#include "framework/http/session.hpp"

#include <memory>

#include <thread>

#include <mutex>

#include <map>

#include <openssl/rand.h>
#include <soci/soci.h>

#include "framework/db/connection.hpp"

#include <algorithm>
#include <ctime>
#include <stdexcept>
#include <vector>

namespace kestrane::framework::http {

// Draws 64 random bytes at a time and turns each accepted byte into one character. A second draw
// happens only when more than 32 of the 64 bytes are rejected. A failing random source throws, so
// no weaker key is handed out.
std::string new_session_key() {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char buf[64];
    std::string key;
    while (key.size() < 32) {
        if (RAND_bytes(buf, sizeof buf) != 1) throw std::runtime_error("random source failed");
        for (unsigned char b : buf) {
            // Bytes 0 to 251 give each of the 36 characters exactly 7 byte values: 251 % 36 = 35
            // is '9'. Letting 252 to 255 through would give 'a' to 'd' an eighth value.
            if (b >= 252) continue;  // 252 = 7 * 36: keeps the choice uniform
            key += alphabet[b % 36];
            if (key.size() == 32) break;
        }
    }
    return key;
}

// The upper bound of 40 is the width of the session_key column. The ranges are spelled out rather
// than left to isalnum, so the locale has no say and upper case is refused.
bool valid_session_key(const std::string& key) {
    return key.size() >= 8 && key.size() <= 40 && std::all_of(key.begin(), key.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
           });
}

nlohmann::json Session::get(const std::string& name, nlohmann::json fallback) const {
    auto it = data_.find(name);
    return it == data_.end() ? fallback : *it;
}

// Marks the session modified even when the new value equals the old one.
void Session::set(const std::string& name, nlohmann::json value) {
    data_[name] = std::move(value);
    modified_ = true;
}

// The count returned by the JSON erase is 0 for an absent name, so erasing nothing does not cause
// a write.
void Session::erase(const std::string& name) {
    if (data_.erase(name)) modified_ = true;
}

nlohmann::json Session::pop(const std::string& name) {
    auto it = data_.find(name);
    if (it == data_.end()) return nullptr;
    // The value is moved out before the erase, which destroys the element and invalidates the
    // iterator. A stored null comes back looking like an absent name, but it still marks the
    // session modified.
    nlohmann::json v = std::move(*it);
    data_.erase(it);
    modified_ = true;
    return v;
}

void Session::cycle_key() {
    // Only a non-empty key is remembered. After a second cycle_key, or a flush following it in the
    // same request, key_ is already empty and the first key stays the one to remove.
    if (!key_.empty()) obsolete_key_ = key_;
    key_.clear();
    modified_ = true;
}

void Session::flush() {
    if (!key_.empty()) obsolete_key_ = key_;
    key_.clear();
    // An empty object rather than null, so that lookups by name keep working on a flushed session.
    data_ = nlohmann::json::object();
    modified_ = true;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Converts to UTC calendar time in whole seconds, the form in which expire_date is written and
// compared. gmtime_r fills the caller's buffer, where gmtime would share one between threads.
std::tm to_tm(Clock::time_point t) {
    std::time_t tt = Clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    return tm;
}

}  // namespace

SqlSessionStore::SqlSessionStore(Provider provider, std::string table)
    : provider_(std::move(provider)), table_(std::move(table)) {
    // The table name is pasted into every statement, since SQL cannot bind an identifier as a
    // parameter; this check is what keeps it a plain name. The empty test is separate because
    // all_of is true for an empty range. A schema prefix such as "web.sessions" is refused for its
    // dot.
    if (table_.empty() || !std::all_of(table_.begin(), table_.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
        }))
        throw std::invalid_argument("session table name must be letters, digits and '_'");
}

// Can be run at each start, as every branch creates only what is missing. The index takes its name
// from the table: kn_session gives kn_session_expire_date. The three branches differ in how the
// backend can ask for "if missing".
void SqlSessionStore::create_table() {
    soci::session& s = provider_();
    const std::string backend = s.get_backend_name();
    std::string ts = "TIMESTAMP";
    std::string text = "TEXT";
    if (backend == "mysql") ts = "DATETIME", text = "LONGTEXT";
    if (backend == "odbc") ts = "DATETIME2", text = "NVARCHAR(MAX)";
    if (backend == "odbc") {
        s << "IF OBJECT_ID(N'" + table_ + "', N'U') IS NULL CREATE TABLE " + table_ +
                 " (session_key VARCHAR(40) NOT NULL PRIMARY KEY, session_data " + text +
                 " NOT NULL, expire_date " + ts + " NOT NULL)";
        s << "IF NOT EXISTS (SELECT 1 FROM sys.indexes WHERE name = N'" + table_ +
                 "_expire_date') CREATE INDEX " + table_ + "_expire_date ON " + table_ +
                 " (expire_date)";
        return;
    }
    s << "CREATE TABLE IF NOT EXISTS " + table_ +
             " (session_key VARCHAR(40) NOT NULL PRIMARY KEY, session_data " + text +
             " NOT NULL, expire_date " + ts + " NOT NULL)";
    if (backend == "mysql") {
        // MySQL before 8.0 has no CREATE INDEX IF NOT EXISTS; look the index up first.
        int n = 0;
        const std::string index = table_ + "_expire_date";
        s << "SELECT COUNT(*) FROM information_schema.statistics WHERE table_schema = DATABASE() "
             "AND table_name = :t AND index_name = :i",
            soci::use(table_), soci::use(index), soci::into(n);
        if (n == 0) s << "CREATE INDEX " + table_ + "_expire_date ON " + table_ + " (expire_date)";
        return;
    }
    s << "CREATE INDEX IF NOT EXISTS " + table_ + "_expire_date ON " + table_ + " (expire_date)";
}

// Default for stores that implement only load: with max() as the expiry, a cache in front limits
// such an entry by its ttl alone.
std::optional<StoredSession> SessionStore::load_entry(const std::string& key) {
    auto data = load(key);
    if (!data) return std::nullopt;
    return StoredSession{std::move(*data), Clock::time_point::max()};
}

std::optional<nlohmann::json> SqlSessionStore::load(const std::string& key) {
    auto e = load_entry(key);
    if (!e) return std::nullopt;
    return std::move(e->data);
}

std::optional<StoredSession> SqlSessionStore::load_entry(const std::string& key) {
    // A malformed key is answered without touching the database.
    if (!valid_session_key(key)) return std::nullopt;
    soci::session& s = provider_();
    std::string data;
    std::tm expires{};
    soci::indicator ind = soci::i_null, ind_exp = soci::i_null;
    std::tm now = to_tm(Clock::now());
    db::note_statement();
    s << "SELECT session_data, expire_date FROM " + table_ +
             " WHERE session_key = :k AND expire_date > :n",
        soci::use(key), soci::use(now), soci::into(data, ind), soci::into(expires, ind_exp);
    // got_data is false when no row matched, which covers both an unknown key and an expired one.
    // The indicators rule out a NULL in either column.
    if (!s.got_data() || ind != soci::i_ok || ind_exp != soci::i_ok) return std::nullopt;
    // The false argument makes parse return a discarded value on bad text instead of throwing.
    auto j = nlohmann::json::parse(data, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;  // unreadable row: start afresh
    // timegm reads the fields as UTC and so undoes to_tm; mktime would shift the expiry by the
    // server's time zone.
    return StoredSession{std::move(j), Clock::from_time_t(timegm(&expires))};
}

// Update first, insert when no row was hit, which needs no backend-specific upsert. If the insert
// fails, the second round updates the row that another request has put there. An insert failing
// for a lasting reason fails again in round two, and that error reaches the caller.
void SqlSessionStore::save(const std::string& key, const nlohmann::json& data,
                           Clock::time_point expires) {
    if (!valid_session_key(key)) throw std::invalid_argument("bad session key");
    soci::session& s = provider_();
    std::string text = data.dump();
    std::tm exp = to_tm(expires);
    for (int attempt = 0; attempt < 2; ++attempt) {
        db::note_statement();
        soci::statement up =
            (s.prepare << "UPDATE " + table_ +
                              " SET session_data = :d, expire_date = :e WHERE session_key = :k",
             soci::use(text), soci::use(exp), soci::use(key));
        up.execute(true);
        if (up.get_affected_rows() > 0) return;
        try {
            db::note_statement();
            s << "INSERT INTO " + table_ +
                     " (session_key, session_data, expire_date) VALUES (:k, :d, :e)",
                soci::use(key), soci::use(text), soci::use(exp);
            return;
        } catch (const soci::soci_error&) {
            // Another request inserted the same key between our UPDATE and INSERT: update it
            // instead.
            if (attempt == 1) throw;
        }
    }
}

void SqlSessionStore::erase(const std::string& key) {
    soci::session& s = provider_();
    db::note_statement();
    s << "DELETE FROM " + table_ + " WHERE session_key = :k", soci::use(key);
}

// Looks at the key alone, so an expired row not yet cleared still counts.
bool SqlSessionStore::exists(const std::string& key) {
    soci::session& s = provider_();
    int n = 0;
    db::note_statement();
    s << "SELECT COUNT(*) FROM " + table_ + " WHERE session_key = :k", soci::use(key),
        soci::into(n);
    return n > 0;
}

// Uses "<=" where load_entry asks for ">", so a row expiring exactly now is both refused and
// removed, with no gap between the two. The statement object is kept because the row count is read
// from it after execution.
size_t SqlSessionStore::clear_expired() {
    soci::session& s = provider_();
    std::tm now = to_tm(Clock::now());
    soci::statement st =
        (s.prepare << "DELETE FROM " + table_ + " WHERE expire_date <= :n", soci::use(now));
    st.execute(true);
    return static_cast<size_t>(st.get_affected_rows());
}

// Reads the whole table and runs match on each readable object in this process. The inner block
// ends the rowset, and with it the open query, before the first delete. The result counts the
// matching rows read.
size_t SqlSessionStore::erase_if(const std::function<bool(const nlohmann::json&)>& match) {
    soci::session& s = provider_();
    // Keys first, then the deletes: a statement still reading rows must not see them vanish.
    std::vector<std::string> doomed;
    {
        soci::rowset<soci::row> rows =
            (s.prepare << "SELECT session_key, session_data FROM " + table_);
        for (const auto& r : rows) {
            auto data = nlohmann::json::parse(r.get<std::string>(1), nullptr, false);
            if (data.is_discarded() || !data.is_object()) continue;
            if (match(data)) doomed.push_back(r.get<std::string>(0));
        }
    }
    for (const auto& key : doomed) erase(key);
    return doomed.size();
}

}  // namespace kestrane::framework::http

// ---------------------------------------------------------------------------------------------

namespace kestrane::framework::http {

CachingSessionStore::CachingSessionStore(std::shared_ptr<SessionStore> inner,
                                         SessionCacheOptions options)
    : inner_(std::move(inner)), options_(options) {
    if (!inner_) throw std::invalid_argument("CachingSessionStore needs a store");
    // At least one entry, so the bound that put_locked enforces can be met after it inserts.
    if (options_.max_entries == 0) options_.max_entries = 1;
}

// The caller must hold mutex_. The list node goes first, while the map entry that holds its
// iterator still exists; the two containers must hold the same keys.
void CachingSessionStore::drop_locked(const std::string& key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return;
    lru_.erase(it->second.lru);
    entries_.erase(it);
}

// The caller must hold mutex_. A known key is refreshed in place and moved to the front. For a new
// key, entries leave from the back until there is room: with max_entries 2 and the list B, A,
// adding C drops A and leaves C, B.
void CachingSessionStore::put_locked(const std::string& key,
                                     std::shared_ptr<const nlohmann::json> data,
                                     Clock::time_point expires) {
    auto now = std::chrono::steady_clock::now();
    auto it = entries_.find(key);
    if (it != entries_.end()) {
        it->second.data = std::move(data);
        it->second.expires = expires;
        it->second.fetched = now;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
        return;
    }
    while (entries_.size() >= options_.max_entries && !lru_.empty()) {
        entries_.erase(lru_.back());
        lru_.pop_back();
    }
    lru_.push_front(key);
    entries_.emplace(key, Entry{std::move(data), expires, now, lru_.begin()});
}

std::optional<StoredSession> CachingSessionStore::load_entry(const std::string& key) {
    if (!valid_session_key(key)) return std::nullopt;
    uint64_t seen;
    {
        // The session's data is copied after the lock, which every request of the site's
        // threads passes through: the entry holds it shared and never changes it.
        std::shared_ptr<const nlohmann::json> data;
        Clock::time_point expires;
        {
            std::lock_guard lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end()) {
                Entry& e = it->second;
                // Age is measured on the steady clock, so setting the system time does not stretch
                // the ttl; the session's expiry is wall-clock time. A hit does not renew fetched:
                // with the default 1000 ms, even a constantly read session is fetched again once
                // its copy is 1000 ms old.
                if (std::chrono::steady_clock::now() - e.fetched < options_.ttl &&
                    e.expires > Clock::now()) {
                    lru_.splice(lru_.begin(), lru_, e.lru);
                    data = e.data;
                    expires = e.expires;
                } else {
                    drop_locked(key);  // stale or expired: ask the store
                }
            }
            // Taken under the same lock as the miss. If writes_ has moved by the time the store
            // has answered, the row read may predate a save or erase, so it is returned but not
            // cached.
            seen = writes_;
        }
        if (data) return StoredSession{*data, expires};
    }
    auto loaded = inner_->load_entry(key);
    if (loaded) {
        std::lock_guard lock(mutex_);
        // A save or erase that ran meanwhile knows better than what we read.
        if (writes_ == seen)
            put_locked(key, std::make_shared<const nlohmann::json>(loaded->data), loaded->expires);
    }
    return loaded;
}

std::optional<nlohmann::json> CachingSessionStore::load(const std::string& key) {
    auto e = load_entry(key);
    if (!e) return std::nullopt;
    return std::move(e->data);
}

void CachingSessionStore::save(const std::string& key, const nlohmann::json& data,
                               Clock::time_point expires) {
    {
        // Dropping the entry before the store is written means a failing save leaves no cached
        // copy, and the next read asks the store. This first bump stops loads already under way
        // from caching the old row.
        std::lock_guard lock(mutex_);
        ++writes_;
        drop_locked(key);
    }
    inner_->save(key, data, expires);
    auto copy = std::make_shared<const nlohmann::json>(data);
    std::lock_guard lock(mutex_);
    // The second bump covers loads that began while the store was being written and may have read
    // the old row.
    ++writes_;
    put_locked(key, std::move(copy), expires);
}

void CachingSessionStore::erase(const std::string& key) {
    {
        std::lock_guard lock(mutex_);
        ++writes_;
        drop_locked(key);
    }
    inner_->erase(key);
    std::lock_guard lock(mutex_);
    ++writes_;
    // Dropped again because a load that ran between the two locked sections may have read the row
    // before it was deleted and cached it.
    drop_locked(key);
}

bool CachingSessionStore::exists(const std::string& key) {
    return inner_->exists(key);
}

// Entries are removed by their own expiry. One that a concurrent load puts back does no harm, as
// load_entry checks the expiry on each hit.
size_t CachingSessionStore::clear_expired() {
    size_t n = inner_->clear_expired();
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.expires <= now) {
            lru_.erase(it->second.lru);
            it = entries_.erase(it);
        } else {
            ++it;
        }
    }
    return n;
}

size_t CachingSessionStore::erase_if(const std::function<bool(const nlohmann::json&)>& match) {
    size_t n = inner_->erase_if(match);
    // The wrapped store reports how many sessions went but not which, so the whole cache is
    // emptied.
    clear_cache();
    return n;
}

void CachingSessionStore::clear_cache() {
    std::lock_guard lock(mutex_);
    // Without the bump, a load under way could put back an entry read before the clearing.
    ++writes_;
    entries_.clear();
    lru_.clear();
}

size_t CachingSessionStore::cached() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// The returned function and its copies share one Pool, which lives until the last copy is gone.
// Connections are keyed by thread id, and the lock is also held while a new one is opened, so
// other callers wait for that.
std::function<soci::session&()> per_thread_sessions(const std::string& connect) {
    struct Pool {
        std::string connect;
        std::mutex m;
        std::map<std::thread::id, std::unique_ptr<soci::session>> sessions;
    };
    auto pool = std::make_shared<Pool>();
    pool->connect = connect;
    return [pool]() -> soci::session& {
        std::lock_guard lock(pool->m);
        auto& s = pool->sessions[std::this_thread::get_id()];
        if (!s) {
            s = std::make_unique<soci::session>(pool->connect);
            if (s->get_backend_name() == "sqlite3") {
                // As the data layer's own connections: wait for the writer, and let readers
                // and the writer pass each other.
                *s << "PRAGMA busy_timeout = 10000";
                *s << "PRAGMA journal_mode = WAL";
            }
        }
        // The reference outlives the lock: the session is a heap object owned by the map, and
        // inserts by other threads do not move it.
        return *s;
    };
}

}  // namespace kestrane::framework::http
