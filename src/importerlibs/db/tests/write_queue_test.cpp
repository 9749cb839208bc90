// The write-thread pool over real databases: binding and order, failures inside a taken group in
// both modes, stopping, the queue report and the verbose statistics.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <future>
#include <mutex>
#include <thread>

#include "framework/db/tests/test_database.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/runner.hpp"
#include "log_capture.hpp"

namespace kestrane::importerlibs {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;
using testing::CaptureSink;

// A lost connection as the driver reports it.
struct LostConnection : soci::soci_error {
    LostConnection() : soci::soci_error("connection lost") {}
    // The category, not the message text, marks this as a lost connection; the soci base class
    // would report an unknown error.
    error_category get_error_category() const override { return connection_error; }
};

// A plain work item of named callables.
QueueItemPtr work(std::vector<std::pair<std::string, std::function<void()>>> steps) {
    std::vector<QueueAction::Action> actions;
    // The bindings refer into the by-value parameter, so each callable can be moved out of it.
    // Steps keep the order given, and the wrapper ignores its ActionArguments because the
    // callables carry what they need as captures.
    for (auto& [name, fn] : steps)
        actions.push_back({name, [fn = std::move(fn)](const ActionArguments&) { fn(); }});
    return std::make_shared<QueueAction>(std::move(actions), ActionArguments{});
}

// Each test runs once per engine with its own database, logger and sink. The pool is not built in
// SetUp: a test calls make_pool with the settings it needs, then usually hold, add_to_queue,
// release and eventually, and reads the results from the table and the captured lines.
class WriteQueueTest : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        // A skip in SetUp keeps the test body from running, while TearDown still runs and resets
        // pointers that are null.
        if (!tdb_) GTEST_SKIP() << skip;
        tdb_->db->execute(
            "CREATE TABLE wq_rows (id INTEGER PRIMARY KEY, server_id INTEGER NOT NULL, "
            "seq INTEGER NOT NULL)");
        std::tie(logger_, sink_) = testing::capture_logger();
    }
    void TearDown() override {
        // The pool goes first because its options hold a raw pointer to the database that the next
        // line destroys.
        pool_.reset();
        tdb_.reset();
    }

    // The new pool is built before the assignment destroys a previous one. Tests that loop over
    // several pools therefore reset pool_ at the end of each round, so that two pools never work
    // on the table together.
    DBWriteWrapper& make_pool(WriteQueueSettings s, database::RetryPolicy retry = {}) {
        WriteQueueOptions o;
        o.settings = s;
        o.database = tdb_->db.get();
        o.retry = std::move(retry);
        pool_ = std::make_unique<DBWriteWrapper>(logger_, std::move(o));
        pool_->Start();
        return *pool_;
    }

    // Inserts row `id` for the server.
    std::function<void()> insert(std::int64_t id, std::int64_t server = 1, std::int64_t seq = 0) {
        // The values are captured by copy, so the callable can run later on a write thread or at
        // once on the test thread, as in insert(2)(). It reaches the database through the fixture.
        // As id is the primary key, using one twice gives an integrity error.
        return [this, id, server, seq] {
            tdb_->db->execute("INSERT INTO wq_rows (id, server_id, seq) VALUES (:p1, :p2, :p3)",
                              {Value(id), Value(server), Value(seq)});
        };
    }
    std::vector<std::int64_t> row_ids() {
        std::vector<std::int64_t> out;
        for (auto& r : tdb_->db->query("SELECT id FROM wq_rows ORDER BY id"))
            out.push_back(std::get<std::int64_t>(r[0]));
        return out;
    }

    // Holds the server's write thread inside an item until release() is called; returns when
    // the thread has begun that item, so that whatever is queued next forms a later group.
    void hold(std::int64_t server) {
        // A promise can be fulfilled once, so both halves are renewed to let a test hold a thread
        // again after an earlier release.
        started_ = {};
        release_ = {};
        // The step is stored in a std::function, which must be copyable. A promise is not, hence
        // the shared pointer; the gate is a shared_future for the same reason.
        auto started = std::make_shared<std::promise<void>>();
        auto gate = release_.get_future().share();
        started_ = started->get_future();
        pool_->add_to_queue(server, work({{"hold", [started, gate] {
                                               started->set_value();
                                               gate.wait();
                                           }}}));
        // Without this wait the thread might not have taken the hold item yet, and could take it
        // together with the items queued next.
        started_.wait();
    }
    // Call this once per hold; a second set_value on the same promise throws.
    void release() { release_.set_value(); }

    // Waits until `done` holds (polling), at most 20 s.
    template <class F>
    bool eventually(F done) {
        for (int i = 0; i < 4000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last check, so a condition that came true during the final sleep still counts.
        return done();
    }

    // Queues an item whose every attempt loses the connection; true once the first has run.
    bool lose_connection(std::atomic<int>& attempts) {
        // The counter is captured by reference and must outlive the queued item.
        pool_->add_to_queue(1, work({{"lost", [&attempts] {
                                          ++attempts;
                                          throw LostConnection();
                                      }}}));
        // The callers set back-offs of several seconds, so the count still stands at 1 when the
        // poll, which looks every 5 ms, sees it. On return the first attempt has begun and a
        // second is still far off.
        return eventually([&] { return attempts == 1; });
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    utils::Logger logger_;
    std::shared_ptr<CaptureSink> sink_;
    std::unique_ptr<DBWriteWrapper> pool_;
    std::promise<void> release_;
    std::future<void> started_;
};

TEST_P(WriteQueueTest, ServersKeepTheirOrderAndTheirThread) {
    // With one thread the order across servers can be checked too; with four, just the order
    // within each server and the choice of thread.
    for (int size : {1, 4}) {
        SCOPED_TRACE("pool size " + std::to_string(size));
        tdb_->db->execute("DELETE FROM wq_rows");
        auto& pool = make_pool({.pool_size = size});
        const std::vector<std::int64_t> servers = {3, 4, 7, 8, 11};
        std::mutex m;
        std::vector<std::pair<std::int64_t, int>> ran;  // (server, sequence) as run
        std::int64_t id = 0;
        const int per_server = 30;
        for (int seq = 0; seq < per_server; ++seq)
            for (auto s : servers) {
                // Ids run on over all servers, so the 5 * 30 = 150 inserts never collide and each
                // item leaves exactly one row.
                auto row = insert(++id, s, seq);
                // The insert comes before the note, so once ran is full the rows are written as
                // well. The mutex is needed because up to four threads append to ran.
                pool.add_to_queue(s, work({{"write", [&m, &ran, row, s, seq] {
                                                row();
                                                std::lock_guard<std::mutex> lk(m);
                                                ran.emplace_back(s, seq);
                                            }}}));
            }
        const auto total = servers.size() * per_server;
        ASSERT_TRUE(eventually([&] {
            std::lock_guard<std::mutex> lk(m);
            return ran.size() == total;
        }));
        std::map<std::int64_t, int> next;
        // A server missing from the map starts at 0, so its notes must read 0, 1, 2 and so on. A
        // swapped pair 1, 0 would fail at once, as 0 is expected first.
        for (auto [s, seq] : ran) EXPECT_EQ(seq, next[s]++) << "server " << s;
        if (size == 1) {
            // One thread: the global queuing order.
            for (std::size_t i = 0; i < ran.size(); ++i)
                EXPECT_EQ(ran[i].first, servers[i % servers.size()]);
        } else {
            // The expected numbers are the server id modulo the pool size: 3, 7 and 11 leave 3
            // when divided by 4, while 4 and 8 leave 0.
            EXPECT_EQ(pool.thread_of_server(3), 3u);
            EXPECT_EQ(pool.thread_of_server(7), 3u);
            EXPECT_EQ(pool.thread_of_server(11), 3u);
            EXPECT_EQ(pool.thread_of_server(4), 0u);
            EXPECT_EQ(pool.thread_of_server(8), 0u);
        }
        EXPECT_EQ(row_ids().size(), total);
        // Both rounds log to the same sink, so the last match is the one that belongs to the
        // current pool.
        EXPECT_EQ(sink_->matching("thread pool size").back().properties["event"],
                  "start_thread_pool");
        // Ends the threads before the mutex and vector captured by the items go out of scope, and
        // before the next round empties the table.
        pool_.reset();
    }
}

TEST_P(WriteQueueTest, ItemQueuedWhileTheThreadIsBusyRunsAfterTheEarlierOnes) {
    auto& pool = make_pool({});
    std::vector<int> order;
    hold(5);
    for (int i = 0; i < 5; ++i)
        pool.add_to_queue(5, work({{"w", [&order, i] { order.push_back(i); }}}));
    // This item belongs to another server yet is expected last: 0 to 4 from server 5, then 99.
    pool.add_to_queue(9, work({{"late", [&order] { order.push_back(99); }}}));
    release();
    ASSERT_TRUE(eventually([&] { return order.size() == 6; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 99}));
}

TEST_P(WriteQueueTest, IntegrityErrorDropsOnlyItsItemAndTheThreadGoesOn) {
    auto& pool = make_pool({});
    insert(2)();  // item two collides with it
    // While the thread is held, the three items below pile up and are taken after it as a later
    // group.
    hold(1);
    bool second_step = false;
    pool.add_to_queue(1, work({{"one", insert(1)}}));
    // The second step shows that an item is abandoned at its first failing step.
    pool.add_to_queue(1, work({{"two", insert(2)}, {"two.after", [&] { second_step = true; }}}));
    pool.add_to_queue(1, work({{"three", insert(3)}}));
    release();
    // Row 2 was there from the start, so a count of three means that both "one" and "three" were
    // written around the failing item.
    ASSERT_TRUE(eventually([&] { return row_ids().size() == 3; }));
    EXPECT_EQ(row_ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(second_step);
    auto errors = sink_->matching("HandleWritesThread", spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].text.find("two"), std::string::npos) << errors[0].text;
    EXPECT_TRUE(pool.is_alive());
    // Later work of the same server still runs.
    pool.add_to_queue(1, work({{"four", insert(4)}}));
    ASSERT_TRUE(eventually([&] { return row_ids().size() == 4; }));
}

TEST_P(WriteQueueTest, TransactionModeRollsTheGroupBackAndRunsEachItemAgainAlone) {
    auto& pool = make_pool({.transaction_mode = true});
    // Written directly and outside the group, so the later rollback leaves it in place and "two"
    // collides again when it is rerun.
    insert(2)();
    hold(1);
    std::map<std::string, int> runs;
    // The run is counted before the callable is called, so attempts that throw are included.
    auto counted = [&](std::string name, std::function<void()> fn) {
        return std::pair<std::string, std::function<void()>>{name, [&runs, name, fn] {
                                                                 ++runs[name];
                                                                 fn();
                                                             }};
    };
    pool.add_to_queue(1, work({counted("one", insert(1))}));
    pool.add_to_queue(1, work({counted("two", insert(2))}));
    pool.add_to_queue(1, work({counted("three", insert(3))}));
    release();
    ASSERT_TRUE(eventually([&] {
        return sink_->matching("Processing item individually").size() == 3 && row_ids().size() == 3;
    }));
    // Waited for separately, because the row count and the rerun lines do not prove that the error
    // line has been written.
    ASSERT_TRUE(eventually(
        [&] { return !sink_->matching("HandleWritesThread", spdlog::level::err).empty(); }));
    // Had the group's insert of row 1 survived the rollback, the rerun of "one" would have hit a
    // duplicate key and added a second error line.
    EXPECT_EQ(row_ids(), (std::vector<std::int64_t>{1, 2, 3}));  // one and three written once
    // "one" succeeds in the group, is rolled back and runs again; "two" fails in the group and
    // fails again alone.
    EXPECT_EQ(runs["one"], 2);
    EXPECT_EQ(runs["two"], 2);
    EXPECT_EQ(runs["three"], 1);  // never reached inside the rolled-back group
    auto failed =
        sink_->matching("Batch failed; falling back to per-item save.", spdlog::level::warn);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].properties["event"], "batch_failed");
    // The size is 3 and not 4 because the hold item had been taken before these were queued.
    EXPECT_EQ(failed[0].properties["batch_size"], 3);
    EXPECT_EQ(sink_->matching("Processing item individually")[0].properties["event"],
              "fallback_save");
    EXPECT_FALSE(sink_->matching("Beginning database write batch.").empty());
    EXPECT_EQ(sink_->matching("HandleWritesThread", spdlog::level::err).size(), 1u);
    EXPECT_TRUE(pool.is_alive());
}

TEST_P(WriteQueueTest, AFailureInsideATransactionGroupIsNotRetriedThere) {
    // A statement the database refuses (retried on PostgreSQL, where it also spoils the open
    // transaction) and a lost connection (retried on every engine).
    struct Case {
        const char* name;
        std::function<void()> fail;
        bool retried;  // alone, outside the transaction
    };
    const bool pg = GetParam().engine == fdb::Engine::PostgreSQL;
    // Each case names a failure and says whether it is retried when the item runs alone. The first
    // inserts into a table that does not exist, the second throws without touching the database.
    const Case cases[] = {
        {"refused statement",
         [this] { tdb_->db->execute("INSERT INTO wq_missing (id) VALUES (1)"); }, pg},
        {"lost connection", [] { throw LostConnection(); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tdb_->db->execute("DELETE FROM wq_rows");
        // A fresh sink per case keeps the first case's lines out of the counts, and out of the
        // "Batch failed" test inside item two. It must be in place before make_pool hands the
        // logger to the pool.
        std::tie(logger_, sink_) = testing::capture_logger();
        database::RetryPolicy quick;
        quick.max_attempts = 3;
        std::atomic<int> back_offs{0};
        // Replaces the real wait with a counter, so retries cost no time and can be checked.
        quick.sleep = [&back_offs](std::chrono::duration<double>) { ++back_offs; };
        auto& pool = make_pool({.transaction_mode = true}, quick);
        hold(1);
        std::atomic<int> in_group{0}, alone{0};
        pool.add_to_queue(1, work({{"one", insert(1)}}));
        pool.add_to_queue(1,
                          work({{"two", [&] {
                                     // The item tells its two runs apart by the log: until the
                                     // batch failure line exists it is inside the group,
                                     // afterwards it runs alone.
                                     ++(sink_->matching("Batch failed").empty() ? in_group : alone);
                                     c.fail();
                                 }}}));
        pool.add_to_queue(1, work({{"three", insert(3)}}));
        release();
        // Two rows are rows 1 and 3; together with the error line they show that the reruns on
        // both sides of the failing item are through.
        ASSERT_TRUE(eventually([&] {
            return !sink_->matching("HandleWritesThread", spdlog::level::err).empty() &&
                   row_ids().size() == 2;
        }));
        EXPECT_EQ(in_group, 1);
        // With max_attempts at 3, a retried failure runs three times with two back-offs in
        // between; one that is not retried runs once with none.
        EXPECT_EQ(alone, c.retried ? 3 : 1);  // alone it keeps its retries
        EXPECT_EQ(back_offs, c.retried ? 2 : 0);
        // No retry warning before the group gave up, and one rerun line per item after it.
        auto lines = sink_->lines();
        // Finds where the group gave up, so that the check below covers just the lines before it.
        // Retry warnings after that point are expected when the lone rerun is retried.
        auto failed = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.text.find("Batch failed; falling back") != std::string::npos;
        });
        ASSERT_NE(failed, lines.end());
        EXPECT_TRUE(std::none_of(lines.begin(), failed, [](const auto& l) {
            return l.text.find("Database query error (attempt") != std::string::npos;
        }));
        EXPECT_EQ(sink_->matching("Processing item individually after batch failure.").size(), 3u);
        EXPECT_EQ(row_ids(), (std::vector<std::int64_t>{1, 3}));
        EXPECT_TRUE(pool.is_alive());
        // A further write shows that the failed group left no transaction open or spoiled on the
        // thread.
        pool.add_to_queue(1, work({{"four", insert(4)}}));
        ASSERT_TRUE(eventually([&] { return row_ids().size() == 3; }));
        // The items and the sleep callback refer to this round's locals, so the pool has to end
        // before they do.
        pool_.reset();
    }
}

