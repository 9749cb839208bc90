/*
 * Runs queued database writes on a pool of threads, each thread taking items from a queue of its
 * own. DBWriteWrapper ties a server id to one thread, so the items of one server stay in the order
 * they were queued; Start must run before anything is queued. A QueueEvent or QueueAction turns
 * its work into a list of named callables, and HandleWritesThread passes each through the
 * ItemRunner, which goes to database::RunDatabaseQuery with the wrapper's stop test and retry
 * settings. Depending on the settings, a thread writes what it took as one transaction, or item by
 * item with the rows of plain events gathered and flushed together. An item that fails for good is
 * logged and dropped, and the thread goes on with the next.
 */
#include "importerlibs/db/write_queue.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "importerlibs/event_cache.hpp"
#include "importerlibs/runner.hpp"
#include "settings/environment.hpp"

namespace kestrane::importerlibs {

namespace {

// Scales, rounds half away from zero and scales back: round_to(1.23456, 4) rounds 12345.6 to 12346
// and gives 1.2346.
double round_to(double v, int decimals) {
    double f = std::pow(10.0, decimals);
    return std::round(v * f) / f;
}

std::string seconds_text(double v) {
    return fmt::format("{}", v);
}

std::string thread_id_text(const std::thread::id& id) {
    std::ostringstream os;
    os << id;
    return os.str();
}

}  // namespace

// The environment is read once, on the first call; later changes to the variables have no effect
// in this process. Both sizes are raised to at least 1, so a pool size of 0 or -2 in the
// environment becomes 1.
const WriteQueueSettings& write_queue_settings_from_environment() {
    static const WriteQueueSettings s = [] {
        WriteQueueSettings w;
        // One write thread unless set: a recorder's configuration and its maps are not yet
        // ordered across several threads (0 would let the database's engine choose).
        w.pool_size =
            static_cast<int>(std::max(1LL, settings::env_int("_KN_DB_THREAD_POOL_SIZE", 1)));
        w.batch_size =
            static_cast<int>(std::max(1LL, settings::env_int("_KN_DB_WRITE_BATCH_SIZE", 5)));
        w.transaction_mode = settings::env_int("_KN_ENABLE_EVENTQUEUE_BATCHING", 0) != 0;
        w.verbose = settings::env_int("_KN_VERBOSE_QUEUE_LOGGING", 0) != 0;
        w.min_execution_time_to_log = settings::env_double("_KN_MIN_EXECUTION_TIME_TO_LOG", 0.1);
        w.time_between_stats =
            static_cast<double>(settings::env_int("_KN_TIME_BETWEEN_QUEUE_EVENT_STATS", 300));
        return w;
    }();
    return s;
}

// Seconds since the epoch from the system clock, so the value can be set against an event's
// received wall time. It can jump when the clock is set, which is why action timings use
// steady_clock instead.
double wall_time_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Counts the CPU time of the calling thread alone. A difference means something only between two
// readings taken on the same thread, as save_item does around a callable.
double thread_cpu_time_now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string type_name_of(const std::type_info& type) {
    int status = 0;
    // The demangler allocates the buffer with malloc, so it is released with free below. On
    // failure the pointer is null, which free accepts, and the raw type name is returned instead.
    char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && name ? name : type.name();
    std::free(name);
    return out;
}

// ---- items ----

std::string ActionArguments::str() const {
    // The database functions have no text form, so a fixed placeholder stands for them. With them
    // set and values {"a": 1, "b": "x"} the result is: db_functions=<DatabaseEventFunctions>, a=1,
    // b="x".
    std::string out;
    if (db_functions) out = "db_functions=<DatabaseEventFunctions>";
    for (const auto& [k, v] : values.items()) {
        if (!out.empty()) out += ", ";
        out += k + "=" + v.dump();
    }
    return out;
}

// Each part appears only when both of its times are set. add_to_queue sets enter_queue_time in
// verbose mode alone, so without it this text is empty.
std::string QueueItem::base_str() const {
    std::string out;
    if (exit_queue_time && enter_queue_time)
        out += "Time in Queue: " + seconds_text(*exit_queue_time - *enter_queue_time) + "\n";
    if (done_processing_time && enter_queue_time)
        out += "Total Queue Processing time: " +
               seconds_text(*done_processing_time - *enter_queue_time);
    return out;
}

WriteCallable QueueItem::wrap(std::string name, std::string action_text, std::string args_text,
                              std::function<void()> fn) {
    // The callable keeps a pointer to its item, so the item must stay at the same address and
    // outlive the call. In return, logger and verbose are read when the call runs, and
    // add_to_queue can set them after construction.
    return {std::move(name), [this, action_text = std::move(action_text),
                              args_text = std::move(args_text), fn = std::move(fn)] {
                if (verbose)
                    utils::info(logger, "Calling action with args", fmt::arg("action", action_text),
                                fmt::arg("args", args_text));
                fn();
            }};
}

QueueEvent::QueueEvent(std::shared_ptr<WriteQueueEvent> e) : event(std::move(e)) {
    eventReceivedTime = event->received_wall_time();
    eventReceivedTimeThreadClock = event->received_thread_clock();
    actions = event->rule_actions();
    event_type = event->str();
    // The save comes first because the callables run in list order and the rule actions expect the
    // event's row to be there. gathers_rows relies on this too: an event with a single callable
    // has nothing but its save.
    callable_actions.push_back({event->class_name() + ".save", [ev = event] { ev->save(); }});
    auto dbf = event->databaseEventFunctions();
    for (const auto& action : actions) {
        std::string type = type_name_of(typeid(*action));
        callable_actions.push_back(wrap(type, type, "db_functions=<DatabaseEventFunctions>",
                                        [action, dbf] { (*action)(dbf); }));
    }
}

// Builds on whichever times are set so far, so the same item gives a longer text after processing
// than on entering the queue. The receive times come from the event itself, the others from
// add_to_queue and save_item.
std::string QueueEvent::str() const {
    std::string out = "Event type: " + event_type + " \n" + "Event actions: ";
    for (const auto& a : actions) out += "\n\t" + type_name_of(typeid(*a));
    out += base_str() + "\n";
    bool wrote = false;
    if (enter_queue_time && eventReceivedTime) {
        out += "wall rec -> enq time: " + seconds_text(*enter_queue_time - *eventReceivedTime) +
               "\n" + "thread rec -> enq time: ";
        if (enter_queue_thread_time && eventReceivedTimeThreadClock)
            out += seconds_text(*enter_queue_thread_time - *eventReceivedTimeThreadClock);
        wrote = true;
    }
    if (done_processing_time && eventReceivedTime) {
        if (wrote) out += "\n";
        out += "rec -> exec: " + seconds_text(*done_processing_time - *eventReceivedTime);
    }
    return out;
}

QueueAction::QueueAction(std::vector<Action> callables, ActionArguments args)
    : kwargs(std::move(args)) {
    for (auto& c : callables) {
        action_types.push_back(c.name);
        // The argument text is made now and shows kwargs as they are at construction, while the
        // call itself passes the item's own kwargs by reference. The name is copied before c.fn is
        // moved out.
        callable_actions.push_back(
            wrap(c.name, c.name, kwargs.str(), [this, fn = std::move(c.fn)] { fn(kwargs); }));
    }
}

namespace {
// Adapts each rule action to the Action form by passing it the db_functions of the arguments. The
// type name is taken from the dereferenced action, for use in logs and as the key of the
// statistics.
std::vector<QueueAction::Action> rule_item_actions(const rules::QueueAction& rule_item) {
    std::vector<QueueAction::Action> out;
    for (const auto& a : rule_item.actions())
        out.push_back({type_name_of(typeid(*a)),
                       [a](const ActionArguments& args) { (*a)(args.db_functions); }});
    return out;
}
}  // namespace

QueueAction::QueueAction(const rules::QueueAction& rule_item)
    : QueueAction(rule_item_actions(rule_item), ActionArguments{rule_item.db_functions(), {}}) {}

std::string QueueAction::str() const {
    std::string out = "Actions: \n";
    for (const auto& t : action_types) out += "\t" + t + "\n";
    return out + base_str();
}

void ActionStats::add(double cpu, double wall, std::int64_t queries, double query_time,
                      double longest) {
    // Must come first, because the averages below divide by count; after this line it is at least
    // 1.
    ++count;
    total_time = round_to(total_time + cpu, 4);
    longest_time = std::max(longest_time, cpu);
    average_time = round_to(total_time / static_cast<double>(count), 4);
    wall_clock_longest_time = std::max(wall_clock_longest_time, wall);
    wall_clock_total_time = round_to(wall_clock_total_time + wall, 4);
    wall_clock_average_time = round_to(wall_clock_total_time / static_cast<double>(count), 4);
    total_queries += queries;
    average_queries = static_cast<double>(total_queries) / static_cast<double>(count);
    max_queries = std::max(max_queries, queries);
    total_query_time = round_to(total_query_time + query_time, 4);
    longest_query = std::max(longest_query, longest);
    // Many actions may run without a statement, so this division needs its own guard against zero.
    if (total_queries > 0)
        average_query_time = total_query_time / static_cast<double>(total_queries);
}

nlohmann::json ActionStats::to_json() const {
    return {{"count", count},
            {"total_time", total_time},
            {"longest_time", longest_time},
            {"average_time", average_time},
            {"wall_clock_longest_time", wall_clock_longest_time},
            {"wall_clock_total_time", wall_clock_total_time},
            {"wall_clock_average_time", wall_clock_average_time},
            {"average_queries", average_queries},
            {"total_queries", total_queries},
            {"max_queries", max_queries},
            {"total_query_time", total_query_time},
            {"longest_query", longest_query},
            {"average_query_time", average_query_time}};
}

// ---- write thread ----

HandleWritesThread::HandleWritesThread(std::shared_ptr<Queue> queue, utils::Logger logger,
                                       std::function<bool()> stop_test, WriteQueueSettings settings,
                                       ItemRunner run, db::Database& database)
    : queue_(std::move(queue)),
      logger_(std::move(logger)),
      stop_test_(std::move(stop_test)),
      settings_(settings),
      run_(std::move(run)),
      database_(database),
      start_wall_time_(wall_time_now()),
      created_(std::chrono::steady_clock::now()) {}

// Blocks until the thread has ended, however long its current write takes. Without the join,
// destroying a running std::thread would terminate the process.
HandleWritesThread::~HandleWritesThread() {
    set_stop();
    if (thread_.joinable()) thread_.join();
}

void HandleWritesThread::start() {
    // Set before the thread exists, so that restart_dead_threads cannot take a thread that has not
    // yet begun for a dead one.
    alive_ = true;
    thread_ = std::thread([this] {
        // Linux allows 15 characters and a terminating null for a thread name; this one uses all
        // 15, and a longer one would be refused.
        pthread_setname_np(pthread_self(), "HandleWritesThr");
        run();
        {
            // The flag changes under the lock that wait_for_end holds while it tests it. Otherwise
            // the change and its notify could fall between that test and the wait, and the waiter
            // would sleep until its timeout.
            std::lock_guard<std::mutex> lk(end_lock_);
            alive_ = false;
        }
        ended_.notify_all();
    });
}

// Only raises a flag that run() tests between groups. The group in hand is still worked on, and
// items left in the queue stay there.
void HandleWritesThread::set_stop() {
    stop_ = true;
}

// Returns true as soon as the thread has ended and false when the time runs out; a thread that is
// late keeps running.
bool HandleWritesThread::wait_for_end(double seconds) {
    std::unique_lock<std::mutex> lk(end_lock_);
    return ended_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return !alive_; });
}

bool HandleWritesThread::is_alive() const {
    return alive_;
}

std::string HandleWritesThread::ident() const {
    return thread_id_text(thread_.get_id());
}

namespace {
// Each thread has its own copy, set by run() on entry, so on_write_thread() can tell code called
// from a write whether it is on such a thread, with no lock.
thread_local bool t_write_thread = false;
}  // namespace

bool HandleWritesThread::on_write_thread() {
    return t_write_thread;
}

// Takes up to a group of items, writes them, and repeats until stopped. Item failures are caught
// further down; an exception that still gets here is logged and ends the thread, and
// restart_dead_threads can then replace it.
void HandleWritesThread::run() {
    t_write_thread = true;
    const std::string me = NAME;
    utils::debug(logger_, "Write thread starting", fmt::arg("event", "thread_start"),
                 fmt::arg("thread", me));
    auto last_summary = std::chrono::steady_clock::now();
    try {
        while (!stop_) {
            std::vector<QueueItemPtr> items;
            const int take = settings_.transaction_mode ? settings_.batch_size : group_limit();
            // In transaction mode every get may wait 10 ms for the group to fill: with a batch
            // size of 5 and 3 items queued, the fourth get times out and the 3 are written as one
            // batch. Otherwise only the first get waits.
            while (static_cast<int>(items.size()) < take) {
                // Outside transaction mode a group is what is waiting already: a slow trickle is
                // written as it comes rather than held back until a group fills.
                auto item = settings_.transaction_mode || items.empty()
                                ? queue_->get(std::chrono::milliseconds(10))
                                : queue_->get_nowait();
                if (!item) break;
                items.push_back(std::move(*item));
            }
            if (items.empty()) {
                // An idle pass ends here, so the statistics summary below is logged only after a
                // group has been handled, even when its interval has long passed.
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (settings_.transaction_mode) {
                save_batch(items);
            } else {
                save_group(items);
            }
            if (settings_.verbose &&
                std::chrono::duration<double>(std::chrono::steady_clock::now() - last_summary)
                        .count() > settings_.time_between_stats) {
                log_statistics_summary();
                last_summary = std::chrono::steady_clock::now();
            }
        }
    } catch (...) {
        utils::LogException(me, logger_);
        return;
    }
    double uptime = round_to(wall_time_now() - start_wall_time_, 3);
    utils::debug(logger_, "Write thread exiting: {uptime}", fmt::arg("uptime", uptime),
                 fmt::arg("event", "thread_exit"), fmt::arg("thread", me),
                 fmt::arg("uptime_secs", uptime));
}

// The batch size can raise the limit above kGroupLimit but not lower it.
int HandleWritesThread::group_limit() const {
    return std::max(settings_.batch_size, kGroupLimit);
}

bool HandleWritesThread::gathers_rows(const QueueItem& item) {
    // An event with rule actions hands its row to them, so its row must exist (with its id)
    // before the next callable runs.
    const auto* event = dynamic_cast<const QueueEvent*>(&item);
    return event && event->actions.empty() && event->callable_actions.size() == 1;
}

// Runs the callables in order, each through the runner. An exception that the runner lets out
// skips the remaining callables and goes to the caller, with done_processing_time still unset.
// When rows is null, each callable writes directly.
void HandleWritesThread::save_item(QueueItem& item, GatheredServerEventRows* rows) {
    item.exit_queue_time = wall_time_now();
    for (auto& callable : item.callable_actions) {
        double cpu0 = 0;
        auto wall0 = std::chrono::steady_clock::now();
        if (settings_.verbose) {
            cpu0 = thread_cpu_time_now();
            utils::info(logger_, "Executing action {action}", fmt::arg("action", callable.name));
        }
        // Statements are captured only for the verbose statistics, each action's apart, so the
        // log never outgrows one action and a quiet thread copies no statement text.
        std::optional<db::StatementLog> statements;
        if (settings_.verbose) statements.emplace();
        if (rows) {
            // A try that fails gives up the rows it gathered; the next try gathers them anew.
            const auto mark = rows->mark();
            run_([&] {
                // save_group hands rows over paused, and gathering is on for the length of the
                // call alone. Whatever the runner does between two tries therefore happens with
                // gathering off.
                rows->resume();
                try {
                    callable.call();
                } catch (...) {
                    rows->pause();
                    rows->truncate(mark);
                    throw;
                }
                rows->pause();
            });
        } else {
            run_(callable.call);
        }
        if (statements) {
            // Both clocks were started before the runner, so failed tries and the waits between
            // them count towards the action. An action that fails for good does not get here and
            // leaves no statistics.
            double cpu = round_to(thread_cpu_time_now() - cpu0, 4);
            double wall = round_to(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count(), 4);
            record(callable.name, cpu, wall, statements->statements());
        }
    }
    // Set before str() below, which prints it. For an item with gathered rows this is the time the
    // rows were gathered, not the time they were written.
    item.done_processing_time = wall_time_now();
    if (settings_.verbose)
        utils::info(logger_, "Finished processing {queue_item}", fmt::arg("queue_item", item.str()),
                    fmt::arg("processing_time", *item.done_processing_time));
}

// Turns a failure into a log entry and a false result, so one bad item does not end the thread or
// hold up the items behind it.
bool HandleWritesThread::save_item_logged(QueueItem& item, GatheredServerEventRows* rows) {
    try {
        save_item(item, rows);
        return true;
    } catch (...) {
        utils::LogException(std::string(NAME) + ": item dropped after its failure: " + item.str(),
                            logger_);
        return false;
    }
}

// Flushes the rows gathered so far, in one run of the runner. If that fails, the items whose rows
// were not stored are saved again one at a time, without gathering, so a bad row costs only its
// own item. Returns whether the flush succeeded, not whether the second saves did.
bool HandleWritesThread::write_gathered(GatheredServerEventRows& rows,
                                        std::vector<Gathered>& waiting) {
    bool written = true;
    try {
        if (rows.size() > 0) run_([&] { rows.flush(); });
    } catch (...) {
        written = false;
        // Items A, B and C with change counts 0 to 1, 1 to 2 and 2 to 3 and a stored count of 1: B
        // and C are saved again, while A is left out because its row is already there. An item
        // that gathered nothing has equal counts and is left out too.
        const std::size_t stored = rows.stored_through();
        rows.discard();
        std::vector<QueueItem*> again;
        for (const auto& w : waiting)
            if (w.after > w.before && w.after > stored) again.push_back(w.item);
        utils::LogException(
            fmt::format("{}: the rows of {} items could not be written together; "
                        "each is saved again alone, the first: {}",
                        NAME, again.size(), again.empty() ? std::string() : again.front()->str()),
            logger_);
        for (auto* item : again) {
            if (stop_test_ && !stop_test_()) break;  // each would only give up
            save_item_logged(*item);
        }
    }
    // Empties the caller's list, so that the next gathered items start a new run and none of these
    // is saved again after a later failure.
    waiting.clear();
    // Work put off until after the rows comes last. Each piece has its own run and its own catch,
    // so one failure does not keep the others from running.
    for (auto& work : rows.take_after_write()) {
        try {
            run_(work);
        } catch (...) {
            utils::LogException(std::string(NAME) + ": work after a group's rows failed", logger_);
        }
    }
    return written;
}

// Keeps the queue's order while sharing flushes. For events E1 and E2, an action A and an event
// E3, the rows of E1 and E2 are gathered and flushed together before A runs, and E3 is flushed at
// the end.
void HandleWritesThread::save_group(const std::vector<QueueItemPtr>& items) {
    GatheredServerEventRows rows(database_);
    rows.pause();
    std::vector<Gathered> waiting;  // saved, their rows gathered but not yet written
    for (auto& item : items) {
        bool saved = false;
        if (gathers_rows(*item)) {
            const std::size_t before = rows.changes();
            saved = save_item_logged(*item, &rows);
            // A failed item is not listed, since save_item has already cut its rows off. The
            // pointer is valid throughout the group because items holds on to each item.
            if (saved) waiting.push_back({item.get(), before, rows.changes()});
        } else {
            // What the item does may read the rows of those before it.
            write_gathered(rows, waiting);
            saved = save_item_logged(*item);
        }
        // After a stop the rest of the group would only give up one by one.
        if (!saved && stop_test_ && !stop_test_()) break;
    }
    // Also reached after the break above, so rows gathered before a stop still get their attempt.
    write_gathered(rows, waiting);
}

// Writes the group as one transaction, all or nothing. After a failure every item is run again on
// its own, so a callable may run twice, and a rollback undoes only what the first run did in the
// database.
void HandleWritesThread::save_batch(const std::vector<QueueItemPtr>& items) {
    const std::string me = NAME;
    const auto size = items.size();
    utils::info(logger_, "Beginning database write batch.", fmt::arg("event", "batch_start"),
                fmt::arg("batch_size", size), fmt::arg("thread", me));
    try {
        // Inside the group's transaction each callable gets a single attempt (the runner's rule),
        // and leaving this block by a failure rolls the transaction back before the reruns begin.
        db::Atomic transaction(database_);
        // Uses save_item and not save_item_logged: the failure has to reach the catch below, or
        // the transaction would be committed without the failed item.
        for (auto& item : items) save_item(*item);
        transaction.commit();
        return;
    } catch (...) {
        utils::warning(logger_, "Batch failed; falling back to per-item save.",
                       fmt::arg("event", "batch_failed"), fmt::arg("batch_size", size),
                       fmt::arg("thread", me),
                       fmt::arg("error", utils::describe_exception(std::current_exception())));
    }
    for (auto& item : items) {
        if (stop_test_ && !stop_test_()) break;  // each would only give up
        utils::info(logger_, "Processing item individually after batch failure.",
                    fmt::arg("event", "fallback_save"), fmt::arg("action", item->str()),
                    fmt::arg("batch_size", size), fmt::arg("thread", me));
        save_item_logged(*item);
    }
}

// Called in verbose mode only, once for each callable that succeeded. The statistics are kept by
// action name, while the three sums cover everything this thread has run and feed the percentages
// of the summary.
void HandleWritesThread::record(const std::string& action, double cpu, double wall,
                                const std::vector<db::LoggedStatement>& statements) {
    double query_time = 0, longest = 0;
    for (const auto& st : statements) {
        query_time += st.seconds;
        longest = std::max(longest, st.seconds);
        if (st.seconds > 1.0)
            utils::info(logger_, "Executed SQL query {sql}.", fmt::arg("sql", st.sql),
                        fmt::arg("event", "sql_query_executed"),
                        fmt::arg("duration_secs", st.seconds));
    }
    auto& s = stats_[action];
    s.add(cpu, wall, static_cast<std::int64_t>(statements.size()), query_time, longest);
    cpu_in_actions_ += cpu;
    wall_in_actions_ += wall;
    time_in_queries_ += query_time;
    // With the default threshold of 0.1 s, an action of 0.05 s is not logged, one of 0.25 s is
    // logged as info and one of 1.5 s as a warning.
    if (cpu >= settings_.min_execution_time_to_log)
        utils::log(logger_, cpu > 1.0 ? spdlog::level::warn : spdlog::level::info, "Action timing",
                   fmt::arg("action", action), fmt::arg("duration_secs", round_to(cpu, 3)),
                   fmt::arg("thread", std::string(NAME)), fmt::arg("stats", s.to_json().dump()));
}

// Runs on the write thread, as record() does, so the two cannot touch the statistics at the same
// time.
void HandleWritesThread::log_statistics_summary() {
    nlohmann::json all = nlohmann::json::object();
    for (const auto& [name, s] : stats_) all[name] = s.to_json();
    // Measured from the construction of this object, idle time included. At 125.5 s the log shows
    // 2 minutes and 5.5 seconds, and 25.1 s spent in actions counts as 20 percent. A replacement
    // thread starts again from zero.
    double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - created_).count();
    auto minutes = static_cast<long long>(t / 60);
    double seconds = t - static_cast<double>(minutes) * 60;
    auto pct = [t](double part) { return t > 0 ? round_to(part / t * 100, 2) : 0.0; };
    utils::info(logger_, "Action statistics recorded", fmt::arg("event", "action_stats_summary"),
                fmt::arg("action_stats", all.dump()));
    utils::info(logger_, "Elapsed execution time: {elapsed_minutes}m{elapsed_seconds}s",
                fmt::arg("elapsed_minutes", minutes), fmt::arg("elapsed_seconds", seconds),
                fmt::arg("event", "execution_elapsed_time"));
    utils::info(logger_, "Wall clock time executing: {percentage}%",
                fmt::arg("percentage", pct(wall_in_actions_)),
                fmt::arg("event", "wall_clock_execution_percentage"));
    utils::info(logger_, "CPU time executing: {percentage}%",
                fmt::arg("percentage", pct(cpu_in_actions_)),
                fmt::arg("event", "cpu_execution_percentage"));
    utils::info(logger_, "Wall clock time querying: {percentage}%",
                fmt::arg("percentage", pct(time_in_queries_)),
                fmt::arg("event", "wall_clock_query_percentage"));
    utils::info(logger_, "Periodic Queue Stats: {thread} {queue_size} {action_stats}",
                fmt::arg("thread", std::string(NAME)), fmt::arg("queue_size", queue_->qsize()),
                fmt::arg("action_stats", all.dump()), fmt::arg("event", "periodic_queue_stats"));
}

