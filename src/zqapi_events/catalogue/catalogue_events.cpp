/*
 * Defines the concrete camera and server events: which callback kind and event type each one
 * stands for, whether a callback is worth processing, what details text it carries, and which
 * values open or close a row. Class() describes an event class once, and catalogue_event_classes
 * gathers those descriptions together with entries for types that have no class of their own.
 * Constructors and setUp fill an event's fields, which the _saveNewEvent and _saveCloseEvent
 * overrides then test before passing on to their base. Names and statuses come from the reader,
 * and the writer says whether actions want the event.
 */
#include "zqapi_events/catalogue/catalogue_events.hpp"

#include <map>
#include <set>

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

// A payload whose value holds no 64-bit integer reads as 0, so callers cannot tell it from a real
// 0: CameraDisconnectedEvent takes it as opening and UpdateEvent as a failure.
std::int64_t callback_value(const ZqapiEventPayload& payload) {
    const auto* v = std::get_if<std::int64_t>(&payload.value);
    return v ? *v : 0;
}

// Narrows the shared writer to the catalogue interface. The result is null when there is no writer
// or it is of another type, so callers test it first. The pointer owns nothing and is good only
// while the event holds its writer.
CatalogueEventWriter* catalogue_writer(const ZqapiEventWriterPtr& writer) {
    return dynamic_cast<CatalogueEventWriter*>(writer.get());
}

CatalogueEventReader* catalogue_reader(const ZqapiEventReaderPtr& reader) {
    return dynamic_cast<CatalogueEventReader*>(reader.get());
}

// A separate interface from CatalogueEventReader: one reader object may offer either, both or
// neither, so the serial events test this cast on its own.
SerialPortEventReader* serial_reader(const ZqapiEventReaderPtr& reader) {
    return dynamic_cast<SerialPortEventReader*>(reader.get());
}

// Empty both when the copy is not a plain Payload and when it is one with no type set. Callers
// compare with an optional, so an empty answer never equals type 0.
std::optional<std::uint8_t> payload_type(const PayloadCopy& copy) {
    const auto* p = dynamic_cast<const Payload*>(&copy);
    return p ? p->type : std::nullopt;
}

}  // namespace

// Label "CPU", id 7 and value 81 give "CPU sensor id: 7 value: 81". With no label and no reading
// the text is "sensor id: 7 value: None".
std::string sensor_alarm_details(const std::string& label, std::uint32_t sensor_id,
                                 std::optional<std::int32_t> value) {
    std::string text = label.empty() ? std::string() : label + " ";
    return text + "sensor id: " + std::to_string(sensor_id) +
           " value: " + (value ? std::to_string(*value) : std::string("None"));
}

// The separator appears only with a message: "Door" alone, or "Door: offline".
std::string device_failure_details(const std::string& device_name, const std::string& message) {
    return message.empty() ? device_name : device_name + ": " + message;
}

// Target 0 means the local storage, and address and mount point are then ignored. For any other
// target the mount point is added only where it differs from the address, so it is not shown
// twice.
std::string content_age_alarm_details(std::uint32_t target, const std::string& address,
                                      const std::string& mount_point) {
    if (target == 0) return "Storage";
    std::string text = "Archive " + address;
    if (address != mount_point) text += " at " + mount_point;
    return text;
}

// Words the same three statuses that ArchiveAlarmEvent::action_for_value opens on. Any other
// status, including the closing ones 0 and 1, gives the bare location.
std::string archive_alarm_details(std::int64_t status, const std::string& address,
                                  const std::string& mount_point) {
    const std::string base = address + " at " + mount_point;
    switch (status) {
        case -3:
            return "Already in use for " + base;
        case -2:
            return "Path not found for " + base;
        case -1:
            return "Disconnected for " + base;
        default:
            return base;
    }
}

