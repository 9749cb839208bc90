#include "database/retry.hpp"
#include "database/retry_wait.hpp"

#include <soci/mysql/soci-mysql.h>
#include <soci/odbc/soci-odbc.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "settings/environment.hpp"

namespace kestrane::database {

DbErrorInfo describe_db_error(const soci::soci_error& e) {
    DbErrorInfo i;
    i.category = e.get_error_category();
    i.message = e.what();
    if (auto* pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
        i.backend_error = true;
        i.sqlstate = pg->sqlstate();
    } else if (auto* my = dynamic_cast<const soci::mysql_soci_error*>(&e)) {
        i.backend_error = true;
        i.native_code = static_cast<int>(my->err_num_);
    } else if (auto* od = dynamic_cast<const soci::odbc_soci_error*>(&e)) {
        i.backend_error = true;
        i.sqlstate = reinterpret_cast<const char*>(od->odbc_error_code());
        i.native_code = static_cast<int>(od->native_error_code());
    } else if (auto* lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
        i.backend_error = true;
        i.native_code = lite->result();
    }
    while (!i.sqlstate.empty() && (i.sqlstate.back() == ' ' || i.sqlstate.back() == '\0'))
        i.sqlstate.pop_back();
    return i;
}

ErrorClass classify_error(Engine engine, const DbErrorInfo& i) {
    static const std::array<int, 9> mysql_integrity = {1062, 1451, 1452, 1048, 1216,
                                                       1217, 1169, 1557, 1586};
    static const std::array<int, 6> mysql_connection = {2002, 2003, 2006, 2013, 2055, 1927};
    static const std::array<std::string_view, 10> mssql_retry = {
        "08001", "08002", "08003", "08004", "08007", "08S01", "40001", "HY000", "HYT00", "HYT01"};

    bool integrity =
        i.category == soci::soci_error::constraint_violation || i.sqlstate.rfind("23", 0) == 0 ||
        (engine == Engine::sqlite && (i.native_code & 0xff) == 19) ||  // CONSTRAINT
        (engine == Engine::mysql && std::find(mysql_integrity.begin(), mysql_integrity.end(),
                                              i.native_code) != mysql_integrity.end());
    if (integrity) return ErrorClass::integrity;
    if (i.category == soci::soci_error::connection_error) return ErrorClass::retry;
    // SOCI's own complaint about a session whose connection is gone: an interface error.
    if (!i.backend_error && i.message.find("not connected") != std::string::npos)
        return ErrorClass::retry;
    // SOCI's own complaint that a new session could not reach the server (down, restarting or
    // refusing connections), raised before any driver error exists: a connection error too.
    if (!i.backend_error && i.message.rfind("Cannot establish connection", 0) == 0)
        return ErrorClass::retry;
    switch (engine) {
        case Engine::postgresql:
            return i.backend_error ? ErrorClass::retry : ErrorClass::fatal;
        case Engine::mssql:
            return std::find(mssql_retry.begin(), mssql_retry.end(), i.sqlstate) !=
                           mssql_retry.end()
                       ? ErrorClass::retry
                       : ErrorClass::fatal;
        case Engine::mysql:
            return std::find(mysql_connection.begin(), mysql_connection.end(), i.native_code) !=
                           mysql_connection.end()
                       ? ErrorClass::retry
                       : ErrorClass::fatal;
        case Engine::sqlite:
            return ErrorClass::fatal;
    }
    return ErrorClass::fatal;
}

std::chrono::duration<double> default_retry_max_delay() {
    static const double v = [] {
        const double s = settings::env_double("_KN_DB_RETRY_MAX_SECONDS", 30.0);
        return s >= 1 && s <= 3600 ? s : 30.0;
    }();
    return std::chrono::duration<double>(v);
}

std::chrono::duration<double> retry_delay(int attempt, const RetryPolicy& p, double u) {
    double base = p.base_delay.count();
    double d = std::min(base * std::pow(2.0, std::max(0, attempt - 1)), p.max_delay.count());
    d *= 1.0 + p.jitter * std::clamp(u, -1.0, 1.0);
    return std::chrono::duration<double>(std::max(d, base));
}

namespace detail {

double jitter_draw() {
    thread_local std::mt19937_64 gen{std::random_device{}()};
    return std::uniform_real_distribution<double>(-1.0, 1.0)(gen);
}

void interruptible_sleep(std::chrono::duration<double> d, const std::function<bool()>& keep) {
    auto until = std::chrono::steady_clock::now() +
                 std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    while (std::chrono::steady_clock::now() < until) {
        if (keep && !keep()) return;
        WhileWaitingToRetry::run_step();
        auto left = until - std::chrono::steady_clock::now();
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

std::string thread_name() {
    std::ostringstream os;
    os << std::this_thread::get_id();
    return os.str();
}

}  // namespace detail

namespace {
thread_local WhileWaitingToRetry* innermost_step = nullptr;
}  // namespace

WhileWaitingToRetry::WhileWaitingToRetry(std::function<void()> step)
    : step_(std::move(step)), outer_(innermost_step) {
    innermost_step = this;
}

WhileWaitingToRetry::~WhileWaitingToRetry() {
    innermost_step = outer_;
}

void WhileWaitingToRetry::run_step() {
    WhileWaitingToRetry* current = innermost_step;
    if (!current || !current->step_) return;
    try {
        current->step_();
    } catch (...) {
        // The step is a courtesy to whatever the thread holds; the wait goes on without it.
    }
}

}  // namespace kestrane::database
