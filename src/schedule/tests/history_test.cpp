// The schedule history: its final layout is the records' one, it runs on every engine, and an
// action stored before slugs were required gets a slug of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/db/history.hpp"
#include "organization/models.hpp"
#include "schedule/models.hpp"
#include "test_database.hpp"

namespace kestrane::schedule {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

TEST(ScheduleHistory, FinalLayoutMatchesTheRecords) {
    register_models();
    fdb::MigrationRegistry reg;
    add_migrations(reg);
    const fdb::ProjectState end = fdb::history::end_state(reg);
    EXPECT_THAT(fdb::history::drift(end, {"schedule"}), ::testing::IsEmpty());
    EXPECT_EQ(reg.leaf("schedule"), "0009_scheduledaction_live_status_time_index");
    EXPECT_EQ(reg.of("schedule").size(), 9u);
}

class ScheduleHistoryDb : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        register_models();
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        add_migrations(reg_);
    }
    fdb::MigrationRegistry reg_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

TEST_P(ScheduleHistoryDb, RunsForwardsAndBackAndGivesOldActionsSlugs) {
    fdb::MigrationExecutor ex(*tdb_->db, reg_, nullptr);
    ex.migrate({{"schedule", "0006_auto_20180130_1308"}});
    auto& d = *tdb_->db;
    const auto& q = d.dialect();
    d.execute("INSERT INTO " + q.quote("schedule_actionstatus") + " (" + q.quote("id") + ", " +
              q.quote("name") + ", " + q.quote("isError") + ", " + q.quote("isWarning") + ", " +
              q.quote("isDetached") + ") VALUES (1, 'Scheduled', 0, 1, 0)");
    d.execute("INSERT INTO " + q.quote("schedule_updatetype") + " (" + q.quote("id") + ", " +
              q.quote("name") + ") VALUES (9, 'Save KN backup')");
    for (int i = 0; i < 2; ++i)
        d.execute("INSERT INTO " + q.quote("schedule_scheduledaction") + " (" +
                      q.quote("scheduledTime") + ", " + q.quote("status_id") + ", " +
                      q.quote("updateType_id") + ", " + q.quote("username") + ", " +
                      q.quote("recurrences") + ") VALUES (" +
                      q.bind_expr(fdb::ColumnKind::DateTime, ":p1") + ", 1, 9, 'u', '')",
                  {q.bind_value(fdb::ColumnKind::DateTime, Value(fdb::now()))});
    ex.migrate_all();
    fdb::Database::set_default(tdb_->db);
    auto rows = fdb::QuerySet<ScheduledAction>(d).order_by({"id"}).all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].slug.size(), 36u);
    EXPECT_NE(rows[0].slug, rows[1].slug);
    EXPECT_EQ(rows[0].failureReason, "");
    ex.migrate({{"schedule", "zero"}});
    EXPECT_FALSE(d.table_exists("schedule_scheduledaction"));
    fdb::Database::set_default(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, ScheduleHistoryDb,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::schedule
