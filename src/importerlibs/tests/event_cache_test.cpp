// The open-event caches and the shake cache: which opening events are written, what each close
// variant closes and writes, close-and-acknowledge, and the trackers the shake tick keeps.
#include <gtest/gtest.h>

#include <thread>

#include "cache_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

// Runs the server event, camera event and shake caches against a real database and compares two
// views after each step: what the cache lists as open, and what the table holds. The fixture
// stores one recorder, builds the cache and ticks once, and the tests then work on that recorder's
// events. Start times come from one fixed base, because several create calls decide by start time
// whether an event is new. Tests that add servers or cameras later move the fixture clock on
// first, so that the cache reloads its maps before the call under test.
constexpr std::int64_t FAN = 18;
constexpr std::int64_t DISCONNECTED = 14;
constexpr std::int64_t UPDATE_INSTALLING = 10001;

// Minutes from a whole second one day ago.
fdb::DateTime at(int minute) {
    // Static, so that at(0) is the same instant in every call; a base taken anew each time would
    // make a repeated alarm look like one with another start. Whole seconds keep the equality
    // checks on stored times independent of how fine a fraction the engine keeps.
    static const fdb::DateTime base =
        std::chrono::floor<std::chrono::seconds>(fdb::now()) - std::chrono::hours(24);
    return base + std::chrono::minutes(minute);
}

class EventCacheTest : public CacheDbTest {
  protected:
    void SetUp() override {
        CacheDbTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be asked for again
        // before anything here uses the database.
        if (IsSkipped()) return;
        rec_ = served("rec");
        make_cache();
        tick();
    }
    ServerEventCache& events() { return cache_->server_events(); }
    // Reads the table and not the cache, for the fixture's recorder only. The query is handed back
    // open, so callers add a filter, count it or fetch the row.
    fdb::QuerySet<server::ServerEvent> rows(std::int64_t type) {
        return server::all_server_events()
            .filter("server", Value(rec_.id))
            .filter("serverEventType", Value(type));
    }
    server::Server rec_;
};

TEST_P(EventCacheTest, OpeningEventsAreWrittenOnlyWhenNew) {
    using Create = std::function<ServerEventPtr(std::int32_t lookup, fdb::DateTime start,
                                                const std::string& details)>;
    auto& e = events();
    struct Case {
        const char* name;
        Create create;
        // Each flag is the expected result of one more call while the first event is still open:
        // the same call again, a start one minute later, and other details at the first start.
        bool same_start_again, other_start, other_details;  // whether each creates
    };
    const Case cases[] = {
        {"CreateIfNew",
         [&](std::int32_t l, fdb::DateTime s, const std::string& d) {
             return e.CreateIfNewServerEvent(rec_.id, FAN, l, s, std::nullopt, d, 0);
         },
         false, true, false},
        {"NonUniqueStartTime",
         [&](std::int32_t l, fdb::DateTime s, const std::string& d) {
             // An open event of this type and lookup is enough to block here, whatever start or
             // details come with the call.
             return e.CreateIfNewServerEventWithNonUniqueStartTime(rec_.id, FAN, l, s, d, 0);
         },
         false, false, false},
        {"UniqueDetails",
         [&](std::int32_t l, fdb::DateTime s, const std::string& d) {
             return e.CreateIfNewServerEventWithUniqueDetails(rec_.id, FAN, l, s, std::nullopt, d,
                                                              0);
         },
         false, true, true},
    };
    std::int32_t lookup = 100;
    for (const auto& c : cases) {
        // Every variant works under its own lookup, 101 to 103, so that events left open by one
        // cannot block the next. The extra event below uses 151 to 153, which stays clear of
        // these.
        ++lookup;
        ASSERT_TRUE(c.create(lookup, at(0), "a")) << c.name;
        EXPECT_EQ(bool(c.create(lookup, at(0), "a")), c.same_start_again) << c.name;
        EXPECT_EQ(bool(c.create(lookup, at(1), "a")), c.other_start) << c.name;
        EXPECT_EQ(bool(c.create(lookup, at(0), "b")), c.other_details) << c.name;
        // Another lookup is another event.
        EXPECT_TRUE(c.create(lookup + 50, at(0), "a")) << c.name;
    }
    // All events so far are still open, so table and list must agree. By the flags above the three
    // variants leave 3, 2 and 4 events, nine in all.
    EXPECT_EQ(rows(FAN).count(),
              static_cast<long long>(e.GetOpenServerEventsForTypeId(rec_.id, FAN).size()));

    // Details of an open event with that lookup are updated instead of a second event.
    EXPECT_FALSE(e.CreateOrUpdateNewServerEventWithNonUniqueStartTime(rec_.id, FAN, 101, at(5),
                                                                      "changed", 0));
    // Lookup 101 has two open events, from at(0) and at(1) in the first case. The one call changes
    // the details of both and adds no third row for at(5).
    const auto updated = rows(FAN).filter("lookup", Value(101)).all();
    ASSERT_EQ(updated.size(), 2u);
    for (const auto& row : updated) EXPECT_EQ(row.details, "changed");
    // Nothing is open under lookup 999, so the same method creates an event this time.
    EXPECT_TRUE(
        e.CreateOrUpdateNewServerEventWithNonUniqueStartTime(rec_.id, FAN, 999, at(5), "x", 0));

    // An event created closed is written but not listed.
    ASSERT_TRUE(e.CreateServerEvent(rec_.id, 19, 1, at(0), at(1), "", 1));
    EXPECT_EQ(rows(19).count(), 1);
    EXPECT_FALSE(e.IsAnyOfServerEventTypeOpen(rec_.id, {19}));
}

