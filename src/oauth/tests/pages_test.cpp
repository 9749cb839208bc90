// The browser login through the web service and the test provider: the login page's redirect
// to the provider with state and PKCE, the callback's state, replay and error handling, the
// "next" rule, and the middleware ending the session of a user whose token stops checking.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <gmock/gmock.h>

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <chrono>
#include <sstream>

#include "framework/app/app.hpp"
#include "oauth/backends.hpp"
#include "oauth/setup.hpp"
#include "oauth/views.hpp"
#include "oauth_fixture.hpp"
#include "organization/tree.hpp"
#include "test_support.hpp"
#include "utils/external_request.hpp"
#include "utils/logging.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using json = nlohmann::json;

struct Page {
    int status = 0;
    std::string location;
    std::string body;
};

class LoginPagesTest : public OAuthDbTest {
  protected:
    void SetUp() override {
        OAuthDbTest::SetUp();
        if (IsSkipped()) return;
        make_provider();
        OAuthGroupAssociation a;
        a.oauth_group = "viewers";
        a.group_id = organization::ROOT_GROUP_ID;
        fdb::save(a);
        logger_ = ht::quiet_logger("oauth-pages");
        start_site(settings_);
    }
    void TearDown() override {
        stop_site();
        utils::set_external_request_ca_file("");
        OAuthDbTest::TearDown();
    }
    // The web service with the OpenID Connect pages whose client has `settings`.
    void start_site(const ClientSettings& settings) {
        stop_site();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        site_ = std::make_unique<framework::AppSite>(app(settings), logger_);
        site_->install(server_->app(), server_->shared_authenticator());
        server_->start();
    }
    void stop_site() {
        if (server_) server_->stop();
        server_.reset();
        site_.reset();
    }

    // A request of this test's browser to the site, with its cookies.
    Page site(const std::string& path, std::map<std::string, std::string> headers = {}) {
        Poco::Net::HTTPClientSession s("127.0.0.1", *server_->http_port());
        s.setTimeout(Poco::Timespan(30, 0));
        Poco::Net::HTTPRequest req("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
        req.setHost("127.0.0.1", *server_->http_port());
        Poco::Net::NameValueCollection c;
        for (const auto& [k, v] : cookies_) c.add(k, v);
        if (!cookies_.empty()) req.setCookies(c);
        for (const auto& [k, v] : headers) req.set(k, v);
        s.sendRequest(req);
        Poco::Net::HTTPResponse resp;
        std::istream& in = s.receiveResponse(resp);
        std::ostringstream text;
        Poco::StreamCopier::copyStream(in, text);
        std::vector<Poco::Net::HTTPCookie> set;
        resp.getCookies(set);
        for (const auto& k : set) cookies_[k.getName()] = k.getValue();
        return {static_cast<int>(resp.getStatus()), resp.get("Location", ""), text.str()};
    }
    // The browser at the provider: the authorization request answered with a redirect back.
    std::string provider_redirect(const std::string& url) {
        HttpRequest r;
        r.url = url;
        auto reply = send(r, settings_);
        EXPECT_EQ(reply.status, 302);
        return reply.headers["location"];
    }
    // The callback address the provider sent the browser to, as a path of the site.
    std::string callback_path(const std::string& location) {
        const std::string origin = "http://127.0.0.1:" + std::to_string(*server_->http_port());
        EXPECT_EQ(location.rfind(origin + "/oauth/callback/?", 0), 0u) << location;
        return location.substr(origin.size());
    }
    bool logged_in() { return site("/oauthlogin/").location == "/"; }
    bool shows_failure() {
        return site("/accounts/login/").body.find(AUTHENTICATION_FAILED_MESSAGE) !=
               std::string::npos;
    }

    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> site_;
    std::map<std::string, std::string> cookies_;
};

TEST_P(LoginPagesTest, SignsInThroughTheProvider) {
    EXPECT_THAT(site("/accounts/login/").body, ::testing::HasSubstr("href=\"/oauthlogin/\""));
    Page start = site("/oauthlogin/");
    ASSERT_EQ(start.status, 302) << start.body;
    ASSERT_EQ(start.location.rfind(provider_->issuer() + "/authorize?", 0), 0u) << start.location;
    const std::string back = callback_path(provider_redirect(start.location));
    Page done = site(back);
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.location, "/");
    EXPECT_TRUE(logged_in());
    auto user = fdb::objects<organization::EnterpriseUser>().get("username", fdb::Value("alice"));
    EXPECT_EQ(user.authType, organization::AUTH_TYPES::OAuth);
    EXPECT_EQ(user.group_id, organization::ROOT_GROUP_ID);

