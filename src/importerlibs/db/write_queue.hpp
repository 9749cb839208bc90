// The importer's database write queue: a small pool of write threads that run the database work
// of the recorder servers away from the polling thread. Every server is bound to one write
// thread (server id modulo the pool size) for the life of the pool, and that thread runs the
// server's work items one after the other in the order they were queued, so one recorder's
// rows, statuses and rule actions reach the database in arrival order.
//
// Two kinds of item: a recorder event (QueueEvent: its save, then its rule actions) and plain
// work (QueueAction: callables with keyword arguments).
//
// DBWriteWrapper and its queues are safe across threads: any thread may queue, one write thread
// alone takes from each queue. An item belongs to the pool once queued and must not be touched
// by the producer afterwards. Neither the pool nor the items are copyable.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/retry.hpp"
#include "framework/db/connection.hpp"
#include "messaging/process_queues.hpp"
#include "rules/event_functions.hpp"
#include "utils/logging.hpp"

namespace kestrane::importerlibs {

namespace db = kestrane::framework::db;

class GatheredServerEventRows;

// The write queue's settings, read from the environment once per process:
// _KN_DB_THREAD_POOL_SIZE (1; a value below 1 counts as 1), _KN_DB_WRITE_BATCH_SIZE (5; below 1
// counts as 1), _KN_ENABLE_EVENTQUEUE_BATCHING (transaction mode, on when not 0),
// _KN_VERBOSE_QUEUE_LOGGING (on when not 0), _KN_MIN_EXECUTION_TIME_TO_LOG (0.1 s) and
// _KN_TIME_BETWEEN_QUEUE_EVENT_STATS (300 s).
struct WriteQueueSettings {
    // Write threads, each with its own database connection. A recorder's items stay on one
    // thread, so its rows keep their order; the rows of different recorders are written side by
    // side, which one connection alone does not keep up with at fleet size. Below 1: one on
    // SQLite, kDefaultPoolSize on the other engines.
    static constexpr int kDefaultPoolSize = 4;
    int pool_size = 1;
    int batch_size = 5;
    bool transaction_mode = false;
    bool verbose = false;
    double min_execution_time_to_log = 0.1;
    double time_between_stats = 300;
};
const WriteQueueSettings& write_queue_settings_from_environment();

// Seconds as real numbers: the wall clock, and the CPU time of the calling thread.
double wall_time_now();
double thread_cpu_time_now();

// The qualified, readable name of an object's dynamic type.
std::string type_name_of(const std::type_info& type);

// The keyword arguments a plain work item hands each of its callables: the recorder's database
// functions when given, and plain values (for example {"values": {"importer_id": 1}}).
struct ActionArguments {
    std::shared_ptr<rules::DatabaseEventFunctions> db_functions;
    nlohmann::json values = nlohmann::json::object();
    // "db_functions=<set>, key=value, ..." for log lines.
    std::string str() const;
};

// One callable of an item, under the name its statistics and log lines use.
struct WriteCallable {
    std::string name;
    std::function<void()> call;
};

// The base of both kinds of item. The times are wall-clock seconds; enter times are stamped only
// in verbose mode.
class QueueItem {
  public:
    QueueItem() = default;
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;
    virtual ~QueueItem() = default;

    // The item's text form for log lines.
    virtual std::string str() const { return base_str(); }

    utils::Logger logger;  // set by the pool when queued
    bool verbose = false;  // set by the pool when queued
    std::optional<double> enter_queue_time;
    std::optional<double> enter_queue_thread_time;
    std::optional<double> exit_queue_time;
    std::optional<double> done_processing_time;
    std::vector<WriteCallable> callable_actions;

  protected:
    // "Time in Queue: ..." and "Total Queue Processing time: ..." where their times are set.
    std::string base_str() const;
    // A callable that calls `fn`, logging "Calling action with args" first in verbose mode.
    WriteCallable wrap(std::string name, std::string action_text, std::string args_text,
                       std::function<void()> fn);
};
using QueueItemPtr = std::shared_ptr<QueueItem>;

// What the write queue needs of a recorder event: its save, its text form, its receive times
// and rule actions, and the recorder's database functions the actions are run with.
class WriteQueueEvent {
  public:
    virtual ~WriteQueueEvent() = default;
    virtual void save() = 0;
    // The event's class name, which names its save in statistics ("<class>.save").
    virtual std::string class_name() const = 0;
    virtual std::string str() const = 0;
    // When the event was received (wall clock), and the receiving thread's CPU clock then.
    virtual std::optional<double> received_wall_time() const = 0;
    virtual std::optional<double> received_thread_clock() const = 0;
    virtual std::vector<rules::RuleActionPtr> rule_actions() const = 0;
    virtual std::shared_ptr<rules::DatabaseEventFunctions> databaseEventFunctions() const = 0;
};

// One recorder event: its save first, then each rule action with db_functions.
class QueueEvent : public QueueItem {
  public:
    explicit QueueEvent(std::shared_ptr<WriteQueueEvent> event);
    std::string str() const override;

