// Recorder-raised events through the importer's real database event functions and open-event
// cache: the rows, counts and statuses each class writes, on every engine the test run provides.
#include <gtest/gtest.h>

#include "caches_fixture.hpp"
#include "event_fakes.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace ev = kestrane::zqapi::events;

// The registry is a function-local static because the factory is handed its address: it has to
// outlive every fixture that uses it.
const ev::ZqapiEventRegistry& catalogue_registry() {
    static const ev::ZqapiEventRegistry r(ev::catalogue_event_classes());
    return r;
}

// A ZQAPI_Payload record with camera, time, trigger and payload type.
zqapi::Record record(std::uint32_t camera, std::int64_t time, std::uint32_t trigger,
                     std::uint8_t type) {
    return zqapi::Record::Make<::_ZQAPI_Payload>({{"camera", zqapi::Value(camera)},
                                                  {"time", zqapi::Value(time)},
                                                  {"trigger", zqapi::Value(trigger)},
                                                  {"type", zqapi::Value(type)}});
}

// Joins a fake reader to the real event functions, cache and write pool. A test builds an event
// through the factory, saves it, then reads the rows and statuses back from the database.
class CatalogueRowsTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it is checked here
        // before the database is used.
        if (IsSkipped()) return;
        rec_ = served("rec", ServerStatusIds::Connected);
        cam_ = camera(rec_, 5, "cam");
        make_cache();
        tick();
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = tdb_->db.get();
        pool_ = std::make_unique<DBWriteWrapper>(logger_, w);
        EventFunctionsOptions o;
        o.on_open_status = on_open_status_from(catalogue_registry());
        // The functions take the cache and the pool by reference, so both must exist before this
        // line and outlive the object.
        functions_ = std::make_shared<DatabaseEventFunctions>(rec_.id, *cache_, *pool_, users_,
                                                              statuses_, logger_, o);
        factory_ = std::make_unique<ev::ZqapiEventFactory>(
            reader_, functions_, utils::make_null_logger(), &catalogue_registry());
        // These names become the details text of device alarms: number 9 gives "Rack sensor".
        reader_->devices = {{5, "Front door"}, {9, "Rack sensor"}};
    }
    void TearDown() override {
        // Teardown runs in the reverse order of construction. The factory shares the functions,
        // the functions refer to the pool, and the pool holds a raw pointer to the database that
        // the base fixture owns.
        factory_.reset();
        functions_.reset();
        pool_.reset();
        CachesDbTest::TearDown();
    }

    // Builds the event of that kind whose recorder time is `at` seconds after noon; nothing when
    // the factory declines it.
    ev::ZqapiEventPtr make(std::int64_t kind, double at, std::int64_t value,
                           std::uint32_t camera = 5, std::uint32_t trigger = 0,
                           std::uint8_t type = 0) {
        // The recorder's time is in whole seconds, so a fraction in the offset is cut off: 40.9
        // gives the same time as 40.
        const std::int64_t t = kNoon + static_cast<std::int64_t>(at);
        return factory_->CreateZqapiEvent(
            kind, ev::testing::callback_payload(record(camera, t, trigger, type), value, rec_.id));
    }
    // The same, saved.
    ev::ZqapiEventPtr save(std::int64_t kind, double at, std::int64_t value,
                           std::uint32_t camera = 5, std::uint32_t trigger = 0,
                           std::uint8_t type = 0) {
        auto e = make(kind, at, value, camera, trigger, type);
        // A non-fatal check is used because the fatal kind cannot stand in a function that returns
        // a value; the test on the next line keeps a declined event from being dereferenced.
        EXPECT_TRUE(e);
        if (e) e->save();
        return e;
    }
    std::vector<server::ServerEvent> server_rows(std::int64_t type) {
        // Ordering by start time makes the first element the oldest row, which the tests rely on
        // when they index it.
        return server::all_server_events()
            .filter("server", Value(rec_.id))
            .filter("serverEventType", Value(type))
            .order_by({"startTime"})
            .all();
    }
    std::vector<camera::CameraEvent> camera_rows(std::int64_t type) {
        return camera::all_camera_events()
            .filter("camera", Value(cam_.id))
            .filter("cameraEventType", Value(type))
            .order_by({"startTime"})
            .all();
    }
    // The server is fetched again on each call, so a test sees what the last save left in the
    // database and not the copy held in the fixture.
    std::int64_t server_status() {
        return fdb::objects<server::Server>().get("id", Value(rec_.id)).serverStatus_id;
    }
    std::int64_t camera_status() {
        return fdb::objects<camera::Camera>().get("id", Value(cam_.id)).status_id;
    }
    static db::DateTime noon_plus(double s) { return ev::testing::at(kNoon + s); }

    // Noon UTC in epoch seconds: 20833 whole days of 86400 seconds plus 43200.
    static constexpr std::int64_t kNoon = 1'800'014'400;
    server::Server rec_;
    camera::Camera cam_;
    std::unique_ptr<DBWriteWrapper> pool_;
    UserUpdatesQueue users_;
    ScheduledActionStatusQueue statuses_;
    std::shared_ptr<DatabaseEventFunctions> functions_;
    // Shared with the factory, so a test can change names on it after SetUp and the events built
    // later see them.
    std::shared_ptr<ev::testing::FakeReader> reader_ = std::make_shared<ev::testing::FakeReader>();
    std::unique_ptr<ev::ZqapiEventFactory> factory_;
};

