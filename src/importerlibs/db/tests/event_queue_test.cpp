// A recorder event from the factory to the database: built with the server's database event
// functions, handed to the write queue as the batcher hands it, saved on the write thread, and
// the server's status recomputed from the class registry.
#include <gtest/gtest.h>

#include <thread>

#include "caches_fixture.hpp"
#include "event_fakes.hpp"
#include "importerlibs/db/event_functions.hpp"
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

INSTANTIATE_TEST_SUITE_P(Engines, EventQueueTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
