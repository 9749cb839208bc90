// The catalogue's schema history on every engine: it ends where today's records are, seeds,
// and goes back to nothing and forwards again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/db/history.hpp"
#include "organization/models.hpp"
#include "server/tests/server_fixture.hpp"
#include "test_database.hpp"
#include "versioning/app.hpp"
#include "versioning/models.hpp"

namespace kestrane::versioning::testing {
namespace {

namespace fdb = kestrane::framework::db;

// Fixture for one test per engine. The registry holds the migrations a test plays, and the
// temporary database is owned here and also set as the process default, so SetUp and TearDown must
// stay a pair.
class VersioningHistory : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // A null database means the engine is not available here; create has then put the reason
        // into skip, and the test is skipped rather than failed.
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        app().models();
        organization::add_migrations(registry_);
        app().schema_history(registry_);
    }
    void TearDown() override {
        // The default is cleared before the database is destroyed, so that it never points at a
        // dead object. This also runs after a skipped SetUp, where tdb_ is still null.
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }
    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
};

TEST_P(VersioningHistory, EndsAtTheRecordsSeedsAndGoesBackAndForth) {
    fdb::MigrationExecutor executor(*tdb_->db, registry_, nullptr);
    executor.migrate_all();
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"versioning"}),
                ::testing::IsEmpty());
    // Spot checks of spelling, since several names mix upper and lower case. The table lookup
    // throws if the table itself is missing.
    for (const char* column : {"show_action_link", "productCount_filter", "show_productCount",
                               "rbkDate_start_filter", "action_link_filter", "display_type_id"})
        EXPECT_TRUE(fdb::history::end_state(registry_)
                        .tables.at("versioning_availableupdatespreferences")
                        .column(column))
            << column;
    // Seeding needs the tables, so it follows the first migrate_all.
    run_initial_data(nullptr);
    EXPECT_EQ(fdb::objects<DisplayType>().count(), 3);
    // Going to "zero" undoes versioning's migrations; migrating forwards again then shows that
    // nothing left behind blocks creating the tables anew.
    executor.migrate({{"versioning", "zero"}});
    EXPECT_FALSE(tdb_->db->table_exists("versioning_displaytype"));
    executor.migrate_all();
    EXPECT_TRUE(tdb_->db->table_exists("versioning_availableupdatespreferences"));
}

INSTANTIATE_TEST_SUITE_P(Engines, VersioningHistory,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::versioning::testing