TEST_P(WriteQueueTest, TheCacheRunnerRetriesOnlyOutsideATransaction) {
    auto run = make_run_db_query(*tdb_->db, {}, logger_);
    int attempts = 0;
    // Fails on its first call and succeeds from the second on, so a single retry is enough to turn
    // failure into success.
    auto lost_once = [&attempts] {
        if (++attempts == 1) throw LostConnection();
    };
    {
        fdb::Atomic transaction(*tdb_->db);
        insert(1)();
        // Inside the open transaction the lost connection comes out at once as a
        // DatabaseQueryError after a single attempt. A retry there could succeed while the earlier
        // insert was already lost.
        EXPECT_THROW(run(lost_once), database::DatabaseQueryError);
        EXPECT_EQ(attempts, 1);
        transaction.rollback();  // as the holder of the transaction does
    }
    EXPECT_TRUE(row_ids().empty());
    // Back to zero so that the callable fails once more on its next call.
    attempts = 0;
    EXPECT_TRUE(run(lost_once));  // one back-off of about a second
    EXPECT_EQ(attempts, 2);
}

TEST_P(WriteQueueTest, StopOnAnIdleThreadEndsItCleanly) {
    auto& pool = make_pool({.pool_size = 2});
    pool.Stop();
    auto clean = sink_->matching("Thread shutdown cleanly.", spdlog::level::info);
    // One line for each of the two threads.
    ASSERT_EQ(clean.size(), 2u);
    EXPECT_EQ(clean[0].properties["event"], "thread_shutdown_complete");
    EXPECT_LT(clean[0].properties["duration_secs"].get<double>(), 2.0);
    EXPECT_EQ(sink_->matching("shutdown initiated")[0].properties["wrapper"], "DBWriteWrapper");
    EXPECT_FALSE(pool.is_alive());
    EXPECT_FALSE(pool.isNotStopping());
}

TEST_P(WriteQueueTest, StopDuringBackOff) {
    // A back-off sleep that does not notice the stop: the wait for the thread runs out, and the
    // thread ends when its back-off is over, without a further attempt.
    database::RetryPolicy stubborn;
    // With the jitter at zero the back-off lasts 3 seconds, which has to be longer than Stop waits
    // for a thread; otherwise the timeout warning would not appear.
    stubborn.base_delay = std::chrono::duration<double>(3.0);
    stubborn.jitter = 0;
    stubborn.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
    auto& pool = make_pool({}, stubborn);
    std::atomic<int> attempts{0};
    ASSERT_TRUE(lose_connection(attempts));
    pool.Stop();
    auto late = sink_->matching("Thread failed to shutdown in time.", spdlog::level::warn);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].properties["event"], "thread_shutdown_timeout");
    // Stop has returned while the thread still sleeps. The wait for its exit line makes the
    // attempt count final and keeps the captured counter alive until the thread is done with it.
    ASSERT_TRUE(eventually([&] { return !sink_->matching("Write thread exiting").empty(); }));
    EXPECT_EQ(attempts, 1);
    auto error = sink_->matching("HandleWritesThread", spdlog::level::err);
    ASSERT_EQ(error.size(), 1u);
    EXPECT_NE(error[0].text.find("Query abandoned due to shutdown."), std::string::npos);
}

