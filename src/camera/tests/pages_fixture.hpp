// A running web service with the organization's logins and the camera pages over the camera
// fixture's database: two groups with a recorder and cameras each and an administrator of each
// group. Requests are made as a browser makes them, with the session and CSRF cookies.
#pragma once

#include <gmock/gmock.h>

#include "camera/tests/camera_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/tests/test_support.hpp"
#include "inspection/app.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::camera::testing {

namespace ht = kestrane::framework::http::testing;
using json = nlohmann::json;

inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

class CameraPagesTest : public CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        logger_ = ht::quiet_logger("camera-pages");
        branch = group("Branch");
        elsewhere = group("Elsewhere");
        viewer = account("viewer", branch.id, "Vera", "Viewer");
        outsider = account("outsider", elsewhere.id, "Otto", "Outsider");
        recorder = server("rec-branch", branch.id);
        cam = slugged(camera(recorder, 7, "Gate"), "cam-1");
        far = slugged(camera(server("rec-far", elsewhere.id), 1, "Far"), "cam-far");

        framework::scope::reset_for_tests();
        organization::declare_scopes();
        declare_scopes();
        inspection::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // A zone with daylight saving: the chart's hours move with it.
        o.time_zone = "America/New_York";
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        logins_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        logins_->install(server_->app(), auth, {.shared_api = &api_});
        pages_ = std::make_unique<framework::AppSite>(app(), logger_);
        pages_->install(server_->app(), auth, {.shared_api = &api_});
        // The dashboard the actions fall back to, as the messages it shows.
        server_->app().router().add(
            "dashboard/",
            [](http::Request& r) { return http::Response::json(http::consume_messages(r)); },
            "dashboard");
        server_->start();
    }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        CameraDbTest::TearDown();
    }

    organization::EnterpriseUser account(const std::string& name, std::int64_t group_id,
                                         const std::string& first, const std::string& last) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.first_name = first;
        u.last_name = last;
        u.group_id = group_id;
        // Administrators of their group: each sees the recorders and cameras below it.
        u.is_superuser = true;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    Camera slugged(Camera c, const std::string& slug) {
        c.slug = slug;
        c.save();
        return c;
    }

    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    ht::Client logged_in(const std::string& name) {
        auto c = client();
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", kPassword},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // A POST of `fields` with the session's CSRF token, as the pages' forms send it.
    static ht::ClientResponse post(ht::Client& c, const std::string& path,
                                   std::vector<std::pair<std::string, std::string>> fields,
                                   std::map<std::string, std::string> headers = {}) {
        fields.emplace_back("csrfmiddlewaretoken", c.cookies()["csrftoken"]);
        return c.request("POST", path, form_body(fields), "application/x-www-form-urlencoded",
                         std::move(headers));
    }

    static constexpr const char* kPassword = "Cam#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> logins_, pages_;
    rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup branch, elsewhere;
    organization::EnterpriseUser viewer, outsider;
    server::Server recorder;
    Camera cam, far;
};

}  // namespace kestrane::camera::testing
