// From stored rules to the calls of the database functions: rules saved through the models, a
// tree built from the live rules, events walked and their actions run as the write thread runs
// them.
#include <gmock/gmock.h>

#include "event_fakes.hpp"
#include "rules/rule_processor.hpp"
#include "rules_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Condition types are looked up by name, so the tests depend on no stored ids.
std::int64_t type_id(const std::string& name) {
    return EventConditionType::by_name(name).id;
}

// A test saves its rules first, then calls build(), makes the actions for an event, saves that
// event and runs the actions. The database holds the rules and event rows, while the fake
// functions record the e-mails and alerts.
class ServiceEngineTest : public RulesDbTest {
  protected:
    void SetUp() override {
        RulesDbTest::SetUp();
        // A return or skip in the base SetUp does not end this one, so the missing database has to
        // be checked before a model is saved.
        if (!tdb_) return;
        owner_ = user("owner");
        ann_ = user("ann");
        bob_ = user("bob");
        // This user exists in the database but is never allowed in the fake functions, so actions
        // aimed at it must be dropped.
        gone_ = user("gone");
        server_ = server("nine");
        camera_ = camera(server_, "door");
        f_->allow(ann_.id, server_.id);
        f_->allow(bob_.id, server_.id);
        // Cameras are listed here by their serverDeviceGuid, not by their database id.
        f_->active_cameras.insert(camera_.serverDeviceGuid);
    }

    // The rules are read when this is called, so a rule saved later is not in the tree. The cache
    // needs the server and camera under their group, since it limits what a condition can reach.
    NodePtr build() {
        auto cache = std::make_shared<PlainAllowedChildrenCache>();
        cache->group_servers[server_.group_id].insert(server_.id);
        cache->group_cameras[server_.group_id].insert(camera_.id);
        cache->server_cameras[server_.id].insert(camera_.id);
        return BuildRuleProcessorTree(load_live_rules(cache));
    }

    // A camera event of the door camera, as the importer's event factory hands it over.
    std::shared_ptr<FakeEvent> door_event(bool opening) {
        auto e = std::make_shared<FakeEvent>();
        e->opening = opening;
        e->type = camera::EVENT_VIDEO_LOSS;
        e->group = server_.group_id;
        e->server = server_.id;
        e->camera = camera_.id;
        e->guid = camera_.serverDeviceGuid;
        e->details = "lens covered";
        return e;
    }
    // The write thread's save of the event: the stored row and the save's outcome.
    camera::CameraEvent save(FakeEvent& e) {
        camera::CameraEvent row;
        row.server_id = server_.id;
        row.camera_id = camera_.id;
        row.cameraEventType_id = camera::EVENT_VIDEO_LOSS;
        row.startTime = e.timestamp;
        row.save();
        // These flags live on the shared event, so actions made before the save see its outcome
        // when they run. An opening event counts as a new row and a closing one as a closed row.
        e.save_called = true;
        e.created_new = e.opening;
        e.closed = !e.opening;
        e.row = row;
        return row;
    }
    // This is the checked path, so each list of actions can be run only once.
    void run(const std::vector<RuleActionPtr>& actions) {
        for (const auto& a : actions) (*a)(f_);
    }

    organization::EnterpriseUser owner_, ann_, bob_, gone_;
    server::Server server_;
    camera::Camera camera_;
    std::shared_ptr<FakeFunctions> f_ = std::make_shared<FakeFunctions>();
};

