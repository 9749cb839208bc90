// What a recorder sends that its pipeline cannot use is counted and reported at most once an
// interval, the first report at once; event times are refused outside the years 2000 to 2099.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "importerlibs/connection/recorder_event_pipeline.hpp"

namespace kestrane::importerlibs {
namespace {

using namespace std::chrono_literals;

TEST(CallbackAnomalies, AreFoldedIntoOneLineAnInterval) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    auto logger = std::make_shared<spdlog::logger>("anomalies", sink);
    auto lines = [&] { return sink->last_formatted(); };
    CallbackAnomalies a;
    const auto t0 = CallbackAnomalies::Clock::now();

    a.report_if_due(logger, t0);
    EXPECT_TRUE(lines().empty());  // nothing counted, nothing said

    a.unknown_kind(7, 250);
    a.unknown_kind(7, 250);
    a.unknown_kind(8, 3);
    a.unknown_camera(7, 9);
    a.refused_time(7, 18, -1);
    a.report_if_due(logger, t0);
    ASSERT_EQ(lines().size(), 3u);
    EXPECT_NE(lines()[0].find("Callbacks of kinds without an event class dropped "
                              "(server/kind: callbacks) 7/250: 2, 8/3: 1"),
              std::string::npos)
        << lines()[0];
    EXPECT_NE(lines()[1].find("(server/camera: callbacks) 7/9: 1"), std::string::npos)
        << lines()[1];
    EXPECT_NE(lines()[2].find("(server/kind: callbacks) 7/18: 1; the last gave -1"),
              std::string::npos)
        << lines()[2];

    // Within the interval the counts gather, for a whole fleet in one line; each category
    // keeps its own interval.
    for (std::int64_t server = 1; server <= 1000; ++server) a.unknown_kind(server, 3);
    a.report_if_due(logger, t0 + 30s);
    EXPECT_EQ(lines().size(), 3u);
    a.report_if_due(logger, t0 + CallbackAnomalies::kInterval + 1s);
    ASSERT_EQ(lines().size(), 4u);
    EXPECT_NE(lines()[3].find("1/3: 1, 2/3: 1"), std::string::npos) << lines()[3];
    EXPECT_NE(lines()[3].find("and 980 more entries with 980 callbacks"), std::string::npos)
        << lines()[3];
    a.refused_time(9, 14, 4102444800);
    a.report_if_due(logger, t0 + CallbackAnomalies::kInterval + 2s);
    ASSERT_EQ(lines().size(), 5u);
    EXPECT_NE(lines()[4].find("9/14: 1; the last gave 4102444800"), std::string::npos)
        << lines()[4];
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
