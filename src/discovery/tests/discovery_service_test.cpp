#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <zmq.hpp>

#include "discovery/discovery_service.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/zmq_context.hpp"
#include "ws_discovery_responder.hpp"

namespace kd = kestrane::discovery;
namespace km = kestrane::messaging;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRecorder = "nvq:NetworkVideoRecorder";
constexpr const char* kGateway = "nvq:WebService";

std::shared_ptr<spdlog::logger> quiet() {
    return std::make_shared<spdlog::logger>("discovery-test",
                                            std::make_shared<spdlog::sinks::null_sink_mt>());
}

json add(const std::string& endpoint, const std::string& address, json port,
         const char* type = kRecorder) {
    return {{"action", kd::DiscoveryCacheActionType::Add},
            {"endpoint", endpoint},
            {"types", {type}},
            {"address", address},
            {"port", port}};
}

std::vector<std::string> addresses(const json& items) {
    std::vector<std::string> out;
    for (const auto& i : items)
        out.push_back(i["endpoint"].get<std::string>() + "@" + i["address"].get<std::string>() +
                      ":" + i["port"].dump());
    return out;
}

}  // namespace

TEST(DiscoveryStores, AddRemoveAndPruneKeepTheEntriesTheyShould) {
    const auto t0 = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    kd::Cache cache;
    cache.update(add("ep-b", "10.0.0.2", 80), t0);
    cache.update(add("ep-a", "10.0.0.1", 80), t0);
    cache.update(add("ep-a", "10.0.0.1", json()), t0);  // a URL without a port is its own entry
    cache.update(add("ep-g", "10.0.0.9", 443, kGateway), t0);
    cache.update({{"action", kd::DiscoveryCacheActionType::Add},
                  {"endpoint", "ep-x"},
                  {"types", {"other:Type"}},
                  {"address", "10.0.0.3"},
                  {"port", 1}},
                 t0);
    // Order of first storing, endpoints and entries alike; a later add merges into its entry.
    json again = add("ep-b", "10.0.0.2", 80);
    again["name"] = "Recorder B";
    cache.update(again, t0 + 1h);
    json recorders = cache.items(kRecorder);
    EXPECT_EQ(
        addresses(recorders),
        (std::vector<std::string>{"ep-b@10.0.0.2:80", "ep-a@10.0.0.1:80", "ep-a@10.0.0.1:null"}));
    EXPECT_EQ(recorders[0]["name"], "Recorder B");
    EXPECT_DOUBLE_EQ(recorders[0]["last_validated"].get<double>(),
                     std::chrono::duration<double>((t0 + 1h).time_since_epoch()).count());
    EXPECT_EQ(addresses(cache.items(kGateway)), std::vector<std::string>{"ep-g@10.0.0.9:443"});
    EXPECT_EQ(cache.items("other:Type"), json::array());

    // A failed check removes its entry only; the endpoint goes with its last entry.
    json fail = add("ep-a", "10.0.0.1", 80);
    fail["action"] = kd::DiscoveryCacheActionType::Remove;
    cache.update(fail, t0);
    EXPECT_EQ(addresses(cache.items(kRecorder)),
              (std::vector<std::string>{"ep-b@10.0.0.2:80", "ep-a@10.0.0.1:null"}));
    // A Bye (no address, no port) removes the endpoint from every store.
    cache.update(add("ep-b", "10.0.0.2", 80, kGateway), t0);
    cache.update({{"action", kd::DiscoveryCacheActionType::Remove}, {"endpoint", "ep-b"}}, t0);
    EXPECT_EQ(addresses(cache.items(kRecorder)), std::vector<std::string>{"ep-a@10.0.0.1:null"});
    EXPECT_EQ(addresses(cache.items(kGateway)), std::vector<std::string>{"ep-g@10.0.0.9:443"});

    // Pruning drops an endpoint as soon as one of its entries is older than seven hours.
    cache.update(add("ep-a", "10.0.0.1", 81), t0 + 6h);
    cache.update(add("ep-g", "10.0.0.9", 443, kGateway), t0 + 1h);
    cache.prune(t0 + 7h);
    EXPECT_EQ(cache.items(kRecorder).size(), 2u) << "exactly seven hours is not older";
    cache.prune(t0 + 7h + 1min);
    EXPECT_EQ(cache.items(kRecorder), json::array());
    EXPECT_EQ(cache.items(kGateway).size(), 1u);
}

