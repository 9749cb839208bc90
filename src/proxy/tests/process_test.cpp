// The proxy process's threads as the service host runs them, over a SQLite site table: a cache
// built from the table and shared, and a process that cannot build its cache ending with an
// error before any thread runs.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <future>
#include <thread>

#include "framework/db/tests/test_database.hpp"
#include "proxy/service.hpp"

namespace kestrane::proxy {
namespace {

namespace fdb = framework::db;
using nlohmann::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr const char* kSecret = "proxy-process-secret";

class ProxyProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create({fdb::Engine::SQLite, "sqlite3", nullptr}, skip);
        ASSERT_TRUE(tdb_) << skip;
        logger_ = std::make_shared<spdlog::logger>("proxy-process-test", sink_);
        record_.secret = kSecret;
        record_.yield_time = 0ms;
        record_.logger = logger_;
        record_.q_registry->register_queue(WORKER_QUEUE_NAME,
                                           std::make_shared<messaging::ProcessQueue>());
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr);
    }
    template <class F>
    auto sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    bool has_site_table() {
        return sessions([](const messaging::SessionProvider& s) {
            int n = 0;
            s() << "SELECT COUNT(*) FROM sqlite_master WHERE name = 'django_site'", soci::into(n);
            return n == 1;
        });
    }
    std::optional<std::string> listener_address() {
        return sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(PROXY_LISTENER_SITE_NAME, s);
        });
    }
    std::string log() const {
        std::string out;
        for (const auto& line : sink_->last_formatted()) out += line;
        return out;
    }
    std::unique_ptr<fleethost::FleetServiceProcess> process() {
        auto options = fleethost::FleetServiceProcess::default_options();
        options.handle_stop_signals = false;
        options.yield_time = 20ms;
        ProxyServiceOptions proxy;
        // No broker is reachable here; keep the loop from asking an importer list.
        proxy.importer_addresses = [] { return std::set<std::string>{}; };
        proxy.web_sender = [](const std::string&, const std::string&, const json&,
                              utils::ReplyCallback,
                              utils::FailureCallback on_failure) { on_failure(); };
        return std::make_unique<fleethost::FleetServiceProcess>(
            "ProxyProcess", record_, proxy_service_threads(proxy), options);
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_ =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(500);
    std::shared_ptr<spdlog::logger> logger_;
    fleethost::ServiceRecord record_;
};

TEST_F(ProxyProcessTest, AProcessThatCannotBuildItsCacheEndsWithAnErrorBeforeAnyThreadRuns) {
    ASSERT_FALSE(has_site_table());
    auto p = process();
    auto result = std::async(std::launch::async, [&] { return p->run(); });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready) << "the process kept running";
    EXPECT_EQ(result.get(), 1);
    EXPECT_THAT(log(), HasSubstr("Unable to build the proxy cache: "));
    // The listener would have made the table to register itself.
    EXPECT_FALSE(has_site_table());
}

TEST_F(ProxyProcessTest, BothThreadsServeOneCacheBuiltFromTheSiteTable) {
    sessions([](const messaging::SessionProvider& s) {
        messaging::ensure_site_table(s());
        s() << "INSERT INTO django_site (id, domain, name) VALUES (1, "
               "'https://kestrane.example.org', 'kestrane')";
        messaging::register_site(ZQ_PROXY_SITE_NAME(), "https://broker.example.com:8443", s);
        return 0;
    });
    auto p = process();
    auto result = std::async(std::launch::async, [&] { return p->run(); });
    for (int i = 0; i < 500 && !listener_address(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listener_address());
    const json reply = sessions([](const messaging::SessionProvider& s) {
        return messaging::make_request_to_proxy("retrieve", json::object(), "zqproxy_address_list",
                                                json::object(), s, kSecret, nullptr, 5000);
    });
    EXPECT_EQ(reply["body"]["address"], "https://broker.example.com:8443") << reply;
    // The service loop works on the same cache: its registration attempt names its site id.
    EXPECT_TRUE([&] {
        for (int i = 0; i < 500; ++i) {
            if (log().find("Error on register site id: kestrane.example.org to zqproxy address: "
                           "https://broker.example.com:8443") != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }()) << log();
    record_.shutting_down_event->set();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), 0);
    EXPECT_FALSE(listener_address()) << "the stopped listener left its row";
}

}  // namespace
}  // namespace kestrane::proxy
