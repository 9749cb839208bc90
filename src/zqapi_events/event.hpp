// The recorder event model: the abstract event (ZqapiEvent) with its two scopes, the reader and
// writer that an event is built with, the description of an event class that the registry and
// the factory use, and the factory (EventCreator, ZqapiEventFactory) that turns a callback into
// an event.
//
// Life of an event: built by the factory on the importer thread that polls the recorders
// (inside the library callback, where the payload copy is taken); gathered and filed by the
// connection's event batcher on the same thread; then saved, and its rule actions run, by the
// database write thread that serves the recorder. The hand-over between the two threads goes
// through the write queue, so an event is used by one thread at a time. Events take no locks;
// the writer and reader guard their own state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/db/static_data.hpp"
#include "framework/db/value.hpp"
#include "rules/event_functions.hpp"
#include "utils/logging.hpp"
#include "zqapi_events/payloads.hpp"
#include "zqapi_events/row_stores.hpp"

namespace kestrane::zqapi::events {

namespace db = kestrane::framework::db;

// ------------------------------------------------------------------ module settings and clock

// The event window in whole seconds (_KN_EVENT_WINDOW_DURATION, default 15): event times are
// rounded to multiples of it and batching windows are this long.
std::int64_t EVENT_WINDOW_DURATION_SECONDS();
// _KN_VERBOSE_EVENT_LOGGING read as true when not 0 (default 0).
bool VERBOSE_EVENT_LOGGING();
// Seconds by which an event's own time must lie before its receipt to count as its start.
inline constexpr std::int64_t CLOCK_SKEW_COMPENSATION_SECONDS = 300;

// The wall clock of the event layer and the batcher (UTC). Tests replace it; `nullptr` puts
// the system clock back. Set it before events are built, not while they are in use.
db::DateTime now();
using ClockFunction = db::DateTime (*)();
void set_clock(ClockFunction clock);

// ------------------------------------------------------------------ enumerations and helpers

// Event kinds the importer makes itself, numbered above the recorder's callback kinds.
namespace ZqapiEventTypeIds {
inline constexpr std::int64_t Disconnect = 10000;
inline constexpr std::int64_t Locating = 10001;
// Reserved: no event class is registered for it.
inline constexpr std::int64_t Maintenance = 10003;
}  // namespace ZqapiEventTypeIds

enum class EventBatchType : std::int64_t { none = 1, replace_last = 2, count = 3 };

// A payload camera id (unsigned 32-bit) as the signed server device guid under which cameras
// are stored: ids of 2^31 or more become id - 2^32.
std::int64_t server_device_guid_from_payload_id(std::uint32_t id);

// `t` moved back to a multiple of `window_seconds` counted from 1970-01-01 00:00 UTC, the
// sub-second part dropped.
db::DateTime floor_to_window(db::DateTime t, std::int64_t window_seconds);

// ------------------------------------------------------------------ unique keys

// The identity under which the batcher windows events and the rules engine tracks durations.
// Keys of different kinds never compare equal, even when their values do.
struct ZqapiEventKey {
    enum class Kind { server, camera, camera_details, event_class, fixed };
    using Part = std::variant<std::monostate, std::int64_t, std::string>;
    Kind kind = Kind::server;
    std::vector<Part> parts;

    auto operator<=>(const ZqapiEventKey&) const = default;
    bool operator==(const ZqapiEventKey&) const = default;
    // The key as the rules engine holds it: numbers as they are, absent parts as INT64_MIN and
    // texts as a number drawn once per distinct text for the life of the process (above every
    // 32-bit value, so never equal to an id).
    rules::TrackerKey tracker_key() const;
    // "(a, b, ...)" for log lines and the rules cache's per-tick memo.
    std::string text() const;
};

// ------------------------------------------------------------------ reader and writer

// What events read from the recorder through its session (the recorder's data reader). Called
// on the polling thread only.
class ZqapiEventReader {
  public:
    virtual ~ZqapiEventReader() = default;
    // The recorder's description; empty when unavailable.
    virtual std::string GetServerNameDetails() = 0;
    // The name of the device the payload copy names; empty when unavailable.
    virtual std::string GetDeviceNameDetails(const PayloadCopy& payload) = 0;
};

// What events write through the recorder's database functions, beyond what the rule actions
// use. One writer serves one recorder server. The stores it hands out serve every recorder of
// the importer: calls to them name serverId(). The lookups (GetGroupId, GetCameraId, the
// trackers' shake) are called on the polling thread while an event is built; the writes on the
// recorder's write thread. Database failures propagate.
class ZqapiEventWriter : public rules::DatabaseEventFunctions {
  public:
    // The recorder's server row id.
    virtual std::int64_t serverId() const = 0;
    // The server event rows, the server rows, the camera event rows and the duration trackers.
    virtual ServerEventRows& server_events() = 0;
    virtual ServerRows& servers() = 0;
    virtual CameraEventRows& camera_events() = 0;
    virtual ServerTrackers& shake() = 0;

