#include "zqapi_events/catalogue/catalogue_events.hpp"

#include <map>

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

CatalogueEventWriter* catalogue_writer(const ZqapiEventWriterPtr& writer) {
    return dynamic_cast<CatalogueEventWriter*>(writer.get());
}

std::optional<std::uint8_t> payload_type(const PayloadCopy& copy) {
    const auto* p = dynamic_cast<const Payload*>(&copy);
    return p ? p->type : std::nullopt;
}

}  // namespace

std::string sensor_alarm_details(const std::string& label, std::uint32_t sensor_id,
                                 std::optional<std::int32_t> value) {
    std::string text = label.empty() ? std::string() : label + " ";
    return text + "sensor id: " + std::to_string(sensor_id) +
           " value: " + (value ? std::to_string(*value) : std::string("None"));
}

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

const ZqapiEventClass& MotionEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<MotionEvent>(
        "MotionEvent", kMotionKind, camera_type("EVENT_VIDEO_MOTION"), camera_status("Motion"));
    return c;
}

bool MotionEvent::should_process_event() {
    auto* w = catalogue_writer(writer_);
    return w && w->does_camera_event_have_actions(shared_from_this());
}

const ZqapiEventClass& RecordingAlarm::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<RecordingAlarm>(
        "RecordingAlarm", kRecordIdleKind, camera_type("EVENT_RECORDING_ALARM"), std::nullopt,
        &MakePayloadCopy<RecordingAlarmPayload>);
    return c;
}

bool RecordingAlarm::wanted() {
    auto* w = catalogue_writer(writer_);
    return w && w->does_camera_event_have_actions(shared_from_this());
}

std::optional<rules::EventRow> RecordingAlarm::_saveNewEvent() {
    if (!wanted()) return std::nullopt;
    return CreateNonRecurringCameraEvent::_saveNewEvent();
}

std::optional<rules::EventRow> RecordingAlarm::_saveCloseEvent() {
    // Recording resumed: the camera's last recorded video is now, whoever wants the event.
    if (auto* w = catalogue_writer(writer_); w && serverDeviceGuid())
        w->UpdateCameraLastRecordTime(*serverDeviceGuid(), GetZqapiTimestamp());
    if (!wanted()) return std::nullopt;
    return CreateNonRecurringCameraEvent::_saveCloseEvent();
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

SensorAlarmEvent::SensorAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                                   const ZqapiEventReaderPtr& reader,
                                   const ZqapiEventWriterPtr& writer)
    : CreateNonRecurringServerEvent(Class(), payload, logger, reader, writer) {
    // Sensor types: 1 voltage, 2 temperature, 3 fan speed.
    static const std::map<std::uint8_t, const char*> types{
        {1, "SensorVoltageAlarm"}, {2, "SensorTemperatureAlarm"}, {3, "SensorFanspeedAlarm"}};
    if (auto t = payload_type(*zqapi_payload_)) {
        if (auto it = types.find(*t); it != types.end()) type_ = server_type(it->second).id;
    }
}

const ZqapiEventClass& SensorAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SensorAlarmEvent>(
        "SensorAlarmEvent", kSensorAlarmKind, std::nullopt, server_status("Warning"));
    return c;
}

std::string SensorAlarmEvent::GetEventDetails() {
    auto* r = dynamic_cast<CatalogueEventReader*>(reader_.get());
    auto trigger = zqapi_payload_->trigger_field();
    return r && trigger ? r->GetSensorAlarmDetails(*trigger) : std::string();
}

namespace {

const std::vector<std::int64_t>& updates_in_progress() {
    static const std::vector<std::int64_t> ids{UpdateEventTypeIds::Downloading,
                                               UpdateEventTypeIds::Installing,
                                               UpdateEventTypeIds::Pending};
    return ids;
}

bool is_terminal_update(std::int64_t type) {
    return type == UpdateEventTypeIds::Failure || type == UpdateEventTypeIds::Success;
}

}  // namespace

UpdateEvent::UpdateEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                         const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
    : ZqapiServerEvent(Class(), payload, logger, reader, writer), value_(callback_value(payload)) {
    utils::info(logger, "UpdateEvent received for server: {server_id}",
                fmt::arg("server_id", payload.dbServerId));
    if (value_ <= 0) {
        type_ = UpdateEventTypeIds::Failure;
    } else if (value_ == 1) {
        type_ = UpdateEventTypeIds::Downloading;
    } else if (value_ == 2) {
        type_ = UpdateEventTypeIds::Installing;
    } else if (value_ == 3) {
        type_ = UpdateEventTypeIds::Pending;
    } else if (value_ == 13) {
        type_ = UpdateEventTypeIds::Success;
    }
    closeImmediately_ = type_ && is_terminal_update(*type_);
    openingEvent_ = true;
}

