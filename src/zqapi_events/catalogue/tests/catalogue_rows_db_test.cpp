// Recorder-raised events through the importer's real database event functions and open-event
// cache: the rows, counts and statuses each class writes, on every engine the test run provides.
#include <gtest/gtest.h>

#include "event_writer_db_fixture.hpp"
#include "zqapi_events/catalogue/catalogue_events.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace ev = kestrane::zqapi::events;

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

// The fake reader with fixed detail texts: sensors read as label "Fan 2" and value 7, and the
// storage message can be changed.
class CatalogueReader : public ev::testing::FakeReader, public ev::CatalogueEventReader {
  public:
    std::string storage_message = "Degraded";
    // The archive target's archiving end and current hours.
    std::int64_t hour_end = 0;
    std::int64_t hour_current = 0;
    std::optional<ev::AutoExportStatus> export_status;

    std::string GetSensorAlarmDetails(std::uint32_t sensor_id) override {
        return ev::sensor_alarm_details("Fan 2", sensor_id, 7);
    }
    std::string GetSoftTriggerDetails(std::uint32_t id) override {
        return "Soft " + std::to_string(id);
    }
    std::string GetInputTriggerDetails(const ev::PayloadCopy& p) override {
        return "Input " + std::to_string(p.trigger_field().value_or(0));
    }
    std::string get_device_failure_details(const ev::PayloadCopy& p) override {
        return ev::device_failure_details(GetDeviceNameDetails(p), "Fan stopped");
    }
    std::string GetStorageDetails(const ev::PayloadCopy& p) override {
        return "Drive " + std::to_string(p.camera_field().value_or(0)) + ": Failing";
    }
    std::string GetSystemManagementDetails(const ev::PayloadCopy&) override {
        return storage_message + " on RAID Array";
    }
    std::string GetContentAgeAlarmDetails(const ev::PayloadCopy& p) override {
        return ev::content_age_alarm_details(p.camera_field().value_or(0), "10.0.0.5", "/archive");
    }
    std::string get_camera_analytics_details(const ev::PayloadCopy& p) override {
        return "Rule " + std::to_string(p.trigger_field().value_or(0));
    }
    std::string get_archive_alarm_details(std::int64_t status, const ev::PayloadCopy&) override {
        return ev::archive_alarm_details(status, "nas", "/mnt");
    }
    ev::ArchiveTaskDetails get_archive_task_details(std::int64_t status,
                                                    const ev::PayloadCopy&) override {
        return ev::archive_task_details(status, "nas", "/mnt", hour_end, hour_current);
    }
    std::optional<ev::AutoExportStatus> get_auto_export_profile_status() override {
        return export_status;
    }
    std::string get_auto_export_details(const ev::PayloadCopy&) override {
        return ev::auto_export_details(export_status, "Nightly");
    }
    std::string get_integration_alarm_details(std::int64_t status,
                                              const ev::PayloadCopy& p) override {
        return ev::integration_alarm_details(status, "Panel", GetDeviceNameDetails(p),
                                             p.camera_field().value_or(0));
    }
};

class CatalogueRowsTest : public EventWriterDbTest<CatalogueReader> {
  protected:
    CatalogueRowsTest() : EventWriterDbTest(catalogue_registry()) {}
    void SetUp() override {
        EventWriterDbTest::SetUp();
        reader_->devices = {{3, "Disk shelf"}, {5, "Front door"}, {9, "Rack sensor"}};
    }
    // A new cache (which reads the rules afresh) with new functions and factory.
    void remake() {
        factory_.reset();
        functions_.reset();
        make_cache();
        tick();
        make_writer();
    }

    // Builds the event of that kind whose recorder time is `at` seconds after noon; nothing when
    // the factory declines it.
    ev::ZqapiEventPtr make(std::int64_t kind, double at, std::int64_t value,
                           std::uint32_t camera = 5, std::uint32_t trigger = 0,
                           std::uint8_t type = 0) {
        const std::int64_t t = kNoon + static_cast<std::int64_t>(at);
        return factory_->CreateZqapiEvent(
            kind, ev::testing::callback_payload(record(camera, t, trigger, type), value, rec_.id));
    }
    // The same, saved.
    ev::ZqapiEventPtr save(std::int64_t kind, double at, std::int64_t value,
                           std::uint32_t camera = 5, std::uint32_t trigger = 0,
                           std::uint8_t type = 0) {
        auto e = make(kind, at, value, camera, trigger, type);
        EXPECT_TRUE(e);
        if (e) e->save();
        return e;
    }
    std::int64_t server_status() {
        return fdb::objects<server::Server>().get("id", Value(rec_.id)).serverStatus_id;
    }
    std::int64_t camera_status() {
        return fdb::objects<camera::Camera>().get("id", Value(cam_.id)).status_id;
    }
    static db::DateTime noon_plus(double s) { return ev::testing::at(kNoon + s); }
};

