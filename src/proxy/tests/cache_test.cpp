// The proxy connection cache: merging broker entries, matching outbound ids, the timing of
// outbound requests and removals, importer reports, registration and denylist, and its
// consistency under the four threads that share it.
#include "proxy/cache.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <sstream>
#include <thread>

namespace kestrane::proxy {
namespace {

using nlohmann::json;

const std::string kBroker = "https://broker.example.com:8443";
const std::string kImporter = "tcp://127.0.0.1:15001";

// A clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(1'000'000);
    Clock clock() const {
        return [n = now] { return n->load(); };
    }
    void advance(double seconds) { now->store(now->load() + seconds); }
};

struct CacheFixture : ::testing::Test {
    std::ostringstream log_lines;
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "proxy-cache-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_lines));
    FakeClock time;
    ProxyCache cache{"https://site.example.org/", kBroker, logger, time.clock()};

    static json entry(const std::string& guid, const std::string& status) {
        return {{"ktr_guid", guid}, {"status", status}, {"server_serial", "S1"}};
    }
    static json outbound(std::int64_t id, const std::string& address = "broker.example.com",
                         bool enabled = true) {
        return {{"id", id}, {"address", address}, {"port", 35111}, {"enabled", enabled}};
    }
    json held_ids(const std::string& serial) {
        json out = json::object();
        for (const auto& e : cache.get_proxy_connections(serial))
            out[e["ktr_guid"].get<std::string>()] = e.value("outbound_id", json());
        return out;
    }
    std::string log() {
        logger->flush();
        return log_lines.str();
    }
};

TEST_F(CacheFixture, SiteIdIsReducedToItsHostAtConstructionButStoredAsGivenLater) {
    EXPECT_EQ(cache.get_site_id(), "site.example.org");
    EXPECT_EQ(cache.set_site_id("https://Other.example.org/x"), "https://Other.example.org/x");
    EXPECT_EQ(cache.get_site_id(), "https://Other.example.org/x");
    EXPECT_EQ(ProxyCache(std::nullopt, std::nullopt, logger).get_zqproxy_address(), "");
    EXPECT_EQ(cache.get_zqproxy_host(), "broker.example.com");
}

TEST_F(CacheFixture, AnEntrySeenAgainKeepsItsOutboundIdAndItsOtherKeys) {
    json first = entry("g1", ProxyStatuses::Active);
    first["client_ip"] = "10.1.1.1";
    cache.add_proxy_connection("S1", first);
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(7)}));
    ASSERT_EQ(held_ids("S1")["g1"], 7);

    cache.add_proxy_connection("S1", entry("g1", ProxyStatuses::Active));
    auto stored = cache.get_proxy_connections("S1");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["outbound_id"], 7);
    EXPECT_EQ(stored[0]["client_ip"], "10.1.1.1");
    // The stamp of an entry already known is not reset by the merge.
    EXPECT_EQ(stored[0]["outbound_updated_time"], 0);
}

TEST_F(CacheFixture, WaitingClientsAreCountedAtMostOncePerCheckInterval) {
    cache.add_proxy_connection("S1", entry("w1", ProxyStatuses::ClientWaiting));
    cache.add_proxy_connection("S1", entry("w2", ProxyStatuses::ClientWaiting));
    cache.add_proxy_connection("S1", entry("p1", ProxyStatuses::Pending));
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array());

    using Triple = std::tuple<std::string, std::string, int>;
    const std::set<Triple> two = {{"S1", kImporter, 2}};
    EXPECT_EQ(cache.get_serial_importer_address_pairs_with_waiting_clients(), two);
    time.advance(29);
    EXPECT_TRUE(cache.get_serial_importer_address_pairs_with_waiting_clients().empty());
    time.advance(2);
    EXPECT_EQ(cache.get_serial_importer_address_pairs_with_waiting_clients(), two);

    // A waiting entry that got an outbound connection no longer counts.
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(3)}));
    time.advance(31);
    const std::set<Triple> one = {{"S1", kImporter, 1}};
    EXPECT_EQ(cache.get_serial_importer_address_pairs_with_waiting_clients(), one);
}

TEST_F(CacheFixture, OneActiveEntryTakesOneReportedIdAndTheOtherIsRemovedAtOnce) {
    cache.add_proxy_connection("S1", entry("a1", ProxyStatuses::Active));
    cache.add_outbound_connections_from_importer("S1", kImporter,
                                                 json::array({outbound(7), outbound(9)}));
    const auto assigned = held_ids("S1")["a1"];
    ASSERT_TRUE(assigned == 7 || assigned == 9) << assigned;
    const std::int64_t orphan = assigned == 7 ? 9 : 7;

    using Triple = std::tuple<std::string, std::string, std::int64_t>;
    // Before the broker has listed its connections no reported connection counts as unused:
    // at start, the importers' reports come before the broker's first answer.
    EXPECT_TRUE(cache.get_serial_to_outbound_id_pairs_to_remove().empty());
    cache.apply_connections_reply(
        json::array({{{"server_serial", "S1"}, {"ktr_guid", "a1"}, {"status", "active"}}}));
    EXPECT_EQ(held_ids("S1")["a1"], assigned);
    EXPECT_EQ(cache.get_serial_to_outbound_id_pairs_to_remove(),
              (std::set<Triple>{{"S1", kImporter, orphan}}));
    EXPECT_TRUE(cache.get_serial_to_outbound_id_pairs_to_remove().empty());
    time.advance(31);
    EXPECT_EQ(cache.get_serial_to_outbound_id_pairs_to_remove(),
              (std::set<Triple>{{"S1", kImporter, orphan}}));
}

TEST_F(CacheFixture, ActiveEntriesAreServedBeforeWaitingOnesAndIdsAreTakenBack) {
    cache.add_proxy_connection("S1", entry("w1", ProxyStatuses::ClientWaiting));
    cache.add_proxy_connection("S1", entry("a1", ProxyStatuses::Active));
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(5)}));
    EXPECT_EQ(held_ids("S1"), (json{{"w1", nullptr}, {"a1", 5}}));

    cache.add_outbound_connections_from_importer("S1", kImporter,
                                                 json::array({outbound(5), outbound(6)}));
    EXPECT_EQ(held_ids("S1"), (json{{"w1", 6}, {"a1", 5}}));

    // The recorder dropped 5: its holder loses it, and the waiting entry keeps 6.
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(6)}));
    EXPECT_EQ(held_ids("S1"), (json{{"w1", 6}, {"a1", nullptr}}));
}

TEST_F(CacheFixture, ImporterReportsKeepOnlyEnabledConnectionsToTheBroker) {
    struct Case {
        std::string broker;
        json connection;
        bool kept;
    };
    const std::vector<Case> cases = {
        {kBroker, outbound(1, "broker.example.com"), true},
        {kBroker, outbound(2, "tcp://broker.example.com:35111"), true},
        {kBroker, outbound(3, "elsewhere.example.net"), false},
        {kBroker, outbound(4, "broker.example.com", false), false},
        {kBroker, {{"id", 5}, {"address", "broker.example.com"}}, false},
        {"", outbound(6, "anywhere.example.net"), true},
        {"", outbound(7, "anywhere.example.net", false), false},
    };
    for (const auto& c : cases) {
        ProxyCache fresh("site", c.broker, logger, time.clock());
        fresh.add_outbound_connections_from_importer("S1", kImporter, json::array({c.connection}));
        const auto kept = fresh.get_outbound_connections("S1");
        EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.broker << " " << c.connection;
        EXPECT_EQ(fresh.get_importer_address_for_serial("S1"), kImporter);
    }
}

TEST_F(CacheFixture, AMalformedImporterReportChangesNothing) {
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(1)}));
    for (const json& bad : {json::object(), json::array({{{"address", "x"}}}),
                            json::array({outbound(2), json("text")})}) {
        EXPECT_THROW(cache.add_outbound_connections_from_importer("S1", "tcp://other:1", bad),
                     std::invalid_argument)
            << bad;
        EXPECT_EQ(cache.get_outbound_connections("S1").size(), 1u);
        EXPECT_EQ(cache.get_importer_address_for_serial("S1"), kImporter);
    }
}

TEST_F(CacheFixture, WaitingClientsOfASerialWithoutImporterAreLoggedAndLeftOut) {
    cache.add_proxy_connection("S2", entry("w1", ProxyStatuses::ClientWaiting));
    EXPECT_EQ(cache.get_serials_without_importer(), std::set<std::string>{"S2"});
    EXPECT_TRUE(cache.get_serial_importer_address_pairs_with_waiting_clients().empty());
    EXPECT_NE(log().find("Failed to get importer address for waiting-client: (S2"),
              std::string::npos);

    cache.add_outbound_connections_from_importer("S2", kImporter, json::array({outbound(4)}));
    cache.clear_importer_address_for_serial("S2");
    EXPECT_FALSE(cache.get_importer_address_for_serial("S2"));
    EXPECT_NE(log().find("Removed importer address for serial: S2"), std::string::npos);
    // Its orphans cannot be removed without an importer and are not stamped meanwhile.
    cache.add_proxy_connection("S2", entry("w1", ProxyStatuses::Closed));
    cache.handle_outbound_ids("S2");
    EXPECT_TRUE(cache.get_serial_to_outbound_id_pairs_to_remove().empty());
}

TEST_F(CacheFixture, TheDenylistNeverShrinks) {
    cache.add_denylist(json::array({{{"ktr_guid", "g1"}, {"n", 1}}, {{"ktr_guid", "g2"}}}));
    cache.add_denylist(json::array({{{"ktr_guid", "g1"}, {"n", 2}}, {{"no_guid", true}}}));
    cache.add_denylist(json::array());
    EXPECT_EQ(cache.get_denylist(),
              json::array({{{"ktr_guid", "g1"}, {"n", 2}}, {{"ktr_guid", "g2"}}}));
    EXPECT_TRUE(cache.is_denylisted("g2"));
    EXPECT_FALSE(cache.is_denylisted("g3"));
    EXPECT_THROW(cache.add_denylist(json::object()), std::invalid_argument);
}

TEST_F(CacheFixture, RegistrationRepliesAndHealthRecords) {
    cache.set_registration_info({{"result", json::array()}, {"client_port", 1}});
    EXPECT_FALSE(cache.get_registration_info().registered);
    EXPECT_EQ(cache.get_registration_info().client_port, DEFAULT_CLIENT_PORT);
    EXPECT_NE(log().find("No registration data on set_registration_info"), std::string::npos);

    cache.set_registration_info(
        {{"result", {{{"disable_live_streams", 0}, {"only_show_config", 0}}}},
         {"uptime", 12.5},
         {"client_port", 4000},
         {"server_port", 4001},
         {"http_port", 4002}});
    auto info = cache.get_registration_info();
    EXPECT_TRUE(info.registered);
    EXPECT_EQ(info.to_json(), (json{{"uptime", 12.5},
                                    {"client_port", 4000},
                                    {"server_port", 4001},
                                    {"http_port", 4002},
                                    {"disable_live_streams", 0},
                                    {"only_show_config", 0},
                                    {"registered", true}}));

    cache.update_zqproxy_health({{"uptime", 99}, {"server_port", 5001}, {"version", "2.1"}});
    EXPECT_EQ(
        cache.get_zqproxy_health(),
        (json{{"uptime", 99}, {"http_port", 4002}, {"client_port", 4000}, {"server_port", 5001}}));
    EXPECT_EQ(cache.get_registration_info().extra, (json{{"version", "2.1"}}));

    // A record of the wrong shape is refused whole.
    EXPECT_THROW(cache.update_zqproxy_health({{"uptime", 1}, {"client_port", "x"}}),
                 std::invalid_argument);
    EXPECT_THROW(cache.update_zqproxy_health(json::array()), std::invalid_argument);
    EXPECT_EQ(cache.get_zqproxy_health()["uptime"], 99);
}

TEST_F(CacheFixture, AConnectionsReplyReplacesEachSerialsEntries) {
    cache.add_proxy_connection("S1", entry("a1", ProxyStatuses::Active));
    cache.add_proxy_connection("S1", entry("p1", ProxyStatuses::Pending));
    cache.add_proxy_connection("S3", entry("x1", ProxyStatuses::Active));
    cache.add_outbound_connections_from_importer("S1", kImporter, json::array({outbound(8)}));
    ASSERT_EQ(held_ids("S1")["a1"], 8);

    const json reply = json::array({
        {{"server_serial", "S1"}, {"status", "closed"}, {"ktr_guid", "a1"}},
        {{"server_serial", "S2"}, {"status", "client-waiting"}},
        {{"server_serial", "S2"}, {"status", "active"}, {"ktr_guid", "b1"}},
        {{"server_serial", "S2"}, {"status", "client-waiting"}, {"ktr_guid", "b2"}},
    });
    const auto summary = cache.apply_connections_reply(reply);
    EXPECT_EQ(summary, (json{{"S1", {{"active", 0}, {"client-waiting", 0}}},
                             {"S2", {{"active", 1}, {"client-waiting", 2}}}}));

    // Only closed entries for S1: its entries go, its outbound connection stays, now orphaned.
    EXPECT_TRUE(cache.get_proxy_connections("S1").empty());
    EXPECT_EQ(cache.get_outbound_connections("S1").size(), 1u);
    using Triple = std::tuple<std::string, std::string, std::int64_t>;
    EXPECT_EQ(cache.get_serial_to_outbound_id_pairs_to_remove(),
              (std::set<Triple>{{"S1", kImporter, 8}}));
    // A serial the reply does not mention loses its entries.
    EXPECT_TRUE(cache.get_proxy_connections("S3").empty());

    // Waiting entries first, as they appeared first; a missing guid is made up.
    const auto s2 = cache.get_proxy_connections("S2");
    ASSERT_EQ(s2.size(), 3u);
    EXPECT_EQ(s2[0]["status"], "client-waiting");
    EXPECT_EQ(s2[0]["ktr_guid"].get<std::string>().size(), 36u);
    EXPECT_EQ(s2[1]["ktr_guid"], "b2");
    EXPECT_EQ(s2[2]["ktr_guid"], "b1");
    for (const auto& e : s2) EXPECT_EQ(e["last_ktr_update"], time.now->load());

    EXPECT_THROW(cache.apply_connections_reply(json::array({1})), std::invalid_argument);
    EXPECT_EQ(cache.get_proxy_connections("S2").size(), 3u);
}

// The listener thread, the service loop and the two sender threads at once; afterwards every
// serial's guids are unique, every held outbound id is a reported one held by one entry only,
// and the denylist holds every guid ever added.
TEST(ProxyCacheStress, FourCallersLeaveTheCacheConsistent) {
    auto logger = std::make_shared<spdlog::logger>("proxy-cache-stress");
    FakeClock time;
    ProxyCache cache("site", kBroker, logger, time.clock());
    const std::vector<std::string> serials = {"A", "B", "C", "D"};
    constexpr int kRounds = 3000;
    std::atomic<bool> failed{false};
    auto guarded = [&](auto body) {
        return [&, body] {
            try {
                body();
            } catch (const std::exception&) {
                failed = true;
            }
        };
    };

    std::vector<std::thread> threads;
    threads.emplace_back(guarded([&] {  // listener: client requests and importer reports
        for (int i = 0; i < kRounds; ++i) {
            const auto& s = serials[i % serials.size()];
            cache.add_proxy_connection(s, {{"ktr_guid", "L" + std::to_string(i % 50)},
                                           {"status", "pending"},
                                           {"server_serial", s}});
            json report = json::array();
            for (int id = i % 5; id < i % 5 + 3; ++id)
                report.push_back({{"id", id},
                                  {"address", "broker.example.com"},
                                  {"port", 1},
                                  {"enabled", true}});
            cache.add_outbound_connections_from_importer(s, kImporter, report);
        }
    }));
    threads.emplace_back(guarded([&] {  // service loop
        for (int i = 0; i < kRounds; ++i) {
            cache.get_serial_importer_address_pairs_with_waiting_clients();
            cache.get_serial_to_outbound_id_pairs_to_remove();
            cache.get_serials_without_importer();
            time.advance(7);
        }
    }));
    for (int t = 0; t < 2; ++t) {  // sender threads: broker replies
        threads.emplace_back(guarded([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                json reply = json::array();
                for (std::size_t k = 0; k < serials.size(); ++k)
                    reply.push_back({{"server_serial", serials[(k + t) % serials.size()]},
                                     {"status", (i + k) % 2 ? "active" : "client-waiting"},
                                     {"ktr_guid", "B" + std::to_string((i + k) % 20)}});
                cache.apply_connections_reply(reply);
                cache.add_denylist(json::array({{{"ktr_guid", fmt::format("D{}-{}", t, i)}}}));
                cache.update_zqproxy_health({{"uptime", i}});
            }
        }));
    }
    for (auto& th : threads) th.join();
    ASSERT_FALSE(failed);

    for (const auto& [serial, sc] : cache.get_serial_to_serial_cache_pairs()) {
        std::set<std::int64_t> reported;
        for (const auto& c : sc.outbound_connections) reported.insert(c["id"].get<std::int64_t>());
        std::set<std::string> guids;
        std::set<std::int64_t> held;
        for (const auto& e : sc.proxy_connections) {
            EXPECT_TRUE(guids.insert(e["ktr_guid"].get<std::string>()).second) << serial;
            if (!e.contains("outbound_id")) continue;
            const auto id = e["outbound_id"].get<std::int64_t>();
            EXPECT_TRUE(reported.contains(id)) << serial << " holds unreported " << id;
            EXPECT_TRUE(held.insert(id).second) << serial << " holds " << id << " twice";
        }
    }
    EXPECT_EQ(cache.get_denylist().size(), 2u * kRounds);
}

}  // namespace
}  // namespace kestrane::proxy