// ---- pool ----

std::recursive_mutex& DBWriteWrapper::shared_lock() {
    // One lock for all wrappers in the process. It is recursive, so code that already holds it can
    // call the methods that take it.
    static std::recursive_mutex lock;
    return lock;
}

DBWriteWrapper::DBWriteWrapper(utils::Logger logger, WriteQueueOptions options)
    : logger_(std::move(logger)),
      settings_(options.settings ? *options.settings : write_queue_settings_from_environment()),
      database_(options.database ? options.database : &db::Database::get()),
      retry_(std::move(options.retry)) {
    // Settings from the environment are at least 1 already, so this applies to settings passed in
    // the options. SQLite gets a single thread; other engines get the default size.
    if (settings_.pool_size < 1)
        settings_.pool_size =
            database_->engine() == db::Engine::SQLite ? 1 : WriteQueueSettings::kDefaultPoolSize;
    settings_.batch_size = std::max(1, settings_.batch_size);
}

// The threads call back into this object for the stop test, the logger and the retry settings, so
// they must have ended before any member goes away.
DBWriteWrapper::~DBWriteWrapper() {
    if (!threads_.empty() && !stopped_) Stop();
    threads_.clear();  // each waits for its thread to end
}

// A second call does nothing. The same holds after Stop, which leaves threads_ filled.
void DBWriteWrapper::Start() {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    if (!threads_.empty()) return;
    utils::info(logger_, "thread pool size {size}", fmt::arg("size", settings_.pool_size),
                fmt::arg("event", "start_thread_pool"));
    for (int i = 0; i < settings_.pool_size; ++i) {
        auto thread = make_thread(std::make_shared<HandleWritesThread::Queue>());
        thread->start();
        threads_.push_back(std::move(thread));
    }
}

