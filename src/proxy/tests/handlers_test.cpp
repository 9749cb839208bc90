// The proxy listener's request handling without the socket: finding a request's handler by
// route name or path, every refusal text, the work it queues for the service loop, and the
// route tables' character sets.
#include <gtest/gtest.h>

#include <any>

#include "proxy/listener.hpp"

namespace kestrane::proxy {
namespace {

using nlohmann::json;

const std::string kBroker = "https://broker-1.example.com:8443";
const std::string kUuid = "0f8c2b9e-6a51-4c1e-9f0a-2d3b4c5d6e7f";

struct HandlersFixture : ::testing::Test {
    std::shared_ptr<ProxyCache> cache =
        std::make_shared<ProxyCache>("https://site.example.org", kBroker, nullptr);
    std::shared_ptr<messaging::ProcessQueue> queue = std::make_shared<messaging::ProcessQueue>();
    ProxyRequestHandlers handlers{{cache, queue, nullptr}};

    json ask(const std::string& method, const std::string& name, json data = json::object(),
             json kwargs = json::object()) {
        return handlers.handle(
            {{"method", method}, {"url_name", name}, {"data", data}, {"url_kwargs", kwargs}});
    }
    std::vector<WorkerRequest> queued() {
        std::vector<WorkerRequest> out;
        while (auto item = queue->get_nowait()) out.push_back(std::any_cast<WorkerRequest>(*item));
        return out;
    }
};

TEST_F(HandlersFixture, RefusalsAndRepliesOfEachRoute) {
    struct Case {
        json request;
        std::string status;
        json body;
        std::string error;  // the single error text, when status is "error"
    };
    const std::string not_found_nope =
        "handler for url: None, name: nope, kwargs: {}, on Site_id: site.example.org, Not Found";
    const std::vector<Case> cases = {
        {{{"method", "retrieve"}, {"url_name", "site_address_list"}},
         "success",
         {{"site_id", "site.example.org"}},
         ""},
        {{{"method", "retrieve"}, {"url", "/siteid/"}},
         "success",
         {{"site_id", "site.example.org"}},
         ""},
        {{{"method", "post"}, {"url_name", "site_address_list"}, {"data", json::object()}},
         "error",
         json::object(),
         "site_id not provided"},
        {{{"method", "post"},
          {"url_name", "zqproxy_address_list"},
          {"data", {{"address", kBroker}}}},
         "error",
         json::object(),
         "site and/or zqproxy address not provided"},
        {{{"method", "retrieve"}, {"url_name", "zqproxy_address_list"}},
         "success",
         {{"address", kBroker}},
         ""},
        {{{"method", "post"}, {"url_name", "zqproxy_connection_list"}, {"data", json::object()}},
         "error",
         json::object(),
         "serial not provided"},
        {{{"method", "post"}, {"url_name", "zqproxy_denylist_list"}},
         "error",
         json::object(),
         "guid not provided"},
        {{{"method", "delete"}, {"url_name", "zqproxy_denylist_list"}},
         "error",
         json::object(),
         "guid not provided, or not in denylist"},
        {{{"method", "retrieve"},
          {"url_name", "zqproxy_blacklist_list"},
          {"data", {{"guid", kUuid}}}},
         "error",
         nullptr,
         "not found"},
        {{{"method", "post"},
          {"url_name", "importer_outbound_list"},
          {"url_kwargs", {{"importer_address", "tcp://127.0.0.1:15001"}}},
          {"data", {{"serial", "S1"}}}},
         "error",
         nullptr,
         "serial and/or importer address not provided"},
        {{{"method", "patch"}, {"url_name", "site_address_list"}},
         "error",
         json::object(),
         "method with name : `patch` not found"},
        {"/zqproxyhealth/", "error", json::object(), "method with name : `` not found"},
        {{{"method", "retrieve"}, {"url_name", "nope"}}, "error", json::object(), not_found_nope},
        {json::array({1, 2}), "error", json::object(),
         "handler for url: None, name: None, kwargs: {}, on Site_id: site.example.org, Not Found"},
        {{{"method", "retrieve"}, {"url_name", "site_address_list"}, {"data", json::array()}},
         "error",
         json::object(),
         "data is not a JSON object"},
    };
    for (const auto& c : cases) {
        const json reply = handlers.handle(c.request);
        SCOPED_TRACE(c.request.dump());
        EXPECT_EQ(reply["status"], c.status);
        EXPECT_EQ(reply["body"], c.body);
        EXPECT_EQ(reply["errors"], c.status == "error" ? json::array({c.error}) : json::array());
    }
    EXPECT_TRUE(queued().empty());
}

TEST_F(HandlersFixture, ConnectionRequestsNeedABrokerAndGiveDistinctPendingGuids) {
    const json a = ask("post", "zqproxy_connection_list", {{"serial", "S1"}});
    const json b = ask("post", "zqproxy_connection_list", {{"serial", "S1"}});
    ASSERT_EQ(a["status"], "success") << a;
    EXPECT_NE(a["body"]["guid"], b["body"]["guid"]);
    json expected = a["body"];
    EXPECT_EQ(expected, (json{{"guid", a["body"]["guid"]},
                              {"serial", "S1"},
                              {"site_address", "site.example.org"},
                              {"client_port", DEFAULT_CLIENT_PORT},
                              {"disable_live_streams", 1},
                              {"only_show_config", 1},
                              {"proxy_address", "broker-1.example.com"}}));
    const auto stored = cache->get_proxy_connections("S1");
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& e : stored) EXPECT_EQ(e["status"], "pending");

    cache->set_zqproxy_address("");
    const json refused = ask("post", "zqproxy_connection_list", {{"serial", "S1"}});
    EXPECT_EQ(refused["errors"], json::array({"please check  zqproxy health"}));
    EXPECT_EQ(cache->get_proxy_connections("S1").size(), 2u);

    // Without a site id the route cannot be built, so the request finds no handler.
    cache->set_zqproxy_address(kBroker);
    cache->set_site_id("");
    const json lost = ask("post", "zqproxy_connection_list", {{"serial", "S1"}});
    ASSERT_EQ(lost["errors"].size(), 1u);
    EXPECT_EQ(lost["errors"][0],
              "handler for url: None, name: zqproxy_connection_list, kwargs: "
              "{\"serial\":\"S1\"}, on Site_id: , Not Found");
}

TEST_F(HandlersFixture, DenylistRequestsQueueBrokerWorkOnlyWhenThereIsSome) {
    EXPECT_EQ(ask("post", "zqproxy_denylist_list", {{"guid", kUuid}})["body"],
              (json{{"guid", kUuid}}));
    auto work = queued();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].url_name, "denylist_list");
    EXPECT_EQ(work[0].method, "post");
    EXPECT_EQ(work[0].data, (json{{"guid", kUuid}}));
    EXPECT_EQ(work[0].type, WorkerRequestType::Local);

    // Not on the cached denylist: success, nothing queued.
    EXPECT_EQ(ask("delete", "zqproxy_blacklist_list", {{"guid", kUuid}})["status"], "success");
    EXPECT_TRUE(queued().empty());

    cache->add_denylist(json::array({{{"ktr_guid", kUuid}}}));
    EXPECT_EQ(ask("retrieve", "zqproxy_denylist_list", {{"guid", kUuid}})["body"], kUuid);
    EXPECT_EQ(ask("list", "zqproxy_denylist_list")["body"], cache->get_denylist());
    EXPECT_EQ(ask("delete", "zqproxy_denylist_list", {{"guid", kUuid}})["status"], "success");
    work = queued();
    ASSERT_EQ(work.size(), 1u);
    EXPECT_EQ(work[0].url_name, "denylist_detail");
    EXPECT_EQ(work[0].url_kwargs, (json{{"guid", kUuid}}));
}

TEST_F(HandlersFixture, ImporterReportsReachTheCacheAndBadOnesChangeNothing) {
    const json kwargs = {{"importer_address", "tcp://127.0.0.1:15001"}};
    const json report = {{"serial", "S1"},
                         {"importer_address", "tcp://127.0.0.1:15001"},
                         {"connections", json::array({{{"id", 4},
                                                       {"address", "broker-1.example.com"},
                                                       {"port", 35111},
                                                       {"enabled", true}}})}};
    const json ok = ask("post", "importer_outbound_list", report, kwargs);
    EXPECT_EQ(ok, (json{{"status", "success"}, {"body", nullptr}, {"errors", json::array()}}));
    EXPECT_EQ(cache->get_outbound_connections("S1").size(), 1u);

    json bad = report;
    bad["connections"] = json::array({{{"address", "x"}}});
    const json refused = ask("post", "importer_outbound_list", bad, kwargs);
    EXPECT_EQ(refused["status"], "error");
    EXPECT_EQ(cache->get_outbound_connections("S1").size(), 1u);
    // The handler keeps answering after a failure.
    EXPECT_EQ(ask("post", "importer_outbound_list", report, kwargs)["status"], "success");
}

TEST(ProxyRoutes, ValuesOutsideTheirCharacterSetBuildNoPathAndMatchNoRoute) {
    const Router router(ProxyRequestHandlers::listener_routes());
    struct Case {
        std::string name;
        json values;
        std::optional<std::string> path;
    };
    const std::vector<Case> cases = {
        {"zqproxy_denylist_detail",
         {{"site_id", "site.example.org"}, {"guid", kUuid}},
         "/zqproxydenylist/site.example.org/" + kUuid + "/"},
        {"zqproxy_denylist_detail",
         {{"site_id", "site.example.org"}, {"guid", "../../x"}},
         std::nullopt},
        {"zqproxy_denylist_detail",
         {{"site_id", "site.example.org"}, {"guid", "abc"}},
         std::nullopt},
        {"zqproxy_connection_list", {{"site_id", "a/b"}}, std::nullopt},
        {"zqproxy_connection_list", json::object(), std::nullopt},
        {"importer_outbound_list",
         {{"importer_address", "tcp://my-host:15001"}},
         "tcp://my-host:15001/subimporter/"},
        {"importer_outbound_list", {{"importer_address", "tcp://h:1?x=1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(router.reverse(c.name, c.values, error), c.path) << c.name << " " << c.values;
        if (!c.path) {
            EXPECT_FALSE(error.empty());
        }
    }
    ASSERT_NE(router.match("/zqproxyblacklist/s/" + kUuid + "/"), nullptr);
    EXPECT_EQ(router.match("/zqproxyblacklist/s/" + kUuid + "/")->name, "zqproxy_blacklist_detail");
    EXPECT_EQ(router.match("/siteid/a/b/"), nullptr);
    EXPECT_EQ(router.match("/siteid"), nullptr);
}

}  // namespace
}  // namespace kestrane::proxy
