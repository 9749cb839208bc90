// The SMTP settings endpoint over loopback HTTP on SQLite and PostgreSQL: who may use it, the
// update rule (anonymous, a kept or a new password, partial changes), the per-field refusals
// and that no answer ever carries the password.
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>

#include "framework/db/helpers.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/scope.hpp"
#include "test_database.hpp"
#include "test_support.hpp"
#include "zqemail/api.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {
namespace {

namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace dbt = kestrane::framework::db::testing;
namespace fdb = kestrane::framework::db;
using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// SetUp sets this variable before its first set_clearpassword call, because a password can't be
// stored without a configured key; TearDown removes it again.
constexpr const char* kKeyVariable = "_KN_SECRET_EMAIL_SERVER_KEY";
// Clear password of the seeded row. It differs from the "New-Pass-2" of the update cases, so a
// kept password can be told from a replaced one.
constexpr const char* kOldPassword = "Old-Pass-1";

// Stands in for a user store: the password is the same for everybody and the id alone decides the
// rights. The two known users differ, apart from their names, in just the fourth member of
// AuthUser, which is what the access test relies on.
class Users : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        // The password is checked before the name is looked up; an unknown name with the right
        // password still ends in nullopt through get_user.
        if (p != "secret") return std::nullopt;
        return get_user(u);
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "root") return http::AuthUser{"root", "root", true, true, true, {}, {}};
        // A superuser below the top of the tree: an administrator, not a root administrator.
        if (id == "admin") return http::AuthUser{"admin", "admin", true, false, true, {}, {}};
        return std::nullopt;
    }
};

// Builds the Authorization value for the one password that Users accepts: "root" gives the Base64
// form of "root:secret", "Basic cm9vdDpzZWNyZXQ=".
std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":secret";
    // The encoder works on groups of three bytes, and "root:secret" has eleven. Closing it writes
    // the last two bytes with their padding; reading `out` earlier would give a cut-off header.
    enc.close();
    return "Basic " + out.str();
}

std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    // Relies on the order in which all_engines() lists its entries and on there being at least
    // two.
    return {all[0], all[1]};  // SQLite and PostgreSQL
}

// Gives each test its own database with one seeded settings row and a running HTTP server in front
// of it. Tests send requests with call() and then read the row back with row(), so they compare
// the stored state and not just the answer.
class EmailServerApi : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    void SetUp() override {
        ::setenv(kKeyVariable, "Test-Email-Key1", 1);
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        // The skip returns from SetUp before the server exists, yet googletest still runs
        // TearDown; that is why TearDown tests server_ for null.
        if (!tdb_) GTEST_SKIP() << skip;
        // The save and query calls below name no database, so the default has to be in place
        // before the tables and the row are made.
        fdb::Database::set_default(tdb_->db);
        register_models();
        fdb::create_model_tables({&EmailServer::meta()});
        framework::scope::declare(EmailServer::meta(), email_server_scope());
        EmailServer row;
        row.id = DEFAULT_EMAIL_SERVER_ID;
        row.host = "mail.example.test:587";
        row.userName = "mailer";
        row.set_clearpassword(kOldPassword);
        row.fromAddress = "kestrane@example.test";
        row.requiresTLS = 1;
        row.urlBackToServer = "https://kestrane.example.test/";
        // The row already carries its fixed id, so the save is told to insert it rather than to
        // treat it as an existing row.
        fdb::save(row, {.force_insert = true});
        // Taken after set_clearpassword, so the copy holds the password in its stored form. Tests
        // compare with that text and also write it back.
        stored_ = row;

        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
        router_ = std::make_unique<rest::ApiRouter>("api/");
        router_->settings().authenticator = auth;
        // The test client sends Basic credentials over plain HTTP, which the router has to be told
        // to accept.
        router_->settings().basic_over_http = true;
        router_->settings().logger = http::testing::quiet_logger();
        register_api(*router_);
        router_->install(app_->router());
        http::ServerOptions so;
        // Loopback only, with no port chosen here; call() asks the started server for its port.
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    // Runs after skipped tests too. The server stops first, so that no request is still using the
    // scope declaration or the default database when they are withdrawn; both outlive the fixture
    // object and would otherwise reach the next test.
    void TearDown() override {
        if (server_) server_->stop();
        framework::scope::reset_for_tests();
        fdb::Database::set_default(nullptr);
        ::unsetenv(kKeyVariable);
    }

