// Nothing lost across faults: fifty simulated recorders served by the importer program while the
// database server is stopped for 20 s and started again, and then while the importer is killed
// and started again. Every connection the recorders end is stored as exactly one disconnect row
// (the simulator's own count of the logged-in connections it ended against the rows), and the
// importer's log tells what it retried. Runs alone: it stops the test run's PostgreSQL server.
#include "importer_site.hpp"
#include "pg_server.hpp"

namespace kestrane::tests {
namespace {

constexpr std::int64_t kConnected = 3, kDisconnectType = 14;
constexpr int kRecorders = 50;

using database::testing::PgServer;

class ImporterFaultTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        if (!pg_server_.available()) GTEST_SKIP() << "needs the test run's PostgreSQL server";
        ImporterSiteTest::SetUp();
    }
    void TearDown() override {
        // Whatever happened, the server runs again for the tests after this one.
        if (pg_server_.available() && !pg_server_.running()) pg_server_.start();
        ImporterSiteTest::TearDown();
    }
    // This process's own connections died with the server: a fresh data layer.
    void reopen_database() {
        fdb::Database::set_default(nullptr);
        db_ = kestrane::apps::open_default_database(logger_);
        fdb::Database::set_default(db_);
    }
    std::map<std::string, std::uint64_t> sim_drops() {
        std::map<std::string, std::uint64_t> out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            out[r["serial"].get<std::string>()] = r["drops"].get<std::uint64_t>();
        return out;
    }
    // Disconnect rows per recorder serial.
    std::map<std::string, std::uint64_t> stored_drops() {
        std::map<std::string, std::uint64_t> out;
        for (const auto& s : rows_) out[s.serial] = rows(s.id, kDisconnectType, false);
        return out;
    }
    bool all_connected(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                for (const auto& s : rows_)
                    if (stored_status(s.id) != kConnected) return false;
                return true;
            },
            limit, 250ms);
    }
    // Every recorder holds a logged-in connection, as the simulator sees it (the stored status
    // of a killed importer's recorders still says Connected).
    bool all_logged_in(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                const nlohmann::json list = sim_->Must({{"cmd", "list"}});
                for (const auto& r : list["recorders"])
                    if (r["loggedIn"] != 1) return false;
                return true;
            },
            limit, 250ms);
    }
    void drop_all() {
        for (const auto& r : sims_) sim_->Must({{"cmd", "fault"}, {"id", r["id"]}, {"drop", true}});
    }

    PgServer pg_server_;
    nlohmann::json sims_;
    std::vector<server::Server> rows_;
};

TEST_F(ImporterFaultTest, EveryDroppedConnectionIsStoredOnceAcrossADatabaseOutageAndAKill) {
    sims_ = start_recorders(kRecorders);
    for (const auto& r : sims_) rows_.push_back(add_recorder(r));
    start_importer();
    ASSERT_TRUE(all_connected(120s));
    ASSERT_TRUE(all_logged_in(10s));

    // The database goes away for 20 s while every recorder ends its connection.
    ASSERT_EQ(pg_server_.stop(), 0);
    drop_all();
    std::this_thread::sleep_for(20s);
    ASSERT_EQ(pg_server_.start(), 0);
    reopen_database();
    ASSERT_TRUE(importer_running());

    // Every connection a recorder ended is one disconnect row, written when the server was back.
    EXPECT_TRUE(wait_until([&] { return stored_drops() == sim_drops(); }, 120s, 500ms));
    const auto after_outage = sim_drops();
    for (const auto& [serial, n] : after_outage) EXPECT_GE(n, 1u) << serial;
    EXPECT_EQ(stored_drops(), after_outage);
    EXPECT_GT(log_count("Database query error (attempt"), 0) << "no retry was logged";

    // The importer connects them again; then it is killed and started again.
    ASSERT_TRUE(all_connected(120s));
    ASSERT_TRUE(all_logged_in(60s));
    ASSERT_EQ(stop_importer(SIGKILL), -1);
    start_importer();
    ASSERT_TRUE(all_logged_in(120s));
    ASSERT_TRUE(all_connected(60s));

    // The new importer keeps the count: one more drop each, one more row each.
    drop_all();
    EXPECT_TRUE(wait_until([&] { return stored_drops() == sim_drops(); }, 60s, 500ms));
    const auto after_restart = sim_drops();
    for (const auto& [serial, n] : after_restart) EXPECT_GT(n, after_outage.at(serial)) << serial;
    EXPECT_EQ(stored_drops(), after_restart);
    std::cerr << "database query retries logged: " << log_count("Database query error (attempt")
              << ", write threads restarted: " << log_count("is not alive, restarting it") << "\n";
}

}  // namespace
}  // namespace kestrane::tests
