/*
 * Follows an event through its life and queues rule actions as its age passes duration thresholds.
 * Calling the tracker once with an opening event can park it in the shared tracker store; each
 * shake() then asks for the thresholds passed since the last one, and a later event with the same
 * key takes it out and finalizes it. Disconnect events use a single slot instead of a key. Both
 * shake() and finalize() move last_duration forward, so a threshold range is handled once, and
 * both hand their entries to fire().
 */
#include "rules/duration_tracker.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>

#include "rules/duration_keys.hpp"
#include "rules/models.hpp"
#include "rules/service_actions.hpp"
#include "settings/environment.hpp"

namespace kestrane::rules {

long long DISCOVER_INTERVAL_IN_SECONDS() {
    return settings::env_int("_KN_DISCOVER_INTERVAL_IN_SECONDS", 5);
}

double EVENT_WINDOW_DURATION() {
    return settings::env_double("_KN_EVENT_WINDOW_DURATION", 15);
}

// With the default interval of 5 this gives 2 * 5 + 1 = 11 seconds.
double RULES_DURATION_NETWORK_TIME_COMPENSATION_IN_SECONDS() {
    return static_cast<double>(2 * DISCOVER_INTERVAL_IN_SECONDS() + 1);
}

namespace {

std::optional<std::int64_t> event_type_of(const RuleEvent& e) {
    if (auto row = e.eventTypeRowId()) return row;
    return e.eventType_id();
}

std::string describe(const std::vector<ActionEntry>& entries) {
    std::vector<std::string> parts;
    parts.reserve(entries.size());
    for (const auto& e : entries)
        parts.push_back(e.action ? e.action->str() : std::string("Action(none)"));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

}  // namespace

// The last initializer reads the member event because e has been moved from by then, so event must
// stay declared before service_event_ in the class.
DurationTracker::DurationTracker(std::shared_ptr<const DurationNode> node,
                                 std::shared_ptr<RuleEvent> e)
    : duration_node(std::move(node)),
      event(std::move(e)),
      service_event_(event ? event->service_event() : nullptr) {
    const DurationSettings settings =
        duration_node ? duration_node->settings() : DurationSettings::current();
    event_batch_window_in_seconds = settings.event_batch_window_in_seconds;
    network_compensation = is_disconnect_event()
                               ? SERVER_DISCONNECT_DURATION_TIME_COMPENSATION_IN_SECONDS
                               : settings.network_compensation;
    // Ages have the compensation subtracted, so a raw age of zero corresponds to this negative
    // start. With 11 seconds, a raw age of 20 makes the first range run from -11 to 9.
    last_duration = -network_compensation;
    if (service_event_) tracker_key = service_event_->unique_key();
}

bool DurationTracker::is_disconnect_event() const {
    return event && event_type_of(*event) == SERVER_DISCONNECT_EVENT_TYPE_ID;
}

void DurationTracker::operator()(const std::shared_ptr<DatabaseEventFunctions>& functions) {
    auto log = rules_logger();
    if (!functions) {
        log->error("DurationTracker database functions cannot be null");
        return;
    }
    if (has_run_) {
        log->warn("DurationTracker invoked more than once, ignoring the call");
        return;
    }
    if (!service_event_) {
        log->error("DurationTracker needs a recorder event to track, ignoring the call");
        return;
    }
    // Set only after the checks above, so a call refused for null functions does not use up the
    // single run.
    has_run_ = true;
    db_functions = functions;
    // Requires that a shared_ptr already owns this tracker; otherwise the call throws
    // std::bad_weak_ptr.
    auto self = shared_from_this();
    const RuleServiceEvent& ev = *service_event_;

    if (!is_disconnect_event()) {
        // Happens for opening events too: a second opening with the same key finalizes the earlier
        // tracker before taking its place.
        if (auto previous = db_functions->trackers().pop_from_shake_cache(tracker_key))
            if (previous->service_event_) previous->finalize(*previous->service_event_, ev);
        if (!ev.openingEvent() || ev.closeImmediately()) return;
        if (ev.is_camera_event()) {
            auto guid = ev.serverDeviceGuid();
            if (!guid || !db_functions->IsCameraActive(*guid)) return;
            // A camera event may already be old when it arrives. With a compensation of 11 and an
            // estimate of 60, tracking starts at 49, so earlier thresholds do not fire in a burst.
            double age = ev.estimated_duration() - network_compensation;
            if (age > 0) last_duration = age;
        }
        // Comes last so that last_duration is settled before the tracker can be reached through
        // the cache.
        db_functions->trackers().add_to_shake_cache(tracker_key, self);
        return;
    }

    if (!ev.openingEvent()) {
        if (auto previous = db_functions->trackers().pop_disconnect_shakeable())
            if (previous->service_event_) previous->finalize(*previous->service_event_, ev);
    } else if (!db_functions->trackers().has_disconnect_shakeable()) {
        db_functions->trackers().add_shaking_disconnect(self);
    }
}

void DurationTracker::shake() {
    if (!db_functions || !service_event_ || !duration_node) return;
    const RuleServiceEvent& ev = *service_event_;
    double current = ev.estimated_duration() - network_compensation;
    if (ev.get_batch_type() && current <= event_batch_window_in_seconds) return;
    // The age is shared out over the count: 60 seconds with a count of 3 is measured as 20. A
    // count of zero leaves it whole.
    if (auto count = ev.count_in_duration(); count != 0) current /= static_cast<double>(count);
    // The age can drop back (a larger count, the clock set back); the thresholds already passed
    // stay handled, or they would fire a second time for the same event.
    if (current <= last_duration) return;
    auto due = duration_node->get_actions_for_duration_range(last_duration, current);
    // Advanced before firing, so an exception in fire() does not make the next shake repeat this
    // range.
    last_duration = current;
    fire(due.entries);
}

void DurationTracker::finalize(const RuleServiceEvent& opening_event,
                               const RuleServiceEvent& closing_event) {
    if (!duration_node) return;
    auto log = rules_logger();
    using seconds = std::chrono::duration<double>;
    // The real length comes from the two timestamps and has no compensation taken off, unlike the
    // ages in shake().
    double real = std::chrono::duration_cast<seconds>(closing_event.GetZqapiTimestamp() -
                                                      opening_event.GetZqapiTimestamp())
                      .count();
    log->debug("Finalize with real duration: {}", real);
    if (auto count = closing_event.count_in_duration(); count != 0)
        real /= static_cast<double>(count);
    // Catches thresholds that no shake reached. If the last shake left 9 and the event really
    // lasted 20, the range from 9 to 20 is still handled here.
    if (real > last_duration) {
        auto missed = duration_node->get_actions_for_duration_range(last_duration, real);
        last_duration = real;
        fire(missed.entries);
    }
    // Period actions depend on the final length, so they are looked up only here, whether or not
    // thresholds fired earlier.
    auto period = duration_node->get_actions_for_duration_period(real);
    if (!period.entries.empty()) {
        log->info("Committing action(s) for duration period {}: {}", real,
                  describe(period.entries));
        fire(period.entries);
    }
}

void DurationTracker::fire(const std::vector<ActionEntry>& entries) {
    if (entries.empty() || !db_functions || !service_event_) return;
    // Entries may yield no actions for this event, in which case nothing is queued. Otherwise the
    // actions are moved into the write queue instead of being run here.
    auto actions = make_actions_actionable(db_functions->rule_actions(), service_event(), entries);
    if (actions.empty()) return;
    db_functions->add_to_db_write_queue(QueueAction(std::move(actions), db_functions));
}

}  // namespace kestrane::rules
