// What a recorder sends that its pipeline cannot use is counted and reported at most once an
// interval, the first report at once; event times are refused outside the years 2000 to 2099.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "importerlibs/connection/recorder_event_pipeline.hpp"

namespace kestrane::importerlibs {
namespace {

using namespace std::chrono_literals;

TEST(CallbackAnomalies, AreFoldedIntoOneReportAnInterval) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto logger = std::make_shared<spdlog::logger>("anomalies", sink);
    auto lines = [&] { return sink->last_formatted(); };
    CallbackAnomalies a(7);
    const auto t0 = CallbackAnomalies::Clock::now();

    a.report_if_due(logger, t0);
    EXPECT_TRUE(lines().empty());  // nothing counted, nothing said

    a.unknown_kind(250);
    a.unknown_kind(250);
    a.unknown_kind(251);
    a.unknown_camera(9);
    a.refused_time(18, -1);
    a.report_if_due(logger, t0);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_NE(lines()[0].find("Server 7: callbacks of kinds without an event class dropped "
                              "(kind: callbacks) 250: 2, 251: 1"),
              std::string::npos)
        << lines()[0];
    EXPECT_NE(lines()[1].find("(camera: callbacks) 9: 1"), std::string::npos) << lines()[1];
    EXPECT_NE(lines()[2].find("(kind: callbacks) 18: 1; the last gave -1"), std::string::npos)
        << lines()[2];

    // Within the interval the counts gather; the next report has only what came since. Each
    // kind of trouble keeps its own interval.
    for (int i = 0; i < 1000; ++i) a.unknown_kind(250);
    a.report_if_due(logger, t0 + 30s);
    EXPECT_EQ(lines().size(), 3u);
    CallbackAnomalies b(8);
    b.unknown_kind(3);
    b.report_if_due(logger, t0);
    b.refused_time(14, 4102444800);
    b.report_if_due(logger, t0 + 1s);
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_NE(lines()[4].find("Server 8: callbacks refused"), std::string::npos) << lines()[4];
    a.report_if_due(logger, t0 + CallbackAnomalies::kInterval + 1s);
    ASSERT_EQ(lines().size(), 6u);
    EXPECT_NE(lines()[5].find("(kind: callbacks) 250: 1000"), std::string::npos) << lines()[5];
}

TEST(CallbackAnomalies, SaneEventTimes) {
    const std::int64_t now = std::time(nullptr);
    const std::pair<std::int64_t, bool> cases[] = {
        {0, true},                               // no time: the event takes its receipt's
        {-1, false},        {946684799, false},  // 1999-12-31 23:59:59
        {946684800, true},  {now, true},         {now + 365 * 86400, true},  // a clock a year ahead
        {4102444799, true}, {4102444800, false},                             // 2100-01-01
        {INT64_MIN, false}, {INT64_MAX, false},
    };
    for (const auto& [seconds, sane] : cases)
        EXPECT_EQ(CallbackAnomalies::sane_event_time(seconds), sane) << seconds;
}

}  // namespace
}  // namespace kestrane::importerlibs
