// The REST resources through the web service: which provider fields each requester sees, who
// may write, the secret's handling, the discovery check of a save, the association rules of
// the base, the audit rows of every settings change, and the desktop client's code exchange
// against the test provider.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "auditlogger/auditor.hpp"
#include "auditlogger/manager.hpp"
#include "auditlogger/middleware.hpp"
#include "auditlogger/models.hpp"
#include "framework/app/app.hpp"
#include "oauth/setup.hpp"
#include "oauth_fixture.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "test_support.hpp"
#include "utils/logging.hpp"
#include "vault/base64.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::oauth::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
using json = nlohmann::json;
using organization::EnterpriseGroup;
using organization::EnterpriseUser;
using organization::UserRole;

// The three users that user() stores share this password, and call() puts it into the Basic header
// of each named caller, so a request's identity depends on the user name alone.
constexpr const char* kPassword = "Api#Pass-1";

// This server and its clients without name look-ups.
class QuietResolver : public auditlogger::HostResolver {
  public:
    std::string local_hostname() override { return "kn-host"; }
    // Any host name gives the same fixed address, taken from a block reserved for documentation,
    // so no test depends on a name server; the empty answer below leaves a client without a name.
    std::string address_of(const std::string&) override { return "192.0.2.1"; }
    std::optional<std::string> reverse_name(const std::string&) override { return std::nullopt; }
};

// Runs the REST resources behind a real web server on the loopback address, with the test provider
// and database of OAuthDbTest. A request passes the audit middleware, authentication and the
// routes as it would in service, and the tests then compare the answer with the stored rows.
class ApiTest : public OAuthDbTest {
  protected:
    // The audit logger's models and migrations join those of the base fixture, because
    // audit_rows() reads the AuditLog table and the auditor writes to it.
    void add_histories(fdb::MigrationRegistry& r) override {
        auditlogger::register_models();
        auditlogger::add_migrations(r);
    }
    void seed() override { auditlogger::run_initial_data(nullptr); }

