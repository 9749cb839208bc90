// The accept pause and the descriptor budget: a shortage of descriptors pauses the loop for
// growing times and is logged once per interval with its count, other failures are retried at
// once, and the budget keeps a reserve below the limit.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/resource.h>

#include <cerrno>
#include <sstream>
#include <thread>

#include "framework/net/descriptors.hpp"

namespace kestrane::framework::net {
namespace {

using namespace std::chrono_literals;

struct CapturedLog {
    // text has to be declared before logger: the sink keeps a reference to it, and members are
    // built in this order and destroyed in reverse.
    std::ostringstream text;
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "pause", std::make_shared<spdlog::sinks::ostream_sink_st>(text));
    int lines() const {
        const std::string s = text.str();
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
};

TEST(AcceptPause, WhichFailuresPause) {
    // A null logger is allowed; the pauses work the same and nothing is logged.
    AcceptPause pause("the port", nullptr);
    struct Case {
        int error;
        bool pauses;
    } cases[] = {{EMFILE, true},        {ENFILE, true}, {ENOBUFS, true}, {ENOMEM, true},
                 {ECONNABORTED, false}, {EINTR, false}, {EAGAIN, false}, {EPROTO, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(pause.failed(c.error).has_value(), c.pauses) << c.error;
        // Ends any shortage, so that each case is judged from a fresh state.
        pause.succeeded();
    }
}

TEST(AcceptPause, GrowsToItsLargestLogsOncePerIntervalAndResetsOnSuccess) {
    CapturedLog log;
    AcceptPause::Options o;
    o.first = 10ms;
    o.largest = 80ms;
    o.log_interval = 200ms;
    AcceptPause pause("the web port", log.logger, o);

    std::vector<std::chrono::milliseconds> pauses;
    // The dereference relies on EMFILE counting as a shortage, for which failed() always returns a
    // value.
    for (int i = 0; i < 6; ++i) pauses.push_back(*pause.failed(EMFILE));
    // Doubling from 10 ms reaches the largest pause of 80 ms at the fourth failure and stays
    // there.
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{10ms, 20ms, 40ms, 80ms, 80ms, 80ms}));
    EXPECT_EQ(log.lines(), 1) << "one line when the shortage starts, however many failures";
    EXPECT_NE(log.text.str().find("Accepting connections on the web port paused: "),
              std::string::npos)
        << log.text.str();

    // A burst of failures over a few intervals: one line per interval, with the count.
    const auto until = std::chrono::steady_clock::now() + 650ms;
    int failures = 0;
    while (std::chrono::steady_clock::now() < until) {
        // The returned pause is ignored and the loop sleeps just 1 ms, so that many failures fall
        // into each 200 ms interval.
        pause.failed(EMFILE);
        ++failures;
        std::this_thread::sleep_for(1ms);
    }
    // The opening line plus one for each 200 ms passed in about 650 ms makes four; the bounds
    // leave room for a slow or uneven machine.
    EXPECT_GE(log.lines(), 2);
    EXPECT_LE(log.lines(), 5) << log.text.str();
    EXPECT_NE(log.text.str().find("still failed "), std::string::npos);
    // The total spans intervals: the six failures from the start plus those of the burst.
    EXPECT_EQ(pause.shortages(), static_cast<std::uint64_t>(6 + failures));

    const int before = log.lines();
    pause.succeeded();
    EXPECT_EQ(log.lines(), before + 1);
    EXPECT_NE(log.text.str().find("Accepting connections on the web port again after"),
              std::string::npos);
    // This failure opens a new shortage and logs its own line, the second since before. The first
    // succeeded() after it logs the third, and the next one finds no shortage and adds none.
    EXPECT_EQ(*pause.failed(ENFILE), 10ms) << "a new shortage starts from the first pause";
    pause.succeeded();
    pause.succeeded();
    EXPECT_EQ(log.lines(), before + 3) << "a success without a shortage logs nothing";
}

TEST(DescriptorLimit, RaisedToTheHardLimitAndTheBudgetKeepsItsReserve) {
    rlimit r{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &r), 0);
    // The soft limit is set to 300 below, so the hard limit must be finite and clearly higher for
    // the raise to be visible.
    if (r.rlim_max == RLIM_INFINITY || r.rlim_max < 512) GTEST_SKIP() << "needs a hard limit";
    rlimit low = r;
    // Only the soft limit is lowered. A process may raise that again up to its hard limit without
    // privileges, whereas a lowered hard limit could not be taken back.
    low.rlim_cur = 300;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    EXPECT_EQ(descriptor_limit(), 300u);
    EXPECT_EQ(connection_budget(100), 200u);
    // 300 is not above 290 + 16, so the floor is returned instead of the 10 that remain.
    EXPECT_EQ(connection_budget(290), 16u) << "a floor under a very low limit";
    EXPECT_EQ(raise_descriptor_limit(), r.rlim_max);
    EXPECT_EQ(descriptor_limit(), r.rlim_max);
    // The limit belongs to the whole process, so it is put back for the tests that run after this
    // one.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &r), 0);
}

}  // namespace
}  // namespace kestrane::framework::net
