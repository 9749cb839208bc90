// The rule service actions with a fake event and fake database functions: merging by service
// key, target checks, the order of trackers and actions, readiness, and the wrapped event.
#include <gmock/gmock.h>

#include "event/bases.hpp"
#include "event_fakes.hpp"
#include "rules/duration_keys.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both constants are std::int64_t so that the braced list {EMAIL, ALERT} in the readiness test
// deduces a single element type.
constexpr std::int64_t EMAIL = SEND_EMAIL_ACTION_TYPE_ID;
constexpr std::int64_t ALERT = ALERT_ACTION_TYPE_ID;

// What an action list holds, one text per action: "tracker", "email <rule> <user> <batch>",
// "alert <rule> <user>".
std::vector<std::string> describe(const std::vector<RuleActionPtr>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        // The casts tell the kinds apart at run time, because the list holds base pointers. The
        // e-mail and alert texts carry the rule and target ids, which is how the tests see which
        // rule survived a merge. Condition keys are not printed.
        if (std::dynamic_pointer_cast<DurationTracker>(a)) {
            out.push_back("tracker");
        } else if (auto m = std::dynamic_pointer_cast<EmailServiceAction>(a)) {
            out.push_back(fmt::format("email {} {} {}", m->rule_id, m->target_id,
                                      m->batch ? "batch" : "now"));
        } else if (auto al = std::dynamic_pointer_cast<AlertServiceAction>(a)) {
            out.push_back(fmt::format("alert {} {}", al->rule_id, al->target_id));
        } else {
            // A kind unknown here still takes a place in the result, so an unexpected action shows
            // up as a mismatch instead of vanishing.
            out.push_back("other");
        }
    }
    return out;
}

// Each test gets a new set of fake functions and a new event. The tests either pass entries
// straight to make_actions_actionable through actionable(), or hang a tree on the fake functions
// and let MakeServiceActions walk it.
class ServiceActions : public ::testing::Test {
  protected:
    void SetUp() override {
        // These users pass the target check. Any other user id in a test is dropped unless the
        // test gives it both activity and access itself.
        for (auto u : {5, 6, 9}) f_->allow(u);
        // This is the state after a save that stored a new row. Actions run through operator()
        // check it, so without it the e-mail tests would not find a saved event.
        e_->save_called = true;
        e_->created_new = true;
    }
    std::vector<std::string> actionable(const std::vector<ActionEntry>& entries) {
        return describe(make_actions_actionable(*f_, e_, entries));
    }

    std::shared_ptr<FakeFunctions> f_ = std::make_shared<FakeFunctions>();
    std::shared_ptr<FakeEvent> e_ = std::make_shared<FakeEvent>();
};

// The merge key covers the kind, immediate or batched, the target and the condition key, but not
// the rule id. In the first list rule 3 therefore takes over rule 1's slot; dropping the old entry
// and appending the new one would put "alert 2 6" first.
TEST_F(ServiceActions, MergesByServiceKeyKeepingThePlaceOfTheFirst) {
    // Two rules e-mail user 5 at once: one action, the later rule's, where the first stood.
    EXPECT_THAT(actionable({entry(memory_action(1, EMAIL, false, {5})),
                            entry(memory_action(2, ALERT, false, {6})),
                            entry(memory_action(3, EMAIL, false, {5}))}),
                ElementsAre("email 3 5 now", "alert 2 6"));
    // Immediate and batched e-mails, and an e-mail and an alert, are kept apart.
    EXPECT_THAT(actionable({entry(memory_action(1, EMAIL, false, {5})),
                            entry(memory_action(2, EMAIL, true, {5})),
                            entry(memory_action(3, ALERT, false, {5}))}),
                ElementsAre("email 1 5 now", "email 2 5 batch", "alert 3 5"));
    // So are the entries of different conditions (duration thresholds).
    auto k60 = encode_duration_operation_key(DurationOperation::LastsForAtLeast, std::int64_t{60});
    auto k90 = encode_duration_operation_key(DurationOperation::LastsForAtLeast, std::int64_t{90});
    // Rules 1 and 3 share k60, so rule 3 replaces rule 1 in the first slot. Rule 2 has the same
    // user but k90, so it keeps its own action.
    EXPECT_THAT(actionable({entry(memory_action(1, EMAIL, false, {5}), k60),
                            entry(memory_action(2, EMAIL, false, {5}), k90),
                            entry(memory_action(3, EMAIL, false, {5}), k60)}),
                ElementsAre("email 3 5 now", "email 2 5 now"));
}

TEST_F(ServiceActions, DropsTargetsThatAreInactiveOrCannotSeeTheServer) {
    // A target needs two things: to be active and to have access to the event's server. Users 7
    // and 8 each get just one of them, so each half of the check is tested alone.
    f_->active_users.insert(7);   // active, but its group does not reach server 1
    f_->access.insert({8, 1});    // sees the server, but removed
    f_->active_users.insert(10);  // sees server 1 only as an inbound recorder
    // Listening access is enough on its own: user 10 has no entry in access and is still kept
    // below.
    f_->listening_access.insert({10, 1});
    // Survivors keep the order of the target list, so {7, 5, 8, 10, 6} becomes 5, 10, 6. In the
    // second entry 8 goes and 9 stays, being allowed in SetUp.
    EXPECT_THAT(actionable({entry(memory_action(1, EMAIL, false, {7, 5, 8, 10, 6})),
                            entry(memory_action(2, ALERT, false, {8, 9}))}),
                ElementsAre("email 1 5 now", "email 1 10 now", "email 1 6 now", "alert 2 9"));
    // An event without a server is seen by nobody; an action type without a maker is ignored.
    EXPECT_THAT(actionable({entry(memory_action(1, 3, false, {5}))}), IsEmpty());
    // This changes the shared event for the rest of the test, so checks that need a server must
    // come before it.
    e_->server.reset();
    EXPECT_THAT(actionable({entry(memory_action(1, EMAIL, false, {5}))}), IsEmpty());
}

TEST_F(ServiceActions, MakeServiceActionsWalksTheTreeAndPutsTheTrackerFirst) {
    // The walk yields the duration node's catch-all entries before its tracker.
    auto node = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    // An entry gives one action for each target: one e-mail and two alerts from these two entries,
    // and with the tracker four actions in all.
    node->set_catchAllLeaf(std::make_shared<Leaf>(
        std::vector<ActionEntry>{entry(memory_action(1, EMAIL, false, {5})),
                                 entry(memory_action(2, ALERT, false, {5, 6}))}));
    auto root = Node::make(TreeLevel::EventType);
    root->set(camera::EVENT_VIDEO_LOSS, node);
    f_->tree = root;
    // This guards the meaning of the next check. If the walk itself gave the tracker first, the
    // test would pass even when MakeServiceActions did no reordering.
    ASSERT_FALSE(std::holds_alternative<std::shared_ptr<DurationTracker>>(
        root->GetActions(e_).items().front()));
    EXPECT_THAT(describe(MakeServiceActions(f_, e_)),
                ElementsAre("tracker", "email 1 5 now", "alert 2 5", "alert 2 6"));
    // The root has a branch for video loss only and no catch-all, so another type finds nothing. A
    // null tree likewise gives an empty list and not an error.
    e_->type = camera::EVENT_VIDEO_MOTION;
    EXPECT_THAT(MakeServiceActions(f_, e_), IsEmpty());
    f_->tree = nullptr;
    EXPECT_THAT(MakeServiceActions(f_, e_), IsEmpty());
}

// An alert is sent only when the event has been saved, the save opened or closed a row, and that
// row is there. If one of these fails the action does nothing and does not throw. The first field
// of AlertCall tells a camera event (true) from a server event (false).
TEST_F(ServiceActions, AlertsFollowTheEventKindAndItsSave) {
    camera::CameraEvent row;
    row.id = 41;
    struct Case {
        std::string name;
        bool camera_event;
        bool saved, created, closed, has_row;
        std::vector<AlertCall> calls;
    };
    for (const auto& c : {
             Case{"camera event opened", true, true, true, false, true, {{true, 41, 5}}},
             Case{"server event closed", false, true, false, true, true, {{false, 41, 5}}},
             Case{"not saved yet", true, false, false, false, true, {}},
             // A repeated opening of an event that is already open.
             Case{"saved without a change", true, true, false, false, true, {}},
             Case{"no stored row", true, true, true, false, false, {}},
         }) {
        SCOPED_TRACE(c.name);
        auto e = c.camera_event ? std::make_shared<FakeEvent>()
                                : FakeEvent::server_event(server::EVENT_FAN_ALARM_ID);
        e->save_called = c.saved;
        e->created_new = c.created;
        e->closed = c.closed;
        if (c.has_row) e->row = row;
        // New fake functions for each case keep the alerts of one case out of the next comparison.
        auto f = std::make_shared<FakeFunctions>();
        f->allow(5);
        for (auto& a : make_actions_actionable(
                 *f, e, std::vector<ActionEntry>{entry(memory_action(1, ALERT, false, {5}))}))
            (*a)(f);
        EXPECT_EQ(f->alerts, c.calls);
    }
}

TEST_F(ServiceActions, EachKindChecksReadinessOnlyOnce) {
    e_->row = camera::CameraEvent{};
    for (auto type : {EMAIL, ALERT}) {
        // The two makers have the same signature, so the conditional can pick one and call it.
        // They are called directly here, without the target check or the merge.
        auto actions = (type == EMAIL ? MakeEmailServiceActions : MakeAlertServiceActions)(
            entry(memory_action(1, type, false, {5})), e_);
        ASSERT_EQ(actions.size(), 1u);
        auto& a = *actions.front();
        EXPECT_FALSE(a.hasBeenCalled);
        // The question itself sets hasBeenCalled, so it is not a plain getter: asking once uses up
        // the action.
        EXPECT_TRUE(a.action_should_be_taken());
        EXPECT_TRUE(a.hasBeenCalled);
        std::string expected = std::string(a.record_name()) + " should only be called once";
        // A try block is used because the message is compared too. It starts with the action's own
        // record_name(), so it differs between the two kinds. ADD_FAILURE records the missing
        // exception without throwing.
        try {
            a.action_should_be_taken();
            ADD_FAILURE() << "no error";
        } catch (const RuleServiceException& err) {
            EXPECT_EQ(err.what(), expected);
        }
    }
    // Running an e-mail action twice: the second run fails and queues nothing more.
    auto mail = MakeEmailServiceActions(entry(memory_action(1, EMAIL, false, {5})), e_).at(0);
    (*mail)(f_);
    // The first run went through the readiness check and used it up, so the second throws before
    // it reaches the e-mail queue.
    EXPECT_THROW((*mail)(f_), RuleServiceException);
    EXPECT_EQ(f_->emails.size(), 1u);
    // With two makers registered, an action type such as 3 in the target test has none and yields
    // no action.
    EXPECT_EQ(RULE_TYPE_TO_SERVICE_CREATOR_MAP().size(), 2u);
}

TEST_F(ServiceActions, EmailCarriesTheRuleTheUserAndTheWrappedEvent) {
    e_->details = "front door";
    e_->count = 3;
    auto actions = make_actions_actionable(
        *f_, e_,
        std::vector<ActionEntry>{entry(memory_action(4, EMAIL, false, {5})),
                                 entry(memory_action(6, EMAIL, true, {9}))});
    // Actions run in list order, so emails[0] belongs to rule 4 and emails[1] to the batched rule
    // 6.
    for (auto& a : actions) (*a)(f_);
    ASSERT_EQ(f_->emails.size(), 2u);
    const EmailCall& now = f_->emails[0];
    EXPECT_FALSE(now.batch);
    EXPECT_EQ(now.rule_id, 4);
    EXPECT_EQ(now.user_id, 5);
    // The user is named by id and the address stays empty.
    EXPECT_EQ(now.address, std::nullopt);
    EXPECT_EQ(now.email_server_id, 1);
    EXPECT_EQ(now.serverId, 1);
    EXPECT_EQ(now.cameraId, 3);
    EXPECT_EQ(now.dbEventTypeId, camera::EVENT_VIDEO_LOSS);
    EXPECT_EQ(now.eventDetails, "front door");
    EXPECT_EQ(now.countInDuration, 3);
    EXPECT_EQ(now.eventReceivedTime, e_->received);
    EXPECT_TRUE(f_->emails[1].batch);
    EXPECT_EQ(f_->emails[1].user_id, 9);

    // With a stored camera event row given the readiness check is skipped.
    auto unsaved = std::make_shared<FakeEvent>();
    // This event never has save_called set, so the checked path would not be ready to send for it.
    auto mail = MakeEmailServiceActions(entry(memory_action(4, EMAIL, false, {5})), unsaved);
    f_->emails.clear();
    // run() with a row goes past action_should_be_taken(). Neither the unsaved event nor the
    // second call stops it: two runs queue two e-mails, and hasBeenCalled stays false.
    mail.at(0)->run(*f_, camera::CameraEvent{});
    mail.at(0)->run(*f_, camera::CameraEvent{});
    EXPECT_EQ(f_->emails.size(), 2u);
    EXPECT_FALSE(mail.at(0)->hasBeenCalled);
}