ArchiveTaskDetails archive_task_details(std::int64_t status, const std::string& address,
                                        const std::string& mount_point, std::int64_t hour_end,
                                        std::int64_t hour_current) {
    // -70 is left out on purpose of this table: it shares its wording with the computed backlog
    // below. A code added here needs adding to the set in ArchiveTaskAlarmEvent::action_for_value
    // too, or it gets a text but opens nothing.
    static const std::map<std::int64_t, const char*> failures{
        {-10, "Failed Full Local Scan on "},        {-20, "Failed Full Target Scan on "},
        {-30, "Failed Hourly Local Scan on "},      {-40, "Failed Directory Compare on "},
        {-50, "Failed Target File Deletion on "},   {-60, "Failed Target File Write on "},
        {-80, "Failed Target File Write Hang on "},
    };
    ArchiveTaskDetails out;
    // Only a task that reports itself fine can be found behind by its hours. Status 0 with
    // hour_end 100 and hour_current 98 is behind; equal hours are not, and a failing status keeps
    // its own wording.
    if (status == 0 && hour_end > hour_current) out.behind = true;
    const std::string base = address + " at " + mount_point;
    if (auto it = failures.find(status); it != failures.end()) {
        out.text = it->second + base;
    } else if (out.behind || status == -70) {
        // Status -70 gets this text while out.behind stays false, because the status itself
        // already opens the alarm and needs no flag.
        out.text = "Archiving Task Behind on " + base;
    } else {
        out.text = base;
    }
    return out;
}

// Status -3 with device "Lobby" and type "X1" gives "Connection error on Lobby - X1". A status not
// in the table, positive or negative, gives no prefix: "Lobby - X1".
std::string integration_alarm_details(std::int64_t status, const std::string& type_name,
                                      const std::string& device_name, std::uint32_t device_id) {
    static const std::map<std::int64_t, const char*> prefixes{
        {-13, "Bad message format on "}, {-12, "Command not supported on "},
        {-11, "Internal error on "},     {-6, "Operation error on "},
        {-5, "Command failed on "},      {-4, "Authentication error on "},
        {-3, "Connection error on "},
    };
    const std::string model = type_name.empty() ? std::string("unknown") : type_name;
    // The id keeps unnamed devices apart in the details: id 12 reads "Security Integration Device
    // 12".
    const std::string name = device_name.empty()
                                 ? "Security Integration Device " + std::to_string(device_id)
                                 : device_name;
    auto it = prefixes.find(status);
    return (it == prefixes.end() ? std::string() : std::string(it->second)) + name + " - " + model;
}

// An absent status is answered before any field is read. Profile id -1 with state 4 gives "Manual
// Auto Export. Status: Searching Video", and a profile whose name was not found is shown as
// "Profile: None".
std::string auto_export_details(const std::optional<AutoExportStatus>& status,
                                const std::optional<std::string>& profile_name) {
    if (!status) return "Auto Export: Status unavailable";
    static const std::map<std::int64_t, const char*> states{
        {0, "Idle"},
        {1, "Checking Media"},
        {2, "Fetching Profile"},
        {3, "Search Pending"},
        {4, "Searching Video"},
        {5, "Collecting Video"},
        {6, "Creating Executable"},
        {7, "Creating Iso"},
        {8, "Writing Media"},
        {9, "Process Failed"},
        {10, "Process Succeeded"},
    };
    // -1 marks an export started without a profile, so profile_name is not looked at in that case.
    const std::string profile = status->profile_id == -1
                                    ? std::string("Manual Auto Export")
                                    : "Profile: " + profile_name.value_or("None");
    auto it = states.find(status->state);
    // A state newer than this table is shown by its number.
    const std::string state =
        it == states.end() ? std::to_string(status->state) : std::string(it->second);
    return profile + ". Status: " + state;
}

// ------------------------------------------------------------------ camera scope

const ZqapiEventClass& VideoLossEvent::Class() {
    // Built at the first call and kept for the life of the program, as in the other Class()
    // functions here. catalogue_event_classes stores the address of this object, so it must stay a
    // static and not become a value returned by copy.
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
    // Value 0 means the connection is gone and opens the event; any other integer reports it back
    // and closes it.
    openingEvent_ = callback_value(payload) == 0;
}

const ZqapiEventClass& CameraDisconnectedEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<CameraDisconnectedEvent>(
        "CameraDisconnectedEvent", kCameraConnectedKind, camera_type("EVENT_IP_CAMERA_CONNECTION"),
        camera_status("VideoLoss"));
    return c;
}

