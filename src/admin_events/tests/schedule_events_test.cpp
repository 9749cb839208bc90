// Maintenance and server-update administrative events on real engines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <functional>

#include "admin_events/schedule_events.hpp"
#include "capture_fixture.hpp"
#include "schedule/models.hpp"
#include "server/scheduling.hpp"
#include "server/scheduling_forms.hpp"
#include "versioning/models.hpp"

namespace kestrane::admin_events {
namespace {

using testing::CaptureDbTest;
namespace fdb = kestrane::framework::db;
using fdb::Value;
namespace statuses = schedule::ActionStatuses;

class ScheduleEventsTest : public CaptureDbTest {
  protected:
    void SetUp() override {
        CaptureDbTest::SetUp();
        if (!tdb_) return;
        schedule::run_initial_data(nullptr);
        auto admin = user("admin");
        listening_rule(admin, "60050,60051,60052,60053,60054,60055", rules::ALERT_ACTION_TYPE_ID,
                       {admin.id});
        srv_ = server("lobby");
    }
    schedule::ScheduledAction action(std::int64_t type, const std::string& username = "") {
        schedule::ScheduledAction a;
        a.scheduledTime = fdb::now();
        a.updateType_id = type;
        a.username = username;
        fdb::save(a);
        return a;
    }
    std::vector<std::string> raised_since(std::int64_t after) {
        std::vector<std::string> out;
        for (auto& e :
             fdb::objects<AdminEvent>().filter("id__gt", Value(after)).order_by({"id"}).all()) {
            std::string line = e.type().name + " " + e.operation;
            if (e.key_changes && e.key_changes->contains("stage"))
                line += " " + (*e.key_changes)["stage"]["new"].get<std::string>();
            out.push_back(line);
        }
        return out;
    }
    server::Server srv_;
};

TEST_P(ScheduleEventsTest, AServerUpdateReportsItsSchedulingStartAndEnd) {
    auto before = last_event_id();
    auto a = action(schedule::UpdateTypes::ServerEnhancedAuth);
    server::ScheduledEnhancedAuth child;
    child.server_id = srv_.id;
    child.scheduledAction_id = a.id;
    std::vector<server::ScheduledEnhancedAuth> rows{child};
    // Bulk inserted: no notification, so the page calls the entry point itself.
    fdb::bulk_create(rows);
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
    handle_scheduled_action_created(server::ScheduledEnhancedAuth::meta(), &rows[0], true);
    for (auto s : {statuses::Pending, statuses::Processing, statuses::Downloading,
                   statuses::Installing, statuses::Completed, statuses::Completed}) {
        a.status_id = s;
        fdb::save(a);
    }
    EXPECT_EQ(raised_since(before),
              (std::vector<std::string>{"SERVER_UPDATE_SCHEDULED CREATE",
                                        "SERVER_UPDATE_PUSHED UPDATE STARTED",
                                        "SERVER_UPDATE_PUSHED UPDATE COMPLETED"}));
    auto e = last_event();
    EXPECT_EQ((*e.key_changes)["initiated_by"]["new"], "System");
    EXPECT_EQ((*e.key_changes)["server"]["new"], "lobby");
    EXPECT_EQ(e.diff_summary(),
              "stage: \u2205 \u2192 COMPLETED; update_type: \u2205 \u2192 Enhanced "
              "Authentication");
    // A status change by a bulk update raises nothing.
    before = last_event_id();
    fdb::objects<schedule::ScheduledAction>()
        .filter("id", Value(a.id))
        .update({{"status_id", Value(statuses::Failed)}});
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

// The bulk version popup inserts its rows in one batch, which sends no save notification: each
// created row still raises its own scheduling event, and the configuration saves raise none.
TEST_P(ScheduleEventsTest, BulkVersionUpdatesRaiseOneEventPerScheduledServer) {
    versioning::Platform p;
    p.name = "Linux";
    fdb::save(p);
    versioning::ProductVersion v;
    v.name = "24.1.2";
    v.product_id = versioning::ZQ_SERVER;
    v.platform_id = p.id;
    v.downloadLink = "http://updates.example/24.1.2";
    fdb::save(v);
    auto admin = fdb::objects<organization::EnterpriseUser>().get("username", Value("admin"));
    std::vector<server::Server> on_platform;
    for (const auto* name : {"dock", "gate"}) {
        auto s = server(name);
        s.serverPlatform_id = p.id;
        fdb::save(s);
        on_platform.push_back(s);
    }
    framework::http::Request r;
    r.user = framework::http::AuthUser{
        .id = std::to_string(admin.id), .username = "admin", .is_superuser = true};
    server::BulkServers servers;
    servers.visible = on_platform;
    servers.visible.push_back(srv_);  // no platform: not scheduled
    servers.filtered = servers.visible;
    fdb::QueryCore all(server::Server::meta(), fdb::Database::get());
    servers.filtered_query = all;
    auto before = last_event_id();
    server::ScheduledVersionUpdateBulkForm form(r, servers);
    std::vector<std::pair<std::string, std::string>> posted = {{"version", "24.1.2"}};
    for (const auto& s : servers.visible) posted.emplace_back("server", s.slug);
    form.bind(posted);
    ASSERT_TRUE(form.is_valid());
    auto outcome = form.save();
    EXPECT_EQ(outcome.scheduled.size(), 2u);
    EXPECT_EQ(raised_since(before), (std::vector<std::string>{"SERVER_UPDATE_SCHEDULED CREATE",
                                                              "SERVER_UPDATE_SCHEDULED CREATE"}));

    before = last_event_id();
    server::ScheduledConfigSaveBulkCreateForm saves(r, servers);
    saves.bind({{"name", "nightly"}, {"server", srv_.slug}});
    ASSERT_TRUE(saves.is_valid());
    EXPECT_EQ(saves.save().scheduled.size(), 1u);
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

TEST_P(ScheduleEventsTest, MaintenanceIsScheduledCanceledAppliedAndRemoved) {
    struct Case {
        bool on;
        std::vector<std::int64_t> statuses;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases{
        {true,
         {statuses::Processing, statuses::Completed},
         {"MAINTENANCE_SCHEDULED CREATE", "MAINTENANCE_APPLIED UPDATE COMPLETED"}},
        {false,
         {statuses::Processing, statuses::Completed},
         {"MAINTENANCE_REMOVED UPDATE COMPLETED"}},
        {true,
         {statuses::Processing, statuses::Failed},
         {"MAINTENANCE_SCHEDULED CREATE", "MAINTENANCE_APPLIED UPDATE FAILED"}},
    };
    for (const auto& c : cases) {
        const auto before = last_event_id();
        auto a = action(schedule::UpdateTypes::ServerMaintenance, "ops1");
        server::ScheduledMaintenance m;
        m.server_id = srv_.id;
        m.scheduledAction_id = a.id;
        m.maintenance = c.on;
        fdb::save(m);
        for (auto s : c.statuses) {
            a.status_id = s;
            fdb::save(a);
        }
        EXPECT_EQ(raised_since(before), c.events) << c.on;
        EXPECT_EQ((*last_event().key_changes)["initiated_by"]["new"], "ops1");
    }
    // Cancelling (soft removal) and then deleting for good: canceled twice; restoring: nothing.
    auto a = action(schedule::UpdateTypes::ServerMaintenance);
    server::ScheduledMaintenance m;
    m.server_id = srv_.id;
    m.scheduledAction_id = a.id;
    m.maintenance = false;
    const auto before = last_event_id();
    fdb::save(m);
    fdb::remove(m);
    fdb::undelete(m);
    fdb::remove(m);
    fdb::remove(m);
    EXPECT_EQ(raised_since(before), (std::vector<std::string>{"MAINTENANCE_CANCELED DELETE",
                                                              "MAINTENANCE_CANCELED DELETE",
                                                              "MAINTENANCE_CANCELED DELETE"}));
}

TEST_P(ScheduleEventsTest, EventsNameTheUpdateKindAndOtherActionsRaiseNothing) {
    struct Case {
        std::int64_t type;
        std::function<void(std::int64_t action)> child;
        std::string update_type;
    };
    auto on_server = [this](auto row) {
        return [this, row](std::int64_t action) mutable {
            row.server_id = srv_.id;
            row.scheduledAction_id = action;
            fdb::save(row);
        };
    };
    server::ScheduledConfigSave save;
    save.name = "nightly";
    const std::vector<Case> cases{
        {schedule::UpdateTypes::ServerConfigSave, on_server(save), "Configuration Save"},
        {schedule::UpdateTypes::ServerEnhancedAuth, on_server(server::ScheduledEnhancedAuth{}),
         "Enhanced Authentication"},
        {schedule::UpdateTypes::ServerMaintenance, on_server(server::ScheduledMaintenance{}),
         "Maintenance Mode"},
    };
    for (const auto& c : cases) {
        auto a = action(c.type, "ops1");
        c.child(a.id);
        a.status_id = statuses::Completed;
        fdb::save(a);
        auto e = last_event();
        EXPECT_EQ(e.source_id, a.id) << c.update_type;
        EXPECT_EQ((*e.key_changes)["update_type"]["new"], c.update_type);
    }
    // A backup moving through its statuses, and a server-update action without its item, raise
    // nothing.
    const auto before = last_event_id();
    for (auto type : {schedule::UpdateTypes::SaveBackup, schedule::UpdateTypes::ServerConfigSave}) {
        auto a = action(type);
        for (auto s : {statuses::Processing, statuses::Completed}) {
            a.status_id = s;
            fdb::save(a);
        }
    }
    EXPECT_THAT(raised_since(before), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Engines, ScheduleEventsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
