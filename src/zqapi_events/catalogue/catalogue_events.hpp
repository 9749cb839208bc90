// The event classes of what a recorder raises itself: camera video loss, motion, disconnection
// and recording alarms, and the recorder's own alarms (temperature, buttons, fans, throttling,
// power supplies, sensors, software updates). Also the classes that only tell the server-status
// rule which status an open row of their type means.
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
    // Closes every open row of those types; true when one was closed.
    virtual bool CloseOpenServerEventFamily(const std::vector<std::int64_t>& type_ids,
                                            db::DateTime end) = 0;
    virtual bool IsAnyOfServerEventTypeOpen(const std::vector<std::int64_t>& type_ids) = 0;
    // Queues a version-update status for the server's scheduled actions.
    virtual void process_update_status_for_scheduled_action(std::int64_t update_status_id) = 0;
    virtual void UpdateCameraLastRecordTime(std::int64_t server_device_guid,
                                            std::optional<db::DateTime> last_recording) = 0;
    // Whether a rule wants the event, or a row of its type is open on its camera (server) so
    // that the event may close it.
    virtual bool does_camera_event_have_actions(const ZqapiEventPtr& event) = 0;
    virtual bool does_server_event_have_actions(const ZqapiEventPtr& event) = 0;
};

// Callback kinds.
inline constexpr std::int64_t kVideoLossKind = 5;
inline constexpr std::int64_t kMotionKind = 6;
inline constexpr std::int64_t kCameraConnectedKind = 7;
inline constexpr std::int64_t kTemperatureKind = 14;
inline constexpr std::int64_t kDeviceButtonKind = 18;
inline constexpr std::int64_t kCoreThrottlingKind = 20;
inline constexpr std::int64_t kDeviceFanFailKind = 21;
inline constexpr std::int64_t kUpdateStatusKind = 23;
inline constexpr std::int64_t kSensorAlarmKind = 28;
inline constexpr std::int64_t kPowerSupplyAlarmKind = 54;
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

// Every class of this library, the ones that are only entered by their database type included.
const std::vector<const ZqapiEventClass*>& catalogue_event_classes();

}  // namespace kestrane::zqapi::events
