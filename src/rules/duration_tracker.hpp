// The duration tracker: what a walk yields for an event that reaches a duration node. It runs
// once in the recorder's database write thread after the event has been saved; for an opening
// event it then waits in the importer's shake cache, fires the "lasts for at least" actions as
// the event ages (shake) and the rest when the event closes (finalize).
//
// Not safe for concurrent use on its own: the shake cache makes sure a tracker is shaken by one
// thread at a time and finalized only after it was taken out of the cache. Fired actions are
// never run by the thread that fires them; they go onto the recorder's write queue.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "rules/decision_tree.hpp"
#include "rules/event_functions.hpp"

namespace kestrane::rules {

// The server event type that the importer raises itself when a recorder disconnects.
inline constexpr std::int64_t SERVER_DISCONNECT_EVENT_TYPE_ID = 14;

// Seconds subtracted from an event's age: two discovery periods and one second, since the
// importer may learn of an event that late.
double RULES_DURATION_NETWORK_TIME_COMPENSATION_IN_SECONDS();
// None for the importer's own disconnect events: their time is the importer's.
inline constexpr double SERVER_DISCONNECT_DURATION_TIME_COMPENSATION_IN_SECONDS = 0;

class DurationTracker final : public RuleAction,
                              public std::enable_shared_from_this<DurationTracker> {
  public:
    // A tracker of `event` at `node`; always held by a shared pointer. The compensation and the
    // batch window are the node's settings, read when its tree was built (the environment's
    // now for a tracker without a node).
    DurationTracker(std::shared_ptr<const DurationNode> node, std::shared_ptr<RuleEvent> event);
    DurationTracker(const DurationTracker&) = delete;
    DurationTracker& operator=(const DurationTracker&) = delete;

    // The node the walk reached; kept, with its leaves, after the tree is rebuilt.
    std::shared_ptr<const DurationNode> duration_node;
    std::shared_ptr<RuleEvent> event;
    double network_compensation = 0;
    // The age up to which "lasts for at least" thresholds have been handled.
    double last_duration = 0;
    // Null until the tracker has run.
    std::shared_ptr<DatabaseEventFunctions> db_functions;
    double event_batch_window_in_seconds = 0;
    // The event's unique key; empty when the event does not offer one.
    TrackerKey tracker_key;

    // The single run. Null database functions log an error and change nothing; a second run
    // logs a warning and is ignored. Errors of the database functions propagate.
    void operator()(const std::shared_ptr<DatabaseEventFunctions>& db_functions) override;

    // Fires the "lasts for at least" actions whose thresholds the event's compensated age has
    // just passed. Does nothing before the tracker has run, nor while the age is not above the
    // age already handled.
    void shake();

    // Ends the tracking: fires the "lasts for at least" thresholds passed but not yet fired and
    // then the "lasted for at least" ones, both for the real duration between the two events.
    void finalize(const RuleServiceEvent& opening_event, const RuleServiceEvent& closing_event);

    // The tracked event as the service actions read it; null when the walk was made for a bare
    // RuleEvent (which a tracker cannot run for).
    std::shared_ptr<RuleServiceEvent> service_event() const {
        return service_event_ ? std::shared_ptr<RuleServiceEvent>(event, service_event_) : nullptr;
    }
    bool has_run() const { return has_run_; }

  private:
    bool is_disconnect_event() const;
    void fire(const std::vector<ActionEntry>& entries);

    RuleServiceEvent* service_event_;  // `event` itself, which keeps it
    bool has_run_ = false;
};

}  // namespace kestrane::rules