namespace {

// The three threads against the loopback responder, with a clock the test moves and a
// connectivity checker that fails the addresses it is told to.
class DiscoveryThreads : public ::testing::Test {
  protected:
    void SetUp() override {
        record_.shutting_down_event = std::make_shared<kestrane::workers::ShutdownEvent>();
        record_.yield_time = 10ms;
        record_.q_registry = kd::initialize_discovery_queue_registry();
        record_.logger = quiet();
        record_.settings.network.group = "127.0.0.1";
        record_.settings.network.port = responder_.port();
        record_.settings.network.listen_port = 0;
        record_.clock = [this] {
            return std::chrono::system_clock::time_point(std::chrono::hours(500000)) +
                   std::chrono::seconds(offset_.load());
        };
        record_.check = [this](const json& items, const std::string& type) {
            std::lock_guard<std::mutex> lock(mutex_);
            checked_types_.push_back(type);
            json out = json::array();
            for (json item : items) {
                const bool bad = failing_.count(item["address"].get<std::string>()) > 0;
                item["action"] = bad ? "fail" : "success";
                item["name"] = bad ? json() : json("Recorder");
                out.push_back(item);
            }
            return out;
        };
    }

    void start() {
        for (auto make : {kd::DiscoveryWorker::from_instance, kd::DiscoveryRouter::from_instance,
                          kd::DiscoveryCache::from_instance}) {
            threads_.push_back(make(record_));
            threads_.back()->start();
        }
        listener_ = std::make_unique<km::IPCMessagingListener>(
            "secret",
            [registry = record_.q_registry](const json& request) {
                return kd::answer_discovery_request(request, registry, 2000ms);
            },
            quiet());
        listener_->serve();
    }

    void TearDown() override {
        record_.shutting_down_event->set();
        for (auto& t : threads_) EXPECT_TRUE(t->join(5000ms)) << t->name();
        if (listener_) listener_->stop();
    }

    json ask(const json& request) {
        return km::IPCMessagingClient(listener_->address(), request, "secret", quiet()).run(3000);
    }
    json found(const char* type) { return ask({{"type", type}, {"data", nullptr}}); }

    // Polls the listener until `want` holds for the recorders' list.
    template <class P>
    json wait_for(P want, const char* type = kRecorder) {
        json items;
        for (int i = 0; i < 300; ++i) {
            items = found(type);
            if (want(items)) return items;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "gave up waiting; last answer " << items.dump();
        return items;
    }

    kn_test::WSDiscoveryResponder responder_;
    kd::DiscoveryServiceRecord record_;
    std::atomic<long long> offset_{0};
    std::mutex mutex_;
    std::set<std::string> failing_;
    std::vector<std::string> checked_types_;
    std::vector<std::shared_ptr<kestrane::workers::WorkerThread>> threads_;
    std::unique_ptr<km::IPCMessagingListener> listener_;
};

const kn_test::WSDiscoveryResponder::Device kTwoAddresses{
    "urn:uuid:rec-1",
    {kRecorder},
    {"http://127.0.0.2:8000/dev", "http://127.0.0.3/dev"},
    {"mac:00:1a:2b:3c:4d:5e"}};

}  // namespace

TEST_F(DiscoveryThreads, FoundEntriesFollowChecksByesAndAge) {
    responder_.add_device(kTwoAddresses);
    start();
    // Two transport addresses: two entries under one endpoint, each with the recorder's MAC.
    json items = wait_for([](const json& j) { return j.is_array() && j.size() == 2; });
    EXPECT_EQ(addresses(items), (std::vector<std::string>{"urn:uuid:rec-1@127.0.0.2:8000",
                                                          "urn:uuid:rec-1@127.0.0.3:null"}));
    EXPECT_EQ(items[0]["mac"], "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(items[0]["name"], "Recorder");
    EXPECT_EQ(found(kGateway), json::array()) << "gateways asked with only recorders found";

    // A Hello of a type nobody looks for is never checked nor stored.
    ASSERT_TRUE(responder_.hello({"urn:uuid:cam", {"other:Camera"}, {"http://127.0.0.9/"}, {}}));
    // A repeated Hello whose check of one address fails removes that entry only.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.insert("127.0.0.3");
        checked_types_.clear();
    }
    ASSERT_TRUE(responder_.hello(kTwoAddresses));
    items = wait_for([](const json& j) { return j.is_array() && j.size() == 1; });
    EXPECT_EQ(addresses(items), std::vector<std::string>{"urn:uuid:rec-1@127.0.0.2:8000"});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(checked_types_, std::vector<std::string>{kRecorder})
            << "the other type was checked";
    }

