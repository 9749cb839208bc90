// A recorder event whose flags, times and age the test sets, and recorder database functions
// that keep everything in memory: the shake cache, a write queue the test drains, and the calls
// the actions made.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "camera/static_data.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/event_functions.hpp"
#include "rules/models.hpp"
#include "rules/service_actions.hpp"
#include "server/static_data.hpp"

namespace kestrane::rules::testing {

// Converts to whole microseconds, dropping any finer fraction: 1000 becomes a count of
// 1,000,000,000.
inline db::DateTime at_seconds(double s) {
    return db::DateTime(std::chrono::microseconds(static_cast<std::int64_t>(s * 1e6)));
}

// The overrides return the public fields as they are at the time of the call. A tracker made from
// the event therefore sees later changes: tests set a new age on the stored opening event and
// shake again. The defaults describe an opening camera event that has not been saved.
struct FakeEvent : RuleServiceEvent {
    bool opening = true;
    bool close_immediately = false;
    bool save_called = false;
    bool created_new = false;
    bool closed = false;
    std::optional<EventRow> row;
    std::optional<std::int64_t> type = camera::EVENT_VIDEO_LOSS;
    std::optional<std::int64_t> group = 1;
    std::optional<std::int64_t> server = 1;
    std::optional<std::int64_t> camera = 3;
    std::optional<std::int64_t> guid = 30;
    std::optional<std::string> details;
    // Matters only for events without a guid, where it is the second half of unique_key.
    std::int64_t lookup = 0;
    db::DateTime timestamp = at_seconds(1000);
    db::DateTime received = at_seconds(1001);
    std::int64_t count = 0;
    // Set by hand and independent of timestamp: moving one does not move the other, so a test that
    // needs both to agree must set both.
    double age = 0;
    std::optional<std::int64_t> batch_type;

    // A server event of that type: no camera.
    static std::shared_ptr<FakeEvent> server_event(std::int64_t type) {
        auto e = std::make_shared<FakeEvent>();
        e->type = type;
        // Camera and guid are cleared together because different methods read them: cameraId
        // returns the first, while is_camera_event and unique_key depend on the second. Group and
        // server keep their default of 1.
        e->camera.reset();
        e->guid.reset();
        return e;
    }

