// The fleet generator on each engine it fills: the rows it says it makes, spread as it says, and
// a database the system goes on using afterwards (identifiers taken past the copies).
#include "support/fleet.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "audio/models.hpp"
#include "camera/models.hpp"
#include "framework/db/query.hpp"
#include "organization/models.hpp"
#include "organization/recorder_visibility.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"
#include "report/models.hpp"
#include "schedule/models.hpp"
#include "serialport/models.hpp"
#include "server/models.hpp"
#include "server/scheduling.hpp"
#include "softtrigger/models.hpp"
#include "test_database.hpp"

namespace {

namespace db = kestrane::framework::db;
namespace dbt = kestrane::framework::db::testing;
namespace fs = std::filesystem;
using kestrane::bench::Fleet;
using kestrane::bench::FleetSize;

class FleetTest : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        // The seeds read the e-mail templates from the site folder.
        site_ = fs::temp_directory_path() / ("kn_fleet_test_" + std::to_string(::getpid()));
        fs::create_directories(site_);
        if (!fs::exists(site_ / "templates"))
            fs::create_directory_symlink(KN_TEMPLATE_DIR, site_ / "templates");
        ::setenv("_KN_SITE_ROOT", site_.c_str(), 1);
        db::Database::set_default(tdb_->db);
    }
    void TearDown() override {
        db::Database::set_default(nullptr);
        tdb_.reset();
        fs::remove_all(site_);
    }
    long long rows(const db::ModelMeta& meta) {
        return db::value_to_int(
            tdb_->db->query("SELECT COUNT(*) FROM " + tdb_->db->dialect().quote(meta.table))
                .at(0)
                .at(0));
    }
    std::unique_ptr<dbt::TestDatabase> tdb_;
    fs::path site_;
};