    std::shared_ptr<WriteQueueEvent> event;
    std::optional<double> eventReceivedTime;
    std::optional<double> eventReceivedTimeThreadClock;
    std::vector<rules::RuleActionPtr> actions;
    std::string event_type;
};

// Plain work: each callable is called with the same keyword arguments, in list order.
class QueueAction : public QueueItem {
  public:
    struct Action {
        std::string name;  // qualified name of the callable or of its type
        std::function<void(const ActionArguments&)> fn;
    };
    QueueAction(std::vector<Action> callables, ActionArguments kwargs);
    // The rules engine's item: its actions with its database functions.
    explicit QueueAction(const rules::QueueAction& rule_item);
    std::string str() const override;

    std::vector<std::string> action_types;
    ActionArguments kwargs;
};

// Timing figures of one action name in one write thread (verbose mode), in seconds.
struct ActionStats {
    std::int64_t count = 0;
    double total_time = 0;
    double longest_time = 0;
    double average_time = 0;
    double wall_clock_longest_time = 0;
    double wall_clock_total_time = 0;
    double wall_clock_average_time = 0;
    double average_queries = 0;
    std::int64_t total_queries = 0;
    std::int64_t max_queries = 0;
    double total_query_time = 0;
    double longest_query = 0;
    double average_query_time = 0;
    // Adds one run: its CPU and elapsed times (rounded to 4 decimals by the caller), its
    // statement count, the summed and the longest statement time.
    void add(double cpu, double wall, std::int64_t queries, double query_time, double longest);
    nlohmann::json to_json() const;
};

// Runs one callable with the runtime's retries (none inside a transaction); raises when it fails
// for good.
using ItemRunner = std::function<void(const std::function<void()>&)>;

class HandleWritesThread {
  public:
    using Queue = messaging::MeasuredQueue<QueueItemPtr>;
    static constexpr const char* NAME = "HandleWritesThread";
    // Whether the calling thread is a write thread (what it runs is given up only when its pool
    // stops, not when the process is asked to stop).
    static bool on_write_thread();

    // `run` runs each callable (RunDatabaseQuery with the pool's stop test); `database` is the
    // database whose transaction groups items in transaction mode.
    HandleWritesThread(std::shared_ptr<Queue> queue, utils::Logger logger,
                       std::function<bool()> stop_test, WriteQueueSettings settings, ItemRunner run,
                       db::Database& database);
    HandleWritesThread(const HandleWritesThread&) = delete;
    HandleWritesThread& operator=(const HandleWritesThread&) = delete;
    // Sets the stop event and waits for the thread to end.
    ~HandleWritesThread();

    void start();
    void set_stop();
    // Waits up to `seconds` for the thread to end; true when it has.
    bool wait_for_end(double seconds);
    bool is_alive() const;
    // The thread's identifier as log lines give it.
    std::string ident() const;
    const std::shared_ptr<Queue>& queue() const { return queue_; }

    // The most items a write thread outside transaction mode takes at once (or the batch size
    // when larger): the server event rows of the events among them that have no rule actions go
    // in together (see GatheredServerEventRows), and the status of each of their servers is
    // written once after them, before any other item of the group runs. Transaction mode writes
    // each row as its item runs.
    static constexpr int kGroupLimit = 100;

    // Runs one item; the first callable that fails raises and the rest are not run. With `rows`,
    // the server event rows its save makes are gathered there instead of written.
    void save_item(QueueItem& item, GatheredServerEventRows* rows = nullptr);
    // Runs a group outside transaction mode, each item logged and dropped when it fails. The
    // gathered rows of a group are stored together; when their write fails for good (logged
    // once), none of them is stored and every item that had made or changed one of them is saved
    // again alone, so that each row is stored once.
    void save_group(const std::vector<QueueItemPtr>& items);
    // Runs a group in one transaction, giving each callable a single attempt; the first failure
    // rolls the transaction back at once, then each item runs again alone with the usual retries,
    // the items that fail by themselves being logged and dropped.
    void save_batch(const std::vector<QueueItemPtr>& items);
    // Runs one item, logging ("HandleWritesThread", the item, the failure) and dropping it when
    // it fails. True when it ran to its end.
    bool save_item_logged(QueueItem& item, GatheredServerEventRows* rows = nullptr);
    // Whether the item's rows may wait for the group's write: an event without rule actions.
    static bool gathers_rows(const QueueItem& item);