    // The group of the recorder's server row; nothing for a server the cache does not know.
    virtual std::optional<std::int64_t> GetGroupId() = 0;
    // The camera row id of the recorder's camera with that device guid; nothing when unknown.
    virtual std::optional<std::int64_t> GetCameraId(std::int64_t server_device_guid) = 0;
    // Recomputes the server's status from its open events.
    virtual void UpdateServerStatus(db::DateTime event_received_time) = 0;
    virtual void UpdateCameraStatus(std::int64_t server_device_guid, std::int64_t status_id,
                                    std::optional<db::DateTime> last_connection) = 0;

    // Camera event rows of the camera with that device guid.
    virtual std::optional<camera::CameraEvent> CreateIfNewCameraEvent(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end, std::int32_t count_in_duration) = 0;
    virtual std::optional<camera::CameraEvent> CreateIfNewCameraEventWithNonUniqueStartTime(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end, std::int32_t count_in_duration) = 0;
    virtual std::optional<camera::CameraEvent> create_if_new_camera_event_with_unique_details(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime start, std::optional<db::DateTime> end, std::int32_t count_in_duration) = 0;
    virtual std::optional<camera::CameraEvent> CloseOpenCameraEvent(
        std::int64_t server_device_guid, std::int64_t type_id, const std::string& details,
        db::DateTime end, std::int32_t count_in_duration) = 0;
};

using ZqapiEventReaderPtr = std::shared_ptr<ZqapiEventReader>;
using ZqapiEventWriterPtr = std::shared_ptr<ZqapiEventWriter>;

// ------------------------------------------------------------------ event classes

class ZqapiEvent;
using ZqapiEventPtr = std::shared_ptr<ZqapiEvent>;
class ZqapiEventRegistry;

enum class ZqapiEventScope { server, camera };

// The class-level description of one event class: what the registry files it under and how
// the factory builds it. Built once per class and never changed.
struct ZqapiEventClass {
    using Constructor = ZqapiEventPtr (*)(const ZqapiEventPayload&, const utils::Logger&,
                                          const ZqapiEventReaderPtr&, const ZqapiEventWriterPtr&);

    std::string name;
    // The callback kind the class is registered under; none for classes the factory never
    // builds from a callback.
    std::optional<std::int64_t> typeId;
    // The database event type row; none means the class writes no event rows and gets no rule
    // actions.
    std::optional<db::StaticType> eventType;
    // The status an opening event sets; none means the class never changes a status.
    std::optional<db::Status> onOpenStatus;
    PayloadCopyMaker PAYLOAD_CLASS = &MakePayloadCopy<Payload>;
    ZqapiEventScope scope = ZqapiEventScope::server;
    Constructor make = nullptr;

    // The description of class T (T derives from ZqapiServerEvent or ZqapiCameraEvent and is
    // built from (payload, logger, reader, writer)).
    template <class T>
    static ZqapiEventClass Of(std::string name, std::optional<std::int64_t> typeId,
                              std::optional<db::StaticType> eventType,
                              std::optional<db::Status> onOpenStatus,
                              PayloadCopyMaker payload_class = &MakePayloadCopy<Payload>);
};

// Builds events of the registered classes: one factory per recorder connection, and every
// event (for its follow-up events) with the same references.
class EventCreator {
  public:
    EventCreator(utils::Logger logger, ZqapiEventReaderPtr reader, ZqapiEventWriterPtr writer,
                 const ZqapiEventRegistry* registry = nullptr);
    virtual ~EventCreator() = default;

