// The reading threads and the reads they run: a read runs exactly once, on whichever thread
// comes first (a reading thread, or a thread that needs the recorder and finds the read not yet
// begun); a thread that needs the recorder while the read runs waits for its end, while the read
// itself never waits for itself; a stopped pool cancels what waits; turns never outnumber the
// threads and go to the waiting recorders in order; the pool says when a burst of reads is over.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "importerlibs/connection/connect_reads.hpp"

namespace kestrane::importerlibs {
namespace {

// Holds the pool's only thread until released, so that what is submitted behind it waits.
struct Blocker {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> over{false};
    void occupy(ConnectReadPool& pool) {
        auto gate = released;
        pool.submit([this, gate](bool run) {
            if (!run) return;
            started.set_value();
            gate.wait();
            over = true;
        });
        started.get_future().wait();
    }
};

TEST(ConnectReads, AReadRunsOnceOnTheFirstThreadThatNeedsIt) {
    struct Case {
        const char* name;
        bool awaited_before_a_thread_is_free;
    };
    for (const Case& c : {Case{"by the reading thread", false}, Case{"by the waiter", true}}) {
        SCOPED_TRACE(c.name);
        ConnectReadPool pool(1);
        Blocker blocker;
        blocker.occupy(pool);
        std::atomic<int> runs{0}, ends{0};
        std::thread::id ran_on;
        auto read = std::make_shared<ConnectRead>(
            [&] {
                ++runs;
                ran_on = std::this_thread::get_id();
            },
            [&] { ++ends; });
        std::promise<void> taken;
        pool.submit([read, &taken](bool run) {
            if (run) read->run();
            taken.set_value();
        });
        if (c.awaited_before_a_thread_is_free) {
            read->await();
            EXPECT_EQ(ran_on, std::this_thread::get_id());
            blocker.release.set_value();
        } else {
            blocker.release.set_value();
            taken.get_future().wait();
            read->await();
            EXPECT_NE(ran_on, std::this_thread::get_id());
        }
        pool.stop();
        EXPECT_EQ(runs, 1);
        EXPECT_EQ(ends, 1);
        EXPECT_TRUE(read->finished());
        EXPECT_FALSE(read->failed());
        EXPECT_FALSE(read->run());
    }
}

TEST(ConnectReads, OthersWaitForARunningReadWhichNeverWaitsForItself) {
    ConnectReadPool pool(1);
    std::promise<void> inside, go_on;
    std::atomic<bool> over{false};
    std::shared_ptr<ConnectRead> read;
    read = std::make_shared<ConnectRead>(
        [&] {
            read->await();  // the read asks for its recorder through the same gate
            inside.set_value();
            go_on.get_future().wait();
            over = true;
        },
        [] {});
    pool.submit([read](bool run) {
        if (run) read->run();
    });
    inside.get_future().wait();
    auto waiter = std::async(std::launch::async, [&] {
        read->await();
        return over.load();
    });
    go_on.set_value();
    EXPECT_TRUE(waiter.get());
}

TEST(ConnectReads, AStoppedPoolCancelsWhatWaitsAndWaitsForWhatRuns) {
    ConnectReadPool pool(1);
    Blocker blocker;
    blocker.occupy(pool);
    std::atomic<int> runs{0};
    std::promise<void> ended;
    auto read = std::make_shared<ConnectRead>([&] { ++runs; }, [&] { ended.set_value(); });
    std::vector<bool> calls;
    pool.submit([read, &calls](bool run) {
        calls.push_back(run);
        if (run)
            read->run();
        else
            read->cancel();
    });
    auto stopping = std::async(std::launch::async, [&] { pool.stop(); });
    // The waiting read is cancelled, never run; a thread that needs the recorder goes on.
    ended.get_future().wait();
    read->await();
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(read->finished());
    EXPECT_TRUE(read->failed());
    blocker.release.set_value();
    stopping.get();
    EXPECT_TRUE(blocker.over);  // the task under way was waited for
    EXPECT_EQ(calls, std::vector<bool>{false});
    bool late = true;
    pool.submit([&](bool run) { late = run; });
    EXPECT_FALSE(late);
}

TEST(ConnectReads, TurnsNeverOutnumberTheThreadsAndGoInOrder) {
    ConnectReadPool pool(2);
    std::vector<int> started;
    auto starter = [&](int n, bool takes) {
        return [&started, n, takes] {
            if (takes) started.push_back(n);
            return takes;
        };
    };
    pool.ask_turn(starter(1, true));
    pool.ask_turn(starter(2, false));  // nothing to read: the turn goes to the next one
    pool.ask_turn(starter(3, true));
    pool.ask_turn(starter(4, true));
    pool.ask_turn(starter(5, true));
    EXPECT_EQ(started, (std::vector<int>{1, 3}));
    EXPECT_EQ(pool.turns(), 2u);
    EXPECT_EQ(pool.waiting_for_turn(), 2u);
    pool.end_turn();
    EXPECT_EQ(started, (std::vector<int>{1, 3, 4}));
    pool.end_turn();
    pool.end_turn();
    EXPECT_EQ(started, (std::vector<int>{1, 3, 4, 5}));
    EXPECT_EQ(pool.turns(), 1u);
    EXPECT_EQ(pool.waiting_for_turn(), 0u);
}

// What the idle call saw each time it ran: the tasks the pool had finished by then.
struct IdleCalls {
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    void arm(ConnectReadPool& pool, std::uint64_t after) {
        pool.when_idle(after, [this, &pool] {
            std::lock_guard lock(mutex);
            seen.push_back(pool.finished());
        });
    }
};

// A thread counts a finished task and decides on the idle call in one step, so once the count
// is reached, stopping the pool (which joins its threads) leaves every call made behind it.
void wait_finished(ConnectReadPool& pool, std::uint64_t n) {
    while (pool.finished() < n) std::this_thread::yield();
}

TEST(ConnectReads, ABurstOfReadsEndsWithOneIdleCallAndSingleReadsAddUp) {
    // Two threads, a burst of six: no call while a read waits or runs, one when all ended.
    {
        ConnectReadPool pool(2);
        IdleCalls idle;
        idle.arm(pool, 3);
        Blocker first, second;
        first.occupy(pool);
        second.occupy(pool);
        for (int i = 0; i < 4; ++i) pool.submit([](bool) {});
        first.release.set_value();  // one thread works off the four while the other still runs
        wait_finished(pool, 5);
        second.release.set_value();
        wait_finished(pool, 6);
        pool.stop();
        EXPECT_EQ(idle.seen, std::vector<std::uint64_t>{6});
    }
    // One thread, reads one at a time: the pool falls idle after each, every third calls.
    {
        ConnectReadPool pool(1);
        IdleCalls idle;
        idle.arm(pool, 3);
        for (std::uint64_t i = 1; i <= 7; ++i) {
            pool.submit([](bool) {});
            wait_finished(pool, i);
        }
        pool.stop();
        EXPECT_EQ(idle.seen, (std::vector<std::uint64_t>{3, 6}));
    }
    // A pool that stops calls nothing when its last read ends.
    {
        ConnectReadPool pool(1);
        IdleCalls idle;
        idle.arm(pool, 1);
        Blocker blocker;
        blocker.occupy(pool);
        std::promise<void> cancelled;
        pool.submit([&](bool run) {
            if (!run) cancelled.set_value();
        });
        auto stopping = std::async(std::launch::async, [&] { pool.stop(); });
        cancelled.get_future().wait();
        blocker.release.set_value();
        stopping.get();
        EXPECT_TRUE(idle.seen.empty());
        EXPECT_EQ(pool.finished(), 1u);
    }
}

}  // namespace
}  // namespace kestrane::importerlibs
