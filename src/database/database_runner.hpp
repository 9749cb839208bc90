// RunDatabaseQuery over the data layer's database, the runner every service uses for its
// database work: each call runs on the calling thread's session, and after a connection-class
// error that session is closed so that the next attempt connects again.
//
// Inside a transaction an operation gets a single attempt. A failed statement spoils the
// transaction it ran in (PostgreSQL refuses every further statement until the rollback) and a
// lost connection takes the transaction with it, so a retry there could only fail again or,
// worse, run one statement of a transaction that is already gone. The failure goes at once to
// whoever holds the transaction, to roll it back and run the whole of it again.
#pragma once

#include <functional>
#include <utility>

#include "database/retry.hpp"
#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::database {

// The retry runtime's name for the engine of a data-layer database.
Engine runner_engine(framework::db::Engine e);

// The retries of an operation about to run on this thread's session of `database`: `policy`, or
// a single attempt while that session is inside a transaction.
RetryPolicy retries_for(framework::db::Database& database, RetryPolicy policy = {});

// Runs `op(database)` with `policy`'s retries (a single attempt inside a transaction), asking
// `keep_trying` (empty: always) before every attempt.
template <class F>
auto RunDatabaseQuery(framework::db::Database& database, F&& op,
                      const utils::Logger& logger = nullptr,
                      const std::function<bool()>& keep_trying = {}, RetryPolicy policy = {}) {
    return RunDatabaseQuery([&]() { return op(database); }, runner_engine(database.engine()),
                            [&database] { database.discard_session(); }, logger, keep_trying,
                            retries_for(database, std::move(policy)));
}

}  // namespace kestrane::database