std::unique_ptr<HandleWritesThread> DBWriteWrapper::make_thread(
    std::shared_ptr<HandleWritesThread::Queue> queue) {
    db::Database& d = *database_;
    // The runner captures this and the database by reference, so both must outlive the thread. The
    // operation has no result of its own, so a constant true is returned for it.
    ItemRunner run = [this, &d](const std::function<void()>& op) {
        database::RunDatabaseQuery(
            d,
            [&](db::Database&) {
                op();
                return true;
            },
            logger_, [this] { return isNotStopping(); }, retry_);
    };
    return std::make_unique<HandleWritesThread>(
        std::move(queue), logger_, [this] { return isNotStopping(); }, settings_, std::move(run),
        d);
}

std::size_t DBWriteWrapper::restart_dead_threads() {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    // After a stop, ended threads are expected and must not be replaced.
    if (stopping_) return 0;
    std::size_t restarted = 0;
    for (auto& thread : threads_) {
        if (thread->is_alive()) continue;
        // The new thread takes over the dead one's queue, so that the servers bound to it keep
        // their place and no queued item is lost.
        auto queue = thread->queue();
        // The assignment destroys the old thread object, whose destructor joins; its thread has
        // finished its loop, so that wait is short.
        thread = make_thread(std::move(queue));
        thread->start();
        ++restarted;
    }
    return restarted;
}

// The caller must hold shared_lock(). The first use of a server id fixes its thread, and later
// calls find the same entry. Throws std::logic_error when there are no threads yet.
std::shared_ptr<HandleWritesThread::Queue> DBWriteWrapper::bind_locked(std::int64_t server_id) {
    if (threads_.empty()) throw std::logic_error("DBWriteWrapper: Start must run before queuing");
    auto it = server_to_thread_.find(server_id);
    if (it == server_to_thread_.end()) {
        auto n = static_cast<std::int64_t>(threads_.size());
        // The remainder of a negative id is negative in C++, so n is added and the remainder taken
        // again: with 4 threads, -3 gives -3, then 1, and thread 1; id 6 gives thread 2.
        auto pos = static_cast<std::size_t>(((server_id % n) + n) % n);
        it = server_to_thread_.emplace(server_id, pos).first;
    }
    return threads_[it->second]->queue();
}

// Binds the server ahead of its first item. The result is always true; a call before Start throws
// instead.
bool DBWriteWrapper::make_queue_for_server(std::int64_t server_id) {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    bind_locked(server_id);
    return true;
}

void DBWriteWrapper::add_to_queue(std::int64_t server_id, QueueItemPtr item) {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    auto queue = bind_locked(server_id);
    if (settings_.verbose) {
        item->enter_queue_time = wall_time_now();
        item->enter_queue_thread_time = thread_cpu_time_now();
        utils::info(logger_, "entering queue {item}", fmt::arg("item", item->str()),
                    fmt::arg("event", "enqueue_item"));
    }
    // Both must be set before put(), because the write thread may start on the item at once and
    // its wrapped callables read them.
    item->logger = logger_;
    item->verbose = settings_.verbose;
    queue->put(std::move(item));
}

void DBWriteWrapper::log_queue_status() const {
    for (const auto& t : threads_) {
        auto size = t->queue()->qsize();
        utils::info(logger_, "Reporting queue size {size}", fmt::arg("size", size),
                    fmt::arg("event", "queue_status"), fmt::arg("thread", t->ident()));
        if (size > 1000)
            utils::warning(logger_, "Queue size exceeds safe threshold: {size}",
                           fmt::arg("size", size), fmt::arg("event", "queue_backup_warning"),
                           fmt::arg("thread", t->ident()));
    }
}

// Integer division rounds down: 7 items on 2 threads give 3. The result is 0 when there are no
// threads.
std::size_t DBWriteWrapper::average_queue_size() const {
    if (threads_.empty()) return 0;
    std::size_t total = 0;
    for (const auto& t : threads_) total += t->queue()->qsize();
    return total / threads_.size();
}

std::size_t DBWriteWrapper::total_queue_size() const {
    std::size_t total = 0;
    for (const auto& t : threads_) total += t->queue()->qsize();
    return total;
}

// One ended thread is enough for false; with no threads at all the result is true.
bool DBWriteWrapper::is_alive() const {
    for (const auto& t : threads_)
        if (!t->is_alive()) return false;
    return true;
}

// Puts a mark at the end of each queue and waits until every mark has run, by which time the items
// queued before it have had their turn. Outside transaction mode, save_group also flushes gathered
// rows before it runs a mark, since a mark is a QueueAction. Returns false when stopping or out of
// time.
bool DBWriteWrapper::wait_until_written(double seconds) {
    struct Marks {
        std::mutex lock;
        std::condition_variable reached;
        std::size_t left = 0;
    };
    // Shared with the marks themselves, because after a timeout they are still queued and may run
    // when this call has returned.
    auto marks = std::make_shared<Marks>();
    {
        std::lock_guard<std::recursive_mutex> lk(shared_lock());
        if (stopping_) return false;
        // The full count must stand before the first put, as a thread may run its mark while the
        // others are still being queued.
        marks->left = threads_.size();
        for (const auto& t : threads_) {
            QueueAction::Action mark{"DBWriteWrapper.wait_until_written",
                                     [marks](const ActionArguments&) {
                                         std::lock_guard lock(marks->lock);
                                         --marks->left;
                                         marks->reached.notify_all();
                                     }};
            auto item =
                std::make_shared<QueueAction>(std::vector{std::move(mark)}, ActionArguments{});
            // The mark bypasses add_to_queue, so the logger has to be set here.
            item->logger = logger_;
            t->queue()->put(std::move(item));
        }
    }
    std::unique_lock lock(marks->lock);
    if (marks->reached.wait_for(lock, std::chrono::duration<double>(seconds),
                                [&] { return marks->left == 0; }))
        return true;
    // Counts what is still in the queues, marks included; items that a thread has already taken
    // are not in the figure.
    std::size_t waiting = 0;
    for (const auto& t : threads_) waiting += t->queue()->qsize();
    utils::warning(logger_, "Stopping with {count} queued writes not yet done after {seconds} s",
                   fmt::arg("count", waiting), fmt::arg("seconds", seconds),
                   fmt::arg("event", "queue_not_drained"));
    return false;
}