// Follows one loss from opening to closing: an opening moves the camera's status, a repeat leaves
// the open row as it is, and the closing fills in end time and count.
TEST_P(CatalogueRowsTest, VideoLossKeepsOneOpenRowAndMovesTheCameraStatus) {
    EXPECT_TRUE(save(ev::kVideoLossKind, 0, 1)->createdNewEvent());
    EXPECT_EQ(camera_status(), 5);  // Video loss (Analog)
    // A second loss while the first is open writes nothing, whatever its start.
    EXPECT_FALSE(save(ev::kVideoLossKind, 20, 1)->createdNewEvent());

    auto closing = make(ev::kVideoLossKind, 40, 0);
    ASSERT_TRUE(closing);
    ASSERT_EQ(closing->get_batch_type(), std::optional<std::int64_t>(3));  // counted
    // The count is set by hand because this test saves events directly, with no batcher in between
    // to do the counting.
    closing->set_count_in_duration(4);
    closing->save();
    EXPECT_TRUE(closing->closedEvent());
    EXPECT_EQ(camera_status(), 1);  // Monitoring

    auto rows = camera_rows(camera::EVENT_VIDEO_LOSS);
    // Three saves leave one row: the start comes from the first opening at 0, not from the repeat
    // at 20, and the end from the closing at 40.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].startTime, noon_plus(0));
    EXPECT_EQ(rows[0].endTime, noon_plus(40));
    EXPECT_EQ(rows[0].countInDuration, 4);
}

// The meaning of the value is turned round for this kind: 0 opens the event and 1 closes it.
TEST_P(CatalogueRowsTest, CameraConnectionOpensOnZeroAndOnlyForCameraPayloads) {
    // A device payload (type 1) yields no event at all.
    EXPECT_FALSE(make(ev::kCameraConnectedKind, 0, 0, 5, 0, 1));

    struct Step {
        std::int64_t value;
        bool opening;
        std::int64_t camera_status;
        std::size_t open_rows;
    };
    const Step steps[] = {
        {0, true, 3, 1},   // not connected: opens, Video loss
        {0, true, 3, 1},   // still not connected: the open row stays the only one
        {1, false, 1, 0},  // connected again: closes, Monitoring
    };
    double at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        // The offset grows before it is used, so the three steps happen at 10, 20 and 30 seconds.
        auto e = save(ev::kCameraConnectedKind, at += 10, s.value);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->openingEvent(), s.opening);
        EXPECT_EQ(camera_status(), s.camera_status);
        auto rows = camera_rows(camera::EVENT_IP_CAMERA_CONNECTION);
        // A row without an end time is an open one. The cast is there because the count is signed
        // and the expected number is not.
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return !r.endTime; }),
                  static_cast<long>(s.open_rows));
    }
    auto rows = camera_rows(camera::EVENT_IP_CAMERA_CONNECTION);
    ASSERT_EQ(rows.size(), 1u);
    // The row starts at the first step, 10, although the second step at 20 was also an opening,
    // and it ends with the third at 30.
    EXPECT_EQ(rows[0].startTime, noon_plus(10));
    EXPECT_EQ(rows[0].endTime, noon_plus(30));
}

// These kinds end their row in the same save that opens it, so a later closing finds nothing open
// to close.
TEST_P(CatalogueRowsTest, MomentaryAlarmsAreWrittenClosedAndAClosingClosesNothing) {
    struct Case {
        std::int64_t kind;
        std::int64_t type;
    };
    const Case cases[] = {
        {ev::kTemperatureKind, 11},
        {ev::kDeviceButtonKind, 10006},
        {ev::kDeviceFanFailKind, 18},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        auto opening = save(c.kind, 0, 1, 9);
        EXPECT_TRUE(opening->createdNewEvent());
        EXPECT_TRUE(opening->closeImmediately());
        // Saved 30 seconds later to show that it neither changes the row nor adds a second one.
        auto closing = save(c.kind, 30, 0, 9);
        EXPECT_FALSE(closing->closedEvent());

        auto rows = server_rows(c.type);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].startTime, noon_plus(0));
        EXPECT_EQ(rows[0].endTime, noon_plus(0));  // end = start, not the closing's time
        EXPECT_EQ(rows[0].countInDuration, 1);
        // The lookup holds the number from the payload's camera field, which for these kinds names
        // a device.
        EXPECT_EQ(rows[0].lookup, std::optional<std::int32_t>(9));
        EXPECT_EQ(rows[0].details, "Rack sensor");
        // These alarms carry no status: the server stays Connected.
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
    }
}

// Unlike the momentary alarms, these rows stay open until a closing arrives, and the server's
// status follows the row in both directions.
TEST_P(CatalogueRowsTest, WarningAlarmsHoldHealthWarningWhileOpen) {
    // The details of these alarms come from the server's name and not from the device list.
    reader_->server_name = "Lobby NVR";
    struct Case {
        std::int64_t kind;
        std::int64_t type;
    };
    // Both kinds run against the same server, so the first has to be closed and the status back at
    // Connected before the second opens.
    for (const Case c :
         {Case{ev::kCoreThrottlingKind, 17}, Case{ev::kPowerSupplyAlarmKind, 10009}}) {
        SCOPED_TRACE(c.kind);
        EXPECT_TRUE(save(c.kind, 0, 1, 2)->createdNewEvent());
        EXPECT_EQ(server_status(), ServerStatusIds::Warning);
        EXPECT_TRUE(save(c.kind, 50, 0, 2)->closedEvent());
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
        auto rows = server_rows(c.type);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].details, "Lobby NVR");
        EXPECT_EQ(rows[0].lookup, std::optional<std::int32_t>(2));
        EXPECT_EQ(rows[0].endTime, noon_plus(50));
    }
}

// Runs each test of the fixture once per engine and puts the engine's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, CatalogueRowsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