TEST_P(CatalogueRowsTest, VideoLossKeepsOneOpenRowAndMovesTheCameraStatus) {
    EXPECT_TRUE(save(ev::kVideoLossKind, 0, 1)->createdNewEvent());
    EXPECT_EQ(camera_status(), 5);  // Video loss (Analog)
    // A second loss while the first is open writes nothing, whatever its start.
    EXPECT_FALSE(save(ev::kVideoLossKind, 20, 1)->createdNewEvent());

    auto closing = make(ev::kVideoLossKind, 40, 0);
    ASSERT_TRUE(closing);
    ASSERT_EQ(closing->get_batch_type(), std::optional<std::int64_t>(3));  // counted
    closing->set_count_in_duration(4);
    closing->save();
    EXPECT_TRUE(closing->closedEvent());
    EXPECT_EQ(camera_status(), 1);  // Monitoring

    auto rows = camera_rows(camera::EVENT_VIDEO_LOSS);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].startTime, noon_plus(0));
    EXPECT_EQ(rows[0].endTime, noon_plus(40));
    EXPECT_EQ(rows[0].countInDuration, 4);
}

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
        auto e = save(ev::kCameraConnectedKind, at += 10, s.value);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->openingEvent(), s.opening);
        EXPECT_EQ(camera_status(), s.camera_status);
        auto rows = camera_rows(camera::EVENT_IP_CAMERA_CONNECTION);
        EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return !r.endTime; }),
                  static_cast<long>(s.open_rows));
    }
    auto rows = camera_rows(camera::EVENT_IP_CAMERA_CONNECTION);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].startTime, noon_plus(10));
    EXPECT_EQ(rows[0].endTime, noon_plus(30));
}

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
        auto closing = save(c.kind, 30, 0, 9);
        EXPECT_FALSE(closing->closedEvent());

        auto rows = server_rows(c.type);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].startTime, noon_plus(0));
        EXPECT_EQ(rows[0].endTime, noon_plus(0));  // end = start, not the closing's time
        EXPECT_EQ(rows[0].countInDuration, 1);
        EXPECT_EQ(rows[0].lookup, std::optional<std::int32_t>(9));
        EXPECT_EQ(rows[0].details, "Rack sensor");
        // These alarms carry no status: the server stays Connected.
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
    }
}

TEST_P(CatalogueRowsTest, WarningAlarmsHoldHealthWarningWhileOpen) {
    reader_->server_name = "Lobby NVR";
    struct Case {
        std::int64_t kind;
        std::int64_t type;
    };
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

TEST_P(CatalogueRowsTest, DeviceAndStorageAlarmsWriteTheirDetailsAndRowRule) {
    struct Case {
        std::int64_t kind;
        std::int64_t type;
        std::int32_t lookup;  // payload camera 3, trigger 8
        bool warning;
        const char* details;
        bool second_opening_creates;  // a new start time makes a second row
    };
    const Case cases[] = {
        {ev::kSoftTriggerKind, 9, 8, false, "Soft 8", false},
        {ev::kDeviceFailKind, 12, 3, true, "Disk shelf: Fan stopped", false},
        {ev::kStorageAlarmKind, 13, 3, true, "Drive 3: Failing", true},
        {ev::kSystemManagementKind, 19, 3, true, "Degraded on RAID Array", true},
        {ev::kContentAgeAlarmKind, 10008, 3, true, "Archive 10.0.0.5 at /archive", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_TRUE(save(c.kind, 0, 1, 3, 8)->createdNewEvent());
        EXPECT_EQ(server_status(),
                  c.warning ? ServerStatusIds::Warning : ServerStatusIds::Connected);
        EXPECT_EQ(save(c.kind, 10, 1, 3, 8)->createdNewEvent(), c.second_opening_creates);
        EXPECT_TRUE(save(c.kind, 20, 0, 3, 8)->closedEvent());
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
        auto rows = server_rows(c.type);
        ASSERT_EQ(rows.size(), c.second_opening_creates ? 2u : 1u);
        for (const auto& row : rows) {
            EXPECT_EQ(row.lookup, std::optional<std::int32_t>(c.lookup));
            EXPECT_EQ(row.details, c.details);
            EXPECT_EQ(row.endTime, noon_plus(20));
        }
    }
}

TEST_P(CatalogueRowsTest, StorageHardwareAlarmsPairUpByTheirDetails) {
    EXPECT_TRUE(save(ev::kSystemManagementKind, 0, 1, 3)->createdNewEvent());
    reader_->storage_message = "Rebuilding";
    EXPECT_TRUE(save(ev::kSystemManagementKind, 10, 1, 3)->createdNewEvent());
    // The closing reads its details too, and closes only the row with the same ones.
    EXPECT_TRUE(save(ev::kSystemManagementKind, 20, 0, 3)->closedEvent());
    auto rows = server_rows(19);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].details, "Degraded on RAID Array");
    EXPECT_FALSE(rows[0].endTime);
    EXPECT_EQ(rows[1].details, "Rebuilding on RAID Array");
    EXPECT_EQ(rows[1].endTime, noon_plus(20));
    EXPECT_EQ(server_status(), ServerStatusIds::Warning);  // one is still open
}

