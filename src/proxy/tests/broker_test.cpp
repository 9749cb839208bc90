// The proxy service loop against a broker stub of our own over HTTPS (a CA made for the run)
// and a fake importer listener on ZeroMQ: registration, connections, health and denylist as
// the broker answers them, outbound requests and removals at the importer, an importer that no
// longer serves a serial, a broker too slow to count, and the broker trust store.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <stdlib.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "broker_stub.hpp"
#include "messaging/ipc_listener.hpp"
#include "proxy/service.hpp"
#include "utils/external_request.hpp"

namespace kestrane::proxy {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char* kSecret = "broker-test-secret";
constexpr const char* kSite = "kestrane.example.org";

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// An importer's request listener that records the server actions it gets and answers each with
// the reply the test sets.
class FakeImporter {
  public:
    FakeImporter()
        : listener_(kSecret, [this](const json& request) {
              std::lock_guard lk(mutex_);
              requests_.push_back(request);
              return reply_;
          }) {
        listener_.serve();
    }
    ~FakeImporter() { listener_.stop(); }
    const std::string& address() const { return listener_.address(); }
    void reply(json r) {
        std::lock_guard lk(mutex_);
        reply_ = std::move(r);
    }
    // "function_name kwargs" of each request so far, and forgets them.
    std::vector<std::string> take() {
        std::lock_guard lk(mutex_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            out.push_back(r.value("function_name", "") + " " + r.value("kwargs", json()).dump());
        requests_.clear();
        return out;
    }

  private:
    std::mutex mutex_;
    std::vector<json> requests_;
    json reply_ = {{"result", true}};
    messaging::IPCMessagingListener listener_;
};

class BrokerClient : public ::testing::Test {
  protected:
    void SetUp() override {
        stub_ = std::make_unique<testing::BrokerStub>(KN_BROKER_STUB_SCRIPT);
        ::setenv(ZQ_PROXY_CA_FILE_VARIABLE, stub_->ca_file().c_str(), 1);
        logger_ = std::make_shared<spdlog::logger>("broker-test", sink_);
        logger_->set_level(spdlog::level::debug);
        configure_broker_trust_store(logger_);
        cache_ = std::make_shared<ProxyCache>(std::string("https://") + kSite, stub_->url(),
                                              logger_, [n = now_] { return n->load(); });
        record_.secret = kSecret;
        record_.logger = logger_;
        record_.q_registry->register_queue(WORKER_QUEUE_NAME,
                                           std::make_shared<messaging::ProcessQueue>());
        ProxyServiceOptions options;
        options.importer_addresses = [this] { return std::set<std::string>{importer_.address()}; };
        options.importer_wait_ms = 3000;
        loop_ = std::make_unique<ProxyServiceLoop>(record_, cache_, options);
    }
    void TearDown() override {
        // Let replies still on their way land before the cache and the logger go.
        std::this_thread::sleep_for(100ms);
        utils::set_external_request_ca_file("");
        ::unsetenv(ZQ_PROXY_CA_FILE_VARIABLE);
    }

    void advance(double s) { now_->store(now_->load() + s); }
    std::string log() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }
    // The stub's requests as "METHOD path", from the `from`-th on.
    std::vector<std::string> calls(std::size_t from = 0) const {
        std::vector<std::string> out;
        const auto all = stub_->requests();
        for (std::size_t i = from; i < all.size(); ++i)
            out.push_back(all[i]["method"].get<std::string>() + " " +
                          all[i]["path"].get<std::string>());
        return out;
    }
    // Waits until the stub answered `n` requests and every reply was handled (the sender's
    // two threads ran their callbacks).
    void settle(std::size_t n) {
        ASSERT_TRUE(wait_until([&] { return stub_->requests().size() >= n; }))
            << "the broker got " << stub_->requests().size() << " of " << n << " requests";
        std::this_thread::sleep_for(300ms);
    }
    void local(const std::string& name, const std::string& method, json data = json::object(),
               json kwargs = json::object()) {
        WorkerRequest r;
        r.url_name = name;
        r.method = method;
        r.data = std::move(data);
        r.url_kwargs = std::move(kwargs);
        record_.q_registry->get_q(WORKER_QUEUE_NAME)->put(std::any(std::move(r)));
        loop_->drain();
    }
    // The cache as the importer would have filled it: serial S1 served by the fake importer
    // with outbound connections `ids` to the broker.
    void importer_reports(const std::string& serial, const std::vector<int>& ids) {
        json list = json::array();
        for (int id : ids)
            list.push_back(
                {{"id", id}, {"address", "127.0.0.1"}, {"port", 35111}, {"enabled", true}});
        cache_->add_outbound_connections_from_importer(serial, importer_.address(), list);
    }

    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<std::atomic<double>> now_ = std::make_shared<std::atomic<double>>(1'000'000);
    std::unique_ptr<testing::BrokerStub> stub_;
    FakeImporter importer_;
    std::shared_ptr<ProxyCache> cache_;
    fleethost::ServiceRecord record_;
    std::unique_ptr<ProxyServiceLoop> loop_;
};

TEST_F(BrokerClient, RegistersReadsBackAndDeregistersWithJsonBodiesOnEveryMethod) {
    stub_->control(
        {{"ports", {{"client_port", 23001}, {"server_port", 36001}, {"http_port", 8081}}}});
    loop_->tick();
    settle(4);
    advance(10);
    loop_->tick();  // reads the registration back, with the next poll
    settle(8);
    const auto sent = stub_->requests();
    // The sender's two threads may deliver requests of one pass in either order.
    const auto reg = std::find_if(sent.begin(), sent.end(), [](const json& r) {
        return r["method"] == "POST" && r["path"] == "/register";
    });
    ASSERT_NE(reg, sent.end());
    EXPECT_EQ((*reg)["body"], json({{"ktr_id", kSite},
                                    {"max_connections", 0},
                                    {"disable_live_streams", 1},
                                    {"only_show_config", 1}}));
    EXPECT_THAT(calls(),
                ::testing::IsSupersetOf({"GET /register/kestrane.example.org", "GET /proxy/",
                                         "GET /connections", "GET /denylist"}));
    for (const auto& r : sent) {
        // The stub refuses (400) anything without a JSON body, GET and DELETE included.
        EXPECT_EQ(r["status"], 200) << r;
        EXPECT_EQ(r["content_type"], "application/json");
        if (r["method"] == "GET" && r["path"] != "/register/kestrane.example.org") {
            EXPECT_EQ(r["query"]["ktr_id"], kSite) << r;
            EXPECT_EQ(r["query"]["limit"], "0") << r;
        }
        if (r["path"] == "/connections") {
            EXPECT_EQ(r["query"]["status"], "active|client-waiting");
        }
    }
    const auto info = cache_->get_registration_info();
    EXPECT_TRUE(info.registered);
    EXPECT_EQ(info.client_port, 23001);
    EXPECT_EQ(info.server_port, 36001);
    EXPECT_EQ(info.http_port, 8081);
    EXPECT_THAT(log(), HasSubstr("Successfully registered site id: kestrane.example.org"));
    EXPECT_THAT(log(), HasSubstr("Successfully retrieved registration info from address: " +
                                 stub_->url() + "/register/kestrane.example.org"));

    const std::string before = log();
    const std::size_t n = stub_->requests().size();
    local("register_detail", "delete");
    settle(n + 1);
    ASSERT_EQ(calls(n), std::vector<std::string>{"DELETE /register/kestrane.example.org"});
    EXPECT_EQ(stub_->requests().back()["status"], 200);
    EXPECT_EQ(log(), before) << "a successful de-registration wrote a log line";

    // Gone at the broker: reading it back is answered 404 and logged; the cache keeps its info.
    local("register_detail", "retrieve", {{"site_id", kSite}});
    settle(n + 2);
    EXPECT_THAT(log(), HasSubstr("Failed to retrieve  registration info. status code: 404"));
    EXPECT_TRUE(cache_->get_registration_info().registered);
}

TEST_F(BrokerClient, ConnectionsHealthAndTheOutboundWorkAtTheImporter) {
    importer_reports("S1", {7});
    importer_reports("S2", {});
    stub_->control({{"ports", {{"server_port", 36002}}},
                    {"health_extra", {{"version", "3.4.1"}}},
                    {"connections",
                     {{{"server_serial", "S1"}, {"status", "active"}, {"ktr_guid", "g-active"}},
                      {{"server_serial", "S2"}, {"status", "client-waiting"}, {"ktr_guid", "g-w1"}},
                      {{"server_serial", "S2"}, {"status", "client-waiting"}, {"ktr_guid", "g-w2"}},
                      {{"server_serial", "S2"}, {"status", "closed"}, {"ktr_guid", "g-closed"}}}}});
    loop_->tick();
    settle(4);
    // A health reply with a key of its own is stored with the rest.
    EXPECT_EQ(cache_->get_registration_info().extra.value("version", ""), "3.4.1");
    EXPECT_EQ(cache_->get_zqproxy_health()["server_port"], 36002);
    // The active entry got the outbound connection S1 reported; "closed" is not kept.
    const json s1 = cache_->get_proxy_connections("S1");
    ASSERT_EQ(s1.size(), 1u);
    EXPECT_EQ(s1[0]["outbound_id"], 7);
    EXPECT_EQ(cache_->get_proxy_connections("S2").size(), 2u);
    EXPECT_THAT(log(), HasSubstr("Successfully added proxy connections with statuses"));

    // Waiting clients: one outbound request each, to the broker's host and server port.
    advance(5);
    loop_->tick();
    const std::string add =
        R"({"outbound_address":"127.0.0.1","outbound_port":36002,"serial":"S2"})";
    EXPECT_EQ(importer_.take(),
              (std::vector<std::string>{"add_outbound_connection " + add,
                                        "add_outbound_connection " + add,
                                        R"(trigger_server_config {"serial":"S2"})"}));

    // The broker now lists only a closed entry for S1: the serial loses its entries but keeps
    // its outbound connection, which is an orphan once its grace time is over.
    stub_->control({{"ports", {{"server_port", 36002}}},
                    {"connections",
                     {{{"server_serial", "S1"}, {"status", "closed"}, {"ktr_guid", "g-active"}}}}});
    const std::size_t n = stub_->requests().size();
    advance(10);
    loop_->tick();
    settle(n + 3);
    EXPECT_TRUE(cache_->get_proxy_connections("S1").empty());
    EXPECT_EQ(cache_->get_outbound_connections("S1").size(), 1u);
    EXPECT_TRUE(cache_->get_proxy_connections("S2").empty()) << "S2 was not mentioned";
    importer_.take();
    advance(SerialCache::TIME_BETWEEN_OUTBOUND_CHECKS + 1);
    loop_->tick();
    EXPECT_THAT(
        importer_.take(),
        ::testing::Contains(R"(remove_outbound_connection {"outbound_id":7,"serial":"S1"})"));
}

TEST_F(BrokerClient, AnImporterThatNoLongerServesASerialIsForgotten) {
    importer_reports("S1", {});
    stub_->control(
        {{"connections",
          {{{"server_serial", "S1"}, {"status", "client-waiting"}, {"ktr_guid", "g1"}}}}});
    importer_.reply({{"result", "server_id for serial S1 on importer 1, not found"}});
    loop_->tick();
    settle(4);
    advance(5);
    loop_->tick();
    EXPECT_EQ(
        importer_.take(),
        (std::vector<std::string>{
            R"(add_outbound_connection {"outbound_address":"127.0.0.1","outbound_port":35111,"serial":"S1"})",
            R"(trigger_server_config {"serial":"S1"})"}));
    EXPECT_EQ(cache_->get_importer_address_for_serial("S1"), std::nullopt);
    EXPECT_THAT(log(), HasSubstr("Removed importer address for serial: S1"));
    EXPECT_THAT(log(), HasSubstr("Failed to send ipc request to address: " + importer_.address()));
    // The serial's next waiting client has no importer to ask; configuration triggers go to
    // every registered importer for it instead.
    advance(60);
    loop_->tick();
    EXPECT_EQ(importer_.take(),
              std::vector<std::string>{R"(trigger_server_config {"serial":"S1"})"});
    EXPECT_THAT(log(), HasSubstr("Failed to get importer address for waiting-client: (S1"));
}

TEST_F(BrokerClient, DenylistPostListAndDeleteOnBothPaths) {
    // A guid in a path must be a UUID text, so these are.
    const std::map<std::string, std::string> guids = {
        {"denylist", "5f0c2b9e-6a51-4c1e-9f0a-2d3b4c5d6e7f"},
        {"blacklist", "6a1d3c0f-7b62-4d2f-8e1b-3e4c5d6e7f80"}};
    for (const auto& [kind, guid] : guids) {
        SCOPED_TRACE(kind);
        std::size_t n = stub_->requests().size();
        local(kind + "_list", "post", {{"guid", guid}});
        settle(n + 1);
        auto last = stub_->requests().back();
        EXPECT_EQ(calls(n), std::vector<std::string>{"POST /" + kind});
        EXPECT_EQ(last["body"], json({{"ktr_guid", guid}}));
        EXPECT_EQ(last["status"], 200);

        local(kind + "_list", "list");
        settle(n + 2);
        EXPECT_TRUE(cache_->is_denylisted(guid));

        local(kind + "_detail", "delete", json::object(), {{"guid", guid}});
        settle(n + 3);
        EXPECT_EQ(calls(n + 2), std::vector<std::string>{"DELETE /" + kind + "/" + guid});
        EXPECT_EQ(stub_->requests().back()["status"], 200);
        // The cached denylist never shrinks: the broker's next list adds, it does not replace.
        local(kind + "_list", "list");
        settle(n + 4);
        EXPECT_TRUE(cache_->is_denylisted(guid));
    }
    EXPECT_THAT(log(), Not(HasSubstr("denylist -")));
}

TEST_F(BrokerClient, ABrokerSlowerThanOneSecondChangesNothing) {
    stub_->control(
        {{"delay", 1.5},
         {"ports", {{"client_port", 23009}}},
         {"connections",
          {{{"server_serial", "S1"}, {"status", "client-waiting"}, {"ktr_guid", "g1"}}}}});
    loop_->tick();
    ASSERT_TRUE(wait_until([&] {
        return log().find("Error processing zqproxy health list from address") !=
                   std::string::npos &&
               log().find("Error processing proxy connections from zqproxy address") !=
                   std::string::npos;
    }));
    ASSERT_TRUE(wait_until([&] { return stub_->requests().size() >= 4; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(log(), HasSubstr("Error on register site id: kestrane.example.org"));
    EXPECT_FALSE(cache_->get_registration_info().registered);
    EXPECT_EQ(cache_->get_zqproxy_health()["client_port"], DEFAULT_CLIENT_PORT);
    EXPECT_TRUE(cache_->get_serial_to_serial_cache_pairs().empty());
}

TEST_F(BrokerClient, TheBrokersCertificateIsCheckedAgainstTheConfiguredStore) {
    // The system's store does not know the test CA: nothing the broker says is taken.
    ::unsetenv(ZQ_PROXY_CA_FILE_VARIABLE);
    EXPECT_EQ(configure_broker_trust_store(logger_), "");
    loop_->tick();
    ASSERT_TRUE(wait_until([&] {
        return log().find("Error on register site id: kestrane.example.org") != std::string::npos;
    }));
    EXPECT_TRUE(stub_->requests().empty()) << "a request passed an unverified certificate";
    EXPECT_FALSE(cache_->get_registration_info().registered);

    // A bundle that is not there is named in the log and still used: requests keep failing.
    ::setenv(ZQ_PROXY_CA_FILE_VARIABLE, "/nonexistent/ca.pem", 1);
    EXPECT_EQ(configure_broker_trust_store(logger_), "/nonexistent/ca.pem");
    EXPECT_THAT(log(), HasSubstr("The broker trust store /nonexistent/ca.pem does not exist"));
    EXPECT_EQ(utils::external_request_ca_file(), "/nonexistent/ca.pem");

    ::setenv(ZQ_PROXY_CA_FILE_VARIABLE, stub_->ca_file().c_str(), 1);
    configure_broker_trust_store(logger_);
    local("register_list", "post");
    settle(1);
    EXPECT_TRUE(cache_->get_registration_info().registered);
}

}  // namespace
}  // namespace kestrane::proxy
