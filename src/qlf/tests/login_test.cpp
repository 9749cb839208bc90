// The desktop client's login at the site root: the three forms and their refusals, the
// lockout shared with the login page, and the deciphered reply compared with golden files.
#include <spdlog/sinks/ostream_sink.h>

#include "oauth/models.hpp"
#include "oauth/token_handler.hpp"
#include "qlf_fixture.hpp"
#include "test_provider.hpp"

namespace kestrane::qlf::testing {
namespace {

TEST_P(QlfLoginTest, RootPostsOtherThanTheClientLoginAnswer400) {
    for (const auto& fields : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {}, {{"format", "html"}, {"username", "alice"}, {"password", kPassword}}}) {
        auto r = login(fields);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, "");
    }
    // Other methods are the dashboard, for logged-in users only.
    auto get = post({});
    get.method = "GET";
    auto r = dashboard::dashboard_router(get);
    EXPECT_EQ(r.status, 302);
    EXPECT_THAT(r.header("Location"), HasSubstr("/accounts/login/"));
}

TEST_P(QlfLoginTest, PasswordLoginAnswersTheEncipheredServerList) {
    manifest();
    auto a = recorder("A", "10.1.2.3", 22609, region.id);
    auto r = password_login("alice", kPassword);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "text/ini");
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Region.ini\"");
    const std::string text = deciphered(r);
    EXPECT_THAT(text, ::testing::StartsWith(
                          "KTRUpdaterPath = http://testserver/servers/installers/zqFileInfo.txt\n"
                          "KTRSync = 1\nKTRForcedUpdates = 1\n[Main/10.1.2.3]\n"));
    EXPECT_THAT(text, HasSubstr("Username = alice\nPassword = " + std::string(kPassword)));
    (void)a;
}

TEST_P(QlfLoginTest, RefusalsOfThePasswordLogin) {
    auto inactive = account("sleeper", region.id);
    inactive.is_active = false;
    fdb::save(inactive);
    auto forced = account("forced", region.id);
    forced.force_password_change = true;
    fdb::save(forced);
    struct Case {
        std::string what, user, password;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"wrong password", "alice", "nope", 403, ""},
        {"unknown user", "nobody", kPassword, 403, ""},
        {"empty password", "alice", "", 400, ""},
        {"empty user name", "", kPassword, 400, ""},
        {"inactive user admitted", "sleeper", kPassword, 200, "*"},
        {"password change", "forced", kPassword, 403,
         R"({"error":"password_change_required","slug":"forced-slug"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = password_login(c.user, c.password);
        EXPECT_EQ(r.status, c.status);
        if (c.body != "*") {
            EXPECT_EQ(r.body, c.body);
        }
    }
}

TEST_P(QlfLoginTest, LockoutIsSharedWithTheLoginPage) {
    // Three failures here and two through the login page's check lock the account.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(password_login("alice", "wrong").status, 403);
    for (int i = 0; i < 2; ++i) {
        auto page = post({});
        EXPECT_EQ(auth_->try_login(page, "alice", "wrong").outcome, http::PasswordCheck::Refused);
    }
    auto r = password_login("alice", kPassword);
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body, HasSubstr(http::kLockedOutMessage));
    // Not even an empty password gets past the lockout answer.
    EXPECT_THAT(password_login("alice", "").body, HasSubstr(http::kLockedOutMessage));
    // The login page is locked too.
    auto page = post({});
    EXPECT_EQ(auth_->try_login(page, "alice", kPassword).outcome, http::PasswordCheck::LockedOut);
}

TEST_P(QlfLoginTest, TokenLoginRefusesBadBase64AndUnknownTickets) {
    auto bad = login({{"format", "qlf"}, {"token", "***not base64***"}});
    EXPECT_EQ(bad.status, 400);
    auto unknown = login({{"format", "qlf"}, {"token", utils::base64_encode("no ticket")}});
    EXPECT_EQ(unknown.status, 403);
    EXPECT_EQ(unknown.body, "");
    // Without a provider no access token logs in.
    auto oauth = login({{"format", "qlf"}, {"access_token", "abc"}});
    EXPECT_EQ(oauth.status, 403);
}

TEST_P(QlfLoginTest, PlainHttpIsRefusedWhenTheSiteServesHttps) {
    https_ = true;
    EXPECT_EQ(password_login("alice", kPassword).status, 403);
    secure_ = true;
    EXPECT_EQ(password_login("alice", kPassword).status, 200);
}