TEST_P(WriteQueueTest, StopCutsAnInterruptibleBackOffShort) {
    database::RetryPolicy patient;
    // The policy's sleep is left at its default here, unlike in the test above. A clean shutdown
    // line shows that Stop did not have to sit out the 8 seconds.
    patient.base_delay = std::chrono::duration<double>(8.0);
    auto& pool = make_pool({}, patient);
    std::atomic<int> attempts{0};
    ASSERT_TRUE(lose_connection(attempts));
    pool.Stop();
    EXPECT_EQ(sink_->matching("Thread shutdown cleanly.").size(), 1u);
    EXPECT_EQ(attempts, 1);
}

TEST_P(WriteQueueTest, QueueReportWarnsAboveAThousandItems) {
    auto& pool = make_pool({});
    // With the thread held nothing is drained, so the sizes are exact. The hold item has already
    // left the queue and is not counted.
    hold(1);
    for (int i = 0; i < 1000; ++i) pool.add_to_queue(1, work({{"w", [] {}}}));
    pool.log_queue_status();
    auto report = sink_->matching("Reporting queue size");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].properties["event"], "queue_status");
    EXPECT_EQ(report[0].properties["size"], 1000);
    // Exactly 1000 items is still within the limit; one more, 1001, brings the warning.
    EXPECT_TRUE(sink_->matching("Queue size exceeds safe threshold").empty());
    EXPECT_EQ(pool.average_queue_size(), 1000u);

    pool.add_to_queue(1, work({{"w", [] {}}}));
    pool.log_queue_status();
    auto warning = sink_->matching("Queue size exceeds safe threshold: 1001", spdlog::level::warn);
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].properties["event"], "queue_backup_warning");
    // Lets the held step return, so that the thread can work through the rest and the pool can be
    // ended in TearDown.
    release();
}

// A recorder event that notes what ran.
struct NotingEvent : WriteQueueEvent {
    // Points to the test's own vector, which must outlive the event. The actions write to the same
    // vector, so one list shows the order of save and actions together.
    std::vector<std::string>* log;
    std::shared_ptr<rules::DatabaseEventFunctions> functions;
    std::vector<rules::RuleActionPtr> actions;
    void save() override { log->push_back("save"); }
    std::string class_name() const override { return "NotingEvent"; }
    std::string str() const override { return "NotingEvent"; }
    std::optional<double> received_wall_time() const override { return wall_time_now() - 1; }
    std::optional<double> received_thread_clock() const override { return 0; }
    std::vector<rules::RuleActionPtr> rule_actions() const override { return actions; }
    std::shared_ptr<rules::DatabaseEventFunctions> databaseEventFunctions() const override {
        return functions;
    }
};
struct NotingAction : rules::RuleAction {
    std::vector<std::string>* log;
    std::string name;
    const rules::DatabaseEventFunctions* expected;
    void operator()(const std::shared_ptr<rules::DatabaseEventFunctions>& f) override {
        // Compares the pointer, not the content. Other functions than expected change the noted
        // text, so the comparison of the whole list fails.
        log->push_back(name + (f.get() == expected ? "" : " (other functions)"));
    }
};

