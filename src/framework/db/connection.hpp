// The connection layer: one SOCI session per thread and database, opened on first use and
// closed after it has been idle for the configured time (30 s unless told otherwise).
//
// Database is safe to share across threads. A Lease is used by the thread that took it only.
#pragma once

#include <spdlog/logger.h>

#include <soci/soci.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/db/dialect.hpp"
#include "framework/db/value.hpp"

namespace kestrane::framework::db {

// How to reach the database: the SOCI backend name ("sqlite3", "postgresql", "mysql", "odbc"),
// its connection string, and the engine whose dialect applies.
struct DatabaseConfig {
    std::string backend;
    std::string connection_string;
    Engine engine = Engine::SQLite;
    std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
};

// Reads a database named as "backend://connection" ("sqlite3://db=file", "postgresql://...").
// Throws std::invalid_argument when the name has no "://".
DatabaseConfig database_config_from_url(const std::string& url);

// Base of every error the data layer raises itself (database errors from SOCI pass as
// soci::soci_error).
class DatabaseError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Database {
    struct Slot;

  public:
    // Does not connect; the first Lease of each thread does.
    Database(DatabaseConfig config, std::shared_ptr<spdlog::logger> logger);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The process-wide database the model layer uses when none is given. Null until set.
    static void set_default(std::shared_ptr<Database> db);
    static std::shared_ptr<Database> default_database();
    // The default database; throws DatabaseError when none is set.
    static Database& get();

    const DatabaseConfig& config() const { return config_; }
    Engine engine() const { return config_.engine; }
    const Dialect& dialect() const { return *dialect_; }
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

    // Exclusive use of this thread's session while alive; nests on the same thread.
    class Lease {
      public:
        explicit Lease(Database& db);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        soci::session& session();
        // Runs a statement prepared once per session and kept (by its text and the kinds of
        // its values); returns its rows when `rows`. For statements run over and over.
        // A session keeps its 256 statements used last. They are dropped when it closes, and
        // prepared afresh after a schema change sent through the data layer (CREATE, ALTER,
        // DROP, TRUNCATE, RENAME) or a rolled-back transaction.
        std::vector<std::vector<Value>> run_prepared(const std::string& sql,
                                                     const std::vector<Value>& params, bool rows);
        std::vector<std::vector<Value>> query_prepared(const std::string& sql,
                                                       const std::vector<Value>& params);
        // The same, calling `fn` for each row (the vector is reused between calls). `fn` may
        // run further statements, the same one included.
        void for_each_prepared(const std::string& sql, const std::vector<Value>& params,
                               const std::function<void(const std::vector<Value>&)>& fn);

        // One query of a batch: its text, values and row callback.
        struct Batched {
            const std::string* sql;
            const std::vector<Value>* params;
            std::function<void(const std::vector<Value>&)> fn;
        };
        // Runs queries that depend on nothing of each other, as for_each_prepared would, and
        // calls their callbacks in order. On PostgreSQL, outside a transaction, the ones this
        // session keeps already go out together and their answers are read after them: one
        // wait on the database for all. The rest, and every query on other engines, run one
        // by one.
        void for_each_prepared_batch(const std::vector<Batched>& batch);

      private:
        // The rows of the queries of `batch` sent together, by position; the others empty.
        std::vector<std::optional<std::vector<std::vector<Value>>>> send_together(
            const std::vector<Batched>& batch);
        void run_kept(const std::string& sql, const std::vector<Value>& params, bool rows,
                      const std::function<void(const std::vector<Value>&)>& fn);
        void run_kept_once(const std::string& sql, const std::vector<Value>& params, bool rows,
                           const std::function<void(const std::vector<Value>&)>& fn);

      public:
        Database& database() { return db_; }
        // Drops this session's kept statements at their next use.
        void forget_prepared();
        // Transaction nesting depth of this thread's session.
        int& depth();
        // Callbacks run once the outermost transaction commits.
        std::vector<std::function<void()>>& on_commit();

      private:
        Database& db_;
        std::shared_ptr<Slot> slot_;
        int uncaught_;
    };

    // Closes this thread's session (not inside a transaction) so that the next use connects
    // again; for retry wrappers after a connection-class error.
    void discard_session();
    // True while this thread's session is inside a transaction block (Atomic). Opens nothing.
    bool in_transaction();
    // Closes the sessions that have been idle longer than the idle timeout and are not in use.
    // Runs by itself in the background; callable directly. Returns how many it closed.
    int close_idle();
    // Rolls back and closes every session that no thread is using at this moment, ignoring
    // failures (a connection lost with the server); the next use of each connects again.
    // Sessions in use are left to their threads. Returns how many it closed.
    int reset_sessions();
    // Number of sessions open now.
    int open_sessions() const;

