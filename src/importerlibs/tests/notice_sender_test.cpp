// The notice thread: notices go out one at a time in posting order, posting never waits for
// the peer, and a full queue drops its oldest notice with one warning per overflow.
#include "importerlibs/notice_sender.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrane::importerlibs {
namespace {

using namespace std::chrono_literals;

class NoticeSenderTest : public ::testing::Test {
  protected:
    long warnings(const std::string& part) const {
        long n = 0;
        for (const auto& line : sink_->last_formatted())
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
    utils::Logger logger_ = std::make_shared<spdlog::logger>("notices", sink_);
};

TEST_F(NoticeSenderTest, APeerThatDoesNotAnswerHoldsOnlyTheSenderThread) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    std::vector<std::string> order;  // written by the sender thread only
    NoticeSender notices(logger_, 3);
    auto notice = [&](const std::string& name, bool wait) {
        notices.post(name, [&order, name, wait, answered] {
            if (wait) answered.wait();
            order.push_back(name);
        });
    };
    notice("a", true);
    for (int i = 0; i < 1000 && !notices.sending(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(notices.sending());

    // "a" waits for its peer; the posts behind it return, and the fifth pushes out "b".
    for (const char* name : {"b", "c", "d", "e"}) notice(name, false);
    EXPECT_EQ(notices.pending(), 3u);
    EXPECT_EQ(notices.dropped(), 1u);
    notice("f", false);
    EXPECT_EQ(notices.dropped(), 2u);
    EXPECT_EQ(warnings("Notice queue full (3 waiting): dropping the oldest, b"), 1);
    EXPECT_EQ(warnings("Notice queue full"), 1);  // once per overflow
    EXPECT_FALSE(notices.wait_idle(50ms));

    answer.set_value();
    ASSERT_TRUE(notices.wait_idle(5s));
    EXPECT_EQ(order, (std::vector<std::string>{"a", "d", "e", "f"}));
    EXPECT_EQ(notices.sent(), 4u);
    EXPECT_EQ(warnings("Notice queue drained"), 1);
}

TEST_F(NoticeSenderTest, AFailingNoticeIsLoggedAndTheNextGoesOn) {
    NoticeSender notices(logger_);
    bool second = false;
    notices.post("UpdateOwnership 7", [] { throw std::runtime_error("listener gone"); });
    notices.post("UpdateOwnership 8", [&] { second = true; });
    ASSERT_TRUE(notices.wait_idle(5s));
    EXPECT_TRUE(second);
    EXPECT_EQ(warnings("Sending UpdateOwnership 7"), 1);
}

TEST_F(NoticeSenderTest, StoppingDropsWhatWaitsAndSaysHowMany) {
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    int sent = 0;
    std::thread peer;
    {
        NoticeSender notices(logger_);
        notices.post("first", [answered, &sent] {
            answered.wait();
            ++sent;
        });
        for (int i = 0; i < 1000 && !notices.sending(); ++i) std::this_thread::sleep_for(1ms);
        notices.post("second", [&sent] { ++sent; });
        notices.post("third", [&sent] { ++sent; });
        // The peer answers only once the stop has begun (the destructor waits for it).
        peer = std::thread([&answer] {
            std::this_thread::sleep_for(200ms);
            answer.set_value();
        });
    }
    peer.join();
    EXPECT_EQ(sent, 1);  // the notice in flight was awaited, the waiting ones dropped
    EXPECT_EQ(warnings("2 notices were not sent before the importer stopped"), 1);
}

// An owner whose notices use its members stops the sender before the first member goes: the
// stop waits for the notice being sent, drops those waiting, and a later post is not sent.
TEST_F(NoticeSenderTest, AStopWaitsForTheNoticeBeingSentAndSendsNothingAfter) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> finished{0}, later{0};
    NoticeSender notices(logger_);
    notices.post("running", [&finished, released] {
        released.wait();
        ++finished;
    });
    for (int i = 0; i < 1000 && !notices.sending(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(notices.sending());
    notices.post("waiting", [&later] { ++later; });

    auto stopped = std::async(std::launch::async, [&notices] { notices.stop(); });
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout)
        << "the stop returned while a notice was being sent";
    release.set_value();
    stopped.get();
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(warnings("1 notices were not sent before the importer stopped"), 1);

    notices.post("after", [&later] { ++later; });
    EXPECT_EQ(notices.pending(), 0u);
    notices.stop();  // a second stop, and the destructor's, change nothing
    EXPECT_EQ(later.load(), 0);
}

}  // namespace
}  // namespace kestrane::importerlibs
