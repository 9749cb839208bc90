// Duration tracking with a fake event and fake database functions: when "lasts for at least"
// and "lasted for at least" conditions fire as an event ages and closes, and which events are
// tracked at all.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdlib>

#include "event_fakes.hpp"
#include "rules/duration_keys.hpp"
#include "tree_fixture.hpp"

namespace kestrane::rules::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr std::int64_t USER = 5;
constexpr std::int64_t DISCONNECT = SERVER_DISCONNECT_EVENT_TYPE_ID;

// The rule ids that stand for each threshold: 1000 + s for "lasts for at least" s, 2000 + s for
// "lasted for at least" s. Each threshold e-mails USER.
std::int64_t lasts(std::int64_t s) {
    return 1000 + s;
}
std::int64_t lasted(std::int64_t s) {
    return 2000 + s;
}

std::shared_ptr<DurationNode> duration_node(const std::vector<std::int64_t>& lasts_for,
                                            const std::vector<std::int64_t>& lasted_for) {
    auto node = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    auto add = [&](std::string_view type, std::int64_t s, std::int64_t rule) {
        auto key = encode_duration_operation_key(type, std::int64_t{s});
        node->set(key, std::make_shared<Leaf>(std::vector<ActionEntry>{entry(
                           memory_action(rule, SEND_EMAIL_ACTION_TYPE_ID, false, {USER}), key)}));
    };
    for (auto s : lasts_for) add(DurationOperation::LastsForAtLeast, s, lasts(s));
    for (auto s : lasted_for) add(DurationOperation::LastedForAtLeast, s, lasted(s));
    return node;
}

struct Step {
    enum Kind {
        Shake,    // the recorder's activity shakes the stored trackers; `at` is the event's age
        Refresh,  // the shake cache's refresh shakes the disconnect tracker
        Close,    // the closing event arrives `at` seconds after the opening one
        Reopen,   // another opening event with the same key arrives `at` seconds later
    } kind;
    double at = 0;
    std::vector<std::int64_t> fired;  // the rules whose e-mails the step queued, in order
    std::int64_t count = 0;           // count_in_duration of the closing event
};

struct TrackCase {
    std::string name;
    std::vector<std::int64_t> lasts_for, lasted_for;
    std::vector<Step> steps;
    std::int64_t type = camera::EVENT_VIDEO_LOSS;
    double arrival_age = 0;
    std::optional<std::int64_t> batch_type;
    std::int64_t count = 0;
};

void PrintTo(const TrackCase& c, std::ostream* os) {
    *os << c.name;
}

class TrackingTable : public ::testing::TestWithParam<TrackCase> {};

std::shared_ptr<FakeEvent> make_event(std::int64_t type) {
    auto e = type == DISCONNECT ? FakeEvent::server_event(type) : std::make_shared<FakeEvent>();
    e->type = type;
    e->save_called = true;
    e->created_new = true;
    return e;
}

TEST_P(TrackingTable, FiresEachThresholdOnceAtTheRightTime) {
    const TrackCase& c = GetParam();
    auto node = duration_node(c.lasts_for, c.lasted_for);
    auto f = std::make_shared<FakeFunctions>();
    f->allow(USER);
    f->active_cameras = {30};

    auto opening = make_event(c.type);
    opening->age = c.arrival_age;
    opening->batch_type = c.batch_type;
    opening->count = c.count;
    auto tracker = node->GetActions(opening).tracker();
    ASSERT_TRUE(tracker);
    (*tracker)(f);
    if (c.type == DISCONNECT)
        EXPECT_EQ(f->disconnect, tracker);
    else
        EXPECT_EQ(f->shakeables.at(opening->unique_key()), tracker);

    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        switch (step.kind) {
            case Step::Shake:
                opening->age = step.at;
                f->shake_the_cache();
                break;
            case Step::Refresh:
                opening->age = step.at;
                f->refresh();
                break;
            case Step::Close:
            case Step::Reopen: {
                auto next = make_event(c.type);
                next->opening = step.kind == Step::Reopen;
                next->created_new = next->opening;
                next->closed = !next->opening;
                next->timestamp = opening->timestamp +
                                  std::chrono::milliseconds(static_cast<long>(step.at * 1000));
                next->count = step.count;
                (*node->GetActions(next).tracker())(f);
                break;
            }
        }
        // Nothing runs in the shaking thread: the e-mails wait on the write queue.
        EXPECT_THAT(f->emails, IsEmpty());
        f->drain();
        EXPECT_THAT(f->emailed_rules(), ElementsAreArray(step.fired));
        // Fired actions concern the opening event: its start time, whatever closed it.
        for (const auto& e : f->emails) EXPECT_EQ(e.eventStartTime, opening->timestamp);
        f->emails.clear();
    }
}