    // Runs a statement with bound values. Returns the number of rows it changed.
    long long execute(const std::string& sql, const std::vector<Value>& params = {});
    // Runs a query with bound values and returns every row as values in column order.
    std::vector<std::vector<Value>> query(const std::string& sql,
                                          const std::vector<Value>& params = {});
    // Whether a table exists in the current database/schema. That a table exists is kept for
    // this database until the next schema change sent through the data layer by any thread of
    // the process (one inside a transaction counts again when that transaction ends), so
    // asking per request costs a statement only for a table that is missing or after such a
    // change. A table another process drops is seen after this process's next schema change.
    // Throws what the engine throws; a failed check keeps nothing.
    bool table_exists(const std::string& table);

  private:
    std::shared_ptr<Slot> slot_for_this_thread();
    void open(Slot& s);
    void reaper();

    DatabaseConfig config_;
    std::unique_ptr<Dialect> dialect_;
    std::shared_ptr<spdlog::logger> logger_;
    mutable std::mutex mutex_;
    std::map<std::thread::id, std::shared_ptr<Slot>> slots_;
    // Tables table_exists found, with the schema generation each was found at.
    std::map<std::string, std::uint64_t, std::less<>> tables_;
    std::condition_variable stop_cv_;
    bool stopping_ = false;
    std::thread reaper_;
};

// Binds values to a prepared SOCI statement and reads rows back as values. Used by the model
// layer and by migrations; exposed for callers that need raw SQL with bound values.
class BoundStatement {
  public:
    // Statements run once: SOCI sends them without a separate prepare round trip.
    BoundStatement(soci::session& s, std::string sql, std::vector<Value> params);
    long long execute();
    // Executes and collects every row.
    std::vector<std::vector<Value>> fetch_all();
    // Executes and calls `row` for each row (the vector is reused between calls).
    void for_each(const std::function<void(const std::vector<Value>&)>& row);

  private:
    void bind(const std::vector<Value>& params);
    soci::session& session_;
    std::string sql_;
    std::vector<Value> params_;
};

// The statement counter: statements this thread has sent through the data layer (queries and
// changes alike, each BoundStatement once; BEGIN/COMMIT and savepoints are not counted). Tests and
// benchmarks read differences of it; it never wraps in practice and never resets.
std::uint64_t statements_sent();
// The same count summed over every thread of the process.
std::uint64_t statements_sent_total();
// Counts one statement a caller sent on a SOCI session of its own (the HTTP session store), so
// that the counter sees every statement of a request.
void note_statement();

// Counts the statements the calling thread sends from construction on.
class StatementCounter {
  public:
    StatementCounter() : start_(statements_sent()) {}
    std::uint64_t count() const { return statements_sent() - start_; }
    void reset() { start_ = statements_sent(); }

  private:
    std::uint64_t start_;
};

// One statement the thread sent while a StatementLog was open: its text and how long it ran.
struct LoggedStatement {
    std::string sql;
    double seconds = 0;
};

// Records the statements (text and duration, failed ones included) that the calling thread
// sends through the data layer while the log lives; with logs nested, the innermost records.
// Safe only on the thread that made it.
class StatementLog {
  public:
    StatementLog();
    ~StatementLog();
    StatementLog(const StatementLog&) = delete;
    StatementLog& operator=(const StatementLog&) = delete;
    const std::vector<LoggedStatement>& statements() const { return statements_; }
    void clear() { statements_.clear(); }
    // Appends to the innermost open log of this thread; nothing when none is open.
    static void note(const std::string& sql, double seconds);
    static bool open_on_this_thread();

  private:
    StatementLog* outer_;
    std::vector<LoggedStatement> statements_;
};

// Reads one column of a soci::row as a Value.
Value row_value(const soci::row& r, std::size_t i);

// The transaction block: begins a transaction on this thread's session (a savepoint when one is
// open already) and commits when it ends normally; rolls back when it ends by an exception or
// when rollback() was called. Safe only on the thread that made it.
class Atomic {
  public:
    explicit Atomic(Database& db = Database::get());
    ~Atomic() noexcept(false);
    Atomic(const Atomic&) = delete;
    Atomic& operator=(const Atomic&) = delete;
    void commit();
    void rollback();
    Database::Lease& lease() { return lease_; }

  private:
    Database::Lease lease_;
    int level_;
    bool done_ = false;
    int uncaught_;
};

// Runs fn inside an Atomic block and returns its result.
template <class F>
auto atomic(F&& fn, Database& db = Database::get()) {
    Atomic a(db);
    if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        a.commit();
    } else {
        auto r = fn();
        a.commit();
        return r;
    }
}

// Registers fn to run after the outermost transaction commits (at once when none is open).
void on_commit(std::function<void()> fn, Database& db = Database::get());

}  // namespace kestrane::framework::db