TEST_P(ServiceEngineTest, StoredRulesGiveExactlyTheExpectedCalls) {
    Rule mail = rule(owner_);
    condition(mail, "6", type_id(STARTS), true);
    action(mail, SEND_EMAIL_ACTION_TYPE_ID, false, {ann_.id, gone_.id, bob_.id});
    action(mail, ALERT_ACTION_TYPE_ID, false, {ann_.id});
    Rule batch = rule(owner_);
    condition(batch, "6,7", type_id(STARTS_OR_STOPS), true, true);
    action(batch, SEND_EMAIL_ACTION_TYPE_ID, true, {bob_.id});
    // The same immediate e-mail to ann from a later rule replaces the first one.
    Rule again = rule(owner_);
    condition(again, "6", type_id(STARTS), true);
    action(again, SEND_EMAIL_ACTION_TYPE_ID, false, {ann_.id});
    Rule other = rule(owner_);
    condition(other, "8", type_id(STARTS), true);
    action(other, ALERT_ACTION_TYPE_ID, false, {bob_.id});
    f_->tree = build();

    auto e = door_event(true);
    auto actions = MakeServiceActions(f_, e);
    // Ann's e-mail (merged from two rules), Bob's e-mail, Ann's alert and Bob's batched e-mail
    // make four. The target "gone" is dropped, and the rule for type 8 does not match.
    ASSERT_EQ(actions.size(), 4u);
    // The save must come between making and running the actions: the alert needs the stored row
    // and its id.
    auto row = save(*e);
    run(actions);

    ASSERT_EQ(f_->emails.size(), 3u);
    struct Seen {
        std::int64_t rule, user;
        bool batch;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (const auto& m : f_->emails) {
        seen.push_back({m.rule_id, m.user_id, m.batch});
        EXPECT_EQ(m.address, std::nullopt);
        EXPECT_EQ(m.email_server_id, 1);
        EXPECT_EQ(m.serverId, server_.id);
        EXPECT_EQ(m.cameraId, camera_.id);
        EXPECT_EQ(m.dbEventTypeId, camera::EVENT_VIDEO_LOSS);
        EXPECT_EQ(m.eventStartTime, e->timestamp);
        EXPECT_EQ(m.eventEndTime, std::nullopt);
        EXPECT_EQ(m.eventDetails, "lens covered");
    }
    // The first e-mail carries the id of "again" although that rule was stored third, because it
    // took over the slot of the first rule's e-mail to Ann.
    EXPECT_THAT(seen, ElementsAre(Seen{again.id, ann_.id, false}, Seen{mail.id, bob_.id, false},
                                  Seen{batch.id, bob_.id, true}));
    EXPECT_THAT(f_->alerts, ElementsAre(AlertCall{true, row.id, ann_.id}));

    // The closing event meets only the "starts or stops" rule.
    f_->emails.clear();
    f_->alerts.clear();
    auto closing = door_event(false);
    auto closing_actions = MakeServiceActions(f_, closing);
    save(*closing);
    run(closing_actions);
    ASSERT_EQ(f_->emails.size(), 1u);
    EXPECT_EQ(f_->emails[0].rule_id, batch.id);
    // A closing event has only an end time, the reverse of the opening one above.
    EXPECT_EQ(f_->emails[0].eventStartTime, std::nullopt);
    EXPECT_EQ(f_->emails[0].eventEndTime, closing->timestamp);
    EXPECT_THAT(f_->alerts, IsEmpty());
}

TEST_P(ServiceEngineTest, AlertGivenAStoredCameraEventSavesACameraAlert) {
    Rule r = rule(owner_);
    condition(r, "6", type_id(STARTS), true);
    action(r, ALERT_ACTION_TYPE_ID, false, {ann_.id, bob_.id});
    f_->tree = build();
    auto e = door_event(true);
    auto row = save(*e);
    auto actions = MakeServiceActions(f_, e);
    ASSERT_EQ(actions.size(), 2u);
    // Given the row directly, run() stores a CameraAlert itself and leaves the fake alert function
    // uncalled. The cast cannot give null here, as the only rule has just an alert action.
    for (const auto& a : actions) std::dynamic_pointer_cast<AlertServiceAction>(a)->run(*f_, row);
    EXPECT_THAT(f_->alerts, IsEmpty());
    // Ordering by id gives the order of the inserts, which is the order of the rule's targets.
    auto stored =
        fdb::objects<camera::CameraAlert>().filter("event", Value(row.id)).order_by({"id"}).all();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0].user_id, ann_.id);
    EXPECT_EQ(stored[1].user_id, bob_.id);
}

TEST_P(ServiceEngineTest, DurationRuleFiresOnlyThroughShakesAndTheClose) {
    Rule r = rule(owner_);
    condition(r, "6", type_id(STARTS_OR_STOPS_WITH_DURATION), true, true, 60);
    action(r, SEND_EMAIL_ACTION_TYPE_ID, false, {ann_.id});
    f_->tree = build();

    auto e = door_event(true);
    auto actions = MakeServiceActions(f_, e);
    // The opening event yields the tracker alone; the e-mail has to wait for the duration.
    ASSERT_EQ(actions.size(), 1u);
    ASSERT_TRUE(std::dynamic_pointer_cast<DurationTracker>(actions[0]));
    save(*e);
    run(actions);
    // Running the tracker only registers it for later shakes.
    EXPECT_EQ(f_->shakeables.size(), 1u);
    EXPECT_THAT(f_->emails, IsEmpty());

    // The rule asks for 60 seconds, yet age 70 is still quiet and 71 fires, so both sides of the
    // limit are pinned.
    e->age = 70;
    f_->shake_the_cache();
    f_->drain();
    EXPECT_THAT(f_->emails, IsEmpty());
    e->age = 71;
    f_->shake_the_cache();
    f_->drain();
    ASSERT_EQ(f_->emails.size(), 1u);
    EXPECT_EQ(f_->emails[0].eventStartTime, e->timestamp);

    auto closing = door_event(false);
    // The close lies 90 seconds after the opening, well past the limit.
    closing->timestamp = e->timestamp + std::chrono::seconds(90);
    auto closing_actions = MakeServiceActions(f_, closing);
    save(*closing);
    run(closing_actions);
    // Handling the close takes the tracker out of the shakeables without another shake.
    EXPECT_THAT(f_->shakeables, IsEmpty());
    f_->drain();
    ASSERT_EQ(f_->emails.size(), 2u);
    EXPECT_EQ(f_->emails[1].rule_id, r.id);
    // The second e-mail still reports the opening's timestamp as its start, not that of the
    // closing event.
    EXPECT_EQ(f_->emails[1].eventStartTime, e->timestamp);
}

// The TEST_P bodies above run once for each listed engine, and without this line they would not
// run at all.
INSTANTIATE_TEST_SUITE_P(Engines, ServiceEngineTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules::testing
