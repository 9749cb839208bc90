// RunDatabaseQuery: runs one database operation, retrying it after connection-class errors with
// exponential back-off and jitter, re-establishing the connection before each retry, and
// giving up at once when the process is stopping.
//
// Which errors count as connection-class depends on the engine (classify_error):
//   every engine   connection errors (the driver lost or could not make the connection);
//   PostgreSQL     every database error except integrity errors;
//   SQL Server     SQLSTATE 08001, 08002, 08003, 08004, 08007, 08S01, 40001, HY000, HYT00, HYT01;
//   MySQL/MariaDB  the client's connection errors (2002, 2003, 2006, 2013, 2055, 1927);
// Integrity errors (constraint violations) are raised at once; other database errors are
// raised at once with a warning line; errors that are not database errors pass through.
#pragma once

#include <soci/soci.h>

#include <chrono>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "database/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::database {

// Raised when the tries are used up ("Query failed after N attempts.") or the process is
// stopping ("Query abandoned due to shutdown."). The last database error is nested.
class DatabaseQueryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The text of the data layer's error for a save restricted to named fields that touched no
// row; RunDatabaseQuery turns it into an empty result.
inline constexpr std::string_view NO_ROWS_UPDATED_TEXT =
    "Save with update_fields did not affect any rows.";

enum class ErrorClass { retry, integrity, fatal };

struct DbErrorInfo {
    soci::soci_error::error_category category = soci::soci_error::unknown;
    std::string sqlstate;        // PostgreSQL and ODBC
    int native_code = 0;         // MySQL
    bool backend_error = false;  // raised by a backend (not SOCI's core)
    std::string message;
};

DbErrorInfo describe_db_error(const soci::soci_error& e);
ErrorClass classify_error(Engine engine, const DbErrorInfo& info);

// The longest wait between two tries that a policy gets by default: _KN_DB_RETRY_MAX_SECONDS
// (1 to 3600, default 30), read once per process; a value outside the bounds, or a text that is
// no number, keeps the default. With the ten tries of a policy it also bounds how long an outage
// an operation outlasts (about 150 s at the default).
std::chrono::duration<double> default_retry_max_delay();

struct RetryPolicy {
    int max_attempts = 10;
    std::chrono::duration<double> base_delay{1.0};
    std::chrono::duration<double> max_delay = default_retry_max_delay();
    double jitter = 0.25;
    // Waits between attempts; the default sleeps in short steps and returns early when
    // keep_trying turns false.
    std::function<void(std::chrono::duration<double>)> sleep;
};

// The wait before retry number `attempt` (1-based): base × 2^(attempt−1), at most max_delay,
// times (1 + jitter × u) for u in [−1, 1], and never below the base.
std::chrono::duration<double> retry_delay(int attempt, const RetryPolicy& policy, double u);

namespace detail {
double jitter_draw();
void interruptible_sleep(std::chrono::duration<double> d, const std::function<bool()>& keep);
std::string thread_name();
}  // namespace detail

// Runs `op` (no arguments). `on_connection_error` is called before each retry to re-establish
// the connection. `keep_trying` (empty: always) is asked before every attempt; when false the
// operation is not run and DatabaseQueryError "Query abandoned due to shutdown." is raised.
// An error whose text is NO_ROWS_UPDATED_TEXT gives a value-initialised result.
template <class F>
auto RunDatabaseQuery(F&& op, Engine engine, const std::function<void()>& on_connection_error,
                      const utils::Logger& logger = nullptr,
                      const std::function<bool()>& keep_trying = {}, RetryPolicy policy = {})
    -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr last;
    for (int attempt = 1; attempt <= policy.max_attempts; ++attempt) {
        if (keep_trying && !keep_trying()) {
            try {
                if (last) std::rethrow_exception(last);
                throw DatabaseQueryError("Query abandoned due to shutdown.");
            } catch (const DatabaseQueryError&) {
                throw;
            } catch (...) {
                std::throw_with_nested(DatabaseQueryError("Query abandoned due to shutdown."));
            }
        }
        try {
            return op();
        } catch (const soci::soci_error& e) {
            if (std::string_view(e.what()).find(NO_ROWS_UPDATED_TEXT) != std::string_view::npos) {
                if constexpr (std::is_void_v<R>)
                    return;
                else
                    return R{};
            }
            DbErrorInfo info = describe_db_error(e);
            ErrorClass cls = classify_error(engine, info);
            if (cls == ErrorClass::integrity) throw;
            if (cls == ErrorClass::fatal) {
                utils::warning(
                    logger, "Database query error (not retried), thread: {thread}, error: {error}",
                    fmt::arg("thread", detail::thread_name()), fmt::arg("error", info.message));
                throw;
            }
            last = std::current_exception();
            if (attempt == policy.max_attempts) break;
            auto delay = retry_delay(attempt, policy, detail::jitter_draw());
            utils::warning(
                logger,
                "Database query error (attempt {retry_attempt}/{max_retries}, retry in "
                "{retry_delay:.2f} seconds), thread: {thread}, error: {error}",
                fmt::arg("retry_attempt", attempt), fmt::arg("max_retries", policy.max_attempts),
                fmt::arg("retry_delay", delay.count()), fmt::arg("thread", detail::thread_name()),
                fmt::arg("error", info.message));
            if (policy.sleep)
                policy.sleep(delay);
            else
                detail::interruptible_sleep(delay, keep_trying);
            if (on_connection_error) {
                try {
                    on_connection_error();
                } catch (...) {
                    // Re-establishing is tried again by the next attempt's own failure.
                }
            }
        } catch (const std::exception& e) {
            if (std::string_view(e.what()) == NO_ROWS_UPDATED_TEXT) {
                if constexpr (std::is_void_v<R>)
                    return;
                else
                    return R{};
            }
            throw;
        }
    }
    std::string text = "Query failed after " + std::to_string(policy.max_attempts) + " attempts.";
    try {
        std::rethrow_exception(last);
    } catch (...) {
        std::throw_with_nested(DatabaseQueryError(text));
    }
}

// The same over a SessionHandle: `op` receives the session; after a connection-class error the
// handle is re-opened before the next attempt.
template <class F>
auto RunDatabaseQuery(SessionHandle& db, F&& op, const utils::Logger& logger = nullptr,
                      const std::function<bool()>& keep_trying = {}, RetryPolicy policy = {}) {
    return RunDatabaseQuery([&]() { return op(db.session()); }, db.config().engine,
                            [&]() { db.reopen(); }, logger, keep_trying, std::move(policy));
}

}  // namespace kestrane::database