// Does not drain the queues. A caller who wants the queued items written must call
// wait_until_written first, because that returns false at once after stopping_ is set.
void DBWriteWrapper::Stop() {
    utils::info(logger_, "shutdown initiated", fmt::arg("event", "shutdown_initiated"),
                fmt::arg("wrapper", std::string(NAME)));
    stopping_ = true;
    stopped_ = true;
    for (auto& t : threads_) {
        auto start = std::chrono::steady_clock::now();
        t->set_stop();
        // Each thread is given up to 2 s in turn, so 4 busy threads can take 8 s. A thread that
        // runs over is only reported here; the destructor still waits for it.
        if (t->wait_for_end(2.0)) {
            double waited = round_to(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3);
            utils::info(logger_, "Thread shutdown cleanly.",
                        fmt::arg("event", "thread_shutdown_complete"),
                        fmt::arg("duration_secs", waited), fmt::arg("thread", t->ident()));
        } else {
            utils::warning(logger_, "Thread failed to shutdown in time.",
                           fmt::arg("event", "thread_shutdown_timeout"),
                           fmt::arg("wrapper", std::string(NAME)), fmt::arg("thread", t->ident()));
        }
    }
}

std::size_t DBWriteWrapper::thread_count() const {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    return threads_.size();
}

// Looks the binding up without making one, so a server that has queued nothing and was not bound
// beforehand gives nullopt.
std::optional<std::size_t> DBWriteWrapper::thread_of_server(std::int64_t server_id) const {
    std::lock_guard<std::recursive_mutex> lk(shared_lock());
    auto it = server_to_thread_.find(server_id);
    if (it == server_to_thread_.end()) return std::nullopt;
    return it->second;
}

}  // namespace kestrane::importerlibs
