// The REST resources through the web service: which provider fields each requester sees, who
// may write, the secret's handling, the association rules of the base, and the desktop
// client's code exchange against the test provider.
#include <gmock/gmock.h>

#include "framework/app/app.hpp"
#include "oauth/setup.hpp"
#include "oauth_fixture.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "test_support.hpp"
#include "vault/base64.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using json = nlohmann::json;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::UserRole;

constexpr const char* kPassword = "Api#Pass-1";

class ApiTest : public OAuthDbTest {
  protected:
    void SetUp() override {
        OAuthDbTest::SetUp();
        if (IsSkipped()) return;
        user("root", true, organization::ROOT_GROUP_ID);
        user("admin", true, child_group().id);
        user("viewer", false, organization::ROOT_GROUP_ID);
        logger_ = ht::quiet_logger("oauth-api");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.basic_auth_over_http = true;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        site_ = std::make_unique<framework::AppSite>(app(settings_), logger_);
        site_->install(server_->app(), server_->shared_authenticator(), {.basic_over_http = true});
        server_->authenticator().add_backend(std::make_shared<organization::LocalAuthBackend>());
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        OAuthDbTest::TearDown();
    }

    EnterpriseGroup child_group() {
        if (!child_) {
            EnterpriseGroup g;
            g.name = "Region";
            organization::insert_group(g, organization::ROOT_GROUP_ID);
            child_ = g;
        }
        return *child_;
    }
    void user(const std::string& name, bool super, std::int64_t group_id) {
        EnterpriseUser u;
        u.username = name;
        u.is_superuser = super;
        u.group_id = group_id;
        organization::set_password(u, kPassword);
        fdb::save(u);
    }
    ht::ClientResponse call(const std::string& who, const std::string& method,
                            const std::string& path, const json& body = nullptr) {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> h;
        if (!who.empty()) h["Authorization"] = "Basic " + vault::b64encode(who + ":" + kPassword);
        return c.request(method, path, body.is_null() ? "" : body.dump(), "application/json", h);
    }

    ht::TempDir dir_;
    std::optional<EnterpriseGroup> child_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> site_;
};

// The member names of an answer's object in the order the answer has them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

TEST_P(ApiTest, ProviderFieldsFollowTheRequester) {
    make_provider();
    stored_provider().get_jwks(settings_);
    const std::vector<std::string> public_fields = {"id",         "public_client_id",
                                                    "issuer_url", "openid_config",
                                                    "jwks",       "authorization_code_scope"};
    for (const std::string who : {"", "viewer", "admin"}) {
        auto r = call(who, "GET", "/api/oauth/providers/");
        ASSERT_EQ(r.status, 200) << who << r.body;
        const json row = json::parse(r.body)["results"][0];
        EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(r.body)["results"][0]), public_fields)
            << who;
        EXPECT_FALSE(row["jwks"].is_null());
    }
    auto r = call("root", "GET", "/api/oauth/providers/");
    ASSERT_EQ(r.status, 200);
    const json row = json::parse(r.body)["results"][0];
    for (const char* f :
         {"private_client_id", "public_client_id", "issuer_url", "openid_config",
          "openid_config_last_refreshed", "jwks", "jwks_last_refreshed", "ssl_verification",
          "authorization_code_scope", "client_credentials_scope", "groups_claim_name"})
        EXPECT_TRUE(row.contains(f)) << f;
    EXPECT_FALSE(row.contains("private_client_secret"));
    EXPECT_EQ(r.body.find(stored_provider().private_client_secret), std::string::npos);
}

TEST_P(ApiTest, OnlyRootAdministratorsWriteProviders) {
    make_provider();
    const std::string detail = "/api/oauth/providers/" + std::to_string(stored_provider().id) + "/";
    const json body = {{"private_client_id", "x"},
                       {"private_client_secret", "y"},
                       {"public_client_id", "z"},
                       {"issuer_url", "https://idp.example"}};
    for (const std::string who : {"", "viewer", "admin"}) {
        EXPECT_EQ(call(who, "POST", "/api/oauth/providers/", body).status, 403) << who;
        EXPECT_EQ(call(who, "PUT", detail, body).status, 403) << who;
        EXPECT_EQ(call(who, "PATCH", detail, {{"issuer_url", "https://evil"}}).status, 403);
        EXPECT_EQ(call(who, "DELETE", detail).status, 403) << who;
        EXPECT_EQ(call(who, "OPTIONS", "/api/oauth/providers/").status, 403) << who;
        EXPECT_EQ(call(who, "HEAD", "/api/oauth/providers/").status, 403) << who;
    }
    EXPECT_EQ(stored_provider().issuer_url, provider_->issuer());
    EXPECT_EQ(call("root", "OPTIONS", "/api/oauth/providers/").status, 200);
    EXPECT_EQ(call("root", "DELETE", detail).status, 204);
    EXPECT_FALSE(get_provider());
}