const ZqapiEventClass& UpdateEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<UpdateEvent>(
        "UpdateEvent", kUpdateStatusKind, std::nullopt, server_status("UpdateInstalling"));
    return c;
}

ZqapiEventKey UpdateEvent::event_key() const {
    return ZqapiEventKey{ZqapiEventKey::Kind::fixed, {UpdateEventTypeIds::Success}};
}

std::string UpdateEvent::GetEventDetails() {
    if (value_ > -1) return {};
    static const std::map<std::int64_t, const char*> texts{
        {-23, "FAILED TO VERIFY INSTALLER SIGNATURE"},
        {-22, "INSTALLER NOT SIGNED"},
        {-21, "INSTALL TIMEOUT"},
        {-20, "INSTALL ERROR"},
        {-18, "CERTIFICATE ERROR"},
        {-17, "WGET PARSE ERROR"},
        {-16, "WGET FILE IO ERROR"},
        {-15, "WGET NETWORK ERROR"},
        {-14, "WGET SSL ERROR"},
        {-13, "WGET AUTH ERROR"},
        {-12, "WGET PROTOCOL ERROR"},
        {-11, "WGET HOST ERROR"},
        {-10, "WGET ERROR"},
        {-6, "INVALID PATH URI"},
        {-5, "INVALID HOST NAME"},
        {-4, "CHECKSUM FAILED"},
        {-3, "INVALID URI LOCATION"},
        {-2, "NO BUNDLE NAME"},
        {-1, "UPDATE FAILED"},
    };
    auto it = texts.find(value_);
    return it == texts.end() ? "Update Failed" : it->second;
}

std::optional<rules::EventRow> UpdateEvent::_saveNewEvent() {
    auto* w = catalogue_writer(writer_);
    if (!w) return std::nullopt;
    const std::int64_t type = *type_;
    const bool terminal = is_terminal_update(type);
    if (terminal) w->process_update_status_for_scheduled_action(type);
    // A failure or success that ends no update in progress leaves no row.
    if (terminal && !w->IsAnyOfServerEventTypeOpen(updates_in_progress())) return std::nullopt;
    note_closed(w->CloseOpenServerEventFamily(updates_in_progress(), GetZqapiTimestamp()));
    return ZqapiServerEvent::_saveNewEvent();
}

// ------------------------------------------------------------------ entered by type only

namespace {

// A class that is never built: it only tells the server-status rule what an open row of its
// type means.
ZqapiEventClass registered_type(const char* name, const char* type, const char* status) {
    ZqapiEventClass c;
    c.name = name;
    c.eventType = server_type(type);
    c.onOpenStatus = server_status(status);
    return c;
}

const std::vector<ZqapiEventClass>& type_only_classes() {
    static const std::vector<ZqapiEventClass> classes{
        registered_type("IPSerialDisconnectedEvent", "IPSerialDisconnected", "Warning"),
        registered_type("UARTSerialDisconnectedEvent", "UARTSerialDisconnected", "Warning"),
        registered_type("UpdateDownloading", "UpdateDownloading", "UpdateDownloading"),
        registered_type("UpdateInstalling", "UpdateInstalling", "UpdateInstalling"),
        registered_type("UpdatePending", "UpdatePending", "Restarting"),
        registered_type("SensorVoltageAlarm", "SensorVoltageAlarm", "Warning"),
        registered_type("SensorTemperatureAlarm", "SensorTemperatureAlarm", "Warning"),
        registered_type("SensorFanSpeedAlarm", "SensorFanspeedAlarm", "Warning"),
    };
    return classes;
}

}  // namespace

// ------------------------------------------------------------------ the classes

const std::vector<const ZqapiEventClass*>& catalogue_event_classes() {
    static const std::vector<const ZqapiEventClass*> classes{
        &VideoLossEvent::Class(),
        &MotionEvent::Class(),
        &CameraDisconnectedEvent::Class(),
        &RecordingAlarm::Class(),
        &TemperatureEvent::Class(),
        &DeviceButtonEvent::Class(),
        &DeviceFanFailEvent::Class(),
        &CoreThrottlingEvent::Class(),
        &PowerSupplyAlarmEvent::Class(),
        &SensorAlarmEvent::Class(),
        &UpdateEvent::Class(),
    };
    static const std::vector<const ZqapiEventClass*> all = [] {
        std::vector<const ZqapiEventClass*> out = classes;
        for (const auto& c : type_only_classes()) out.push_back(&c);
        return out;
    }();
    return all;
}

}  // namespace kestrane::zqapi::events
