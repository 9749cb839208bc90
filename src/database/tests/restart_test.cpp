// RunDatabaseQuery keeps an operation alive while the throwaway PostgreSQL server restarts, and
// gives up promptly when the process stops. Runs alone (RUN_SERIAL): it stops the shared server.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "database/retry.hpp"
#include "pg_server.hpp"

namespace d = kestrane::database;
namespace fs = std::filesystem;
using kestrane::database::testing::PgServer;

namespace {

std::string env(const char* n) {
    const char* v = std::getenv(n);
    return v ? v : "";
}

// Whatever happens in a test, the server is running again afterwards.
struct RestartGuard {
    PgServer& pg;
    ~RestartGuard() { pg.start(); }
};

d::DatabaseConfig pg_config() {
    d::DatabaseConfig c;
    c.engine = d::Engine::postgresql;
    std::istringstream in(env("KN_TEST_PG"));
    for (std::string kv; in >> kv;) {
        auto eq = kv.find('=');
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "host") c.host = v;
        if (k == "port") c.port = v;
        if (k == "dbname") c.name = v;
        if (k == "user") c.user = v;
        if (k == "password") c.password = v;
    }
    return c;
}

TEST(Restart, OperationSurvivesAServerRestart) {
    PgServer pg;
    if (!pg.available()) GTEST_SKIP() << "KN_TEST_PG_* are not set (scripts/test sets them)";
    RestartGuard guard{pg};
    d::SessionHandle db(pg_config(), 2);
    db.session() << "DROP TABLE IF EXISTS kn_restart_probe";
    db.session() << "CREATE TABLE kn_restart_probe (id INTEGER PRIMARY KEY)";

    ASSERT_EQ(pg.stop(), 0);
    std::thread restarter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        pg.start();
    });
    std::ostringstream lines;
    auto log = std::make_shared<spdlog::logger>(
        "restart", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    d::RetryPolicy p;
    p.base_delay = std::chrono::milliseconds(250);
    p.max_delay = std::chrono::seconds(2);
    int calls = 0;
    int count = d::RunDatabaseQuery(
        db,
        [&](soci::session& s) {
            ++calls;
            s << "INSERT INTO kn_restart_probe (id) VALUES (:id)", soci::use(calls);
            int n = 0;
            s << "SELECT COUNT(*) FROM kn_restart_probe", soci::into(n);
            return n;
        },
        log, [] { return true; }, p);
    restarter.join();
    EXPECT_EQ(count, 1) << "the operation ran to completion exactly once";
    EXPECT_GT(calls, 1) << "the first attempt met the stopped server";
    EXPECT_NE(lines.str().find("Database query error (attempt 1/10"), std::string::npos)
        << lines.str();
    db.session() << "DROP TABLE kn_restart_probe";
}

TEST(Restart, StoppingProcessAbandonsPromptly) {
    PgServer pg;
    if (!pg.available()) GTEST_SKIP() << "KN_TEST_PG_* are not set (scripts/test sets them)";
    RestartGuard guard{pg};
    d::SessionHandle db(pg_config(), 2);
    int one = 0;
    db.session() << "SELECT 1", soci::into(one);
    ASSERT_EQ(pg.stop(), 0);

    std::atomic<bool> running{true};
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        running = false;
    });
    auto start = std::chrono::steady_clock::now();
    try {
        d::RunDatabaseQuery(
            db, [](soci::session& s) { s << "SELECT 1"; }, nullptr, [&] { return running.load(); });
        ADD_FAILURE() << "ran against a stopped server";
    } catch (const d::DatabaseQueryError& e) {
        EXPECT_STREQ(e.what(), "Query abandoned due to shutdown.");
    }
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // Default policy: 1 s base delay; the stop is noticed within the back-off, not after it.
    EXPECT_LT(took, std::chrono::seconds(4));
}

}  // namespace