// A payload without a type is turned down as well, since an empty optional does not equal 0.
bool CameraDisconnectedEvent::should_process_event() {
    // Payload type 0 is a camera (or its audio); 1 is the device it sits on.
    return payload_type(*zqapi_payload_) == std::optional<std::uint8_t>(0);
}

const ZqapiEventClass& MotionEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<MotionEvent>(
        "MotionEvent", kMotionKind, camera_type("EVENT_VIDEO_MOTION"), camera_status("Motion"));
    return c;
}

// Motion is worth a row only when some action wants it. Without a catalogue writer nobody can
// answer, and the event is dropped. shared_from_this needs the event to be owned by a shared_ptr
// already, so this cannot be called from a constructor.
bool MotionEvent::should_process_event() {
    auto* w = catalogue_writer(writer_);
    return w && w->does_camera_event_have_actions(shared_from_this());
}

const ZqapiEventClass& AnalyticsEvent::Class() {
    // No status is passed, in contrast to video loss and motion.
    static const ZqapiEventClass c = ZqapiEventClass::Of<AnalyticsEvent>(
        "AnalyticsEvent", kAnalyticsKind, camera_type("EVENT_CAMERA_ANALYTICS"), std::nullopt);
    return c;
}

bool AnalyticsEvent::should_process_event() {
    // The details (the rule's name) are part of the key the answer is kept under; set-up has
    // read them by now.
    auto* w = catalogue_writer(writer_);
    return w && w->does_camera_event_have_actions(shared_from_this());
}

const ZqapiEventClass& RecordingAlarm::Class() {
    // The last argument has the payload copied as a RecordingAlarmPayload. The other Of calls here
    // leave it out and take the default.
    static const ZqapiEventClass c = ZqapiEventClass::Of<RecordingAlarm>(
        "RecordingAlarm", kRecordIdleKind, camera_type("EVENT_RECORDING_ALARM"), std::nullopt,
        &MakePayloadCopy<RecordingAlarmPayload>);
    return c;
}

// Asked at save time by both overrides below, not in should_process_event. An event nobody wants
// therefore still reaches _saveCloseEvent, which has work to do in any case.
bool RecordingAlarm::wanted() {
    auto* w = catalogue_writer(writer_);
    return w && w->does_camera_event_have_actions(shared_from_this());
}

std::optional<rules::EventRow> RecordingAlarm::_saveNewEvent() {
    // An empty result means that no row was written.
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
    // Set for every instance whatever value arrives, so the row does not wait for a later closing
    // callback. The button and fan events below do the same.
    closeImmediately_ = true;
}

const ZqapiEventClass& TemperatureEvent::Class() {
    // No status goes with the type, which fits a row that is closed as soon as it is written.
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

const ZqapiEventClass& SoftTriggerEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SoftTriggerEvent>(
        "SoftTriggerEvent", kSoftTriggerKind, server_type("EVENT_SOFT_TRIGGER"), std::nullopt);
    return c;
}

// Details stay empty when the payload names no trigger or the reader is not a catalogue reader;
// the event itself is not refused for that.
std::string SoftTriggerEvent::GetEventDetails() {
    auto* r = catalogue_reader(reader_);
    auto trigger = zqapi_payload_->trigger_field();
    return r && trigger ? r->GetSoftTriggerDetails(*trigger) : std::string();
}

const ZqapiEventClass& InputTriggerEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<InputTriggerEvent>(
        "InputTriggerEvent", kInputTriggerKind, server_type("EVENT_INPUT_TRIGGER"), std::nullopt);
    return c;
}

// Same rule as for motion, but asked with the server-event query, as this event has server scope.
bool InputTriggerEvent::should_process_event() {
    // The lookup (the trigger) is part of the key the answer is kept under; set-up has set it.
    auto* w = catalogue_writer(writer_);
    return w && w->does_server_event_have_actions(shared_from_this());
}

const ZqapiEventClass& DeviceFailEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<DeviceFailEvent>(
        "DeviceFailEvent", kDeviceFailKind, server_type("EVENT_DEVICE_FAILURE"),
        server_status("Warning"));
    return c;
}