    // The statistics by action name (verbose mode); read them only once the thread has ended.
    const std::map<std::string, ActionStats>& action_stats() const { return stats_; }
    void log_statistics_summary();

  private:
    void run();
    int group_limit() const;
    // An item saved with its rows gathered, and the group's change count before and after it.
    struct Gathered {
        QueueItem* item;
        std::size_t before, after;
    };
    // Writes the gathered rows of `waiting` (with the runner's retries), then the work that
    // follows them; false when the rows were given up (logged once) and their items saved again
    // alone. `waiting` is empty afterwards.
    bool write_gathered(GatheredServerEventRows& rows, std::vector<Gathered>& waiting);
    void record(const std::string& action, double cpu, double wall,
                const std::vector<db::LoggedStatement>& statements);

    std::shared_ptr<Queue> queue_;
    utils::Logger logger_;
    std::function<bool()> stop_test_;
    WriteQueueSettings settings_;
    ItemRunner run_;
    db::Database& database_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> alive_{false};
    mutable std::mutex end_lock_;
    std::condition_variable ended_;
    std::thread thread_;
    std::map<std::string, ActionStats> stats_;
    double start_wall_time_;
    std::chrono::steady_clock::time_point created_;
    double cpu_in_actions_ = 0, wall_in_actions_ = 0, time_in_queries_ = 0;
};

struct WriteQueueOptions {
    std::optional<WriteQueueSettings> settings;  // empty: from the environment
    db::Database* database = nullptr;            // empty: the default database
    database::RetryPolicy retry;                 // the retries of every callable
};

class DBWriteWrapper {
  public:
    static constexpr const char* NAME = "DBWriteWrapper";

    // An empty pool that is not stopping and has no threads yet.
    explicit DBWriteWrapper(utils::Logger logger, WriteQueueOptions options = {});
    DBWriteWrapper(const DBWriteWrapper&) = delete;
    DBWriteWrapper& operator=(const DBWriteWrapper&) = delete;
    // Stops the threads (when Start ran and Stop did not) and waits until each has ended.
    ~DBWriteWrapper();

    // Makes and starts the write threads; before the first server is bound.
    void Start();
    // Binds the server to its thread's queue when it has none; always true.
    bool make_queue_for_server(std::int64_t server_id);
    // Binds the server if needed and appends the item to its queue; never waits on the
    // database. Raises std::logic_error before Start.
    void add_to_queue(std::int64_t server_id, QueueItemPtr item);
    // Logs each queue's size, with a warning for a queue above 1000 items.
    void log_queue_status() const;
    // The sum of the queue sizes divided by the number of threads, rounded down.
    std::size_t average_queue_size() const;
    // The items waiting in all queues together.
    std::size_t total_queue_size() const;
    // True when every write thread still runs.
    bool is_alive() const;
    // Replaces every dead write thread by a new one on the same queue; returns how many. Does
    // nothing once Stop has begun.
    std::size_t restart_dead_threads();
    // True until Stop has begun.
    bool isNotStopping() const { return !stopping_.load(); }
    // Waits up to `seconds` until every item queued before the call has been handled (each
    // thread has reached a mark put behind them); true when all were. Logs how many queued items
    // were still waiting when the time ran out. For an orderly stop, before Stop.
    bool wait_until_written(double seconds);
    // Sets the stopping flag, then stops each thread in creation order, waiting up to 2.0 s each.
    void Stop();

    const WriteQueueSettings& settings() const { return settings_; }
    std::size_t thread_count() const;
    // The position of the thread a server is bound to (nothing when not bound).
    std::optional<std::size_t> thread_of_server(std::int64_t server_id) const;

    // The lock every pool of the process shares.
    static std::recursive_mutex& shared_lock();

  private:
    std::shared_ptr<HandleWritesThread::Queue> bind_locked(std::int64_t server_id);
    std::unique_ptr<HandleWritesThread> make_thread(
        std::shared_ptr<HandleWritesThread::Queue> queue);

    utils::Logger logger_;
    WriteQueueSettings settings_;
    db::Database* database_;
    database::RetryPolicy retry_;
    std::vector<std::unique_ptr<HandleWritesThread>> threads_;
    std::map<std::int64_t, std::size_t> server_to_thread_;
    std::atomic<bool> stopping_{false};
    bool stopped_ = false;
};

}  // namespace kestrane::importerlibs
