// The thread that serves the recorders never waits for the database: its cache tick and the
// reloads that fall due while it reads go to the cache's own thread, and a writer that waits for
// the database while it holds an event lock does not hold up that thread's lookups. The
// database is "away" here while every runner call is held at a gate; what was written behind
// the cache's back meanwhile shows once the gate opens and the cache's thread has caught up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cache_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t FAN = 18;  // a server event type

// While closed, every runner call waits at the gate, as a call waits out an outage in the
// runner's retries.
class Gate {
  public:
    RunDbQuery wrap(RunDbQuery inner) {
        return [this, inner = std::move(inner)](const std::function<void()>& op) {
            {
                std::unique_lock lk(mutex_);
                ++waiting_;
                changed_.notify_all();
                changed_.wait(lk, [&] { return open_; });
                --waiting_;
            }
            return inner(op);
        };
    }
    void close() {
        std::lock_guard lk(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lk(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits until `n` calls wait at the gate; whether they did within the guard time.
    bool wait_for_waiting(int n) {
        std::unique_lock lk(mutex_);
        return changed_.wait_for(lk, 60s, [&] { return waiting_ >= n; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
    int waiting_ = 0;
};

// Runs `f` on a thread of its own marked as the recorders' thread.
template <class F>
auto on_polling_thread(F f) {
    return std::async(std::launch::async, [f = std::move(f)] {
        const NeverWaitsForDatabase mark;
        return f();
    });
}

// A deadlock guard, not a measure of speed: what never waits is done long before it.
template <class T>
bool done(std::future<T>& f) {
    return f.wait_for(60s) == std::future_status::ready;
}

class PollingThreadTest : public CacheDbTest {
  protected:
    void SetUp() override {
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        CacheOptions o;
        o.clock = [this] { return now_.load(); };
        o.memory = MemoryLogSettings{};
        o.database = tdb_->db.get();
        cache_ = std::make_unique<Cache>(gate_.wrap(make_run_db_query(*tdb_->db)), logger_,
                                         std::move(o));
    }
    void TearDown() override {
        gate_.open();
        CacheDbTest::TearDown();
    }
    void advance(double seconds) { now_ = now_.load() + seconds; }

    Gate gate_;
    std::atomic<double> now_ = 2'000'000'000.0;
};

TEST_P(PollingThreadTest, TickAndDueReloadsAnswerFromMemoryAndCatchUpAfterTheOutage) {
    const server::Server first = served("first");
    cache_->UpdateCache(1);  // start-up: the first tick runs where it is called
    ASSERT_TRUE(cache_->servers().GetServer(first.id));

    // The database goes away; a recorder is added for this importer meanwhile.
    gate_.close();
    const server::Server added = served("added");
    advance(10);  // every period has passed
    auto during = on_polling_thread([&] {
        cache_->UpdateCache(1);
        return std::make_pair(cache_->servers().GetServer(first.id) != nullptr,
                              cache_->servers().GetServer(added.id) != nullptr);
    });
    ASSERT_TRUE(done(during)) << "the polling thread waited for the database";
    const auto [first_known, added_known] = during.get();
    EXPECT_TRUE(first_known) << "what the cache held is still answered";
    EXPECT_FALSE(added_known) << "nothing is read while the database is away";
    // The cache's own thread is the one that waits.
    EXPECT_TRUE(gate_.wait_for_waiting(1));

    gate_.open();
    cache_->wait_for_refresher();
    auto after = on_polling_thread([&] { return cache_->servers().GetServer(added.id); });
    ASSERT_TRUE(done(after));
    EXPECT_TRUE(after.get()) << "the reload handed off during the outage ran once it was over";
}

// A recorder read beside the poll step hands the reloads it finds due to the cache's own thread
// as the polling thread does, and answers from what the cache holds, while its own database
// work keeps its retries and waits.
TEST_P(PollingThreadTest, AReadingThreadHandsItsDueReloadsOnAndKeepsItsOwnRetries) {
    const server::Server first = served("first");
    cache_->UpdateCache(1);
    ASSERT_TRUE(cache_->servers().GetServer(first.id));
    gate_.close();
    const server::Server added = served("added");
    advance(10);
    auto during = std::async(std::launch::async, [&] {
        const HandsReloadsOn mark;
        return std::make_pair(cache_->servers().GetServer(first.id) != nullptr,
                              cache_->servers().GetServer(added.id) != nullptr);
    });
    ASSERT_TRUE(done(during)) << "the reading thread waited for a reload";
    const auto [first_known, added_known] = during.get();
    EXPECT_TRUE(first_known) << "what the cache held is still answered";
    EXPECT_FALSE(added_known) << "nothing is read while the database is away";
    EXPECT_TRUE(gate_.wait_for_waiting(1)) << "the reload did not go to the cache's thread";
    // Its own work waits for the database as any retrying caller does.
    std::atomic<bool> ran{false};
    auto own = std::async(std::launch::async, [&] {
        const HandsReloadsOn mark;
        cache_->runDbQuery()([&] { ran = true; });
    });
    EXPECT_TRUE(gate_.wait_for_waiting(2)) << "the reading thread's own work did not wait";
    EXPECT_FALSE(ran.load());
    gate_.open();
    ASSERT_TRUE(done(own));
    EXPECT_TRUE(ran.load());
    cache_->wait_for_refresher();
    EXPECT_TRUE(cache_->servers().GetServer(added.id));
}

TEST_P(PollingThreadTest, ADueReloadIsHandedOffOnceHoweverOftenItIsRead) {
    const server::Server first = served("first");
    cache_->UpdateCache(1);
    ASSERT_TRUE(cache_->servers().GetServer(first.id));
    gate_.close();
    advance(10);
    auto reads = on_polling_thread([&] {
        int found = 0;
        for (int i = 0; i < 50; ++i) found += cache_->servers().GetServer(first.id) ? 1 : 0;
        cache_->UpdateCache(1);
        cache_->UpdateCache(1);
        return found;
    });
    ASSERT_TRUE(done(reads));
    EXPECT_EQ(reads.get(), 50);
    EXPECT_TRUE(cache_->refresher().pending("reload server_cache"));
    // One reload and one tick at most: what waits behind the first job is not piled up.
    EXPECT_FALSE(cache_->refresher().post("reload server_cache", [] {}));
    EXPECT_FALSE(cache_->refresher().post("tick", [] {}));
    gate_.open();
    cache_->wait_for_refresher();
    EXPECT_FALSE(cache_->refresher().pending("reload server_cache"));
}

TEST_P(PollingThreadTest, AWriterWaitingForTheDatabaseDoesNotHoldUpTheOpenEventLookups) {
    const server::Server rec = served("rec");
    cache_->UpdateCache(1);
    ServerEventCache& events = cache_->server_events();
    ASSERT_FALSE(events.IsAnyOfServerEventTypeOpen(rec.id, {FAN}));

    // A write thread opens an event and waits for the database with the event lock held.
    gate_.close();
    auto writer = std::async(std::launch::async, [&] {
        return events.CreateIfNewServerEvent(rec.id, FAN, 1, fdb::now(), std::nullopt, "fan", 0);
    });
    ASSERT_TRUE(gate_.wait_for_waiting(1));
    auto lookup =
        on_polling_thread([&] { return events.IsAnyOfServerEventTypeOpen(rec.id, {FAN}); });
    ASSERT_TRUE(done(lookup)) << "the lookup waited behind the writer";
    EXPECT_FALSE(lookup.get()) << "an event not yet written is not open";

    gate_.open();
    ASSERT_TRUE(done(writer));
    EXPECT_TRUE(writer.get());
    EXPECT_TRUE(events.IsAnyOfServerEventTypeOpen(rec.id, {FAN}));
    events.CloseOpenServerEvent(rec.id, FAN, 1, fdb::now(), 1);
    EXPECT_FALSE(events.IsAnyOfServerEventTypeOpen(rec.id, {FAN}));
}

INSTANTIATE_TEST_SUITE_P(Engines, PollingThreadTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