TEST_P(ApiTest, SecretIsTakenInClearKeptAndNeverShown) {
    const json body = {{"private_client_id", "confidential"},
                       {"public_client_id", "public"},
                       {"issuer_url", provider_->issuer()}};
    auto missing = call("root", "POST", "/api/oauth/providers/", body);
    EXPECT_EQ(missing.status, 400);
    EXPECT_THAT(missing.body, ::testing::HasSubstr("private_client_secret"));

    json with_secret = body;
    with_secret["private_client_secret"] = TestOidcProvider::kSecret;
    auto created = call("root", "POST", "/api/oauth/providers/", with_secret);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_FALSE(json::parse(created.body).contains("private_client_secret"));
    auto p = stored_provider();
    EXPECT_NE(p.private_client_secret, TestOidcProvider::kSecret);
    EXPECT_EQ(p.clear_private_client_secret(), TestOidcProvider::kSecret);
    const std::string cipher = p.private_client_secret;
    const std::string detail = "/api/oauth/providers/" + std::to_string(p.id) + "/";

    auto patched = call("root", "PATCH", detail, {{"authorization_code_scope", "openid groups"}});
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(stored_provider().private_client_secret, cipher);
    EXPECT_EQ(stored_provider().authorization_code_scope, "openid groups");

    json put = with_secret;
    put["private_client_secret"] = "second secret";
    auto replaced = call("root", "PUT", detail, put);
    ASSERT_EQ(replaced.status, 200) << replaced.body;
    EXPECT_EQ(stored_provider().clear_private_client_secret(), "second secret");
    for (const auto& r : {patched, replaced, call("root", "GET", detail)}) {
        EXPECT_EQ(r.body.find("second secret"), std::string::npos);
        EXPECT_EQ(r.body.find("private_client_secret"), std::string::npos);
    }
}

TEST_P(ApiTest, AssociationRules) {
    UserRole own;
    own.name = "Region viewer";
    own.group_id = child_group().id;
    fdb::save(own);
    EnterpriseGroup other;
    other.name = "Elsewhere";
    organization::insert_group(other, organization::ROOT_GROUP_ID);

    EXPECT_EQ(call("", "GET", "/api/oauth/associations/").status, 403);
    EXPECT_EQ(call("viewer", "GET", "/api/oauth/associations/").status, 200);
    EXPECT_EQ(call("viewer", "POST", "/api/oauth/associations/",
                   {{"oauth_group", "g"}, {"group", child_group().id}})
                  .status,
              403);

    auto foreign = call("root", "POST", "/api/oauth/associations/",
                        {{"oauth_group", "g1"}, {"group", other.id}, {"userRole", own.id}});
    EXPECT_EQ(foreign.status, 400);
    EXPECT_THAT(json::parse(foreign.body).value("details", ""),
                ::testing::HasSubstr("not in group"));

    auto no_access = call("root", "POST", "/api/oauth/associations/",
                          {{"oauth_group", "g2"},
                           {"group", child_group().id},
                           {"userRole", own.id},
                           {"isAdmin", true},
                           {"is_active", false}});
    ASSERT_EQ(no_access.status, 201) << no_access.body;
    const json stored = json::parse(no_access.body);
    EXPECT_EQ(keys_of(nlohmann::ordered_json::parse(no_access.body)),
              (std::vector<std::string>{"id", "oauth_group", "group", "userRole", "isAdmin",
                                        "is_active"}));
    EXPECT_FALSE(stored["isAdmin"].get<bool>());
    EXPECT_FALSE(
        fdb::objects<OAuthGroupAssociation>().get("oauth_group", fdb::Value("g2")).isAdmin);

    auto found = call("viewer", "GET", "/api/oauth/associations/?search=Region");
    EXPECT_EQ(json::parse(found.body)["count"], 1);
}

TEST_P(ApiTest, TokenExchange) {
    make_provider();
    auto no_uri = call("", "POST", "/api/oauth/token/", {{"code", "c"}});
    EXPECT_EQ(no_uri.status, 400);
    EXPECT_EQ(json::parse(no_uri.body), json({{"redirect_uri", {"This field is required."}}}));
    auto bad_uri = call("", "POST", "/api/oauth/token/", {{"code", "c"}, {"redirect_uri", "x"}});
    EXPECT_EQ(json::parse(bad_uri.body), json({{"redirect_uri", {"Enter a valid URL."}}}));

    const std::string redirect = "http://127.0.0.1/desktop-client";
    auto bad_code =
        call("", "POST", "/api/oauth/token/", {{"code", "invented"}, {"redirect_uri", redirect}});
    EXPECT_EQ(bad_code.status, 400);
    EXPECT_EQ(json::parse(bad_code.body), json(ERROR_EXCHANGE_CODE_FAILED));
    EXPECT_EQ(fdb::objects<OAuthUser>().count(), 0);

    // The desktop client's authorization (public client, no PKCE), answered with a code.
    HttpRequest authorize;
    authorize.url = provider_->issuer() + "/authorize?response_type=code&client_id=public&" +
                    "redirect_uri=" + form_encode({{"u", redirect}}).substr(2);
    auto back = send(authorize, settings_).headers["location"];
    const std::string code =
        back.substr(back.find("code=") + 5, back.find('&') - back.find("code=") - 5);
    auto ok = call("", "POST", "/api/oauth/token/", {{"code", code}, {"redirect_uri", redirect}});
    ASSERT_EQ(ok.status, 200) << ok.body;
    const json tokens = json::parse(ok.body);
    for (const char* k :
         {"access_token", "refresh_token", "expires_in", "expires_at", "token_type"})
        EXPECT_TRUE(tokens.contains(k)) << k;
    auto row = fdb::objects<OAuthUser>().get("oauth_subject", fdb::Value("subject-1"));
    EXPECT_EQ(row.get_access_token(), tokens["access_token"].get<std::string>());
    EXPECT_EQ(row.get_refresh_token(), tokens["refresh_token"].get<std::string>());
    EXPECT_FALSE(row.user_id);
    // The same code again: refused, the stored tokens stay.
    EXPECT_EQ(
        call("", "POST", "/api/oauth/token/", {{"code", code}, {"redirect_uri", redirect}}).status,
        400);
    EXPECT_EQ(fdb::objects<OAuthUser>().get("id", fdb::Value(row.id)).get_access_token(),
              tokens["access_token"].get<std::string>());
}

INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
