#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "database/retry.hpp"
#include "database/retry_wait.hpp"

namespace d = kestrane::database;
using Cat = soci::soci_error::error_category;

namespace {

// A backend-style error with a chosen category, as the drivers raise them.
class FakeError : public soci::soci_error {
  public:
    FakeError(const std::string& m, Cat c) : soci::soci_error(m), c_(c) {}
    error_category get_error_category() const override { return c_; }

  private:
    Cat c_;
};

TEST(Retry, ClassificationPerEngine) {
    using E = d::Engine;
    using C = d::ErrorClass;
    struct Case {
        E engine;
        d::DbErrorInfo info;
        C expect;
    } cases[] = {
        // Integrity errors are never retried, on any engine.
        {E::postgresql,
         {Cat::constraint_violation, "23505", 0, true, "duplicate key"},
         C::integrity},
        {E::postgresql, {Cat::unknown, "23503", 0, true, "fk"}, C::integrity},
        {E::mssql, {Cat::constraint_violation, "23000", 2627, true, "dup"}, C::integrity},
        {E::mysql, {Cat::unknown, "", 1062, true, "Duplicate entry"}, C::integrity},
        {E::sqlite,
         {Cat::constraint_violation, "", 0, true, "UNIQUE constraint failed"},
         C::integrity},
        {E::sqlite, {Cat::unknown, "", 2067, true, "UNIQUE constraint failed"}, C::integrity},
        // Connection errors are retried everywhere.
        {E::sqlite, {Cat::connection_error, "", 0, false, "cannot open"}, C::retry},
        {E::mysql, {Cat::connection_error, "", 2013, true, "Lost connection"}, C::retry},
        {E::mysql, {Cat::unknown, "", 2055, true, "Lost connection at reading"}, C::retry},
        {E::sqlite, {Cat::unknown, "", 0, false, "Session is not connected."}, C::retry},
        {E::postgresql,
         {Cat::unknown, "", 0, false,
          "Cannot establish connection to the database.\nconnection to server failed"},
         C::retry},
        // PostgreSQL: every other database error of the driver.
        {E::postgresql, {Cat::invalid_statement, "42601", 0, true, "syntax error"}, C::retry},
        {E::postgresql, {Cat::unknown, "", 0, true, "server closed the connection"}, C::retry},
        {E::postgresql,
         {Cat::unknown, "", 0, false, "Null value fetched and no indicator defined."},
         C::fatal},
        // SQL Server: its list of states.
        {E::mssql, {Cat::unknown, "08S01", 0, true, "link failure"}, C::retry},
        {E::mssql, {Cat::unknown, "40001", 1205, true, "deadlock victim"}, C::retry},
        {E::mssql, {Cat::unknown, "HY000", 0, true, "general"}, C::retry},
        {E::mssql, {Cat::unknown, "HYT00", 0, true, "timeout"}, C::retry},
        {E::mssql, {Cat::unknown, "42S02", 208, true, "invalid object"}, C::fatal},
        // MySQL and SQLite: statement errors are not retried.
        {E::mysql, {Cat::unknown, "", 1064, true, "syntax"}, C::fatal},
        {E::mysql, {Cat::invalid_statement, "", 1146, true, "no table"}, C::fatal},
        {E::sqlite, {Cat::unknown, "", 0, true, "no such table"}, C::fatal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(d::classify_error(c.engine, c.info), c.expect)
            << d::engine_name(c.engine) << ": " << c.info.message;
}

TEST(Retry, DelaysGrowExponentiallyWithinBounds) {
    d::RetryPolicy p;
    struct Case {
        int attempt;
        double u, expect;
    } cases[] = {{1, 0, 1.0}, {2, 0, 2.0},  {3, 0, 4.0},  {5, 0, 16.0}, {6, 0, 30.0}, {9, 0, 30.0},
                 {3, 1, 5.0}, {3, -1, 3.0}, {6, 1, 37.5}, {1, -1, 1.0} /* never below the base */};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(d::retry_delay(c.attempt, p, c.u).count(), c.expect)
            << c.attempt << " " << c.u;
}

// The longest wait a policy gets by default is _KN_DB_RETRY_MAX_SECONDS, read once per process:
// each value is read by a process of its own. One outside 1 to 3600, or no number, keeps 30 s.
TEST(Retry, TheLongestWaitIsASettingOfTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        double expect;
    } cases[] = {{"2", 2.0},     {"1", 1.0},     {"3600", 3600.0}, {"0.5", 30.0},
                 {"3601", 30.0}, {"soon", 30.0}, {"", 30.0}};
    for (const auto& c : cases) {
        ::setenv("_KN_DB_RETRY_MAX_SECONDS", c.value, 1);
        // The waits double from 1 s up to it: the thirteenth would be 4096 s.
        EXPECT_EXIT(
            {
                const d::RetryPolicy p;
                const bool capped =
                    p.max_delay.count() == c.expect && d::retry_delay(13, p, 0).count() == c.expect;
                std::exit(capped ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "_KN_DB_RETRY_MAX_SECONDS=" << c.value;
    }
    ::unsetenv("_KN_DB_RETRY_MAX_SECONDS");
}

struct Harness {
    std::ostringstream lines;
    kestrane::utils::Logger log = std::make_shared<spdlog::logger>(
        "t", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    std::vector<double> waits;
    int reopens = 0;
    d::RetryPolicy policy() {
        d::RetryPolicy p;
        p.sleep = [this](std::chrono::duration<double> w) { waits.push_back(w.count()); };
        return p;
    }
};

TEST(Retry, ConnectionErrorsAreRetriedWithReopenUntilSuccess) {
    Harness h;
    int calls = 0;
    int r = d::RunDatabaseQuery(
        [&] {
            if (++calls < 4) throw FakeError("server closed the connection", Cat::connection_error);
            return 42;
        },
        d::Engine::mysql, [&] { ++h.reopens; }, h.log, {}, h.policy());
    EXPECT_EQ(r, 42);
    EXPECT_EQ(calls, 4);
    EXPECT_EQ(h.reopens, 3);
    ASSERT_EQ(h.waits.size(), 3u);
    EXPECT_GE(h.waits[1], 1.5);
    EXPECT_LE(h.waits[1], 2.5);
    EXPECT_NE(h.lines.str().find("Database query error (attempt 1/10, retry in "),
              std::string::npos);
    EXPECT_NE(h.lines.str().find("error: server closed the connection"), std::string::npos);
}

TEST(Retry, GivesUpAfterTheLastAttempt) {
    Harness h;
    auto p = h.policy();
    p.max_attempts = 3;
    int calls = 0;
    try {
        d::RunDatabaseQuery(
            [&] {
                ++calls;
                throw FakeError("gone", Cat::connection_error);
            },
            d::Engine::postgresql, [&] { ++h.reopens; }, h.log, {}, p);
        FAIL();
    } catch (const d::DatabaseQueryError& e) {
        EXPECT_STREQ(e.what(), "Query failed after 3 attempts.");
        EXPECT_THROW(std::rethrow_if_nested(e), soci::soci_error) << "the last error is kept";
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(h.waits.size(), 2u);
}

// The waits between tries run the step this thread holds, the innermost while it lives, and no
// other thread's; a step that throws stops neither the wait nor the tries.
TEST(Retry, TheWaitsBetweenTriesRunTheStepTheThreadHolds) {
    d::RetryPolicy p;
    p.base_delay = std::chrono::milliseconds(20);
    p.max_delay = std::chrono::milliseconds(20);
    p.jitter = 0;  // the default sleep: the one that runs the steps
    auto failing_twice = [] {
        return [calls = 0]() mutable {
            if (++calls < 3) throw FakeError("gone", Cat::connection_error);
            return calls;
        };
    };
    auto run = [&] {
        return d::RunDatabaseQuery(failing_twice(), d::Engine::postgresql, {}, nullptr, {}, p);
    };
    int outer = 0, inner = 0, other_thread = 0;
    {
        d::WhileWaitingToRetry step([&] { ++outer; });
        EXPECT_EQ(run(), 3);
        EXPECT_GE(outer, 2) << "a wait between two tries ran no step";
        const int before = outer;
        {
            d::WhileWaitingToRetry nested([&] {
                ++inner;
                throw std::runtime_error("the step failed");
            });
            EXPECT_EQ(run(), 3) << "a throwing step stopped the tries";
        }
        EXPECT_GE(inner, 2);
        EXPECT_EQ(outer, before) << "the outer step ran beside the inner one";
        std::thread([&] {
            d::WhileWaitingToRetry own([&] { ++other_thread; });
            EXPECT_EQ(run(), 3);
        }).join();
        EXPECT_EQ(outer, before) << "another thread's waits ran this thread's step";
        EXPECT_GE(other_thread, 2);
        EXPECT_EQ(run(), 3);
        EXPECT_GT(outer, before) << "the outer step did not come back after the inner one";
    }
    const int after = outer;
    EXPECT_EQ(run(), 3);
    EXPECT_EQ(outer, after) << "a step ran after it ended";
}

TEST(Retry, IntegrityFatalAndForeignErrorsAreRaisedAtOnce) {
    Harness h;
    struct Case {
        std::function<void()> op;
        const char* expect_line;  // nullptr: no line
    } cases[] = {
        {[] { throw FakeError("duplicate key", Cat::constraint_violation); }, nullptr},
        {[] { throw FakeError("syntax error", Cat::invalid_statement); }, "not retried"},
        {[] { throw std::bad_alloc(); }, nullptr},
    };
    for (auto& c : cases) {
        int calls = 0;
        h.lines.str("");
        EXPECT_ANY_THROW(d::RunDatabaseQuery(
            [&] {
                ++calls;
                c.op();
            },
            d::Engine::mysql, [&] { ++h.reopens; }, h.log, {}, h.policy()));
        EXPECT_EQ(calls, 1);
        if (c.expect_line)
            EXPECT_NE(h.lines.str().find(c.expect_line), std::string::npos);
        else
            EXPECT_EQ(h.lines.str(), "");
    }
    EXPECT_THROW(d::RunDatabaseQuery([] { throw FakeError("dup", Cat::constraint_violation); },
                                     d::Engine::sqlite, {}, nullptr, {}, h.policy()),
                 FakeError);
    EXPECT_THROW(d::RunDatabaseQuery([]() -> int { throw std::bad_alloc(); }, d::Engine::sqlite, {},
                                     nullptr, {}, h.policy()),
                 std::bad_alloc);
    EXPECT_EQ(h.reopens, 0);
}

TEST(Retry, ShutdownAbandonsWithoutRunningTheOperation) {
    Harness h;
    int calls = 0;
    bool running = false;
    try {
        d::RunDatabaseQuery([&] { ++calls; }, d::Engine::postgresql, {}, h.log,
                            [&] { return running; }, h.policy());
        FAIL();
    } catch (const d::DatabaseQueryError& e) {
        EXPECT_STREQ(e.what(), "Query abandoned due to shutdown.");
    }
    EXPECT_EQ(calls, 0);

    // A stop during the back-off ends it before the next attempt, with the default sleep.
    running = true;
    auto p = d::RetryPolicy{};
    p.base_delay = std::chrono::seconds(20);
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        running = false;
    });
    EXPECT_THROW(d::RunDatabaseQuery(
                     [&] {
                         ++calls;
                         throw FakeError("gone", Cat::connection_error);
                     },
                     d::Engine::postgresql, {}, h.log, [&] { return running; }, p),
                 d::DatabaseQueryError);
    stopper.join();
    EXPECT_EQ(calls, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(Retry, SaveThatTouchedNoRowGivesAnEmptyResult) {
    auto r = d::RunDatabaseQuery(
        []() -> std::optional<int> {
            throw soci::soci_error(std::string(d::NO_ROWS_UPDATED_TEXT));
        },
        d::Engine::sqlite, {});
    EXPECT_FALSE(r.has_value());
    EXPECT_NO_THROW(
        d::RunDatabaseQuery([] { throw std::runtime_error(std::string(d::NO_ROWS_UPDATED_TEXT)); },
                            d::Engine::sqlite, {}));
}

}  // namespace
