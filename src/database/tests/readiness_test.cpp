#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "database/readiness.hpp"

namespace d = kestrane::database;

namespace {

struct Capture {
    std::ostringstream out;
    kestrane::utils::Logger log = std::make_shared<spdlog::logger>(
        "ready", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    int count(const std::string& needle) const {
        int n = 0;
        std::string s = out.str();
        for (auto p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
        return n;
    }
};

TEST(Readiness, WarnsAtTheFirstAndEveryTenthTryAndSucceeds) {
    Capture c;
    int tries = 0;
    std::vector<std::chrono::milliseconds> waits;
    d::ReadinessOptions o;
    o.sleep = [&](std::chrono::milliseconds w) { waits.push_back(w); };
    bool ok = d::wait_for_database_readiness(
        c.log, {},
        [&] {
            if (++tries < 25) throw std::runtime_error("refused");
        },
        o);
    EXPECT_TRUE(ok);
    EXPECT_EQ(tries, 25);
    EXPECT_EQ(c.count("Database is not ready"), 3);  // tries 1, 10 and 20
    EXPECT_NE(c.out.str().find("(attempt 10/100): refused"), std::string::npos);
    ASSERT_EQ(waits.size(), 24u);
    EXPECT_EQ(waits[0], std::chrono::milliseconds(3000));
}

TEST(Readiness, GivesUpAfterTheLastTryOrAtShutdown) {
    Capture c;
    int tries = 0;
    d::ReadinessOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    EXPECT_FALSE(d::wait_for_database_readiness(
        c.log, {},
        [&] {
            ++tries;
            throw std::runtime_error("no");
        },
        o));
    EXPECT_EQ(tries, 100);
    EXPECT_EQ(c.count("Database is not ready"), 11);
    EXPECT_EQ(c.count("not ready after 100 attempts"), 1);

    Capture s;
    tries = 0;
    EXPECT_FALSE(d::wait_for_database_readiness(
        s.log, [&] { return tries < 3; },
        [&] {
            ++tries;
            throw std::runtime_error("no");
        },
        o));
    EXPECT_EQ(tries, 3);
    EXPECT_EQ(s.count("Database readiness wait aborted during shutdown."), 1);
}

TEST(Readiness, UnreachableServerIsReportedWithoutItsPassword) {
    int port;
    {
        Poco::Net::ServerSocket sock(Poco::Net::SocketAddress("127.0.0.1", 0));
        port = sock.address().port();
    }
    d::DatabaseConfig cfg;
    cfg.engine = d::Engine::postgresql;
    cfg.host = "127.0.0.1";
    cfg.port = std::to_string(port);
    cfg.user = "app";
    cfg.password = "very-secret-pw";
    cfg.name = "x";
    Capture c;
    d::ReadinessOptions o;
    o.interval = std::chrono::milliseconds(10);
    o.max_tries = 3;
    EXPECT_FALSE(d::wait_for_database_readiness(c.log, {}, cfg, o));
    EXPECT_EQ(c.count("Database is not ready"), 1);
    EXPECT_EQ(c.out.str().find("very-secret-pw"), std::string::npos);
}

}  // namespace
