// The web worker's rhythm and failure rule with a clock the test moves: the six passes run in
// order once more than a minute has passed since the last cycle ended, a failing pass ends the
// cycle and the thread, an exit request ends them quietly and the service process builds the
// thread again, and the stop event ends the loop with its log lines.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fleethost/service_process.hpp"
#include "webservice/worker.hpp"

namespace kestrane::webservice {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WorkerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        record_.yield_time = 1ms;
        record_.logger = std::make_shared<spdlog::logger>("worker-test", sink_);
    }
    // The thread's body on a thread of its own; the passes log their number when they run.
    // `failing` throws; with `exit_request` it asks for the end of the thread instead.
    void start(int failing = 0, bool exit_request = false) {
        auto builder = [this, failing, exit_request](const RunDbQuery&,
                                                     const std::shared_ptr<spdlog::logger>&) {
            std::vector<WorkerPass> passes;
            for (int i = 1; i <= 6; ++i)
                passes.push_back({[this, i, failing, exit_request] {
                    {
                        std::lock_guard lock(m_);
                        ran_.push_back(i);
                    }
                    if (i == failing && exit_request)
                        throw workers::ThreadExitRequest("the installer took over");
                    if (i == failing) throw std::runtime_error("database unreachable");
                }});
            return passes;
        };
        worker_ = std::make_unique<WebserviceWorker>(record_, builder, [this] { return now(); });
        thread_ = std::thread([this] {
            worker_->run();
            ended_ = true;
        });
        // The worker takes its start time from the clock first: the clock moves only after.
        for (;;) {
            {
                std::lock_guard lock(m_);
                if (reads_ > 0) return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    void TearDown() override {
        record_.shutting_down_event->set();
        if (thread_.joinable()) thread_.join();
    }
    std::chrono::steady_clock::time_point now() {
        std::lock_guard lock(m_);
        ++reads_;
        return t0_ + offset_;
    }
    // Moves the clock and waits until the worker has read it twice more (a full loop turn).
    void advance_to(std::chrono::milliseconds at) {
        int seen;
        {
            std::lock_guard lock(m_);
            offset_ = at;
            seen = reads_;
        }
        for (int i = 0; i < 2000 && !ended_; ++i) {
            {
                std::lock_guard lock(m_);
                if (reads_ >= seen + 3) return;
            }
            std::this_thread::sleep_for(1ms);
        }
    }
    std::vector<int> ran() {
        std::lock_guard lock(m_);
        return ran_;
    }
    std::vector<std::string> lines() { return sink_->last_formatted(); }

    fleethost::ServiceRecord record_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    std::unique_ptr<WebserviceWorker> worker_;
    std::thread thread_;
    std::atomic<bool> ended_{false};
    std::mutex m_;
    std::vector<int> ran_;
    int reads_ = 0;
    std::chrono::steady_clock::time_point t0_ = std::chrono::steady_clock::time_point{} + 1h;
    std::chrono::milliseconds offset_{0};
};

TEST_F(WorkerTest, PassesRunInOrderOnceAMinuteFromTheEndOfTheLastCycle) {
    start();
    advance_to(60s);  // exactly a minute is not more than a minute
    EXPECT_TRUE(ran().empty());
    advance_to(60s + 1ms);
    EXPECT_THAT(ran(), ElementsAre(1, 2, 3, 4, 5, 6));
    advance_to(120s);
    EXPECT_EQ(ran().size(), 6u);
    advance_to(120s + 2ms);
    EXPECT_EQ(ran().size(), 12u);
    advance_to(150s);
    EXPECT_EQ(ran().size(), 12u);
    record_.shutting_down_event->set();
    thread_.join();
    const auto log = lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(log[log.size() - 2], HasSubstr("Web service web worker stopped"));
    EXPECT_THAT(log.back(), HasSubstr("Exiting Webservice web worker."));
}

TEST_F(WorkerTest, AFailingPassEndsTheCycleAndTheThread) {
    start(1);
    advance_to(61s);
    thread_.join();
    EXPECT_THAT(ran(), ElementsAre(1));
    const auto log = lines();
    bool logged = false;
    for (const auto& l : log)
        if (l.find("WebserviceWebWorker") != std::string::npos &&
            l.find("database unreachable") != std::string::npos)
            logged = true;
    EXPECT_TRUE(logged);
    EXPECT_THAT(log.back(), HasSubstr("Exiting Webservice web worker."));
    for (const auto& l : log) EXPECT_THAT(l, ::testing::Not(HasSubstr("worker stopped")));
}

// A pass that hands the system to the installer ends the cycle and the thread as planned: the
// passes after it wait, and nothing is logged as an error.
TEST_F(WorkerTest, AnExitRequestEndsTheThreadWithoutAnError) {
    start(4, true);
    advance_to(61s);
    thread_.join();
    EXPECT_THAT(ran(), ElementsAre(1, 2, 3, 4));
    const auto log = lines();
    for (const auto& l : log) {
        EXPECT_THAT(l, ::testing::Not(HasSubstr("WebserviceWebWorker")));
        EXPECT_THAT(l, ::testing::Not(HasSubstr("[error]")));
    }
    ASSERT_GE(log.size(), 2u);
    EXPECT_THAT(log[log.size() - 2], HasSubstr("ends: the installer took over"));
    EXPECT_THAT(log.back(), HasSubstr("Exiting Webservice web worker."));
}

// In its service process the thread an exit request ended is built again, and the new one runs
// its cycles: the backup pass that asked for the end runs again in the next thread's cycle.
TEST(WorkerInItsProcess, RunsItsNextCycleAfterAnExitRequest) {
    fleethost::ServiceRecord record;
    record.yield_time = 1ms;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    record.logger = std::make_shared<spdlog::logger>("worker-process-test", sink);
    std::mutex m;
    std::condition_variable changed;
    int backups = 0;
    auto builder = [&](const RunDbQuery&, const std::shared_ptr<spdlog::logger>&) {
        std::vector<WorkerPass> passes(5, WorkerPass{[] {}});
        passes.push_back({[&] {
            std::lock_guard lock(m);
            ++backups;
            changed.notify_all();
            if (backups == 1) throw workers::ThreadExitRequest("a save was handed over");
        }});
        return passes;
    };
    // Every reading of the clock is a minute and a second after the one before: each loop turn
    // of a worker is due for a cycle.
    auto clock = std::make_shared<std::atomic<long long>>(0);
    auto now = [clock] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(clock->fetch_add(61));
    };
    fleethost::ThreadFactory factory = [&](const fleethost::ServiceRecord& r) {
        auto worker = std::make_shared<WebserviceWorker>(r, builder, now);
        return std::make_shared<workers::WorkerThread>(
            "WebserviceWorker", [worker] { worker->run(); }, r.logger);
    };
    auto options = fleethost::FleetServiceProcess::default_options();
    options.restart_delay = 0ms;
    options.yield_time = 1ms;
    options.handle_stop_signals = false;
    fleethost::FleetServiceProcess process("webworker", record, {factory}, options);
    std::thread host([&] { process.run(); });
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(changed.wait_for(lock, 30s, [&] { return backups >= 2; }));
    }
    record.shutting_down_event->set();
    host.join();
    bool restarted = false;
    for (const auto& l : sink->last_formatted()) {
        EXPECT_THAT(l, ::testing::Not(HasSubstr("[error]")));
        restarted |=
            l.find("Worker WebserviceWorker is not alive, restarting") != std::string::npos;
    }
    EXPECT_TRUE(restarted);
}

TEST_F(WorkerTest, UnfilledSelfUpdateAndBackupSlotsDoNothing) {
    auto passes = default_passes([](const std::function<void(db::Database&)>&) {}, nullptr);
    ASSERT_EQ(passes.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_NO_THROW(passes[i].start());
    int filled = 0;
    set_self_update_and_backup_passes([&](const RunDbQuery&, const auto&) {
        return std::vector<WorkerPass>{
            {[&] { ++filled; }}, {[&] { ++filled; }}, {[&] { ++filled; }}};
    });
    auto with_slots = default_passes([](const std::function<void(db::Database&)>&) {}, nullptr);
    set_self_update_and_backup_passes({});
    ASSERT_EQ(with_slots.size(), 6u);
    for (std::size_t i = 3; i < 6; ++i) with_slots[i].start();
    EXPECT_EQ(filled, 3);
}

}  // namespace
}  // namespace kestrane::webservice
