#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_fakes.hpp"
#include "zqapi_events/batcher/event_batcher.hpp"

namespace kestrane::zqapi::events {
namespace {

using namespace zqapi::events;
using namespace zqapi::events::testing;

// A multiple of the 15 s window: 2027-01-15 12:00:00 UTC.
constexpr double T0 = 1'800'014'400;

constexpr std::int64_t COUNTED = 42;    // counting camera kind
constexpr std::int64_t REPLACED = 51;   // replace-last kind
constexpr std::int64_t REPLACED2 = 52;  // another replace-last kind
constexpr std::int64_t PLAIN = 40;      // no batching

struct Queued {
    ZqapiEventPtr event;
    std::string cls;
    bool opening;
    double time;  // seconds after T0
    std::int64_t count;
    double queued_at;  // seconds after T0
};

class RecordingQueue : public ZqapiEventQueue {
  public:
    std::vector<Queued> items;
    std::vector<std::int64_t> servers;
    void add_event_to_queue(std::int64_t server_id, const ZqapiEventPtr& e) override {
        servers.push_back(server_id);
        items.push_back({e, e->str(), e->openingEvent(), seconds_of(e->GetZqapiTimestamp()) - T0,
                         e->count_in_duration(), seconds_of(now()) - T0});
    }
};

struct EventBatcherTest : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    std::shared_ptr<ZqapiEventFactory> factory = std::make_shared<ZqapiEventFactory>(
        reader, writer, utils::make_null_logger(), &test_registry());
    RecordingQueue queue;
    std::unique_ptr<EventBatcher> batcher;

    EventBatcherTest() {
        clock.set(T0);
        batcher = std::make_unique<EventBatcher>(factory, 3, queue);
    }

    // A callback at T0 + `at` whose own time is the same (camera 5 unless given).
    ZqapiEventPtr arrive(std::int64_t kind, double at, bool opening, std::uint32_t camera = 5) {
        clock.set(T0 + at);
        auto e = factory->CreateZqapiEvent(
            kind, callback_payload(payload_record(camera, static_cast<std::int64_t>(T0 + at)),
                                   opening ? 1 : 0));
        EXPECT_TRUE(e);
        batcher->handle_event(e);
        return e;
    }
    // A flush pass at T0 + `at`.
    void pass(double at) {
        clock.set(T0 + at);
        EXPECT_TRUE(batcher->try_to_enqueue_batched_events());
    }
    // (opening, time, count) of every queued item.
    std::vector<std::tuple<bool, double, std::int64_t>> queued() const {
        std::vector<std::tuple<bool, double, std::int64_t>> out;
        for (const auto& q : queue.items) out.emplace_back(q.opening, q.time, q.count);
        return out;
    }
};

using Items = std::vector<std::tuple<bool, double, std::int64_t>>;

TEST_F(EventBatcherTest, UnbatchedEventsGoStraightToTheServersQueue) {
    arrive(PLAIN, 7.4, true);
    EXPECT_EQ(queued(), (Items{{true, 7, 0}}));  // time kept (whole seconds of the payload)
    EXPECT_EQ(queue.servers, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(batcher->window_count(), 0u);
}

TEST_F(EventBatcherTest, OpeningIsReleasedAtTheFirstPassAndTheClosingWhenQuiet) {
    arrive(COUNTED, 2, true);
    arrive(COUNTED, 4, false);
    EXPECT_TRUE(queue.items.empty());
    pass(5);
    EXPECT_EQ(queued(), (Items{{true, 0, 0}}));
    pass(15);  // 11 s since the last receipt: not more than 11
    EXPECT_EQ(queue.items.size(), 1u);
    pass(18);
    EXPECT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 1}}));
    EXPECT_EQ(batcher->window_count(), 0u);
}

TEST_F(EventBatcherTest, RepeatedPairsBecomeOneClosingWithTheirCount) {
    struct Case {
        const char* what;
        bool pass_between;
    };
    for (const Case c : {Case{"early release between the pairs", true},
                         Case{"all pairs before the first pass", false}}) {
        SCOPED_TRACE(c.what);
        queue.items.clear();
        clock.set(T0);
        batcher = std::make_unique<EventBatcher>(factory, 3, queue);
        arrive(COUNTED, 1, true);
        arrive(COUNTED, 2, false);
        if (c.pass_between) pass(3);
        arrive(COUNTED, 4, true);
        arrive(COUNTED, 5, false);
        arrive(COUNTED, 6, true);
        arrive(COUNTED, 7, false);
        pass(9);
        pass(19);
        EXPECT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 3}}));
    }
}

TEST_F(EventBatcherTest, OpenOpenCloseKeepsTheFirstOpening) {
    auto first = arrive(COUNTED, 1, true);
    arrive(COUNTED, 2, true);
    arrive(COUNTED, 3, false);
    pass(4);
    pass(16);
    ASSERT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 1}}));
    EXPECT_EQ(queue.items[0].event, first);
}