    // Shakes the recorder's duration trackers, then builds the event registered for the kind
    // with its group, camera and rule actions. Nothing for a kind without a class (10003
    // included), a server without a group, and an event whose class declines it
    // (should_process_event). Errors of construction, set-up and the writer propagate.
    ZqapiEventPtr CreateZqapiEvent(std::int64_t typeId, const ZqapiEventPayload& payload) const;

    const ZqapiEventRegistry& registry() const { return *registry_; }

  protected:
    utils::Logger logger_;
    ZqapiEventReaderPtr reader_;
    ZqapiEventWriterPtr writer_;
    const ZqapiEventRegistry* registry_;
};

class ZqapiEventFactory : public EventCreator {
  public:
    ZqapiEventFactory(ZqapiEventReaderPtr reader, ZqapiEventWriterPtr writer, utils::Logger logger,
                      const ZqapiEventRegistry* registry = nullptr)
        : EventCreator(std::move(logger), std::move(reader), std::move(writer), registry) {}
};

// The abstract recorder event. Concrete classes derive from exactly one scope, with mixins
// (zqapi_events/mixins.hpp) wrapped around it so that the mixin's operation wins.
class ZqapiEvent : public rules::RuleServiceEvent,
                   public EventCreator,
                   public std::enable_shared_from_this<ZqapiEvent> {
  public:
    ZqapiEvent(const ZqapiEventClass& cls, const ZqapiEventPayload& payload, utils::Logger logger,
               ZqapiEventReaderPtr reader, ZqapiEventWriterPtr writer);
    ZqapiEvent(const ZqapiEvent&) = delete;
    ZqapiEvent& operator=(const ZqapiEvent&) = delete;

    // --- class attributes
    const ZqapiEventClass& event_class() const { return *class_; }
    const std::optional<db::StaticType>& eventType() const { return class_->eventType; }
    const std::optional<db::Status>& onOpenStatus() const { return class_->onOpenStatus; }
    virtual const db::Status& healthyStatus() const = 0;
    // The class name.
    std::string str() const { return class_->name; }

    // --- fields
    const ZqapiEventPayload& eventPayload() const { return eventPayload_; }
    const utils::Logger& logger() const { return logger_; }
    const ZqapiEventReaderPtr& zqapiEventFunctions() const { return reader_; }
    const ZqapiEventWriterPtr& databaseEventFunctions() const { return writer_; }
    const PayloadCopy& zqapi_payload() const { return *zqapi_payload_; }
    // Drops the view of the callback's data (library memory, valid only during the callback);
    // the batcher calls it when it takes the event, after the callback step.
    void forget_callback_data();
    // CPU seconds of the constructing thread at construction.
    double eventReceivedTimeThreadClock() const { return eventReceivedTimeThreadClock_; }
    const std::vector<rules::RuleActionPtr>& actions() const { return actions_; }
    std::optional<std::int64_t> lookUpId() const { return lookUpId_; }
    void set_count_in_duration(std::int64_t count) { count_in_duration_ = count; }
    void set_groupId(std::optional<std::int64_t> id) { groupId_ = id; }
    void set_cameraId(std::optional<std::int64_t> id) { cameraId_ = id; }

    // --- what the rules engine reads (rules::RuleServiceEvent)
    bool openingEvent() const override { return openingEvent_; }
    std::optional<std::int64_t> eventTypeRowId() const override;
    std::optional<std::int64_t> groupId() const override { return groupId_; }
    std::optional<std::int64_t> serverId() const override { return eventPayload_.dbServerId; }
    std::optional<std::int64_t> cameraId() const override { return cameraId_; }
    bool closeImmediately() const override { return closeImmediately_; }
    bool saveCalled() const override { return saveCalled_; }
    bool createdNewEvent() const override { return createdNewEvent_; }
    bool closedEvent() const override { return closedEvent_; }
    std::optional<rules::EventRow> db_event() const override { return db_event_; }
    std::optional<std::string> eventDetails() const override { return eventDetails_; }
    db::DateTime eventReceivedTime() const override { return eventReceivedTime_; }
    std::int64_t count_in_duration() const override { return count_in_duration_; }
    rules::TrackerKey unique_key() const override { return event_key().tracker_key(); }
    double estimated_duration() const override;
    std::optional<std::int64_t> get_batch_type() const override;
    // The event time: the payload copy's time when present and not 0 (and in range), else the
    // current time at the first call; the same value on every later call until round_timestamp.
    db::DateTime GetZqapiTimestamp() const override;

    // --- operations
    // The identity under which the event is windowed and tracked (the scope's key unless a
    // mixin or class gives another).
    virtual ZqapiEventKey event_key() const = 0;
    virtual std::optional<EventBatchType> batch_type() const { return std::nullopt; }
    // The callback step, still inside the library callback (the reader, or for the security
    // integration health kind the message text). Nothing by default.
    using CallbackArgument = std::variant<ZqapiEventReaderPtr, std::string>;
    virtual void required_to_read_in_callback(const CallbackArgument& argument);
    virtual bool should_gather_details_on_event_close() const { return false; }
    // Fills eventDetails, lookUpId and the event time (see the scopes).
    virtual void gather_info_for_identifier() = 0;
    // Runs gather_info_for_identifier; further rule actions, if any, to append.
    virtual std::vector<rules::RuleActionPtr> setUp();
    // The event's own time when it lies more than 300 s before its receipt, else the receipt.
    db::DateTime clock_skew_compensated_start_time() const;
    virtual bool should_process_event() { return true; }
    // The write thread's step: writes the event row (when the event has a type) and the status.
    // Classes that store data instead of rows replace it. The second form is what the rules
    // engine's alert action calls; the writer is ignored.
    virtual std::optional<rules::EventRow> save();
    std::optional<rules::EventRow> save(const std::shared_ptr<rules::DatabaseEventFunctions>&) {
        return save();
    }
    virtual std::optional<std::int64_t> GetLookUp() { return std::nullopt; }
    // The id of onOpenStatus when opening and set, else the id of healthyStatus.
    std::int64_t GetNewStatus() const;
    virtual std::string GetEventDetails() { return {}; }
    // Replaces the event time with it (plus one window when `ceiling`) rounded down to the
    // event window.
    void round_timestamp(bool ceiling = false);
    // The rule actions of the event (when it has a type), then the set-up's.
    void generate_actions();

    bool is_camera_event() const override { return class_->scope == ZqapiEventScope::camera; }

  protected:
    std::optional<rules::EventRow> _saveEvent();
    virtual void _saveStatus();
    virtual std::optional<rules::EventRow> _saveNewEvent();
    virtual std::optional<rules::EventRow> _saveCloseEvent();
    // The event type id; only called when the event has a type (the class's, unless the class
    // chooses one per event through eventTypeRowId).
    std::int64_t type_id() const { return *eventTypeRowId(); }
    // The details written with a row: empty when there are none.
    const std::string& details_text() const;
    // lookUpId as the row's lookup (a 32-bit column: ids of 2^31 or more wrap as guids do).
    std::optional<std::int32_t> lookup_for_row() const;
    // Marks the outcome of a create or close call.
    void note_created(bool created) { createdNewEvent_ = createdNewEvent_ || created; }
    void note_closed(bool closed) { closedEvent_ = closedEvent_ || closed; }

    const ZqapiEventClass* class_;
    ZqapiEventPayload eventPayload_;
    bool openingEvent_ = false;
    bool closeImmediately_ = false;
    db::DateTime eventReceivedTime_;
    double eventReceivedTimeThreadClock_ = 0;
    PayloadCopyPtr zqapi_payload_;
    mutable std::optional<db::DateTime> event_time_;
    std::int64_t count_in_duration_ = 0;
    std::vector<rules::RuleActionPtr> actions_;
    bool saveCalled_ = false;
    bool createdNewEvent_ = false;
    bool closedEvent_ = false;
    std::optional<rules::EventRow> db_event_;
    std::optional<std::int64_t> groupId_;
    std::optional<std::int64_t> cameraId_;
    std::optional<std::string> eventDetails_;
    // Set by classes whose set-up or callback step produces the details: gathering keeps them.
    bool keep_details_ = false;
    std::optional<std::int64_t> lookUpId_;
};

// Events about the recorder itself. Key (event type, lookUpId).
class ZqapiServerEvent : public ZqapiEvent {
  public:
    using ZqapiEvent::ZqapiEvent;
    // Connected.
    const db::Status& healthyStatus() const override;
    ZqapiEventKey event_key() const override;
    // Details when opening (or when the class gathers them on close), the lookup, the time.
    void gather_info_for_identifier() override;