// Follows one camera and event type through creating and closing, where start time and details
// together decide which record a call meets.
TEST_P(EventCacheTest, CameraEventCreatedClosedStillBlocksTheSameStart) {
    camera::Camera cam = camera(rec_, 1);
    auto& c = cache_->camera_events();
    ASSERT_TRUE(c.CreateNewCameraEvent(rec_.id, cam.id, 6, "", at(0), at(1), 1));
    EXPECT_FALSE(c.CreateIfNewCameraEvent(rec_.id, cam.id, 6, "", at(0), std::nullopt, 0));
    EXPECT_TRUE(c.CreateIfNewCameraEvent(rec_.id, cam.id, 6, "", at(2), std::nullopt, 0));
    // Blocked by the open event from at(2), although at(3) is a new start.
    EXPECT_FALSE(c.CreateIfNewCameraEventWithNonUniqueStartTime(rec_.id, cam.id, 6, "", at(3),
                                                                std::nullopt, 0));
    // Same start as the open event, but details "b" differ from its empty ones, so a second event
    // is opened beside it.
    EXPECT_TRUE(c.create_if_new_camera_event_with_unique_details(rec_.id, cam.id, 6, "b", at(2),
                                                                 std::nullopt, 0));
    EXPECT_TRUE(c.IsAnyOfCameraEventTypeOpen(cam.id, {6}));

    // Closing takes the records with those details; the one without the row is dropped.
    auto closed = c.CloseOpenCameraEvent(cam.id, 6, "", at(1), 0);
    ASSERT_TRUE(closed);
    auto row = camera::all_camera_events().get("id", Value(closed->id));
    EXPECT_EQ(row.endTime, at(2));  // the end given lies before the start
    // A count of 0 was passed; the close writes 1.
    EXPECT_EQ(row.countInDuration, 1);
    EXPECT_TRUE(c.IsAnyOfCameraEventTypeOpen(cam.id, {6}));  // the "b" event
    EXPECT_TRUE(c.CloseOpenCameraEvent(cam.id, 6, "b", at(9), 3));
    EXPECT_FALSE(c.IsAnyOfCameraEventTypeOpen(cam.id, {6}));
}