    void SetUp() override {
        OAuthDbTest::SetUp();
        // A skip in the base SetUp only leaves that function, so it has to be asked for here.
        // After this return server_ and lines_ are still null, which TearDown allows for.
        if (IsSkipped()) return;
        // The three users separate the two conditions of a root administrator: root is a superuser
        // in the root group, admin a superuser in a child group, viewer a plain member of the root
        // group.
        user("root", true, organization::ROOT_GROUP_ID);
        user("admin", true, child_group().id);
        user("viewer", false, organization::ROOT_GROUP_ID);
        // The fixed resolver is in place before the auditor is set up, and the auditor is
        // connected before the server starts, so the first request already finds both.
        auditlogger::set_host_resolver(std::make_shared<QuietResolver>());
        auditlogger::auditor().set_up();
        auditlogger::auditor().connect();
        // The buffer keeps the last 512 messages of the audit logger, and the pattern reduces each
        // to its bare text. The sink is attached to a logger that outlives this fixture, so
        // TearDown has to take it off again.
        lines_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        lines_->set_pattern("%v");
        utils::LOGGER_FACTORY().audit_logger()->sinks().push_back(lines_);
        logger_ = ht::quiet_logger("oauth-api");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so parallel runs do not collide; call() asks
        // the started server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The tests send Basic credentials over plain HTTP. That is allowed here for the server
        // and once more for the site when it is installed below.
        o.basic_auth_over_http = true;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The middleware is added before start(), so no request can arrive without passing it.
        server_->app().use(auditlogger::AuditLoggerMiddleware());
        site_ = std::make_unique<framework::AppSite>(app(settings_), logger_);
        site_->install(server_->app(), server_->shared_authenticator(), {.basic_over_http = true});
        // Through this backend the user names and passwords sent by call() are checked against the
        // users stored above.
        server_->authenticator().add_backend(std::make_shared<organization::LocalAuthBackend>());
        server_->start();
    }
    // The server stops first, so no request is running when the log sink and the resolver are
    // taken away; the base fixture comes last. The null checks cover a skipped SetUp.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        // The comparison is by shared pointer, so just this fixture's sink leaves the logger and
        // its other sinks stay.
        if (lines_) std::erase(utils::LOGGER_FACTORY().audit_logger()->sinks(), lines_);
        auditlogger::set_host_resolver(nullptr);
        OAuthDbTest::TearDown();
    }

    // A parsed copy of one audit row. A row stored without an action gets a JSON null here, and
    // one without a user an empty optional.
    struct AuditRow {
        std::int64_t operation = 0;
        std::string model;
        json action;
        std::optional<std::int64_t> user;
    };
    // The audit rows about the provider and the associations, in the order written.
    std::vector<AuditRow> audit_rows() {
        std::vector<AuditRow> out;
        for (auto& r : fdb::objects<auditlogger::AuditLog>().order_by({"id"}).all()) {
            const std::string model = r.model.value_or("");
            // Rows about other models, such as the role a test saves, are dropped. Counts taken
            // before and after a request therefore differ just by provider and association rows.
            if (model != "OAuthProvider" && model != "OAuthGroupAssociation") continue;
            out.push_back(
                {r.operationType_id, model, r.action ? json::parse(*r.action) : json(), r.user_id});
        }
        return out;
    }
    std::int64_t user_id(const std::string& name) {
        return fdb::objects<EnterpriseUser>().get("username", fdb::Value(name)).id;
    }

    // Creates the group on the first call and returns the cached copy afterwards, so a test that
    // asks for it gets the very group that the user admin was put into by SetUp, not a second one.
    EnterpriseGroup child_group() {
        if (!child_) {
            EnterpriseGroup g;
            g.name = "Region";
            organization::insert_group(g, organization::ROOT_GROUP_ID);
            child_ = g;
        }
        return *child_;
    }
    // The password is set on the record in memory, so this has to happen before save() writes the
    // row.
    void user(const std::string& name, bool super, std::int64_t group_id) {
        EnterpriseUser u;
        u.username = name;
        u.is_superuser = super;
        u.group_id = group_id;
        organization::set_password(u, kPassword);
        fdb::save(u);
    }
    // Sends one request with a client of its own, so no cookie or connection carries over from an
    // earlier call. An empty name sends no Authorization header and makes the request anonymous. A
    // null body goes out as empty text, although the content type still says JSON.
    ht::ClientResponse call(const std::string& who, const std::string& method,
                            const std::string& path, const json& body = nullptr) {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> h;
        if (!who.empty()) h["Authorization"] = "Basic " + vault::b64encode(who + ":" + kPassword);
        return c.request(method, path, body.is_null() ? "" : body.dump(), "application/json", h);
    }

    // Holds the web server's own database file. Members are destroyed in reverse order, so the
    // directory, declared first, outlasts the server.
    ht::TempDir dir_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> lines_;
    std::optional<EnterpriseGroup> child_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> site_;
};

// The member names of an answer's object in the order the answer has them.
std::vector<std::string> keys_of(const nlohmann::ordered_json& o) {
    // Works on ordered_json because plain nlohmann::json sorts its members by name; with that, the
    // list would begin with authorization_code_scope whatever order the server had sent.
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

// Anonymous callers, viewers and administrators of a child group get the same six fields in the
// same order; a root administrator also sees the confidential client's id, the refresh times and
// the remaining settings.
TEST_P(ApiTest, ProviderFieldsFollowTheRequester) {
    make_provider();
    // Reading the keys once stores them with the provider, so the check below that jwks is not
    // null has something to find.
    stored_provider().get_jwks(settings_);
    const std::vector<std::string> public_fields = {"id",         "public_client_id",
                                                    "issuer_url", "openid_config",
                                                    "jwks",       "authorization_code_scope"};
    // The user admin is in this list although it is a superuser: outside the root group that flag
    // adds no fields.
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
    // The search runs over the whole answer text, so the stored form of the secret would be found
    // under any member name, not just under its own.
    EXPECT_EQ(r.body.find(stored_provider().private_client_secret), std::string::npos);
}

// Each refused call is made with a body and a path that are otherwise in order, so the 403 comes
// from who is asking. After the loop the provider must still be there unchanged.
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
        // OPTIONS and HEAD are refused to these requesters as well, although the same address
        // answers their GET with 200.
        EXPECT_EQ(call(who, "OPTIONS", "/api/oauth/providers/").status, 403) << who;
        EXPECT_EQ(call(who, "HEAD", "/api/oauth/providers/").status, 403) << who;
    }
    EXPECT_EQ(stored_provider().issuer_url, provider_->issuer());
    EXPECT_EQ(call("root", "OPTIONS", "/api/oauth/providers/").status, 200);
    // The path that gave 403 above gives 204 to root, which shows that the path was right. This
    // comes last because it removes the provider the other checks need.
    EXPECT_EQ(call("root", "DELETE", detail).status, 204);
    EXPECT_FALSE(get_provider());
}