    // Two logins use two different states and verifiers.
    cookies_.clear();
    Page second = site("/oauthlogin/");
    EXPECT_NE(second.location, start.location);
    EXPECT_EQ(count("issued:authorization_code"), 1);

    // Without a provider the login page offers no provider login.
    fdb::objects<OAuthProvider>().remove(true);
    EXPECT_THAT(site("/accounts/login/").body,
                ::testing::Not(::testing::HasSubstr("/oauthlogin/")));
}

TEST_P(LoginPagesTest, FailedCallbacksEndOnTheLoginPage) {
    struct Case {
        const char* what;
        std::function<std::string(const std::string&)> tamper;  // callback path -> path
    };
    const std::vector<Case> cases = {
        {"changed state",
         [](const std::string& p) { return p.substr(0, p.find("&state=")) + "&state=forged"; }},
        {"no code",
         [](const std::string& p) { return "/oauth/callback/?" + p.substr(p.find("state=")); }},
        {"unknown code",
         [](const std::string& p) {
             return "/oauth/callback/?code=made-up&" + p.substr(p.find("state="));
         }},
    };
    for (const auto& c : cases) {
        cookies_.clear();
        const std::string back = callback_path(provider_redirect(site("/oauthlogin/").location));
        Page p = site(c.tamper(back));
        EXPECT_EQ(p.status, 302) << c.what;
        EXPECT_EQ(p.location, "/accounts/login/") << c.what;
        EXPECT_TRUE(shows_failure()) << c.what;
        EXPECT_FALSE(logged_in()) << c.what;
        // The pending login served that one callback: the genuine one fails now as well.
        EXPECT_EQ(site(back).location, "/accounts/login/") << c.what;
    }

    // A callback replayed after a successful login, in a new session: refused.
    cookies_.clear();
    const std::string back = callback_path(provider_redirect(site("/oauthlogin/").location));
    ASSERT_EQ(site(back).location, "/");
    cookies_.clear();
    EXPECT_EQ(site(back).location, "/accounts/login/");

    // The provider refuses: its error comes back without a code.
    provider_->control("script", {{"failures", {{"authorize", {{"status", 403}}}}}});
    cookies_.clear();
    const std::string refused = callback_path(provider_redirect(site("/oauthlogin/").location));
    EXPECT_THAT(refused, ::testing::HasSubstr("error=access_denied"));
    EXPECT_EQ(site(refused).location, "/accounts/login/");
    EXPECT_TRUE(shows_failure());

    // No endpoint to send the browser to.
    provider_->control("script", {{"discovery_omit", {"authorization_endpoint"}}});
    auto p = stored_provider();
    p.openid_config_last_refreshed.reset();
    p.save({"openid_config_last_refreshed"});
    cookies_.clear();
    EXPECT_EQ(site("/oauthlogin/").location, "/accounts/login/");
    EXPECT_TRUE(shows_failure());
}

