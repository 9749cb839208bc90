// The importer's database query runner: a callable that runs a zero-argument database operation
// with the runtime's retries and reports whether the operation gave a result.
//
// A runner is a value; copies share nothing but the database. Safe from any thread, each call
// runs on the caller's own connection.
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

// The operation's result through the runner, or nothing when the runner gave no result.
template <class F>
auto run_query(const RunDbQuery& run, F&& op) -> std::optional<std::invoke_result_t<F&>> {
    std::optional<std::invoke_result_t<F&>> out;
    if (!run([&] { out.emplace(op()); })) return std::nullopt;
    return out;
}

}  // namespace kestrane::importerlibs
