// The proxy listener over real ZeroMQ on loopback, found through the site table of a SQLite
// database: replies and refusals as other processes see them, a listener that keeps serving
// after bad requests, and a site row that goes when the listener stops.
#include <gtest/gtest.h>

#include <thread>
#include <zmq.hpp>

#include "framework/db/tests/test_database.hpp"
#include "messaging/zmq_context.hpp"
#include "proxy/listener.hpp"
#include "proxy/service.hpp"

namespace kestrane::proxy {
namespace {

namespace fdb = framework::db;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "proxy-test-secret";

class ProxyListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create({fdb::Engine::SQLite, "sqlite3", nullptr}, skip);
        ASSERT_TRUE(tdb_) << skip;
        with_sessions([](const messaging::SessionProvider& s) {
            messaging::ensure_site_table(s());
            return 0;
        });
        record_.secret = kSecret;
        record_.yield_time = 0ms;
        record_.logger = spdlog::default_logger();
        record_.q_registry->register_queue(WORKER_QUEUE_NAME,
                                           std::make_shared<messaging::ProcessQueue>());
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr);
    }
    void TearDown() override { stop(); }

    template <class F>
    auto with_sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    std::optional<std::string> site_address() {
        return with_sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(PROXY_LISTENER_SITE_NAME, s);
        });
    }
    void start() {
        worker_ = ProxyListener::from_instance(record_, cache_);
        worker_->start();
        for (int i = 0; i < 500 && !site_address(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(site_address()) << "the listener registered no site";
    }
    void stop() {
        record_.shutting_down_event->set();
        if (worker_) {
            ASSERT_TRUE(worker_->join(10s));
        }
        worker_.reset();
    }
    json ask(const std::string& method, const json& data, const std::string& name,
             const json& kwargs = json::object()) {
        return with_sessions([&](const messaging::SessionProvider& s) {
            return messaging::make_request_to_proxy(method, data, name, kwargs, s, kSecret, nullptr,
                                                    5000);
        });
    }
    json send_raw(const std::string& body) {
        zmq::socket_t socket(messaging::process_context(), zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect(*site_address());
        socket.send(zmq::buffer(std::string(kSecret)), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply)) return json();
        return json::parse(reply.to_string());
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fleethost::ServiceRecord record_;
    std::shared_ptr<ProxyCache> cache_ =
        std::make_shared<ProxyCache>("https://site.example.org", "", nullptr);
    std::shared_ptr<workers::WorkerThread> worker_;
};

TEST_F(ProxyListenerTest, AnswersEveryRouteAndKeepsServingAfterBadRequests) {
    start();
    const json no_broker = ask("post", {{"serial", "S1"}}, "zqproxy_connection_list");
    EXPECT_EQ(no_broker["errors"], json::array({"please check  zqproxy health"}));

    EXPECT_EQ(
        ask("post", {{"address", "https://broker.example.com"}, {"site_id", "site.example.org"}},
            "zqproxy_address_list")["status"],
        "success");
    const json a = ask("post", {{"serial", "S1"}}, "zqproxy_connection_list");
    const json b = ask("post", {{"serial", "S1"}}, "zqproxy_connection_list");
    ASSERT_EQ(a["status"], "success") << a;
    EXPECT_NE(a["body"]["guid"], b["body"]["guid"]);
    EXPECT_EQ(a["body"]["proxy_address"], "broker.example.com");

    const json health = ask("retrieve", json::object(), "zqproxy_health_detail");
    EXPECT_EQ(health["body"]["address"], "https://broker.example.com");
    EXPECT_EQ(health["body"]["health"]["client_port"], DEFAULT_CLIENT_PORT);

    const json report = {{"serial", "S1"},
                         {"importer_address", "tcp://127.0.0.1:15001"},
                         {"connections", json::array({{{"id", 3},
                                                       {"address", "broker.example.com"},
                                                       {"port", 35111},
                                                       {"enabled", true}}})}};
    EXPECT_EQ(ask("post", report, "importer_outbound_list",
                  {{"importer_address", "tcp://127.0.0.1:15001"}})["status"],
              "success");
    EXPECT_EQ(cache_->get_importer_address_for_serial("S1"), "tcp://127.0.0.1:15001");

    const json unknown = ask("retrieve", json::object(), "no_such_route");
    EXPECT_EQ(unknown["errors"],
              json::array({"handler for url: None, name: no_such_route, kwargs: {}, on Site_id: "
                           "site.example.org, Not Found"}));
    EXPECT_EQ(
        send_raw(R"({"method": "retrieve", "url_name": "site_address_list", "data": 5})")["errors"],
        json::array({"data is not a JSON object"}));
    send_raw("this is not json");

    // Still serving, and the site id now empty makes the connection route unreachable.
    EXPECT_EQ(ask("post", {{"site_id", ""}}, "site_address_list")["errors"],
              json::array({"site_id not provided"}));
    cache_->set_site_id("");
    const json lost = ask("post", {{"serial", "S1"}}, "zqproxy_connection_list");
    ASSERT_EQ(lost["errors"].size(), 1u);
    EXPECT_NE(lost["errors"][0].get<std::string>().find("Not Found"), std::string::npos);
}

TEST_F(ProxyListenerTest, TheSiteRowGoesWhenTheListenerStops) {
    start();
    stop();
    EXPECT_FALSE(site_address());
    // A caller of the stopped proxy learns it at once instead of waiting for its time-out.
    EXPECT_EQ(ask("retrieve", json::object(), "site_address_list"), json::object());
}

TEST_F(ProxyListenerTest, TheServiceReadsItsSiteBrokerAndImportersFromTheSiteTable) {
    with_sessions([](const messaging::SessionProvider& s) {
        messaging::update_system_url("https://Own.Example.org:8443/x", "own", s);
        messaging::register_site(ZQ_PROXY_SITE_NAME(), "https://broker.example.com", s);
        messaging::register_site("ktrImporter1_messenger", "tcp://127.0.0.1:15001", s);
        messaging::register_site("ktrImporter22_messenger", "tcp://127.0.0.1:15022", s);
        messaging::register_site("ktrImporterX", "tcp://127.0.0.1:15099", s);
        messaging::register_site(PROXY_LISTENER_SITE_NAME, "tcp://127.0.0.1:15100", s);
        return 0;
    });
    const auto cache = make_proxy_cache(record_);
    EXPECT_EQ(cache->get_site_id(), "own.example.org");
    EXPECT_EQ(cache->get_zqproxy_address(), "https://broker.example.com");
    EXPECT_EQ(with_sessions([](const messaging::SessionProvider& s) {
                  return registered_importer_addresses(s);
              }),
              (std::set<std::string>{"tcp://127.0.0.1:15001", "tcp://127.0.0.1:15022"}));
}

}  // namespace
}  // namespace kestrane::proxy
