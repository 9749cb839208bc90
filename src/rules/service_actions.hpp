// The rule service actions: what the action entries of a walk become for one event. Every
// e-mail or alert action entry gives one service action per target user; targets that are not
// active or cannot see the event's server are dropped, actions with the same service key are
// merged, and duration trackers come first.
//
// Service actions are made in the importer thread (or in the thread that fires a duration
// tracker) and run later, one at a time, by the recorder's database write thread; an action is
// used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/decision_tree.hpp"
#include "rules/event_functions.hpp"

namespace kestrane::rules {

// Raised by a second readiness check of one service action.
class RuleServiceException : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A read-only view of one event for the e-mail rows. Every value is read from the event when
// asked, so the view follows the event through its save.
class WrappedEvent {
  public:
    explicit WrappedEvent(std::shared_ptr<const RuleServiceEvent> event);

    // After the save: whether it created a new row; before: momentary or starting.
    bool isOpeningEvent() const;
    // After the save: whether it closed an open row; before: momentary or not starting.
    bool isClosingEvent() const;
    std::optional<std::int64_t> serverDeviceGuid() const;
    std::optional<std::int64_t> cameraId() const;
    // The event's serverId, else its server_id.
    std::optional<std::int64_t> serverId() const;
    std::optional<std::int64_t> groupId() const;
    // The id of the event kind's type row (the event's own type id when it has no row).
    std::optional<std::int64_t> dbEventTypeId() const;
    // The details; empty when the event has none.
    std::string eventDetails() const;
    // The event's time when it opens, else none.
    std::optional<db::DateTime> eventStartTime() const;
    // Whether the event is momentary or does not start.
    bool hasEndTime() const;
    bool isClosed() const { return hasEndTime(); }
    // The event's time when it closes, else none.
    std::optional<db::DateTime> eventEndTime() const;
    db::DateTime eventReceivedTime() const;
    // The name of dbEventTypeId in the merged event-type name map; empty when it has none.
    std::string eventTypeName() const;
    std::int64_t countInDuration() const;

  private:
    std::shared_ptr<const RuleServiceEvent> event_;
};

// The key under which service actions of one event are merged. An absent element stands for
// an entry without a condition key.
using ServiceKey = std::vector<std::optional<std::int64_t>>;

// One rule action for one target user and one event.
class TargetableServiceAction : public RuleAction {
  public:
    TargetableServiceAction(const ActionEntry& entry, std::int64_t target_id,
                            std::shared_ptr<RuleServiceEvent> event);
    TargetableServiceAction(const TargetableServiceAction&) = delete;
    TargetableServiceAction& operator=(const TargetableServiceAction&) = delete;

    bool batch = false;
    std::int64_t rule_id = 0;
    std::shared_ptr<RuleServiceEvent> event;
    bool hasBeenCalled = false;
    std::int64_t target_id = 0;
    std::optional<std::int64_t> rule_uniqueness;
    WrappedEvent wrappedEvent;

    virtual ServiceKey service_key() const = 0;
    // Runs the action. With a stored camera event row given the readiness check is skipped.
    // Errors of the database functions propagate.
    virtual void run(RuleActionSink& sink,
                     const std::optional<camera::CameraEvent>& event_row = std::nullopt) = 0;
    virtual bool is_valid_action(RuleActionSink& sink) { return is_target_id_valid_user(sink); }
    virtual bool event_is_ready_for_action() const = 0;
    // "EmailServiceAction" or "AlertServiceAction".
    virtual const char* record_name() const = 0;

    // The first call marks the action as called and answers event_is_ready_for_action; a
    // second call raises RuleServiceException "<record name> should only be called once".
    bool action_should_be_taken();
    // The target is active and can see the event's server (directly or as an inbound
    // recorder). False for an event without a server.
    bool is_target_id_valid_user(RuleActionSink& sink) const;

    // Runs the action through the functions' sink without an event row. Raises
    // std::invalid_argument for null functions.
    void operator()(const std::shared_ptr<DatabaseEventFunctions>& db_functions) override;
};
using ServiceActionPtr = std::shared_ptr<TargetableServiceAction>;

class EmailServiceAction final : public TargetableServiceAction {
  public:
    using TargetableServiceAction::TargetableServiceAction;
    // One action for each target user of the entry's action, in the order of its links.
    static std::vector<ServiceActionPtr> make_service_actions(
        const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event);

    // (1, target user, batch flag, condition key).
    ServiceKey service_key() const override;
    // Queues a batch or an instance e-mail: rule id, target user, no address, e-mail server 1.
    void run(RuleActionSink& sink,
             const std::optional<camera::CameraEvent>& event_row = std::nullopt) override;
    // The wrapped event opens or closes.
    bool event_is_ready_for_action() const override;
    const char* record_name() const override { return "EmailServiceAction"; }
};

class AlertServiceAction final : public TargetableServiceAction {
  public:
    using TargetableServiceAction::TargetableServiceAction;
    static std::vector<ServiceActionPtr> make_service_actions(
        const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event);

    // (2, target user, condition key).
    ServiceKey service_key() const override;
    // With a stored camera event row given: saves a CameraAlert of that row for the target
    // user on the default database. Else, when ready: a camera or server alert of the event's
    // stored row through the sink.
    void run(RuleActionSink& sink,
             const std::optional<camera::CameraEvent>& event_row = std::nullopt) override;
    // Saved, saving created or closed a row, and the stored row is known.
    bool event_is_ready_for_action() const override;
    const char* record_name() const override { return "AlertServiceAction"; }
};

std::vector<ServiceActionPtr> MakeEmailServiceActions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event);
std::vector<ServiceActionPtr> MakeAlertServiceActions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event);

using ServiceActionMaker = std::function<std::vector<ServiceActionPtr>(
    const ActionEntry&, const std::shared_ptr<RuleServiceEvent>&)>;
// Action type id to the maker of its service actions: 1 (SendEmail) e-mail, 2 (Alert) alert.
const std::map<std::int64_t, ServiceActionMaker>& RULE_TYPE_TO_SERVICE_CREATOR_MAP();

// The duration trackers of the items in order, then the valid service actions of the entries,
// one per service key: a later action with a key already held replaces the held one in its
// place. Entries whose action type has no maker are dropped.
std::vector<RuleActionPtr> make_actions_actionable(RuleActionSink& sink,
                                                   const std::shared_ptr<RuleServiceEvent>& event,
                                                   const std::vector<WalkItem>& items);
std::vector<RuleActionPtr> make_actions_actionable(RuleActionSink& sink,
                                                   const std::shared_ptr<RuleServiceEvent>& event,
                                                   const std::vector<ActionEntry>& entries);

// The action list of one event: the importer's decision tree walked with the event, made
// actionable. Nothing when the functions hold no tree.
std::vector<RuleActionPtr> MakeServiceActions(
    const std::shared_ptr<DatabaseEventFunctions>& db_functions,
    const std::shared_ptr<RuleServiceEvent>& event);

}  // namespace kestrane::rules
