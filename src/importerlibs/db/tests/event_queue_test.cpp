// A recorder event from the factory to the database: built with the server's database event
// functions, handed to the write queue as the batcher hands it, saved on the write thread, and
// the server's status recomputed from the class registry.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

#include "caches_fixture.hpp"
#include "event_fakes.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/db/write_queue.hpp"
#include "importerlibs/db/zqapi_event_queue.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace ev = kestrane::zqapi::events;

class EventQueueTest : public CachesDbTest {};

TEST_P(EventQueueTest, AnOpeningEventIsSavedOnTheWriteThreadAndSetsItsStatus) {
    auto rec = served("rec", ServerStatusIds::Connected);
    make_cache();
    tick();
    WriteQueueOptions w;
    w.settings = WriteQueueSettings{};
    w.database = tdb_->db.get();
    DBWriteWrapper pool(logger_, w);
    pool.Start();
    UserUpdatesQueue users;
    ScheduledActionStatusQueue statuses;
    EventFunctionsOptions o;
    o.on_open_status = on_open_status_from(ev::testing::test_registry());
    auto functions = std::make_shared<DatabaseEventFunctions>(rec.id, *cache_, pool, users,
                                                              statuses, logger_, o);
    ev::ZqapiEventFactory factory(std::make_shared<ev::testing::FakeReader>(), functions,
                                  utils::make_null_logger(), &ev::testing::test_registry());
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    auto event = factory.CreateZqapiEvent(
        40, ev::testing::callback_payload(ev::testing::payload_record(1, now), 1, rec.id));
    ASSERT_TRUE(event);
    ZqapiWriteQueue queue(pool);
    queue.add_event_to_queue(rec.id, event);

    auto rows = [&] { return server::all_server_events().filter("server", Value(rec.id)).all(); };
    for (int i = 0; i < 2000 && rows().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pool.Stop();
    auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].serverEventType_id, server::ServerEventTypes()["EVENT_DEVICE_FAILURE"].id);
    EXPECT_FALSE(stored[0].endTime);
    EXPECT_TRUE(event->saveCalled());
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(rec.id)).serverStatus_id,
              ServerStatusIds::Warning);
}

// A queued event whose save makes one server event row through the cache, closed at once (a
// button press) or left open; its first `failures` tries lose the connection after the row was
// made, as a write whose answer never came back.
struct LostConnection : soci::soci_error {
    LostConnection() : soci::soci_error("connection lost") {}
    error_category get_error_category() const override { return connection_error; }
};

class RowSave : public WriteQueueEvent {
  public:
    RowSave(ServerEventCache& events, std::int64_t server, std::int32_t lookup, bool closed,
            int failures = 0)
        : events_(events), server_(server), lookup_(lookup), closed_(closed), failures_(failures) {}
    void save() override {
        const auto t = fdb::now();
        row = events_.CreateServerEvent(server_, kButtonType, lookup_, t,
                                        closed_ ? std::optional(t) : std::nullopt, "press", 1);
        if (failures_-- > 0) throw LostConnection();
    }
    std::string class_name() const override { return "RowSave"; }
    std::string str() const override { return "RowSave " + std::to_string(lookup_); }
    std::optional<double> received_wall_time() const override { return std::nullopt; }
    std::optional<double> received_thread_clock() const override { return std::nullopt; }
    std::vector<rules::RuleActionPtr> rule_actions() const override { return {}; }
    std::shared_ptr<rules::DatabaseEventFunctions> databaseEventFunctions() const override {
        return nullptr;
    }

    static constexpr std::int64_t kButtonType = 10006;
    ServerEventPtr row;

  private:
    ServerEventCache& events_;
    std::int64_t server_;
    std::int32_t lookup_;
    bool closed_;
    int failures_;
};