TEST_P(FleetTest, MakesTheFleetItsSizeSaysSpreadOverTheTree) {
    FleetSize size;
    size.regions = 4;
    size.sites_per_region = 2;
    size.recorders = 40;
    size.cameras_per_recorder = 3;
    size.audio_inputs_per_recorder = 2;
    size.serial_ports_per_recorder = 1;
    size.soft_triggers_per_recorder = 1;
    size.schedules_per_recorder = 1;
    size.events_per_recorder = 5;
    size.users_in_one_group = 30;
    auto logger =
        std::make_shared<spdlog::logger>("fleet", std::make_shared<spdlog::sinks::null_sink_mt>());
    const Fleet fleet = kestrane::bench::build_fleet(*tdb_->db, size, logger);

    using kestrane::server::Server;
    EXPECT_EQ(rows(Server::meta()), 40);
    EXPECT_EQ(rows(kestrane::camera::Camera::meta()), 120);
    EXPECT_EQ(rows(kestrane::audio::AudioInput::meta()), 80);
    EXPECT_EQ(rows(kestrane::serialport::SerialPort::meta()), 40);
    EXPECT_EQ(rows(kestrane::softtrigger::SoftTrigger::meta()), 40);
    EXPECT_EQ(rows(kestrane::schedule::ScheduledAction::meta()), 40);
    EXPECT_EQ(rows(kestrane::server::ScheduledConfigSave::meta()), 40);
    EXPECT_EQ(rows(kestrane::server::ServerEvent::meta()), 200);
    EXPECT_EQ(rows(kestrane::camera::CameraEvent::meta()), 40 * 24);
    // Every recorder and camera event has the root administrator's alert; the region's
    // administrator has those of the first site's recorders (one in eight), all visible to it.
    EXPECT_EQ(rows(kestrane::server::ServerAlert::meta()), 200 + 25);
    EXPECT_EQ(rows(kestrane::camera::CameraAlert::meta()), 960 + 120);
    // Each camera event is of one of its recorder's own cameras, spread over all of them.
    const auto camera_events = tdb_->db->query(
        "SELECT COUNT(DISTINCT e.camera_id) FROM " +
        tdb_->db->dialect().quote(kestrane::camera::CameraEvent::meta().table) + " e JOIN " +
        tdb_->db->dialect().quote(kestrane::camera::Camera::meta().table) +
        " c ON c.id = e.camera_id AND c.server_id = e.server_id");
    EXPECT_EQ(db::value_to_int(camera_events.at(0).at(0)), 120);

    // Every recorder has its own cameras, numbered 1..3 on it.
    const auto per_server = tdb_->db->query(
        "SELECT server_id, COUNT(*), MIN(\"serverDeviceGuid\"), MAX(\"serverDeviceGuid\") FROM " +
        tdb_->db->dialect().quote(kestrane::camera::Camera::meta().table) + " GROUP BY server_id");
    ASSERT_EQ(per_server.size(), 40u);
    for (const auto& r : per_server) {
        EXPECT_EQ(db::value_to_int(r[1]), 3);
        EXPECT_EQ(db::value_to_int(r[2]), 1);
        EXPECT_EQ(db::value_to_int(r[3]), 3);
    }
    // Each schedule is a configuration save of one recorder, each recorder has one.
    EXPECT_EQ(db::objects<kestrane::server::ScheduledConfigSave>()
                  .filter("scheduledAction__isnull", db::Value(false))
                  .count(),
              40);

    // The root administrator sees every recorder, the region's administrator a quarter.
    namespace org = kestrane::organization;
    auto root =
        db::objects<org::EnterpriseUser>().filter("id", db::Value(fleet.root_admin_id)).get();
    auto region =
        db::objects<org::EnterpriseUser>().filter("id", db::Value(fleet.group_admin_id)).get();
    EXPECT_EQ(org::get_visible_server_ids(root).size(), 40u);
    EXPECT_EQ(org::get_visible_server_ids(region).size(), 10u);
    const auto region_servers = org::get_visible_server_ids(region);
    for (const auto& a : db::objects<kestrane::camera::CameraAlert>()
                             .filter("user", db::Value(fleet.group_admin_id))
                             .all()) {
        const auto e =
            db::objects<kestrane::camera::CameraEvent>().filter("id", db::Value(a.event_id)).get();
        EXPECT_NE(std::find(region_servers.begin(), region_servers.end(), e.server_id),
                  region_servers.end());
    }
    // The big group holds its users, and the retrieved one is among them.
    EXPECT_EQ(
        db::objects<org::EnterpriseUser>().filter("group", db::Value(fleet.big_group_id)).count(),
        30);
    auto some =
        db::objects<org::EnterpriseUser>().filter("id", db::Value(fleet.some_user_id)).get();
    EXPECT_EQ(some.group_id, fleet.big_group_id);

    // Records are looked up by their slugs: each copy has its own, in the form a saved record
    // gets (a version-4 UUID).
    for (const db::ModelMeta* m :
         {&Server::meta(), &kestrane::camera::Camera::meta(), &org::EnterpriseUser::meta()}) {
        const auto q = tdb_->db->dialect().quote(m->table);
        EXPECT_EQ(
            db::value_to_int(tdb_->db->query("SELECT COUNT(DISTINCT slug) FROM " + q).at(0).at(0)),
            rows(*m))
            << m->table;
        for (const auto& r : tdb_->db->query("SELECT slug FROM " + q)) {
            const std::string slug = db::value_to_string(r.at(0));
            EXPECT_TRUE(std::regex_match(
                slug, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                 "[0-9a-f]{12}")))
                << m->table << ": " << slug;
        }
    }
    auto middle = db::objects<Server>().filter("id", db::Value(std::int64_t{20})).get();
    EXPECT_EQ(db::objects<Server>().filter("slug", db::Value(middle.slug)).count(), 1);

    // The events lie in the last day.
    const auto now = db::now();
    for (const auto& e : db::objects<kestrane::server::ServerEvent>().all()) {
        EXPECT_LE(e.startTime, now);
        EXPECT_GE(e.startTime, now - std::chrono::hours(25));
    }

    // The database goes on numbering past the copies: records saved afterwards get new ids.
    kestrane::camera::Camera extra;
    extra.server_id = org::get_visible_server_ids(root).front();
    extra.serverDeviceGuid = 99;
    extra.name = "one more";
    extra.save();
    EXPECT_EQ(rows(kestrane::camera::Camera::meta()), 121);
    kestrane::server::ServerEvent event;
    event.server_id = extra.server_id;
    event.serverEventType_id =
        db::objects<kestrane::server::ServerEvent>().all().front().serverEventType_id;
    event.startTime = now;
    event.save();
    EXPECT_EQ(rows(kestrane::server::ServerEvent::meta()), 201);
}

