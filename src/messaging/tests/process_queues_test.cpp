// Named in-process queues: a request finds its destination by name and its answer comes back
// on the request's own queue; the queue keeps its measurements.
#include "messaging/process_queues.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace km = kestrane::messaging;
using nlohmann::json;

namespace {

class EchoResponse : public km::BaseResponse {
  public:
    using BaseResponse::BaseResponse;
    void update(const std::any& item) override {
        parts_.push_back(std::any_cast<int>(item));
        data_ = json(parts_);
    }
    bool ready() const override { return parts_.size() == 3; }

  private:
    std::vector<int> parts_;
};

TEST(ProcessQueues, RequestAndAnswerTravelThroughNamedQueues) {
    auto registry = km::initialize_process_queue_registry({"writer", "reader"});
    ASSERT_NE(registry->get_q("writer"), nullptr);
    EXPECT_EQ(registry->get_q("nobody"), nullptr);

    std::thread worker([&] {
        auto in = registry->get_q("writer");
        std::any item = *in->get();
        auto payload = std::any_cast<km::RequestPayload>(item);
        EchoResponse response(registry, payload.location);
        for (int v : payload.data["values"]) response.update(v);
        ASSERT_TRUE(response.ready());
        EXPECT_TRUE(response.send());
    });

    km::Request request(registry);
    EXPECT_FALSE(request.send("nobody", {{"values", {1}}}));
    ASSERT_TRUE(request.send("writer", {{"values", {4, 5, 6}}}));
    auto answer = request.wait_response(std::chrono::seconds(5));
    worker.join();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::any_cast<json>(*answer), json({4, 5, 6}));

    // The answer queue has a UUID name and goes away with its request.
    std::string location = request.location();
    EXPECT_TRUE(std::regex_match(
        location,
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    {
        km::Request other(registry);
        EXPECT_NE(other.location(), location);
    }
}

TEST(ProcessQueues, QueueKeepsOrderCountsAndTimeInQueue) {
    km::MeasuredQueue<int> q;
    EXPECT_EQ(q.get(std::chrono::milliseconds(20)), std::nullopt);
    for (int i = 0; i < 250; ++i) q.put(i);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::vector<int> seen;
    EXPECT_EQ(km::ForeachItemInQueue(q, [&](int v) { seen.push_back(v); }), 100u);
    EXPECT_EQ(km::ForeachItemInQueue(
                  q, [&](int v) { seen.push_back(v); }, 500),
              150u);
    EXPECT_EQ(km::ForeachItemInQueue(q, [&](int v) { seen.push_back(v); }), 0u);
    ASSERT_EQ(seen.size(), 250u);
    for (int i = 0; i < 250; ++i) EXPECT_EQ(seen[i], i);
    auto stats = q.stats();
    EXPECT_EQ(stats.put, 250u);
    EXPECT_EQ(stats.taken, 250u);
    EXPECT_GE(stats.average_seconds_in_queue, 0.015);
    EXPECT_GT(stats.taken_per_second, 0.0);
    EXPECT_EQ(q.qsize(), 0u);
}

}  // namespace