TEST_P(CatalogueRowsTest, InputTriggersAndAnalyticsAreKeptOnlyWhenARuleWantsThem) {
    EXPECT_FALSE(make(ev::kInputTriggerKind, 0, 1, 3, 8));
    EXPECT_FALSE(make(ev::kAnalyticsKind, 0, 1, 5, 2));

    rule_for(std::to_string(10) + "," + std::to_string(camera::EVENT_CAMERA_ANALYTICS), true, true);
    remake();
    auto input = save(ev::kInputTriggerKind, 0, 1, 3, 8);
    EXPECT_TRUE(input->createdNewEvent());
    EXPECT_TRUE(save(ev::kInputTriggerKind, 10, 0, 3, 8)->closedEvent());
    auto inputs = server_rows(10);
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].lookup, std::optional<std::int32_t>(8));
    EXPECT_EQ(inputs[0].details, "Input 8");

    // Analytics rows are told apart by the rule's name: two rules open two rows, and a closing
    // closes the one with its name.
    EXPECT_TRUE(save(ev::kAnalyticsKind, 0, 1, 5, 2)->createdNewEvent());
    EXPECT_TRUE(save(ev::kAnalyticsKind, 5, 1, 5, 4)->createdNewEvent());
    EXPECT_TRUE(save(ev::kAnalyticsKind, 10, 0, 5, 4)->closedEvent());
    auto rows = camera_rows(camera::EVENT_CAMERA_ANALYTICS);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].details, "Rule 2");
    EXPECT_FALSE(rows[0].endTime);
    EXPECT_EQ(rows[1].details, "Rule 4");
    EXPECT_EQ(rows[1].endTime, noon_plus(10));
    EXPECT_EQ(camera_status(), 1);  // analytics carry no camera status
}

