// The two identifier generators: concurrent draws, and identifiers that never come back after
// the daily roll-off emptied the generator tables, across a reopened database and across the
// widening of their identity columns.
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "event/models.hpp"
#include "report/models.hpp"
#include "test_database.hpp"

namespace kestrane::server::testing {
namespace {

namespace fdb = kestrane::framework::db;

// Runs the identifier tests once per database engine, each on its own test database installed as
// the process default, which is where draws without an argument go. SetUp only registers the
// migrations. Each test then calls migrate() itself, because the schema step it starts from is
// part of what it checks.
class IdentifiersTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        event::register_models();
        report::add_migrations(registry_);
        event::add_migrations(registry_);
        std::string skip;
        // A null result means this engine can't be used here, and skip then holds the reason.
        // GTEST_SKIP returns from SetUp, but TearDown still runs, so it has to cope with a null
        // tdb_.
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
    }
    void TearDown() override {
        // The default is cleared first so that it never refers to a test database that is already
        // gone.
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }
    // A target may lie behind the current step, in which case the schema is taken back:
    // "0002_report_event_id" followed by "0001_initial" undoes the widening.
    void migrate(const char* report_step, const char* event_step) {
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr)
            .migrate({{"report", report_step}, {"event", event_step}});
    }
    // The daily roll-off: every row up to the largest identifier present.
    static void roll_off(fdb::Database& d) {
        fdb::objects<report::EventID>(d)
            .filter(report::EventID::get_roll_off_filter_args(d))
            .remove();
        fdb::objects<event::AlertID>(d)
            .filter(event::AlertID::get_roll_off_filter_args(d))
            .remove();
        // A failed ASSERT returns from roll_off only, so the calling test would still carry on.
        ASSERT_EQ(fdb::objects<report::EventID>(d).count(), 0);
        ASSERT_EQ(fdb::objects<event::AlertID>(d).count(), 0);
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

TEST_P(IdentifiersTest, EmptiedGeneratorsNeverHandOutAnIdentifierAgain) {
    migrate("0001_initial", "0001_initial");
    std::int64_t last_event = 0, last_alert = 0;
    for (int i = 0; i < 5; ++i) {
        last_event = report::EventID::generate();
        last_alert = event::AlertID::generate();
    }
    // With no rows left, the next identifier can't be worked out from the largest one stored. If
    // the fifth draw gave 5, the next must still be 6 or more.
    roll_off(fdb::Database::get());
    // Widening the identity of empty tables must not move it back.
    migrate("0002_report_event_id", "0002_event_alert_id");
    auto event_after_widening = report::EventID::generate();
    auto alert_after_widening = event::AlertID::generate();
    EXPECT_GT(event_after_widening, last_event);
    EXPECT_GT(alert_after_widening, last_alert);

    roll_off(fdb::Database::get());
    // A second Database on the same configuration shares no object state with the first, so the
    // position has to come from the database itself.
    auto reopened = std::make_shared<fdb::Database>(tdb_->config, nullptr);
    fdb::Database::set_default(reopened);
    EXPECT_GT(report::EventID::generate(*reopened), event_after_widening);
    EXPECT_GT(event::AlertID::generate(*reopened), alert_after_widening);
    fdb::Database::set_default(tdb_->db);
}

TEST_P(IdentifiersTest, GoingBackToThirtyTwoBitsDropsOnlyTheHighIdentifiers) {
    migrate("0002_report_event_id", "0002_event_alert_id");
    auto& d = fdb::Database::get();
    auto a = report::EventID::generate();
    // The row is written directly because a few draws would not get past 2147483647, the largest
    // signed 32-bit value.
    d.execute("INSERT INTO " + d.dialect().quote("report_eventid") + " (" +
                  d.dialect().quote("id") + ") VALUES (:p1)",
              {fdb::Value(std::int64_t{3000000000})});
    EXPECT_EQ(fdb::objects<report::EventID>().ids(),
              (std::vector<std::int64_t>{a, std::int64_t{3000000000}}))
        << "identifiers above 32 bits are stored and read back whole";
    // Only the report side steps back. The row 3000000000 can't fit the narrower column and goes,
    // while a stays.
    migrate("0001_initial", "0002_event_alert_id");
    EXPECT_EQ(fdb::objects<report::EventID>().ids(), std::vector<std::int64_t>{a});
    EXPECT_GT(report::EventID::generate(), a);
}

TEST_P(IdentifiersTest, ConcurrentDrawsOnTheirOwnConnectionsNeverCollide) {
    if (GetParam().engine != fdb::Engine::PostgreSQL)
        GTEST_SKIP() << "the concurrent draw is checked on the production engine";
    migrate("0002_report_event_id", "0002_event_alert_id");
    constexpr int kThreads = 8, kDraws = 250;
    std::mutex m;
    std::vector<std::int64_t> events, alerts;
    std::vector<std::thread> threads;
    fdb::Database& d = fdb::Database::get();
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // Each thread collects into its own vectors and locks once after its last draw.
            // Locking around every draw would line the threads up and could hide a collision.
            std::vector<std::int64_t> mine_e, mine_a;
            for (int i = 0; i < kDraws; ++i) {
                mine_e.push_back(report::EventID::generate(d));
                mine_a.push_back(event::AlertID::generate(d));
            }
            std::lock_guard<std::mutex> lk(m);
            events.insert(events.end(), mine_e.begin(), mine_e.end());
            alerts.insert(alerts.end(), mine_a.begin(), mine_a.end());
        });
    for (auto& t : threads) t.join();
    // A set drops duplicates, so one repeated identifier among the 8 * 250 = 2000 draws would
    // leave 1999. The vectors are read without the lock because every thread has been joined.
    EXPECT_EQ(std::set<std::int64_t>(events.begin(), events.end()).size(),
              static_cast<std::size_t>(kThreads * kDraws));
    EXPECT_EQ(std::set<std::int64_t>(alerts.begin(), alerts.end()).size(),
              static_cast<std::size_t>(kThreads * kDraws));
}

INSTANTIATE_TEST_SUITE_P(Engines, IdentifiersTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::server::testing