const ZqapiEventClass& StorageAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<StorageAlarmEvent>(
        "StorageAlarmEvent", kStorageAlarmKind, server_type("EVENT_STORAGE_ALARM"),
        server_status("Warning"));
    return c;
}

const ZqapiEventClass& SystemManagementEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SystemManagementEvent>(
        "SystemManagementEvent", kSystemManagementKind, server_type("EVENT_STORAGE_HARDWARE_ALARM"),
        server_status("Warning"));
    return c;
}

const ZqapiEventClass& ContentAgeAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ContentAgeAlarmEvent>(
        "ContentAgeAlarmEvent", kContentAgeAlarmKind, server_type("ContentAgeAlarm"),
        server_status("Warning"));
    return c;
}

const ZqapiEventClass& ArchiveAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ArchiveAlarmEvent>(
        "ArchiveAlarmEvent", kArchiveAlarmKind, server_type("Archive"), server_status("Warning"));
    return c;
}

// value_ goes along with the payload because the status decides the wording, as in
// archive_alarm_details.
std::string ArchiveAlarmEvent::GetEventDetails() {
    auto* r = catalogue_reader(reader_);
    return r ? r->get_archive_alarm_details(value_, *zqapi_payload_) : std::string();
}

// Three outcomes, not two: a value outside -3 to 1, such as 2 or -4, neither opens nor closes, so
// an open row stays as it was.
ArchiveAlarmEvent::ValueAction ArchiveAlarmEvent::action_for_value() const {
    // Target status: -3 not mine, -2 missing path, -1 disconnected; 0 connected, 1 unknown.
    if (value_ >= -3 && value_ <= -1) return ValueAction::open;
    if (value_ == 0 || value_ == 1) return ValueAction::close;
    return ValueAction::none;
}

const ZqapiEventClass& ArchiveTaskAlarmEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<ArchiveTaskAlarmEvent>(
        "ArchiveTaskAlarmEvent", kArchiveTaskAlarmKind, server_type("ArchiveTaskAlarm"),
        server_status("Warning"));
    return c;
}

// Text and backlog flag come from one read, so they describe the same moment. Both are in place
// before ReopenOnChange::setUp runs, and keep_details_ marks the text as already settled. Without
// a catalogue reader the three fields stay untouched and the base set-up still runs.
std::vector<rules::RuleActionPtr> ArchiveTaskAlarmEvent::setUp() {
    if (auto* r = catalogue_reader(reader_)) {
        ArchiveTaskDetails details = r->get_archive_task_details(value_, *zqapi_payload_);
        eventDetails_ = std::move(details.text);
        behind_ = details.behind;
        keep_details_ = true;
    }
    return ReopenOnChange::setUp();
}

ArchiveTaskAlarmEvent::ValueAction ArchiveTaskAlarmEvent::action_for_value() const {
    // Failures: full scan -10, target scan -20, delta scan -30, compare -40, purge -50, write
    // -60, not caught up -70, write hang -80. Fine 0 and unknown 2 close; busy 1 and the task
    // steps 3 to 8 say nothing.
    static const std::set<std::int64_t> failures{-10, -20, -30, -40, -50, -60, -70, -80};
    // The open test has to come first. A task with value 0 may be behind on its hours; were the
    // next line tried first, that 0 would close the alarm instead of opening it.
    if (failures.count(value_) || task_behind()) return ValueAction::open;
    if (value_ == 0 || value_ == 2) return ValueAction::close;
    return ValueAction::none;
}

const ZqapiEventClass& AccessControlAlarm::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<AccessControlAlarm>(
        "AccessControlAlarm", kAccessControlDeviceStatusKind, server_type("AccessControlAlarm"),
        server_status("Warning"));
    return c;
}

// The text depends on the status value, so it is fetched here and fixed with keep_details_ before
// the base set-up. With no catalogue reader the base goes on without it.
std::vector<rules::RuleActionPtr> AccessControlAlarm::setUp() {
    if (auto* r = catalogue_reader(reader_)) {
        eventDetails_ = r->get_integration_alarm_details(value_, *zqapi_payload_);
        keep_details_ = true;
    }
    return ReopenOnChange::setUp();
}

