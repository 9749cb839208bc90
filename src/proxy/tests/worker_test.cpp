// The broker client's handlers driven through the worker routes, with a scripted sender in
// place of HTTP: the requests they build, what each kind of reply does to the cache, and the
// log lines of refusals and failures.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <any>
#include <sstream>

#include "proxy/worker.hpp"

namespace kestrane::proxy {
namespace {

using nlohmann::json;

const std::string kBroker = "https://broker.example.com:8443";
const std::string kUuid = "0f8c2b9e-6a51-4c1e-9f0a-2d3b4c5d6e7f";
const std::string kImporter = "tcp://127.0.0.1:15001";

// What the sender did with one request, and how it answers: a status and text, or a failure.
struct Sent {
    std::string url, method;
    json body;
};
struct Answer {
    long status = 200;
    std::string text = "{}";
    bool fails = false;
};

struct WorkerFixture : ::testing::Test {
    std::ostringstream lines;
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "proxy-worker-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
    std::shared_ptr<ProxyCache> cache =
        std::make_shared<ProxyCache>("https://site.example.org", kBroker, logger);
    std::shared_ptr<messaging::ProcessQueue> queue = std::make_shared<messaging::ProcessQueue>();
    WorkerRouter router{{cache, queue, logger}};
    std::vector<Sent> sent;
    Answer answer;
    // Like the real sender: a success callback that throws counts as a failure.
    ProxyWebWorker web{logger,
                       [this](const std::string& url, const std::string& method, const json& body,
                              utils::ReplyCallback on_reply, utils::FailureCallback on_failure) {
                           sent.push_back({url, method, body});
                           if (answer.fails) return on_failure();
                           try {
                               on_reply({answer.status, answer.text});
                           } catch (...) {
                               on_failure();
                           }
                       }};

    std::vector<WorkerRequest> drain() {
        std::vector<WorkerRequest> out;
        while (auto item = queue->get_nowait()) out.push_back(std::any_cast<WorkerRequest>(*item));
        return out;
    }
    // Resolves a local request and sends whatever web requests it produced.
    std::vector<WorkerRequest> run(const std::string& name, const std::string& method,
                                   json data = json::object(), json kwargs = json::object()) {
        WorkerRequest r;
        r.url_name = name;
        r.method = method;
        r.data = std::move(data);
        r.url_kwargs = std::move(kwargs);
        router.resolve(r);
        auto out = drain();
        for (const auto& w : out)
            if (w.type == WorkerRequestType::Web) web.enqueue_request(w);
        return out;
    }
    std::string log() {
        logger->flush();
        auto s = lines.str();
        lines.str("");
        return s;
    }
};

TEST_F(WorkerFixture, RegistrationIsPostedReadAndDeleted) {
    answer.text = json{
        {"result", {{{"disable_live_streams", 0}, {"only_show_config", 1}}}},
        {"uptime", 3},
        {"client_port", 4000},
        {"server_port", 4001},
        {"http_port",
         8080}}.dump();
    run("register_list", "post", {{"max_connections", 5}});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, kBroker + "/register");
    EXPECT_EQ(sent[0].method, "post");
    EXPECT_EQ(sent[0].body, (json{{"ktr_id", "site.example.org"},
                                  {"max_connections", 5},
                                  {"disable_live_streams", 1},
                                  {"only_show_config", 1}}));
    const auto info = cache->get_registration_info();
    EXPECT_TRUE(info.registered);
    EXPECT_EQ(info.server_port, 4001);
    EXPECT_EQ(info.disable_live_streams, 0);
    EXPECT_NE(log().find("Successfully registered site id: site.example.org with zqproxy at "
                         "address: " +
                         kBroker + "/register"),
              std::string::npos);

    answer = {500, "boom"};
    run("register_detail", "retrieve", {{"site_id", "site.example.org"}});
    EXPECT_EQ(sent.back().url, kBroker + "/register/site.example.org");
    EXPECT_EQ(sent.back().method, "get");
    EXPECT_NE(log().find("Failed to retrieve  registration info. status code: 500, text: boom"),
              std::string::npos);
    EXPECT_EQ(cache->get_registration_info().server_port, 4001);

    // A successful de-registration writes nothing.
    answer = {};
    run("register_detail", "delete");
    EXPECT_EQ(sent.back().method, "delete");
    EXPECT_EQ(log(), "");
    answer.fails = true;
    run("register_detail", "delete");
    EXPECT_NE(log().find("Failed to delete zqproxy site registration"), std::string::npos);
}

TEST_F(WorkerFixture, AConnectionsReplyReplacesTheCachedEntries) {
    cache->add_proxy_connection("S1", {{"ktr_guid", "g1"}, {"status", "active"}});
    cache->add_outbound_connections_from_importer(
        "S1", kImporter,
        json::array({{{"id", 4}, {"address", "broker.example.com"}, {"enabled", true}}}));
    answer.text =
        json{{"result", json::array({{{"server_serial", "S1"}, {"status", "closed"}}})}}.dump();
    run("connection_list", "list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, kBroker +
                               "/connections?ktr_id=site.example.org&limit=0&status=active%7C"
                               "client-waiting");
    EXPECT_TRUE(cache->get_proxy_connections("S1").empty());
    EXPECT_EQ(cache->get_outbound_connections("S1").size(), 1u);
    EXPECT_NE(log().find("Successfully added proxy connections with statuses: "),
              std::string::npos);

    // Replies that change nothing: another status, no result list, no answer in time.
    cache->add_proxy_connection("S1", {{"ktr_guid", "g2"}, {"status", "active"}});
    struct Case {
        Answer answer;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{503, "busy"}, "response status code: 503, text: busy"},
        {{200, "{\"other\": 1}"}, "Error processing proxy connections from zqproxy address"},
        {{200, "not json"}, "Error processing proxy connections from zqproxy address"},
        {{0, "", true}, "Error processing proxy connections from zqproxy address"},
    };
    for (const auto& c : cases) {
        answer = c.answer;
        run("connection_list", "list");
        EXPECT_NE(log().find(c.line), std::string::npos) << c.line;
        EXPECT_EQ(cache->get_proxy_connections("S1").size(), 1u);
    }
}

TEST_F(WorkerFixture, QueryValuesAreEncodedAndRouteValuesChecked) {
    cache->set_site_id("a b&c=d");
    answer.text = json{{"uptime", 5}, {"extra_key", "x"}}.dump();
    run("health_detail", "list");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, kBroker + "/proxy/?ktr_id=a%20b%26c%3Dd&limit=0");
    EXPECT_EQ(cache->get_zqproxy_health()["uptime"], 5);
    EXPECT_EQ(cache->get_registration_info().extra["extra_key"], "x");

    // A guid that is no UUID never reaches a URL.
    EXPECT_TRUE(
        run("denylist_detail", "delete", json::object(), {{"guid", "../register"}}).empty());
    EXPECT_NE(log().find("failed to get url for name: denylist_detail"), std::string::npos);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(WorkerFixture, DenylistCallsOnBothPaths) {
    for (const std::string prefix : {"denylist", "blacklist"}) {
        SCOPED_TRACE(prefix);
        sent.clear();
        answer = {};
        run(prefix + "_list", "post", {{"guid", kUuid}});
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].url, kBroker + "/" + prefix);
        EXPECT_EQ(sent[0].body, (json{{"ktr_guid", kUuid}}));

        answer.text = json{{"result", json::array({{{"ktr_guid", kUuid}, {"reason", 1}}})}}.dump();
        run(prefix + "_list", "list");
        EXPECT_EQ(sent.back().url, kBroker + "/" + prefix + "?ktr_id=site.example.org&limit=0");
        EXPECT_TRUE(cache->is_denylisted(kUuid));

        answer = {404, "gone"};
        run(prefix + "_detail", "delete", {{"guid", kUuid}}, {{"guid", kUuid}});
        EXPECT_EQ(sent.back().url, kBroker + "/" + prefix + "/" + kUuid);
        EXPECT_NE(log().find("Failed to delete guid from denylist - status code: 404, text: gone"),
                  std::string::npos);
        EXPECT_TRUE(cache->is_denylisted(kUuid));
    }
}

TEST_F(WorkerFixture, ImporterRequestsAreServerActionsAndNotFoundForgetsTheImporter) {
    cache->add_outbound_connections_from_importer("S1", kImporter, json::array());
    const json kwargs = {{"importer_address", kImporter}};
    struct Case {
        std::string method;
        json data;
        json expected;
    };
    const std::vector<Case> cases = {
        {"post",
         {{"importer_address", kImporter},
          {"serial", "S1"},
          {"outbound_address", "broker.example.com"},
          {"outbound_port", 35111}},
         {{"type", "server_action"},
          {"function_name", "add_outbound_connection"},
          {"kwargs",
           {{"serial", "S1"},
            {"outbound_address", "broker.example.com"},
            {"outbound_port", 35111}}}}},
        {"delete",
         {{"importer_address", kImporter}, {"serial", "S1"}, {"outbound_id", 9}},
         {{"type", "server_action"},
          {"function_name", "remove_outbound_connection"},
          {"kwargs", {{"serial", "S1"}, {"outbound_id", 9}}}}},
        {"list",
         {{"importer_address", kImporter}, {"serial", "S1"}},
         {{"type", "server_action"},
          {"function_name", "trigger_server_config"},
          {"kwargs", {{"serial", "S1"}}}}},
    };
    for (const auto& c : cases) {
        auto out = run("importer_outbound", c.method, c.data, kwargs);
        ASSERT_EQ(out.size(), 1u) << c.method;
        EXPECT_EQ(out[0].type, WorkerRequestType::IPC);
        EXPECT_EQ(out[0].url, kImporter);
        EXPECT_EQ(out[0].data, c.expected);
    }
    EXPECT_TRUE(sent.empty());

    // A configuration trigger's error only logs; the others forget the importer on "not found".
    const json not_found = {{"result", "server_id for serial S1 on importer 1, not found"}};
    run("importer_outbound", "list", cases[2].data, kwargs)[0].error_handler(not_found);
    EXPECT_EQ(cache->get_importer_address_for_serial("S1"), kImporter);
    run("importer_outbound", "post", cases[0].data, kwargs)[0].error_handler(not_found);
    EXPECT_FALSE(cache->get_importer_address_for_serial("S1"));
    EXPECT_NE(log().find("Failed to send ipc request to address: " + kImporter), std::string::npos);

    EXPECT_TRUE(run("importer_outbound", "delete", {{"serial", "S1"}}, kwargs).empty());
    EXPECT_NE(log().find("Failed to delete outbound connection. importer address, outbound_id "
                         "and/or serial not provided"),
              std::string::npos);
}

TEST(ImporterPrefix, IsAddedAndEveryOccurrenceRemoved) {
    EXPECT_EQ(add_importer_address_prefix("tcp://h:1"), "/subimportertcp://h:1");
    EXPECT_EQ(remove_importer_address_prefix("tcp://h:1/subimporter/subimporter"), "tcp://h:1");
    EXPECT_EQ(remove_importer_address_prefix(std::nullopt), std::nullopt);
    EXPECT_EQ(with_site_filter("https://b/x?old=1", "s"), "https://b/x?ktr_id=s&limit=0");
}

}  // namespace
}  // namespace kestrane::proxy
