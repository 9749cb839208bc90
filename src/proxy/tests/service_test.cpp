// The proxy service loop with a scripted broker and importers: the periodic broker calls and
// their rhythm, outbound requests for waiting clients, removal of orphans, configuration
// triggers, and importer requests to addresses that are no registered importer.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>

#include "proxy/service.hpp"

namespace kestrane::proxy {
namespace {

using nlohmann::json;

const std::string kBroker = "https://broker.example.com:8443";
const std::string kImporter = "tcp://127.0.0.1:15001";
const std::string kOtherImporter = "tcp://127.0.0.1:15002";

struct ServiceFixture : ::testing::Test {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1'000'000);
    std::shared_ptr<ProxyCache> cache = std::make_shared<ProxyCache>(
        "https://site.example.org", kBroker, nullptr, [n = now] { return n->load(); });
    fleethost::ServiceRecord record;
    std::vector<std::string> web_calls;                 // "METHOD url"
    std::map<std::string, std::string> broker_replies;  // url prefix -> JSON text
    std::vector<std::pair<std::string, json>> importer_calls;
    json importer_reply = {{"result", true}};
    std::set<std::string> importers = {kImporter, kOtherImporter};
    std::unique_ptr<ProxyServiceLoop> loop;

    void SetUp() override {
        record.logger = spdlog::default_logger();
        record.q_registry->register_queue(WORKER_QUEUE_NAME,
                                          std::make_shared<messaging::ProcessQueue>());
        ProxyServiceOptions options;
        options.web_sender = [this](const std::string& url, const std::string& method, const json&,
                                    utils::ReplyCallback on_reply, utils::FailureCallback) {
            web_calls.push_back(method + " " + url);
            std::string text = "{}";
            for (const auto& [prefix, reply] : broker_replies)
                if (url.starts_with(kBroker + prefix)) text = reply;
            try {
                on_reply({200, text});
            } catch (...) {
            }
        };
        options.send_to_importer = [this](const std::string& address, const json& request, int) {
            importer_calls.emplace_back(address, request);
            return importer_reply;
        };
        options.importer_addresses = [this] { return importers; };
        loop = std::make_unique<ProxyServiceLoop>(record, cache, options);
    }
    void advance(double s) { now->store(now->load() + s); }
    std::vector<std::string> functions() {
        std::vector<std::string> out;
        for (const auto& [address, request] : importer_calls)
            out.push_back(address + " " + request["function_name"].get<std::string>() + " " +
                          request["kwargs"].dump());
        importer_calls.clear();
        return out;
    }
};

TEST_F(ServiceFixture, BrokerCallsRunAtStartAndThenOnTheirOwnRhythm) {
    loop->tick();
    const std::string filter = "?ktr_id=site.example.org&limit=0";
    const std::string read = "get " + kBroker + "/register/site.example.org";
    EXPECT_EQ(web_calls,
              (std::vector<std::string>{
                  "post " + kBroker + "/register",
                  "get " + kBroker + "/proxy/" + filter,
                  "get " + kBroker + "/connections" + filter + "&status=active%7Cclient-waiting",
                  "get " + kBroker + "/denylist" + filter,
              }));
    web_calls.clear();
    advance(5);
    loop->tick();
    EXPECT_TRUE(web_calls.empty());
    // The registration is read back with the next poll, never beside the registration itself
    // (the sender's two threads could let the read overtake it).
    advance(6);
    loop->tick();
    EXPECT_EQ(web_calls.size(), 4u);  // the read, health, connections, denylist
    EXPECT_EQ(web_calls.front(), read);
    web_calls.clear();
    advance(300);
    loop->tick();
    EXPECT_EQ(web_calls.size(), 4u);
    EXPECT_EQ(web_calls.front(), "post " + kBroker + "/register");
    web_calls.clear();
    advance(10);
    loop->tick();
    EXPECT_EQ(web_calls.size(), 4u);
    EXPECT_EQ(web_calls.front(), read);
}

TEST_F(ServiceFixture, ANewBrokerAddressIsRegisteredWithAtTheNextPass) {
    loop->tick();
    web_calls.clear();
    advance(1);
    cache->set_zqproxy_address("https://other-broker.example.com");
    loop->tick();
    ASSERT_EQ(web_calls.size(), 4u);
    EXPECT_EQ(web_calls.front(), "post https://other-broker.example.com/register");
    web_calls.clear();
    // And then its usual rhythm: the read back with the next poll, no second registration.
    advance(10);
    loop->tick();
    EXPECT_EQ(web_calls.size(), 4u);
    EXPECT_EQ(web_calls.front(), "get https://other-broker.example.com/register/site.example.org");
}

// A proxy without a broker has nothing to call: it says so once and stays quiet, however many
// passes go by, and registers as soon as an address is set.
TEST_F(ServiceFixture, WithoutABrokerNothingIsCalledAndThatIsSaidOnce) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    record.logger = std::make_shared<spdlog::logger>("proxy-no-broker", sink);
    cache = std::make_shared<ProxyCache>("https://site.example.org", std::string(), nullptr,
                                         [n = now] { return n->load(); });
    ProxyServiceOptions options;
    options.web_sender = [this](const std::string& url, const std::string& method, const json&,
                                utils::ReplyCallback, utils::FailureCallback) {
        web_calls.push_back(method + " " + url);
    };
    options.send_to_importer = [](const std::string&, const json&, int) { return json(); };
    options.importer_addresses = [] { return std::set<std::string>(); };
    loop = std::make_unique<ProxyServiceLoop>(record, cache, options);
    for (int i = 0; i < 40; ++i) {
        loop->tick();
        advance(10);
    }
    EXPECT_TRUE(web_calls.empty());
    std::vector<std::string> lines = sink->last_formatted();
    EXPECT_EQ(lines.size(), 1u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("No broker address is set"), std::string::npos) << line;
        EXPECT_EQ(line.find("warning"), std::string::npos) << line;
    }

    cache->set_zqproxy_address(kBroker);
    loop->tick();
    ASSERT_FALSE(web_calls.empty());
    EXPECT_EQ(web_calls.front(), "post " + kBroker + "/register");
}

TEST_F(ServiceFixture, WaitingClientsGetOutboundConnectionsAndOrphansAreRemoved) {
    broker_replies["/register"] =
        json{{"result", json::array({json::object()})}, {"server_port", 4444}}.dump();
    broker_replies["/connections"] =
        json{{"result",
              json::array(
                  {{{"server_serial", "S1"}, {"status", "client-waiting"}, {"ktr_guid", "w1"}},
                   {{"server_serial", "S1"}, {"status", "client-waiting"}, {"ktr_guid", "w2"}}})}}
            .dump();
    cache->add_outbound_connections_from_importer(
        "S1", kImporter,
        json::array({{{"id", 1}, {"address", "broker.example.com"}, {"enabled", true}}}));
    loop->tick();
    // One of the two waiting clients took the reported connection; the other needs one, and
    // the recorder is asked to report its outbound connections again.
    const std::string trigger =
        kImporter + " trigger_server_config " + json{{"serial", "S1"}}.dump();
    EXPECT_EQ(functions(),
              (std::vector<std::string>{kImporter + " add_outbound_connection " +
                                            json{{"serial", "S1"},
                                                 {"outbound_address", "broker.example.com"},
                                                 {"outbound_port", 4444}}
                                                .dump(),
                                        trigger}));

    // The clients leave: the broker lists nobody, so connection 1 is an orphan.
    broker_replies["/connections"] = json{{"result", json::array()}}.dump();
    advance(31);
    loop->tick();
    EXPECT_EQ(functions(),
              (std::vector<std::string>{kImporter + " remove_outbound_connection " +
                                            json{{"serial", "S1"}, {"outbound_id", 1}}.dump(),
                                        trigger}));
}

TEST_F(ServiceFixture, SerialsWithoutImporterAreTriggeredAndUnregisteredImportersSkipped) {
    cache->add_proxy_connection("S9", {{"ktr_guid", "w1"}, {"status", "client-waiting"}});
    loop->tick();
    auto calls = functions();
    std::sort(calls.begin(), calls.end());
    const std::string kwargs = json{{"serial", "S9"}}.dump();
    EXPECT_EQ(calls,
              (std::vector<std::string>{kImporter + " trigger_server_config " + kwargs,
                                        kOtherImporter + " trigger_server_config " + kwargs}));

    // An importer report naming an address that no importer listener has is never contacted.
    cache->add_outbound_connections_from_importer("S2", "tcp://10.0.0.9:1", json::array());
    cache->add_proxy_connection("S2", {{"ktr_guid", "w2"}, {"status", "client-waiting"}});
    importers = {kImporter};
    advance(61);
    loop->tick();
    // Only S9's trigger, to the one importer still registered; the request for S2 is dropped.
    EXPECT_EQ(functions(),
              (std::vector<std::string>{kImporter + " trigger_server_config " + kwargs}));
}

TEST_F(ServiceFixture, AnImporterThatNoLongerServesASerialIsForgotten) {
    cache->add_outbound_connections_from_importer("S1", kImporter, json::array());
    cache->add_proxy_connection("S1", {{"ktr_guid", "w1"}, {"status", "client-waiting"}});
    importer_reply = {{"result", "server_id for serial S1 on importer 1, not found"}};
    // The broker keeps listing the client so the entry survives the connections call.
    broker_replies["/connections"] =
        json{{"result",
              json::array(
                  {{{"server_serial", "S1"}, {"status", "client-waiting"}, {"ktr_guid", "w1"}}})}}
            .dump();
    loop->tick();
    // The outbound request was answered "not found"; the trigger that follows it was queued
    // before that answer and still goes to the same importer.
    EXPECT_EQ(functions().size(), 2u);
    EXPECT_FALSE(cache->get_importer_address_for_serial("S1"));
    EXPECT_EQ(cache->get_serials_without_importer(), std::set<std::string>{"S1"});
}

}  // namespace
}  // namespace kestrane::proxy
