// Shaking stored duration trackers. The importer shakes every open tracked event of a recorder
// on every callback of that recorder, so one shake should cost little more than the range
// search in its sorted key list. This measures one shake of each of N stored trackers (each of
// a duration node with a few "lasts for at least" keys, events aged so that most shakes fire
// nothing, as between thresholds) beside a bare binary search over the same key lists.
//
// Usage: duration_shake_bench [trackers (10000)] [rounds (50)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "rules/duration_keys.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/event_functions.hpp"
#include "rules/models.hpp"
#include "rules/service_actions.hpp"

using namespace kestrane::rules;
namespace db = kestrane::framework::db;

namespace {

// Stands in for a stored event. Its answers are constants except for two fields that main sets:
// guid, fixed when the event is made, and age, raised before each round. Time therefore moves only
// as far as the benchmark pushes it, not with a clock.
struct BenchEvent : RuleServiceEvent {
    double age = 0;
    std::int64_t guid = 0;
    bool openingEvent() const override { return true; }
    std::optional<std::int64_t> eventTypeRowId() const override { return 6; }
    std::optional<std::int64_t> groupId() const override { return 1; }
    std::optional<std::int64_t> serverId() const override { return 1; }
    bool closeImmediately() const override { return false; }
    bool saveCalled() const override { return true; }
    bool createdNewEvent() const override { return true; }
    bool closedEvent() const override { return false; }
    std::optional<EventRow> db_event() const override { return std::nullopt; }
    std::optional<std::int64_t> serverDeviceGuid() const override { return guid; }
    db::DateTime GetZqapiTimestamp() const override { return {}; }
    db::DateTime eventReceivedTime() const override { return {}; }
    std::int64_t count_in_duration() const override { return 0; }
    // The event type is the same for all events, so guid alone keeps the keys apart: the first two
    // events give {0, 6} and {1, 6}.
    TrackerKey unique_key() const override { return {guid, 6}; }
    double estimated_duration() const override { return age; }
    bool is_camera_event() const override { return true; }
};

// Stores every tracker; queued items are counted and dropped (nothing is run here).
struct BenchFunctions : DatabaseEventFunctions, DecisionTreeSource, RuleActionSink, TrackerStore {
    // Filled only by add_to_shake_cache. main walks this list itself to shake the trackers.
    std::vector<std::shared_ptr<DurationTracker>> stored;
    // Not reset between setup and the timed rounds, so the printed figure covers both.
    long queued = 0;
    DecisionTreeSource& decision_trees() override { return *this; }
    // There is no tree to look up, because main builds each DurationNode directly.
    NodePtr get_decision_tree_cache() override { return nullptr; }
    RuleActionSink& rule_actions() override { return *this; }
    TrackerStore& trackers() override { return *this; }
    bool IsUserIdActive(std::int64_t) override { return true; }
    bool does_user_have_access_to_server(std::int64_t, std::int64_t) override { return true; }
    bool does_user_have_access_to_listening_server(std::int64_t, std::int64_t) override {
        return false;
    }
    void CreateEventInstanceEmail(std::int64_t, std::int64_t, const std::optional<std::string>&,
                                  std::int64_t, const WrappedEvent&) override {}
    void AddToEventBatchEmail(std::int64_t, std::int64_t, const std::optional<std::string>&,
                              std::int64_t, const WrappedEvent&) override {}
    void create_camera_alert(const EventRow&, std::int64_t) override {}
    void create_server_alert(const EventRow&, std::int64_t) override {}
    void add_to_db_write_queue(QueueAction) override { ++queued; }
    bool IsCameraActive(std::int64_t) override { return true; }
    // Appends without looking at the key, so a tracker handed over twice would be held, and
    // shaken, twice.
    void add_to_shake_cache(const TrackerKey&, std::shared_ptr<DurationTracker> t) override {
        stored.push_back(std::move(t));
    }
    // Always empty-handed, so nothing leaves `stored` during a run and each round shakes the same
    // list.
    std::shared_ptr<DurationTracker> pop_from_shake_cache(const TrackerKey&) override {
        return nullptr;
    }
    void add_shaking_disconnect(std::shared_ptr<DurationTracker>) override {}
    std::shared_ptr<DurationTracker> pop_disconnect_shakeable() override { return nullptr; }
    bool has_disconnect_shakeable() override { return false; }
};

// The steady clock never steps back, so a change of the system time can't distort a measurement.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int trackers = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 50;
    // The seed is fixed, so repeated runs of one build draw the same key lists and their times can
    // be compared.
    std::mt19937_64 rng(34);
    std::uniform_int_distribution<int> key_count(1, 8);
    std::uniform_int_distribution<std::int64_t> seconds(10, 3600);

    auto functions = std::make_shared<BenchFunctions>();
    std::vector<std::shared_ptr<BenchEvent>> events;
    std::vector<std::vector<std::int64_t>> key_lists;  // ascending seconds of each node
    auto action = std::make_shared<Action>();
    action->rule_id = 1;
    action->actionType_id = SEND_EMAIL_ACTION_TYPE_ID;
    action->prefetched_user_slug_ids = std::vector<std::int64_t>{5};
    for (int i = 0; i < trackers; ++i) {
        auto node = std::make_shared<DurationNode>(std::nullopt, std::weak_ptr<const Node>{});
        std::vector<std::int64_t> secs;
        for (int k = key_count(rng); k > 0; --k) secs.push_back(seconds(rng));
        // Sorting comes first because std::unique drops only neighbouring duplicates, and the bare
        // search below needs ascending keys. Draws of 40, 10, 40 become 10, 40, so a node may end
        // up with fewer keys than were drawn.
        std::sort(secs.begin(), secs.end());
        secs.erase(std::unique(secs.begin(), secs.end()), secs.end());
        for (auto s : secs) {
            auto key = encode_duration_operation_key(DurationOperation::LastsForAtLeast, s);
            node->set(
                key, std::make_shared<Leaf>(std::vector<ActionEntry>{ActionEntry{action, key, 0}}));
        }
        key_lists.push_back(secs);
        auto e = std::make_shared<BenchEvent>();
        e->guid = i;
        // GetActions gets no store; the tracker reaches `stored` only once it is called with
        // `functions`. The event object itself goes into `events`, not a copy, so the ageing loop
        // changes the very event the tracker was made from.
        auto tracker = node->GetActions(e).tracker();
        (*tracker)(functions);
        events.push_back(e);
    }
    std::printf("stored trackers: %zu\n", functions->stored.size());

    // Each round ages every event by a tenth of a second, as between two callbacks.
    double age = 11;
    long shakes = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        age += 0.1;
        // This pass lies inside the timed section, so each shake's figure includes one write of an
        // age.
        for (auto& e : events) e->age = age;
        for (auto& t : functions->stored) t->shake();
        shakes += static_cast<long>(functions->stored.size());
    }
    double shake_secs = seconds_since(t0);

    // The same ranges searched directly in the key lists.
    age = 11;
    double last = 0;
    long found = 0;
    // One lower bound per list, allocated before the clock restarts. Starting below zero makes the
    // first range take in everything up to the first `current`.
    std::vector<double> lasts(key_lists.size(), -11);
    t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        age += 0.1;
        // Runs from about 0.1 to 5.0 over the default 50 rounds. The smallest possible key is 10,
        // so no key is passed by then; that takes about 100 rounds.
        double current = age - 11;
        for (std::size_t i = 0; i < key_lists.size(); ++i) {
            const auto& keys = key_lists[i];
            // Both ends use upper_bound, so the range excludes the last value and includes the
            // current one, and no key is counted in two rounds. With keys 10 and 40, last 9.95 and
            // current 10.05, lo is at index 0 and hi at index 1: one key passed.
            auto lo = std::upper_bound(keys.begin(), keys.end(), lasts[i],
                                       [](double v, std::int64_t k) { return v < k; });
            auto hi = std::upper_bound(keys.begin(), keys.end(), current,
                                       [](double v, std::int64_t k) { return v < k; });
            // The sum is printed at the end, which keeps the searches from being optimised away as
            // unused work.
            found += hi - lo;
            lasts[i] = current;
        }
        last = current;
    }
    double search_secs = seconds_since(t0);

    // Half a million shakes in 0.05 s come to 100 ns each. The search time is divided by the same
    // count, which is right per search only while every tracker was stored; the first printed line
    // shows whether that holds.
    double shake_ns = shake_secs * 1e9 / static_cast<double>(shakes);
    double search_ns = search_secs * 1e9 / static_cast<double>(shakes);
    std::printf("shakes: %ld in %.3f s (%.1f ns each), fired items %ld\n", shakes, shake_secs,
                shake_ns, functions->queued);
    std::printf("bare binary search: %.3f s (%.1f ns each), keys passed %ld (age %.1f)\n",
                search_secs, search_ns, found, last);
    std::printf("ratio shake / search: %.1fx\n", shake_ns / search_ns);
    return 0;
}
