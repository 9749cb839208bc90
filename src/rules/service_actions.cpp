/*
 * Turns an event and the rule entries it matches into a list of runnable actions.
 * MakeServiceActions asks the cached decision tree what the event reaches, and ActionableList then
 * looks up a maker by action type, gets one service action per target user, drops those that fail
 * is_valid_action and merges those with equal service keys. Each service action later runs against
 * the sink, either for a given event row or once for the event it holds, which it reads through
 * WrappedEvent. Whether that event has been saved by then changes how opening and closing are
 * judged.
 */
#include "rules/service_actions.hpp"

#include <fmt/format.h>

#include <utility>

#include "event/bases.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/models.hpp"

namespace kestrane::rules {

// ---- the wrapped event ----

WrappedEvent::WrappedEvent(std::shared_ptr<const RuleServiceEvent> event)
    : event_(std::move(event)) {}

// Once the event is saved, the outcome of the save decides; before that, its own flags do. An
// unsaved event with closeImmediately set counts as opening here and as closing in isClosingEvent,
// so its one timestamp serves as both start and end time.
bool WrappedEvent::isOpeningEvent() const {
    if (event_->saveCalled()) return event_->createdNewEvent();
    return event_->closeImmediately() || event_->openingEvent();
}

bool WrappedEvent::isClosingEvent() const {
    if (event_->saveCalled()) return event_->closedEvent();
    return hasEndTime();
}

std::optional<std::int64_t> WrappedEvent::serverDeviceGuid() const {
    return event_->serverDeviceGuid();
}

std::optional<std::int64_t> WrappedEvent::cameraId() const {
    return event_->cameraId();
}

std::optional<std::int64_t> WrappedEvent::serverId() const {
    if (auto id = event_->serverId()) return id;
    return event_->server_id();
}

std::optional<std::int64_t> WrappedEvent::groupId() const {
    return event_->groupId();
}

std::optional<std::int64_t> WrappedEvent::dbEventTypeId() const {
    if (auto id = event_->eventTypeRowId()) return id;
    return event_->eventType_id();
}

std::string WrappedEvent::eventDetails() const {
    return event_->eventDetails().value_or(std::string());
}

std::optional<db::DateTime> WrappedEvent::eventStartTime() const {
    if (!isOpeningEvent()) return std::nullopt;
    return event_->GetZqapiTimestamp();
}

// Looks only at the event's own flags, even after a save, whereas eventEndTime follows
// isClosingEvent. A saved event can therefore give true here and still have no end time.
bool WrappedEvent::hasEndTime() const {
    return event_->closeImmediately() || !event_->openingEvent();
}

std::optional<db::DateTime> WrappedEvent::eventEndTime() const {
    if (!isClosingEvent()) return std::nullopt;
    return event_->GetZqapiTimestamp();
}

db::DateTime WrappedEvent::eventReceivedTime() const {
    return event_->eventReceivedTime();
}

// Empty both for an event without a type id and for an id that the name map lacks, so callers
// cannot tell the two apart.
std::string WrappedEvent::eventTypeName() const {
    auto id = dbEventTypeId();
    if (!id) return {};
    auto names = event::EventTypeIdToNameMap();
    auto it = names.find(*id);
    return it == names.end() ? std::string() : it->second;
}

std::int64_t WrappedEvent::countInDuration() const {
    return event_->count_in_duration();
}

// ---- service actions ----

TargetableServiceAction::TargetableServiceAction(const ActionEntry& entry, std::int64_t target,
                                                 std::shared_ptr<RuleServiceEvent> e)
    : batch(entry.action && entry.action->batch),
      rule_id(entry.action ? entry.action->rule_id : 0),
      event(std::move(e)),
      target_id(target),
      rule_uniqueness(entry.unique_condition_key),
      wrappedEvent(event) {}

bool TargetableServiceAction::action_should_be_taken() {
    if (hasBeenCalled)
        throw RuleServiceException(fmt::format("{} should only be called once", record_name()));
    // Set before the readiness check, so a call that finds the event not ready also uses up the
    // single turn, and a second call throws.
    hasBeenCalled = true;
    return event_is_ready_for_action();
}

// Access is judged per server, so an event without a server id is valid for no user. Passing
// either of the two access checks is enough.
bool TargetableServiceAction::is_target_id_valid_user(RuleActionSink& f) const {
    if (!f.IsUserIdActive(target_id)) return false;
    auto server = wrappedEvent.serverId();
    if (!server) return false;
    return f.does_user_have_access_to_server(target_id, *server) ||
           f.does_user_have_access_to_listening_server(target_id, *server);
}

void TargetableServiceAction::operator()(const std::shared_ptr<DatabaseEventFunctions>& f) {
    if (!f) throw std::invalid_argument(fmt::format("{} needs database functions", record_name()));
    run(f->rule_actions());
}

namespace {

template <class Kind>
std::vector<ServiceActionPtr> make_for_targets(const ActionEntry& entry,
                                               const std::shared_ptr<RuleServiceEvent>& event) {
    std::vector<ServiceActionPtr> out;
    if (!entry.action) return out;
    // A tree built from the stored rules carries the target users; otherwise they are read.
    const auto& prefetched = entry.action->prefetched_user_slug_ids;
    for (auto user : prefetched ? *prefetched : entry.action->user_slug_ids())
        out.push_back(std::make_shared<Kind>(entry, user, event));
    return out;
}

}  // namespace

std::vector<ServiceActionPtr> EmailServiceAction::make_service_actions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event) {
    return make_for_targets<EmailServiceAction>(entry, event);
}