// Each variant is given an end five minutes before the start, so one set of expectations covers
// the list, the type ids and the stored row for all of them.
TEST_P(EventCacheTest, EveryCloseVariantEndsTheEventAndTakesItOffTheOpenLists) {
    using Close = std::function<void(ServerEventCache&, std::int64_t server, std::int32_t lookup)>;
    const fdb::DateTime before_start = at(-5);
    struct Case {
        const char* name;
        Close close;
        // A passed count of 0 is written as 1, while the 4 of SameDetails is kept. Family takes no
        // count and also ends up with 1.
        std::int32_t count;  // written count
    };
    const Case cases[] = {
        {"CloseOpenServerEvent",
         [&](ServerEventCache& e, std::int64_t s, std::int32_t l) {
             e.CloseOpenServerEvent(s, FAN, l, before_start, 0);
         },
         1},
        {"UpdateAndClose",
         [&](ServerEventCache& e, std::int64_t s, std::int32_t l) {
             e.UpdateAndCloseOpenServerEvent(s, FAN, l, before_start, 0, "done");
         },
         1},
        {"SameDetails",
         [&](ServerEventCache& e, std::int64_t s, std::int32_t l) {
             e.CloseServerEventWithSameDetails(s, FAN, l, before_start, 4, "fan 2");
         },
         4},
        {"Family",
         [&](ServerEventCache& e, std::int64_t s, std::int32_t) {
             // Closes by type alone, so the lookup is not used. No event of type 19 is opened in
             // this test, which shows that a listed type with nothing open does no harm.
             e.CloseOpenServerEventFamily(s, {FAN, 19}, before_start);
         },
         1},
        {"Bulk",
         [&](ServerEventCache& e, std::int64_t s, std::int32_t l) {
             e.BulkCloseOpenServerEvents(s, {{FAN, l}}, before_start, 0);
         },
         1},
    };
    for (const auto& c : cases) {
        auto& e = events();
        // The details must stay "fan 2", since the SameDetails case closes only by that text.
        auto opened = e.CreateIfNewServerEvent(rec_.id, FAN, 2, at(0), std::nullopt, "fan 2", 0);
        ASSERT_TRUE(opened) << c.name;
        ASSERT_TRUE(e.IsAnyOfServerEventTypeOpen(rec_.id, {FAN}));
        c.close(e, rec_.id, 2);
        EXPECT_FALSE(e.IsAnyOfServerEventTypeOpen(rec_.id, {FAN})) << c.name;
        const auto types = e.GetOpenServerEventTypeIdsForServer(rec_.id);
        EXPECT_EQ(std::find(types.begin(), types.end(), FAN), types.end()) << c.name;
        auto row = server::all_server_events().get("id", Value(opened->id));
        EXPECT_EQ(row.endTime, at(0)) << c.name;  // an end before the start becomes the start
        EXPECT_EQ(row.countInDuration, c.count) << c.name;
        // The same alarm again is a new event, not one that looks open already.
        auto again = e.CreateIfNewServerEvent(rec_.id, FAN, 2, at(0), std::nullopt, "fan 2", 0);
        ASSERT_TRUE(again) << c.name;
        // Leaves nothing open for the next case, whose first create uses the same lookup and start
        // and would otherwise be refused.
        e.CloseOpenServerEvent(rec_.id, FAN, 2, at(1), 1);
    }
    // Only UpdateAndClose replaces the details, and the events opened again carry "fan 2", so
    // exactly one row matches.
    EXPECT_EQ(server::all_server_events().filter("details", Value("done")).count(), 1);
    // Nothing to close: nothing written, nothing returned.
    fdb::StatementCounter statements;
    // Lookup 77 was never opened. The zero statements below show that the cache answers this from
    // memory without asking the database.
    EXPECT_FALSE(events().UpdateAndCloseOpenServerEvent(rec_.id, FAN, 77, at(3), 1));
    EXPECT_EQ(statements.count(), 0u);
}