TEST_P(CatalogueRowsTest, ValueDrivenAlarmsReopenWhenTheirDetailsChange) {
    struct Step {
        std::int64_t kind;
        std::int64_t value;
        std::int64_t hour_end;  // the archive target's end hour (current hour 10)
        // The open rows of the kind's type afterwards, by details; and whether the step closed
        // a row.
        std::vector<std::string> open;
        bool closed;
    };
    const std::int64_t access = ev::kAccessControlDeviceStatusKind;
    const std::int64_t archive = ev::kArchiveAlarmKind;
    const std::int64_t task = ev::kArchiveTaskAlarmKind;
    const Step steps[] = {
        {access, -3, 0, {"Connection error on Disk shelf - Panel"}, false},
        {access, -3, 0, {"Connection error on Disk shelf - Panel"}, false},  // same: nothing
        {access, -4, 0, {"Authentication error on Disk shelf - Panel"}, true},
        {access, 2, 0, {"Authentication error on Disk shelf - Panel"}, false},  // connecting
        {access, 3, 0, {}, true},                                               // connected
        {archive, -1, 0, {"Disconnected for nas at /mnt"}, false},
        {archive, -2, 0, {"Path not found for nas at /mnt"}, true},
        {archive, 1, 0, {}, true},
        {task, 0, 12, {"Archiving Task Behind on nas at /mnt"}, false},  // fine but behind
        {task, 1, 12, {"Archiving Task Behind on nas at /mnt"}, false},  // busy: nothing
        {task, -60, 12, {"Failed Target File Write on nas at /mnt"}, true},
        {task, 0, 10, {}, true},  // fine and caught up
    };
    const std::map<std::int64_t, std::int64_t> type_of{
        {access, 10011}, {archive, 10007}, {task, 23}};
    reader_->hour_current = 10;
    double at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(std::to_string(s.kind) + " " + std::to_string(s.value));
        reader_->hour_end = s.hour_end;
        auto e = save(s.kind, at += 10, s.value, 3);
        EXPECT_EQ(e->closedEvent(), s.closed);
        std::vector<std::string> open;
        for (const auto& row : server_rows(type_of.at(s.kind))) {
            if (row.endTime) continue;
            open.push_back(row.details);
            EXPECT_EQ(row.lookup, std::optional<std::int32_t>(3));
        }
        EXPECT_EQ(open, s.open);
        EXPECT_EQ(server_status(),
                  s.open.empty() ? ServerStatusIds::Connected : ServerStatusIds::Warning);
    }
    // A replaced row ends where its successor starts.
    auto rows = server_rows(10011);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].endTime, rows[1].startTime);
    EXPECT_EQ(server_rows(10007).size(), 2u);
    EXPECT_EQ(server_rows(23).size(), 2u);
}

TEST_P(CatalogueRowsTest, AutoExportKeepsOneRowWithCurrentDetails) {
    // Without an export status the event is dropped.
    EXPECT_FALSE(make(ev::kExportProfileStatusKind, 0, 1));

    struct Step {
        std::int64_t value;
        std::int64_t state;
        bool created;
        bool closed;
        const char* details;  // of the one row afterwards
    };
    const Step steps[] = {
        {1, 8, true, false, "Profile: Nightly. Status: Writing Media"},
        {1, 9, false, false, "Profile: Nightly. Status: Process Failed"},  // refreshed
        {0, 10, false, true, "Profile: Nightly. Status: Process Succeeded"},
    };
    double at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.state);
        reader_->export_status = ev::AutoExportStatus{4, s.state};
        auto e = save(ev::kExportProfileStatusKind, at += 10, s.value);
        EXPECT_EQ(e->createdNewEvent(), s.created);
        EXPECT_EQ(e->closedEvent(), s.closed);
        auto rows = server_rows(10014);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].details, s.details);
        EXPECT_EQ(rows[0].lookup, std::optional<std::int32_t>(static_cast<std::int32_t>(rec_.id)));
        EXPECT_EQ(rows[0].endTime.has_value(), s.closed);
    }
}

TEST_P(CatalogueRowsTest, SecurityHealthMessagesOfADevicePairUpByTheirText) {
    auto health = [&](double at, std::int64_t value, std::uint32_t trigger,
                      const std::string& message) {
        auto e = make(ev::kAccessControlHealthKind, at, value, 3, trigger);
        EXPECT_TRUE(e);
        if (!e) return e;
        e->required_to_read_in_callback(message);
        e->gather_info_for_identifier();  // as the batcher does: the details stay
        e->save();
        return e;
    };
    // A message below device level writes nothing, but the status is recomputed.
    EXPECT_FALSE(health(0, 1, 2, "Reader offline (Code - 7)")->createdNewEvent());
    EXPECT_TRUE(server_rows(10015).empty());

    EXPECT_TRUE(health(10, 1, 0, "Door forced (Code - 12)")->createdNewEvent());
    EXPECT_TRUE(health(20, 1, 0, "Tamper (Code - 3)")->createdNewEvent());
    EXPECT_EQ(server_status(), ServerStatusIds::Warning);
    auto closing = health(30, 0, 0, "Door forced (Code - 12)");
    EXPECT_EQ(closing->eventDetails(),
              std::optional<std::string>("Disk shelf: Door forced (Code - 12)"));
    EXPECT_TRUE(closing->closedEvent());

    auto rows = server_rows(10015);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].details, "Disk shelf: Door forced (Code - 12)");
    EXPECT_EQ(rows[0].endTime, noon_plus(30));
    EXPECT_EQ(rows[1].details, "Disk shelf: Tamper (Code - 3)");
    EXPECT_FALSE(rows[1].endTime);
    EXPECT_EQ(server_status(), ServerStatusIds::Warning);
}

