// The event classes of what a recorder raises itself: camera video loss, motion, disconnection,
// analytics and recording alarms, and the recorder's own alarms (triggers, temperature, device,
// drive and storage hardware failures, buttons, fans, throttling, power supplies, sensors,
// archive targets and tasks, content age, security integrations, automatic export, software
// updates). Also the classes that only tell the server-status rule which status an open row of
// their type means. What the classes read from the recorder and write beyond the common reader
// and writer is declared here too (CatalogueEventReader, CatalogueEventWriter).
//
// Classes are immutable descriptions; events are built and set up on the polling thread and
// saved on the recorder's write thread, as every event is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zqapi_events/event.hpp"
#include "zqapi_events/mixins.hpp"

namespace kestrane::zqapi::events {

// What these classes write and ask beyond the event writer's common operations.
class CatalogueEventWriter {
  public:
    virtual ~CatalogueEventWriter() = default;
    // Queues a version-update status for the server's scheduled actions.
    virtual void process_update_status_for_scheduled_action(std::int64_t update_status_id) = 0;
    virtual void UpdateCameraLastRecordTime(std::int64_t server_device_guid,
                                            std::optional<db::DateTime> last_recording) = 0;
    // Whether a rule wants the event, or a row of its type is open on its camera (server) so
    // that the event may close it.
    virtual bool does_camera_event_have_actions(const ZqapiEventPtr& event) = 0;
    virtual bool does_server_event_have_actions(const ZqapiEventPtr& event) = 0;
};

// The details of an archive task and whether the task is behind (known only to be true: the
// task is fine and its target's archiving end hour lies after its current hour).
struct ArchiveTaskDetails {
    std::string text;
    std::optional<bool> behind;
};

// What the recorder reports of its automatic export: the profile (-1 for a manual export) and
// its state.
struct AutoExportStatus {
    std::int64_t profile_id = 0;
    std::int64_t state = 0;
};

// What these classes read from the recorder beyond the common reader.
class CatalogueEventReader {
  public:
    virtual ~CatalogueEventReader() = default;
    // "<label> sensor id: <id> value: <value>"; a part that cannot be read is left out (the
    // label) or written "None" (the value).
    virtual std::string GetSensorAlarmDetails(std::uint32_t sensor_id) = 0;
    // The soft trigger's name; empty (with a warning) when it cannot be read.
    virtual std::string GetSoftTriggerDetails(std::uint32_t soft_trigger_id) = 0;
    // The name of the payload's input trigger on the payload's device.
    virtual std::string GetInputTriggerDetails(const PayloadCopy& payload) = 0;
    // The device name, then ": " and the device message when there is one.
    virtual std::string get_device_failure_details(const PayloadCopy& payload) = 0;
    // "<drive name>: <drive message>" of the drive the payload names.
    virtual std::string GetStorageDetails(const PayloadCopy& payload) = 0;
    // "<storage message> on <storage type> <storage name>" of the storage the payload names.
    virtual std::string GetSystemManagementDetails(const PayloadCopy& payload) = 0;
    // "Storage" for target 0, else the archive target the payload names.
    virtual std::string GetContentAgeAlarmDetails(const PayloadCopy& payload) = 0;
    // The name of the payload's analytics rule on its camera; empty when it cannot be read.
    virtual std::string get_camera_analytics_details(const PayloadCopy& payload) = 0;
    // The archive target the payload names, with what the target status says of it.
    virtual std::string get_archive_alarm_details(std::int64_t status,
                                                  const PayloadCopy& payload) = 0;
    virtual ArchiveTaskDetails get_archive_task_details(std::int64_t status,
                                                        const PayloadCopy& payload) = 0;
    // The security integration device the payload names, with what its status says of it.
    virtual std::string get_integration_alarm_details(std::int64_t status,
                                                      const PayloadCopy& payload) = 0;
    // Nothing (with a warning) when the recorder cannot be asked.
    virtual std::optional<AutoExportStatus> get_auto_export_profile_status() = 0;
    // "<profile>. Status: <state>" of the recorder's automatic export.
    virtual std::string get_auto_export_details(const PayloadCopy& payload) = 0;
};

// The kind of a serial port, as the recorder lists it and as its status callback's payload type
// says (0 UART, 1 IP).
enum class SerialPortKind { uart = 0, ip = 1 };

// What the importer knows of one of a recorder's serial ports. Each attribute is unknown until
// the recorder has said it.
struct SerialPort {
    std::optional<bool> is_enabled;
    std::optional<bool> is_connected;
    // Known once the port has been read from the recorder's port lists.
    std::optional<SerialPortKind> kind;
    // "is_enabled: <enabled>, is_connected: <connected>", each True, False or None.
    std::string text() const;
};

// What the serial-port status class reads from and records in the recorder's serial-port table.
class SerialPortEventReader {
  public:
    virtual ~SerialPortEventReader() = default;
    // Records whether the port is connected (creating its state when absent); returns the state.
    virtual SerialPort update_serial_info_status(std::uint32_t id, bool connected) = 0;
    // Unknown for a port whose enabled state the recorder has not listed.
    virtual std::optional<bool> is_serial_port_enabled(std::uint32_t id) = 0;
    // The UART port's name, or its id as text when the name is empty.
    virtual std::string get_uart_serial_port_details(const PayloadCopy& payload) = 0;
    // "<name or id> at <address or unknown>", then ":" and the IP port when it is not 0.
    virtual std::string get_ip_serial_port_details(const PayloadCopy& payload) = 0;
};

// "<profile>. Status: <state>" of an export status ("Manual Auto Export" for profile -1, else
// "Profile: " and the profile's name or "None" when it could not be read), or "Auto Export:
// Status unavailable" without a status.
std::string auto_export_details(const std::optional<AutoExportStatus>& status,
                                const std::optional<std::string>& profile_name);

// "<address> at <mount point>" of an archive target, prefixed by what the target status
// (-3 not mine, -2 missing path, -1 disconnected) says.
std::string archive_alarm_details(std::int64_t status, const std::string& address,
                                  const std::string& mount_point);
// The same for an archive task status, with the target's archiving end and current hours.
ArchiveTaskDetails archive_task_details(std::int64_t status, const std::string& address,
                                        const std::string& mount_point, std::int64_t hour_end,
                                        std::int64_t hour_current);
// "<name> - <model>" of a security integration device (the name "Security Integration Device
// <id>" and the model "unknown" when they are empty), prefixed by what the status says.
std::string integration_alarm_details(std::int64_t status, const std::string& type_name,
                                      const std::string& device_name, std::uint32_t device_id);

// The details of a device failure: the name, then ": " and the message when there is one.
std::string device_failure_details(const std::string& device_name, const std::string& message);
// The details of a content-age alarm: "Storage" for target 0, else "Archive " and the target's
// address, then " at " and its mount point when they differ.
std::string content_age_alarm_details(std::uint32_t target, const std::string& address,
                                      const std::string& mount_point);

// Details read through the catalogue reader's operation `Read` on the payload copy; empty
// without such a reader.
template <class B, std::string (CatalogueEventReader::*Read)(const PayloadCopy&)>
class DetailsFromPayload : public B {
  public:
    using B::B;
    std::string GetEventDetails() override {
        auto* reader = dynamic_cast<CatalogueEventReader*>(this->reader_.get());
        return reader ? (reader->*Read)(*this->zqapi_payload_) : std::string();
    }
};

// The details of a sensor alarm from what could be read of the sensor: "<label> sensor id: <id>
// value: <value>", without the label when there is none and with the value "None" when it
// could not be read.
std::string sensor_alarm_details(const std::string& label, std::uint32_t sensor_id,
                                 std::optional<std::int32_t> value);

// Callback kinds.
inline constexpr std::int64_t kVideoLossKind = 5;
inline constexpr std::int64_t kMotionKind = 6;
inline constexpr std::int64_t kCameraConnectedKind = 7;
inline constexpr std::int64_t kSoftTriggerKind = 10;
inline constexpr std::int64_t kInputTriggerKind = 11;
inline constexpr std::int64_t kTemperatureKind = 14;
inline constexpr std::int64_t kDeviceFailKind = 16;
inline constexpr std::int64_t kStorageAlarmKind = 17;
inline constexpr std::int64_t kDeviceButtonKind = 18;
inline constexpr std::int64_t kCoreThrottlingKind = 20;
inline constexpr std::int64_t kDeviceFanFailKind = 21;
inline constexpr std::int64_t kSystemManagementKind = 22;
inline constexpr std::int64_t kUpdateStatusKind = 23;
inline constexpr std::int64_t kArchiveAlarmKind = 27;
inline constexpr std::int64_t kSensorAlarmKind = 28;
inline constexpr std::int64_t kArchiveTaskAlarmKind = 31;
inline constexpr std::int64_t kContentAgeAlarmKind = 37;
inline constexpr std::int64_t kPowerSupplyAlarmKind = 54;
inline constexpr std::int64_t kAnalyticsKind = 57;
inline constexpr std::int64_t kAccessControlDeviceStatusKind = 76;
inline constexpr std::int64_t kSerialPortStatusKind = 81;
inline constexpr std::int64_t kExportProfileStatusKind = 84;
inline constexpr std::int64_t kAccessControlHealthKind = 100;
inline constexpr std::int64_t kRecordIdleKind = 101;

// ------------------------------------------------------------------ camera scope

// Analog video lost on a camera: Video loss (Analog) while open.
class VideoLossEvent final
    : public AggregateBatchedMixin<CreateNonRecurringCameraEvent<ZqapiCameraEvent>> {
  public:
    VideoLossEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                   const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

// A camera's connection: the value says whether it is connected, so 0 opens. Only camera
// payloads (type 0) count; device payloads are dropped.
class CameraDisconnectedEvent final
    : public AggregateBatchedMixin<CreateNonRecurringCameraEvent<ZqapiCameraEvent>> {
  public:
    CameraDisconnectedEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                            const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    bool should_process_event() override;
};

// Motion on a camera: Motion while open. Kept only when a rule wants it, or while a motion row
// is open on the camera so that the closing is written.
class MotionEvent final
    : public AggregateBatchedMixin<CreateNonRecurringCameraEvent<ZqapiCameraEvent>> {
  public:
    MotionEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_process_event() override;
};

// A camera analytics rule that fired, told apart by the rule's name. Kept only when a rule
// wants it, or while a row of its type is open on the camera.
class AnalyticsEvent final
    : public AggregateBatchedMixin<
          DetailsFromPayload<CreateCameraEventIfUniqueDetails<ZqapiCameraEvent>,
                             &CatalogueEventReader::get_camera_analytics_details>> {
  public:
    AnalyticsEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                   const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_process_event() override;
};

// A camera that stopped (opening) or resumed (closing) recording. A closing always sets the
// camera's last recorded video time; rows are written only when a rule wants the event.
class RecordingAlarm final : public CreateNonRecurringCameraEvent<ZqapiCameraEvent> {
  public:
    RecordingAlarm(const ZqapiEventPayload& payload, const utils::Logger& logger,
                   const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : CreateNonRecurringCameraEvent(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override;
    std::optional<rules::EventRow> _saveCloseEvent() override;

  private:
    bool wanted();
};

// ------------------------------------------------------------------ server scope

// Momentary device alarms: each opening writes a row already closed, so a closing finds
// nothing to close. Looked up by the device, described by its name.
class TemperatureEvent final : public UseDeviceNameAsDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    TemperatureEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                     const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
};

class DeviceButtonEvent final : public UseDeviceNameAsDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    DeviceButtonEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                      const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
};

class DeviceFanFailEvent final
    : public UseDeviceNameAsDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    DeviceFanFailEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                       const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
};

// Alarms that hold the server in Health Warning while open. Looked up by the device, described
// by the recorder's name.
class CoreThrottlingEvent final
    : public UseServerNameAsDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    CoreThrottlingEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                        const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : UseServerNameAsDetails(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

class PowerSupplyAlarmEvent final
    : public UseServerNameAsDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    PowerSupplyAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                          const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : UseServerNameAsDetails(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

// A soft trigger fired, looked up and described by the trigger.
class SoftTriggerEvent final
    : public AggregateBatchedMixin<
          CreateNonRecurringServerEvent<UseTriggerAsLookup<ZqapiServerEvent>>> {
  public:
    SoftTriggerEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                     const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::string GetEventDetails() override;
};

// An input trigger of a device, looked up by the trigger. Kept only when a rule wants it, or
// while a row of its type is open on the server.
class InputTriggerEvent final
    : public AggregateBatchedMixin<
          DetailsFromPayload<CreateNonRecurringServerEvent<UseTriggerAsLookup<ZqapiServerEvent>>,
                             &CatalogueEventReader::GetInputTriggerDetails>> {
  public:
    InputTriggerEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                      const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : AggregateBatchedMixin(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_process_event() override;
};

// Device, drive, storage hardware and content-age alarms: Health Warning while open, looked up
// by the device (drive, storage, archive target) the payload names.
class DeviceFailEvent final
    : public DetailsFromPayload<CreateNonRecurringServerEvent<UseCameraAsLookup<ZqapiServerEvent>>,
                                &CatalogueEventReader::get_device_failure_details> {
  public:
    DeviceFailEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                    const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : DetailsFromPayload(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

class StorageAlarmEvent final
    : public DetailsFromPayload<UseCameraAsLookup<ZqapiServerEvent>,
                                &CatalogueEventReader::GetStorageDetails> {
  public:
    StorageAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                      const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : DetailsFromPayload(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

// Rows told apart by their details, which closings read as well: several storage messages of
// one device may be open at once.
class SystemManagementEvent final
    : public DetailsFromPayload<
          CreateServerEventIfUniqueDetails<UseCameraAsLookup<ZqapiServerEvent>>,
          &CatalogueEventReader::GetSystemManagementDetails> {
  public:
    SystemManagementEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                          const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : DetailsFromPayload(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_gather_details_on_event_close() const override { return true; }
};

class ContentAgeAlarmEvent final
    : public DetailsFromPayload<CreateNonRecurringServerEvent<UseCameraAsLookup<ZqapiServerEvent>>,
                                &CatalogueEventReader::GetContentAgeAlarmDetails> {
  public:
    ContentAgeAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                         const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : DetailsFromPayload(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
};

// Alarms whose save follows the raw callback value rather than the opening flag. An opening
// value replaces the open rows of the event's lookup when their details differ from the
// event's (closing them with the event's time and count, then creating with the scope's or
// mixin's create), and writes nothing when the same alarm is open already; a closing value
// closes with the scope's close; other values write no row.
// The event is opening when the value is below 0.
template <ServerScoped B>
class ReopenOnChange : public B {
  public:
    template <class... A>
    ReopenOnChange(const ZqapiEventClass& cls, const ZqapiEventPayload& payload, A&&... rest)
        : B(cls, payload, std::forward<A>(rest)...) {
        const auto* v = std::get_if<std::int64_t>(&payload.value);
        value_ = v ? *v : 0;
        this->openingEvent_ = value_ < 0;
    }

  protected:
    enum class ValueAction { open, close, none };
    virtual ValueAction action_for_value() const = 0;

    std::optional<rules::EventRow> _saveNewEvent() override { return save_by_value(); }
    std::optional<rules::EventRow> _saveCloseEvent() override { return save_by_value(); }

    std::int64_t value_ = 0;

  private:
    std::optional<rules::EventRow> save_by_value() {
        switch (action_for_value()) {
            case ValueAction::none:
                return std::nullopt;
            case ValueAction::close:
                return B::_saveCloseEvent();
            case ValueAction::open:
                break;
        }
        // A writer without the catalogue's writes opens no row of these classes.
        if (!dynamic_cast<CatalogueEventWriter*>(this->writer_.get())) return std::nullopt;
        bool open = false;
        bool changed = false;
        for (const auto& row :
             this->rows().GetOpenServerEventsForTypeId(this->rows_server(), this->type_id())) {
            if (!row || row->lookup != this->lookup_for_row()) continue;
            open = true;
            changed = changed || row->details != this->details_text();
        }
        if (open && !changed) return std::nullopt;
        if (open) B::_saveCloseEvent();
        return B::_saveNewEvent();
    }
};

// An archive target that cannot be used (value below 0) or is fine again (0, 1).
class ArchiveAlarmEvent final
    : public ReopenOnChange<CreateNonRecurringServerEvent<UseCameraAsLookup<ZqapiServerEvent>>> {
  public:
    ArchiveAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                      const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ReopenOnChange(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::string GetEventDetails() override;

  protected:
    ValueAction action_for_value() const override;
};

// An archive task that failed (value below 0) or is behind opens a row; a task that is fine
// (0) or unknown (2) closes it; busy and working values write no row. The details and the
// behind flag are read at set-up.
class ArchiveTaskAlarmEvent final : public ReopenOnChange<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    ArchiveTaskAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                          const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ReopenOnChange(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;
    bool task_behind() const { return behind_.value_or(false); }

  protected:
    ValueAction action_for_value() const override;

  private:
    std::optional<bool> behind_;
};

// A security integration device's status: failure values (below 0) open, Ok (0), not
// connected (1) and connection successful (3) close, the steps in between write no row. The
// details are read at set-up, for every value.
class AccessControlAlarm final : public ReopenOnChange<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    AccessControlAlarm(const ZqapiEventPayload& payload, const utils::Logger& logger,
                       const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : ReopenOnChange(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    std::vector<rules::RuleActionPtr> setUp() override;

  protected:
    ValueAction action_for_value() const override;
};

// The recorder's automatic export, looked up by the server. Dropped when the export status
// cannot be read. An opening while an export row is open only refreshes its details; a
// closing closes it with the closing's details.
class AutoExportEvent final
    : public DetailsFromPayload<
          CreateOrUpdateNonRecurringServerEvent<UseServerAsLookup<ZqapiServerEvent>>,
          &CatalogueEventReader::get_auto_export_details> {
  public:
    AutoExportEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                    const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : DetailsFromPayload(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_gather_details_on_event_close() const override { return true; }
    bool should_process_event() override;
};

// One health message of a security integration. The connection builds one event per message
// and hands it the message text in the callback step. Only device-level messages (trigger 0)
// write rows, described by "<device name>: <message>" for openings and closings alike, so that
// several messages of one device can be open at once.
class SecurityIntegrationHealth final
    : public CreateServerEventIfUniqueDetails<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    SecurityIntegrationHealth(const ZqapiEventPayload& payload, const utils::Logger& logger,
                              const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer)
        : CreateServerEventIfUniqueDetails(Class(), payload, logger, reader, writer) {}
    static const ZqapiEventClass& Class();
    bool should_gather_details_on_event_close() const override { return true; }
    std::string GetEventDetails() override;
    void required_to_read_in_callback(const CallbackArgument& argument) override;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override;
    std::optional<rules::EventRow> _saveCloseEvent() override;

  private:
    bool device_level() const;
    std::optional<std::string> device_name_;
};

// A sensor out of range, looked up by the sensor. The row type follows the sensor type
// (voltage, temperature, fan speed); other types write no row, but the server's status is
// recomputed all the same.
class SensorAlarmEvent final
    : public CreateNonRecurringServerEvent<UseTriggerAsLookup<ZqapiServerEvent>> {
  public:
    SensorAlarmEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                     const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    std::optional<std::int64_t> eventTypeRowId() const override { return type_; }
    std::string GetEventDetails() override;

  private:
    std::optional<std::int64_t> type_;
};

// A serial port's connection, looked up by the port. The payload type picks the row type (0 a
// UART, 1 an IP serial port; another type writes no row). The value is the port status: 0 open
// (connected) closes, anything else opens. Each callback records the connection in the
// recorder's serial-port table; the event is kept only while the port's enabled state is known,
// an opening writes a row only for an enabled port, and a closing always closes.
class SerialDisconnectedEvent final
    : public CreateNonRecurringServerEvent<UseCameraAsLookup<ZqapiServerEvent>> {
  public:
    SerialDisconnectedEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                            const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    std::optional<std::int64_t> eventTypeRowId() const override { return type_; }
    bool should_process_event() override;
    std::vector<rules::RuleActionPtr> setUp() override;
    std::string GetEventDetails() override;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override;
    std::optional<rules::EventRow> _saveCloseEvent() override;

  private:
    // Records the port's connection in the table; the port's enabled state afterwards.
    std::optional<bool> record_connection();
    std::optional<SerialPortKind> kind_;
    std::optional<std::int64_t> type_;
    std::optional<bool> enabled_;
};

// Server event type ids of a software update.
namespace UpdateEventTypeIds {
inline constexpr std::int64_t Installing = 10001;
inline constexpr std::int64_t Downloading = 10002;
inline constexpr std::int64_t Pending = 10003;
inline constexpr std::int64_t Failure = 10004;
inline constexpr std::int64_t Success = 10005;
}  // namespace UpdateEventTypeIds

// A software update's progress. The value picks the row type: 0 and below a failure, 1
// downloading, 2 installing, 3 pending, 13 success; other values write no row. Every callback
// is an opening: an in-progress type (or any type while an update is in progress) closes the
// open in-progress rows and writes its own; failure and success rows are written closed and
// queue the version-update status for the server's scheduled actions. All update events of a
// recorder share one identity.
class UpdateEvent final : public ZqapiServerEvent {
  public:
    UpdateEvent(const ZqapiEventPayload& payload, const utils::Logger& logger,
                const ZqapiEventReaderPtr& reader, const ZqapiEventWriterPtr& writer);
    static const ZqapiEventClass& Class();
    std::optional<std::int64_t> eventTypeRowId() const override { return type_; }
    ZqapiEventKey event_key() const override;
    // For failure values below 0, the failure's text ("Update Failed" for a value without one).
    std::string GetEventDetails() override;

  protected:
    std::optional<rules::EventRow> _saveNewEvent() override;

  private:
    std::int64_t value_;
    std::optional<std::int64_t> type_;
};

// Every class of this library, the ones that are only entered by their database type included.
const std::vector<const ZqapiEventClass*>& catalogue_event_classes();

}  // namespace kestrane::zqapi::events