TEST_P(LoginPagesTest, ANameTheUserRecordDoesNotTakeEndsOnTheLoginPageWithItsReason) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    std::vector<std::shared_ptr<spdlog::logger>> loggers = {
        utils::LOGGER_FACTORY().get_logger("webservice"),
        utils::LOGGER_FACTORY().get_logger("oauth")};
    for (auto& l : loggers) l->sinks().push_back(sink);
    struct Case {
        const char* claim;
        json value;
        const char* reason;
    };
    const Case cases[] = {
        {"preferred_username", "mallory\n[2026-01-01 00:00:00] info [webservice] forged",
         "Control characters are not allowed."},
        {"preferred_username", "mallory" + std::string(293, 'm'), "no more than 255 characters"},
        {"given_name", "Mal\r\n[audit] forged", "Control characters are not allowed."},
        {"family_name", std::string(151, 'f'), "no more than 150 characters"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.claim) + " " + std::to_string(++n));
        json user = {{"sub", "refused-" + std::to_string(n)},
                     {"preferred_username", "mallory" + std::to_string(n)},
                     {"email", "mallory@example.test"},
                     {"given_name", "Mallory"},
                     {"family_name", "Mallet"},
                     {"groups", {"viewers"}}};
        user[c.claim] = c.value;
        provider_->control("script", {{"user", user}});
        cookies_.clear();
        const std::string back = callback_path(provider_redirect(site("/oauthlogin/").location));
        EXPECT_EQ(site(back).location, "/accounts/login/");
        // The login page says which claim and which rule, never the value.
        const std::string page = site("/accounts/login/").body;
        EXPECT_THAT(page, ::testing::HasSubstr(std::string(c.claim) + " cannot be used"));
        EXPECT_THAT(page, ::testing::HasSubstr(c.reason));
        EXPECT_THAT(page, ::testing::Not(::testing::HasSubstr("forged")));
        EXPECT_FALSE(logged_in());
        // Nothing was stored.
        EXPECT_EQ(fdb::objects<organization::EnterpriseUser>()
                      .filter("username__startswith", fdb::Value("mallory"))
                      .count(),
                  0);
    }
    // And no value made a log line of its own.
    const auto lines = sink->last_formatted();
    for (auto& l : loggers) std::erase(l->sinks(), sink);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        std::string body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
        EXPECT_EQ(body.find_first_of("\r\n"), std::string::npos) << body;
    }
}

// The client trusts the authorities of every outbound request of the process (the site's
// ExternalRequestCAFile): a provider under a private authority named there signs users in with
// certificate checks on; without it the code exchange fails and the log names the certificate
// check as the cause, never a secret.
TEST_P(LoginPagesTest, TheProvidersAuthorityComesFromTheSitesTrustStore) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    std::vector<std::shared_ptr<spdlog::logger>> loggers = {
        utils::LOGGER_FACTORY().get_logger("webservice"),
        utils::LOGGER_FACTORY().get_logger("oauth")};
    for (auto& l : loggers) l->sinks().push_back(sink);
    ClientSettings site_settings;
    site_settings.now = settings_.now;  // no bundle of its own
    start_site(site_settings);
    struct Case {
        const char* what;
        std::string trust_store;  // the process's outbound trust store
        bool verify;
        bool signed_in;
    };
    const std::vector<Case> cases = {
        {"the provider's authority is configured", provider_->ca_file(), true, true},
        {"the system's store lacks the authority", "", true, false},
        {"certificate checks are off", "", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        utils::set_external_request_ca_file(c.trust_store);
        // The documents are read already (as before a certificate change): the first request
        // to the provider that needs the trust store is the code exchange.
        auto p = stored_provider();
        p.ssl_verification = c.verify;
        p.openid_config.reset();
        p.openid_config_last_refreshed.reset();
        p.jwks.reset();
        p.jwks_last_refreshed.reset();
        p.save();
        stored_provider().get_jwks(settings_);
        const std::size_t logged = sink->last_formatted().size();
        cookies_.clear();
        Page start = site("/oauthlogin/");
        ASSERT_EQ(start.location.rfind(provider_->issuer() + "/authorize?", 0), 0u)
            << start.location;
        const std::string back = callback_path(provider_redirect(start.location));
        EXPECT_EQ(site(back).location, c.signed_in ? "/" : "/accounts/login/");
        EXPECT_EQ(logged_in(), c.signed_in);
        auto lines = sink->last_formatted();
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logged));
        const std::string cause = "the TLS certificate check of " + provider_->issuer() +
                                  " failed (SSL certificate problem";
        const auto named = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("certificate was not accepted: " + cause) != std::string::npos &&
                   l.find("trusted authorities: the system's store") != std::string::npos;
        });
        EXPECT_EQ(named, c.signed_in ? 0 : 1) << ::testing::PrintToString(lines);
        if (!c.signed_in) {
            EXPECT_TRUE(shows_failure());
            // The token request's line and the sign-in page's line both name it.
            for (const std::string& said :
                 {std::string(ERROR_EXCHANGE_CODE_FAILED) + " " + cause,
                  "Failed to exchange authorization code for tokens: " +
                      std::string(ERROR_EXCHANGE_CODE_FAILED) + " (" + cause})
                EXPECT_TRUE(std::any_of(
                    lines.begin(), lines.end(),
                    [&](const std::string& l) { return l.find(said) != std::string::npos; }))
                    << said << ::testing::PrintToString(lines);
        }
        const auto code_at = back.find("code=") + 5;
        const std::string code = back.substr(code_at, back.find('&', code_at) - code_at);
        for (const auto& line : lines) {
            EXPECT_EQ(line.find(TestOidcProvider::kSecret), std::string::npos) << line;
            EXPECT_EQ(line.find(code), std::string::npos) << line;
        }
    }
    for (auto& l : loggers) std::erase(l->sinks(), sink);
}