    // Sends one request over a new client. A null body, the default, becomes an empty text without
    // a content type; `who` picks the user, always with the password Users accepts.
    http::testing::ClientResponse call(const std::string& method, const std::string& path,
                                       const json& body = nullptr,
                                       const std::string& who = "root") {
        http::testing::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        return c.request(method, path, text, text.empty() ? "" : "application/json",
                         {{"Authorization", basic(who)}});
    }
    // Reads from the database at each call, so a test sees what was really saved. The pre-save
    // test also calls it from inside the signal handler.
    EmailServer row() {
        return fdb::objects<EmailServer>().get("id", fdb::Value(DEFAULT_EMAIL_SERVER_ID));
    }
    // An answer never shows the password in any form.
    void expect_no_password(const std::string& body, const std::string& clear) {
        // Matches the member name "new_password" as well, since it contains the same word.
        EXPECT_THAT(body, Not(HasSubstr("password")));
        EXPECT_THAT(body, Not(HasSubstr(clear)));
        const std::string stored = row().password;
        // After "anonymous" the stored password is empty, and every text contains the empty
        // string, so the check below would fail without this guard.
        if (!stored.empty()) {
            EXPECT_THAT(body, Not(HasSubstr(stored)));
        }
    }

    // Members are destroyed in reverse order: the server goes before the router and the
    // application whose handler factory it was built from, and the database goes last.
    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
    EmailServer stored_;
};

// `base` with the members of `more` set.
json with(json base, const json& more) {
    // Overwrites members that `base` already has. `base` is a copy, so kFullBody stays as it is
    // for the next case.
    base.update(more);
    return base;
}

// A valid PUT body with every member PUT requires. Its texts all differ from those of the seeded
// row, so a write that should have been refused shows up in row().
const json kFullBody = {{"host", "smtp.example.test"},
                        {"userName", "sender"},
                        {"fromAddress", "alerts@example.test"},
                        {"requiresTLS", true},
                        {"urlBackToServer", "https://k.example.test/"}};

