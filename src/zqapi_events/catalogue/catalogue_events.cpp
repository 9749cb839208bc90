#include "zqapi_events/catalogue/catalogue_events.hpp"

#include "camera/static_data.hpp"
#include "server/static_data.hpp"

namespace kestrane::zqapi::events {

namespace {

const db::StaticType& server_type(const char* name) {
    return server::ServerEventTypes()[name];
}
const db::Status& server_status(const char* name) {
    return server::ServerStatuses()[name];
}
const db::StaticType& camera_type(const char* name) {
    return camera::CameraEventTypes()[name];
}
const db::Status& camera_status(const char* name) {
    return camera::CameraStatuses()[name];
}

std::int64_t callback_value(const ZqapiEventPayload& payload) {
    const auto* v = std::get_if<std::int64_t>(&payload.value);
    return v ? *v : 0;
}

std::optional<std::uint8_t> payload_type(const PayloadCopy& copy) {
    const auto* p = dynamic_cast<const Payload*>(&copy);
    return p ? p->type : std::nullopt;
}

}  // namespace

// ------------------------------------------------------------------ camera scope

const ZqapiEventClass& VideoLossEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<VideoLossEvent>(
        "VideoLossEvent", kVideoLossKind, camera_type("EVENT_VIDEO_LOSS"),
        camera_status("AnalogLoss"));
    return c;
}

CameraDisconnectedEvent::CameraDisconnectedEvent(const ZqapiEventPayload& payload,
                                                 const utils::Logger& logger,
                                                 const ZqapiEventReaderPtr& reader,
                                                 const ZqapiEventWriterPtr& writer)
    : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {
    openingEvent_ = callback_value(payload) == 0;
}

const ZqapiEventClass& CameraDisconnectedEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<CameraDisconnectedEvent>(
        "CameraDisconnectedEvent", kCameraConnectedKind, camera_type("EVENT_IP_CAMERA_CONNECTION"),
        camera_status("VideoLoss"));
    return c;
}

bool CameraDisconnectedEvent::should_process_event() {
    // Payload type 0 is a camera (or its audio); 1 is the device it sits on.
    return payload_type(*zqapi_payload_) == std::optional<std::uint8_t>(0);
}

// ------------------------------------------------------------------ server scope

TemperatureEvent::TemperatureEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                                   const ZqapiEventReaderPtr& reader,
                                   const ZqapiEventWriterPtr& writer)
    : UseDeviceNameAsDetails(Class(), payload, logger, reader, writer) {
    closeImmediately_ = true;
}

const ZqapiEventClass& TemperatureEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<TemperatureEvent>(
        "TemperatureEvent", kTemperatureKind, server_type("EVENT_TEMPERATURE"), std::nullopt);
    return c;
}

DeviceButtonEvent::DeviceButtonEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                                     const ZqapiEventReaderPtr& reader,
                                     const ZqapiEventWriterPtr& writer)
    : UseDeviceNameAsDetails(Class(), payload, logger, reader, writer) {
    closeImmediately_ = true;
}

const ZqapiEventClass& DeviceButtonEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<DeviceButtonEvent>(
        "DeviceButtonEvent", kDeviceButtonKind, server_type("Button"), std::nullopt);
    return c;
}

DeviceFanFailEvent::DeviceFanFailEvent(const ZqapiEventPayload& payload,
                                       const utils::Logger& logger,
                                       const ZqapiEventReaderPtr& reader,
                                       const ZqapiEventWriterPtr& writer)
    : UseDeviceNameAsDetails(Class(), payload, logger, reader, writer) {
    closeImmediately_ = true;
}

const ZqapiEventClass& DeviceFanFailEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<DeviceFanFailEvent>(
        "DeviceFanFailEvent", kDeviceFanFailKind, server_type("EVENT_FAN_ALARM"), std::nullopt);
    return c;
}

const ZqapiEventClass& CoreThrottlingEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<CoreThrottlingEvent>(
        "CoreThrottlingEvent", kCoreThrottlingKind, server_type("EVENT_THROTTLE_ALARM"),
        server_status("Warning"));
    return c;
}

const ZqapiEventClass& PowerSupplyAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<PowerSupplyAlarmEvent>(
        "PowerSupplyAlarmEvent", kPowerSupplyAlarmKind, server_type("PowerSupplyAlarm"),
        server_status("Warning"));
    return c;
}

// ------------------------------------------------------------------ the classes

const std::vector<const ZqapiEventClass*>& catalogue_event_classes() {
    static const std::vector<const ZqapiEventClass*> classes{
        &VideoLossEvent::Class(),        &CameraDisconnectedEvent::Class(),
        &TemperatureEvent::Class(),      &DeviceButtonEvent::Class(),
        &DeviceFanFailEvent::Class(),    &CoreThrottlingEvent::Class(),
        &PowerSupplyAlarmEvent::Class(),
    };
    return classes;
}

}  // namespace kestrane::zqapi::events