// "This user sees this recorder" asked in memory over a snapshot, as the importer and the camera
// inspection ask it, answers what the pages' condition answers, for every user and recorder of a
// fleet that has users and recorders at every level of the tree, removed ones and one without a
// group.
TEST_P(FleetTest, TheRuleInMemoryAnswersAsTheConditionDoesForEveryUserAndRecorder) {
    // Three regions of two sites, four recorders a site, one of each device, six users.
    const FleetSize size{3, 2, 24, 1, 1, 1, 1, 1, 1, 6};
    auto quiet = spdlog::get("fleet_visibility");
    if (!quiet) quiet = spdlog::null_logger_mt("fleet_visibility");
    const Fleet fleet = kestrane::bench::build_fleet(*tdb_->db, size, quiet);
    namespace org = kestrane::organization;
    using kestrane::server::Server;

    // A group below the big site, and a region that is not the administrator's.
    org::EnterpriseGroup deep;
    deep.name = "below the big site";
    org::insert_group(deep, fleet.big_group_id);
    const auto other_region = db::objects<org::EnterpriseGroup>()
                                  .filter("parent", db::Value(org::ROOT_GROUP_ID))
                                  .exclude("id", db::Value(fleet.first_region_id))
                                  .order_by({"id"})
                                  .first();
    ASSERT_TRUE(other_region);
    auto servers = db::objects<Server>().order_by({"id"}).ids();
    ASSERT_EQ(servers.size(), 24u);
    auto move_server = [](std::int64_t id, const char* field, db::Value v) {
        db::objects<Server>().filter("id", db::Value(id)).update({{field, v}});
    };
    move_server(servers[0], "group", db::Value(deep.id));
    move_server(servers[1], "group", db::Value(org::ROOT_GROUP_ID));
    move_server(servers[2], "group", db::Value(other_region->id));
    move_server(servers[3], "removalDate", db::Value(db::now()));
    move_server(servers[4], "group", db::Value(fleet.first_region_id));
    // Users at every level, one removed and one without a group, besides the fleet's own.
    auto users = db::objects<org::EnterpriseUser>()
                     .filter("group", db::Value(fleet.big_group_id))
                     .exclude("id", db::Value(fleet.some_user_id))
                     .order_by({"id"})
                     .ids();
    ASSERT_GE(users.size(), 5u);
    auto move_user = [](std::int64_t id, const char* field, db::Value v) {
        db::objects<org::EnterpriseUser>().filter("id", db::Value(id)).update({{field, v}});
    };
    move_user(users[0], "group", db::Value(deep.id));
    move_user(users[1], "group", db::Value(other_region->id));
    move_user(users[2], "group", db::Value());
    move_user(users[3], "removalDate", db::Value(db::now()));
    move_user(users[4], "group", db::Value(org::ROOT_GROUP_ID));

    org::GroupTreeSnapshot snapshot;
    snapshot.load(*tdb_->db, db::nondeleted<Server>(*tdb_->db).core());
    const org::InMemoryRecorderVisibility in_memory(snapshot);
    const org::DatabaseRecorderVisibility in_sql(*tdb_->db);
    auto all_users = db::objects<org::EnterpriseUser>().order_by({"id"}).ids();
    all_users.push_back(all_users.back() + 1000);  // no such user
    servers.push_back(servers.back() + 1000);      // no such recorder
    int seen = 0;
    for (auto u : all_users)
        for (auto s : servers) {
            const bool sql = in_sql.user_sees_recorder(u, s);
            EXPECT_EQ(in_memory.user_sees_recorder(u, s), sql)
                << "user " << u << ", recorder " << s;
            seen += sql;
        }
    // The answers the comparison went through: the root administrator sees every live recorder
    // and no removed one, a user sees down the tree and never up or across it, the removed user
    // and the one without a group see none.
    EXPECT_TRUE(in_sql.user_sees_recorder(fleet.root_admin_id, servers[1]));
    EXPECT_TRUE(in_sql.user_sees_recorder(users[0], servers[0]));
    EXPECT_TRUE(in_sql.user_sees_recorder(fleet.some_user_id, servers[0]));
    EXPECT_FALSE(in_sql.user_sees_recorder(users[0], servers[5]));
    EXPECT_TRUE(in_sql.user_sees_recorder(users[1], servers[2]));
    EXPECT_FALSE(in_sql.user_sees_recorder(fleet.group_admin_id, servers[2]));
    EXPECT_TRUE(in_sql.user_sees_recorder(fleet.group_admin_id, servers[4]));
    EXPECT_FALSE(in_sql.user_sees_recorder(fleet.root_admin_id, servers[3]));
    for (auto s : servers) {
        EXPECT_FALSE(in_sql.user_sees_recorder(users[2], s)) << s;
        EXPECT_FALSE(in_sql.user_sees_recorder(users[3], s)) << s;
    }
    auto root =
        db::objects<org::EnterpriseUser>().filter("id", db::Value(fleet.root_admin_id)).get();
    EXPECT_EQ(org::get_visible_server_ids(root).size(), 23u);
    EXPECT_GT(seen, 23);
}

std::vector<dbt::EngineParam> filled_engines() {
    std::vector<dbt::EngineParam> out;
    for (const auto& p : dbt::all_engines())
        if (p.engine == db::Engine::SQLite || p.engine == db::Engine::PostgreSQL) out.push_back(p);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, FleetTest, ::testing::ValuesIn(filled_engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

}  // namespace
