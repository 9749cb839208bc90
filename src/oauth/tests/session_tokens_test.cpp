// Recorder sessions logging in with OAuth through the token handler installed in the session's
// slot, against simulated recorders and the test provider: every login presents a fresh
// client-credentials token, a renewal before expiry fetches another, and the recorders count
// exactly the logins the provider issued tokens for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "oauth/session_tokens.hpp"
#include "oauth_fixture.hpp"
#include "session.hpp"
#include "sim_process.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::SimProcess;
using json = nlohmann::json;

constexpr int kRecorders = 10;

class SessionTokensTest : public OAuthDbTest {
  protected:
    static void SetUpTestSuite() {
        OAuthDbTest::SetUpTestSuite();
        ::setenv("KN_ZQSIM", "1", 1);
        zq::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        OAuthDbTest::SetUp();
        if (IsSkipped()) return;
        make_provider();
        install_session_token_handler(settings_);
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM,
                                            std::vector<std::string>{"--heartbeat", "0.5"});
        json list = json::array();
        for (int i = 0; i < kRecorders; ++i)
            list.push_back({{"serial", "SIM-" + std::to_string(i)}, {"cameras", 1}});
        recorders_ = sim_->Must({{"cmd", "start"}, {"recorders", list}})["recorders"];
    }
    void TearDown() override {
        zq::set_oauth_token_handler(nullptr);
        sim_.reset();
        OAuthDbTest::TearDown();
    }
    bool StepUntil(const std::function<bool()>& done) {
        for (int i = 0; i < 200 && !done(); ++i) zq::ProcessZQAPISockets(nullptr);
        return done();
    }
    int recorder_logins() {
        int n = 0;
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) n += r.value("logins", 0);
        return n;
    }

    std::unique_ptr<SimProcess> sim_;
    json recorders_;
};

TEST_P(SessionTokensTest, LoginsAndRenewalsUseTheProvidersClientCredentials) {
    provider_->control("script", {{"expires_in", 300}});
    std::vector<std::unique_ptr<zq::Quorlen>> sessions;
    int logged_in = 0, closes = 0;
    for (int i = 0; i < kRecorders; ++i) {
        auto s = std::make_unique<zq::Quorlen>();
        ASSERT_NE(s->Init(
                      "127.0.0.1", recorders_[i]["port"].get<uint16_t>(), "", "", true,
                      [&](zb::ZQAPI_ParamType kind, const zb::CallbackValue&,
                          const zb::CallbackPayload&, size_t) {
                          if (kind == zb::ZQAPI_ParamType::Login) ++logged_in;
                      },
                      [&] { ++closes; }),
                  nullptr)
            << i;
        EXPECT_TRUE(s->logged_in_with_oauth());
        sessions.push_back(std::move(s));
    }
    ASSERT_TRUE(StepUntil([&] { return logged_in >= kRecorders; }));
    EXPECT_EQ(count("issued:client_credentials"), kRecorders);
    EXPECT_EQ(recorder_logins(), count("issued:client_credentials"));

    // Five minutes left inside a ten-minute buffer: each session renews; inside a one-minute
    // buffer none does.
    for (auto& s : sessions) EXPECT_TRUE(s->ensure_valid_oauth_token(60));
    EXPECT_EQ(count("issued:client_credentials"), kRecorders);
    for (auto& s : sessions) EXPECT_TRUE(s->ensure_valid_oauth_token(600));
    EXPECT_EQ(count("issued:client_credentials"), 2 * kRecorders);
    for (int i = 0; i < 10; ++i) zq::ProcessZQAPISockets(nullptr);
    EXPECT_EQ(recorder_logins(), kRecorders);
    EXPECT_EQ(closes, 0);

    // The provider failing: the renewal reports it and the sessions stay.
    provider_->control("script", {{"failures", {{"token", {{"status", 503}}}}}});
    EXPECT_FALSE(sessions[0]->ensure_valid_oauth_token(600));
    EXPECT_EQ(closes, 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionTokensTest,
                         ::testing::ValuesIn(std::vector<fdb::testing::EngineParam>{
                             fdb::testing::all_engines().front()}),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