AccessControlAlarm::ValueAction AccessControlAlarm::action_for_value() const {
    // Ok 0, not connected 1 and connection successful 3 close; connecting 2, authenticating 4
    // and command request 5 write no row.
    if (value_ < 0) return ValueAction::open;
    if (value_ == 0 || value_ == 1 || value_ == 3) return ValueAction::close;
    return ValueAction::none;
}

const ZqapiEventClass& AutoExportEvent::Class() {
    static const ZqapiEventClass c =
        ZqapiEventClass::Of<AutoExportEvent>("AutoExportEvent", kExportProfileStatusKind,
                                             server_type("AutoExport"), server_status("Warning"));
    return c;
}

// The status must be readable at this moment; with no catalogue reader or no profile status the
// callback is dropped before any row is considered.
bool AutoExportEvent::should_process_event() {
    auto* r = catalogue_reader(reader_);
    return r && r->get_auto_export_profile_status().has_value();
}

const ZqapiEventClass& SecurityIntegrationHealth::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SecurityIntegrationHealth>(
        "SecurityIntegrationHealth", kAccessControlHealthKind,
        server_type("SecurityIntegrationHealth"), server_status("Warning"));
    return c;
}

// Trigger 0 means the report is about the device itself. A missing trigger is not the same as 0
// and does not count as device level.
bool SecurityIntegrationHealth::device_level() const {
    return zqapi_payload_->trigger_field() == std::optional<std::uint32_t>(0);
}

std::string SecurityIntegrationHealth::GetEventDetails() {
    // Until the message arrives in the callback step the details are the device name alone.
    if (!device_level()) return {};
    // An optional tells "not asked yet" from "asked and empty", so the reader is asked once at
    // most, even when the answer is an empty string.
    if (!device_name_) {
        device_name_ = reader_ ? reader_->GetDeviceNameDetails(*zqapi_payload_) : std::string();
    }
    return *device_name_;
}

// Accepts only a string argument on a device-level event and ignores everything else. The text is
// built anew from the cached name, for example "Door 1: offline", so a second message replaces the
// first and is not appended to it. keep_details_ then marks this text as the one to keep.
void SecurityIntegrationHealth::required_to_read_in_callback(const CallbackArgument& argument) {
    const auto* message = std::get_if<std::string>(&argument);
    if (!message || !device_level()) return;
    eventDetails_ = GetEventDetails() + ": " + *message;
    keep_details_ = true;
}

// Reports below device level write no row; the same guard stands in _saveCloseEvent, so opening
// and closing agree on which reports count.
std::optional<rules::EventRow> SecurityIntegrationHealth::_saveNewEvent() {
    if (!device_level()) return std::nullopt;
    return CreateServerEventIfUniqueDetails::_saveNewEvent();
}

std::optional<rules::EventRow> SecurityIntegrationHealth::_saveCloseEvent() {
    if (!device_level()) return std::nullopt;
    return CreateServerEventIfUniqueDetails::_saveCloseEvent();
}

SensorAlarmEvent::SensorAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                                   const ZqapiEventReaderPtr& reader,
                                   const ZqapiEventWriterPtr& writer)
    : CreateNonRecurringServerEvent(Class(), payload, logger, reader, writer) {
    // Sensor types: 1 voltage, 2 temperature, 3 fan speed.
    static const std::map<std::uint8_t, const char*> types{
        {1, "SensorVoltageAlarm"}, {2, "SensorTemperatureAlarm"}, {3, "SensorFanspeedAlarm"}};
    // Payload type 2 sets the id of "SensorTemperatureAlarm". A missing type or one outside 1 to 3
    // leaves type_ as the base set it.
    if (auto t = payload_type(*zqapi_payload_)) {
        if (auto it = types.find(*t); it != types.end()) type_ = server_type(it->second).id;
    }
}

const ZqapiEventClass& SensorAlarmEvent::Class() {
    // No event type here, because the type varies by instance and is chosen in the constructor.
    static const ZqapiEventClass c = ZqapiEventClass::Of<SensorAlarmEvent>(
        "SensorAlarmEvent", kSensorAlarmKind, std::nullopt, server_status("Warning"));
    return c;
}

