// Event rows through the importer's real database event functions and open-event cache: which
// rows each class's rule creates and closes, on every engine the test run provides.
#include <gtest/gtest.h>

#include "event_writer_db_fixture.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace ev = kestrane::zqapi::events;

class EventRowsTest : public EventWriterDbTest<> {
  protected:
    EventRowsTest() : EventWriterDbTest(ev::testing::test_registry()) {}

    // Builds and saves an event of that kind whose recorder time is `at` seconds after noon.
    ev::ZqapiEventPtr save(std::int64_t kind, double at, bool opening, std::uint32_t camera = 1,
                           std::uint32_t trigger = 0) {
        const std::int64_t t = kNoon + static_cast<std::int64_t>(at);
        auto e = factory_->CreateZqapiEvent(
            kind, ev::testing::callback_payload(ev::testing::payload_record(camera, t, trigger),
                                                opening ? 1 : 0, rec_.id));
        EXPECT_TRUE(e);
        if (e) e->save();
        return e;
    }
};

TEST_P(EventRowsTest, RepeatedOpeningsOfTheDefaultRuleAndOfTheNonRecurringRule) {
    // The default rule tells open rows apart by start time: two starts, two open rows.
    EXPECT_TRUE(save(40, 0, true)->createdNewEvent());
    EXPECT_TRUE(save(40, 30, true)->createdNewEvent());
    EXPECT_FALSE(save(40, 30, true)->createdNewEvent());  // the same start again
    auto plain = server_rows(12);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_FALSE(plain[0].endTime || plain[1].endTime);

    // The non-recurring rule keeps one open row per lookup, whatever its start.
    EXPECT_TRUE(save(41, 0, true, 1, 8)->createdNewEvent());
    EXPECT_FALSE(save(41, 30, true, 1, 8)->createdNewEvent());
    EXPECT_TRUE(save(41, 30, true, 1, 9)->createdNewEvent());
    EXPECT_EQ(server_rows(9).size(), 2u);

    // A closing of the default rule closes every open row of its lookup.
    auto closing = save(40, 60, false);
    EXPECT_TRUE(closing->closedEvent());
    for (const auto& row : server_rows(12)) {
        ASSERT_TRUE(row.endTime);
        EXPECT_EQ(row.countInDuration, 1);
    }
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(rec_.id)).serverStatus_id,
              ServerStatusIds::Connected);
}

TEST_P(EventRowsTest, CameraClosingClosesOnlyRowsWithItsDetails) {
    reader_->devices = {{5, "Front door"}};
    EXPECT_TRUE(save(42, 0, true, 5)->createdNewEvent());
    reader_->devices = {{5, "Gate"}};
    EXPECT_TRUE(save(42, 10, true, 5)->createdNewEvent());
    auto closing = save(42, 20, false, 5);
    EXPECT_TRUE(closing->closedEvent());
    auto rows = camera_rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].details, "Front door");
    EXPECT_FALSE(rows[0].endTime);
    EXPECT_EQ(rows[1].details, "Gate");
    ASSERT_TRUE(rows[1].endTime);

    // A camera the recorder reports but the cache does not know: no row, no status.
    auto unknown = save(42, 30, true, 77);
    EXPECT_EQ(unknown->cameraId(), std::nullopt);
    EXPECT_FALSE(unknown->createdNewEvent());
    EXPECT_EQ(camera_rows().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, EventRowsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