// The compensation is 11 s (two discovery periods of 5 s and one second) for all types but 14.
INSTANTIATE_TEST_SUITE_P(
    Duration, TrackingTable,
    ::testing::Values(
        TrackCase{.name = "LastsForFiresOnceAtCompensatedAgeSixty",
                  .lasts_for = {60},
                  .steps = {{Step::Shake, 70.9, {}},
                            {Step::Shake, 71, {lasts(60)}},
                            {Step::Shake, 200, {}},
                            {Step::Close, 300, {}}}},
        TrackCase{.name = "CloseAfterThirtySecondsFiresOnlyTheLastedForItReached",
                  .lasts_for = {60},
                  .lasted_for = {20, 30},
                  .steps = {{Step::Shake, 30, {}}, {Step::Close, 30, {lasted(20), lasted(30)}}}},
        TrackCase{.name = "CloseJustBeforeThirtySeconds",
                  .lasted_for = {20, 30},
                  .steps = {{Step::Close, 29.9, {lasted(20)}}}},
        TrackCase{.name = "NeverShakenPastSixtyClosedAtNinetyFiresRangeThenPeriod",
                  .lasts_for = {60, 120},
                  .lasted_for = {20},
                  .steps = {{Step::Shake, 50, {}}, {Step::Close, 90, {lasts(60), lasted(20)}}}},
        TrackCase{.name = "ArrivingHundredSecondsOldSkipsThresholdsUpToEightyNine",
                  .lasts_for = {60, 89, 90},
                  .steps = {{Step::Shake, 100, {}}, {Step::Shake, 101, {lasts(90)}}},
                  .arrival_age = 100},
        TrackCase{.name = "BatchedKindWaitsForItsWindow",
                  .lasts_for = {5},
                  .steps = {{Step::Shake, 26, {}}, {Step::Shake, 26.5, {lasts(5)}}},
                  .batch_type = 1},
        TrackCase{.name = "CountedEventDividesItsAge",
                  .lasts_for = {25, 30},
                  .lasted_for = {25, 26},
                  .steps = {{Step::Shake, 111, {lasts(25)}}, {Step::Close, 100, {lasted(25)}, 4}},
                  .count = 4},
        // The count grows (or the clock is set back) after a threshold fired: it stays fired.
        TrackCase{.name = "AgeDroppingBackDoesNotFireAThresholdTwice",
                  .lasts_for = {30, 60},
                  .steps = {{Step::Shake, 72, {lasts(30), lasts(60)}},
                            {Step::Shake, 40, {}},
                            {Step::Shake, 72, {}},
                            {Step::Shake, 100, {}}}},
        TrackCase{.name = "SecondOpeningEndsTheFirstWithTheTimeBetween",
                  .lasted_for = {10, 50},
                  .steps = {{Step::Reopen, 40, {lasted(10)}}}},
        TrackCase{.name = "ServerDisconnectedUsesNoCompensationAndTheRefreshShakes",
                  .lasts_for = {10, 20},
                  .lasted_for = {30, 60},
                  .steps = {{Step::Shake, 15, {}},
                            {Step::Refresh, 10, {lasts(10)}},
                            {Step::Refresh, 19.5, {}},
                            {Step::Close, 40, {lasts(20), lasted(30)}}},
                  .type = DISCONNECT}),
    [](const auto& info) { return info.param.name; });

TEST(DurationTracker, CompensationAndWindowComeFromTheSettingsOfTheTreeBuild) {
    auto node = duration_node({60}, {});
    auto camera_event = make_event(camera::EVENT_VIDEO_LOSS);
    auto disconnect = make_event(DISCONNECT);
    auto t = node->GetActions(camera_event).tracker();
    EXPECT_EQ(t->network_compensation, 11);
    EXPECT_EQ(t->last_duration, -11);
    EXPECT_EQ(t->event_batch_window_in_seconds, 15);
    EXPECT_EQ(t->tracker_key, (TrackerKey{30, camera::EVENT_VIDEO_LOSS}));
    EXPECT_EQ(node->GetActions(disconnect).tracker()->network_compensation, 0);

    // The settings are read when a tree is built: a changed environment reaches the trackers
    // of the next tree, while the current tree, and what merging makes of its duration nodes
    // (even when a walk first reaches a merged branch later), keep what they were built with.
    ::setenv("_KN_DISCOVER_INTERVAL_IN_SECONDS", "7", 1);
    ::setenv("_KN_EVENT_WINDOW_DURATION", "30", 1);
    auto rebuilt = duration_node({60}, {});
    NodePtr merged_old =
        Merge(testing::node(TreeLevel::EventType, {{camera::EVENT_VIDEO_LOSS, node}}), leaf({9}));
    ::unsetenv("_KN_DISCOVER_INTERVAL_IN_SECONDS");
    ::unsetenv("_KN_EVENT_WINDOW_DURATION");
    auto changed = rebuilt->GetActions(camera_event).tracker();
    EXPECT_EQ(changed->network_compensation, 15);
    EXPECT_EQ(changed->last_duration, -15);
    EXPECT_EQ(changed->event_batch_window_in_seconds, 30);
    EXPECT_EQ(node->GetActions(camera_event).tracker()->network_compensation, 11);
    auto from_merge = merged_old->GetActions(camera_event).tracker();
    ASSERT_TRUE(from_merge);
    EXPECT_NE(from_merge->duration_node.get(), node.get());
    EXPECT_EQ(from_merge->network_compensation, 11);
    EXPECT_EQ(from_merge->event_batch_window_in_seconds, 15);
}