// Follows one secret through its life: required on creation, stored in another form, kept by a
// PATCH that does not mention it, replaced by a PUT, and absent from the answers.
TEST_P(ApiTest, SecretIsTakenInClearKeptAndNeverShown) {
    const json body = {{"private_client_id", "confidential"},
                       {"public_client_id", "public"},
                       {"issuer_url", provider_->issuer()}};
    auto missing = call("root", "POST", "/api/oauth/providers/", body);
    EXPECT_EQ(missing.status, 400);
    EXPECT_THAT(missing.body, ::testing::HasSubstr("private_client_secret"));

    // The same body with just the secret added is accepted, so the 400 before was due to the
    // missing secret alone.
    json with_secret = body;
    with_secret["private_client_secret"] = TestOidcProvider::kSecret;
    auto created = call("root", "POST", "/api/oauth/providers/", with_secret);
    ASSERT_EQ(created.status, 201) << created.body;
    EXPECT_FALSE(json::parse(created.body).contains("private_client_secret"));
    auto p = stored_provider();
    EXPECT_NE(p.private_client_secret, TestOidcProvider::kSecret);
    EXPECT_EQ(p.clear_private_client_secret(), TestOidcProvider::kSecret);
    // The stored text is remembered and compared exactly after the PATCH, so a change of scope
    // must not even write the secret anew in another form.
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
    // The answer to the PATCH dates from before the second secret existed, so for it the search
    // for the field name is the telling one; for the PUT and the GET both searches count.
    for (const auto& r : {patched, replaced, call("root", "GET", detail)}) {
        EXPECT_EQ(r.body.find("second secret"), std::string::npos);
        EXPECT_EQ(r.body.find("private_client_secret"), std::string::npos);
    }
}

