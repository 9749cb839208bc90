// The event batcher of one recorder connection: it stands between the connection's event
// factory and the recorder's database write queue. Events without a batch type go straight
// through; the others are held in short windows, one per unique key, so that a burst becomes
// one or two writes: a counting window turns repeated open/close pairs into one opening and one
// closing carrying the number of pairs, a replace-last window keeps only the newest event and
// the number of events it received. Times of windowed events are rounded to the event window.
//
// Not safe across threads: it is used only by the importer thread that polls the recorder
// sockets (handle_event inside callbacks, try_to_enqueue_batched_events between polls). Events
// leave it through the write queue, which is thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zqapi_events/event.hpp"

namespace kestrane::zqapi::events {

namespace db = kestrane::framework::db;
using zqapi::events::ZqapiEventKey;
using zqapi::events::ZqapiEventPtr;

// Quiet time after which a counting window closes: 2 x discover interval + 1 (11 s).
double NETWORK_ADJUSTED_WINDOW_DURATION_IN_SECONDS();
// Quiet time after which a replace-last window closes; also the window length (15 s).
double EVENT_WINDOW_DURATION_IN_SECONDS();
// Seconds between two flush passes (_KN_EVENT_FLUSH_INTERVAL, 0.05 to 60, default 3): a window
// that has closed waits for the next pass.
double FLUSH_PASS_INTERVAL_SECONDS();

// The content of one window.
class EventAccumulatorBase {
  public:
    virtual ~EventAccumulatorBase() = default;

    std::deque<ZqapiEventPtr> events;  // oldest first

    std::optional<db::DateTime> last_receive_time() const { return last_receive_time_; }
    // Keeps the later of the stored and the given time.
    void set_last_receive_time(db::DateTime t);
    const std::deque<ZqapiEventPtr>& iterator() const { return events; }

    virtual void accumulate_new_event(const ZqapiEventPtr& event);
    virtual bool is_time_to_close_window(db::DateTime now) const = 0;
    bool is_time_to_close_window() const { return is_time_to_close_window(zqapi::events::now()); }

  protected:
    // Whether more than `seconds` have passed between the last receipt and `now`.
    bool quiet_for(db::DateTime now, double seconds) const;

  private:
    std::optional<db::DateTime> last_receive_time_;
};

// Counting window. A closing that follows an opening which itself follows a closing folds
// the pair into that closing (its count + 1); a closing after a repeated opening drops the
// repeat and keeps the first opening; a lone closing counts 1.
class EventCountingAccumulator : public EventAccumulatorBase {
  public:
    void accumulate_new_event(const ZqapiEventPtr& event) override;
    bool is_time_to_close_window(db::DateTime now) const override;
    using EventAccumulatorBase::is_time_to_close_window;
};

// Replace-last window: holds only the newest event, whose count is the number of events the
// window received.
class EventReplaceAccumulator : public EventAccumulatorBase {
  public:
    void accumulate_new_event(const ZqapiEventPtr& event) override;
    bool is_time_to_close_window(db::DateTime now) const override;
    using EventAccumulatorBase::is_time_to_close_window;
};

// A new empty accumulator for a batch type (replace_last, count); nullptr for none.
std::unique_ptr<EventAccumulatorBase> ACCUMULATION_TYPE_TO_CLASS_MAP(
    zqapi::events::EventBatchType type);

class EventBatcher {
  public:
    // The factory is the connection's; the batcher does not use it. The queue must outlive the
    // batcher.
    EventBatcher(std::shared_ptr<zqapi::events::EventCreator> event_factory, std::int64_t server_id,
                 zqapi::events::ZqapiEventQueue& db_write_queue_manager);
    EventBatcher(const EventBatcher&) = delete;
    EventBatcher& operator=(const EventBatcher&) = delete;

    // Gathers the event again and queues it at once, or files it in its window. Errors of the
    // event and of the queue propagate.
    void handle_event(const ZqapiEventPtr& event);
    // At most once every 3 s (wall clock): releases the early openings of counting windows and
    // flushes the windows that have gone quiet. Always true.
    bool try_to_enqueue_batched_events();
    // Queues every window now, whatever its age (the connection ends or the importer stops),
    // so that nothing received is left behind in memory.
    void flush_all();

    std::int64_t server_id() const { return server_id_; }
    double event_window_duration_in_seconds() const { return window_seconds_; }
    // The number of windows held (for tests and the host's reports).
    std::size_t window_count() const;
    // Whether any window is held: a batcher without one has nothing for a flush pass to do.
    bool holds_windows() const { return !event_accumulators_.empty(); }

    // Internal steps.
    void handle_accumulative_event(const ZqapiEventPtr& event);
    db::DateTime get_event_throttled_open_time(const ZqapiEventPtr& event) const;
    void enqueue_event(const ZqapiEventPtr& event);
    // Queues the window's events (an opening rounded down, a closing rounded up; a newest
    // opening behind other events goes last, rounded up).
    void flush_event_accumulator(EventAccumulatorBase& accumulator);

  private:
    struct Window {
        db::DateTime start;
        std::unique_ptr<EventAccumulatorBase> accumulator;
    };
    struct KeyWindows {
        ZqapiEventKey key;
        std::list<Window> windows;  // insertion order
    };
    using KeyList = std::list<KeyWindows>;

    KeyList::iterator windows_for(const ZqapiEventKey& key);
    // An empty accumulator of the batch type's class, stored under the key and the start.
    std::list<Window>::iterator create_new_window(std::list<Window>& windows, db::DateTime start,
                                                  zqapi::events::EventBatchType type);

    std::shared_ptr<zqapi::events::EventCreator> event_factory_;
    std::int64_t server_id_;
    zqapi::events::ZqapiEventQueue& queue_;
    KeyList event_accumulators_;  // insertion order
    std::map<ZqapiEventKey, KeyList::iterator> index_;
    double window_seconds_;
    db::DateTime last_attempt_to_enqueue_;
};

}  // namespace kestrane::zqapi::events
