// A running web service with the organization's logins and the gateway pages, over a database
// with the server tables, two groups with a recorder each, a superuser and a plain user, and the
// gateway password keys set. Every log line of the site is kept for the test to read.
#pragma once

#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <cstdlib>
#include <sstream>

#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "organization/visibility.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "webservice/app.hpp"
#include "webservice/models.hpp"
#include "webservice/views.hpp"

namespace kestrane::webservice::testing {

namespace fdb = kestrane::framework::db;
namespace ht = kestrane::framework::http::testing;
using fdb::Value;

// Starts a whole web server inside the test process and talks to it over HTTP, while the test
// writes and reads the same database directly through the models. form_body joins percent-encoded
// pairs with "&", so a value holding "&" or "=" stays one field. SetUp seeds rows, installs the
// logins and the gateway pages, and starts the server last. A test then adds gateways and servers,
// gets a client from logged_in() and sends forms with post_form(). Environment keys and the
// visibility rule are process-wide, so TearDown takes both back.
inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

class WebservicePagesTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "Gateway-Pass-K1", 1);
        ::setenv("_KN_SECRET_ADMIN_PASSWORD_KEY", "Gateway-Admin-1", 1);
        // The base opens the database and may skip the test; returning then leaves server_ null,
        // which TearDown checks.
        ServerDbTest::SetUp();
        if (IsSkipped()) return;
        schedule::run_initial_data(nullptr);
        // Creates the status rows that gateway() refers to by id.
        run_initial_data(nullptr);
        north.name = "north";
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        south.name = "south";
        organization::insert_group(south, organization::ROOT_GROUP_ID);
        // Both users sit in the root group and so see both branches; they differ only in the
        // superuser flag.
        root = make_user("root", organization::ROOT_GROUP_ID, true);
        plain = make_user("plain", organization::ROOT_GROUP_ID, false);

        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        logger_ = std::make_shared<spdlog::logger>("webservice-pages", sink);
        // Trace level lets every line through, so a search of the log for a secret misses nothing
        // the site logged.
        logger_->set_level(spdlog::level::trace);
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port; client() asks the server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // An empty owner with a plain pointer makes a shared_ptr that never deletes: the
        // authenticator stays the server's.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        logins_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        logins_->install(server_->app(), auth, {.shared_api = &api_});
        pages_ = std::make_unique<framework::AppSite>(app(), logger_);
        pages_->install(server_->app(), auth, {.shared_api = &api_});
        framework::scope::declare(server::Server::meta(), organization::visible_rows());
        server_->start();
    }
    void TearDown() override {
        // The server stops before the base takes its database away.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        ::unsetenv("_KN_SECRET_SERVER_PASSWORD_KEY");
        ::unsetenv("_KN_SECRET_ADMIN_PASSWORD_KEY");
        ServerDbTest::TearDown();
    }

    // Every user gets kPassword, so logged_in() needs just the name.
    organization::EnterpriseUser make_user(const std::string& name, std::int64_t group,
                                           bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // All gateways share the user "viewer", so two of them with one address collide. Empty
    // administrator arguments leave those fields unset.
    Webservice gateway(const std::string& address, std::int64_t status = 1,
                       const std::string& admin_user = "", const std::string& admin_pass = "") {
        Webservice w;
        w.address = address;
        w.username = "viewer";
        w.set_clearpassword("server-secret");
        if (!admin_user.empty()) w.adminUsername = admin_user;
        if (!admin_pass.empty()) w.set_clearadminpassword(admin_pass);
        w.webserviceStatus_id = status;
        fdb::save(w);
        return w;
    }
    // Platform and version rows are reused by name, but each call adds a link. The order of calls
    // matters, as the list shows a gateway's first link.
    void link_version(const Webservice& w, const std::string& name, const std::string& platform) {
        auto [p, made] = fdb::get_or_create<versioning::Platform>({{"name", Value(platform)}});
        (void)made;
        auto [v, fresh] = fdb::get_or_create<versioning::ProductVersion>(
            {{"name", Value(name)},
             {"platform", Value(p.id)},
             {"product", Value(versioning::ZQ_WEB)}});
        (void)fresh;
        WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    }
    server::Server server_of(const std::string& name, std::int64_t group, const Webservice& w) {
        auto s = server(name, group);
        s.webservice_id = w.id;
        s.save();
        return s;
    }
    Webservice reread(const Webservice& w) {
        return fdb::QuerySet<Webservice>().get("id", Value(w.id));
    }

    // Each client has a session of its own, not logged in. The port exists only once the server
    // has started.
    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    ht::Client logged_in(const std::string& name) {
        auto c = client();
        // The login form needs the token of a page fetched by the same client.
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", kPassword},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        // A failed login shows the form again with 200 instead of redirecting.
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // A POST of `fields` to `path` with the CSRF token of the page at `path`.
    ht::ClientResponse post_form(ht::Client& c, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> fields) {
        auto page = c.get(path);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        return c.post(path, form_body(fields));
    }
    std::string log_text() {
        // Flushed first, so lines still held by the sink are in the text.
        logger_->flush();
        return log_.str();
    }

    static constexpr const char* kPassword = "Group#Pass1";
    std::ostringstream log_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> logins_, pages_;
    framework::rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup north, south;
    organization::EnterpriseUser root, plain;
};

}  // namespace kestrane::webservice::testing