std::string SensorAlarmEvent::GetEventDetails() {
    auto* r = catalogue_reader(reader_);
    auto trigger = zqapi_payload_->trigger_field();
    return r && trigger ? r->GetSensorAlarmDetails(*trigger) : std::string();
}

// Each flag has three states, and an unknown one is shown as such: "is_enabled: True,
// is_connected: None".
std::string SerialPort::text() const {
    auto shown = [](const std::optional<bool>& v) {
        return v ? std::string(*v ? "True" : "False") : std::string("None");
    };
    return "is_enabled: " + shown(is_enabled) + ", is_connected: " + shown(is_connected);
}

SerialDisconnectedEvent::SerialDisconnectedEvent(const ZqapiEventPayload& payload,
                                                 const utils::Logger& logger,
                                                 const ZqapiEventReaderPtr& reader,
                                                 const ZqapiEventWriterPtr& writer)
    : CreateNonRecurringServerEvent(Class(), payload, logger, reader, writer) {
    // Payload type 0 is a UART port and 1 an IP port. Any other type sets neither kind_ nor type_;
    // GetEventDetails then reports an unknown type, and both save methods write nothing while
    // type_ is empty.
    if (auto t = payload_type(*zqapi_payload_)) {
        if (*t == 0) {
            kind_ = SerialPortKind::uart;
            type_ = server_type("UARTSerialDisconnected").id;
        } else if (*t == 1) {
            kind_ = SerialPortKind::ip;
            type_ = server_type("IPSerialDisconnected").id;
        }
    }
}

const ZqapiEventClass& SerialDisconnectedEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<SerialDisconnectedEvent>(
        "SerialDisconnectedEvent", kSerialPortStatusKind, std::nullopt, server_status("Warning"));
    return c;
}

// Does two things: it stores the port's connection state through the reader, then returns whether
// the port is enabled. The port number travels in the payload's camera field. The result is empty
// when there is no serial reader or no port.
std::optional<bool> SerialDisconnectedEvent::record_connection() {
    auto* r = serial_reader(reader_);
    auto port = zqapi_payload_->camera_field();
    if (!r || !port) return std::nullopt;
    // A port reporting anything but open is not connected.
    r->update_serial_info_status(*port, !openingEvent_);
    return r->is_serial_port_enabled(*port);
}

bool SerialDisconnectedEvent::should_process_event() {
    // The connection state is recorded here even for a disabled port, since only _saveNewEvent
    // looks at the flag's value. An event is refused here only when the answer is empty.
    enabled_ = record_connection();
    return enabled_.has_value();
}

std::vector<rules::RuleActionPtr> SerialDisconnectedEvent::setUp() {
    // Records the state again and refreshes the flag. An empty answer does not overwrite what
    // should_process_event found before.
    if (auto enabled = record_connection()) enabled_ = enabled;
    return CreateNonRecurringServerEvent::setUp();
}

std::string SerialDisconnectedEvent::GetEventDetails() {
    auto* r = serial_reader(reader_);
    // The kind is tested before the reader, so an unknown kind is named even when no serial reader
    // is present, and *kind_ below is sure to hold a value.
    if (!kind_) return "Unknown serial event type";
    if (!r) return {};
    return *kind_ == SerialPortKind::uart ? r->get_uart_serial_port_details(*zqapi_payload_)
                                          : r->get_ip_serial_port_details(*zqapi_payload_);
}

std::optional<rules::EventRow> SerialDisconnectedEvent::_saveNewEvent() {
    // Only a port known to be enabled opens a row; false and unknown are both refused.
    if (!type_ || enabled_ != std::optional<bool>(true)) return std::nullopt;
    return CreateNonRecurringServerEvent::_saveNewEvent();
}

std::optional<rules::EventRow> SerialDisconnectedEvent::_saveCloseEvent() {
    // The enabled flag is left out here on purpose of the rule: a port switched off while its row
    // is open must still be able to close it.
    if (!type_) return std::nullopt;
    return CreateNonRecurringServerEvent::_saveCloseEvent();
}

