// REST routes served over loopback HTTP on the camera fixture's database: Basic credentials by
// user name alone, JSON answers read back. For the API tests of the camera module and of the
// modules above it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "camera/tests/camera_fixture.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "test_support.hpp"

namespace kestrane::camera::testing {

class ApiLoopbackTest : public CameraDbTest {
  protected:
    // Starts a server with the routes `register_routes` adds to a fresh API router, behind
    // `extra` (outermost first) when given.
    void serve(const std::function<void(rest::ApiRouter&)>& register_routes,
               const std::vector<http::Middleware>& extra = {}) {
        namespace ht = kestrane::framework::http::testing;
        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(app_options_, ht::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<NamedAccounts>());
        app_->use(http::exception_middleware(ht::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
        for (const auto& m : extra) app_->use(m);
        router_ = std::make_unique<rest::ApiRouter>("api/");
        router_->settings().authenticator = auth;
        router_->settings().basic_over_http = true;
        router_->settings().logger = ht::quiet_logger();
        register_routes(*router_);
        router_->install(app_->router());
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        CameraDbTest::TearDown();
    }

    struct Answer {
        int status;
        std::string text;
        nlohmann::ordered_json body;                 // null when the body is no JSON
        std::map<std::string, std::string> headers;  // lower-case names
    };
    // One request as `who` (empty: anonymous) to "/api/<path>".
    Answer send(const std::string& method, const std::string& path, const std::string& who,
                const nlohmann::ordered_json& body = nullptr) {
        namespace ht = kestrane::framework::http::testing;
        ht::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers = request_headers_;
        if (!who.empty()) headers["Authorization"] = basic(who);
        auto r = c.request(method, "/api/" + path, text, text.empty() ? "" : "application/json",
                           headers);
        auto parsed = nlohmann::ordered_json::parse(r.body, nullptr, false);
        return {r.status, r.body, parsed.is_discarded() ? nlohmann::ordered_json() : parsed,
                r.headers};
    }
    Answer get(const std::string& path, const std::string& who = "root") {
        return send("GET", path, who);
    }

    static std::string basic(const std::string& user) {
        std::ostringstream out;
        Poco::Base64Encoder enc(out);
        enc << user << ":pw";
        enc.close();
        return "Basic " + out.str();
    }

    // The application's options (allowed hosts) and headers every request carries (a Host of
    // the test's choice); set them before serve().
    http::AppOptions app_options_;
    std::map<std::string, std::string> request_headers_;
    kestrane::framework::http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
};

}  // namespace kestrane::camera::testing