TEST_P(LoginPagesTest, NextIsFollowedOnlyWithinTheSite) {
    struct Case {
        std::string next;
        std::string target;
    };
    for (const auto& c : std::vector<Case>{{"%2Fservers%2F", "/servers/"},
                                           {"%2F%2Fevil.example%2F", "/"},
                                           {"https%3A%2F%2Fevil.example%2F", "/"},
                                           {"%2F%5Cevil.example", "/"}}) {
        cookies_.clear();
        const std::string back = callback_path(provider_redirect(site("/oauthlogin/").location));
        EXPECT_EQ(site(back + "&next=" + c.next).location, c.target) << c.next;
    }
}

TEST_P(LoginPagesTest, OnlyGetAndTheMiddlewareEndsASessionWhoseTokenFails) {
    Poco::Net::HTTPClientSession s("127.0.0.1", *server_->http_port());
    // (A POST stops at the CSRF check before any page.)
    Poco::Net::HTTPRequest req("OPTIONS", "/oauth/callback/", Poco::Net::HTTPMessage::HTTP_1_1);
    s.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    s.receiveResponse(resp);
    EXPECT_EQ(static_cast<int>(resp.getStatus()), 405);

    ASSERT_EQ(site(callback_path(provider_redirect(site("/oauthlogin/").location))).location, "/");
    ASSERT_TRUE(logged_in());
    // The association goes: the next request of the user ends his session.
    fdb::objects<OAuthGroupAssociation>().remove(true);
    Page api = site("/oauthlogin/", {{"X-Requested-With", "XMLHttpRequest"}});
    EXPECT_EQ(api.status, 401);
    EXPECT_EQ(json::parse(api.body), json({{"redirect", "/accounts/login/"}}));
    EXPECT_FALSE(logged_in());
}

// The login page takes whether a provider is configured from the process's copy: no statement
// while the copy is fresh, a change through the records at once, and a change behind the
// process's back (as another process of the site makes it) once the copy has aged.
TEST_P(LoginPagesTest, TheLoginPageReadsTheProviderFromTheProcesssCopy) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    set_provider_offer_clock([&now] { return now; });
    struct RestoreClock {
        ~RestoreClock() { set_provider_offer_clock({}); }
    } restore;
    auto offered = [&] {
        return site("/accounts/login/").body.find("href=\"/oauthlogin/\"") != std::string::npos;
    };
    ASSERT_TRUE(offered());
    const auto before = fdb::statements_sent_total();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(offered());
    EXPECT_EQ(fdb::statements_sent_total() - before, 0u) << "an anonymous login page reads nothing";

    fdb::Database::get().execute("DELETE FROM " + OAuthProvider::meta().table);
    EXPECT_TRUE(offered()) << "the copy is still fresh";
    now += std::chrono::seconds(3);
    EXPECT_FALSE(offered()) << "an aged copy is read again";

    make_provider();
    EXPECT_TRUE(offered()) << "a save in this process is seen at once";
    fdb::objects<OAuthProvider>().remove(true);
    EXPECT_FALSE(offered()) << "so is a removal";
}

INSTANTIATE_TEST_SUITE_P(Engines, LoginPagesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
