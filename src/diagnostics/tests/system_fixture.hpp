// The administrative-event fixture's database with the audit log's tables on top, served over
// loopback HTTP by a REST router that the test fills, with three users: "root" (a root
// administrator), "admin" (an administrator below the top of the group tree) and "user".
#pragma once

#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <sstream>

#include "auditlogger/models.hpp"
#include "capture_fixture.hpp"
#include "domain/models.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "server/dynamicdns/hostnames.hpp"
#include "test_support.hpp"

namespace kestrane::diagnostics::testing {

namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace fdb = kestrane::framework::db;
using json = nlohmann::json;

// Three fixed users sharing one password. The flags after the name set them apart: root has both,
// admin only the first, user neither.
class TestUsers : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        if (p != "secret") return std::nullopt;
        return get_user(u);
    }
    // Looks up by name, not by the number stored in the user: "root" is found, "1" is not.
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "root") return http::AuthUser{"1", "root", true, true, true, {}, {}};
        if (id == "admin") return http::AuthUser{"2", "admin", true, false, true, {}, {}};
        if (id == "user") return http::AuthUser{"3", "user", false, false, true, {}, {}};
        return std::nullopt;
    }
};

// Builds the Authorization header for one of the users of TestUsers, with their common password.
inline std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":secret";
    // Base64 turns three bytes at a time into text. Of the 11 bytes of "user:secret" the last two
    // are held back until close() writes them with their padding, so str() must come after it.
    enc.close();
    return "Basic " + out.str();
}

// Starts a complete server for each test. A derived class supplies register_routes and then talks
// to the server through call() and get_json().
class SystemApiTest : public admin_events::testing::CaptureDbTest {
  protected:
    void SetUp() override {
        CaptureDbTest::SetUp();
        // Without a database from the base class no server is built, so TearDown has to check
        // server_ before stopping it.
        if (!tdb_) return;
        auto engine =
            std::make_shared<framework::templates::Engine>(framework::templates::EngineOptions{});
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<TestUsers>());
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
        router_ = std::make_unique<rest::ApiRouter>("api/");
        // The router gets the same authenticator as the middleware, so both know the same users.
        router_->settings().authenticator = auth;
        // The server here has no TLS, so basic credentials must be accepted over plain HTTP.
        router_->settings().basic_over_http = true;
        router_->settings().logger = http::testing::quiet_logger();
        // An unexpected failure is a fault of the code under test: show what it was.
        router_->settings().on_exception = [](const std::string& context) {
            // Rethrows the exception being handled to get at its message, so this callback may
            // only run while one is in flight. Otherwise throw would end the program.
            try {
                throw;
            } catch (const std::exception& e) {
                ADD_FAILURE() << context << ": " << e.what();
            }
        };
        // The derived override is reached because SetUp runs after construction. Routes are
        // registered, then installed, and only then does the server accept requests.
        register_routes(*router_);
        router_->install(app_->router());
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    // The server goes first, so no request is running while the scope and the database below it
    // are taken down.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        CaptureDbTest::TearDown();
    }
    void register_schema() override {
        CaptureDbTest::register_schema();
        auditlogger::register_models();
        auditlogger::add_migrations(registry_);
        domain::register_models();
        domain::add_migrations(registry_);
        server::dynamicdns::Site::meta();
    }
    // The key differs from the base fixture's because this schema has more tables.
    std::string schema_key() override { return CaptureDbTest::schema_key() + " auditlog domain"; }
    // The base schema comes first, then the migrations added in register_schema, and the settings
    // last, once their tables exist.
    void build_schema() override {
        CaptureDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        zqKestrane::SettingsManager(http::testing::quiet_logger()).initialize_settings();
    }
    // The routes under test.
    virtual void register_routes(rest::ApiRouter& router) = 0;

    // A null body sends neither content nor content type, whereas an empty object is sent as "{}".
    // An empty name leaves out the Authorization header.
    http::testing::ClientResponse call(const std::string& method, const std::string& path,
                                       const json& body = nullptr,
                                       const std::string& who = "root") {
        http::testing::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        return c.request(method, path, text, text.empty() ? "" : "application/json", headers);
    }
    // A wrong status is recorded as a failure, but the body is still parsed, so a body that is not
    // JSON throws as well.
    json get_json(const std::string& path, const std::string& who = "root") {
        auto r = call("GET", path, nullptr, who);
        EXPECT_EQ(r.status, 200) << path << ": " << r.body;
        return json::parse(r.body);
    }

    // Members are destroyed in reverse order, so the server goes before the router and the
    // application it serves.
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
};

}  // namespace kestrane::diagnostics::testing
