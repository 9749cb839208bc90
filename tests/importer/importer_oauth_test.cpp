// The importer program logging into recorders with OAuth: ten simulated recorders marked
// use_oauth, the installation's provider the OpenID Connect test provider. Each recorder logs in
// with a client-credentials token of its own, the importer renews every token before it expires
// without logging in again, and no connection drops on the way.
#include "importer_site.hpp"
#include "oauth/models.hpp"
#include "test_provider.hpp"

namespace kestrane::tests {
namespace {

using kestrane::testing::TestOidcProvider;
using json = nlohmann::json;

constexpr int kRecorders = 10;
constexpr std::int64_t kConnected = 3, kDisconnectType = 14;

class ImporterOAuthTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        ImporterSiteTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        provider_ = std::make_unique<TestOidcProvider>();
        oauth::OAuthProvider p;
        p.private_client_id = TestOidcProvider::kClient;
        p.private_client_secret = TestOidcProvider::kSecret;
        p.public_client_id = TestOidcProvider::kPublicClient;
        p.issuer_url = provider_->issuer();
        // The importer trusts the system's certificate authorities only; the test provider's
        // CA is not one of them, so the administrator's choice to skip the check stands in.
        p.ssl_verification = false;
        p.save();
    }
    void TearDown() override {
        stop_importer(SIGKILL);
        provider_.reset();
        ImporterSiteTest::TearDown();
    }

    int issued() {
        const json s = provider_->stats();
        return s.value("issued:client_credentials", 0);
    }
    int recorder_logins() {
        int n = 0;
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) n += r.value("logins", 0);
        return n;
    }
    std::size_t connected(const std::vector<server::Server>& recs) {
        std::size_t n = 0;
        for (const auto& r : recs) n += stored_status(r.id) == kConnected ? 1 : 0;
        return n;
    }

    std::unique_ptr<TestOidcProvider> provider_;
};

TEST_F(ImporterOAuthTest, RecordersLogInWithClientCredentialsAndAreRenewedBeforeExpiry) {
    // A token lives 75 s and is renewed inside the last 60 s, so each renewal comes about 15 s
    // after the token it replaces.
    provider_->control("script", {{"expires_in", 75}});
    const json sims = start_recorders(kRecorders);
    std::vector<server::Server> recs;
    for (const auto& sim : sims) {
        server::Server s = add_recorder(sim);
        s.use_oauth = true;
        s.save();
        recs.push_back(s);
    }

    start_importer();
    ASSERT_TRUE(wait_until([&] { return connected(recs) == recs.size(); }, 60s))
        << connected(recs) << " of " << recs.size() << " connected";
    // Every login presented a token issued for it, and the recorders saw no password login.
    ASSERT_TRUE(wait_until([&] { return recorder_logins() == kRecorders; }, 10s))
        << recorder_logins();
    const int at_login = issued();
    EXPECT_EQ(at_login, kRecorders);
    EXPECT_EQ(log_count(" using OAuth"), kRecorders) << importer_log();

    // Each session renews its token before it expires: twice the tokens, and no new login.
    ASSERT_TRUE(wait_until([&] { return issued() >= 2 * kRecorders; }, 45s)) << issued();
    // The provider issues a token before the polling thread hands it to its recorder.
    EXPECT_TRUE(wait_until(
        [&] { return log_count("Successfully refreshed OAuth access token for ") >= kRecorders; },
        10s))
        << log_count("Successfully refreshed OAuth access token for ");
    EXPECT_EQ(recorder_logins(), at_login);

    // No session dropped on the way.
    EXPECT_EQ(connected(recs), recs.size());
    for (const auto& r : recs) EXPECT_EQ(rows(r.id, kDisconnectType, false), 0u) << r.name;
    EXPECT_EQ(log_count("could not be refreshed"), 0) << importer_log();
    EXPECT_TRUE(importer_running());
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests
