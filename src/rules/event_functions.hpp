// What the rule actions need of the importer: the recorder event object a walk is made for, the
// recorder's database functions through which actions write e-mail and alert rows and duration
// trackers wait in the shake cache, and the write-queue item that runs fired actions later.
//
// The importer implements the recorder's database functions, and the importer and the camera
// inspection share one rule-action sink; the rules engine only calls them. Implementations guard
// their own state: the rules engine calls an event from the importer thread and the database write
// thread, and the database functions from the write thread and whichever thread shakes trackers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "camera/models.hpp"
#include "framework/db/value.hpp"
#include "rules/decision_tree.hpp"
#include "server/models.hpp"

namespace kestrane::rules {

namespace db = kestrane::framework::db;

// The stored row of an event after it has been saved.
using EventRow = std::variant<camera::CameraEvent, server::ServerEvent>;

// The unique key of an event: camera events (server device guid, event type), server events
// (event type, lookup id).
using TrackerKey = std::vector<std::int64_t>;

// A recorder event as the rule actions read it. Beyond what a walk reads (RuleEvent): the
// saving state, the times and the duration helpers of the importer's event object.
class RuleServiceEvent : public RuleEvent {
  public:
    // A momentary event: it opens and closes at once.
    virtual bool closeImmediately() const = 0;
    // Whether `save` has run, and what it did: created a new event row, closed an open one.
    virtual bool saveCalled() const = 0;
    virtual bool createdNewEvent() const = 0;
    virtual bool closedEvent() const = 0;
    // The stored row once saving has made or found one.
    virtual std::optional<EventRow> db_event() const = 0;
    // The recorder's id for events that keep it apart from `serverId`.
    virtual std::optional<std::int64_t> server_id() const { return std::nullopt; }
    // The camera's device guid on its recorder; none for server events.
    virtual std::optional<std::int64_t> serverDeviceGuid() const { return std::nullopt; }
    virtual std::optional<std::string> eventDetails() const { return std::nullopt; }
    // The recorder's time of the event, else the current time at the first call; the same value
    // on every later call.
    virtual db::DateTime GetZqapiTimestamp() const = 0;
    virtual db::DateTime eventReceivedTime() const = 0;
    // How many occurrences the event batcher folded into this event; 0 when it folded none.
    virtual std::int64_t count_in_duration() const = 0;
    virtual TrackerKey unique_key() const = 0;
    // The event's age in seconds: now minus its start (see the importer for which start).
    virtual double estimated_duration() const = 0;
    // The batch type of kinds the event batcher holds back; none for the others.
    virtual std::optional<std::int64_t> get_batch_type() const { return std::nullopt; }
    // Whether this is a camera event (as opposed to a server event).
    virtual bool is_camera_event() const = 0;

    RuleServiceEvent* service_event() final { return this; }
};

class DurationTracker;
class WrappedEvent;
class QueueAction;

// What the rule actions write: the e-mail rows and alerts of an event, for the users who may
// hear of its recorder. The e-mail writers check the target again before writing. Every member
// may be called from a write thread, the access checks also from the thread that builds an
// event's action list.
class RuleActionSink {
  public:
    virtual ~RuleActionSink() = default;

    // Whether the user is live.
    virtual bool IsUserIdActive(std::int64_t user_id) = 0;
    // Whether the server's group is the user's group or lies below it; the second form for an
    // inbound recorder (false when there is none).
    virtual bool does_user_have_access_to_server(std::int64_t user_id, std::int64_t server_id) = 0;
    virtual bool does_user_have_access_to_listening_server(std::int64_t user_id,
                                                           std::int64_t server_id) = 0;
    // Check the target again and write an instance e-mail row, or add the event to the batch
    // row of its rule, user and window.
    virtual void CreateEventInstanceEmail(std::int64_t rule_id, std::int64_t user_id,
                                          const std::optional<std::string>& address,
                                          std::int64_t email_server_id,
                                          const WrappedEvent& event) = 0;
    virtual void AddToEventBatchEmail(std::int64_t rule_id, std::int64_t user_id,
                                      const std::optional<std::string>& address,
                                      std::int64_t email_server_id, const WrappedEvent& event) = 0;
    // Create the user's alert row for the stored event row.
    virtual void create_camera_alert(const EventRow& event_row, std::int64_t user_id) = 0;
    virtual void create_server_alert(const EventRow& event_row, std::int64_t user_id) = 0;
};

// Where one recorder's duration trackers wait while their events are open: trackers by key,
// and the one disconnect tracker. Called from the write thread and the thread that shakes.
class TrackerStore {
  public:
    virtual ~TrackerStore() = default;

    virtual void add_to_shake_cache(const TrackerKey& key,
                                    std::shared_ptr<DurationTracker> tracker) = 0;
    virtual std::shared_ptr<DurationTracker> pop_from_shake_cache(const TrackerKey& key) = 0;
    virtual void add_shaking_disconnect(std::shared_ptr<DurationTracker> tracker) = 0;
    virtual std::shared_ptr<DurationTracker> pop_disconnect_shakeable() = 0;
    virtual bool has_disconnect_shakeable() = 0;
};

// Where the importer's current decision tree is kept; it is rebuilt from the live rules on its
// own period. Safe from any thread.
class DecisionTreeSource {
  public:
    virtual ~DecisionTreeSource() = default;

    // The current decision tree.
    virtual NodePtr get_decision_tree_cache() = 0;
};

// The database functions of one recorder as the rules engine reads them: where the decision
// tree is kept, the rule-action sink, the tracker store, the recorder's cameras and its write
// queue. Every member may be called from the write thread; the tracker store, IsCameraActive
// and add_to_db_write_queue also from the thread that shakes.
class DatabaseEventFunctions {
  public:
    virtual ~DatabaseEventFunctions() = default;

    virtual DecisionTreeSource& decision_trees() = 0;
    virtual RuleActionSink& rule_actions() = 0;
    virtual TrackerStore& trackers() = 0;
    // Put an item on this recorder's database write queue.
    virtual void add_to_db_write_queue(QueueAction item) = 0;
    // Whether the recorder's camera with that device guid is not removed.
    virtual bool IsCameraActive(std::int64_t server_device_guid) = 0;
};

// One action of an event's action list: a duration tracker or a service action. The write
// thread runs each with the recorder's database functions.
class RuleAction {
  public:
    virtual ~RuleAction() = default;
    virtual void operator()(const std::shared_ptr<DatabaseEventFunctions>& db_functions) = 0;
};
using RuleActionPtr = std::shared_ptr<RuleAction>;

// A write-queue item that runs its actions in order with the database functions. A failing
// action stops the item and its error reaches the write thread, which logs it.
class QueueAction {
  public:
    QueueAction(std::vector<RuleActionPtr> actions,
                std::shared_ptr<DatabaseEventFunctions> db_functions)
        : actions_(std::move(actions)), db_functions_(std::move(db_functions)) {}

    void operator()() const {
        for (const auto& a : actions_) (*a)(db_functions_);
    }
    const std::vector<RuleActionPtr>& actions() const { return actions_; }
    const std::shared_ptr<DatabaseEventFunctions>& db_functions() const { return db_functions_; }

  private:
    std::vector<RuleActionPtr> actions_;
    std::shared_ptr<DatabaseEventFunctions> db_functions_;
};

// The importer's discovery period in seconds: _KN_DISCOVER_INTERVAL_IN_SECONDS, default 5.
long long DISCOVER_INTERVAL_IN_SECONDS();
// The event batcher's window in seconds: _KN_EVENT_WINDOW_DURATION, default 15.
double EVENT_WINDOW_DURATION();

}  // namespace kestrane::rules