  protected:
    // With an on-open status, asks the writer to recompute the server's status.
    void _saveStatus() override;
    // Creates unless an open row of the type has the same lookup and start time.
    std::optional<rules::EventRow> _saveNewEvent() override;
    // Closes every open row of the type with the same lookup.
    std::optional<rules::EventRow> _saveCloseEvent() override;
    // The end and count of a created row: end = start and count at least 1 when the event
    // closes at once, else no end and the count as it is.
    std::optional<db::DateTime> end_on_create(db::DateTime start) const;
    std::int32_t count_on_create() const;
    std::int32_t count_on_close() const;
    std::optional<rules::EventRow> created(ServerEventPtr row);
    std::optional<rules::EventRow> closed(ServerEventPtr row);
    // The server event rows, and the writer's server, which every call to them names.
    ServerEventRows& rows() const { return writer_->server_events(); }
    std::int64_t rows_server() const { return writer_->serverId(); }
};

// Events about one camera (or device, port, target) of the recorder. Key (serverDeviceGuid,
// event type). An event of a camera the cache does not know writes no row and no status.
class ZqapiCameraEvent : public ZqapiEvent {
  public:
    using ZqapiEvent::ZqapiEvent;
    // Monitoring.
    const db::Status& healthyStatus() const override;
    ZqapiEventKey event_key() const override;
    // The payload copy's camera as a server device guid; nothing without one.
    std::optional<std::int64_t> serverDeviceGuid() const override;
    void gather_info_for_identifier() override;

