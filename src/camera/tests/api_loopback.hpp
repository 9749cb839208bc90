// A REST API served over loopback HTTP for tests: an application with the exception and
// authentication middleware, users logged in by name with Basic credentials (NamedAccounts), the
// routes a module registers, and a client that sends JSON and reads the answer.
#pragma once

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "camera/tests/camera_fixture.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/rest/router.hpp"
#include "test_support.hpp"

namespace kestrane::camera::testing {

namespace ht = kestrane::framework::http::testing;

inline std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":pw";
    enc.close();
    return "Basic " + out.str();
}

class ApiLoopback {
  public:
    using ojson = nlohmann::ordered_json;
    struct Answer {
        int status;
        std::string text;
        ojson body;  // null when the body is no JSON
    };

    // Serves the routes `register_routes` adds below "api/" and starts listening.
    explicit ApiLoopback(const std::function<void(rest::ApiRouter&)>& register_routes) {
        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(http::AppOptions{}, ht::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<NamedAccounts>());
        app_->use(http::exception_middleware(ht::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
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
    ~ApiLoopback() {
        if (server_) server_->stop();
    }
    ApiLoopback(const ApiLoopback&) = delete;
    ApiLoopback& operator=(const ApiLoopback&) = delete;

    // `method` "api/<path>" as `who` (empty: anonymous) with `body` as JSON (null: none).
    Answer send(const std::string& method, const std::string& path, const std::string& who,
                const ojson& body = nullptr) {
        ht::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        auto r = c.request(method, "/api/" + path, text, text.empty() ? "" : "application/json",
                           headers);
        ojson parsed = ojson::parse(r.body, nullptr, false);
        return {r.status, r.body, parsed.is_discarded() ? ojson() : parsed};
    }

    const rest::ApiRouter& router() const { return *router_; }

  private:
    ht::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
};

}  // namespace kestrane::camera::testing