// Before the save the answers come from the event's own opening and momentary flags; afterwards
// only from what the save did. That is why the last case, an opening event whose save changed
// nothing, is neither opening nor closing and has no times.
TEST(WrappedEvent, TimesFollowTheEventThroughItsSave) {
    struct Case {
        std::string name;
        bool opening, momentary, saved, created, closed;
        bool is_opening, is_closing, has_end;
    };
    for (const auto& c : {
             Case{"opening, before the save", true, false, false, false, false, true, false, false},
             Case{"closing, before the save", false, false, false, false, false, false, true, true},
             Case{"momentary, before the save", true, true, false, false, false, true, true, true},
             Case{"saved as a new row", true, false, true, true, false, true, false, false},
             Case{"closed an open row", false, false, true, false, true, false, true, true},
             Case{"saved, nothing changed", true, false, true, false, false, false, false, false},
         }) {
        SCOPED_TRACE(c.name);
        auto e = std::make_shared<FakeEvent>();
        e->opening = c.opening;
        e->close_immediately = c.momentary;
        e->save_called = c.saved;
        e->created_new = c.created;
        e->closed = c.closed;
        WrappedEvent w(e);
        EXPECT_EQ(w.isOpeningEvent(), c.is_opening);
        EXPECT_EQ(w.isClosingEvent(), c.is_closing);
        EXPECT_EQ(w.hasEndTime(), c.has_end);
        EXPECT_EQ(w.isClosed(), c.has_end);
        // Start and end are both the event's one timestamp, each given only for its own role. A
        // momentary event before its save has both, and they are equal.
        EXPECT_EQ(w.eventStartTime(), c.is_opening ? std::optional(e->timestamp) : std::nullopt);
        EXPECT_EQ(w.eventEndTime(), c.is_closing ? std::optional(e->timestamp) : std::nullopt);
    }
}

TEST(WrappedEvent, ReadsTheEventWhenAsked) {
    // The name tables are global to the process. The test uses only EXPECT checks after this, so a
    // failed check still reaches the lines that empty the tables again.
    event::set_camera_event_type_names({{6, "Video loss"}});
    event::set_server_event_type_names({{14, "Server disconnected"}});
    auto e = FakeEvent::server_event(14);
    e->server.reset();
    WrappedEvent w(e);
    // No serverId: the event's server_id stands in; here it has neither.
    EXPECT_EQ(w.serverId(), std::nullopt);
    EXPECT_EQ(w.serverDeviceGuid(), std::nullopt);
    EXPECT_EQ(w.cameraId(), std::nullopt);
    EXPECT_EQ(w.eventDetails(), "");
    EXPECT_EQ(w.eventTypeName(), "Server disconnected");
    // The event changes after the wrapper was built, and the wrapper must show the new values. A
    // copy taken in its constructor would still say "Server disconnected".
    e->type = 6;
    e->details = "lens covered";
    EXPECT_EQ(w.eventTypeName(), "Video loss");
    EXPECT_EQ(w.eventDetails(), "lens covered");
    event::set_camera_event_type_names({});
    event::set_server_event_type_names({});

    // The override gives the event a server_id() while its server field is empty, which separates
    // the two sources.
    struct WithServerId : FakeEvent {
        std::optional<std::int64_t> server_id() const override { return 12; }
    };
    auto s = std::make_shared<WithServerId>();
    s->server.reset();
    EXPECT_EQ(WrappedEvent(s).serverId(), 12);
    // With both present the server field wins: 4, not 12.
    s->server = 4;
    EXPECT_EQ(WrappedEvent(s).serverId(), 4);
}

}  // namespace
}  // namespace kestrane::rules::testing