    // A Bye removes the endpoint.
    ASSERT_TRUE(responder_.bye("urn:uuid:rec-1"));
    wait_for([](const json& j) { return j == json::array(); });

    // Found again, then aged out: 7 h 1 min after its check it is gone within one pruning.
    {
        std::lock_guard<std::mutex> lock(mutex_);
        failing_.clear();
    }
    ASSERT_TRUE(responder_.hello(kTwoAddresses));
    wait_for([](const json& j) { return j.is_array() && j.size() == 2; });
    // Moving the clock past six hours makes the worker probe again: the recorder is gone by then,
    // so that no answer checks it anew.
    responder_.remove_device(kTwoAddresses.endpoint);
    // The cache prunes in the same turn that answers a request, after the answer: once a second
    // request is answered, the turn that saw the moved clock has pruned.
    const auto pruned_after_moving = [&](long long seconds) {
        offset_ += seconds;
        found(kRecorder);
        return found(kRecorder);
    };
    EXPECT_EQ(pruned_after_moving(6 * 3600 + 50 * 60).size(), 2u) << "pruned at 6 h 50 min";
    EXPECT_EQ(pruned_after_moving(11 * 60).size(), 2u)
        << "pruned 11 minutes after the last pruning, not 15";
    pruned_after_moving(5 * 60);
    wait_for([](const json& j) { return j == json::array(); });
}

TEST_F(DiscoveryThreads, ProbesAgainSixHoursAfterTheLastRequestedProbe) {
    start();
    // The worker's first probe and the one the cache asks for at its start.
    ASSERT_TRUE(responder_.wait_for_probes(2, 3000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(responder_.probes(), 2);
    offset_ += 6 * 3600;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(responder_.probes(), 2) << "probed at six hours, not after";
    offset_ += 1;
    EXPECT_TRUE(responder_.wait_for_probes(3, 3000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(responder_.probes(), 3);
}

TEST_F(DiscoveryThreads, RefusedMessagesAndMalformedRequestsLeaveTheServiceServing) {
    start();
    ASSERT_TRUE(responder_.wait_for_probes(1, 3000));
    // Dangerous or oversized announcements are dropped; the next good one is still heard.
    const std::string entity =
        "<!DOCTYPE e [<!ENTITY x \"nvq:NetworkVideoRecorder\">]>"
        "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
        "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body><d:Hello>"
        "<d:Types>&x;</d:Types><d:XAddrs>http://127.0.0.7/</d:XAddrs></d:Hello></s:Body>"
        "</s:Envelope>";
    ASSERT_TRUE(responder_.send_text(entity));
    ASSERT_TRUE(responder_.send_text(std::string(40000, '<')));
    ASSERT_TRUE(responder_.hello(kTwoAddresses));
    json items = wait_for([](const json& j) { return j.is_array() && j.size() == 2; });
    for (const auto& i : items) EXPECT_NE(i["address"], "127.0.0.7");

    // Malformed requests get an error reply; the listener answers the next one.
    const json malformed[] = {json::array({1}), json{{"type", "nvq:Other"}, {"data", nullptr}},
                              json{{"type", kRecorder}, {"data", 5}}, json{{"data", nullptr}}};
    for (const json& request : malformed) {
        json reply = ask(request);
        EXPECT_TRUE(reply.is_object() && reply.contains("error"))
            << request.dump() << " " << reply.dump();
    }
    {
        zmq::socket_t raw(km::process_context(), zmq::socket_type::req);
        raw.set(zmq::sockopt::linger, 0);
        raw.connect(listener_->address());
        raw.send(zmq::buffer(std::string("secret")), zmq::send_flags::sndmore);
        raw.send(zmq::buffer(std::string("not json {")), zmq::send_flags::none);
        zmq::pollitem_t item{raw.handle(), 0, ZMQ_POLLIN, 0};
        ASSERT_EQ(zmq::poll(&item, 1, std::chrono::milliseconds(3000)), 1);
        zmq::message_t reply;
        ASSERT_TRUE(raw.recv(reply));
        json parsed = json::parse(reply.to_string());
        EXPECT_TRUE(parsed.contains("error")) << parsed.dump();
    }
    EXPECT_EQ(found(kRecorder).size(), 2u);
}
