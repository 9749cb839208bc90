// The search module's schema history on real engines beside the settings store's: the single
// settings row, its move into the store (only rows the store already has) and the way back.
#include <gtest/gtest.h>

#include "framework/db/history.hpp"
#include "framework/db/tests/test_database.hpp"
#include "search/migrations.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::search {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

// Each test gets its own database on the engine under test and migrates it step by step. The
// registry holds both modules' histories, since the last search step depends on one of the
// settings steps.
class SearchHistory : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        add_migrations(registry_);
        zqKestrane::settings_app().schema_history(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // The skip leaves SetUp before the executor exists; TearDown then only resets empty
        // pointers.
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        ex_ = std::make_unique<fdb::MigrationExecutor>(*tdb_->db, registry_, nullptr);
    }
    void TearDown() override {
        // The executor refers to the database, so it goes first; the default pointer is cleared
        // before the database it points to is destroyed.
        ex_.reset();
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }
    fdb::Database& d() { return *tdb_->db; }
    std::string q(const std::string& s) { return d().dialect().quote(s); }
    // Works in both directions: naming an earlier step than the current one undoes the later ones.
    void to(const std::string& step) { ex_->migrate({{"search", step}}); }
    // Reads only columns that exist from the first step on, so it can be used at every step that
    // has the table. There is no WHERE, so the number of rows returned is the number in the table.
    std::vector<std::vector<Value>> record() {
        return d().query(
            "SELECT " + q("is_rebuild_index_scheduled") + ", " + q("rebuild_index_schedule_days") +
            ", " + q("next_scheduled_rebuild_index") + " FROM " + q("search_searchenginesettings"));
    }
    // The stored texts by name. Looking up a missing name with [] gives an empty string, so an
    // absent row fails the comparison instead of throwing.
    std::map<std::string, std::string> store() {
        std::map<std::string, std::string> out;
        for (auto& r : d().query("SELECT " + q("name") + ", " + q("value") + " FROM " +
                                 q("settings_settings")))
            out[fdb::to_text(r[0])] = fdb::to_text(r[1]);
        return out;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::unique_ptr<fdb::MigrationExecutor> ex_;
};

TEST_P(SearchHistory, SettingsRowMovesIntoTheStoreAndBack) {
    to("0001_search_engine_settings");
    auto rows = record();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_FALSE(fdb::value_to_bool(rows[0][0]));
    // 03:00 local time, six to eight days ahead.
    const auto next = std::get<fdb::DateTime>(rows[0][2]);
    // 03:00 on the seventh day lies between about 6 days 3 hours and 7 days 3 hours ahead,
    // depending on the time of the run; the bounds leave room for a clock change.
    const auto ahead = next - fdb::now();
    EXPECT_GT(ahead, std::chrono::hours(24 * 6));
    EXPECT_LT(ahead, std::chrono::hours(24 * 8));
    const std::time_t t = std::chrono::system_clock::to_time_t(next);
    std::tm local{};
    // The hour has to be checked in local time, the zone the migration computed it in.
    localtime_r(&t, &local);
    EXPECT_EQ(local.tm_hour, 3);
    EXPECT_EQ(local.tm_min, 0);

    to("0003_should_remove_missing_flag");
    // The second step turned on the flag that the first had written as false.
    EXPECT_TRUE(fdb::value_to_bool(record()[0][0]));
    // 14 and TRUE differ from the defaults 7 and false, so finding them in the store later proves
    // they were copied.
    d().execute("UPDATE " + q("search_searchenginesettings") + " SET " +
                q("rebuild_index_schedule_days") + " = 14, " + q("should_remove_missing") +
                " = TRUE");

    // The store's rows exist: the values move into them.
    ex_->migrate({{"settings", "0002_settings_unique_name"}});
    // Creates the store's rows, which needs the settings table from the line above. It must run
    // before the fourth step, which only updates rows it finds.
    zqKestrane::SettingsManager(nullptr, &d()).initialize_settings();
    to("0004_delete_searchenginesettings");
    EXPECT_FALSE(d().table_exists("search_searchenginesettings"));
    auto values = store();
    EXPECT_EQ(values["rebuild_index_schedule_days"], "14");
    EXPECT_EQ(values["should_remove_missing"], "True");
    EXPECT_EQ(values["is_rebuild_index_scheduled"], "True");
    // Not changed by the test, so this is the 3 from the first step.
    EXPECT_EQ(values["hour_of_day_to_rebuild_index"], "3");
    EXPECT_EQ(fdb::parse_datetime(values["next_scheduled_rebuild_index"]),
              std::chrono::floor<std::chrono::seconds>(next));

    // Back: one row holding the store's current values.
    d().execute("UPDATE " + q("settings_settings") + " SET " + q("value") + " = '21' WHERE " +
                q("name") + " = 'rebuild_index_schedule_days'");
    // 21 is neither the default 7 nor the 14 the old record held, so it can only come from the
    // store.
    to("0003_should_remove_missing_flag");
    rows = record();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(fdb::value_to_bool(rows[0][0]));
    EXPECT_EQ(fdb::value_to_int(rows[0][1]), 21);
    EXPECT_EQ(std::get<fdb::DateTime>(rows[0][2]), std::chrono::floor<std::chrono::seconds>(next));

    // Back to the start: the row goes with its table.
    ex_->migrate({{"search", "zero"}});
    EXPECT_FALSE(d().table_exists("search_searchenginesettings"));
}

// The other side of the copy: with the settings table present but empty, the fourth step makes no
// rows and the record's 14 is dropped with its table.
TEST_P(SearchHistory, StoreWithoutRowsGetsNothingAndKeepsItsDefaults) {
    to("0003_should_remove_missing_flag");
    d().execute("UPDATE " + q("search_searchenginesettings") + " SET " +
                q("rebuild_index_schedule_days") + " = 14");
    ex_->migrate({{"settings", "0002_settings_unique_name"}});
    to("0004_delete_searchenginesettings");
    EXPECT_FALSE(d().table_exists("search_searchenginesettings"));
    EXPECT_TRUE(store().empty());
    zqKestrane::SettingsManager(nullptr, &d()).initialize_settings();
    // The rows made afterwards carry the store's own default of 7, not the 14.
    EXPECT_EQ(store()["rebuild_index_schedule_days"], "7");
}

// Supplies the readable suffix of each test's name in place of the parameter's index.
std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

// Runs both tests once for each engine in the list.
INSTANTIATE_TEST_SUITE_P(Engines, SearchHistory, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::search
