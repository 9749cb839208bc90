// The inspection schema history on real engines, beside the camera and settings histories it
// follows: the legacy settings copy, both directions, and where its steps fall in a plan.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "camera/migrations.hpp"
#include "camera/models.hpp"
#include "event/models.hpp"
#include "framework/db/history.hpp"
#include "framework/db/tests/test_database.hpp"
#include "image/models.hpp"
#include "inspection/models.hpp"
#include "organization/models.hpp"
#include "report/models.hpp"
#include "server_fixture.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::inspection {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

class InspectionHistory : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        camera::register_models();
        register_models();
        organization::add_migrations(registry_);
        report::add_migrations(registry_);
        event::add_migrations(registry_);
        image::add_migrations(registry_);
        add_migrations(registry_);
        camera::add_migrations(registry_);
        zqKestrane::settings_app().schema_history(registry_);
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        fdb::Database::set_default(tdb_->db);
        ex_ = std::make_unique<fdb::MigrationExecutor>(*tdb_->db, registry_, nullptr);
    }
    void TearDown() override {
        ex_.reset();
        fdb::Database::set_default(nullptr);
        tdb_.reset();
    }

    fdb::Database& d() { return *tdb_->db; }
    std::string q(const std::string& s) { return d().dialect().quote(s); }
    void to(const std::string& step) { ex_->migrate({{"inspection", step}}); }

    void legacy_row(std::int64_t id, std::int64_t hour, bool enabled) {
        fdb::MigrationContext ctx(d(), nullptr);
        const auto st =
            ex_->state_before(*registry_.find("inspection", "0005_camerainspectionpreferences"));
        ctx.set_state(&st);
        ctx.insert(
            "inspection_settings",
            {{"id", Value(id)}, {"time_to_run", Value(hour)}, {"ai_enabled", Value(enabled)}});
    }
    void setting_row(const std::string& name, const std::string& value, std::int64_t category) {
        fdb::MigrationContext ctx(d(), nullptr);
        const auto st = fdb::history::end_state(registry_);
        ctx.set_state(&st);
        ctx.insert("settings_settings",
                   {{"name", Value(name)}, {"value", Value(value)}, {"category", Value(category)}});
    }
    // name -> "value/category" of every settings row.
    std::map<std::string, std::string> settings() {
        std::map<std::string, std::string> out;
        for (auto& r : d().query("SELECT " + q("name") + ", " + q("value") + ", " + q("category") +
                                 " FROM " + q("settings_settings")))
            out[fdb::to_text(r[0])] = fdb::to_text(r[1]) + "/" + fdb::to_text(r[2]);
        return out;
    }

    fdb::MigrationRegistry registry_;
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::unique_ptr<fdb::MigrationExecutor> ex_;
};

TEST_P(InspectionHistory, LegacySettingsReachTheSettingsStore) {
    struct Case {
        const char* what;
        std::vector<std::tuple<std::int64_t, std::int64_t, bool>> legacy;  // id, hour, enabled
        std::vector<std::pair<std::string, std::string>> existing;         // name, value
        std::map<std::string, std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no legacy row: the store keeps its defaults", {}, {}, {}},
        {"hour 7, flag off",
         {{1, 7, false}},
         {},
         {{"inspection_time_to_run", "7/4"}, {"ai_camera_inspection_enabled", "False/4"}}},
        {"the lowest id wins; existing rows are updated by name, their category too",
         {{9, 3, false}, {4, 22, true}},
         {{"inspection_time_to_run", "5"}, {"other", "x"}},
         {{"inspection_time_to_run", "22/4"},
          {"ai_camera_inspection_enabled", "True/4"},
          {"other", "x/1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        to("0004_inspectionsettings_ai_enabled");
        ex_->migrate({{"settings", "0002_settings_unique_name"}});
        d().execute("DELETE FROM " + q("settings_settings"));
        for (const auto& [name, value] : c.existing) setting_row(name, value, 1);
        for (const auto& [id, hour, on] : c.legacy) legacy_row(id, hour, on);

        ex_->migrate_all();
        EXPECT_EQ(settings(), c.expected);
        EXPECT_FALSE(d().table_exists("inspection_settings"));
        EXPECT_TRUE(d().table_exists("inspection_camera_preferences"));

        // Back: the legacy table returns empty and the store keeps what was copied.
        to("0005_camerainspectionpreferences");
        ASSERT_TRUE(d().table_exists("inspection_settings"));
        EXPECT_EQ(fdb::value_to_int(
                      d().query("SELECT COUNT(*) FROM " + q("inspection_settings")).at(0).at(0)),
                  0);
        EXPECT_EQ(settings(), c.expected);
        to("0002_inspectionstatus_isdetached");
        EXPECT_FALSE(d().table_exists("inspection_settings"));
        EXPECT_FALSE(d().table_exists("inspection_camera_preferences"));
        EXPECT_TRUE(d().table_exists("inspection_inspectionstatus"));
    }
}

TEST_P(InspectionHistory, StepsFollowTheCameraAndSettingsStepsTheyBuildOn) {
    const auto plan = ex_->plan(ex_->leaf_targets());
    auto at = [&](const std::string& app, const std::string& name) {
        auto it = std::find_if(plan.begin(), plan.end(), [&](const fdb::PlanStep& s) {
            return s.migration->app == app && s.migration->name == name;
        });
        EXPECT_NE(it, plan.end()) << app << "." << name;
        return it - plan.begin();
    };
    EXPECT_LT(at("camera", "0031_camerainspection_reason_alter_camerainspection_user"),
              at("inspection", "0005_camerainspectionpreferences"));
    EXPECT_LT(at("settings", "0002_settings_unique_name"),
              at("inspection", "0006_delete_inspectionsettings"));

    ex_->migrate_all();
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(registry_), {"inspection"}),
                ::testing::IsEmpty());
    // Taking the cameras back to before 0031 takes the preferences with them; forwards again
    // gives the same schema.
    const auto schema = fdb::inspect_schema(d());
    ex_->migrate({{"camera", "0030_alter_camerainspection_user"}});
    EXPECT_FALSE(d().table_exists("inspection_camera_preferences"));
    ex_->migrate_all();
    EXPECT_EQ(fdb::inspect_schema(d()), schema);
}

INSTANTIATE_TEST_SUITE_P(Engines, InspectionHistory,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::inspection
