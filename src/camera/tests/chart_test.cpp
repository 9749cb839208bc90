// The camera detail page's 24-hour chart: events counted by the local hour of their start in
// the site's zone, daylight saving and half-hour offsets included, the same on every engine.
#include <date/tz.h>

#include "camera/chart.hpp"
#include "camera/tests/camera_fixture.hpp"

namespace kestrane::camera::testing {
namespace {

// Adds to the camera fixture a short way to store an event, so that a test states only the camera,
// the UTC start and the count.
class CameraChartTest : public CameraDbTest {
  protected:
    // The recorder id is taken from the camera, so the event belongs to the same recorder. The
    // default count of 0 is an event that the chart counts once.
    CameraEvent event_at(const Camera& c, const std::string& start, std::int32_t count = 0) {
        CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = EVENT_VIDEO_LOSS;
        e.startTime = fdb::parse_datetime(start);
        e.countInDuration = count;
        e.save();
        return e;
    }
};

// Each case has a camera of its own, so the events of earlier cases, which stay in the database,
// do not reach its counts.
TEST_P(CameraChartTest, EventsCountAtTheLocalHourOfTheirOwnDate) {
    struct Case {
        const char* zone;
        const char* start;  // UTC
        std::int32_t count;
        // The hour from 0 to 23 with the date dropped: 23:59:59 UTC plus 5:45 is 05:44:59 on the
        // next day and counts at 5.
        int local_hour;
        long long adds;
    } cases[] = {
        {"America/New_York", "2026-01-15 02:10:00", 0, 21, 1},  // EST, UTC-5
        {"America/New_York", "2026-07-15 02:10:00", 0, 22, 1},  // EDT, UTC-4
        {"America/New_York", "2026-07-15 02:10:00", 12, 22, 12},
        {"Asia/Kolkata", "2026-03-01 02:10:00", 0, 7, 1},    // UTC+5:30: 07:40
        {"Asia/Kolkata", "2026-03-01 02:40:00", 3, 8, 3},    // 08:10
        {"Asia/Kathmandu", "2026-03-01 23:59:59", 0, 5, 1},  // UTC+5:45: 05:44
        {"UTC", "2026-03-01 23:59:59", 0, 23, 1},
    };
    auto rec = server("rec");
    int guid = 0;
    for (const auto& c : cases) {
        auto cam = camera(rec, ++guid);
        event_at(cam, c.start, c.count);
        auto counts = camera_event_counts(cam.id, *date::locate_zone(c.zone));
        HourlyEventCounts expected;
        expected.hours[static_cast<std::size_t>(c.local_hour)] = c.adds;
        expected.events = 1;
        // Compares all hours at once, so an event counted at a second hour fails as well.
        EXPECT_EQ(counts.hours, expected.hours) << c.zone << " " << c.start;
        // `events` counts rows, not occurrences: the case with a count of 12 adds 12 to its hour
        // but is still one event.
        EXPECT_EQ(counts.events, 1) << c.zone << " " << c.start;
    }
}

TEST_P(CameraChartTest, OnlyTheCamerasEventsOfLiveRecordersAddUp) {
    auto rec = server("rec"), gone = server("gone");
    auto cam = camera(rec, 1), other = camera(rec, 2), orphan = camera(gone, 1);
    const auto& ny = *date::locate_zone("America/New_York");
    // A camera without events still gets an entry for every hour, and no comma follows the last
    // one.
    EXPECT_EQ(chart_data(camera_event_counts(cam.id, ny)),
              "['0:00',0],['1:00',0],['2:00',0],['3:00',0],['4:00',0],['5:00',0],['6:00',0],"
              "['7:00',0],['8:00',0],['9:00',0],['10:00',0],['11:00',0],['12:00',0],['13:00',0],"
              "['14:00',0],['15:00',0],['16:00',0],['17:00',0],['18:00',0],['19:00',0],"
              "['20:00',0],['21:00',0],['22:00',0],['23:00',0]");
    EXPECT_EQ(camera_event_counts(cam.id, ny).events, 0);

    // Two events in one local hour add together, also across dates and offsets: 21:00 EST in
    // January and 21:00 EDT in July are different UTC hours.
    event_at(cam, "2026-01-15 02:10:00", 12);
    // 01:30 UTC is 21:30 EDT and adds 1 to the 12 from January, giving 13. The next event, 14:00
    // UTC, is 10:00 EDT and adds 2.
    event_at(cam, "2026-07-15 01:30:00");
    event_at(cam, "2026-07-15 14:00:00", 2);
    // These share the January hour, so counting them by mistake would turn 13 into 18, 20 or 25.
    event_at(other, "2026-01-15 02:10:00", 5);
    event_at(orphan, "2026-01-15 02:10:00", 7);
    gone.remove();
    auto counts = camera_event_counts(cam.id, ny);
    EXPECT_EQ(counts.events, 3);
    const std::string text = chart_data(counts);
    // The commas on both sides pin the whole entry, which works because neither hour is first or
    // last in the list.
    EXPECT_NE(text.find(",['10:00',2],"), std::string::npos) << text;
    EXPECT_NE(text.find(",['21:00',13],"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '['), 24);
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraChartTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