// Each case restores the seeded row, sends one request and then compares the saved row, the answer
// and the absence of both passwords.
TEST_P(EmailServerApi, WritesFollowTheUpdateRule) {
    struct Case {
        const char* name;
        const char* method;
        json body;
        // Expected row afterwards: user name, clear password, TLS, host.
        std::string userName;
        std::string clear;
        int requiresTLS;
        std::string host;
        // Whether the stored text itself is unchanged. Comparing clear passwords alone would not
        // notice a password that was needlessly stored anew.
        bool same_password_text;
    };
    // The first case shows the order inside the update rule: "sender" and "New-Pass-2" are written
    // first, then "anonymous" empties both, while the new host from the same body stays.
    const std::vector<Case> cases{
        {"anonymous wins over a new password", "PUT",
         with(kFullBody, {{"anonymous", true}, {"new_password", "New-Pass-2"}}), "", "", 1,
         "smtp.example.test", false},
        {"requiresTLS alone keeps the rest",
         "PATCH",
         {{"requiresTLS", false}},
         "mailer",
         kOldPassword,
         0,
         "mail.example.test:587",
         true},
        {"an empty new_password keeps the password",
         "PATCH",
         {{"new_password", ""}},
         "mailer",
         kOldPassword,
         1,
         "mail.example.test:587",
         true},
        {"a set new_password is stored",
         "PATCH",
         {{"new_password", "New-Pass-2"}},
         "mailer",
         "New-Pass-2",
         1,
         "mail.example.test:587",
         false},
        {"anonymous false changes nothing of the login",
         "PATCH",
         {{"anonymous", false}},
         "mailer",
         kOldPassword,
         1,
         "mail.example.test:587",
         true},
        {"a host of the field's length is stored",
         "PATCH",
         {{"host", std::string(150, 'h')}},
         "mailer",
         kOldPassword,
         1,
         std::string(150, 'h'),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EmailServer reset = stored_;
        // Writes back every field, the stored password text included, so that no case depends on
        // what the one before it changed.
        fdb::save(reset);
        auto r = call(c.method, "/api/system/emails/server/1/", c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EmailServer now = row();
        EXPECT_EQ(now.userName, c.userName);
        EXPECT_EQ(now.clearpassword(), c.clear);
        EXPECT_EQ(now.requiresTLS, c.requiresTLS);
        EXPECT_EQ(now.host, c.host);
        EXPECT_EQ(now.password == stored_.password, c.same_password_text);
        // In the anonymous case both texts are empty and therefore equal, so the comparison is
        // left out there.
        if (!c.clear.empty()) {
            EXPECT_NE(now.password, c.clear);  // vault text, not the clear
        }
        json answer = json::parse(r.body);
        ASSERT_TRUE(answer.is_object());
        EXPECT_EQ(answer["host"], now.host);
        // The row holds the flag as an integer and the answer as a JSON boolean, hence the
        // conversion before comparing.
        EXPECT_EQ(answer["requiresTLS"], now.requiresTLS != 0);
        expect_no_password(r.body, "New-Pass-2");
        expect_no_password(r.body, kOldPassword);
    }
}

// No row has id 7. GET still answers 200 with a list holding the one row, while PUT and PATCH look
// the id up and answer 404. A successful write, by contrast, answers with a single object.
TEST_P(EmailServerApi, GetAnswersEveryRowWhateverTheIdAndWritesNeedTheRow) {
    auto r = call("GET", "/api/system/emails/server/7/");
    ASSERT_EQ(r.status, 200) << r.body;
    json rows = json::parse(r.body);
    ASSERT_TRUE(rows.is_array());
    ASSERT_EQ(rows.size(), 1u);
    // Members in the serializer's order.
    std::vector<std::string> keys;
    // Plain nlohmann::json sorts its members by name, which would put "fromAddress" first;
    // ordered_json keeps the order in which they were sent.
    const auto ordered = nlohmann::ordered_json::parse(r.body);
    for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"host", "userName", "fromAddress", "requiresTLS",
                                              "urlBackToServer"}));
    EXPECT_EQ(rows[0]["host"], "mail.example.test:587");
    EXPECT_EQ(rows[0]["requiresTLS"], true);
    expect_no_password(r.body, kOldPassword);

    // The body is valid, so the 404 can come only from the id and not from a refused field.
    EXPECT_EQ(call("PUT", "/api/system/emails/server/7/", kFullBody).status, 404);
    EXPECT_EQ(call("PATCH", "/api/system/emails/server/7/", {{"host", "x"}}).status, 404);
    EXPECT_EQ(row().host, "mail.example.test:587");
}

TEST_P(EmailServerApi, OnlyRootAdministratorsGetIn) {
    for (const char* method : {"GET", "PUT", "PATCH"}) {
        SCOPED_TRACE(method);
        // The body would pass validation, so the refusal is about the user. "admin" proves that
        // being a superuser is not enough.
        EXPECT_EQ(call(method, "/api/system/emails/server/1/", kFullBody, "admin").status, 403);
        // call() adds an Authorization header to every request, so the request without credentials
        // needs its own client. It is answered with 403, not 401.
        http::testing::Client c("127.0.0.1", server_->port());
        EXPECT_EQ(c.request(method, "/api/system/emails/server/1/", kFullBody.dump(),
                            "application/json", {})
                      .status,
                  403);
    }
    EXPECT_EQ(row().host, "mail.example.test:587");
    EXPECT_EQ(row().userName, "mailer");
}

