// What the server-status rule and the factory find for the recorder-raised classes, and the
// sensor alarm's details text.
#include <gtest/gtest.h>

#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/registry.hpp"

namespace ev = kestrane::zqapi::events;

namespace {

// Each case is looked up by the type number stored in a database row, not by the callback kind,
// because this is how a row that is already open finds its class. A case whose status is empty
// states that the class exists but leaves the server's status alone.
TEST(CatalogueEvents, OpenRowsOfEveryEnteredTypeMeanTheirStatus) {
    const ev::ZqapiEventRegistry registry(ev::catalogue_event_classes());
    struct Case {
        std::int64_t db_type;
        const char* class_name;
        std::optional<std::int64_t> status;
    };
    const Case cases[] = {
        {17, "CoreThrottlingEvent", 1000},
        {10009, "PowerSupplyAlarmEvent", 1000},
        {11, "TemperatureEvent", std::nullopt},
        {10006, "DeviceButtonEvent", std::nullopt},
        {18, "DeviceFanFailEvent", std::nullopt},
        {10012, "IPSerialDisconnectedEvent", 1000},
        {10013, "UARTSerialDisconnectedEvent", 1000},
        {10002, "UpdateDownloading", 1002},
        {10001, "UpdateInstalling", 1001},
        {10003, "UpdatePending", 1003},
        {22, "SensorVoltageAlarm", 1000},
        {21, "SensorTemperatureAlarm", 1000},
        {20, "SensorFanSpeedAlarm", 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.db_type);
        const ev::ZqapiEventClass* cls = registry.for_db_event_type(c.db_type);
        // The assertion ends the test on a missing class, since the next lines read through the
        // pointer.
        ASSERT_TRUE(cls);
        EXPECT_EQ(cls->name, c.class_name);
        // The status object is reduced to its id, so a class without a status compares equal to an
        // empty optional instead of being dereferenced.
        EXPECT_EQ(cls->onOpenStatus ? std::optional(cls->onOpenStatus->id) : std::nullopt,
                  c.status);
    }
    // Failure and success rows are written closed: no class gives them a status.
    EXPECT_FALSE(registry.for_db_event_type(10004));
    EXPECT_FALSE(registry.for_db_event_type(10005));

    // Only the built classes are found by callback kind.
    for (auto [kind, name] :
         {std::pair{5, "VideoLossEvent"}, std::pair{6, "MotionEvent"},
          std::pair{11, "InputTriggerEvent"}, std::pair{57, "AnalyticsEvent"},
          std::pair{76, "AccessControlAlarm"}, std::pair{31, "ArchiveTaskAlarmEvent"},
          std::pair{84, "AutoExportEvent"}, std::pair{100, "SecurityIntegrationHealth"},
          std::pair{7, "CameraDisconnectedEvent"}, std::pair{23, "UpdateEvent"},
          std::pair{28, "SensorAlarmEvent"}, std::pair{101, "RecordingAlarm"},
          std::pair{81, "SerialDisconnectedEvent"}}) {
        // Kinds and database types are separate number spaces: 11 finds InputTriggerEvent here,
        // while database type 11 found TemperatureEvent above.
        ASSERT_TRUE(registry.for_type_id(kind));
        EXPECT_EQ(registry.for_type_id(kind)->name, name);
    }
    // This pins the size of the whole dictionary, so a change to the catalogue that adds or drops
    // an entry has to change the number too.
    EXPECT_EQ(registry.event_type_dict().size(), 24u);
}

// A value that could not be read still appears, as the word None; only an empty sensor name drops
// out of the text.
TEST(CatalogueEvents, SensorDetailsLeaveOutWhatCouldNotBeRead) {
    EXPECT_EQ(ev::sensor_alarm_details("CPU fan", 3, 4200), "CPU fan sensor id: 3 value: 4200");
    EXPECT_EQ(ev::sensor_alarm_details("CPU fan", 3, std::nullopt),
              "CPU fan sensor id: 3 value: None");
    // With no name the text starts at "sensor id", without a leading space, and a negative value
    // keeps its sign.
    EXPECT_EQ(ev::sensor_alarm_details("", 3, -2), "sensor id: 3 value: -2");
}

TEST(CatalogueEvents, DetailTextsOfDevicesAndArchiveTargets) {
    EXPECT_EQ(ev::device_failure_details("Cam 4", "No signal"), "Cam 4: No signal");
    EXPECT_EQ(ev::device_failure_details("Cam 4", ""), "Cam 4");
    // Target 0 gives plain "Storage" and ignores both the name and the path.
    EXPECT_EQ(ev::content_age_alarm_details(0, "nas", "/mnt"), "Storage");
    EXPECT_EQ(ev::content_age_alarm_details(3, "nas", "/mnt"), "Archive nas at /mnt");
    // When name and path are the same text, it is shown once and the "at" part is dropped.
    EXPECT_EQ(ev::content_age_alarm_details(3, "nas", "nas"), "Archive nas");
}

TEST(CatalogueEvents, ArchiveAndIntegrationTextsFollowTheStatus) {
    // Status -3 puts its message before the target with "for"; status 1 below adds no message, so
    // the target stands alone.
    EXPECT_EQ(ev::archive_alarm_details(-3, "nas", "/mnt"), "Already in use for nas at /mnt");
    EXPECT_EQ(ev::archive_alarm_details(1, "nas", "/mnt"), "nas at /mnt");

    struct TaskCase {
        std::int64_t status;
        std::int64_t hour_end;  // current hour 5
        const char* text;
        bool behind;
    };
    // Status 0 is behind when the end hour is past the current one: 6 against 5 is behind, 5
    // against 5 is not. Status -70 gives the same wording from the status itself but does not set
    // the flag, so text and flag have to be checked separately.
    for (const TaskCase& c :
         {TaskCase{0, 6, "Archiving Task Behind on nas at /mnt", true},
          TaskCase{0, 5, "nas at /mnt", false}, TaskCase{1, 6, "nas at /mnt", false},
          TaskCase{-70, 5, "Archiving Task Behind on nas at /mnt", false},
          TaskCase{-80, 6, "Failed Target File Write Hang on nas at /mnt", false}}) {
        SCOPED_TRACE(c.status);
        auto d = ev::archive_task_details(c.status, "nas", "/mnt", c.hour_end, 5);
        EXPECT_EQ(d.text, c.text);
        // An unset flag and a false one count as the same result here.
        EXPECT_EQ(d.behind.value_or(false), c.behind);
    }

    // Both names are empty, so the device part falls back to its number, 7, and the other part to
    // "unknown". The last argument is used only for that fallback, as the next check shows: "Door
    // 1" comes first and the 7 is gone.
    EXPECT_EQ(ev::integration_alarm_details(-13, "", "", 7),
              "Bad message format on Security Integration Device 7 - unknown");
    EXPECT_EQ(ev::integration_alarm_details(3, "Panel", "Door 1", 7), "Door 1 - Panel");
}

TEST(CatalogueEvents, AutoExportTextsNameTheProfileAndItsState) {
    EXPECT_EQ(ev::auto_export_details(std::nullopt, "Nightly"), "Auto Export: Status unavailable");
    // Profile id -1 stands for a manual export and needs no profile name. An ordinary id such as 4
    // without a name prints None.
    EXPECT_EQ(ev::auto_export_details(ev::AutoExportStatus{-1, 8}, std::nullopt),
              "Manual Auto Export. Status: Writing Media");
    EXPECT_EQ(ev::auto_export_details(ev::AutoExportStatus{4, 0}, std::nullopt),
              "Profile: None. Status: Idle");
    EXPECT_EQ(ev::auto_export_details(ev::AutoExportStatus{4, 10}, "Nightly"),
              "Profile: Nightly. Status: Process Succeeded");
}

// The progress values differ but the server is the same, so all five events must yield an equal
// key and count as opening. A key that took in the value would split one update into several
// events.
TEST(CatalogueEvents, EveryUpdateEventSharesOneIdentity) {
    std::optional<ev::ZqapiEventKey> first;
    for (std::int64_t value : {1, 2, 13, -17, 7}) {
        ev::ZqapiEventPayload payload;
        payload.value = value;
        payload.dbServerId = 4;
        ev::UpdateEvent e(payload, nullptr, nullptr, nullptr);
        EXPECT_TRUE(e.openingEvent());
        // The first event supplies the reference key, and the later ones are compared with it
        // rather than with a fixed text.
        if (!first) first = e.event_key();
        EXPECT_EQ(e.event_key(), *first);
    }
}

}  // namespace