TEST_P(QlfLoginTest, RepliesMatchTheGoldenFiles) {
    // A user who sees no recorder: the client settings lines alone.
    manifest();
    auto lonely = account("lonely", empty_group.id);
    recorder("Elsewhere", "10.7.7.7", 22609, region.id);
    auto r = password_login("lonely", kPassword);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(deciphered(r), golden("no_recorders.ini"));
    std::filesystem::remove(media_ / "installers" / CLIENT_MANIFEST_FILE_NAME);

    // A user whose name and password hold backslashes.
    auto slashed = account("dom\\alice", region.id);
    organization::set_password(slashed, "pa\\ss-W0rd!");
    fdb::save(slashed);
    membership(slashed, region.id);
    membership(slashed, other.id);
    // The fleet: ports, IPv6, a host name, backslashes, one address in two groups, enhanced
    // authentication, an account flagged missing, a removed recorder and one out of sight.
    auto v4 = recorder("Front\\Door", "10.1.2.3", 22609, east.id);
    recorder("Front twin", "10.1.2.3", 22609, other.id);
    recorder("Four other port", "10.1.2.4", 5000, region.id);
    recorder("Six", "fd00::7", 22609, region.id);
    recorder("Six other port", "fd00::8", 5000, region.id);
    auto named = recorder("Named", "10.1.2.5", 22609, region.id);
    server::dynamicdns::Site site;
    site.domain = "nvr.acme.zantor.test";
    site.name = "nvr";
    fdb::save(site);
    named.hostname_id = site.id;
    named.save();
    auto strong = recorder("Strong", "10.1.2.6", 22609, region.id);
    strong.enhancedAuth = true;
    strong.save();
    auto flagged = recorder("Flagged", "10.1.2.7", 22609, region.id);
    organization::CorruptManagedServerUser missing;
    missing.server_id = flagged.id;
    missing.managed_by_id = slashed.id;
    missing.missing = true;
    fdb::save(missing);
    auto gone = recorder("Gone", "10.1.2.8", 22609, region.id);
    gone.remove();
    recorder("Hidden", "10.9.9.9", 22609, empty_group.id);
    (void)v4;

    auto fleet = password_login("dom\\alice", "pa\\ss-W0rd!");
    ASSERT_EQ(fleet.status, 200);
    EXPECT_EQ(deciphered(fleet), golden("fleet.ini"));

    // A directory user: the system login, no password anywhere.
    EnterpriseUser directory = alice;
    directory.authType = organization::AUTH_TYPES::Domain;
    fdb::save(directory);
    auto req = post({});
    EXPECT_EQ(deciphered(generate_qlf_response(req, directory, "typed")),
              golden("directory_user.ini"));
    (void)lonely;
}