// Sets up one event for each way the call can treat a row: two connection events it must leave
// open, an ordinary open one, one that starts in the future, and one closed before.
TEST_P(EventCacheTest, CloseAndAcknowledgeIsOneStatementBesideItsAlertsAndSparesConnectionEvents) {
    auto& e = events();
    e.CreateServerEvent(rec_.id, DISCONNECTED, std::nullopt, at(0), std::nullopt, "", 0);
    e.CreateServerEvent(rec_.id, UPDATE_INSTALLING, std::nullopt, at(0), std::nullopt, "", 0);
    auto fan = e.CreateServerEvent(rec_.id, FAN, 1, at(0), std::nullopt, "", 0);
    // Closing at the present moment would put the end before this start, so the event is expected
    // to end, and be acknowledged, at its own start.
    const fdb::DateTime future = fdb::now() + std::chrono::hours(24);
    auto ahead = e.CreateServerEvent(rec_.id, 19, 1, future, std::nullopt, "", 0);
    auto closed = e.CreateServerEvent(rec_.id, 20, 1, at(0), at(2), "", 3);

    // Counting starts after the setup, so that the inserts above are not included.
    fdb::StatementCounter statements;
    e.close_and_ack_events_for_server(rec_.id);
    // The events' UPDATE and the one of their alerts' kept state.
    EXPECT_EQ(statements.count(), 2u);

    EXPECT_TRUE(e.IsAnyOfServerEventTypeOpen(rec_.id, {DISCONNECTED}));
    EXPECT_TRUE(e.IsAnyOfServerEventTypeOpen(rec_.id, {UPDATE_INSTALLING}));
    EXPECT_FALSE(e.IsAnyOfServerEventTypeOpen(rec_.id, {FAN, 19}));
    EXPECT_FALSE(rows(DISCONNECTED).get().endTime);
    EXPECT_FALSE(rows(UPDATE_INSTALLING).get().endTime);

    auto fan_row = rows(FAN).get();
    // Stops the test here if either time is missing, because the next lines dereference both.
    ASSERT_TRUE(fan_row.endTime && fan_row.ackTime);
    EXPECT_EQ(*fan_row.ackTime, *fan_row.endTime);
    EXPECT_GT(*fan_row.endTime, at(0));
    EXPECT_EQ(fan_row.countInDuration, 1);
    auto ahead_row = rows(19).get();
    EXPECT_EQ(ahead_row.endTime, future);
    EXPECT_EQ(ahead_row.ackTime, future);
    auto closed_row = rows(20).get();
    // A row closed earlier is not touched: it keeps its end and its count of 3, and gets no
    // acknowledgement.
    EXPECT_EQ(closed_row.endTime, at(2));
    EXPECT_FALSE(closed_row.ackTime);
    EXPECT_EQ(closed_row.countInDuration, 3);
    (void)fan;
    (void)ahead;
    (void)closed;
}

// Uses two cameras with different event types, so that one call has to reach across both. The
// count differs from the server events' version, which turns 0 into 1.
TEST_P(EventCacheTest, CameraEventsOfAServerAreClosedAndAcknowledgedTogether) {
    camera::Camera one = camera(rec_, 1), two = camera(rec_, 2);
    auto& c = cache_->camera_events();
    c.CreateNewCameraEvent(rec_.id, one.id, 6, "", at(0), std::nullopt, 0);
    c.CreateNewCameraEvent(rec_.id, two.id, 8, "", at(0), std::nullopt, 0);
    clock_ += 10;  // the camera map reloads with both cameras
    c.close_and_ack_all_camera_events_for_server(rec_.id);
    EXPECT_FALSE(c.IsAnyOfCameraEventTypeOpen(one.id, {6}));
    EXPECT_FALSE(c.IsAnyOfCameraEventTypeOpen(two.id, {8}));
    // No pulse is counted that the recorder did not report.
    for (const auto& row : camera::all_camera_events().filter("server", Value(rec_.id)).all()) {
        EXPECT_TRUE(row.endTime && row.ackTime);
        EXPECT_EQ(row.countInDuration, 0);
    }
}

