// The runner over the data layer's database on a real PostgreSQL server whose connection is
// ended under it: outside a transaction it connects again and retries; inside one it makes a
// single attempt and lets the failure reach the transaction's owner.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "database/database_runner.hpp"
#include "test_database.hpp"

namespace d = kestrane::database;
namespace fdb = kestrane::framework::db;

namespace {

class DatabaseRunnerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(pg(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        db().execute("CREATE TABLE kn_runner_probe (id INTEGER PRIMARY KEY)");
        policy_.max_attempts = 4;
        policy_.sleep = [this](std::chrono::duration<double>) { ++sleeps_; };
    }
    static fdb::testing::EngineParam pg() {
        for (const auto& p : fdb::testing::all_engines())
            if (p.engine == fdb::Engine::PostgreSQL) return p;
        return {};
    }
    fdb::Database& db() { return *tdb_->db; }
    // Ends this thread's server session from another connection, as a server restart or a
    // network failure would.
    void lose_connection() {
        auto pid = fdb::value_to_int(db().query("SELECT pg_backend_pid()").at(0).at(0));
        std::string skip;
        auto admin = fdb::testing::TestDatabase::create(pg(), skip);
        admin->db->query("SELECT pg_terminate_backend(:p1)", {fdb::Value(pid)});
    }
    std::vector<std::int64_t> ids() {
        std::vector<std::int64_t> out;
        for (auto& row : db().query("SELECT id FROM kn_runner_probe ORDER BY id"))
            out.push_back(fdb::value_to_int(row.at(0)));
        return out;
    }
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    d::RetryPolicy policy_;
    int sleeps_ = 0;
};

TEST_F(DatabaseRunnerTest, OutsideATransactionALostConnectionIsRetriedOnAFreshSession) {
    lose_connection();
    int attempts = 0;
    int id = d::RunDatabaseQuery(
        db(),
        [&](fdb::Database& x) {
            ++attempts;
            x.execute("INSERT INTO kn_runner_probe (id) VALUES (7)");
            return 7;
        },
        nullptr, {}, policy_);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(sleeps_, 1);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{7}));
}

TEST_F(DatabaseRunnerTest, InsideATransactionALostConnectionGetsOneAttemptAndTheOwnerRunsItAgain) {
    int inner_attempts = 0;
    bool lose = true;
    // The owner's work: one transaction of two inserts, the second through the runner.
    auto whole = [&](fdb::Database& x) {
        fdb::Atomic transaction(x);
        x.execute("INSERT INTO kn_runner_probe (id) VALUES (1)");
        if (lose) {
            lose = false;
            lose_connection();
        }
        d::RunDatabaseQuery(
            x,
            [&](fdb::Database& y) {
                ++inner_attempts;
                return y.execute("INSERT INTO kn_runner_probe (id) VALUES (2)");
            },
            nullptr, {}, policy_);
        transaction.commit();
        return 0;
    };

    try {
        whole(db());
        ADD_FAILURE() << "the lost connection was not reported";
    } catch (const d::DatabaseQueryError& e) {
        EXPECT_STREQ(e.what(), "Query failed after 1 attempts.");
        try {
            std::rethrow_if_nested(e);
            ADD_FAILURE() << "the driver's error is not nested";
        } catch (const soci::soci_error&) {
        }
    }
    EXPECT_EQ(inner_attempts, 1) << "a retry inside the lost transaction";
    EXPECT_EQ(sleeps_, 0) << "a back-off inside the lost transaction";
    EXPECT_FALSE(db().in_transaction());

    // The owner runs the whole transaction again; outside it, the runner may retry.
    inner_attempts = 0;
    d::RunDatabaseQuery(db(), whole, nullptr, {}, policy_);
    EXPECT_EQ(inner_attempts, 1);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2}));
}

}  // namespace