// A provider is saved only when its discovery document can be read, on creation as well as on a
// change of address, and a refused save leaves the database as it was.
TEST_P(ApiTest, SavingAProviderChecksItsDiscoveryDocument) {
    const json settings = {{"private_client_id", TestOidcProvider::kClient},
                           {"private_client_secret", TestOidcProvider::kSecret},
                           {"public_client_id", TestOidcProvider::kPublicClient}};
    struct Case {
        const char* what;
        std::string issuer;
        std::string cause;  // part of the issuer field's error
    };
    // Two ways to fail: a port where no one listens, so no connection comes about, and a path on
    // the running test provider where no document is served, so an answer arrives but with status
    // 404.
    const std::vector<Case> cases = {
        {"nothing answers at the address", "https://127.0.0.1:1", "127.0.0.1 port 1"},
        {"the address has no document", provider_->issuer() + "/elsewhere",
         "it answered with status 404"},
    };
    // Builds the fixed beginning of the error: the issuer with the well-known discovery path
    // appended, then the words that lead up to the cause.
    auto refusal = [](const Case& c) {
        return "The provider's discovery document " + c.issuer +
               "/.well-known/openid-configuration could not be read: ";
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json body = settings;
        body["issuer_url"] = c.issuer;
        auto r = call("root", "POST", "/api/oauth/providers/", body);
        EXPECT_EQ(r.status, 400) << r.body;
        const json errors = json::parse(r.body);
        // Exactly one member with one message: the other settings are valid, so the discovery
        // check is the only thing complained about.
        ASSERT_EQ(errors.size(), 1u) << r.body;
        ASSERT_EQ(errors["issuer_url"].size(), 1u) << r.body;
        const std::string text = errors["issuer_url"][0].get<std::string>();
        // A result of 0 from rfind with position 0 means that the text begins with the expected
        // words; the cause then has to appear in it too.
        EXPECT_EQ(text.rfind(refusal(c), 0), 0u) << text;
        EXPECT_THAT(text, ::testing::HasSubstr(c.cause));
        EXPECT_FALSE(get_provider());
    }

    json body = settings;
    body["issuer_url"] = provider_->issuer();
    auto created = call("root", "POST", "/api/oauth/providers/", body);
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string detail = "/api/oauth/providers/" + std::to_string(stored_provider().id) + "/";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto moved = call("root", "PATCH", detail, {{"issuer_url", c.issuer}});
        EXPECT_EQ(moved.status, 400) << moved.body;
        EXPECT_THAT(moved.body, ::testing::HasSubstr("could not be read"));
        EXPECT_EQ(stored_provider().issuer_url, provider_->issuer());
    }
    // A change that keeps the address and the certificate setting is not held up by the
    // provider; one that turns the checks off is checked again.
    provider_->control("script", {{"failures", {{"discovery", {{"status", 503}}}}}});
    // From here on the provider answers discovery requests with 503, so a save that depended on
    // the document would be refused. This one gets 200.
    auto scope = call("root", "PATCH", detail, {{"authorization_code_scope", "openid groups"}});
    EXPECT_EQ(scope.status, 200) << scope.body;
    // Changing the certificate setting makes the save read the document again, so the 503 now
    // shows in the error and the stored setting stays true.
    auto unchecked = call("root", "PATCH", detail, {{"ssl_verification", false}});
    EXPECT_EQ(unchecked.status, 400) << unchecked.body;
    EXPECT_THAT(unchecked.body, ::testing::HasSubstr("it answered with status 503"));
    EXPECT_TRUE(stored_provider().ssl_verification);
}

