// The importer's database query runner: a callable that runs a zero-argument database operation
// with the runtime's retries and reports whether the operation gave a result.
//
// A runner is a value; copies share nothing but the database. Safe from any thread, each call
// runs on the caller's own connection.
//
// The thread that serves the recorder library marks itself with NeverWaitsForDatabase: there a
// runner makes a single attempt (a retry's back-off would stall every recorder's heartbeat),
// and the cache hands its reloads and its tick to a thread of its own instead of running them.
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "database/database_runner.hpp"
#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

namespace db = kestrane::framework::db;

// Runs the operation; true when it ran to its end, false when the retrying layer swallowed a
// "did not affect any rows" save and so gave no result. Raises when the operation fails for good.
using RunDbQuery = std::function<bool(const std::function<void()>&)>;

// RunDatabaseQuery over `database`, asking `keep_trying` before every attempt (empty: always);
// a single attempt while the calling thread's session is inside a transaction.
RunDbQuery make_run_db_query(db::Database& database, std::function<bool()> keep_trying = {},
                             utils::Logger logger = nullptr);

// Runs the operation once, directly, with no retry: the runner of the reads that must fail fast.
RunDbQuery direct_db_query();

// While a guard lives, a runner called on the thread that made it makes a single attempt, and a
// failed attempt drops the thread's session so that its next call connects anew (outside a
// transaction, whose owner does that). Work on such a thread is tried again later by whoever
// asks for it again, never waited for. Guards nest; each thread has its own mark.
class SingleDatabaseAttempt {
  public:
    SingleDatabaseAttempt();
    ~SingleDatabaseAttempt();
    SingleDatabaseAttempt(const SingleDatabaseAttempt&) = delete;
    SingleDatabaseAttempt& operator=(const SingleDatabaseAttempt&) = delete;
};
bool this_thread_makes_single_database_attempts();

// While a guard lives, the cache hands the reloads the thread that made it finds due to a
// thread of its own and answers from what it holds, as for a thread that never waits for the
// database; the thread's own database work keeps its retries. For a thread that holds something
// else up while it waits (a recorder read beside the poll step). Guards nest; each thread has its
// own mark.
class HandsReloadsOn {
  public:
    HandsReloadsOn();
    ~HandsReloadsOn();
    HandsReloadsOn(const HandsReloadsOn&) = delete;
    HandsReloadsOn& operator=(const HandsReloadsOn&) = delete;
};
// Whether the calling thread holds a HandsReloadsOn guard (NeverWaitsForDatabase holds one).
bool this_thread_hands_reloads_on();

// While a guard lives, the thread that made it counts as one that never waits for the database:
// its runner calls make a single attempt (as above), and the cache hands its database work to a
// thread of its own. Guards nest; each thread has its own mark.
class NeverWaitsForDatabase {
  public:
    NeverWaitsForDatabase();
    ~NeverWaitsForDatabase();
    NeverWaitsForDatabase(const NeverWaitsForDatabase&) = delete;
    NeverWaitsForDatabase& operator=(const NeverWaitsForDatabase&) = delete;

  private:
    SingleDatabaseAttempt single_;
    HandsReloadsOn reloads_;
};
// Whether the calling thread holds a NeverWaitsForDatabase guard.
bool this_thread_never_waits_for_database();

// The operation's result through the runner, or nothing when the runner gave no result.
template <class F>
auto run_query(const RunDbQuery& run, F&& op) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    if (!run([&] { out.emplace(op()); })) return std::nullopt;
    return out;
}

}  // namespace kestrane::importerlibs
