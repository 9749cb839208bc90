#include "zqapi_events/batcher/event_batcher.hpp"

#include <chrono>
#include <stdexcept>

#include "rules/event_functions.hpp"
#include "settings/environment.hpp"

namespace kestrane::zqapi::events {

using zqapi::events::EventBatchType;

namespace {

double seconds_between(db::DateTime from, db::DateTime to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

double NETWORK_ADJUSTED_WINDOW_DURATION_IN_SECONDS() {
    static const double v = 2.0 * static_cast<double>(rules::DISCOVER_INTERVAL_IN_SECONDS()) + 1.0;
    return v;
}

double EVENT_WINDOW_DURATION_IN_SECONDS() {
    return static_cast<double>(zqapi::events::EVENT_WINDOW_DURATION_SECONDS());
}

double FLUSH_PASS_INTERVAL_SECONDS() {
    static const double v = [] {
        const double s = settings::env_double("_KN_EVENT_FLUSH_INTERVAL", 3.0);
        return s >= 0.05 && s <= 60 ? s : 3.0;
    }();
    return v;
}

// ------------------------------------------------------------------ accumulators

void EventAccumulatorBase::set_last_receive_time(db::DateTime t) {
    if (!last_receive_time_ || t > *last_receive_time_) last_receive_time_ = t;
}

void EventAccumulatorBase::accumulate_new_event(const ZqapiEventPtr&) {
    throw std::logic_error("Need to implement accumulation logic");
}

bool EventAccumulatorBase::quiet_for(db::DateTime now, double seconds) const {
    if (!last_receive_time_) return true;
    return seconds_between(*last_receive_time_, now) > seconds;
}

void EventCountingAccumulator::accumulate_new_event(const ZqapiEventPtr& event) {
    set_last_receive_time(event->eventReceivedTime());
    if (!event->openingEvent() && events.size() >= 2 && events.back()->openingEvent()) {
        // The newest held opening and this closing make one more pair. Only a closing before
        // that opening carries the pairs so far; an opening there is the window's first
        // opening, which must still be written, so only the repeated opening goes.
        events.pop_back();
        if (!events.back()->openingEvent()) {
            event->set_count_in_duration(events.back()->count_in_duration() + 1);
            events.pop_back();
        }
    }
    if (!event->openingEvent() && event->count_in_duration() == 0) event->set_count_in_duration(1);
    events.push_back(event);
}

bool EventCountingAccumulator::is_time_to_close_window(db::DateTime now) const {
    return quiet_for(now, NETWORK_ADJUSTED_WINDOW_DURATION_IN_SECONDS());
}

void EventReplaceAccumulator::accumulate_new_event(const ZqapiEventPtr& event) {
    set_last_receive_time(event->eventReceivedTime());
    if (!events.empty()) {
        event->set_count_in_duration(events.back()->count_in_duration() + 1);
        events.clear();
    }
    if (event->count_in_duration() < 1) event->set_count_in_duration(1);
    events.push_back(event);
}

bool EventReplaceAccumulator::is_time_to_close_window(db::DateTime now) const {
    return quiet_for(now, EVENT_WINDOW_DURATION_IN_SECONDS());
}

std::unique_ptr<EventAccumulatorBase> ACCUMULATION_TYPE_TO_CLASS_MAP(EventBatchType type) {
    switch (type) {
        case EventBatchType::replace_last:
            return std::make_unique<EventReplaceAccumulator>();
        case EventBatchType::count:
            return std::make_unique<EventCountingAccumulator>();
        case EventBatchType::none:
            break;
    }
    return nullptr;
}

// ------------------------------------------------------------------ batcher

EventBatcher::EventBatcher(std::shared_ptr<zqapi::events::EventCreator> event_factory,
                           std::int64_t server_id,
                           zqapi::events::ZqapiEventQueue& db_write_queue_manager)
    : event_factory_(std::move(event_factory)),
      server_id_(server_id),
      queue_(db_write_queue_manager),
      window_seconds_(EVENT_WINDOW_DURATION_IN_SECONDS()),
      last_attempt_to_enqueue_(zqapi::events::now()) {}

std::size_t EventBatcher::window_count() const {
    std::size_t n = 0;
    for (const auto& k : event_accumulators_) n += k.windows.size();
    return n;
}

void EventBatcher::handle_event(const ZqapiEventPtr& event) {
    // The callback step has run; from here on the event may outlive the callback.
    event->forget_callback_data();
    event->gather_info_for_identifier();
    auto type = event->batch_type();
    if (type && type != EventBatchType::none)
        handle_accumulative_event(event);
    else
        enqueue_event(event);
}

db::DateTime EventBatcher::get_event_throttled_open_time(const ZqapiEventPtr& event) const {
    return zqapi::events::floor_to_window(event->GetZqapiTimestamp(),
                                          static_cast<std::int64_t>(window_seconds_));
}

EventBatcher::KeyList::iterator EventBatcher::windows_for(const ZqapiEventKey& key) {
    if (auto it = index_.find(key); it != index_.end()) return it->second;
    event_accumulators_.push_back(KeyWindows{key, {}});
    auto it = std::prev(event_accumulators_.end());
    index_.emplace(key, it);
    return it;
}

void EventBatcher::handle_accumulative_event(const ZqapiEventPtr& event) {
    const db::DateTime start = get_event_throttled_open_time(event);
    auto key_it = windows_for(event->event_key());
    auto& windows = key_it->windows;
    auto window = windows.begin();
    while (window != windows.end() && window->start != start) ++window;
    if (window == windows.end()) {
        while (!windows.empty()) {
            flush_event_accumulator(*windows.front().accumulator);
            windows.pop_front();
        }
        window = create_new_window(windows, start, *event->batch_type());
        if (event->openingEvent()) event->round_timestamp();
    }
    window->accumulator->accumulate_new_event(event);
}

std::list<EventBatcher::Window>::iterator EventBatcher::create_new_window(
    std::list<Window>& windows, db::DateTime start, EventBatchType type) {
    windows.push_back(Window{start, ACCUMULATION_TYPE_TO_CLASS_MAP(type)});
    return std::prev(windows.end());
}

void EventBatcher::enqueue_event(const ZqapiEventPtr& event) {
    queue_.add_event_to_queue(server_id_, event);
}

void EventBatcher::flush_event_accumulator(EventAccumulatorBase& accumulator) {
    ZqapiEventPtr aside;
    if (accumulator.events.size() > 1 && accumulator.events.back()->openingEvent()) {
        aside = accumulator.events.back();
        accumulator.events.pop_back();
    }
    while (!accumulator.events.empty()) {
        ZqapiEventPtr e = accumulator.events.front();
        accumulator.events.pop_front();
        e->round_timestamp(!e->openingEvent());
        enqueue_event(e);
    }
    if (aside) {
        aside->round_timestamp(true);
        enqueue_event(aside);
    }
}

bool EventBatcher::try_to_enqueue_batched_events() {
    const db::DateTime now = zqapi::events::now();
    if (seconds_between(last_attempt_to_enqueue_, now) < FLUSH_PASS_INTERVAL_SECONDS()) return true;
    last_attempt_to_enqueue_ = now;

    // Snapshots of the keys and of each key's windows, taken before the pass changes them.
    std::vector<KeyList::iterator> keys;
    for (auto it = event_accumulators_.begin(); it != event_accumulators_.end(); ++it)
        keys.push_back(it);
    for (auto key_it : keys) {
        auto& windows = key_it->windows;
        std::vector<std::list<Window>::iterator> snapshot;
        for (auto w = windows.begin(); w != windows.end(); ++w) snapshot.push_back(w);
        for (auto w : snapshot) {
            EventAccumulatorBase& acc = *w->accumulator;
            if (!acc.is_time_to_close_window(now)) {
                const bool counting = dynamic_cast<EventCountingAccumulator*>(&acc) != nullptr;
                if (counting && !acc.events.empty() && acc.events.front()->openingEvent()) {
                    ZqapiEventPtr opening = acc.events.front();
                    acc.events.pop_front();
                    opening->round_timestamp();
                    enqueue_event(opening);
                }
            } else {
                flush_event_accumulator(acc);
                windows.erase(w);
            }
        }
    }
    for (auto it = event_accumulators_.begin(); it != event_accumulators_.end();) {
        if (it->windows.empty()) {
            index_.erase(it->key);
            it = event_accumulators_.erase(it);
        } else {
            ++it;
        }
    }
    return true;
}

void EventBatcher::flush_all() {
    while (!event_accumulators_.empty()) {
        auto& windows = event_accumulators_.front().windows;
        while (!windows.empty()) {
            flush_event_accumulator(*windows.front().accumulator);
            windows.pop_front();
        }
        index_.erase(event_accumulators_.front().key);
        event_accumulators_.pop_front();
    }
}

}  // namespace kestrane::zqapi::events