namespace {

// The family of steps of which one row at a time should be open. UpdateEvent::_saveNewEvent uses
// it both to see whether an update is running and to close the previous step.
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
    // Zero and all negative values are failures, 1 to 3 are the steps of a running update and 13
    // is success.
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
    // A failure or success ends the update, so its row has nothing left to wait for; a step's row
    // stays open until the next status closes it.
    closeImmediately_ = type_ && is_terminal_update(*type_);
    // True for every value, so each status takes the new-row path. Ending an earlier step is done
    // there and not by a closing event.
    openingEvent_ = true;
}

const ZqapiEventClass& UpdateEvent::Class() {
    static const ZqapiEventClass c = ZqapiEventClass::Of<UpdateEvent>(
        "UpdateEvent", kUpdateStatusKind, std::nullopt, server_status("UpdateInstalling"));
    return c;
}

// The key does not depend on type_: all update statuses of one kind share it, whether they report
// a step or an end.
ZqapiEventKey UpdateEvent::event_key() const {
    return ZqapiEventKey{ZqapiEventKey::Kind::fixed, {UpdateEventTypeIds::Success}};
}

std::string UpdateEvent::GetEventDetails() {
    // Only negative codes carry a text. Value 0 is also a failure by type but has empty details,
    // and a negative code without an entry, such as -7, reads "Update Failed".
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
    // Both the scheduled action and the row need the catalogue writer, so nothing is done without
    // it.
    if (!w) return std::nullopt;
    const std::int64_t type = *type_;
    const bool terminal = is_terminal_update(type);
    // Comes before the check that may return early, so that a scheduled action hears how the
    // update ended even when no row is written for it.
    if (terminal) w->process_update_status_for_scheduled_action(type);
    // A failure or success that ends no update in progress leaves no row.
    if (terminal && !rows().IsAnyOfServerEventTypeOpen(rows_server(), updates_in_progress()))
        return std::nullopt;
    // Has to follow the check above, which would find no update in progress once these rows are
    // closed. When Installing arrives after Downloading, the Downloading row is closed at this
    // event's timestamp and the Installing row is then written by the base, so the steps do not
    // overlap.
    note_closed(rows().CloseOpenServerEventFamily(rows_server(), updates_in_progress(),
                                                  GetZqapiTimestamp()));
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

// Covers the types that SerialDisconnectedEvent, SensorAlarmEvent and UpdateEvent choose per
// instance, as their own Class() names none. Update failure and success have no entry. The vector
// is const and static, so pointers to its elements stay good.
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
    // The first call runs each Class() and with it the type and status lookups. A new event class
    // has to be added to this list by hand to be part of the result.
    static const std::vector<const ZqapiEventClass*> classes{
        &VideoLossEvent::Class(),          &MotionEvent::Class(),
        &CameraDisconnectedEvent::Class(), &AnalyticsEvent::Class(),
        &RecordingAlarm::Class(),          &SoftTriggerEvent::Class(),
        &InputTriggerEvent::Class(),       &DeviceFailEvent::Class(),
        &StorageAlarmEvent::Class(),       &SystemManagementEvent::Class(),
        &ContentAgeAlarmEvent::Class(),    &ArchiveAlarmEvent::Class(),
        &ArchiveTaskAlarmEvent::Class(),   &AccessControlAlarm::Class(),
        &AutoExportEvent::Class(),         &SecurityIntegrationHealth::Class(),
        &TemperatureEvent::Class(),        &DeviceButtonEvent::Class(),
        &DeviceFanFailEvent::Class(),      &CoreThrottlingEvent::Class(),
        &PowerSupplyAlarmEvent::Class(),   &SensorAlarmEvent::Class(),
        &SerialDisconnectedEvent::Class(), &UpdateEvent::Class(),
    };
    static const std::vector<const ZqapiEventClass*> all = [] {
        std::vector<const ZqapiEventClass*> out = classes;
        // The loop variable must remain a reference: a copy would leave its address dangling after
        // each round. The type-only entries follow the real classes.
        for (const auto& c : type_only_classes()) out.push_back(&c);
        return out;
    }();
    return all;
}

}  // namespace kestrane::zqapi::events
