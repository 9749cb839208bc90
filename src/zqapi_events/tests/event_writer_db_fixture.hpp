// What event classes write, through the importer's real database event functions and
// open-event cache: one recorder server (Connected) with camera 5 on the engine under test, the
// cache, the write threads, the event functions and a factory over the given classes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "caches_fixture.hpp"
#include "event_fakes.hpp"
#include "importerlibs/db/event_functions.hpp"

namespace kestrane::importerlibs::testing {

template <class Reader = zqapi::events::testing::FakeReader>
class EventWriterDbTest : public CachesDbTest {
  protected:
    explicit EventWriterDbTest(const zqapi::events::ZqapiEventRegistry& registry)
        : registry_(registry) {}

    void SetUp() override {
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        rec_ = served("rec", ServerStatusIds::Connected);
        cam_ = camera(rec_, 5, "cam");
        make_cache();
        tick();
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = tdb_->db.get();
        pool_ = std::make_unique<DBWriteWrapper>(logger_, w);
        make_writer();
    }
    void TearDown() override {
        factory_.reset();
        functions_.reset();
        pool_.reset();
        CachesDbTest::TearDown();
    }
    // The event functions and the factory over the current cache.
    void make_writer() {
        EventFunctionsOptions o;
        o.on_open_status = on_open_status_from(registry_);
        functions_ = std::make_shared<DatabaseEventFunctions>(rec_.id, *cache_, *pool_, users_,
                                                              statuses_, logger_, o);
        factory_ = std::make_unique<zqapi::events::ZqapiEventFactory>(
            reader_, functions_, utils::make_null_logger(), &registry_);
    }

    std::vector<server::ServerEvent> server_rows(std::int64_t type) {
        return server::all_server_events()
            .filter("server", Value(rec_.id))
            .filter("serverEventType", Value(type))
            .order_by({"startTime"})
            .all();
    }
    // The camera's rows, of one type or of all.
    std::vector<camera::CameraEvent> camera_rows(std::optional<std::int64_t> type = std::nullopt) {
        auto rows = camera::all_camera_events().filter("camera", Value(cam_.id));
        if (type) rows = rows.filter("cameraEventType", Value(*type));
        return rows.order_by({"startTime"}).all();
    }

    // Recorder times in the tests are seconds after this noon.
    static constexpr std::int64_t kNoon = 1'800'014'400;
    const zqapi::events::ZqapiEventRegistry& registry_;
    server::Server rec_;
    camera::Camera cam_;
    std::unique_ptr<DBWriteWrapper> pool_;
    UserUpdatesQueue users_;
    ScheduledActionStatusQueue statuses_;
    std::shared_ptr<DatabaseEventFunctions> functions_;
    std::shared_ptr<Reader> reader_ = std::make_shared<Reader>();
    std::unique_ptr<zqapi::events::ZqapiEventFactory> factory_;
};

}  // namespace kestrane::importerlibs::testing