TEST_P(CatalogueRowsTest, UpdateProgressClosesTheStepBeforeAndEndsWithAClosedSuccessRow) {
    struct Step {
        std::int64_t value;
        std::int64_t open_type;  // the type of the one open update row afterwards, or 0
        std::int64_t status;
        std::optional<std::int64_t> queued;  // version-update status queued, if any
    };
    const Step steps[] = {
        {1, 10002, ServerStatusIds::UpdateDownloading, std::nullopt},
        {2, 10001, ServerStatusIds::UpdateInstalling, std::nullopt},
        {3, 10003, ServerStatusIds::Restarting, std::nullopt},
        {13, 0, ServerStatusIds::Connected, 10005},
    };
    double at = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.value);
        auto e = save(ev::kUpdateStatusKind, at += 10, s.value, 0);
        EXPECT_TRUE(e->openingEvent());
        EXPECT_TRUE(e->createdNewEvent());
        EXPECT_EQ(e->closedEvent(), s.value != 1);
        EXPECT_EQ(server_status(), s.status);
        auto open = server::all_server_events()
                        .filter("server", Value(rec_.id))
                        .filter("endTime__isnull", Value(true))
                        .all();
        if (s.open_type) {
            ASSERT_EQ(open.size(), 1u);
            EXPECT_EQ(open[0].serverEventType_id, s.open_type);
        } else {
            EXPECT_TRUE(open.empty());
        }
        auto queued = statuses_.get_nowait();
        EXPECT_EQ(queued ? std::optional(queued->value.get<std::int64_t>()) : std::nullopt,
                  s.queued);
    }
    // Each step's row ends where the next begins; the success row is closed at once.
    for (auto [type, start, end] : {std::tuple{10002, 10, 20}, std::tuple{10001, 20, 30},
                                    std::tuple{10003, 30, 40}, std::tuple{10005, 40, 40}}) {
        SCOPED_TRACE(type);
        auto rows = server_rows(type);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].startTime, noon_plus(start));
        EXPECT_EQ(rows[0].endTime, noon_plus(end));
        EXPECT_EQ(rows[0].countInDuration, 1);
        EXPECT_EQ(rows[0].details, "");
    }
}

TEST_P(CatalogueRowsTest, UpdateFailuresCarryTheirTextAndNeedAnUpdateInProgress) {
    struct Case {
        std::int64_t value;
        const char* details;
    };
    const Case cases[] = {
        {-17, "WGET PARSE ERROR"}, {-1, "UPDATE FAILED"}, {-99, "Update Failed"}, {0, ""}};
    double at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        save(ev::kUpdateStatusKind, at += 10, 1, 0);  // downloading
        auto failure = save(ev::kUpdateStatusKind, at += 10, c.value, 0);
        EXPECT_TRUE(failure->closedEvent());
        auto rows = server_rows(10004);
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.back().details, c.details);
        EXPECT_EQ(rows.back().startTime, noon_plus(at));
        EXPECT_EQ(rows.back().endTime, noon_plus(at));
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
        ASSERT_EQ(statuses_.qsize(), 1u);
        EXPECT_EQ(statuses_.get_nowait()->value, 10004);
    }
    EXPECT_EQ(server_rows(10004).size(), 4u);

    // With nothing in progress a success or failure only queues the status; a value without a
    // type writes nothing and queues nothing.
    for (std::int64_t value : {13, -17, 7}) {
        SCOPED_TRACE(value);
        auto e = save(ev::kUpdateStatusKind, at += 10, value, 0);
        EXPECT_FALSE(e->createdNewEvent());
        EXPECT_EQ(statuses_.qsize(), value == 7 ? 0u : 1u);
        statuses_.get_nowait();
    }
    EXPECT_TRUE(server_rows(10005).empty());
    EXPECT_EQ(server_rows(10004).size(), 4u);
}