    bool openingEvent() const override { return opening; }
    std::optional<std::int64_t> eventTypeRowId() const override { return type; }
    std::optional<std::int64_t> groupId() const override { return group; }
    std::optional<std::int64_t> serverId() const override { return server; }
    std::optional<std::int64_t> cameraId() const override { return camera; }
    bool closeImmediately() const override { return close_immediately; }
    bool saveCalled() const override { return save_called; }
    bool createdNewEvent() const override { return created_new; }
    bool closedEvent() const override { return closed; }
    std::optional<EventRow> db_event() const override { return row; }
    std::optional<std::int64_t> serverDeviceGuid() const override { return guid; }
    std::optional<std::string> eventDetails() const override { return details; }
    db::DateTime GetZqapiTimestamp() const override { return timestamp; }
    db::DateTime eventReceivedTime() const override { return received; }
    std::int64_t count_in_duration() const override { return count; }
    TrackerKey unique_key() const override {
        // With the default guid 30 the key is {30, type}, so a closing event with the same guid
        // and type finds the tracker its opening event stored. Without a guid it is {type,
        // lookup}. Presence is what counts, so a guid of 0 still selects the first form; a missing
        // type becomes 0.
        if (guid) return {*guid, type.value_or(0)};
        return {type.value_or(0), lookup};
    }
    double estimated_duration() const override { return age; }
    std::optional<std::int64_t> get_batch_type() const override { return batch_type; }
    bool is_camera_event() const override { return guid.has_value(); }
};

// What an e-mail call carried, the wrapped event read at the time of the call.
struct EmailCall {
    // True when the call came through AddToEventBatchEmail, false for CreateEventInstanceEmail.
    bool batch = false;
    std::int64_t rule_id = 0;
    std::int64_t user_id = 0;
    std::optional<std::string> address;
    std::int64_t email_server_id = 0;
    std::optional<std::int64_t> serverId, cameraId, dbEventTypeId;
    bool isOpeningEvent = false, isClosingEvent = false;
    std::optional<db::DateTime> eventStartTime, eventEndTime;
    db::DateTime eventReceivedTime{};
    std::string eventDetails;
    std::int64_t countInDuration = 0;
};

struct AlertCall {
    bool camera = false;
    std::int64_t event_row_id = 0;
    std::int64_t user_id = 0;
    // Lets tests compare whole calls, as in ElementsAre(AlertCall{true, 77, USER}).
    bool operator==(const AlertCall&) const = default;
};

// The recorder's functions, its decision tree, its sink and its tracker store in one object.
class FakeFunctions : public DatabaseEventFunctions,
                      public DecisionTreeSource,
                      public RuleActionSink,
                      public TrackerStore {
  public:
    NodePtr tree;
    // Activity and server access are separate sets, so a test can grant one without the other. A
    // user in neither, like user 8 in the tracker tests, stands for an invalid target.
    std::set<std::int64_t> active_users;
    std::set<std::pair<std::int64_t, std::int64_t>> access;            // (user, server)
    std::set<std::pair<std::int64_t, std::int64_t>> listening_access;  // (user, server)
    // Holds device guids, not camera row ids: the default event needs 30 here, not 3. Left empty,
    // it makes every camera inactive.
    std::set<std::int64_t> active_cameras;

    // E-mails and alerts pile up over successive drains; a test that checks step by step has to
    // clear them itself.
    std::vector<EmailCall> emails;
    std::vector<AlertCall> alerts;
    std::deque<QueueAction> queue;
    std::map<TrackerKey, std::shared_ptr<DurationTracker>> shakeables;
    // A single slot, apart from the keyed map, so shake_the_cache does not reach this tracker and
    // refresh does.
    std::shared_ptr<DurationTracker> disconnect;
    // Every queued item's number of actions, in queue order.
    std::vector<std::size_t> queued_sizes;

    // A user who is active and sees the server.
    void allow(std::int64_t user, std::int64_t server = 1) {
        // Listening access is not granted here. The default server 1 matches the server of a
        // default FakeEvent.
        active_users.insert(user);
        access.insert({user, server});
    }

    // Runs the queued items in order, items they queue included.
    void drain() {
        while (!queue.empty()) {
            // The item leaves the queue before it runs, so whatever it queues lands behind the
            // items already waiting and is picked up by the same loop. The loop ends only once
            // items stop queueing new ones.
            QueueAction item = std::move(queue.front());
            queue.pop_front();
            item();
        }
    }
    // The recorder's activity: every stored tracker is shaken.
    void shake_the_cache() {
        // Walks the live map, so a shake must not remove its own entry, which would invalidate the
        // iterator. Fired actions go to the write queue and take effect at the next drain.
        for (auto& [key, t] : shakeables) t->shake();
    }
    // The cache refresh: the disconnect tracker is shaken.
    void refresh() {
        if (disconnect) disconnect->shake();
    }
    std::vector<std::int64_t> emailed_rules() const {
        std::vector<std::int64_t> out;
        // Keeps call order and repeats, and mixes batched and single e-mails; alerts are not
        // included.
        for (const auto& e : emails) out.push_back(e.rule_id);
        return out;
    }

    // This and the other accessors return the object itself, so tree, sink and tracker store share
    // one state, and the references are valid only as long as the object lives.
    DecisionTreeSource& decision_trees() override { return *this; }
    NodePtr get_decision_tree_cache() override { return tree; }
    RuleActionSink& rule_actions() override { return *this; }
    TrackerStore& trackers() override { return *this; }
    bool IsUserIdActive(std::int64_t u) override { return active_users.count(u) != 0; }
    bool does_user_have_access_to_server(std::int64_t u, std::int64_t s) override {
        return access.count({u, s}) != 0;
    }
    bool does_user_have_access_to_listening_server(std::int64_t u, std::int64_t s) override {
        return listening_access.count({u, s}) != 0;
    }
    void CreateEventInstanceEmail(std::int64_t rule, std::int64_t user,
                                  const std::optional<std::string>& address, std::int64_t server,
                                  const WrappedEvent& e) override {
        emails.push_back(record(false, rule, user, address, server, e));
    }
    void AddToEventBatchEmail(std::int64_t rule, std::int64_t user,
                              const std::optional<std::string>& address, std::int64_t server,
                              const WrappedEvent& e) override {
        emails.push_back(record(true, rule, user, address, server, e));
    }
    void create_camera_alert(const EventRow& row, std::int64_t user) override {
        alerts.push_back({true, row_id(row), user});
    }
    void create_server_alert(const EventRow& row, std::int64_t user) override {
        alerts.push_back({false, row_id(row), user});
    }
    void add_to_db_write_queue(QueueAction item) override {
        // The size must be read before the next line moves the item away. It is recorded when
        // queued, so the list keeps its entries after a drain: one item with an e-mail and an
        // alert leaves a single 2.
        queued_sizes.push_back(item.actions().size());
        queue.push_back(std::move(item));
    }
    bool IsCameraActive(std::int64_t guid) override { return active_cameras.count(guid) != 0; }
    void add_to_shake_cache(const TrackerKey& key,
                            std::shared_ptr<DurationTracker> tracker) override {
        // A tracker already stored under the key is replaced, not kept beside the new one.
        shakeables[key] = std::move(tracker);
    }
    std::shared_ptr<DurationTracker> pop_from_shake_cache(const TrackerKey& key) override {
        auto it = shakeables.find(key);
        if (it == shakeables.end()) return nullptr;
        // The pointer is moved out before erase destroys the entry. The caller then holds the
        // map's share, later shakes no longer reach the tracker, and a second pop with the same
        // key returns null.
        auto t = std::move(it->second);
        shakeables.erase(it);
        return t;
    }
    void add_shaking_disconnect(std::shared_ptr<DurationTracker> tracker) override {
        // Overwrites whatever is waiting; keeping the first tracker is up to the caller, which can
        // ask has_disconnect_shakeable beforehand.
        disconnect = std::move(tracker);
    }
    std::shared_ptr<DurationTracker> pop_disconnect_shakeable() override {
        // Returns the waiting tracker and empties the slot in one step; the result is null if none
        // was waiting.
        return std::exchange(disconnect, nullptr);
    }
    bool has_disconnect_shakeable() override { return disconnect != nullptr; }

  private:
    static std::int64_t row_id(const EventRow& row) {
        // The generic lambda is instantiated for each row type in the variant, so every one needs
        // an id member, and all of them of the same type.
        return std::visit([](const auto& r) { return r.id; }, row);
    }
    static EmailCall record(bool batch, std::int64_t rule, std::int64_t user,
                            const std::optional<std::string>& address, std::int64_t server,
                            const WrappedEvent& e) {
        // Copies the values out of the wrapped event, so an expectation checked after the drain
        // does not depend on the wrapper still existing or staying unchanged.
        EmailCall c;
        c.batch = batch;
        c.rule_id = rule;
        c.user_id = user;
        c.address = address;
        c.email_server_id = server;
        c.serverId = e.serverId();
        c.cameraId = e.cameraId();
        c.dbEventTypeId = e.dbEventTypeId();
        c.isOpeningEvent = e.isOpeningEvent();
        c.isClosingEvent = e.isClosingEvent();
        c.eventStartTime = e.eventStartTime();
        c.eventEndTime = e.eventEndTime();
        c.eventReceivedTime = e.eventReceivedTime();
        c.eventDetails = e.eventDetails();
        c.countInDuration = e.countInDuration();
        return c;
    }
};

// An action of a rule that is kept in memory only, with its target users.
inline std::shared_ptr<const Action> memory_action(std::int64_t rule_id, std::int64_t type,
                                                   bool batch, std::vector<std::int64_t> users) {
    auto a = std::make_shared<Action>();
    // Builds the id from rule and type: rule 2 with type 3 gives 23. Ids stay distinct as long as
    // type ids lie between 0 and 9.
    a->id = rule_id * 10 + type;
    a->rule_id = rule_id;
    a->actionType_id = type;
    a->batch = batch;
    // The target users are given up front, so the action needs no stored rule to look them up
    // from.
    a->prefetched_user_slug_ids = std::move(users);
    return a;
}

inline ActionEntry entry(std::shared_ptr<const Action> action,
                         std::optional<std::int64_t> condition_key = std::nullopt) {
    // Without a condition key the entry is unconditional; the duration tests pass the same key
    // under which they set the leaf in the duration node.
    return ActionEntry{std::move(action), condition_key, 0};
}

}  // namespace kestrane::rules::testing
