// The proxy service end to end: `importer --id 1` serving ten simulated recorders, the
// `fleetservice proxy` process and the broker stub over HTTPS with a CA made for the run. The
// outbound connections the recorders hold follow the clients the broker has waiting.
#include <set>

#include "broker_stub.hpp"
#include "importer_site.hpp"
#include "messaging/fleet_services.hpp"
#include "messaging/site_registry.hpp"
#include "proxy/service.hpp"
#include "proxy/worker.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
constexpr std::int64_t kConnected = 3;
constexpr int kRecorders = 10;
constexpr int kServerPort = 36100;
// The proxy's periods in these tests (in service 10 s, 5 s and 30 s): the broker is polled
// every second, the outbound checks run twice a second, and a waiting client is asked a
// connection again, or an orphan's removal again, after 5 s.
constexpr int kPollSeconds = 1;
constexpr const char* kOutboundSeconds = "0.5";
constexpr int kRecheckSeconds = 5;
// The broker polls after which the recheck time has passed since the first of them, and three
// more polls with their outbound checks.
constexpr std::size_t kPollsPastRecheck = kRecheckSeconds / kPollSeconds + 4;

class ProxyOutboundTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        program_setting("_KN_ZQ_PROXY_POLL_SECONDS", std::to_string(kPollSeconds));
        program_setting("_KN_ZQ_PROXY_OUTBOUND_SECONDS", kOutboundSeconds);
        program_setting("_KN_ZQ_PROXY_OUTBOUND_RECHECK_SECONDS", std::to_string(kRecheckSeconds));
        ImporterSiteTest::SetUp();
    }

    void TearDown() override {
        stop_process(proxy_pid_, SIGKILL);
        if (HasFailure() && !dir_.empty()) {
            for (const auto& f : fs::directory_iterator(dir_ / "logs"))
                if (f.path().filename().string().find("Proxy") != std::string::npos)
                    std::cerr << "--- " << f.path().filename() << " ---\n" << read(f.path());
            std::cerr << "--- proxy output ---\n" << read(dir_ / "proxy.out");
        }
        stub_.reset();
        ImporterSiteTest::TearDown();
    }

    template <class F>
    auto sites(F&& fn) {
        fdb::Database::Lease lease(*db_);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }

    void start_proxy() {
        ::setenv(proxy::ZQ_PROXY_CA_FILE_VARIABLE, stub_->ca_file().c_str(), 1);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string out = (dir_ / "proxy.out").string();
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::string program = KN_FLEETSERVICE_PROGRAM;
        std::string service = "proxy";
        char* argv[] = {program.data(), service.data(), nullptr};
        ASSERT_EQ(::posix_spawn(&proxy_pid_, argv[0], &fa, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ASSERT_TRUE(wait_until(
            [&] {
                return sites([](const messaging::SessionProvider& s) {
                           return messaging::get_site_address(messaging::PROXY_LISTENER_SITE_NAME,
                                                              s);
                       })
                    .has_value();
            },
            30s))
            << "the proxy listener did not register";
    }

    // The outbound connections (auto-connections) recorder `i` holds: "address:port" each.
    std::multiset<std::string> held(int i) {
        const json state = sim_->Must({{"cmd", "state"}, {"id", sims_[i]["id"]}})["state"];
        std::multiset<std::string> out;
        for (const auto& a : state.value("autoConnections", json::array()))
            out.insert(a["address"].get<std::string>() + ":" +
                       std::to_string(a["port"].get<int>()));
        return out;
    }
    // The number each recorder holds, by recorder.
    std::vector<std::size_t> counts() {
        std::vector<std::size_t> out;
        for (int i = 0; i < kRecorders; ++i) out.push_back(held(i).size());
        return out;
    }
    static json waiting(const std::string& serial, const std::string& guid,
                        const std::string& status = "client-waiting") {
        return {{"server_serial", serial}, {"status", status}, {"ktr_guid", guid}};
    }
    // The broker connection lists the stub has answered: one per broker poll of the proxy.
    std::size_t broker_polls() const {
        std::size_t n = 0;
        for (const auto& r : stub_->requests())
            if (r.value("method", "") == "GET" && r.value("path", "").starts_with("/connections"))
                ++n;
        return n;
    }
    std::string proxy_log() {
        std::string out;
        for (const auto& f : fs::directory_iterator(dir_ / "logs"))
            if (f.path().filename().string().find("Proxy") != std::string::npos)
                out += read(f.path());
        return out;
    }

    void bring_up();
    std::vector<std::size_t> clients_wait();
    void holds_through(const std::vector<std::size_t>& expected, std::size_t polls);

    std::unique_ptr<testing::BrokerStub> stub_;
    json sims_;
    std::string s1_, s2_;
    pid_t proxy_pid_ = -1;
};

// Brings the site up: the broker stub, the two site rows, ten recorders (recorder 5 holding a
// broker connection that no client uses, recorder 6 one to another host), the proxy process
// and then the importer, whose configuration reports reach the running proxy.
void ProxyOutboundTest::bring_up() {
    stub_ = std::make_unique<testing::BrokerStub>(KN_BROKER_STUB_SCRIPT);
    stub_->control({{"ports", {{"server_port", kServerPort}}}, {"connections", json::array()}});
    sites([&](const messaging::SessionProvider& s) {
        messaging::ensure_site_table(s());
        // This system's own row (id 1, which the schema history reserves) gets its address as
        // the server pages record it.
        messaging::update_system_url("https://kestrane.example.org/servers/installers/", "kestrane",
                                     s);
        messaging::register_site(proxy::ZQ_PROXY_SITE_NAME(), stub_->url(), s);
        return 0;
    });
    sims_ = start_recorders(kRecorders);
    auto hold = [&](int i, const std::string& address) {
        sim_->Must(
            {{"cmd", "patch"},
             {"id", sims_[i]["id"]},
             {"notify", false},
             {"state",
              {{"autoConnections",
                {{{"id", 1}, {"address", address}, {"port", kServerPort}, {"enabled", 1}}}}}}});
    };
    hold(4, "127.0.0.1");
    hold(5, "10.9.9.9");
    std::vector<server::Server> rows;
    for (const auto& sim : sims_) rows.push_back(add_recorder(sim));
    start_proxy();
    start_importer();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& r : rows)
                if (stored_status(r.id) != kConnected) return false;
            return true;
        },
        60s));
    s1_ = sims_[0]["serial"].get<std::string>();
    s2_ = sims_[1]["serial"].get<std::string>();
}

// Clients wait for recorders 1 (two of them) and 2; returns the counts the recorders should
// hold then.
std::vector<std::size_t> ProxyOutboundTest::clients_wait() {
    stub_->control({{"ports", {{"server_port", kServerPort}}},
                    {"connections", {waiting(s1_, "w1"), waiting(s1_, "w2"), waiting(s2_, "w3")}}});
    std::vector<std::size_t> expected(kRecorders, 0);
    expected[0] = 2;
    expected[1] = 1;
    expected[5] = 1;
    return expected;
}

// Asserts that the recorders hold `expected` while the proxy polls the broker `polls` more
// times, each poll with the outbound checks after it, looking at them all along.
void ProxyOutboundTest::holds_through(const std::vector<std::size_t>& expected, std::size_t polls) {
    const std::size_t until = broker_polls() + polls;
    std::vector<std::size_t> now;
    ASSERT_TRUE(wait_until(
        [&] {
            now = counts();
            return now != expected || broker_polls() >= until;
        },
        polls * 60s, 100ms))
        << "the proxy stopped polling the broker\n"
        << proxy_log();
    ASSERT_EQ(now, expected) << proxy_log();
}

TEST_F(ProxyOutboundTest, ReportsFillTheCacheAndEachWaitingClientGetsOneConnection) {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    // The recorders' configuration reports filled the proxy's cache: the unused broker
    // connection is removed although no client ever waited, the foreign one is left alone.
    EXPECT_TRUE(wait_until([&] { return held(4).empty(); }, 60s)) << proxy_log();
    EXPECT_EQ(held(5), std::multiset<std::string>{"10.9.9.9:" + std::to_string(kServerPort)});

    const auto expected = clients_wait();
    ASSERT_TRUE(wait_until([&] { return counts() == expected; }, 60s)) << proxy_log();
    const std::string broker = "127.0.0.1:" + std::to_string(kServerPort);
    EXPECT_EQ(held(0), (std::multiset<std::string>{broker, broker}));
    // Several outbound checks pass without a second connection for any client.
    holds_through(expected, 3);
    EXPECT_EQ(log_count("Added outbound connection address: 127.0.0.1 from server serial: " + s1_),
              2);
    EXPECT_EQ(log_count("Added outbound connection address: 127.0.0.1 from server serial: " + s2_),
              1);
}

// The proxy learns the ids of the connections it had made from the recorder's report after the
// configuration export it asks for right after them.
TEST_F(ProxyOutboundTest, ConnectionsStayOnePerClientAndThoseOfLeftClientsAreRemoved) {
    ASSERT_NO_FATAL_FAILURE(bring_up());
    auto expected = clients_wait();
    ASSERT_TRUE(wait_until([&] { return counts() == expected; }, 60s)) << proxy_log();
    // None doubled through the checks past the time after which a client without a connection
    // is asked for again: not even for a moment, as the importer's log says.
    holds_through(expected, kPollsPastRecheck);
    EXPECT_EQ(log_count("Added outbound connection address: 127.0.0.1 from server serial: " + s1_),
              2);
    EXPECT_EQ(log_count("Added outbound connection address: 127.0.0.1 from server serial: " + s2_),
              1);

    // One client of recorder 1 is connected, the others leave: their connections are orphans.
    stub_->control({{"ports", {{"server_port", kServerPort}}},
                    {"connections", {waiting(s1_, "w1", "active")}}});
    expected[0] = 1;
    expected[1] = 0;
    ASSERT_TRUE(wait_until([&] { return counts() == expected; }, 60s)) << proxy_log();
    // The active client's connection stays.
    holds_through(expected, 4);
}

}  // namespace
}  // namespace kestrane::tests