// Every change of the provider and of the associations through the API has its audit row by
// the administrator who made it; the client secret, clear or stored, is in none of them, and
// reading the provider's documents at sign-in writes none.
TEST_P(ApiTest, SettingsChangesAreAuditedWithoutTheSecret) {
    // The role belongs to the root group because the association created below names that group,
    // and a role from another group would be refused.
    UserRole role;
    role.name = "Viewer";
    role.group_id = organization::ROOT_GROUP_ID;
    fdb::save(role);
    // Both ids are 0 until the creating steps fill them in. The path lambdas read them by
    // reference when called, so the steps can be listed before any row exists.
    std::int64_t provider_id = 0, association_id = 0;
    auto provider_at = [&] { return "/api/oauth/providers/" + std::to_string(provider_id) + "/"; };
    auto association_at = [&] {
        return "/api/oauth/associations/" + std::to_string(association_id) + "/";
    };
    const std::string new_secret = "another-Secret-of-the-client";
    using auditlogger::CREATED;
    using auditlogger::DELETED;
    using auditlogger::UPDATED;
    // One request with the audit row it must leave. The steps run in the order listed and build on
    // each other: a change or a removal needs the row that an earlier step created.
    struct Step {
        const char* what;
        std::function<ht::ClientResponse()> request;
        int status;
        std::int64_t operation;
        const char* model;
        json action;  // members the row must have, with these values
    };
    // Both sides are replaced, so the audit row tells that the secret changed without telling
    // either value.
    const json redacted = {{"old", "[REDACTED]"}, {"new", "[REDACTED]"}};
    const std::vector<Step> steps = {
        {"a provider is created",
         [&] {
             auto r = call("root", "POST", "/api/oauth/providers/",
                           {{"private_client_id", TestOidcProvider::kClient},
                            {"private_client_secret", TestOidcProvider::kSecret},
                            {"public_client_id", TestOidcProvider::kPublicClient},
                            {"issuer_url", provider_->issuer()}});
             // The id is read just from a successful answer. On a refusal the body may have no
             // such member, and the loop can then report the status instead of a JSON error.
             if (r.status == 201) provider_id = json::parse(r.body)["id"].get<std::int64_t>();
             return r;
         },
         201,
         CREATED,
         "OAuthProvider",
         {{"private_client_id", TestOidcProvider::kClient},
          {"issuer_url", provider_->issuer()},
          {"ssl_verification", "True"}}},
        {"its scope is changed",
         [&] {
             // The creating step sent no scope, so the old value expected in this row is the
             // provider's default.
             return call("root", "PATCH", provider_at(),
                         {{"authorization_code_scope", "openid groups"}});
         },
         200,
         UPDATED,
         "OAuthProvider",
         {{"authorization_code_scope",
           {{"old", "openid profile email"}, {"new", "openid groups"}}}}},
        {"its secret is changed",
         [&] {
             return call("root", "PATCH", provider_at(), {{"private_client_secret", new_secret}});
         },
         200,
         UPDATED,
         "OAuthProvider",
         {{"private_client_secret", redacted}}},
        {"an association is created",
         [&] {
             auto r = call("root", "POST", "/api/oauth/associations/",
                           {{"oauth_group", "viewers"},
                            {"group", organization::ROOT_GROUP_ID},
                            {"userRole", role.id}});
             if (r.status == 201) association_id = json::parse(r.body)["id"].get<std::int64_t>();
             return r;
         },
         201,
         CREATED,
         "OAuthGroupAssociation",
         {{"oauth_group", "viewers"}, {"userRole", "Viewer"}, {"isAdmin", "False"}}},
        {"the association is changed",
         [&] {
             return call("root", "PATCH", association_at(), {{"is_active", false}});
         },
         200,
         UPDATED,
         "OAuthGroupAssociation",
         {{"is_active", {{"old", "True"}, {"new", "False"}}}}},
        {"the association is removed",
         [&] { return call("root", "DELETE", association_at()); },
         204,
         DELETED,
         "OAuthGroupAssociation",
         {{"oauth_group", "viewers"}}},
        {"the provider is removed",
         [&] { return call("root", "DELETE", provider_at()); },
         204,
         DELETED,
         "OAuthProvider",
         {{"issuer_url", provider_->issuer()}}},
    };
    const std::int64_t root = user_id("root");
    std::vector<std::string> ciphers;  // the stored forms of the secrets
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        const std::size_t before = audit_rows().size();
        auto r = step.request();
        ASSERT_EQ(r.status, step.status) << r.body;
        auto rows = audit_rows();
        // Exactly one more row: a request that left none, or a save that was logged twice, fails
        // here.
        ASSERT_EQ(rows.size(), before + 1);
        const AuditRow& row = rows.back();
        EXPECT_EQ(row.operation, step.operation);
        EXPECT_EQ(row.model, step.model);
        // An empty user compares unequal to a number, so a row written without its administrator
        // fails as well.
        EXPECT_EQ(row.user, root);
        // Only the listed members are compared. A missing one is read as JSON null, which differs
        // from the expected value and so fails.
        for (auto it = step.action.begin(); it != step.action.end(); ++it)
            EXPECT_EQ(row.action.value(it.key(), json()), it.value()) << it.key() << row.action;
        // An update row has the id and the one changed field. For the scope step that is id and
        // authorization_code_scope, so an unchanged field in the row would make the size 3.
        if (step.operation == UPDATED) {
            EXPECT_EQ(row.action.size(), 2u) << row.action;  // id too
        }
        for (const char* cached : {"openid_config", "jwks", "jwks_last_refreshed"})
            EXPECT_FALSE(row.action.contains(cached)) << row.action;
        // The stored secret is collected after every step that leaves a provider, so the form
        // before the change and the one after it are both searched for later. Repeated entries do
        // no harm.
        if (auto p = get_provider()) ciphers.push_back(p->private_client_secret);
        if (step.operation == CREATED && row.model == "OAuthProvider") {
            EXPECT_FALSE(row.action.contains("private_client_secret")) << row.action;
            // Sign-ins read and store the provider's documents: no settings change.
            stored_provider().get_jwks(settings_);
            // The refresh time proves that the documents were really read and stored; without it,
            // an unchanged number of audit rows would mean nothing.
            ASSERT_TRUE(stored_provider().jwks_last_refreshed);
            EXPECT_EQ(audit_rows().size(), before + 1);
        }
    }
    const auto written = audit_rows();
    const std::vector<std::string> lines = lines_->last_formatted();
    // An empty buffer would let the search below pass without looking at anything.
    EXPECT_FALSE(lines.empty());
    ASSERT_GE(ciphers.size(), 2u);
    // The two clear secrets join the stored forms, and each is looked for in every audit row and
    // every captured log line, including those of the removals.
    ciphers.push_back(TestOidcProvider::kSecret);
    ciphers.push_back(new_secret);
    for (const std::string& secret : ciphers) {
        for (const auto& row : written)
            EXPECT_EQ(row.action.dump().find(secret), std::string::npos);
        for (const auto& line : lines) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
}