// Every refusal is a 400 whose body maps the field to a list with exactly one text, and the row
// keeps its host, user name and password.
TEST_P(EmailServerApi, RefusalsNameTheirFieldAndChangeNothing) {
    struct Case {
        const char* method;
        json body;
        const char* field;
        const char* text;
    };
    // The length cases sit just past the limit: 151 characters are refused here, while the update
    // test stores a host of 150.
    const std::vector<Case> cases{
        {"PUT", with(kFullBody, {{"fromAddress", "not an address"}}), "fromAddress",
         "Enter a valid email address."},
        {"PATCH",
         {{"userName", std::string(151, 'u')}},
         "userName",
         "Ensure this field has no more than 150 characters."},
        {"PATCH",
         {{"urlBackToServer", std::string(151, 'u')}},
         "urlBackToServer",
         "Ensure this field has no more than 150 characters."},
        {"PATCH",
         {{"host", std::string(200, 'h')}},
         "host",
         "Ensure this field has no more than 150 characters."},
        {"PATCH",
         {{"urlBackToServer", "ktr.example.test"}},
         "urlBackToServer",
         "Enter a valid URL."},
        {"PUT",
         [] {
             // kFullBody is const and shared, so the required member is taken out of a copy.
             json b = kFullBody;
             b.erase("host");
             return b;
         }(),
         "host", "This field is required."},
        {"PUT",
         [] {
             json b = kFullBody;
             b.erase("requiresTLS");
             return b;
         }(),
         "requiresTLS", "This field is required."},
        {"PATCH", {{"requiresTLS", "maybe"}}, "requiresTLS", "Must be a valid boolean."},
        {"PATCH",
         {{"new_password", 12}, {"anonymous", true}},
         "new_password",
         "Not a valid string."},
    };
    for (const auto& c : cases) {
        // Some bodies carry texts of 150 characters and more; the cut keeps the failure messages
        // readable.
        SCOPED_TRACE(c.body.dump().substr(0, 80));
        auto r = call(c.method, "/api/system/emails/server/1/", c.body);
        ASSERT_EQ(r.status, 400) << r.body;
        json errors = json::parse(r.body);
        ASSERT_TRUE(errors.contains(c.field)) << r.body;
        EXPECT_EQ(errors[c.field], json::array({c.text}));
        EmailServer now = row();
        EXPECT_EQ(now.host, stored_.host);
        EXPECT_EQ(now.userName, stored_.userName);
        // Matters most for the last case: "anonymous" true would clear the login by itself, but
        // the refused new_password beside it must stop the whole update.
        EXPECT_EQ(now.password, stored_.password);
    }
}

TEST_P(EmailServerApi, SavesPassThePreSaveSignalWhileTheStoredRowIsTheOldOne) {
    std::vector<std::pair<std::string, std::string>> seen;  // (stored host, new host)
    // The handler reads the row through the database while the save is under way and so records
    // the old host next to the new one. It holds references to this test's locals.
    int id = fdb::connect_pre_save<EmailServer>(
        [&](const EmailServer& next) { seen.emplace_back(row().host, next.host); });
    auto r = call("PATCH", "/api/system/emails/server/1/", {{"host", "relay.example.test"}});
    // Disconnected before the first ASSERT. A failing ASSERT leaves the function, and a handler
    // still connected would then refer to destroyed locals.
    EmailServer::meta().signals.pre_save.disconnect(id);
    ASSERT_EQ(r.status, 200) << r.body;
    // One PATCH has to raise the signal exactly once.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].first, "mail.example.test:587");
    EXPECT_EQ(seen[0].second, "relay.example.test");
}

INSTANTIATE_TEST_SUITE_P(Engines, EmailServerApi, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

}  // namespace
}  // namespace kestrane::zqemail
