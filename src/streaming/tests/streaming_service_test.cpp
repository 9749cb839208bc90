#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "messaging/deferred_listener.hpp"
#include "messaging/ipc_client.hpp"
#include "streaming/streaming_service.hpp"

namespace kst = kestrane::streaming;
namespace km = kestrane::messaging;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<spdlog::logger> quiet() {
    return std::make_shared<spdlog::logger>("streaming-test",
                                            std::make_shared<spdlog::sinks::null_sink_mt>());
}

// What a reply received; empty until it was sent.
struct Answer {
    std::shared_ptr<std::optional<json>> value = std::make_shared<std::optional<json>>();
    km::DeferredListener::Reply reply() const {
        return km::DeferredListener::Reply([v = value](const json& j) { *v = j; });
    }
    bool sent() const { return value->has_value(); }
    const json& get() const { return **value; }
};

json image(long long camera, long long width, long long height, long long timeout) {
    return {{"type", "subscribe_live_queue"},
            {"camera_id", 100 + camera},
            {"server_id", 7},
            {"server_camera_id", camera},
            {"width", width},
            {"height", height},
            {"timeout", timeout}};
}

json frame(long long camera, int width, int height, const std::string& data) {
    return {{"type", "update_live_frame"},
            {"server_id", 7},
            {"server_camera_id", camera},
            {"width", width},
            {"height", height},
            {"data", data},
            {"size", data.size()},
            {"update_timestamp", "2026-12-30 10:00:00.250000"},
            {"motion", 128}};
}

class Streaming : public ::testing::Test {
  protected:
    Streaming()
        : service_(
              settings(), [this](const std::string& a, const json& k) { return call(a, k); },
              quiet(), [this] { return std::chrono::steady_clock::time_point(now_.load()); }) {}

    static kst::StreamingSettings settings() {
        kst::StreamingSettings s;
        s.idle_unsubscribe = 60s;
        s.fresh_for = 2s;
        return s;
    }
    bool call(const std::string& action, const json& kwargs) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(action + " " + kwargs.dump());
        return accept_;
    }
    std::vector<std::string> calls() {
        service_.run_queued_importer_calls();
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(calls_, {});
    }
    void advance(std::chrono::milliseconds d) { now_ = now_.load() + d; }
    Answer ask(const json& request) {
        Answer a;
        service_.handle(request, a.reply());
        return a;
    }

    std::atomic<std::chrono::steady_clock::duration> now_{std::chrono::hours(1000)};
    kst::StreamingService service_;
    std::mutex mutex_;
    std::vector<std::string> calls_;
    bool accept_ = true;
};

}  // namespace

TEST_F(Streaming, FirstRequestSubscribesAndIsAnsweredByTheNextFrameOfItsSize) {
    Answer first = ask(image(3, 640, 480, 10));
    EXPECT_FALSE(first.sent());
    EXPECT_EQ(
        calls(),
        std::vector<std::string>{
            R"(subscribe_live_camera {"camera_id":3,"height":480,"server_id":7,"width":640})"});
    // A frame of another size of the camera does not answer it.
    EXPECT_EQ(ask(frame(3, 320, 240, "small")).get(), (json{{"result", true}}));
    EXPECT_FALSE(first.sent());
    EXPECT_EQ(ask(frame(3, 640, 480, "big")).get(), (json{{"result", true}}));
    ASSERT_TRUE(first.sent());
    EXPECT_EQ(first.get(), (json{{"data", "big"},
                                 {"size", 3},
                                 {"update_timestamp", "2026-12-30 10:00:00.250000"},
                                 {"motion", 128}}));
    // A second client shortly after gets the newest frame at once, and nothing is subscribed again.
    advance(1s);
    Answer second = ask(image(3, 640, 480, 10));
    ASSERT_TRUE(second.sent());
    EXPECT_EQ(second.get()["data"], "big");
    EXPECT_TRUE(calls().empty());
    // A stale frame is not served: the request waits for a new one, and times out to {}.
    advance(5s);
    Answer stale = ask(image(3, 640, 480, 3));
    EXPECT_FALSE(stale.sent());
    advance(2s);
    service_.housekeeping();
    EXPECT_FALSE(stale.sent());
    advance(1s);
    service_.housekeeping();
    ASSERT_TRUE(stale.sent());
    EXPECT_EQ(stale.get(), json::object());
}

