/*
 * Turns a recorder callback into an event object and later writes that event as a database row and
 * a status. CreateZqapiEvent constructs the object, gives it its group and camera, and runs
 * generate_actions, which through setUp fills in details, lookup and event time. save() comes
 * afterwards and relies on those fields: it picks the create or close path from openingEvent_,
 * then updates the status. The server and camera scopes supply the key, the gathering and the row
 * calls, while the base class keeps the order of steps. The clock and the table of text numbers
 * are shared by the whole process, so they use an atomic and a mutex.
 */
#include "zqapi_events/event.hpp"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "camera/static_data.hpp"
#include "rules/service_actions.hpp"
#include "server/static_data.hpp"
#include "settings/environment.hpp"
#include "utils/helpers.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::zqapi::events {

namespace {

// Null selects db::now(); see now().
std::atomic<ClockFunction> g_clock{nullptr};

// CPU time of the calling thread, so readings are comparable only when taken on the same thread. A
// failed clock read gives 0 instead of an error.
double thread_cpu_seconds() {
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Signed: negative when `to` lies before `from`. The clock skew test relies on this for event
// times later than the receipt.
double seconds_between(db::DateTime from, db::DateTime to) {
    return std::chrono::duration<double>(to - from).count();
}

// Texts of unique keys as numbers: one number per distinct text, drawn from above every 32-bit
// value so that it never equals an id.
std::int64_t interned_text_number(const std::string& text) {
    static std::mutex mu;
    static std::unordered_map<std::string, std::int64_t> numbers;
    std::lock_guard lk(mu);
    // The size is read before the insertion, so the first text gets 2^40, the second 2^40 + 1. For
    // a known text try_emplace inserts nothing and the stored number is returned. Entries must
    // never be erased: a smaller size would hand out a number already in use.
    auto [it, inserted] = numbers.try_emplace(
        text, (std::int64_t{1} << 40) + static_cast<std::int64_t>(numbers.size()));
    return it->second;
}

}  // namespace

// ------------------------------------------------------------------ settings, clock, helpers

std::int64_t EVENT_WINDOW_DURATION_SECONDS() {
    // Read once, at the first call, and fixed for the life of the process, so all rounding uses
    // the same window.
    static const std::int64_t v = static_cast<std::int64_t>(rules::EVENT_WINDOW_DURATION());
    return v;
}

bool VERBOSE_EVENT_LOGGING() {
    static const bool v = settings::env_int("_KN_VERBOSE_EVENT_LOGGING", 0) != 0;
    return v;
}

db::DateTime now() {
    // Loaded once into a local, so the pointer tested is the pointer called even if set_clock runs
    // in between.
    ClockFunction c = g_clock.load();
    return c ? c() : db::now();
}

void set_clock(ClockFunction clock) {
    g_clock.store(clock);
}

std::int64_t server_device_guid_from_payload_id(std::uint32_t id) {
    const std::int64_t v = id;
    // 2147483647 stays as it is, 2147483648 becomes -2147483648 and 4294967295 becomes -1. The
    // arithmetic is done in 64 bits, so nothing overflows.
    return v >= (std::int64_t{1} << 31) ? v - (std::int64_t{1} << 32) : v;
}

db::DateTime floor_to_window(db::DateTime t, std::int64_t window_seconds) {
    // With a 15 s window 12:00:37 becomes 12:00:30. A window of zero or less is raised to 1 s,
    // which then only drops the sub-second part.
    const auto floored =
        utils::datetime_floor(std::chrono::time_point_cast<std::chrono::system_clock::duration>(t),
                              std::chrono::seconds(std::max<std::int64_t>(1, window_seconds)));
    return std::chrono::time_point_cast<std::chrono::microseconds>(floored);
}

// ------------------------------------------------------------------ keys

rules::TrackerKey ZqapiEventKey::tracker_key() const {
    // Each part yields exactly one number, in order, so an absent part still holds its place and
    // the later ones do not shift.
    rules::TrackerKey out;
    out.reserve(parts.size());
    for (const auto& p : parts) {
        if (auto* n = std::get_if<std::int64_t>(&p))
            out.push_back(*n);
        else if (auto* s = std::get_if<std::string>(&p))
            out.push_back(interned_text_number(*s));
        else
            out.push_back(INT64_MIN);
    }
    return out;
}

std::string ZqapiEventKey::text() const {
    std::string out = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += ", ";
        const auto& p = parts[i];
        if (auto* n = std::get_if<std::int64_t>(&p))
            out += std::to_string(*n);
        else if (auto* s = std::get_if<std::string>(&p))
            out += "'" + *s + "'";
        else
            out += "None";
    }
    return out + ")";
}

// ------------------------------------------------------------------ factory

EventCreator::EventCreator(utils::Logger logger, ZqapiEventReaderPtr reader,
                           ZqapiEventWriterPtr writer, const ZqapiEventRegistry* registry)
    : logger_(std::move(logger)),
      reader_(std::move(reader)),
      writer_(std::move(writer)),
      registry_(registry ? registry : &ZqapiEventRegistry::instance()) {}

ZqapiEventPtr EventCreator::CreateZqapiEvent(std::int64_t typeId,
                                             const ZqapiEventPayload& payload) const {
    // Comes before the class lookup, so the trackers are shaken even for a kind that yields no
    // event.
    if (writer_) writer_->shake().shake_the_cache(writer_->serverId());
    const ZqapiEventClass* cls = registry_->for_type_id(typeId);
    if (!cls || !cls->make) return nullptr;
    ZqapiEventPtr event = cls->make(payload, logger_, reader_, writer_);
    // The event's constructor passes no registry on and so starts with the default instance. This
    // replaces it with the factory's own, so that follow-up events are looked up in the same
    // registry.
    static_cast<EventCreator&>(*event).registry_ = registry_;
    auto group = writer_ ? writer_->GetGroupId() : std::nullopt;
    // Without a writer there is no group either, so past this point writer_ is not null and the
    // camera lookup may use it.
    if (!group) return nullptr;
    event->set_groupId(group);
    if (event->is_camera_event()) {
        // Must precede generate_actions, which hands the event to the rules code. An unknown
        // camera does not stop the event here; the camera scope's save steps check for it later.
        if (auto guid = event->serverDeviceGuid()) event->set_cameraId(writer_->GetCameraId(*guid));
    }
    // Cannot move into the event's constructor: it needs shared_from_this, which works only once a
    // shared_ptr owns the object, and it calls virtual methods of the concrete class.
    event->generate_actions();
    // Asked last, so a class can decide from the details, lookup and time gathered by setUp.
    if (!event->should_process_event()) return nullptr;
    return event;
}

// ------------------------------------------------------------------ event base

ZqapiEvent::ZqapiEvent(const ZqapiEventClass& cls, const ZqapiEventPayload& payload,
                       utils::Logger logger, ZqapiEventReaderPtr reader, ZqapiEventWriterPtr writer)
    : EventCreator(std::move(logger), std::move(reader), std::move(writer)),
      class_(&cls),
      eventPayload_(payload),
      openingEvent_(payload.value_is_set()),
      eventReceivedTime_(now()),
      eventReceivedTimeThreadClock_(thread_cpu_seconds()),
      zqapi_payload_(cls.PAYLOAD_CLASS(payload)) {}

// The copy in zqapi_payload_ is kept, so the camera and time fields can still be read afterwards.
void ZqapiEvent::forget_callback_data() {
    eventPayload_.zqapi_data = std::monostate{};
}

std::optional<std::int64_t> ZqapiEvent::eventTypeRowId() const {
    return class_->eventType ? std::optional<std::int64_t>(class_->eventType->id) : std::nullopt;
}

// Grows from call to call, as it measures up to the present. For an event time 400 s before
// receipt, asked 10 s after receipt, it gives 410; for one 100 s before receipt, it gives 10.
double ZqapiEvent::estimated_duration() const {
    return seconds_between(clock_skew_compensated_start_time(), now());
}

std::optional<std::int64_t> ZqapiEvent::get_batch_type() const {
    auto t = batch_type();
    return t ? std::optional<std::int64_t>(static_cast<std::int64_t>(*t)) : std::nullopt;
}

db::DateTime ZqapiEvent::GetZqapiTimestamp() const {
    if (event_time_) return *event_time_;
    std::optional<db::DateTime> t;
    if (auto seconds = zqapi_payload_->time_field(); seconds && *seconds != 0) {
        if (auto parsed = utils::ParseEpoch(static_cast<double>(*seconds)))
            t = std::chrono::time_point_cast<std::chrono::microseconds>(*parsed);
    }
    // A missing, zero or unparsable time falls back to the clock. Storing it keeps the key steps
    // consistent: later reads on the write thread see this moment, not the time of saving.
    event_time_ = t ? *t : now();
    return *event_time_;
}

void ZqapiEvent::required_to_read_in_callback(const CallbackArgument&) {}

std::vector<rules::RuleActionPtr> ZqapiEvent::setUp() {
    gather_info_for_identifier();
    return {};
}

db::DateTime ZqapiEvent::clock_skew_compensated_start_time() const {
    const db::DateTime t = GetZqapiTimestamp();
    // Received at 12:10:00, an event time of 12:04:59 (301 s) is used, but 12:05:00 (exactly 300
    // s) is not. A time in the future gives a negative difference, so the receipt is used.
    if (seconds_between(t, eventReceivedTime_) > CLOCK_SKEW_COMPENSATION_SECONDS) return t;
    return eventReceivedTime_;
}

std::optional<rules::EventRow> ZqapiEvent::save() {
    // Set before any writing, so it stays true when a write throws; it tells that saving was
    // tried, not that it succeeded.
    saveCalled_ = true;
    if (eventTypeRowId()) db_event_ = _saveEvent();
    // Follows the row write because the server's status is recomputed from its open events and has
    // to see the row just created or closed. It also runs for events without a type.
    _saveStatus();
    return db_event_;
}

std::optional<rules::EventRow> ZqapiEvent::_saveEvent() {
    return openingEvent_ ? _saveNewEvent() : _saveCloseEvent();
}

// A class outside both scopes has to override this, and the two below if it has an event type, or
// else replace save(); otherwise save() throws.
void ZqapiEvent::_saveStatus() {
    throw std::logic_error("_saveStatus not implemented.");
}
std::optional<rules::EventRow> ZqapiEvent::_saveNewEvent() {
    throw std::logic_error("_saveNewEvent not implemented.");
}
std::optional<rules::EventRow> ZqapiEvent::_saveCloseEvent() {
    throw std::logic_error("_saveCloseEvent not implemented.");
}

std::int64_t ZqapiEvent::GetNewStatus() const {
    // An opening event whose class has no onOpenStatus falls through to the healthy status.
    if (openingEvent_ && class_->onOpenStatus) return class_->onOpenStatus->id;
    return healthyStatus().id;
}

void ZqapiEvent::round_timestamp(bool ceiling) {
    db::DateTime t = GetZqapiTimestamp();
    const std::int64_t window = EVENT_WINDOW_DURATION_SECONDS();
    // With a 15 s window 12:00:37 becomes 12:00:45, or 12:00:30 without `ceiling`. A time already
    // on a boundary moves a full window: 12:00:30 becomes 12:00:45.
    if (ceiling) t += std::chrono::seconds(window);
    event_time_ = floor_to_window(t, window);
}

void ZqapiEvent::generate_actions() {
    // Runs before setUp has gathered anything, and assigns the list, so the set-up's actions must
    // be appended after it.
    if (eventTypeRowId()) actions_ = rules::MakeServiceActions(writer_, shared_from_this());
    auto more = setUp();
    actions_.insert(actions_.end(), more.begin(), more.end());
}

const std::string& ZqapiEvent::details_text() const {
    // Static, so that the returned reference stays valid when there are no details.
    static const std::string empty;
    return eventDetails_ ? *eventDetails_ : empty;
}

std::optional<std::int32_t> ZqapiEvent::lookup_for_row() const {
    if (!lookUpId_) return std::nullopt;
    // Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(*lookUpId_));
}

// ------------------------------------------------------------------ server scope

const db::Status& ZqapiServerEvent::healthyStatus() const {
    return server::HealthyServerStatus();
}

ZqapiEventKey ZqapiServerEvent::event_key() const {
    ZqapiEventKey key{ZqapiEventKey::Kind::server, {}};
    key.parts.emplace_back(eventTypeRowId() ? ZqapiEventKey::Part(*eventTypeRowId())
                                            : ZqapiEventKey::Part());
    // An absent lookup is added as an empty part, so the key always has two parts.
    key.parts.emplace_back(lookUpId_ ? ZqapiEventKey::Part(*lookUpId_) : ZqapiEventKey::Part());
    return key;
}

void ZqapiServerEvent::gather_info_for_identifier() {
    if (!keep_details_ && (openingEvent_ || should_gather_details_on_event_close()))
        eventDetails_ = GetEventDetails();
    lookUpId_ = GetLookUp();
    // Called for its effect: it fixes the event time now, while the event is being built.
    GetZqapiTimestamp();
}

void ZqapiServerEvent::_saveStatus() {
    // Opening and closing events both come here; the writer works out the status itself, so
    // GetNewStatus is not used.
    if (class_->onOpenStatus) writer_->UpdateServerStatus(eventReceivedTime_);
}

std::optional<db::DateTime> ZqapiServerEvent::end_on_create(db::DateTime start) const {
    return closeImmediately_ ? std::optional<db::DateTime>(start) : std::nullopt;
}

std::int32_t ZqapiServerEvent::count_on_create() const {
    const auto count = static_cast<std::int32_t>(count_in_duration_);
    // The count starts at 0, so an event that closes at once without a set count is stored as 1,
    // while one that stays open is stored as 0.
    return closeImmediately_ ? std::max(1, count) : count;
}

std::int32_t ZqapiServerEvent::count_on_close() const {
    return std::max(1, static_cast<std::int32_t>(count_in_duration_));
}

std::optional<rules::EventRow> ZqapiServerEvent::created(ServerEventPtr row) {
    // A null row means nothing was created. The flag only ever turns on, so an earlier success
    // survives a later null.
    note_created(row != nullptr);
    if (!row) return std::nullopt;
    return rules::EventRow(*row);
}

std::optional<rules::EventRow> ZqapiServerEvent::closed(ServerEventPtr row) {
    note_closed(row != nullptr);
    if (!row) return std::nullopt;
    return rules::EventRow(*row);
}

std::optional<rules::EventRow> ZqapiServerEvent::_saveNewEvent() {
    // Read once, so a row that closes at once gets exactly equal start and end.
    const auto start = GetZqapiTimestamp();
    return created(rows().CreateIfNewServerEvent(rows_server(), type_id(), lookup_for_row(), start,
                                                 end_on_create(start), details_text(),
                                                 count_on_create()));
}

std::optional<rules::EventRow> ZqapiServerEvent::_saveCloseEvent() {
    return closed(rows().CloseOpenServerEvent(rows_server(), type_id(), lookup_for_row(),
                                              GetZqapiTimestamp(), count_on_close()));
}

// ------------------------------------------------------------------ camera scope

const db::Status& ZqapiCameraEvent::healthyStatus() const {
    return camera::HealthyCameraStatus();
}

std::optional<std::int64_t> ZqapiCameraEvent::serverDeviceGuid() const {
    auto camera = zqapi_payload_->camera_field();
    if (!camera) return std::nullopt;
    return server_device_guid_from_payload_id(*camera);
}

ZqapiEventKey ZqapiCameraEvent::event_key() const {
    ZqapiEventKey key{ZqapiEventKey::Kind::camera, {}};
    auto guid = serverDeviceGuid();
    key.parts.emplace_back(guid ? ZqapiEventKey::Part(*guid) : ZqapiEventKey::Part());
    key.parts.emplace_back(eventTypeRowId() ? ZqapiEventKey::Part(*eventTypeRowId())
                                            : ZqapiEventKey::Part());
    return key;
}

void ZqapiCameraEvent::gather_info_for_identifier() {
    // Gathered on close as well, unlike in the server scope, because closing passes the details on
    // to pick the rows.
    if (!keep_details_) eventDetails_ = GetEventDetails();
    lookUpId_ = GetLookUp();
    GetZqapiTimestamp();
}

void ZqapiCameraEvent::_saveStatus() {
    // camera_known() also proves that serverDeviceGuid() has a value, which the next line
    // dereferences.
    if (!class_->onOpenStatus || !camera_known()) return;
    writer_->UpdateCameraStatus(*serverDeviceGuid(), GetNewStatus(), GetZqapiTimestamp());
}

bool ZqapiCameraEvent::camera_active() {
    // The order matters: the guid is dereferenced only for a known camera.
    return camera_known() && writer_->IsCameraActive(*serverDeviceGuid());
}

std::optional<db::DateTime> ZqapiCameraEvent::end_on_create(db::DateTime start) const {
    return closeImmediately_ ? std::optional<db::DateTime>(start) : std::nullopt;
}

std::int32_t ZqapiCameraEvent::count_on_create() const {
    const auto count = static_cast<std::int32_t>(count_in_duration_);
    return closeImmediately_ ? std::max(1, count) : count;
}

std::optional<rules::EventRow> ZqapiCameraEvent::created(std::optional<camera::CameraEvent> row) {
    note_created(row.has_value());
    if (!row) return std::nullopt;
    return rules::EventRow(*row);
}

std::optional<rules::EventRow> ZqapiCameraEvent::_saveNewEvent() {
    // Returns before note_created, so createdNewEvent stays as it was.
    if (!camera_active()) return std::nullopt;
    const auto start = GetZqapiTimestamp();
    return created(writer_->CreateIfNewCameraEvent(*serverDeviceGuid(), type_id(), details_text(),
                                                   start, end_on_create(start), count_on_create()));
}

std::optional<rules::EventRow> ZqapiCameraEvent::_saveCloseEvent() {
    // Asks only for a known camera, not an active one, so a row opened earlier can still be closed
    // after the camera has become inactive.
    if (!camera_known()) return std::nullopt;
    auto row = writer_->CloseOpenCameraEvent(
        *serverDeviceGuid(), type_id(), details_text(), GetZqapiTimestamp(),
        std::max(1, static_cast<std::int32_t>(count_in_duration_)));
    note_closed(row.has_value());
    if (!row) return std::nullopt;
    return rules::EventRow(*row);
}

}  // namespace kestrane::zqapi::events