  protected:
    void _saveStatus() override;
    // Only for an active camera: creates unless an open row of the type has the same start.
    std::optional<rules::EventRow> _saveNewEvent() override;
    // Closes the open rows of the type whose details equal the event's.
    std::optional<rules::EventRow> _saveCloseEvent() override;
    // Whether the camera is known to the cache (cameraId set).
    bool camera_known() const { return cameraId_.has_value() && serverDeviceGuid().has_value(); }
    bool camera_active();
    std::optional<db::DateTime> end_on_create(db::DateTime start) const;
    std::int32_t count_on_create() const;
    std::optional<rules::EventRow> created(std::optional<camera::CameraEvent> row);
};

// ------------------------------------------------------------------ the write queue's face

// Where the batcher hands events that are due: the importer's database write queue, which
// queues each as one work item (its save, then its rule actions) on the recorder's write thread.
class ZqapiEventQueue {
  public:
    virtual ~ZqapiEventQueue() = default;
    // Queues the event for the server's write thread. Never blocks on the database.
    virtual void add_event_to_queue(std::int64_t server_id, const ZqapiEventPtr& event) = 0;
};

template <class T>
ZqapiEventClass ZqapiEventClass::Of(std::string name, std::optional<std::int64_t> typeId,
                                    std::optional<db::StaticType> eventType,
                                    std::optional<db::Status> onOpenStatus,
                                    PayloadCopyMaker payload_class) {
    ZqapiEventClass c;
    c.name = std::move(name);
    c.typeId = typeId;
    c.eventType = std::move(eventType);
    c.onOpenStatus = std::move(onOpenStatus);
    c.PAYLOAD_CLASS = payload_class;
    c.scope =
        std::is_base_of_v<ZqapiCameraEvent, T> ? ZqapiEventScope::camera : ZqapiEventScope::server;
    c.make = [](const ZqapiEventPayload& p, const utils::Logger& l, const ZqapiEventReaderPtr& r,
                const ZqapiEventWriterPtr& w) -> ZqapiEventPtr {
        return std::make_shared<T>(p, l, r, w);
    };
    return c;
}

}  // namespace kestrane::zqapi::events