TEST_P(EventQueueTest, RowsOfAGroupAreStoredOnceEachBeforeAnyOtherWorkOfTheGroup) {
    // The write thread is held while a group queues behind it: presses, one of them lost on its
    // first try, an open row, a plain item that counts the rows before it, one press more. Every
    // row is stored once, with the id its save was given, and the plain item sees every row
    // queued ahead of it.
    const server::Server rec = served("rec", ServerStatusIds::Connected);
    make_cache();
    tick();
    {
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = tdb_->db.get();
        w.retry.base_delay = std::chrono::milliseconds(10);
        DBWriteWrapper pool(logger_, w);
        pool.Start();

        std::promise<void> release;
        auto gate = release.get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        auto began = started->get_future();
        pool.add_to_queue(
            rec.id, std::make_shared<QueueAction>(
                        std::vector<QueueAction::Action>{{"hold",
                                                          [started, gate](const ActionArguments&) {
                                                              started->set_value();
                                                              gate.wait();
                                                          }}},
                        ActionArguments{}));
        began.wait();

        auto& events = cache_->server_events();
        std::vector<std::shared_ptr<RowSave>> saves{
            std::make_shared<RowSave>(events, rec.id, 1, true),
            std::make_shared<RowSave>(events, rec.id, 2, true, 1),
            std::make_shared<RowSave>(events, rec.id, 3, false),
            std::make_shared<RowSave>(events, rec.id, 4, true)};
        for (auto& s : saves) pool.add_to_queue(rec.id, std::make_shared<QueueEvent>(s));
        auto count = [&] {
            return server::all_server_events().filter("server", Value(rec.id)).count();
        };
        std::optional<long long> seen;
        pool.add_to_queue(rec.id,
                          std::make_shared<QueueAction>(
                              std::vector<QueueAction::Action>{
                                  {"count", [&](const ActionArguments&) { seen = count(); }}},
                              ActionArguments{}));
        saves.push_back(std::make_shared<RowSave>(events, rec.id, 5, true));
        pool.add_to_queue(rec.id, std::make_shared<QueueEvent>(saves.back()));
        release.set_value();
        ASSERT_TRUE(pool.wait_until_written(20));
        pool.Stop();

        EXPECT_EQ(seen, 4);
        std::map<std::int32_t, server::ServerEvent> stored;
        for (auto& row : server::all_server_events().filter("server", Value(rec.id)).all())
            EXPECT_TRUE(stored.emplace(row.lookup.value_or(0), row).second)
                << "lookup " << row.lookup.value_or(0) << " stored twice";
        ASSERT_EQ(stored.size(), 5u);
        for (const auto& s : saves) {
            ASSERT_TRUE(s->row);
            const auto& row = stored.at(*s->row->lookup);
            EXPECT_EQ(s->row->id, row.id) << "lookup " << *s->row->lookup;
            EXPECT_EQ(row.endTime.has_value(), *s->row->lookup != 3);
        }
        EXPECT_TRUE(events.IsAnyOfServerEventTypeOpen(rec.id, {RowSave::kButtonType}));
    }
}

// A queued event whose save is the given steps.
class StepSave : public WriteQueueEvent {
  public:
    explicit StepSave(std::function<void()> steps) : steps_(std::move(steps)) {}
    void save() override { steps_(); }
    std::string class_name() const override { return "StepSave"; }
    std::string str() const override { return "StepSave"; }
    std::optional<double> received_wall_time() const override { return std::nullopt; }
    std::optional<double> received_thread_clock() const override { return std::nullopt; }
    std::vector<rules::RuleActionPtr> rule_actions() const override { return {}; }
    std::shared_ptr<rules::DatabaseEventFunctions> databaseEventFunctions() const override {
        return nullptr;
    }

  private:
    std::function<void()> steps_;
};

// A pool on the test database whose one write thread is held by a first item of the server
// until release(), so that what is queued for the server meanwhile is taken as one group.
class HeldPool {
  public:
    HeldPool(const utils::Logger& logger, fdb::Database& database, std::int64_t server)
        : server_(server) {
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = &database;
        w.retry.base_delay = std::chrono::milliseconds(10);
        pool = std::make_unique<DBWriteWrapper>(logger, w);
        pool->Start();
        auto gate = release_.get_future().share();
        auto started = std::make_shared<std::promise<void>>();
        auto began = started->get_future();
        pool->add_to_queue(
            server_, std::make_shared<QueueAction>(
                         std::vector<QueueAction::Action>{{"hold",
                                                           [started, gate](const ActionArguments&) {
                                                               started->set_value();
                                                               gate.wait();
                                                           }}},
                         ActionArguments{}));
        began.wait();
    }
    void queue(std::function<void()> steps) {
        pool->add_to_queue(server_,
                           std::make_shared<QueueEvent>(std::make_shared<StepSave>(steps)));
    }
    // Lets the group run and waits until it is written.
    bool release() {
        release_.set_value();
        const bool written = pool->wait_until_written(20);
        pool->Stop();
        return written;
    }

    std::unique_ptr<DBWriteWrapper> pool;

  private:
    std::int64_t server_;
    std::promise<void> release_;
};

TEST_P(EventQueueTest, OpenRowsOfAGroupWaitTogetherAndACloseInTheGroupFindsItsRow) {
    // Three openings, the first failing once after its row was made, then the closing of the
    // second: none is stored while the group runs, the close still finds its row, and afterwards
    // each row is stored once with the id the cache lists it under.
    const server::Server rec = served("rec", ServerStatusIds::Connected);
    make_cache();
    tick();
    auto& events = cache_->server_events();
    constexpr std::int64_t kType = RowSave::kButtonType;
    auto stored = [&] {
        return server::all_server_events().filter("server", Value(rec.id)).order_by({"id"}).all();
    };
    std::vector<std::shared_ptr<RowSave>> opens;
    std::optional<std::size_t> stored_at_close;
    ServerEventPtr closed;
    {
        HeldPool held(logger_, *tdb_->db, rec.id);
        for (std::int32_t lookup : {1, 2, 3})
            opens.push_back(
                std::make_shared<RowSave>(events, rec.id, lookup, false, lookup == 1 ? 1 : 0));
        for (auto& o : opens) held.pool->add_to_queue(rec.id, std::make_shared<QueueEvent>(o));
        held.queue([&] {
            stored_at_close = stored().size();
            closed = events.CloseOpenServerEvent(rec.id, kType, 2, fdb::now(), 4);
        });
        ASSERT_TRUE(held.release());
    }
    EXPECT_EQ(stored_at_close, 0u);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed, opens[1]->row);

    const auto rows = stored();
    ASSERT_EQ(rows.size(), 3u);
    std::map<std::int32_t, server::ServerEvent> by_lookup;
    for (const auto& r : rows) by_lookup.emplace(r.lookup.value_or(0), r);
    ASSERT_EQ(by_lookup.size(), 3u);
    for (const auto& o : opens) EXPECT_EQ(o->row->id, by_lookup.at(*o->row->lookup).id);
    EXPECT_FALSE(by_lookup.at(1).endTime);
    EXPECT_TRUE(by_lookup.at(2).endTime);
    EXPECT_EQ(by_lookup.at(2).countInDuration, 4);
    EXPECT_FALSE(by_lookup.at(3).endTime);

    std::vector<std::pair<std::int32_t, std::int64_t>> listed;
    for (const auto& e : events.GetOpenServerEventsForTypeId(rec.id, kType))
        listed.emplace_back(e->lookup.value_or(0), e->id);
    EXPECT_EQ(listed, (std::vector<std::pair<std::int32_t, std::int64_t>>{
                          {1, by_lookup.at(1).id}, {3, by_lookup.at(3).id}}));
}

TEST_P(EventQueueTest, AGroupWhoseRowsCannotBeWrittenTogetherStoresEachGoodRowOnce) {
    // One row of the group names a server that does not exist, so the group's write fails: the
    // other items are saved again alone, an opening closed inside the group included, and the
    // bad row alone is lost. Nothing is stored twice and the cache lists only stored rows.
    const server::Server rec = served("rec", ServerStatusIds::Connected);
    make_cache();
    tick();
    auto& events = cache_->server_events();
    constexpr std::int64_t kType = RowSave::kButtonType;
    constexpr std::int64_t kNoServer = 987654321;
    {
        HeldPool held(logger_, *tdb_->db, rec.id);
        auto open = [&](std::int64_t server, std::int32_t lookup, bool at_once) {
            held.pool->add_to_queue(rec.id, std::make_shared<QueueEvent>(std::make_shared<RowSave>(
                                                events, server, lookup, at_once)));
        };
        open(rec.id, 1, false);
        open(kNoServer, 9, false);
        open(rec.id, 4, true);
        open(rec.id, 2, false);
        held.queue([&] { events.CloseOpenServerEvent(rec.id, kType, 2, fdb::now(), 1); });
        ASSERT_TRUE(held.release());
    }
    std::map<std::int32_t, int> times;
    std::map<std::int32_t, bool> ended;
    for (const auto& r : server::all_server_events().all()) {
        ++times[r.lookup.value_or(0)];
        ended[r.lookup.value_or(0)] = r.endTime.has_value();
    }
    EXPECT_EQ(times, (std::map<std::int32_t, int>{{1, 1}, {2, 1}, {4, 1}}));
    EXPECT_EQ(ended, (std::map<std::int32_t, bool>{{1, false}, {2, true}, {4, true}}));
    const auto listed = events.GetOpenServerEventsForTypeId(rec.id, kType);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]->lookup, 1);
    EXPECT_NE(listed[0]->id, 0);
    EXPECT_TRUE(events.GetOpenServerEventsForTypeId(kNoServer, kType).empty());
    EXPECT_FALSE(events.IsAnyOfServerEventTypeOpen(kNoServer, {kType}));
}

TEST_P(EventQueueTest, RowsOfSeveralRecordersGoOnSeveralWriteConnectionsEachInItsOrder) {
    // Eight recorders on four write threads, their presses queued in turns: every press is
    // stored once, and each recorder's rows are stored in the order they were queued.
    std::vector<server::Server> recs;
    for (int i = 0; i < 8; ++i)
        recs.push_back(served("rec" + std::to_string(i), ServerStatusIds::Connected));
    make_cache();
    tick();
    auto& events = cache_->server_events();
    constexpr int kPresses = 150;
    {
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{.pool_size = 4};
        w.database = tdb_->db.get();
        w.retry.base_delay = std::chrono::milliseconds(10);
        DBWriteWrapper pool(logger_, w);
        pool.Start();
        for (int n = 0; n < kPresses; ++n)
            for (const auto& r : recs)
                pool.add_to_queue(r.id, std::make_shared<QueueEvent>(
                                            std::make_shared<RowSave>(events, r.id, n, true)));
        ASSERT_TRUE(pool.wait_until_written(60));
        pool.Stop();
        std::set<std::size_t> threads;
        for (const auto& r : recs) threads.insert(*pool.thread_of_server(r.id));
        EXPECT_EQ(threads.size(), 4u);
    }
    for (const auto& r : recs) {
        SCOPED_TRACE(r.name);
        std::vector<std::int32_t> lookups;
        for (const auto& row :
             server::all_server_events().filter("server", Value(r.id)).order_by({"id"}).all())
            lookups.push_back(row.lookup.value_or(-1));
        std::vector<std::int32_t> queued(kPresses);
        std::iota(queued.begin(), queued.end(), 0);
        EXPECT_EQ(lookups, queued);
    }
}

TEST_P(EventQueueTest, AGroupWaitingForItsWriteHoldsUpNoOtherThreadAndKeepsTheirChanges) {
    // The write of one recorder's group is held inside the database. Meanwhile another write
    // thread stores its recorder's press, the recorders' thread reads and changes the open rows
    // (it closes the waiting row), and none of them waits for the held write. Once it goes
    // through, the waiting row is stored with the close made while it was written.
    const server::Server held = served("held", ServerStatusIds::Connected);
    const server::Server other = served("other", ServerStatusIds::Connected);
    make_cache();
    tick();
    auto& events = cache_->server_events();
    constexpr std::int64_t kType = RowSave::kButtonType;

    std::mutex m;
    std::condition_variable changed;
    bool writing = false, open = false;
    const int slot = server::ServerEvent::meta().signals.pre_save.connect([&](const void* p) {
        if (static_cast<const server::ServerEvent*>(p)->server_id != held.id) return;
        std::unique_lock lk(m);
        writing = true;
        changed.notify_all();
        changed.wait(lk, [&] { return open; });
    });
    auto let_go = [&] {
        std::lock_guard lk(m);
        open = true;
        changed.notify_all();
    };
    struct Guard {
        std::function<void()> at_end;
        ~Guard() { at_end(); }
    } const guard{[&] {
        let_go();
        server::ServerEvent::meta().signals.pre_save.disconnect(slot);
    }};
    {
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{.pool_size = 2};
        w.database = tdb_->db.get();
        DBWriteWrapper pool(logger_, w);
        pool.Start();
        ASSERT_NE(held.id % 2, other.id % 2) << "the two recorders share a write thread";
        pool.add_to_queue(held.id, std::make_shared<QueueEvent>(
                                       std::make_shared<RowSave>(events, held.id, 1, false)));
        {
            std::unique_lock lk(m);
            ASSERT_TRUE(changed.wait_for(lk, std::chrono::seconds(60), [&] { return writing; }));
        }
        pool.add_to_queue(other.id, std::make_shared<QueueEvent>(
                                        std::make_shared<RowSave>(events, other.id, 7, true)));
        const bool other_stored = [&] {
            for (int i = 0; i < (GetParam().engine == fdb::Engine::SQLite ? 0 : 6000); ++i) {
                if (server::all_server_events().filter("server", Value(other.id)).count() == 1)
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            return false;
        }();
        auto closing = std::async(std::launch::async, [&] {
            return events.CloseOpenServerEvent(held.id, kType, 1, fdb::now(), 3);
        });
        const bool closed_at_once =
            closing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
        let_go();
        // SQLite takes one writer at a time: there the other write waits for the held one.
        if (GetParam().engine != fdb::Engine::SQLite) {
            EXPECT_TRUE(other_stored) << "the other thread's write waited for the held one";
        }
        EXPECT_TRUE(closed_at_once) << "the close waited for the held write";
        EXPECT_TRUE(closing.get());
        ASSERT_TRUE(pool.wait_until_written(20));
        pool.Stop();
    }
    const auto rows = server::all_server_events().filter("server", Value(held.id)).all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].endTime.has_value()) << "the close made during the write was lost";
    EXPECT_EQ(rows[0].countInDuration, 3);
    EXPECT_FALSE(events.IsAnyOfServerEventTypeOpen(held.id, {kType}));
}

