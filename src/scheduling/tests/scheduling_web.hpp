// A running web service with the organization's logins, the scheduling test pages and the REST
// endpoint "schedules", over a database with two groups, their recorders and users.
#pragma once

#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <sstream>

#include "organization/app.hpp"
#include "organization/setup.hpp"
#include "organization/tree.hpp"
#include "scheduling/tests/scheduling_fixture.hpp"
#include "scheduling/tests/scheduling_site.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::scheduling::testing {

namespace ht = kestrane::framework::http::testing;

// Joins the pairs in the order given. {"a","1"} and {"b","x&y"} give "a=1&b=x%26y": the encoding
// keeps a "&" inside a value from starting a new field. An empty list gives an empty body.
inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

inline std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    // Closing writes out the last incomplete group with its padding, so it must come before
    // out.str(). "ab:c" is four bytes and ends as "YWI6Yw==".
    enc.close();
    return "Basic " + out.str();
}

// The users differ in one right at a time. full and super are both superusers in north, but only
// full has a Full Admin membership; plain is in north without the superuser flag; root is a
// superuser in the root group. n1 belongs to north and s1 to south, so s1 stands for what the
// north users must not see.
class SchedulingWebTest : public SchedulingDbTest {
  protected:
    void SetUp() override {
        SchedulingDbTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be checked again
        // here before the database is used.
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("scheduling-web");
        north.name = "north";
        // The insert must come before north.id is used for users, membership and recorder.
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        south.name = "south";
        organization::insert_group(south, organization::ROOT_GROUP_ID);
        root = make_user("root", organization::ROOT_GROUP_ID, true);
        full = make_user("full", north.id, true);
        organization::Membership m;
        m.user_id = full.id;
        m.group_id = north.id;
        m.userRole_id = organization::UserRoles::FullAdmin;
        fdb::save(m);
        super = make_user("super", north.id, true);
        plain = make_user("plain", north.id, false);
        n1 = server("n1", north.id);
        s1 = server("s1", south.id);
        declare_site_scopes();

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so parallel runs do not collide; client() asks
        // the server for the number.
        o.http_port = 0;
        o.template_dirs = {KN_TEST_TEMPLATE_DIR, KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // Points the service at the fixture's own database, so rows saved by a test are visible to
        // requests and the other way round.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Does not own the authenticator, which belongs to server_. Nothing may use it once
        // TearDown has reset server_.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // api() sends Basic credentials over plain HTTP, which this setting admits.
        api_.settings().basic_over_http = true;
        web_->install(server_->app(), auth, {.shared_api = &api_});
        register_scheduled_action_endpoint(api_, "schedules",
                                           std::make_shared<ScheduledActionViewSet>(), "schedules");
        install_config_save_pages(server_->app());
        install_enhanced_auth_pages(server_->app());
        // Comes after the endpoint is registered, and before the server starts to take requests.
        api_.install(server_->app().router());
        server_->start();
    }
    void TearDown() override {
        // server_ is null when SetUp was skipped. The service stops before the base class takes
        // down the database it works on, and the scopes are reset because they are shared by the
        // whole process.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        SchedulingDbTest::TearDown();
    }

    EnterpriseUser make_user(const std::string& name, std::int64_t group, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        // "full" gets the first name "Ffull", which the detail page test looks for.
        u.first_name = "F" + name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    // The login page is fetched first for its CSRF token, and the same client posts the form so
    // that its cookies match. A failed login is recorded as a test failure, but the client is
    // still returned.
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
    // A POST carrying the session's CSRF token.
    ht::ClientResponse post_form(ht::Client& c, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> fields = {}) {
        // Any page with a form would do for the token. messages() reads this same page, so a
        // message still pending from an earlier request may appear in this response; read it
        // before the next post_form.
        auto page = c.get("/accounts/password_change/");
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        return c.post(path, form_body(fields));
    }
    ht::ClientResponse api(const std::string& method, const std::string& path,
                           const std::string& user) {
        // A new client for each call carries no session cookie, so the Basic header alone decides
        // who the user is.
        auto c = client();
        return c.request(method, path, "", "", {{"Authorization", basic(user, kPassword)}});
    }
    // The messages the next page shows.
    std::string messages(ht::Client& c) { return c.get("/accounts/password_change/").body; }

    static constexpr const char* kPassword = "Group#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup north, south;
    EnterpriseUser root, full, super, plain;
    Server n1, s1;
};

}  // namespace kestrane::scheduling::testing
