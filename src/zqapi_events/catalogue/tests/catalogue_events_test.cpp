// What the server-status rule and the factory find for the recorder-raised classes, and the
// sensor alarm's details text.
#include <gtest/gtest.h>

#include "zqapi_events/catalogue/catalogue_events.hpp"
#include "zqapi_events/registry.hpp"

namespace ev = kestrane::zqapi::events;

namespace {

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
        ASSERT_TRUE(cls);
        EXPECT_EQ(cls->name, c.class_name);
        EXPECT_EQ(cls->onOpenStatus ? std::optional(cls->onOpenStatus->id) : std::nullopt,
                  c.status);
    }
    // Failure and success rows are written closed: no class gives them a status.
    EXPECT_FALSE(registry.for_db_event_type(10004));
    EXPECT_FALSE(registry.for_db_event_type(10005));

    // Only the built classes are found by callback kind.
    for (auto [kind, name] :
         {std::pair{5, "VideoLossEvent"}, std::pair{6, "MotionEvent"},
          std::pair{7, "CameraDisconnectedEvent"}, std::pair{23, "UpdateEvent"},
          std::pair{28, "SensorAlarmEvent"}, std::pair{101, "RecordingAlarm"}}) {
        ASSERT_TRUE(registry.for_type_id(kind));
        EXPECT_EQ(registry.for_type_id(kind)->name, name);
    }
    EXPECT_EQ(registry.event_type_dict().size(), 11u);
}

TEST(CatalogueEvents, SensorDetailsLeaveOutWhatCouldNotBeRead) {
    EXPECT_EQ(ev::sensor_alarm_details("CPU fan", 3, 4200), "CPU fan sensor id: 3 value: 4200");
    EXPECT_EQ(ev::sensor_alarm_details("CPU fan", 3, std::nullopt),
              "CPU fan sensor id: 3 value: None");
    EXPECT_EQ(ev::sensor_alarm_details("", 3, -2), "sensor id: 3 value: -2");
}

TEST(CatalogueEvents, EveryUpdateEventSharesOneIdentity) {
    std::optional<ev::ZqapiEventKey> first;
    for (std::int64_t value : {1, 2, 13, -17, 7}) {
        ev::ZqapiEventPayload payload;
        payload.value = value;
        payload.dbServerId = 4;
        ev::UpdateEvent e(payload, nullptr, nullptr, nullptr);
        EXPECT_TRUE(e.openingEvent());
        if (!first) first = e.event_key();
        EXPECT_EQ(e.event_key(), *first);
    }
}

}  // namespace