TEST_F(EventBatcherTest, EventInTheNextWindowFlushesTheKeysWindowAtOnce) {
    arrive(COUNTED, 1, true);
    arrive(COUNTED, 2, false);
    arrive(COUNTED, 16, true);  // next window, before any pass
    EXPECT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 1}}));
    EXPECT_EQ(batcher->window_count(), 1u);
    // Another camera's window is a different key and is left alone.
    arrive(COUNTED, 17, true, 6);
    EXPECT_EQ(batcher->window_count(), 2u);
    EXPECT_EQ(queue.items.size(), 2u);
}

TEST_F(EventBatcherTest, OpeningBehindAClosingGoesLastRoundedUp) {
    arrive(COUNTED, 1, true);
    pass(3);  // the opening is released
    arrive(COUNTED, 4, false);
    arrive(COUNTED, 5, true);
    pass(6);  // the oldest held event is a closing: nothing is released
    EXPECT_EQ(queue.items.size(), 1u);
    pass(18);
    EXPECT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 1}, {true, 15, 0}}));
}

TEST_F(EventBatcherTest, LoneClosingKeepsItsTimeUntilTheFlush) {
    auto closing = arrive(COUNTED, 7, false);
    EXPECT_EQ(seconds_of(closing->GetZqapiTimestamp()), T0 + 7);
    pass(9);
    EXPECT_TRUE(queue.items.empty());
    pass(21);
    EXPECT_EQ(queued(), (Items{{false, 15, 1}}));
}

TEST_F(EventBatcherTest, FlushAllQueuesEveryWindowWhateverItsAge) {
    // A counting window with pairs folded into one closing and an opening behind it, and a
    // replace-last window, both fresh: all of it is queued at once, in the flush order.
    arrive(COUNTED, 1, true);
    pass(3);
    arrive(COUNTED, 4, false);
    arrive(COUNTED, 5, true);
    arrive(COUNTED, 6, false);
    arrive(COUNTED, 7, true);
    arrive(REPLACED, 8, true);
    arrive(REPLACED, 9, true);
    batcher->flush_all();
    EXPECT_EQ(queued(), (Items{{true, 0, 0}, {false, 15, 2}, {true, 15, 0}, {true, 0, 2}}));
    EXPECT_EQ(batcher->window_count(), 0u);
    // The batcher goes on as new afterwards.
    arrive(COUNTED, 10, true);
    pass(12);
    EXPECT_EQ(queue.items.size(), 5u);
}

TEST_F(EventBatcherTest, ReplaceLastWindowQueuesOnlyItsNewestEvent) {
    arrive(REPLACED, 1, true);
    arrive(REPLACED, 2, true);
    auto third = arrive(REPLACED, 3, true);
    for (double at = 6; at <= 18; at += 3) pass(at);  // 15 s since the last receipt at most
    EXPECT_TRUE(queue.items.empty());
    pass(21);
    ASSERT_EQ(queued(), (Items{{true, 0, 3}}));
    EXPECT_EQ(queue.items[0].event, third);
    EXPECT_EQ(queue.items[0].queued_at, 21);
}

TEST_F(EventBatcherTest, ReplaceLastEventInTheNextWindowFlushesTheWindowAtOnce) {
    arrive(REPLACED, 1, true);
    arrive(REPLACED, 2, true);
    arrive(REPLACED, 16, true);
    EXPECT_EQ(queued(), (Items{{true, 0, 2}}));
    pass(40);
    EXPECT_EQ(queued(), (Items{{true, 0, 2}, {true, 15, 1}}));
}

TEST_F(EventBatcherTest, ReplaceLastClassesAreKeptApart) {
    arrive(REPLACED, 1, true);
    arrive(REPLACED2, 2, true);
    arrive(REPLACED, 3, true);
    pass(30);
    ASSERT_EQ(queue.items.size(), 2u);
    EXPECT_EQ(queue.items[0].cls, "ReplacedServerEvent1");
    EXPECT_EQ(queue.items[0].count, 2);
    EXPECT_EQ(queue.items[1].cls, "ReplacedServerEvent2");
    EXPECT_EQ(queue.items[1].count, 1);
}

TEST_F(EventBatcherTest, FlushPassRunsAtMostEveryThreeSeconds) {
    arrive(COUNTED, 0.5, true);
    // The batcher was made at T0: passes 1 s apart do nothing until 3 s have passed.
    pass(1);
    pass(2);
    EXPECT_TRUE(queue.items.empty());
    pass(3);
    EXPECT_EQ(queue.items.size(), 1u);
    arrive(COUNTED, 4, true, 6);
    pass(5);  // 2 s after the last pass: nothing, though an opening waits for release
    pass(5.9);
    EXPECT_EQ(queue.items.size(), 1u);
    pass(6);
    EXPECT_EQ(queue.items.size(), 2u);
}

TEST_F(EventBatcherTest, EventsLeaveTheCallbackDataBehind) {
    auto e = arrive(COUNTED, 1, true);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(e->eventPayload().zqapi_data));
    EXPECT_EQ(e->zqapi_payload().camera_field(), 5u);
}

}  // namespace
}  // namespace kestrane::zqapi::events