// Twenty calls race for one event. Looking for an open event and adding it must be one step for
// other threads; otherwise both could find nothing and insert a row each.
TEST_P(EventCacheTest, TwoThreadsOpeningTheSameEventMakeOneRow) {
    auto& e = events();
    std::atomic<int> created{0};
    auto open = [&] {
        for (int i = 0; i < 10; ++i)
            if (e.CreateIfNewServerEvent(rec_.id, FAN, 7, at(0), std::nullopt, "", 0)) ++created;
    };
    std::thread a(open), b(open);
    a.join();
    b.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(rows(FAN).count(), 1);
}

TEST_P(EventCacheTest, OpenEventsOfAJoiningServerAreLoaded) {
    server::Server dialin = served("dialin");
    // Moved away before its event is stored, so the cache of importer 1 has no reason to hold that
    // event until the join.
    move_to_importer(dialin.id, 2);
    event(dialin, FAN, at(0));
    EXPECT_FALSE(events().IsAnyOfServerEventTypeOpen(dialin.id, {FAN}));
    // The row is read again because the move was made by id and the local object does not show it.
    // Joining also writes importer 1 back to the table, as checked below.
    cache_->add_server_to_this_importer(fdb::objects<server::Server>().get("id", Value(dialin.id)));
    EXPECT_TRUE(events().IsAnyOfServerEventTypeOpen(dialin.id, {FAN}));
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(dialin.id)).importer_id, 1);
}

class Tracker : public Shakeable {
  public:
    void shake() override { ++shakes; }
    int shakes = 0;
};

TEST_P(EventCacheTest, ShakeTickKeepsTheTrackersOfServedRecordersOnly) {
    server::Server moved = served("moved");
    // The second recorder was added after the first tick; moving the clock on lets GetServers load
    // it before trackers are registered.
    clock_ += 10;
    cache_->servers().GetServers();  // both served now
    auto kept = std::make_shared<Tracker>(), dropped = std::make_shared<Tracker>();
    ShakeCache& shake = cache_->shake();
    shake.start_shaking_disconnect(rec_.id, kept);
    shake.start_shaking_disconnect(moved.id, dropped);

    move_to_importer(moved.id, 2);
    clock_ += 10;
    // Must come before the tick, which goes by the servers known at that time. The dropped tracker
    // then goes without a single shake.
    cache_->servers().GetServers();  // the reload drops it
    tick();
    EXPECT_EQ(kept->shakes, 1);
    EXPECT_EQ(dropped->shakes, 0);
    EXPECT_TRUE(shake.has_disconnect_shakeable_for_server(rec_.id));
    EXPECT_FALSE(shake.has_disconnect_shakeable_for_server(moved.id));
    tick(1);  // within the period: no shake
    EXPECT_EQ(kept->shakes, 1);

    // Camera trackers go with their camera; the server's other trackers stay.
    auto cam = std::make_shared<Tracker>(), other = std::make_shared<Tracker>();
    // The last part of this key is the camera id that stop_shaking_for_camera looks for; the next
    // key ends in 2 and is left alone.
    shake.start_shaking(rec_.id, {rec_.id, 6, 41}, cam);
    shake.start_shaking(rec_.id, {rec_.id, 18, 2}, other);
    shake.shake_the_cache(rec_.id);
    EXPECT_EQ(cam->shakes, 1);
    shake.stop_shaking_for_camera(rec_.id, 41);
    // False means that no tracker was left under the key. The count beside it stays at 1, so
    // removal by camera gives no last shake.
    EXPECT_FALSE(shake.stop_shaking(rec_.id, {rec_.id, 6, 41}));
    EXPECT_EQ(cam->shakes, 1);
    shake.stop_all_shaking_but_disconnect_for_server(rec_.id);
    EXPECT_EQ(other->shakes, 2);  // shaken once more on its way out
    EXPECT_FALSE(shake.stop_shaking(rec_.id, {rec_.id, 18, 2}));
    EXPECT_TRUE(shake.has_disconnect_shakeable_for_server(rec_.id));
}

// Runs every test above once for each engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, EventCacheTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
