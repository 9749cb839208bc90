/*
 * Keeps three per-thread guard counts and builds the callables that run database operations. The
 * retrying runner reads the calling thread's single-attempt count at each call, not when it is
 * built, so one runner can serve marked and unmarked threads alike.
 */
#include "importerlibs/runner.hpp"

namespace kestrane::importerlibs {

namespace {
// Counts rather than flags, so that the end of an inner guard leaves the outer guard's mark in
// place.
thread_local int never_waits_depth = 0;
thread_local int single_attempt_depth = 0;
thread_local int hands_reloads_on_depth = 0;
}  // namespace

SingleDatabaseAttempt::SingleDatabaseAttempt() {
    ++single_attempt_depth;
}

SingleDatabaseAttempt::~SingleDatabaseAttempt() {
    --single_attempt_depth;
}

bool this_thread_makes_single_database_attempts() {
    return single_attempt_depth > 0;
}

NeverWaitsForDatabase::NeverWaitsForDatabase() {
    ++never_waits_depth;
}

NeverWaitsForDatabase::~NeverWaitsForDatabase() {
    --never_waits_depth;
}

bool this_thread_never_waits_for_database() {
    return never_waits_depth > 0;
}

HandsReloadsOn::HandsReloadsOn() {
    ++hands_reloads_on_depth;
}

HandsReloadsOn::~HandsReloadsOn() {
    --hands_reloads_on_depth;
}

bool this_thread_hands_reloads_on() {
    return hands_reloads_on_depth > 0;
}

RunDbQuery make_run_db_query(db::Database& database, std::function<bool()> keep_trying,
                             utils::Logger logger) {
    // The database is captured by reference and must outlive the runner and its copies.
    return [&database, keep_trying = std::move(keep_trying),
            logger = std::move(logger)](const std::function<void()>& op) {
        auto run = [&](database::RetryPolicy policy) {
            return database::RunDatabaseQuery(
                database,
                [&](db::Database&) {
                    op();
                    // The operation returns nothing itself, so this true is what tells the caller
                    // that it ran to its end.
                    return true;
                },
                logger, keep_trying, std::move(policy));
        };
        if (!this_thread_makes_single_database_attempts()) return run({});
        database::RetryPolicy once;
        once.max_attempts = 1;
        // Inside a transaction the runtime gives one attempt anyway and the session is the
        // transaction owner's to drop.
        const bool own_session = database::retries_for(database).max_attempts > 1;
        try {
            return run(std::move(once));
        } catch (const database::DatabaseQueryError&) {
            // Only a session this call owns is dropped; the error goes on to the caller in both
            // cases.
            if (own_session) database.discard_session();
            throw;
        }
    };
}

RunDbQuery direct_db_query() {
    return [](const std::function<void()>& op) {
        op();
        return true;
    };
}

}  // namespace kestrane::importerlibs