// Covers who may read and write associations, that a role must fit the group, and what becomes of
// the admin flag on an inactive association.
TEST_P(ApiTest, AssociationRules) {
    UserRole own;
    own.name = "Region viewer";
    own.group_id = child_group().id;
    fdb::save(own);
    EnterpriseGroup other;
    other.name = "Elsewhere";
    organization::insert_group(other, organization::ROOT_GROUP_ID);

    // Unlike the provider list, the associations are closed to anonymous requests; a plain user
    // may read them but not add one.
    EXPECT_EQ(call("", "GET", "/api/oauth/associations/").status, 403);
    EXPECT_EQ(call("viewer", "GET", "/api/oauth/associations/").status, 200);
    EXPECT_EQ(call("viewer", "POST", "/api/oauth/associations/",
                   {{"oauth_group", "g"}, {"group", child_group().id}})
                  .status,
              403);

    // The role belongs to Region while the association names Elsewhere, its sibling under the root
    // group, so the pair is refused. The reason stands under "details", not under a field name.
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
    // The request asked for admin rights on an inactive association. It is accepted, but the flag
    // comes back false, and the stored row agrees with the answer.
    EXPECT_FALSE(stored["isAdmin"].get<bool>());
    EXPECT_FALSE(
        fdb::objects<OAuthGroupAssociation>().get("oauth_group", fdb::Value("g2")).isAdmin);

    // The refused g1 left no row, so g2 is the one association there is. Its own name does not
    // contain the search word; the match comes through its group or role.
    auto found = call("viewer", "GET", "/api/oauth/associations/?search=Region");
    EXPECT_EQ(json::parse(found.body)["count"], 1);
}

// The exchange needs no login: every call here is anonymous. It goes from refused input over an
// invented code to a real one, and then uses that one twice.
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
    // The failed exchange left no row for a subject behind.
    EXPECT_EQ(fdb::objects<OAuthUser>().count(), 0);

    // The desktop client's authorization (public client, no PKCE), answered with a code.
    HttpRequest authorize;
    // form_encode needs a name for the value, so a one-letter name is given and substr(2) cuts it
    // and its equals sign off again, leaving just the encoded address.
    authorize.url = provider_->issuer() + "/authorize?response_type=code&client_id=public&" +
                    "redirect_uri=" + form_encode({{"u", redirect}}).substr(2);
    auto back = send(authorize, settings_).headers["location"];
    // Takes the text between "code=" and the first ampersand. In "x?code=abc&s=1" the name is
    // found at 2 and the ampersand at 10, so three characters from position 7 are taken: "abc".
    // This relies on the code being the first parameter.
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
    // The exchange stores the tokens under their subject alone; no enterprise user is linked to
    // the row yet.
    EXPECT_FALSE(row.user_id);
    // The same code again: refused, the stored tokens stay.
    EXPECT_EQ(
        call("", "POST", "/api/oauth/token/", {{"code", code}, {"redirect_uri", redirect}}).status,
        400);
    // The row is read afresh by its id, so this compares what the database holds after the refused
    // second use.
    EXPECT_EQ(fdb::objects<OAuthUser>().get("id", fdb::Value(row.id)).get_access_token(),
              tokens["access_token"].get<std::string>());
}

// Every test runs once for each database engine, and the engine gives the test its name suffix.
INSTANTIATE_TEST_SUITE_P(Engines, ApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