TEST_P(WriteQueueTest, EventSavesBeforeItsActionsAndVerboseModeCountsStatements) {
    // With both limits at zero, even very short actions get a timing line and the statistics are
    // due without a wait.
    auto& pool =
        make_pool({.verbose = true, .min_execution_time_to_log = 0, .time_between_stats = 0});
    std::vector<std::string> log;
    auto event = std::make_shared<NotingEvent>();
    event->log = &log;
    for (const char* n : {"first", "second"}) {
        auto a = std::make_shared<NotingAction>();
        a->log = &log;
        a->name = n;
        // The event's functions are left null, so null is what each action must be given.
        a->expected = nullptr;
        event->actions.push_back(a);
    }
    auto item = std::make_shared<QueueEvent>(event);
    // The save comes first, followed by the two rule actions.
    ASSERT_EQ(item->callable_actions.size(), 3u);
    EXPECT_EQ(item->callable_actions[0].name, "NotingEvent.save");
    EXPECT_EQ(item->callable_actions[1].name,
              "kestrane::importerlibs::(anonymous namespace)::NotingAction");
    pool.add_to_queue(2, item);
    pool.add_to_queue(2, work({{"writer", [this] {
                                    insert(10)();
                                    insert(11)();
                                }}}));
    ASSERT_TRUE(eventually([&] { return row_ids().size() == 2; }));
    ASSERT_TRUE(eventually([&] { return !sink_->matching("Periodic Queue Stats").empty(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"save", "first", "second"}));
    EXPECT_FALSE(sink_->matching("entering queue Event type: NotingEvent").empty());
    EXPECT_EQ(sink_->matching("entering queue")[0].properties["event"], "enqueue_item");
    EXPECT_EQ(sink_->matching("Calling action with args").size(), 3u);  // two actions, one writer
    auto timing = sink_->matching("Action timing");
    ASSERT_FALSE(timing.empty());
    bool found = false;
    for (auto& t : timing)
        if (t.properties["action"] == "writer") {
            found = true;
            // The statistics are stored as JSON text inside the property and must be parsed before
            // a field can be read. The writer ran once and made two inserts, hence a count of 1
            // and 2 queries.
            EXPECT_EQ(
                nlohmann::json::parse(t.properties["stats"].get<std::string>())["total_queries"],
                2);
            EXPECT_EQ(nlohmann::json::parse(t.properties["stats"].get<std::string>())["count"], 1);
        }
    EXPECT_TRUE(found);
    EXPECT_EQ(sink_->matching("Action statistics recorded")[0].properties["event"],
              "action_stats_summary");
    pool.Stop();
    // After the thread has ended its finished item gives the whole text form.
    EXPECT_NE(item->str().find("rec -> exec: "), std::string::npos) << item->str();
    EXPECT_NE(item->str().find("Time in Queue: "), std::string::npos);
}

TEST_P(WriteQueueTest, ActionTimingLineFromTheCpuTimeThreshold) {
    auto& pool = make_pool({.verbose = true, .min_execution_time_to_log = 0.1});
    // Burns processor time instead of sleeping, because the threshold is compared with CPU time
    // and a sleeping thread uses almost none.
    auto burn = [](double cpu_seconds) {
        return [cpu_seconds] {
            // Computed when the step runs, since the clock belongs to the calling thread; a value
            // taken on the test thread would mean nothing on the write thread.
            const double until = thread_cpu_time_now() + cpu_seconds;
            volatile double x = 0;
            while (thread_cpu_time_now() < until) x = x + 1;
        };
    };
    std::atomic<bool> done{false};
    // The limit is 0.1 seconds: 0.05 stays below it and gives no line, 0.12 gives an info line and
    // 1.2 a warning. The last step sets the flag once the three before it have run.
    pool.add_to_queue(1, work({{"short", burn(0.05)},
                               {"middling", burn(0.12)},
                               {"long", burn(1.2)},
                               {"end", [&done] { done = true; }}}));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    std::map<std::string, spdlog::level::level_enum> levels;
    for (auto& l : sink_->matching("Action timing"))
        levels[l.properties["action"].get<std::string>()] = l.level;
    // Comparing the whole map also proves that "short" and "end" left no timing line.
    EXPECT_EQ(levels, (std::map<std::string, spdlog::level::level_enum>{
                          {"middling", spdlog::level::info}, {"long", spdlog::level::warn}}));
}

TEST_P(WriteQueueTest, RuleItemsRunEachActionWithTheirFunctions) {
    auto& pool = make_pool({});
    std::vector<std::string> log;
    std::vector<rules::RuleActionPtr> actions;
    for (const char* n : {"a", "b"}) {
        auto a = std::make_shared<NotingAction>();
        a->log = &log;
        a->name = n;
        a->expected = nullptr;
        actions.push_back(a);
    }
    // Turns the rule actions and their functions, here null, into a queue item, with one callable
    // for each action.
    auto item = std::make_shared<QueueAction>(rules::QueueAction(actions, nullptr));
    EXPECT_EQ(item->action_types.size(), 2u);
    EXPECT_NE(item->str().find("Actions: \n\t"), std::string::npos);
    pool.add_to_queue(1, item);
    ASSERT_TRUE(eventually([&] { return log.size() == 2; }));
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b"}));
}

// Runs each test above once per engine and puts the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, WriteQueueTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs
