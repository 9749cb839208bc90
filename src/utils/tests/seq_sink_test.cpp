// The log server sink against a small HTTP peer on loopback.
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "utils/logging.hpp"

namespace fs = std::filesystem;
namespace u = kestrane::utils;
using nlohmann::json;

namespace {

struct Received {
    std::mutex mu;
    std::vector<json> events;
    std::vector<std::string> targets, api_keys, content_types;
};

class Handler : public Poco::Net::HTTPRequestHandler {
  public:
    explicit Handler(Received& r) : r_(r) {}
    void handleRequest(Poco::Net::HTTPServerRequest& req,
                       Poco::Net::HTTPServerResponse& resp) override {
        std::string body;
        Poco::StreamCopier::copyToString(req.stream(), body);
        {
            std::lock_guard lk(r_.mu);
            r_.targets.push_back(req.getURI());
            r_.api_keys.push_back(req.get("X-Seq-ApiKey", ""));
            r_.content_types.push_back(req.getContentType());
            std::istringstream lines(body);
            for (std::string line; std::getline(lines, line);)
                if (!line.empty()) r_.events.push_back(json::parse(line));
        }
        resp.setStatus(Poco::Net::HTTPResponse::HTTP_CREATED);
        resp.send() << "{}";
    }

  private:
    Received& r_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
  public:
    explicit Factory(Received& r) : r_(r) {}
    Poco::Net::HTTPRequestHandler* createRequestHandler(
        const Poco::Net::HTTPServerRequest&) override {
        return new Handler(r_);  // Poco takes ownership of handlers.
    }

  private:
    Received& r_;
};

TEST(SeqSink, PostsCompactJsonEventsWithTemplatePropertiesAndApiKey) {
    Received rec;
    Poco::Net::ServerSocket sock(Poco::Net::SocketAddress("127.0.0.1", 0));
    Poco::Net::HTTPServer server(new Factory(rec), sock, new Poco::Net::HTTPServerParams);
    server.start();

    fs::path dir = fs::temp_directory_path() / ("kn-seq-" + std::to_string(::getpid()));
    u::LoggerFactory::instance().reset();
    u::LoggingConfig c;
    c.logs_dir = dir;
    c.process_name = "webservice";
    c.log_server_url = "http://127.0.0.1:" + std::to_string(sock.address().port()) + "/";
    c.log_server_api_key = "k3y-never-in-files";
    u::LOGGER_FACTORY().initialize(c);
    auto log = u::LOGGER_FACTORY().get_logger("webservice", "INFO", false, true);
    u::warning(log, "Get user '{setting}' failed, '{event}'; using defaults",
               fmt::arg("setting", "cache_settings"), fmt::arg("event", "setting_not_found"),
               fmt::arg("@odd", 1), fmt::arg("count", 3));
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        u::LogException("IPCMessagingClient", log);
    }
    u::LOGGER_FACTORY().flush_all();
    server.stop();

    std::lock_guard lk(rec.mu);
    ASSERT_EQ(rec.events.size(), 2u);
    EXPECT_EQ(rec.targets[0], "/api/events/raw?clef");
    EXPECT_EQ(rec.api_keys[0], "k3y-never-in-files");
    EXPECT_EQ(rec.content_types[0], "application/vnd.serilog.clef");
    const json& w = rec.events[0];
    EXPECT_EQ(w["@l"], "Warning");
    EXPECT_EQ(w["@mt"], "Get user '{setting}' failed, '{event}'; using defaults");
    EXPECT_EQ(w["@m"], "Get user 'cache_settings' failed, 'setting_not_found'; using defaults");
    EXPECT_EQ(w["setting"], "cache_settings");
    EXPECT_EQ(w["event"], "setting_not_found");
    EXPECT_EQ(w["count"], 3);
    EXPECT_EQ(w["@@odd"], 1);
    EXPECT_EQ(w["SourceContext"], "webservice");
    std::string t = w["@t"];
    EXPECT_EQ(t.size(), 27u) << t;  // 2026-01-02T03:04:05.678901Z
    EXPECT_EQ(t.back(), 'Z');
    const json& x = rec.events[1];
    EXPECT_EQ(x["@l"], "Error");
    EXPECT_EQ(x["@mt"], "IPCMessagingClient");
    EXPECT_NE(x["@x"].get<std::string>().find("std::runtime_error: boom"), std::string::npos);

    u::LoggerFactory::instance().reset();
    for (auto& e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path());
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str().find("k3y-never-in-files"), std::string::npos) << e.path();
    }
    fs::remove_all(dir);
}

TEST(SeqSink, UnreachableServerNeverBlocksLogging) {
    // A port that was just free: nothing listens there.
    int port;
    {
        Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = s.address().port();
    }
    fs::path dir = fs::temp_directory_path() / ("kn-seq2-" + std::to_string(::getpid()));
    u::LoggerFactory::instance().reset();
    u::LoggingConfig c;
    c.logs_dir = dir;
    c.log_server_url = "http://127.0.0.1:" + std::to_string(port);
    u::LOGGER_FACTORY().initialize(c);
    auto log = u::LOGGER_FACTORY().get_logger("api", "INFO", false);
    for (int i = 0; i < 50; ++i) u::warning(log, "still logging {i}", fmt::arg("i", i));
    u::LOGGER_FACTORY().flush_all();
    std::ifstream in(dir / "logfile-api");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("still logging 49"), std::string::npos);
    u::LoggerFactory::instance().reset();
    fs::remove_all(dir);
}

}  // namespace
