/*
 * Checks how a raw callback payload becomes an event and what that event writes, with a hand-set
 * clock and fake reader and writer around it. Fixture::make wraps kind, camera, time and value
 * into a payload for the factory, which finds the class in the registry, runs set-up and returns
 * null for what it drops. The writer records its calls as text, so the saving tests compare whole
 * call lists, order included. Events of one test share clock, reader and writer: fill these before
 * make, and clear the call list before the step being checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "event_fakes.hpp"
#include "rules/duration_tracker.hpp"

namespace kestrane::zqapi::events {
namespace {

using namespace testing;

// 2027-01-15 12:00:00 UTC.
constexpr double NOON = 1'800'014'400;

// gtest builds a new Fixture for each test, so state carries over only between the cases of a loop
// inside one test. Members are initialised in declaration order and the factory's initialiser
// reads reader and writer, so both have to stay declared above it.
struct Fixture : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<FakeReader> reader = std::make_shared<FakeReader>();
    std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
    ZqapiEventFactory factory{reader, writer, utils::make_null_logger(), &test_registry()};

    // Value 1 gives an opening event and 0 a closing one; time 0 stands for a payload without a
    // time, so the event falls back on the clock. The result is null when the factory drops the
    // event, so tests that dereference it directly rely on a kind that gets built.
    ZqapiEventPtr make(std::int64_t kind, std::uint32_t camera, std::int64_t time,
                       std::int64_t value = 1, std::uint32_t trigger = 0) {
        return factory.CreateZqapiEvent(
            kind, callback_payload(payload_record(camera, time, trigger), value));
    }
};

// ------------------------------------------------------------------ registry

TEST(ZqapiEventRegistryTest, FilesClassesUnderKindAndDatabaseType) {
    const auto& r = test_registry();
    // Copied into a plain map of names so that one comparison catches a missing, an extra and a
    // misfiled class alike.
    std::map<std::int64_t, std::string> kinds;
    for (auto& [k, c] : r.event_type_dict()) kinds[k] = c->name;
    EXPECT_EQ(kinds, (std::map<std::int64_t, std::string>{{40, "PlainServerEvent"},
                                                          {41, "OnceServerEvent"},
                                                          {42, "CountedCameraEvent"},
                                                          {43, "DetailedCameraEvent"},
                                                          {51, "ReplacedServerEvent1"},
                                                          {52, "ReplacedServerEvent2"}}));
    // Kinds 51 and 52 appear in the map above but not in this one, because their classes carry no
    // event type.
    std::map<std::int64_t, std::string> types;
    for (auto& [k, c] : r.db_event_type_map()) types[k] = c->name;
    // Classes without an event type are not filed by type.
    EXPECT_EQ(types, (std::map<std::int64_t, std::string>{
                         {9, "OnceServerEvent"},
                         {12, "PlainServerEvent"},
                         {camera::EVENT_VIDEO_LOSS, "CountedCameraEvent"},
                         {camera::EVENT_CAMERA_ANALYTICS, "DetailedCameraEvent"}}));
    // The reserved kind must resolve to nothing both in the test registry and in the one behind
    // instance().
    EXPECT_EQ(r.for_type_id(ZqapiEventTypeIds::Maintenance), nullptr);
    EXPECT_EQ(ZqapiEventRegistry::instance().for_type_id(ZqapiEventTypeIds::Maintenance), nullptr);
}

// The names sort as FailbackSpareResetEvent, FailbackStatusEvent, FailoverStatusEvent. All three
// share the event type, so the last of them gets it; only the first two share kind 100, so there
// FailbackStatusEvent wins. The order in which the classes are offered must not change either
// result.
TEST(ZqapiEventRegistryTest, SharedKeyGoesToTheLastClassByName) {
    // The three classes that share the failover event type, offered in every order.
    auto failover = server::ServerEventTypes()["FailoverEvent"];
    // The C++ class behind all three entries is the same, so only name and kind can make a
    // difference.
    auto make = [&](const char* name, std::int64_t kind) {
        ZqapiEventClass c =
            ZqapiEventClass::Of<PlainServerEvent>(name, kind, failover, std::nullopt);
        return c;
    };
    const ZqapiEventClass spare = make("FailbackSpareResetEvent", 100);
    const ZqapiEventClass failback = make("FailbackStatusEvent", 100);
    const ZqapiEventClass status = make("FailoverStatusEvent", 101);
    // The registry is handed pointers, so the three classes above have to outlive every registry
    // built in the loop.
    std::vector<std::vector<const ZqapiEventClass*>> orders{
        {&spare, &failback, &status}, {&status, &failback, &spare}, {&failback, &status, &spare}};
    for (const auto& order : orders) {
        ZqapiEventRegistry r(order);
        // Stops the test here rather than reading a name through a null pointer on the next line.
        ASSERT_NE(r.for_db_event_type(10016), nullptr);
        EXPECT_EQ(r.for_db_event_type(10016)->name, "FailoverStatusEvent");
        EXPECT_EQ(r.for_type_id(100)->name, "FailbackStatusEvent");
    }
}

// ------------------------------------------------------------------ factory

TEST_F(Fixture, FactoryShakesFirstAndDropsWhatItCannotBuild) {
    struct Case {
        const char* what;
        std::int64_t kind;
        // What the writer reports as the server's group; when empty, even a registered server kind
        // is dropped.
        std::optional<std::int64_t> group;
        bool built;
    };
    // The first two cases do have a group, so only their kind can cause the drop; the third has a
    // good kind and lacks only the group.
    const std::vector<Case> cases{
        {"unregistered kind", 7, 7, false},
        {"reserved maintenance kind", ZqapiEventTypeIds::Maintenance, 7, false},
        {"server without group", 40, std::nullopt, false},
        {"registered kind", 40, 7, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The writer is shared by all cases, so an old shake would otherwise satisfy the check on
        // the first call.
        writer->calls.clear();
        writer->group = c.group;
        auto e = make(c.kind, 1, 0);
        ASSERT_FALSE(writer->calls.empty());
        // The shake is expected first in the dropped cases too, so it must come before the factory
        // decides anything.
        EXPECT_EQ(writer->calls.front(), "shake_the_cache");
        EXPECT_EQ(e != nullptr, c.built);
        if (e) {
            EXPECT_EQ(e->groupId(), 7);
        }
    }
}

TEST_F(Fixture, FactoryDropsEventsTheirClassDeclines) {
    // should_process_event is asked after set-up; a declining class gives no event.
    struct Declining final : UseServerAsLookup<ZqapiServerEvent> {
        // The function-local static gives the class description one lasting address, which the
        // registry below takes as a pointer.
        static const ZqapiEventClass& Class() {
            static const ZqapiEventClass c =
                ZqapiEventClass::Of<Declining>("Declining", 60, std::nullopt, std::nullopt);
            return c;
        }
        Declining(const ZqapiEventPayload& p, const utils::Logger& l, const ZqapiEventReaderPtr& r,
                  const ZqapiEventWriterPtr& w)
            : UseServerAsLookup(Class(), p, l, r, w) {}
        bool should_process_event() override { return false; }
    };
    // A registry of its own keeps the declining class out of test_registry(), whose exact contents
    // another test compares.
    ZqapiEventRegistry r({&Declining::Class()});
    ZqapiEventFactory f(reader, writer, nullptr, &r);
    EXPECT_EQ(f.CreateZqapiEvent(60, ZqapiEventPayload::Program(3, true)), nullptr);
    // The event was refused, yet the cache was still shaken, and exactly once.
    EXPECT_EQ(writer->shakes, 1);
}

TEST_F(Fixture, FactoryFindsTheCameraOfACameraEvent) {
    // The writer's cameras are keyed by the signed id: payload camera 4294967295 wraps to -1 and
    // so finds 501.
    writer->camera_ids[-1] = 501;
    auto known = make(42, 4294967295u, 0);
    ASSERT_TRUE(known);
    EXPECT_TRUE(known->is_camera_event());
    EXPECT_EQ(known->serverDeviceGuid(), -1);
    EXPECT_EQ(known->cameraId(), 501);
    // An unknown camera does not stop the build, unlike a server without a group; the event merely
    // has no cameraId.
    auto unknown = make(42, 12, 0);
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->cameraId(), std::nullopt);
    EXPECT_FALSE(make(40, 1, 0)->is_camera_event());
}

TEST_F(Fixture, RuleActionsFromTheTreeThenFromSetUp) {
    // A tree whose device-failure branch is a duration node: a walk for such an event yields
    // one duration tracker.
    auto root = rules::Node::make(rules::TreeLevel::EventType);
    // Key 12 has to be the event type WithFollowUp is declared with, otherwise the walk misses
    // this branch and yields no tracker.
    root->set(12, std::make_shared<rules::DurationNode>(std::nullopt,
                                                        std::weak_ptr<const rules::Node>{}));
    writer->tree = root;
    struct Noop : rules::RuleAction {
        void operator()(const std::shared_ptr<rules::DatabaseEventFunctions>&) override {}
    };
    // Static because setUp() below belongs to a local class, which cannot use an automatic
    // variable of the enclosing test.
    static const auto follow_up = std::make_shared<Noop>();
    struct WithFollowUp final : UseServerAsLookup<ZqapiServerEvent> {
        static const ZqapiEventClass& Class() {
            static const ZqapiEventClass c = ZqapiEventClass::Of<WithFollowUp>(
                "WithFollowUp", 62, server_type("EVENT_DEVICE_FAILURE"), std::nullopt);
            return c;
        }
        WithFollowUp(const ZqapiEventPayload& p, const utils::Logger& l,
                     const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
            : UseServerAsLookup(Class(), p, l, r, w) {}
        std::vector<rules::RuleActionPtr> setUp() override {
            // The base must run for the lookup id to be set. Its returned actions are discarded
            // here, so the tracker found further down does not come through this return value.
            UseServerAsLookup::setUp();
            return {follow_up};
        }
    };
    ZqapiEventRegistry r({&WithFollowUp::Class()});
    ZqapiEventFactory f(reader, writer, nullptr, &r);
    auto e = f.CreateZqapiEvent(62, ZqapiEventPayload::Program(3, true));
    ASSERT_TRUE(e);
    // Tree actions come first and set-up actions after them; the size is asserted because both
    // positions are indexed below.
    ASSERT_EQ(e->actions().size(), 2u);
    auto tracker = std::dynamic_pointer_cast<rules::DurationTracker>(e->actions()[0]);
    ASSERT_TRUE(tracker);
    EXPECT_EQ(tracker->event, e);
    EXPECT_EQ(e->actions()[1], follow_up);
    EXPECT_EQ(e->lookUpId(), 3);  // the base set-up ran as well
}

// Ids from 2^31 upwards become id - 2^32: 2147483648 turns into -2147483648 and 4294967295 into
// -1. Smaller ids stay as they are, and 2147483647 is the last of those.
TEST(ServerDeviceGuidTest, PayloadIdsAboveTheSignedRangeWrap) {
    const std::vector<std::pair<std::uint32_t, std::int64_t>> cases{
        {0, 0},
        {4294967295u, -1},
        {2147483647u, 2147483647},
        {2147483648u, -2147483648LL},
    };
    for (auto [id, guid] : cases) EXPECT_EQ(server_device_guid_from_payload_id(id), guid) << id;
}

// ------------------------------------------------------------------ time

TEST_F(Fixture, EventTimeIsThePayloadTimeOrTheFirstReading) {
    clock.set(NOON);
    auto dated = make(40, 1, static_cast<std::int64_t>(NOON) - 30);
    // The payload's own time wins over the clock, which stands 30 s later.
    EXPECT_EQ(dated->GetZqapiTimestamp(), at(NOON - 30));

    // No time, and a time out of the range of a date-time: the time of the first reading (at
    // set-up, inside the factory), kept afterwards.
    for (std::int64_t time : {std::int64_t{0}, std::int64_t{900'000'000'000'000}}) {
        // The half second shows that a clock reading keeps its fraction. Setting the clock anew
        // also undoes the 60 s advance of the previous round.
        clock.set(NOON + 2.5);
        auto e = make(40, 1, time);
        clock.advance(60);
        EXPECT_EQ(e->GetZqapiTimestamp(), at(NOON + 2.5)) << time;
    }
}

TEST_F(Fixture, RoundingToTheEventWindow) {
    struct Case {
        double time;
        bool ceiling;
        double rounded;
    };
    // Windows are 15 s long and NOON is a multiple of 15, so it starts one. Rounding down gives
    // the start of the window; ceiling gives the start of the next one, even for a time exactly on
    // a boundary: NOON + 15 becomes NOON + 30, not NOON + 15.
    const std::vector<Case> cases{
        {NOON + 14.999, false, NOON},    {NOON + 14.999, true, NOON + 15},
        {NOON + 15.0, false, NOON + 15}, {NOON + 15.0, true, NOON + 30},
        {NOON + 7.4, false, NOON},
    };
    for (const auto& c : cases) {
        clock.set(c.time);
        // Time 0 makes the event take the clock's reading, the only way here to give it a fraction
        // such as 14.999.
        auto e = make(40, 1, 0);
        e->round_timestamp(c.ceiling);
        EXPECT_EQ(seconds_of(e->GetZqapiTimestamp()), c.rounded)
            << std::to_string(c.time - NOON) << (c.ceiling ? " ceiling" : "");
    }
}

TEST_F(Fixture, ClockSkewCompensatedStart) {
    // Receipt at noon; the recorder's own time of the event relative to it.
    struct Case {
        double offset;
        double start_offset;
    };
    // The limit is strict: at exactly 300 s before receipt the receipt still counts, and only an
    // older recorder time replaces it.
    const std::vector<Case> cases{
        {-400, -400},  // long before receipt: the recorder's time is the start
        {-300, 0},     // not more than 300 s before: the receipt
        {-200, 0},
        {50, 0},  // ahead of this server's clock: the receipt
    };
    for (const auto& c : cases) {
        clock.set(NOON);
        auto e = make(40, 1, static_cast<std::int64_t>(NOON + c.offset));
        EXPECT_EQ(seconds_of(e->clock_skew_compensated_start_time()), NOON + c.start_offset)
            << c.offset;
        // Ten seconds after receipt the duration runs from the compensated start: 10 - (-400) =
        // 410 s in the first case and 10 s in the others.
        clock.advance(10);
        EXPECT_DOUBLE_EQ(e->estimated_duration(), 10 - c.start_offset) << c.offset;
    }
}

// ------------------------------------------------------------------ saving

TEST_F(Fixture, SaveWritesRowsAndStatusThroughTheClassRule) {
    // Camera 5 is known but not active, and camera 9 is in neither list. These two separate
    // "status only" from "nothing at all" in the cases below.
    writer->camera_ids = {{-1, 501}, {5, 505}, {6, 506}};
    writer->active_cameras = {-1, 6};
    reader->devices = {{4294967295u, "Front door"}, {5, "Back door"}, {6, "Gate"}};
    // A gap of 1000 s is beyond the 300 s skew limit, so the recorder's time is kept as the start
    // and differs visibly from the receipt. Rows and camera statuses are expected with T, server
    // statuses with the receipt.
    const double T = NOON - 1000;  // the recorder's time; receipt at noon
    const std::string t = std::to_string(static_cast<std::int64_t>(T));
    const std::string r = std::to_string(static_cast<std::int64_t>(NOON));
    struct Case {
        const char* what;
        std::int64_t kind;
        std::uint32_t camera;
        std::int64_t value;
        bool momentary;
        std::vector<std::string> calls;
        bool created;
        // Means that rows already open were closed. A momentary event is written with its end
        // filled in but still counts as created, not closed.
        bool closed;
    };
    const std::vector<Case> cases{
        {"server opening",
         40,
         1,
         1,
         false,
         {"CreateIfNewServerEvent type=12 lookup=3 start=" + t +
              " end=- details='Lobby NVR' count=0",
          "UpdateServerStatus " + r},
         true,
         false},
        {"momentary server event: written closed, count at least 1",
         40,
         1,
         1,
         true,
         {"CreateIfNewServerEvent type=12 lookup=3 start=" + t + " end=" + t +
              " details='Lobby NVR' count=1",
          "UpdateServerStatus " + r},
         true,
         false},
        {"server closing: no details gathered",
         40,
         1,
         0,
         false,
         {"CloseOpenServerEvent type=12 lookup=3 end=" + t + " count=1", "UpdateServerStatus " + r},
         false,
         true},
        {"non-recurring server event: always open, count 0, no status",
         41,
         1,
         1,
         true,
         {"CreateIfNewServerEventWithNonUniqueStartTime type=9 lookup=77 start=" + t +
          " end=- details='' count=0"},
         true,
         false},
        {"camera opening on an active camera",
         42,
         4294967295u,
         1,
         false,
         {"IsCameraActive -1",
          "CreateIfNewCameraEvent guid=-1 type=6 details='Front door' start=" + t +
              " end=- count=0",
          "UpdateCameraStatus guid=-1 status=3 last=" + t},
         true,
         false},
        {"camera closing closes rows with its details",
         42,
         4294967295u,
         0,
         false,
         {"CloseOpenCameraEvent guid=-1 type=6 details='Front door' end=" + t + " count=1",
          "UpdateCameraStatus guid=-1 status=1 last=" + t},
         false,
         true},
        {"camera opening on a removed camera: status only",
         42,
         5,
         1,
         false,
         {"IsCameraActive 5", "UpdateCameraStatus guid=5 status=3 last=" + t},
         false,
         false},
        {"camera unknown to the cache: nothing", 42, 9, 1, false, {}, false, false},
        {"unique details: no activity check",
         43,
         5,
         1,
         false,
         {"create_if_new_camera_event_with_unique_details guid=5 type=9999 details='Back door' "
          "start=" +
          t + " end=- count=0"},
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clock.set(NOON);
        // Trigger 77 is passed to every kind, but only kind 41 uses it as its lookup; the other
        // server kind looks up by server id 3.
        auto e = make(c.kind, c.camera, static_cast<std::int64_t>(T), c.value, 77);
        ASSERT_TRUE(e);
        // make_momentary() is reached through the concrete classes, hence the casts; a kind that
        // matches neither would silently stay as it was.
        if (c.momentary) {
            if (auto* p = dynamic_cast<PlainServerEvent*>(e.get())) p->make_momentary();
            if (auto* o = dynamic_cast<OnceServerEvent*>(e.get())) o->make_momentary();
        }
        // Building the event has already made calls, at least the shake; only those of save() are
        // to be compared.
        writer->calls.clear();
        auto row = e->save();
        EXPECT_EQ(writer->calls, c.calls);
        EXPECT_TRUE(e->saveCalled());
        EXPECT_EQ(e->createdNewEvent(), c.created);
        EXPECT_EQ(e->closedEvent(), c.closed);
        // A row comes back exactly when something was created or closed. A status-only save and a
        // save for an unknown camera return none, though saveCalled() is true for both.
        EXPECT_EQ(row.has_value(), c.created || c.closed);
        EXPECT_EQ(e->db_event().has_value(), row.has_value());
    }
}

TEST_F(Fixture, SaveWithoutRowMarksNothingCreated) {
    // The writer accepts the call but hands back no row. The created and closed flags follow the
    // returned row, not the attempt, while saveCalled() records the attempt.
    writer->rows_returned = false;
    auto e = make(40, 1, 0);
    EXPECT_EQ(e->save(), std::nullopt);
    EXPECT_TRUE(e->saveCalled());
    EXPECT_FALSE(e->createdNewEvent());
    EXPECT_FALSE(e->closedEvent());
}

TEST_F(Fixture, ClassWithoutEventTypeWritesNoRow) {
    // Kind 51 has no event type, so save() returns before it reaches the writer, and the status is
    // the healthy one although the event is an opening one.
    auto e = make(51, 1, 0);
    writer->calls.clear();
    EXPECT_EQ(e->save(), std::nullopt);
    EXPECT_TRUE(writer->calls.empty());
    EXPECT_EQ(e->GetNewStatus(), server::HealthyServerStatus().id);
    // With an event type the status depends on the value: 1 gives the class's status 1000, 0 gives
    // 3.
    EXPECT_EQ(make(40, 1, 0, 1)->GetNewStatus(), 1000);
    EXPECT_EQ(make(40, 1, 0, 0)->GetNewStatus(), 3);
}

TEST_F(Fixture, AbstractRowWritersSayWhatIsMissing) {
    // Overrides just enough to be instantiable and leaves both row writers to the base. It needs
    // an event type, because without one save() would return early and never reach them.
    struct Bare final : ZqapiEvent {
        static const ZqapiEventClass& Class() {
            static const ZqapiEventClass c = ZqapiEventClass::Of<Bare>(
                "Bare", 61, server_type("EVENT_SOFT_TRIGGER"), std::nullopt);
            return c;
        }
        Bare(const ZqapiEventPayload& p, const utils::Logger& l, const ZqapiEventReaderPtr& r,
             const ZqapiEventWriterPtr& w)
            : ZqapiEvent(Class(), p, l, r, w) {}
        const db::Status& healthyStatus() const override { return server::HealthyServerStatus(); }
        ZqapiEventKey event_key() const override { return {}; }
        void gather_info_for_identifier() override {}
    };
    for (bool opening : {true, false}) {
        Bare e(ZqapiEventPayload::Program(3, opening), nullptr, reader, writer);
        // Caught by hand instead of with a throw macro so that the message can be compared; it
        // names the row writer for the direction that was tried.
        try {
            e.save();
            ADD_FAILURE() << "no error";
        } catch (const std::logic_error& err) {
            EXPECT_STREQ(err.what(), opening ? "_saveNewEvent not implemented."
                                             : "_saveCloseEvent not implemented.");
        }
    }
}

// ------------------------------------------------------------------ keys and gathering

TEST_F(Fixture, UniqueKeys) {
    writer->camera_ids = {{5, 505}};
    reader->devices = {{5, "Back door"}};
    auto server = make(40, 1, 0);
    auto camera = make(42, 5, 0);
    auto detailed = make(43, 5, 0);
    // The order differs by family: a server key is event type then lookup id, a camera key is
    // camera guid then event type.
    EXPECT_EQ(server->unique_key(), (rules::TrackerKey{12, 3}));
    EXPECT_EQ(camera->unique_key(), (rules::TrackerKey{5, camera::EVENT_VIDEO_LOSS}));
    const auto d = detailed->event_key();
    // The details are the third part, so two events of one camera and type stay apart when their
    // details differ.
    EXPECT_EQ(d.parts.size(), 3u);
    EXPECT_EQ(std::get<std::string>(d.parts[2]), "Back door");
    EXPECT_NE(detailed->unique_key(), make(43, 6, 0)->unique_key());

    // Replace-last keys are the classes: equal within a class, apart between classes.
    EXPECT_EQ(make(51, 1, 0)->event_key(), make(51, 2, 100)->event_key());
    EXPECT_NE(make(51, 1, 0)->event_key(), make(52, 1, 0)->event_key());
    EXPECT_NE(make(51, 1, 0)->unique_key(), make(52, 1, 0)->unique_key());
    // A replace-last event counts 1 within a duration, where a plain server event counts 0.
    EXPECT_EQ(make(51, 1, 0)->count_in_duration(), 1);
    EXPECT_EQ(server->count_in_duration(), 0);

    // A server key and a camera key with the same numbers stay apart.
    ZqapiEventKey s{ZqapiEventKey::Kind::server, {std::int64_t{5}, std::int64_t{6}}};
    ZqapiEventKey c{ZqapiEventKey::Kind::camera, {std::int64_t{5}, std::int64_t{6}}};
    EXPECT_NE(s, c);
}

TEST_F(Fixture, GatheringReadsDetailsWhenTheScopeSaysSo) {
    writer->camera_ids = {{5, 505}};
    reader->devices = {{5, "Back door"}};
    // Set before any event is made, so that gathering finds this name and not the fake's default.
    reader->server_name = "Lobby";
    auto opening = make(40, 1, 0, 1);
    auto closing = make(40, 1, 0, 0);
    EXPECT_EQ(opening->eventDetails(), "Lobby");
    EXPECT_EQ(closing->eventDetails(), std::nullopt);  // server scope: opening events only
    EXPECT_EQ(opening->lookUpId(), 3);
    EXPECT_EQ(make(42, 5, 0, 0)->eventDetails(), "Back door");  // camera scope: always
    // Where the lookup id comes from depends on the class: the server for kind 40, the trigger for
    // kind 41, the camera guid for kind 42.
    EXPECT_EQ(make(41, 1, 0, 1, 4242)->lookUpId(), 4242);
    EXPECT_EQ(make(42, 5, 0, 1)->lookUpId(), 5);
}

}  // namespace
}  // namespace kestrane::zqapi::events