TEST_P(EventQueueTest, AGroupWritesAStepBetweenConnectedStatusesOnceAfterItsRows) {
    // Each case is one group of steps on a server of its own, the stored status and row count
    // read after every step. A step to or from a disconnected status is written when it happens,
    // after the rows before it; steps between connected statuses wait for the end of the group,
    // where the last counts, unless the status was set otherwise meanwhile.
    using namespace ServerStatusIds;
    ASSERT_TRUE(server::DISCONNECTED_SERVER_STATUS_IDS().count(LoginFailure));
    ASSERT_TRUE(server::DISCONNECTED_SERVER_STATUS_IDS().count(Locating));
    ASSERT_FALSE(server::DISCONNECTED_SERVER_STATUS_IDS().count(Warning));
    const std::int64_t warn_type = server::ServerEventTypes()["EVENT_DEVICE_FAILURE"].id;
    const std::int64_t login_type = RowSave::kButtonType;
    EventFunctionsOptions o;
    o.on_open_status = [=](std::int64_t type) -> std::optional<std::int64_t> {
        if (type == warn_type) return Warning;
        if (type == login_type) return LoginFailure;
        return std::nullopt;
    };
    enum Step { OpenWarning, CloseWarning, OpenLogin, CloseLogin, Locate, CacheSetsLocating };
    struct Seen {
        std::int64_t status;
        long long rows;
        bool operator==(const Seen&) const = default;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::vector<Seen> seen;
        std::int64_t last;
    };
    const std::vector<Case> cases{
        {"through a disconnected status",
         {OpenWarning, OpenLogin, CloseLogin, CloseWarning},
         {{Connected, 0}, {LoginFailure, 2}, {Warning, 2}, {Warning, 2}},
         Connected},
        {"a status set by the server's functions",
         {OpenWarning, Locate},
         {{Connected, 0}, {Locating, 1}},
         Locating},
        {"a status set past the functions",
         {OpenWarning, CacheSetsLocating},
         {{Connected, 0}, {Locating, 0}},
         Locating},
    };
    std::vector<server::Server> recs;
    for (const auto& c : cases) recs.push_back(served("rec " + c.name, Connected));
    make_cache();
    tick();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const server::Server& rec = recs[i];
        SCOPED_TRACE(c.name);
        std::vector<Seen> seen;
        {
            HeldPool held(logger_, *tdb_->db, rec.id);
            UserUpdatesQueue users;
            ScheduledActionStatusQueue statuses;
            auto f = std::make_shared<DatabaseEventFunctions>(rec.id, *cache_, *held.pool, users,
                                                              statuses, logger_, o);
            for (Step step : c.steps)
                held.queue([&, f, step] {
                    const auto t = fdb::now();
                    switch (step) {
                        case OpenWarning:
                        case OpenLogin:
                            f->server_events().CreateIfNewServerEvent(
                                f->serverId(), step == OpenWarning ? warn_type : login_type, 1, t,
                                std::nullopt, "x", 0);
                            f->UpdateServerStatus(t);
                            break;
                        case CloseWarning:
                        case CloseLogin:
                            f->server_events().CloseOpenServerEvent(
                                f->serverId(), step == CloseWarning ? warn_type : login_type, 1, t,
                                1);
                            f->UpdateServerStatus(t);
                            break;
                        case Locate:
                            f->SaveLocateStatus(t);
                            break;
                        case CacheSetsLocating:
                            cache_->servers().UpdateServerStatus(rec.id, Locating, t);
                            break;
                    }
                    seen.push_back(
                        {fdb::objects<server::Server>().get("id", Value(rec.id)).serverStatus_id,
                         server::all_server_events().filter("server", Value(rec.id)).count()});
                });
            ASSERT_TRUE(held.release());
        }
        EXPECT_EQ(seen, c.seen);
        EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(rec.id)).serverStatus_id, c.last);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, EventQueueTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
