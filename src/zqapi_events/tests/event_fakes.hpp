// A recorder reader and writer that keep everything in memory, a clock the test moves, and a
// few small event classes of each scope and batching kind.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "camera/static_data.hpp"
#include "server/static_data.hpp"
#include "zqapi_events/event.hpp"
#include "zqapi_events/mixins.hpp"
#include "zqapi_events/registry.hpp"

namespace kestrane::zqapi::events::testing {

// Seconds since 1970 as a date-time.
inline db::DateTime at(double seconds) {
    // The product is cut to whole microseconds, so at(1.5) is 1,500,000 microseconds after the
    // epoch and anything finer is dropped. Present-day times come to about 1.8e15 microseconds,
    // which a double still holds exactly.
    return db::DateTime(std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6)));
}
// Inverse of at, as a double, so fractions of a second survive until the caller rounds them.
inline double seconds_of(db::DateTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The clock of the event layer, moved by the test.
struct FakeClock {
    // Static because read is static and has no object to look at. All FakeClock objects in the
    // process therefore share this one time.
    static inline db::DateTime current = at(1'800'000'000);
    static db::DateTime read() { return current; }
    FakeClock() {
        // The static outlives the object, so without this reset a test would begin at the time an
        // earlier test left behind. It is done before read is installed, so the event layer sees
        // the starting time from its first reading.
        current = at(1'800'000'000);
        set_clock(&FakeClock::read);
    }
    // Withdraws read when the test's clock goes out of scope. With two clocks alive at once, the
    // first one destroyed would withdraw it for both.
    ~FakeClock() { set_clock(nullptr); }
    void set(double seconds) { current = at(seconds); }
    // Moves relative to the present time, where set jumps to an absolute one. Fractions are kept
    // to the microsecond: advance(0.25) adds 250,000 microseconds. A negative argument moves the
    // clock back.
    void advance(double seconds) {
        current += std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
    }
};

// The names are looked up afresh at each call, so a test can rename a device between two events
// and the later one sees the new name.
class FakeReader : public ZqapiEventReader {
  public:
    std::string server_name = "Lobby NVR";
    std::map<std::uint32_t, std::string> devices;
    std::string GetServerNameDetails() override { return server_name; }
    std::string GetDeviceNameDetails(const PayloadCopy& payload) override {
        // A payload without a camera takes the same path as an unknown camera: the iterator is end
        // and the name is empty. With devices {{5, "Gate"}}, camera 5 gives "Gate" and camera 77
        // gives an empty string.
        auto c = payload.camera_field();
        auto it = c ? devices.find(*c) : devices.end();
        return it == devices.end() ? std::string() : it->second;
    }
};

// One call of the writer or of the stores it hands out, as text with its arguments, e.g.
// "CreateIfNewServerEvent type=9 lookup=4 start=100 end=- details='x' count=0". A call to a store
// that names a server other than the writer's has " server=<id>" added.
class FakeWriter : public ZqapiEventWriter,
                   public rules::DecisionTreeSource,
                   public rules::RuleActionSink,
                   public rules::TrackerStore,
                   public ServerEventRows,
                   public ServerRows,
                   public CameraEventRows,
                   public ServerTrackers {
  public:
    std::int64_t server = 3;  // the writer's server, as callback_payload's
    // Returned as it stands by GetGroupId; set it to std::nullopt to test a server without a
    // group.
    std::optional<std::int64_t> group = 7;
    std::map<std::int64_t, std::int64_t> camera_ids;  // guid -> camera id
    std::set<std::int64_t> active_cameras;            // guids
    // The fake stores no rows, so this flag alone decides the result: a repeated identical create
    // returns a row again while it is true. To play a duplicate, set it to false before the
    // repeat. CloseOpenServerEventFamily and IsAnyOfServerEventTypeOpen return it directly.
    bool rows_returned = true;                        // whether creates and closes find a row
    // Kept in call order across all the stores. Its length also numbers the rows handed back, so
    // clearing it mid-test makes ids start again from 1. Of the rule overrides only IsCameraActive
    // adds an entry; GetGroupId and GetCameraId add none.
    std::vector<std::string> calls;
    // Counts shake_the_cache alone, so a test can check how often it ran without searching calls.
    // Clearing calls does not reset it.
    int shakes = 0;

    // Rounds to the nearest whole second, halves upward for times after 1970: 100.4 reads "100"
    // and 100.5 reads "101". Two times less than a second apart can thus give the same text.
    static std::string t(db::DateTime v) { return std::to_string(std::llround(seconds_of(v))); }
    // Picked when the argument is an optional; a missing time reads "-", which cannot be confused
    // with the epoch, written "0".
    static std::string t(const std::optional<db::DateTime>& v) { return v ? t(*v) : "-"; }
    // A lookup of zero reads "0" and a missing one "-", so the two stay distinct in an
    // expectation.
    static std::string l(const std::optional<std::int32_t>& v) {
        return v ? std::to_string(*v) : "-";
    }

    // The id is the 1-based position of the call in calls: if two calls were recorded earlier, the
    // third returns a row with id 3. Only the id and type are set; the other fields keep the
    // model's defaults. The null pointer is the interface's "nothing created or closed".
    ServerEventPtr server_row(std::int64_t type) {
        if (!rows_returned) return nullptr;
        auto e = std::make_shared<server::ServerEvent>();
        e->id = static_cast<std::int64_t>(calls.size());
        e->serverEventType_id = type;
        return e;
    }
    // Camera counterpart of server_row, returning the row by value. Both number their rows from
    // calls, so a camera row and a server row never share an id unless calls is cleared in
    // between.
    std::optional<camera::CameraEvent> camera_row(std::int64_t type) {
        if (!rows_returned) return std::nullopt;
        camera::CameraEvent e;
        e.id = static_cast<std::int64_t>(calls.size());
        e.cameraEventType_id = type;
        return e;
    }

    // rules::DatabaseEventFunctions
    rules::NodePtr tree = rules::empty_tree();
    // The fake is itself each rule-side source, sink and store, so nothing has to be wired up and
    // a test reaches all of it through one object.
    rules::DecisionTreeSource& decision_trees() override { return *this; }
    // Hands out whatever tree holds at the time of the call; a test assigns its own tree to have
    // rules run, and otherwise the empty one is used.
    rules::NodePtr get_decision_tree_cache() override { return tree; }
    rules::RuleActionSink& rule_actions() override { return *this; }
    rules::TrackerStore& trackers() override { return *this; }
    // No user is active or has access to a server here, so rule code that asks about a user is
    // told no by this and the next two overrides.
    bool IsUserIdActive(std::int64_t) override { return false; }
    bool does_user_have_access_to_server(std::int64_t, std::int64_t) override { return false; }
    bool does_user_have_access_to_listening_server(std::int64_t, std::int64_t) override {
        return false;
    }
    // Emails and alerts are dropped without an entry in calls, so a test that compares calls will
    // not notice them.
    void CreateEventInstanceEmail(std::int64_t, std::int64_t, const std::optional<std::string>&,
                                  std::int64_t, const rules::WrappedEvent&) override {}
    void AddToEventBatchEmail(std::int64_t, std::int64_t, const std::optional<std::string>&,
                              std::int64_t, const rules::WrappedEvent&) override {}
    void create_camera_alert(const rules::EventRow&, std::int64_t) override {}
    void create_server_alert(const rules::EventRow&, std::int64_t) override {}
    // The action is neither run nor recorded, so work that a rule defers to the queue does not
    // take place with this writer.
    void add_to_db_write_queue(rules::QueueAction) override {}
    // Takes the recorder's guid, not the database camera id. The answer comes from active_cameras
    // alone, independent of camera_ids, so a test that needs a camera both known and active has to
    // put its guid in both.
    bool IsCameraActive(std::int64_t guid) override {
        calls.push_back("IsCameraActive " + std::to_string(guid));
        return active_cameras.count(guid) != 0;
    }
    // The tracker is let go on return. The pops below return null and has_disconnect_shakeable
    // returns false to match, so this store behaves as one that is permanently empty.
    void add_to_shake_cache(const rules::TrackerKey&,
                            std::shared_ptr<rules::DurationTracker>) override {}
    std::shared_ptr<rules::DurationTracker> pop_from_shake_cache(
        const rules::TrackerKey&) override {
        return nullptr;
    }
    void add_shaking_disconnect(std::shared_ptr<rules::DurationTracker>) override {}
    std::shared_ptr<rules::DurationTracker> pop_disconnect_shakeable() override { return nullptr; }
    bool has_disconnect_shakeable() override { return false; }

    // ZqapiEventWriter
    std::int64_t serverId() const override { return server; }
    // All four store accessors return this same object. That puts calls made through different
    // stores into one list, so a test can check their order relative to each other, such as rows
    // being closed before cameras go to Locating.
    ServerEventRows& server_events() override { return *this; }
    ServerRows& servers() override { return *this; }
    CameraEventRows& camera_events() override { return *this; }
    ServerTrackers& shake() override { return *this; }
    std::optional<std::int64_t> GetGroupId() override { return group; }
    // An unknown guid gives nothing rather than an error. The explicit optional is needed because
    // std::nullopt and a plain integer have no common type for the conditional expression.
    std::optional<std::int64_t> GetCameraId(std::int64_t guid) override {
        auto it = camera_ids.find(guid);
        return it == camera_ids.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
    }
    void UpdateServerStatus(db::DateTime received) override {
        calls.push_back("UpdateServerStatus " + t(received));
    }
    // The writer's own methods take no server id, so these entries never carry a server suffix. A
    // missing last time reads "last=-".
    void UpdateCameraStatus(std::int64_t guid, std::int64_t status,
                            std::optional<db::DateTime> last) override {
        calls.push_back("UpdateCameraStatus guid=" + std::to_string(guid) +
                        " status=" + std::to_string(status) + " last=" + t(last));
    }

    // ServerTrackers
    void shake_the_cache(std::int64_t id) override {
        ++shakes;
        calls.push_back("shake_the_cache" + other(id));
    }
    void stop_all_shaking_but_disconnect_for_server(std::int64_t id) override {
        // The recorded name is shorter than the method's, and three other whole-server calls are
        // also recorded under names that differ from their methods. Expectations must use the
        // recorded text.
        calls.push_back("stop_all_shaking_but_disconnect" + other(id));
    }
    // ServerRows
    void UpdateServer(std::int64_t id, const ServerFieldValues& values) override {
        std::string text = "UpdateServer";
        // Fields appear in the order the caller gave them, so an expectation depends on that
        // order. There is no row to compare with, so values are listed even if unchanged, and an
        // empty list leaves just "UpdateServer".
        for (const auto& [k, v] : values) text += " " + k + "=" + db::to_text(v);
        calls.push_back(text + other(id));
    }
    void update_all_cameras_to_locating_status(std::int64_t id) override {
        calls.push_back("UpdateAllCamerasToLocatingStatus" + other(id));
    }
    // CameraEventRows
    void close_and_ack_all_camera_events_for_server(std::int64_t id) override {
        calls.push_back("close_and_ack_servers_camera_events" + other(id));
    }
    // ServerEventRows
    ServerEventPtr CreateIfNewServerEvent(std::int64_t id, std::int64_t type,
                                          std::optional<std::int32_t> lookup, db::DateTime start,
                                          std::optional<db::DateTime> end,
                                          const std::string& details, std::int32_t count) override {
        // The entry has to be added before server_row runs, because the row's id is taken from the
        // length of calls. The same order holds in the other creates and closes.
        calls.push_back(
            server_call("CreateIfNewServerEvent", type, lookup, start, end, details, count) +
            other(id));
        return server_row(type);
    }
    ServerEventPtr CreateIfNewServerEventWithNonUniqueStartTime(std::int64_t id, std::int64_t type,
                                                                std::optional<std::int32_t> lookup,
                                                                db::DateTime start,
                                                                const std::string& details,
                                                                std::int32_t count) override {
        // This rule takes no end time; std::nullopt makes the text read "end=-", so the creates
        // share one format.
        calls.push_back(server_call("CreateIfNewServerEventWithNonUniqueStartTime", type, lookup,
                                    start, std::nullopt, details, count) +
                        other(id));
        return server_row(type);
    }
    ServerEventPtr CreateOrUpdateNewServerEventWithNonUniqueStartTime(
        std::int64_t id, std::int64_t type, std::optional<std::int32_t> lookup, db::DateTime start,
        const std::string& details, std::int32_t count) override {
        calls.push_back(server_call("CreateOrUpdateNewServerEventWithNonUniqueStartTime", type,
                                    lookup, start, std::nullopt, details, count) +
                        other(id));
        // The interface returns nothing when it only updates open rows. The fake cannot tell that
        // case apart, so a test plays it by setting rows_returned to false.
        return server_row(type);
    }
    ServerEventPtr CreateIfNewServerEventWithUniqueDetails(
        std::int64_t id, std::int64_t type, std::optional<std::int32_t> lookup, db::DateTime start,
        std::optional<db::DateTime> end, const std::string& details, std::int32_t count) override {
        calls.push_back(server_call("CreateIfNewServerEventWithUniqueDetails", type, lookup, start,
                                    end, details, count) +
                        other(id));
        return server_row(type);
    }
    ServerEventPtr CloseOpenServerEvent(std::int64_t id, std::int64_t type,
                                        std::optional<std::int32_t> lookup, db::DateTime end,
                                        std::int32_t count) override {
        // A close has no start time to show, and this form takes no details: for example
        // "CloseOpenServerEvent type=9 lookup=4 end=100 count=1".
        calls.push_back("CloseOpenServerEvent type=" + std::to_string(type) +
                        " lookup=" + l(lookup) + " end=" + t(end) +
                        " count=" + std::to_string(count) + other(id));
        return server_row(type);
    }
    ServerEventPtr UpdateAndCloseOpenServerEvent(std::int64_t id, std::int64_t type,
                                                 std::optional<std::int32_t> lookup,
                                                 db::DateTime end, std::int32_t count,
                                                 const std::string& details) override {
        // Details come after the count here, while the creates put them before it. Empty details
        // still show as details='', which marks a close that leaves the row's details alone.
        calls.push_back("UpdateAndCloseOpenServerEvent type=" + std::to_string(type) + " lookup=" +
                        l(lookup) + " end=" + t(end) + " count=" + std::to_string(count) +
                        " details='" + details + "'" + other(id));
        return server_row(type);
    }
    ServerEventPtr CloseServerEventWithSameDetails(std::int64_t id, std::int64_t type,
                                                   std::optional<std::int32_t> lookup,
                                                   db::DateTime end, std::int32_t count,
                                                   const std::string& details) override {
        calls.push_back("CloseServerEventWithSameDetails type=" + std::to_string(type) +
                        " lookup=" + l(lookup) + " end=" + t(end) + " count=" +
                        std::to_string(count) + " details='" + details + "'" + other(id));
        return server_row(type);
    }
    bool CloseOpenServerEventFamily(std::int64_t id, const std::vector<std::int64_t>& types,
                                    db::DateTime end) override {
        calls.push_back("CloseOpenServerEventFamily types=" + list(types) + " end=" + t(end) +
                        other(id));
        // Follows the flag and not the types, so even an empty list is reported as having closed a
        // row while the flag is true.
        return rows_returned;
    }
    bool IsAnyOfServerEventTypeOpen(std::int64_t id,
                                    const std::vector<std::int64_t>& types) override {
        calls.push_back("IsAnyOfServerEventTypeOpen types=" + list(types) + other(id));
        // Shares its flag with the creates and closes. A test that needs "nothing open" followed
        // by a successful create must change rows_returned between the two calls.
        return rows_returned;
    }
    std::vector<ServerEventPtr> GetOpenServerEventsForTypeId(std::int64_t id,
                                                             std::int64_t type) override {
        calls.push_back("GetOpenServerEventsForTypeId type=" + std::to_string(type) + other(id));
        // Empty whatever rows_returned says, so code that goes through the open rows of a type
        // finds none to work on.
        return {};
    }
    void close_and_ack_events_for_server(std::int64_t id) override {
        calls.push_back("close_and_ack_server_events" + other(id));
    }

    std::optional<camera::CameraEvent> CreateIfNewCameraEvent(std::int64_t guid, std::int64_t type,
                                                              const std::string& details,
                                                              db::DateTime start,
                                                              std::optional<db::DateTime> end,
                                                              std::int32_t count) override {
        // Camera calls name a guid and no server, so other is not appended. As with server rows,
        // the entry goes in before camera_row numbers the row.
        calls.push_back(
            camera_call("CreateIfNewCameraEvent", guid, type, details, start, end, count));
        return camera_row(type);
    }
    std::optional<camera::CameraEvent> CreateIfNewCameraEventWithNonUniqueStartTime(
        std::int64_t guid, std::int64_t type, const std::string& details, db::DateTime start,
        std::optional<db::DateTime> end, std::int32_t count) override {
        calls.push_back(camera_call("CreateIfNewCameraEventWithNonUniqueStartTime", guid, type,
                                    details, start, end, count));
        return camera_row(type);
    }
    std::optional<camera::CameraEvent> create_if_new_camera_event_with_unique_details(
        std::int64_t guid, std::int64_t type, const std::string& details, db::DateTime start,
        std::optional<db::DateTime> end, std::int32_t count) override {
        calls.push_back(camera_call("create_if_new_camera_event_with_unique_details", guid, type,
                                    details, start, end, count));
        return camera_row(type);
    }
    std::optional<camera::CameraEvent> CloseOpenCameraEvent(std::int64_t guid, std::int64_t type,
                                                            const std::string& details,
                                                            db::DateTime end,
                                                            std::int32_t count) override {
        // Details are part of a camera close because they help choose the row: a closing under
        // another device name leaves the earlier row open.
        calls.push_back("CloseOpenCameraEvent guid=" + std::to_string(guid) +
                        " type=" + std::to_string(type) + " details='" + details +
                        "' end=" + t(end) + " count=" + std::to_string(count));
        return camera_row(type);
    }

  private:
    // Nothing for the writer's own server, else the server named.
    std::string other(std::int64_t id) const {
        // Compares with the present value of server, so changing that field mid-test changes which
        // later calls get the suffix. With server 3, id 3 adds nothing and id 5 adds " server=5".
        return id == server ? std::string() : " server=" + std::to_string(id);
    }
    static std::string list(const std::vector<std::int64_t>& ids) {
        std::string out;
        // The comma goes in front of each id but the first, so {4, 7} gives "4,7" and an empty
        // list gives an empty string.
        for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
        return out;
    }
    // Common text of the four server creates, so their fields keep one order. It leaves out the
    // server; the caller appends other(id). The quotes make empty details visible, but a quote
    // inside the details is not escaped.
    static std::string server_call(const char* name, std::int64_t type,
                                   std::optional<std::int32_t> lookup, db::DateTime start,
                                   std::optional<db::DateTime> end, const std::string& details,
                                   std::int32_t count) {
        return std::string(name) + " type=" + std::to_string(type) + " lookup=" + l(lookup) +
               " start=" + t(start) + " end=" + t(end) + " details='" + details +
               "' count=" + std::to_string(count);
    }
    // Differs from server_call in order: the guid leads, there is no lookup, and the details stand
    // before the start time.
    static std::string camera_call(const char* name, std::int64_t guid, std::int64_t type,
                                   const std::string& details, db::DateTime start,
                                   std::optional<db::DateTime> end, std::int32_t count) {
        return std::string(name) + " guid=" + std::to_string(guid) +
               " type=" + std::to_string(type) + " details='" + details + "' start=" + t(start) +
               " end=" + t(end) + " count=" + std::to_string(count);
    }
};

// --- small event classes

inline db::StaticType server_type(const char* name) {
    return server::ServerEventTypes()[name];
}
inline db::StaticType camera_type(const char* name) {
    return camera::CameraEventTypes()[name];
}

// A plain server event with an on-open status, looked up by the server.
class PlainServerEvent final : public UseServerNameAsDetails<UseServerAsLookup<ZqapiServerEvent>> {
  public:
    // The description is built on first use and lives until the program ends, so the pointer the
    // registry keeps to it stays valid. The constructor passes the same object to its base.
    static const ZqapiEventClass& Class() {
        // 40 is the kind a test asks the factory for to get this class. The database test reads
        // the resulting rows back with server_rows(12), so changing the event type here means
        // changing that query too.
        static const ZqapiEventClass c = ZqapiEventClass::Of<PlainServerEvent>(
            "PlainServerEvent", 40, server_type("EVENT_DEVICE_FAILURE"),
            server::ServerStatuses()["Warning"]);
        return c;
    }
    PlainServerEvent(const ZqapiEventPayload& p, const utils::Logger& l,
                     const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
        : UseServerNameAsDetails(Class(), p, l, r, w) {}
    // Gives tests access to closeImmediately_ on an event that is already built; the constructor
    // here does not touch it.
    void make_momentary() { closeImmediately_ = true; }
};

// A server event that keeps at most one open row per lookup (the trigger).
class OnceServerEvent final
    : public CreateNonRecurringServerEvent<UseTriggerAsLookup<ZqapiServerEvent>> {
  public:
    static const ZqapiEventClass& Class() {
        // std::nullopt means no status on opening, unlike PlainServerEvent. In the database test,
        // trigger 8 opened at 0 and again at 30 seconds yields one row, and trigger 9 a second
        // one.
        static const ZqapiEventClass c = ZqapiEventClass::Of<OnceServerEvent>(
            "OnceServerEvent", 41, server_type("EVENT_SOFT_TRIGGER"), std::nullopt);
        return c;
    }
    OnceServerEvent(const ZqapiEventPayload& p, const utils::Logger& l,
                    const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
        : CreateNonRecurringServerEvent(Class(), p, l, r, w) {}
    void make_momentary() { closeImmediately_ = true; }
};

// A counting camera event (like motion), with the device name as details and a status.
class CountedCameraEvent final
    : public AggregateBatchedMixin<UseDeviceNameAsDetails<UseCameraAsLookup<ZqapiCameraEvent>>> {
  public:
    static const ZqapiEventClass& Class() {
        // The details are the device name at the time of the event. If camera 5 opens as "Front
        // door", is renamed and opens again as "Gate", a closing then ends the "Gate" row and
        // leaves the other open.
        static const ZqapiEventClass c = ZqapiEventClass::Of<CountedCameraEvent>(
            "CountedCameraEvent", 42, camera_type("EVENT_VIDEO_LOSS"),
            camera::CameraStatuses()["VideoLoss"]);
        return c;
    }
    CountedCameraEvent(const ZqapiEventPayload& p, const utils::Logger& l,
                       const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
        : AggregateBatchedMixin(Class(), p, l, r, w) {}
};

// Camera rows told apart by details.
class DetailedCameraEvent final
    : public CreateCameraEventIfUniqueDetails<UseDeviceNameAsDetails<ZqapiCameraEvent>> {
  public:
    static const ZqapiEventClass& Class() {
        // Has no lookup mixin, unlike CountedCameraEvent, since the details are what separates its
        // rows. Opening it sets no camera status.
        static const ZqapiEventClass c = ZqapiEventClass::Of<DetailedCameraEvent>(
            "DetailedCameraEvent", 43, camera_type("EVENT_CAMERA_ANALYTICS"), std::nullopt);
        return c;
    }
    DetailedCameraEvent(const ZqapiEventPayload& p, const utils::Logger& l,
                        const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
        : CreateCameraEventIfUniqueDetails(Class(), p, l, r, w) {}
};

// Two replace-last server classes (like configuration and running-since).
template <int N>
class ReplacedServerEvent final : public ReplaceLastBatchedMixin<ZqapiServerEvent> {
  public:
    static const ZqapiEventClass& Class() {
        // Each N has its own static description, so the two instantiations count as separate
        // classes: "ReplacedServerEvent1" with kind 51 and "ReplacedServerEvent2" with kind 52.
        // Neither has an event type or a status.
        static const ZqapiEventClass c = ZqapiEventClass::Of<ReplacedServerEvent>(
            "ReplacedServerEvent" + std::to_string(N), 50 + N, std::nullopt, std::nullopt);
        return c;
    }
    ReplacedServerEvent(const ZqapiEventPayload& p, const utils::Logger& l,
                        const ZqapiEventReaderPtr& r, const ZqapiEventWriterPtr& w)
        : ReplaceLastBatchedMixin(Class(), p, l, r, w) {}
};

inline const ZqapiEventRegistry& test_registry() {
    // The Class() calls finish building the descriptions before the registry itself is built, so
    // at exit the registry is destroyed first and never holds a dangling pointer. EventRowsTest
    // hands this registry to its fixture, so a new test class belongs in this list.
    static const ZqapiEventRegistry r({&PlainServerEvent::Class(), &OnceServerEvent::Class(),
                                       &CountedCameraEvent::Class(), &DetailedCameraEvent::Class(),
                                       &ReplacedServerEvent<1>::Class(),
                                       &ReplacedServerEvent<2>::Class()});
    return r;
}

// A ZQAPI_Payload record with that camera, time and trigger.
inline Record payload_record(std::uint32_t camera, std::int64_t time, std::uint32_t trigger = 0) {
    // The trigger is written even when the caller leaves it out, so such a record has a trigger
    // field of 0 rather than none. The database test passes whole seconds as the time.
    return Record::Make<_ZQAPI_Payload>(
        {{"camera", Value(camera)}, {"time", Value(time)}, {"trigger", Value(trigger)}});
}

// The payload of a callback of server 3 with that record and value.
inline ZqapiEventPayload callback_payload(const Record& record, std::int64_t value,
                                          std::int64_t server = 3) {
    // The length is taken from the record so that it agrees with the data. The default server 3
    // equals FakeWriter::server, and the database test passes its own server's id instead. That
    // test uses value 1 for an opening and 0 for a closing.
    ZqapiEventPayload p;
    p.value = value;
    p.dbServerId = server;
    p.zqapi_data = record;
    p.zqapi_datalen = record.size();
    return p;
}

}  // namespace kestrane::zqapi::events::testing