// What the client posts and what it gets back carry passwords, tickets and recorder credentials:
// none of it reaches a log, whatever the outcome and however verbose the logging.
TEST_P(QlfLoginTest, NeitherTheFormNorTheReplyIsLogged) {
    recorder("A", "10.1.2.3", 22609, region.id);
    std::ostringstream out;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    auto capture = std::make_shared<spdlog::logger>("qlf-capture", sink);
    capture->set_level(spdlog::level::trace);
    auto logins = std::make_shared<QlfLogins>(*qlf_logins());
    logins->logger = capture;
    install_qlf_logins(logins);
    auto previous = spdlog::default_logger();
    spdlog::set_default_logger(capture);
    const std::string ticket = "ticket-Zq81-secret";
    const std::string access = "access-Zq81-secret";
    std::vector<http::Response> replies;
    replies.push_back(password_login("alice", kPassword));
    replies.push_back(password_login("alice", "Wrong-Zq81-secret"));
    replies.push_back(login({{"format", "qlf"}, {"token", utils::base64_encode(ticket)}}));
    replies.push_back(login({{"format", "qlf"}, {"access_token", access}}));
    spdlog::set_default_logger(previous);
    ASSERT_EQ(replies[0].status, 200);
    const std::string logged = out.str();
    // The capture works: each login announces its kind.
    EXPECT_THAT(logged, HasSubstr("performing username/password login"));
    EXPECT_THAT(logged, HasSubstr("performing token login"));
    for (const std::string& secret :
         {std::string(kPassword), std::string("Wrong-Zq81-secret"), ticket,
          utils::base64_encode(ticket), access, std::string("Password ="), deciphered(replies[0]),
          replies[0].body.substr(0, 16)}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

// The reply reads the recorders and groups through their conditions: the statements of a login
// and of a launch descriptor do not grow with the recorders listed.
TEST_P(QlfLoginTest, StatementsDoNotGrowWithTheFleet) {
    auto count = [&] {
        fdb::StatementCounter login_statements;
        EXPECT_EQ(password_login("alice", kPassword).status, 200);
        const auto login = login_statements.count();
        auto s = fdb::objects<server::Server>().order_by({"id"}).first();
        fdb::StatementCounter launch_statements;
        auto q = get_as(alice, "/qlf/launchclient/", "type=server&slug=" + s->slug);
        EXPECT_EQ(launch_client(q).status, 200);
        return std::make_pair(login, launch_statements.count());
    };
    for (int i = 0; i < 2; ++i)
        recorder("R" + std::to_string(i), "10.0.1." + std::to_string(i), 22609, region.id);
    const auto small = count();
    for (int i = 0; i < 30; ++i)
        recorder("S" + std::to_string(i), "10.0.2." + std::to_string(i), 5000 + i,
                 i % 2 ? other.id : east.id);
    EXPECT_EQ(count(), small);
}

// The OAuth form against the OpenID Connect test provider.
class QlfOAuthLoginTest : public QlfLoginTest {
  protected:
    static void SetUpTestSuite() {
        provider_ = std::make_unique<kestrane::testing::TestOidcProvider>();
    }
    static void TearDownTestSuite() { provider_.reset(); }
    void SetUp() override {
        QlfLoginTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        provider_->control("reset");
        oauth::OAuthProvider p;
        p.private_client_id = kestrane::testing::TestOidcProvider::kClient;
        p.private_client_secret = kestrane::testing::TestOidcProvider::kSecret;
        p.public_client_id = kestrane::testing::TestOidcProvider::kPublicClient;
        p.issuer_url = provider_->issuer();
        p.save();
        oauth::OAuthGroupAssociation a;
        a.oauth_group = "viewers";
        a.group_id = region.id;
        a.userRole_id = organization::UserRoles::FullAdmin;
        fdb::save(a);
        oauth::ClientSettings settings;
        settings.ca_file = provider_->ca_file();
        auto logins = std::make_shared<QlfLogins>(*qlf_logins());
        logins->oauth = std::make_shared<oauth::OAuthAuthBackend>(
            std::make_shared<oauth::OAuthTokenHandler>(settings));
        install_qlf_logins(logins);
    }
    std::string token(const std::string& user, long long expires_in = 3600) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return provider_->mint({{"sub", "subject-" + user},
                                {"preferred_username", user},
                                {"email", user + "@example.test"},
                                {"given_name", "O"},
                                {"family_name", "Auth"},
                                {"groups", {"viewers"}},
                                {"aud", kestrane::testing::TestOidcProvider::kClient},
                                {"exp", now + expires_in}});
    }
    static std::unique_ptr<kestrane::testing::TestOidcProvider> provider_;
};
std::unique_ptr<kestrane::testing::TestOidcProvider> QlfOAuthLoginTest::provider_;

TEST_P(QlfOAuthLoginTest, AccessTokenLogsInAndInactiveUsersAreRefused) {
    recorder("A", "10.1.2.3", 22609, region.id);
    auto r = login({{"format", "qlf"}, {"access_token", token("oscar")}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=\"Region.ini\"");
    EXPECT_THAT(deciphered(r),
                HasSubstr("[Main/10.1.2.3]\nName = A\nUsername = oscar\nPassword = \n"));
    // The same user again, now with its stored token.
    EXPECT_EQ(login({{"format", "qlf"}, {"access_token", token("oscar")}}).status, 200);

    // Access follows the provider group's association at every login: switched off, the user
    // is inactive, which the desktop client's OAuth form refuses.
    auto association =
        fdb::objects<oauth::OAuthGroupAssociation>().get("oauth_group", Value("viewers"));
    association.is_active = false;
    fdb::save(association);
    auto refused = login({{"format", "qlf"}, {"access_token", token("oscar")}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("username", Value("oscar")).is_active);
    // A token the provider did not sign.
    EXPECT_EQ(login({{"format", "qlf"}, {"access_token", token("mallory") + "x"}}).status, 403);
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().filter("username", Value("mallory")).exists());
}

INSTANTIATE_TEST_SUITE_P(Engines, QlfOAuthLoginTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

INSTANTIATE_TEST_SUITE_P(Engines, QlfLoginTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::qlf::testing
