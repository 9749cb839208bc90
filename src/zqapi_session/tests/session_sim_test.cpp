// Sessions against simulated recorders (a zqsim process behind the stand-in library's network
// backend), driven by the poll step alone: password and OAuth logins, a token refresh, an
// inbound recorder, and a dropped connection.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "session.hpp"
#include "sim_process.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::Listener;
using kestrane::zqsim::testing::SimProcess;

namespace {

const char* kAdminPassword = "sim-admin-secret";

class SimSessions : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zq::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        sim = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM,
                                           std::vector<std::string>{"--heartbeat", "0.5"});
        recorders =
            sim->Must({{"cmd", "start"},
                       {"recorders",
                        {{{"serial", "SIM-A"}, {"cameras", 2}, {"adminPassword", kAdminPassword}},
                         {{"serial", "SIM-IN"},
                          {"mode", "dial"},
                          {"dial", "127.0.0.1:" + std::to_string(listener.Port())},
                          {"cameras", 1},
                          {"adminPassword", kAdminPassword}}}}})["recorders"];
    }
    zq::CallbackFn Record() {
        return [this](zb::ZQAPI_ParamType kind, const zb::CallbackValue& value,
                      const zb::CallbackPayload&, size_t) {
            kinds.push_back(kind);
            if (kind == zb::ZQAPI_ParamType::Login && value.is_integer())
                logins.push_back(value.AsInt());
        };
    }
    // Runs poll steps until `done` holds (at most about five seconds).
    bool StepUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 100 && !done(); ++i) zq::ProcessZQAPISockets(nullptr);
        return done();
    }
    uint16_t Port(int i) { return recorders[i]["port"].get<uint16_t>(); }

    Listener listener;
    std::unique_ptr<SimProcess> sim;
    json recorders;
    std::vector<zb::ZQAPI_ParamType> kinds;
    std::vector<int64_t> logins;
    int closes = 0;
};

TEST_F(SimSessions, PasswordLoginIsAnsweredAndADropClosesTheSessionOnce) {
    zq::Quorlen s;
    ASSERT_NE(s.Init("127.0.0.1", Port(0), "admin", kAdminPassword, false, Record(),
                     [this] { ++closes; }),
              nullptr);
    EXPECT_EQ(s.server(), "127.0.0.1:" + std::to_string(Port(0)));
    ASSERT_TRUE(StepUntil([&] { return !logins.empty(); }));
    EXPECT_EQ(logins[0] & 255, 0) << "login status";

    sim->Must({{"cmd", "fault"}, {"id", recorders[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(StepUntil([&] { return closes > 0; }));
    for (int i = 0; i < 3; ++i) zq::ProcessZQAPISockets(nullptr);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s.zqapi_handle(), nullptr);
    EXPECT_EQ(zq::Quorlen::registered_count(), 0u);
}

TEST_F(SimSessions, OAuthLoginAndRefreshReachTheRecorder) {
    auto tokens = std::make_shared<zq::FakeOAuthTokenHandler>();
    tokens->push_response(
        {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"expires_in", 300}});
    zq::Quorlen s(nullptr, tokens);
    ASSERT_NE(s.Init("127.0.0.1", Port(0), "", "", true, Record(), [this] { ++closes; }), nullptr);
    EXPECT_TRUE(s.logged_in_with_oauth());
    ASSERT_TRUE(StepUntil([&] { return !logins.empty(); }));

    // Five minutes left is inside a ten-minute buffer: the session gets a new token.
    tokens->push_response({{"access_token", "at-2"}, {"expires_in", 3600}});
    EXPECT_TRUE(s.ensure_valid_oauth_token(600));
    EXPECT_EQ(tokens->requests(), 2u);
    EXPECT_FALSE(*s.is_access_token_expired(600));

    // A token the recorder refuses: the refresh reports failure and the connection stays.
    sim->Must({{"cmd", "fault"},
               {"id", recorders[0]["id"]},
               {"refuseLogin", {{"count", 1}, {"rc", -4}}}});
    tokens->push_response({{"access_token", "at-3"}, {"expires_in", 3600}});
    EXPECT_FALSE(s.ensure_valid_oauth_token(4000));
    EXPECT_EQ(closes, 0);
}

TEST_F(SimSessions, AnInboundRecorderIsAttachedAndPolled) {
    int fd = listener.Accept(5000);
    ASSERT_GE(fd, 0);
    zq::Quorlen s;
    ASSERT_NE(s.Attach(zq::SocketInfo{std::nullopt, fd}, Record(), [this] { ++closes; }), nullptr);
    EXPECT_EQ(s.host(), "inbound");
    // The recorder announces itself; the owner then logs in on the attached socket.
    s.zqapi_handle()->Login(std::string("admin"), std::string(kAdminPassword));
    ASSERT_TRUE(StepUntil([&] { return !logins.empty(); }));
    EXPECT_EQ(s.zqapi_handle()->GetServerSerial(), "SIM-IN");
    // The simulator dials from 127.0.0.1, which is no recorder address.
    EXPECT_EQ(s.get_remote_address().first, std::nullopt);
}

}  // namespace