TEST_F(Streaming, SizesAndTimeoutsAreClampedToTheLimits) {
    Answer big = ask(image(1, 5000, 99999, 500));
    Answer tiny = ask(image(2, -4, 0, -1));
    EXPECT_EQ(tiny.get(), json::object()) << "a timeout of 0 or less answers at once";
    auto subscribed = calls();
    ASSERT_EQ(subscribed.size(), 2u);
    EXPECT_NE(subscribed[0].find(R"("height":1080,"server_id":7,"width":1920)"), std::string::npos);
    EXPECT_NE(subscribed[1].find(R"("height":1,"server_id":7,"width":1)"), std::string::npos);
    advance(29s);
    service_.housekeeping();
    EXPECT_FALSE(big.sent());
    advance(1s);
    service_.housekeeping();
    EXPECT_EQ(big.get(), json::object()) << "waited no longer than 30 s";
}

TEST_F(Streaming, IdleSizesAreUnsubscribedAndARefusedSubscriptionIsTriedAgain) {
    ask(image(1, 640, 480, 0));
    ask(image(1, 320, 240, 0));
    calls();
    advance(40s);
    ask(image(1, 320, 240, 0));  // still wanted
    advance(20s);
    service_.housekeeping();
    EXPECT_EQ(
        calls(),
        std::vector<std::string>{
            R"(unsubscribe_live_camera {"camera_id":1,"height":480,"server_id":7,"width":640})"});
    EXPECT_EQ(service_.subscriptions(), (std::vector<kst::StreamKey>{{7, 1, 320, 240}}));
    // A frame sent before the importer took the unsubscription does not bring the size back;
    // asking for it again does.
    ask(frame(1, 640, 480, "late"));
    EXPECT_EQ(service_.subscriptions().size(), 1u);
    ask(image(1, 640, 480, 0));
    EXPECT_EQ(calls().size(), 1u);
    EXPECT_EQ(service_.subscriptions().size(), 2u);
    advance(60s);
    service_.housekeeping();
    calls();
    // A size subscribed before this process started is unsubscribed once nobody asks for it.
    ask(frame(9, 800, 600, "old"));
    advance(61s);
    service_.housekeeping();
    auto gone = calls();
    EXPECT_EQ(gone.size(), 1u);
    EXPECT_TRUE(service_.subscriptions().empty());

    accept_ = false;
    ask(image(2, 640, 480, 0));
    EXPECT_EQ(calls().size(), 1u);
    accept_ = true;
    ask(image(2, 640, 480, 0));
    EXPECT_EQ(calls().size(), 1u) << "the importer did not take it: the next request tries again";
    ask(image(2, 640, 480, 0));
    EXPECT_TRUE(calls().empty());
}

TEST_F(Streaming, MalformedRequestsGetAnErrorReply) {
    const json cases[] = {json::parse("[1,2]"), json(json::value_t::discarded),
                          json{{"type", "other"}},
                          json{{"type", "subscribe_live_queue"}, {"server_id", "7"}},
                          json{{"type", "update_live_frame"}, {"server_id", 7}}};
    for (const json& request : cases) {
        Answer a = ask(request);
        ASSERT_TRUE(a.sent()) << request.dump();
        EXPECT_TRUE(a.get().contains("error")) << request.dump();
    }
    EXPECT_TRUE(calls().empty());
}

TEST(DeferredListener, ALateReplyDoesNotHoldUpTheRequestsBehindIt) {
    std::mutex mutex;
    std::optional<km::DeferredListener::Reply> held;
    km::DeferredListener listener(
        "secret",
        [&](const json& request, km::DeferredListener::Reply reply) {
            if (request.is_discarded()) {
                reply({{"error", "not JSON"}});
            } else if (request.value("hold", false)) {
                std::lock_guard<std::mutex> lock(mutex);
                held = reply;
            } else {
                reply({{"echo", request}});
            }
        },
        quiet());
    listener.serve();
    std::thread slow([&] {
        json r = km::IPCMessagingClient(listener.address(), {{"hold", true}}, "secret", quiet())
                     .run(3000);
        EXPECT_EQ(r, (json{{"late", 1}}));
    });
    for (int i = 0; i < 200; ++i) {
        std::lock_guard<std::mutex> lock(mutex);
        if (held) break;
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"n", 1}}, "secret", quiet()).run(1000),
              (json{{"echo", {{"n", 1}}}}));
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"n", 1}}, "wrong", quiet()).run(1000),
              (json{{"error", "unauthorized"}}));
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_TRUE(held);
        (*held)({{"late", 1}});
        (*held)({{"late", 2}});  // a second call does nothing
    }
    slow.join();
}