// The batch flag is part of the key, so one user can get both a batched and an immediate email for
// the same rule_uniqueness, while two immediate ones merge in ActionableList.
ServiceKey EmailServiceAction::service_key() const {
    return {SEND_EMAIL_ACTION_TYPE_ID, target_id, batch ? 1 : 0, rule_uniqueness};
}

// Before a save this always holds, since an event that is not opening counts as closing. After a
// save it fails when the save neither created nor closed an event.
bool EmailServiceAction::event_is_ready_for_action() const {
    return wrappedEvent.isOpeningEvent() || wrappedEvent.isClosingEvent();
}

void EmailServiceAction::run(RuleActionSink& f,
                             const std::optional<camera::CameraEvent>& event_row) {
    // A given row short-circuits the check: readiness is not asked and hasBeenCalled stays
    // untouched, so the same object can run for several rows. Without a row it gets one turn.
    if (!event_row && !action_should_be_taken()) return;
    constexpr std::int64_t email_server_id = 1;
    if (batch)
        f.AddToEventBatchEmail(rule_id, target_id, std::nullopt, email_server_id, wrappedEvent);
    else
        f.CreateEventInstanceEmail(rule_id, target_id, std::nullopt, email_server_id, wrappedEvent);
}

std::vector<ServiceActionPtr> AlertServiceAction::make_service_actions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event) {
    return make_for_targets<AlertServiceAction>(entry, event);
}

// Unlike the email key this leaves batch out, so actions differing only in batch merge into one
// alert.
ServiceKey AlertServiceAction::service_key() const {
    return {ALERT_ACTION_TYPE_ID, target_id, rule_uniqueness};
}

// An alert needs a stored event row to point to, so unlike an email it is never ready before the
// save.
bool AlertServiceAction::event_is_ready_for_action() const {
    return event->saveCalled() && (event->createdNewEvent() || event->closedEvent()) &&
           event->db_event().has_value();
}

void AlertServiceAction::run(RuleActionSink& f,
                             const std::optional<camera::CameraEvent>& event_row) {
    // With a row at hand the alert is stored directly, without the sink or the once-only check.
    if (event_row) {
        camera::CameraAlert alert;
        alert.event_id = event_row->id;
        alert.user_id = target_id;
        alert.save();
        return;
    }
    if (!action_should_be_taken()) return;
    auto row = event->db_event();
    if (!row) return;
    if (wrappedEvent.serverDeviceGuid())
        f.create_camera_alert(*row, target_id);
    else
        f.create_server_alert(*row, target_id);
}

std::vector<ServiceActionPtr> MakeEmailServiceActions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event) {
    return EmailServiceAction::make_service_actions(entry, event);
}

std::vector<ServiceActionPtr> MakeAlertServiceActions(
    const ActionEntry& entry, const std::shared_ptr<RuleServiceEvent>& event) {
    return AlertServiceAction::make_service_actions(entry, event);
}

// Built on first use, then shared. ActionableList skips an action type that has no entry here
// without an error, so a new kind must be added to take effect.
const std::map<std::int64_t, ServiceActionMaker>& RULE_TYPE_TO_SERVICE_CREATOR_MAP() {
    static const std::map<std::int64_t, ServiceActionMaker> m{
        {ALERT_ACTION_TYPE_ID, MakeAlertServiceActions},
        {SEND_EMAIL_ACTION_TYPE_ID, MakeEmailServiceActions},
    };
    return m;
}

// ---- making an event's action list ----

namespace {

// Gathers the trackers and service actions of one event. It keeps references to the sink and to
// the caller's event pointer, so it must not outlive either. index_ maps a service key to its slot
// in services_, so slots must never be removed or reordered on their own.
class ActionableList {
  public:
    ActionableList(RuleActionSink& f, const std::shared_ptr<RuleServiceEvent>& event)
        : f_(f), event_(event) {}

    void add(const ActionEntry& entry) {
        if (!entry.action) return;
        const auto& makers = RULE_TYPE_TO_SERVICE_CREATOR_MAP();
        auto maker = makers.find(entry.action->actionType_id);
        if (maker == makers.end()) return;
        for (auto& action : maker->second(entry, event_)) {
            // Checked before the key is looked up, so an invalid action cannot displace a valid
            // one already listed.
            if (!action->is_valid_action(f_)) continue;
            auto key = action->service_key();
            // The current size is the slot a new action will get. For a known key try_emplace
            // keeps the stored slot and the later action takes it over: keys A, B, A leave the
            // third action in slot 0 and the second in slot 1.
            auto [it, inserted] = index_.try_emplace(std::move(key), services_.size());
            if (inserted)
                services_.push_back(std::move(action));
            else
                services_[it->second] = std::move(action);
        }
    }
    void add(const std::shared_ptr<DurationTracker>& tracker) {
        if (tracker) trackers_.push_back(tracker);
    }

    // Trackers come first, in the order met and without merging, then the service actions in slot
    // order.
    std::vector<RuleActionPtr> take() {
        std::vector<RuleActionPtr> out(trackers_.begin(), trackers_.end());
        out.insert(out.end(), services_.begin(), services_.end());
        return out;
    }

  private:
    RuleActionSink& f_;
    const std::shared_ptr<RuleServiceEvent>& event_;
    std::vector<std::shared_ptr<DurationTracker>> trackers_;
    std::vector<ServiceActionPtr> services_;
    std::map<ServiceKey, std::size_t> index_;
};

}  // namespace

std::vector<RuleActionPtr> make_actions_actionable(RuleActionSink& f,
                                                   const std::shared_ptr<RuleServiceEvent>& event,
                                                   const std::vector<WalkItem>& items) {
    ActionableList list(f, event);
    // Overload resolution on add sends trackers and action entries to their own lists.
    for (const auto& item : items) std::visit([&](const auto& v) { list.add(v); }, item);
    return list.take();
}

std::vector<RuleActionPtr> make_actions_actionable(RuleActionSink& f,
                                                   const std::shared_ptr<RuleServiceEvent>& event,
                                                   const std::vector<ActionEntry>& entries) {
    ActionableList list(f, event);
    for (const auto& entry : entries) list.add(entry);
    return list.take();
}

std::vector<RuleActionPtr> MakeServiceActions(const std::shared_ptr<DatabaseEventFunctions>& f,
                                              const std::shared_ptr<RuleServiceEvent>& event) {
    // A missing input or an absent tree gives an empty list, not an exception as in the service
    // action's call operator.
    if (!f || !event) return {};
    auto tree = f->decision_trees().get_decision_tree_cache();
    if (!tree) return {};
    return make_actions_actionable(f->rule_actions(), event, tree->GetActions(event).items());
}

}  // namespace kestrane::rules