TEST(DurationTracker, MomentaryEventsInactiveCamerasAndClosingEventsAreNeverStored) {
    auto node = duration_node({60}, {30});
    struct Case {
        std::string name;
        bool opening, momentary;
        bool camera_active;
    };
    for (const auto& c :
         {Case{"momentary", true, true, true}, Case{"inactive camera", true, false, false},
          Case{"closing without an opening", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto f = std::make_shared<FakeFunctions>();
        f->allow(USER);
        if (c.camera_active) f->active_cameras = {30};
        auto e = make_event(camera::EVENT_VIDEO_LOSS);
        e->opening = c.opening;
        e->close_immediately = c.momentary;
        (*node->GetActions(e).tracker())(f);
        EXPECT_THAT(f->shakeables, IsEmpty());
        EXPECT_THAT(f->queue, IsEmpty());
    }
    // While a disconnect tracker waits, further disconnect openings are not tracked.
    auto f = std::make_shared<FakeFunctions>();
    auto first = node->GetActions(make_event(DISCONNECT)).tracker();
    (*first)(f);
    (*node->GetActions(make_event(DISCONNECT)).tracker())(f);
    EXPECT_EQ(f->disconnect, first);
}

TEST(DurationTracker, RunsOnceAndRefusesNullFunctions) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    sink->set_pattern("%l [%n] %v");
    auto log = rules_logger();
    log->sinks().push_back(sink);
    auto node = duration_node({60}, {});
    auto e = make_event(camera::EVENT_VIDEO_LOSS);
    auto t = node->GetActions(e).tracker();
    auto f = std::make_shared<FakeFunctions>();
    f->active_cameras = {30};

    (*t)(nullptr);
    EXPECT_FALSE(t->has_run());
    EXPECT_FALSE(t->db_functions);
    (*t)(f);
    EXPECT_EQ(f->shakeables.size(), 1u);
    // A second run neither stores the tracker again nor replaces its functions.
    f->shakeables.clear();
    auto other = std::make_shared<FakeFunctions>();
    (*t)(other);
    log->sinks().pop_back();
    EXPECT_THAT(f->shakeables, IsEmpty());
    EXPECT_EQ(t->db_functions, f);
    EXPECT_THAT(rules_messages(sink->last_formatted()),
                ElementsAre("error DurationTracker database functions cannot be null",
                            "warning DurationTracker invoked more than once, ignoring the call"));
}

TEST(DurationTracker, FiredActionsSkipInvalidTargetsAndGoAsOneQueueItem) {
    // Two rules e-mail the same user at the same threshold; a removed user gets nothing.
    auto node = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
    auto key = encode_duration_operation_key(DurationOperation::LastsForAtLeast, std::int64_t{10});
    node->set(key, std::make_shared<Leaf>(std::vector<ActionEntry>{
                       entry(memory_action(1, SEND_EMAIL_ACTION_TYPE_ID, false, {USER, 8}), key),
                       entry(memory_action(2, SEND_EMAIL_ACTION_TYPE_ID, false, {USER}), key),
                       entry(memory_action(3, ALERT_ACTION_TYPE_ID, false, {USER}), key)}));
    auto f = std::make_shared<FakeFunctions>();
    f->allow(USER);
    f->active_cameras = {30};
    auto e = make_event(camera::EVENT_VIDEO_LOSS);
    e->row = camera::CameraEvent{};
    std::get<camera::CameraEvent>(*e->row).id = 77;
    (*node->GetActions(e).tracker())(f);
    e->age = 30;
    f->shake_the_cache();
    EXPECT_THAT(f->queued_sizes, ElementsAre(2u));
    f->drain();
    EXPECT_THAT(f->emailed_rules(), ElementsAre(2));
    EXPECT_THAT(f->alerts, ElementsAre(AlertCall{true, 77, USER}));
}

}  // namespace
}  // namespace kestrane::rules::testing
