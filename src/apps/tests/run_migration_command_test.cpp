// The migrate operation as the installer runs it: what the executor reports becomes one
// information line, also when a step fails, and the failure is passed on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <set>
#include <stdexcept>

#include "apps/legacy_import.hpp"
#include "test_database.hpp"

namespace {

namespace db = kestrane::framework::db;
using ::testing::HasSubstr;

// The two calls share one database and one sink, so the second continues from what the first
// applied and logged.
TEST(RunMigrationCommand, ReportsTheStepsAsOneLineAlsoWhenAStepFails) {
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(db::testing::all_engines().front(), skip);
    ASSERT_TRUE(tdb) << skip;
    db::MigrationRegistry registry;
    registry.add({.app = "sample", .name = "0001_initial", .operations = {db::RunCode(db::noop)}});
    // The step throws from inside its operation, so the failure arises while the migration is
    // being applied.
    registry.add({.app = "sample",
                  .name = "0002_failing",
                  .operations = {db::RunCode(
                      [](db::MigrationContext&) { throw std::runtime_error("step failed"); })}});
    // The ring keeps the last 16 lines, more than the two this test produces, so none is pushed
    // out.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = std::make_shared<spdlog::logger>("installer-test", sink);

    // Naming 0001_initial as the target stops short of the failing step; the result is the number
    // of steps applied.
    EXPECT_EQ(
        kestrane::apps::run_migration_command(logger, *tdb->db, registry, "sample", "0001_initial"),
        1u);
    auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("Applying sample.0001_initial"));

    // With no app and no target every pending step is due. 0001_initial is already applied, so
    // only 0002_failing runs.
    EXPECT_THROW(kestrane::apps::run_migration_command(logger, *tdb->db, registry, "", ""),
                 std::runtime_error);
    lines = sink->last_formatted();
    // Reading the sink does not empty it: the first line is from the earlier call, and the failing
    // call added just one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[1], HasSubstr("Applying sample.0002_failing"));
}

// The debug-mode check before the initial data: every migration runs first, then each target the
// manifest names must be among the applied steps.
TEST(ManifestCheck, AppliesEverythingThenNamesTheTargetsNotApplied) {
    std::string skip;
    auto tdb = db::testing::TestDatabase::create(db::testing::all_engines().front(), skip);
    ASSERT_TRUE(tdb) << skip;
    db::MigrationRegistry registry;
    registry.add({.app = "sample", .name = "0001_initial", .operations = {db::RunCode(db::noop)}});
    registry.add({.app = "sample", .name = "0002_second", .operations = {db::RunCode(db::noop)}});

    db::Manifest matching;
    // No "sessions" migration is registered, yet this entry passes: its second text is empty, so
    // it names no target, and the third text is not required to be applied.
    matching.THIRD_PARTY_APPS = {{"sessions", "", "0001_initial"}};
    matching.LOCAL_APPS = {{"sample", "0002_second", "0001_initial"}};
    EXPECT_NO_THROW(kestrane::apps::check_manifest_migrations(*tdb->db, registry, matching));
    // Nothing else in the test applies migrations, so these two rows show that the check itself
    // ran them.
    EXPECT_EQ(db::MigrationRecorder(*tdb->db).applied(),
              (std::set<db::MigrationKey>{{"sample", "0001_initial"}, {"sample", "0002_second"}}));

    // Adds one target to each list that the registry cannot supply. The message must name both,
    // third-party before local, one to a line.
    db::Manifest ahead = matching;
    ahead.THIRD_PARTY_APPS.push_back({"auth", "0004_gone", ""});
    ahead.LOCAL_APPS.push_back({"sample", "0003_later", ""});
    try {
        kestrane::apps::check_manifest_migrations(*tdb->db, registry, ahead);
        // Reached only if nothing was thrown. EXPECT_THROW would not allow the message to be
        // compared.
        ADD_FAILURE() << "a manifest ahead of the applied steps passed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(
            e.what(),
            "Applied and south manifest migrations do not match: \n 0004_gone\n0003_later");
    }
}

}  // namespace