TEST_P(CatalogueRowsTest, SensorAlarmsWriteTheRowOfTheirSensorType) {
    struct Case {
        std::uint8_t sensor_type;
        std::optional<std::int64_t> row_type;
    };
    const Case cases[] = {{1, 22}, {2, 21}, {3, 20}, {0, std::nullopt}, {4, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.sensor_type));
        auto opening = save(ev::kSensorAlarmKind, 0, 1, 0, 12, c.sensor_type);
        EXPECT_EQ(opening->createdNewEvent(), c.row_type.has_value());
        EXPECT_EQ(server_status(),
                  c.row_type ? ServerStatusIds::Warning : ServerStatusIds::Connected);
        if (!c.row_type) continue;
        auto rows = server_rows(*c.row_type);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].lookup, std::optional<std::int32_t>(12));
        EXPECT_EQ(rows[0].details, "Fan 2 sensor id: 12 value: 7");
        EXPECT_TRUE(save(ev::kSensorAlarmKind, 20, 0, 0, 12, c.sensor_type)->closedEvent());
        EXPECT_EQ(server_status(), ServerStatusIds::Connected);
    }
}

TEST_P(CatalogueRowsTest, MotionIsKeptOnlyWhenARuleWantsItOrItsRowIsOpen) {
    // No rule wants motion and no motion row is open: the event is dropped.
    EXPECT_FALSE(make(ev::kMotionKind, 0, 1));

    // A motion row left open on the camera lets the closing through, which closes it.
    ASSERT_TRUE(cache_->camera_events().CreateNewCameraEvent(
        rec_.id, cam_.id, camera::EVENT_VIDEO_MOTION, "", noon_plus(0), std::nullopt, 0));
    auto closing = make(ev::kMotionKind, 10, 0);
    ASSERT_TRUE(closing);
    closing->save();
    EXPECT_TRUE(closing->closedEvent());
    EXPECT_FALSE(make(ev::kMotionKind, 20, 1));

    // With a rule on motion the events are kept, and the camera shows Motion while one is open.
    rule_for(std::to_string(camera::EVENT_VIDEO_MOTION), true, true);
    remake();
    auto opening = save(ev::kMotionKind, 30, 1);
    EXPECT_TRUE(opening->createdNewEvent());
    EXPECT_EQ(camera_status(), 2);
    EXPECT_TRUE(save(ev::kMotionKind, 40, 0)->closedEvent());
    EXPECT_EQ(camera_status(), 1);
    EXPECT_EQ(camera_rows(camera::EVENT_VIDEO_MOTION).size(), 2u);
}

TEST_P(CatalogueRowsTest, RecordingResumedSetsTheLastRecordTimeWhetherOrNotARuleWantsIt) {
    auto idle = [&](double at, std::int64_t value) {
        auto e = factory_->CreateZqapiEvent(
            ev::kRecordIdleKind,
            ev::testing::callback_payload(
                zqapi::Record::Make<::_ZQAPI_RecordIdlePayload>(
                    {{"id", zqapi::Value(std::uint32_t{5})},
                     {"time", zqapi::Value(kNoon + static_cast<std::int64_t>(at))}}),
                value, rec_.id));
        EXPECT_TRUE(e);
        if (e) e->save();
        return e;
    };
    auto last_recorded = [&] {
        return fdb::objects<camera::Camera>().get("id", Value(cam_.id)).lastRecordedVideo;
    };
    // No rule: no rows, but the resumption is remembered on the camera.
    EXPECT_FALSE(idle(0, 1)->createdNewEvent());
    EXPECT_FALSE(last_recorded());
    EXPECT_FALSE(idle(60, 0)->closedEvent());
    EXPECT_EQ(last_recorded(), std::optional(noon_plus(60)));
    EXPECT_TRUE(camera_rows(camera::EVENT_RECORDING_ALARM).empty());

    // A rule on recording alarms: the row is written and closed; the camera status stays.
    rule_for(std::to_string(camera::EVENT_RECORDING_ALARM), true, true);
    remake();
    EXPECT_TRUE(idle(100, 1)->createdNewEvent());
    EXPECT_EQ(camera_status(), 1);
    EXPECT_TRUE(idle(160, 0)->closedEvent());
    EXPECT_EQ(last_recorded(), std::optional(noon_plus(160)));
    auto rows = camera_rows(camera::EVENT_RECORDING_ALARM);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].endTime, noon_plus(160));
}

INSTANTIATE_TEST_SUITE_P(Engines, CatalogueRowsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
