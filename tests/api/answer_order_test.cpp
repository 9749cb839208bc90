// The REST answers of several modules write their members in the order callers read them: the
// device kinds, the scheduled actions and the organization's users. The text of each answer is
// read in order, since a parsed object would hide a sorted one.
#include <gmock/gmock.h>

#include "audio/app.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "organization/app.hpp"
#include "organization/web.hpp"
#include "scheduling/api.hpp"
#include "scheduling/tests/scheduling_fixture.hpp"
#include "serialport/app.hpp"
#include "softtrigger/app.hpp"

namespace kestrane::camera::testing {
namespace {

using ordered = nlohmann::ordered_json;

std::vector<std::string> keys_of(const ordered& object) {
    std::vector<std::string> out;
    for (auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

class AnswerOrder : public CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        organization::declare_scopes();
        for (auto app : {audio::app(), serialport::app(), softtrigger::app()}) app.scopes();
        scheduling::testing::add_schedule_tables(registry_, *tdb_->db);
        framework::scope::declare(schedule::ScheduledAction::meta(),
                                  scheduling::visible_scheduled_actions());
    }
    // The viewset registered under `prefix` by `register_api`.
    static std::shared_ptr<const rest::ViewSet> registered(
        const std::function<void(rest::ApiRouter&)>& register_api, const std::string& prefix) {
        static std::vector<std::unique_ptr<rest::ApiRouter>> kept;
        kept.push_back(std::make_unique<rest::ApiRouter>("api/"));
        register_api(*kept.back());
        for (const auto& e : kept.back()->entries())
            if (e.pattern == prefix && e.viewset) return e.viewset;
        ADD_FAILURE() << "no viewset at " << prefix;
        return nullptr;
    }
};

TEST_P(AnswerOrder, AnswersKeepTheStatedMemberOrder) {
    auto g = group("North");
    auto s = server("north-rec", g.id);
    auto admin = user("chief");
    admin.is_superuser = true;
    fdb::save(admin);
    audio::AudioInput mic;
    mic.server_id = s.id;
    mic.serverDeviceGuid = 7;
    mic.name = "Lobby mic";
    fdb::save(mic);
    serialport::SerialPort port;
    port.server_id = s.id;
    port.serverDeviceGuid = 2;
    port.name = "COM2";
    fdb::save(port);
    softtrigger::SoftTrigger trigger;
    trigger.server_id = s.id;
    trigger.serverDeviceGuid = 1;
    trigger.name = "Gate";
    fdb::save(trigger);
    schedule::ScheduledAction action;
    action.slug = fdb::generate_slug();
    action.updateType_id = schedule::UpdateTypes::ServerConfigSave;
    action.status_id = schedule::ActionStatuses::Scheduled;
    action.scheduledTime = fdb::now() + std::chrono::hours(1);
    fdb::save(action);
    server::ScheduledConfigSave save;
    save.server_id = s.id;
    save.scheduledAction_id = action.id;
    save.name = "nightly";
    fdb::save(save);

    const std::vector<std::string> device = {"name", "serverDeviceGuid", "slug", "server"};
    const std::vector<std::string> scheduled = {"slug",       "scheduledTime",  "recurrences",
                                                "updateType", "updateTypeName", "additionalData",
                                                "status",     "statusName"};
    // The user's fields as the model states them (the slug by which other resources name the
    // user among them), then the computed full name.
    std::vector<std::string> user_fields;
    const std::set<std::string> left_out = {"lastSaveOrUpdate", "password_changed"};
    for (const auto& f : organization::EnterpriseUser::meta().fields)
        if (!f.options.secret && !left_out.count(f.name)) user_fields.push_back(f.name);
    user_fields.push_back("full_name");
    ASSERT_EQ(user_fields.front(), "id");

    struct Case {
        std::string what;
        std::shared_ptr<const rest::ViewSet> viewset;
        std::optional<std::string> key;
        std::vector<std::string> want;
    } cases[] = {
        {"audio inputs", audio::AudioInputViewSet(), mic.slug, device},
        {"serial ports", serialport::SerialPortViewSet(), port.slug, device},
        {"soft triggers", softtrigger::SoftTriggerViewSet(), trigger.slug, device},
        {"scheduled actions", std::make_shared<scheduling::ScheduledActionViewSet>(), action.slug,
         scheduled},
        {"users", registered(organization::register_api, "organization/users"),
         std::to_string(admin.id), user_fields},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.viewset) << c.what;
        auto one = call(*c.viewset, "chief", c.key);
        ASSERT_EQ(one.status, 200) << c.what << ": " << one.body;
        EXPECT_EQ(keys_of(ordered::parse(one.body)), c.want) << c.what << ": " << one.body;
        auto page = call(*c.viewset, "chief");
        ASSERT_EQ(page.status, 200) << c.what << ": " << page.body;
        auto listed = ordered::parse(page.body);
        EXPECT_EQ(keys_of(listed),
                  (std::vector<std::string>{"count", "next", "previous", "results"}))
            << c.what;
        ASSERT_FALSE(listed["results"].empty()) << c.what;
        EXPECT_EQ(keys_of(listed["results"][0]), c.want) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AnswerOrder, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
