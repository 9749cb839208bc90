// The system records served over loopback HTTP by the organization's logins and the catalogue,
// scheduling and options pages and API, over the catalogue fixture of the version pages (users
// "root", "branch-admin" and "plain").
#pragma once

#include <gmock/gmock.h>

#include "framework/http/request.hpp"
#include "options/app.hpp"
#include "options/banners.hpp"
#include "options/scheduling.hpp"
#include "scheduling/app.hpp"
#include "versions_fixture.hpp"

namespace kestrane::options::testing {

using json = nlohmann::ordered_json;
using versioning::testing::basic;
namespace ht = framework::http::testing;
namespace fdb = framework::db;
using fdb::Value;

// Each test runs its own web server on loopback over the database of the version fixture, with the
// four applications' pages and one API router they share. SetUp wires everything before the server
// starts, and TearDown stops it before the base fixture is torn down. call() and get() sign in
// with Basic credentials per request; logged_in() and post_form() work through the pages, where a
// form needs the CSRF token of a page fetched earlier by the same client.
class SystemApi : public versioning::testing::VersionsTest {
  protected:
    void SetUp() override {
        VersionsTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so this one has to
        // return too. server_ then stays null, which TearDown allows for.
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("system-api");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so runs side by side do not collide; clients
        // ask http_port() for the real one.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The aliasing constructor over an empty shared_ptr gives a pointer that owns nothing. The
        // authenticator belongs to server_, so the copies held by the sites and by api_ must not
        // be used once server_ is gone.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        api_.settings().basic_over_http = true;
        // Declared scopes are process-wide, so whatever an earlier test left is cleared before the
        // applications are installed.
        framework::scope::reset_for_tests();
        for (framework::App a :
             {organization::app(), versioning::app(), scheduling::app(), options::app()}) {
            sites_.push_back(std::make_unique<framework::AppSite>(std::move(a), logger_));
            sites_.back()->install(server_->app(), auth, {.shared_api = &api_});
        }
        // Installed after the loop, when each application has been handed api_ to add its
        // resources.
        api_.install(server_->app().router());
        // Where pages go back to by default.
        server_->app().router().add(
            "dashboard/",
            [](framework::http::Request&) { return framework::http::Response::text("dashboard"); },
            "dashboard");
        server_->start();
    }
    void TearDown() override {
        // Stopped first, so that no request is being served while the scopes are cleared and the
        // base fixture goes down.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        VersionsTest::TearDown();
    }

    // An empty `who` sends no Authorization header, which makes the request anonymous. Each call
    // uses a new client, so no cookie carries over from one call to the next.
    ht::ClientResponse call(const std::string& method, const std::string& path,
                            const std::string& who = "root", const std::string& body = "") {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        return c.request(method, path, body, body.empty() ? "" : "application/json", headers);
    }
    json get(const std::string& path, const std::string& who = "root") {
        auto r = call("GET", path, who);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        // With exceptions off, a body that is not JSON gives a discarded value instead of
        // throwing. The status check above does not stop the test either, so both failures show up
        // in the caller's checks.
        return json::parse(r.body, nullptr, false);
    }
    template <class T>
    std::string slug_of(std::int64_t id) {
        return fdb::objects<T>().get("id", Value(id)).slug;
    }
    BannerNotification banner(const std::string& text, std::int64_t priority) {
        BannerNotification b;
        b.data = text;
        b.priority_id = priority;
        fdb::save(b);
        return b;
    }
    schedule::ScheduledAction self_update(const versioning::ProductVersion& v,
                                          const std::string& when, bool removed = false) {
        schedule::ScheduledAction a;
        a.scheduledTime = fdb::parse_datetime(when);
        a.updateType_id = schedule::UpdateTypes::KTRVersionUpdate;
        a.username = "root";
        a.additionalData = "notes " + when;
        if (removed) a.removalDate = fdb::now();
        // Saved before the self-update row, which refers to the action by the id this save fills
        // in.
        fdb::save(a);
        ScheduledSelfUpdate u;
        u.scheduledAction_id = a.id;
        u.version_id = v.id;
        // Copied from the action instead of reading the clock again, so both rows carry the same
        // removal time.
        if (removed) u.removalDate = a.removalDate;
        fdb::save(u);
        return a;
    }

    // A client signed in as `name` through the login page.
    ht::Client logged_in(const std::string& name) {
        ht::Client c("127.0.0.1", *server_->http_port());
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", versioning::testing::kLogin},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        // A successful login answers with a redirect; otherwise the start of the page is printed
        // and the client is still returned, not signed in.
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // Keeps the order of the fields and repeated names, which a map would lose. For example {"a",
    // "1"}, {"b", "x&y"} becomes a=1&b=x%26y.
    static std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
        std::string out;
        for (auto& [k, v] : fields)
            out += (out.empty() ? "" : "&") + framework::http::percent_encode(k) + "=" +
                   framework::http::percent_encode(v);
        return out;
    }
    // Posts `fields` to `path` with the CSRF token of the page at `token_page` (the path itself
    // by default).
    ht::ClientResponse post_form(ht::Client& c, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> fields = {},
                                 const std::map<std::string, std::string>& headers = {},
                                 const std::string& token_page = "") {
        // A path that shows no form of its own needs `token_page`, since the token is read from
        // the fetched page.
        auto page = c.get(token_page.empty() ? path : token_page);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        return c.post(path, form_body(fields), "application/x-www-form-urlencoded", headers);
    }

    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::vector<std::unique_ptr<framework::AppSite>> sites_;
    framework::rest::ApiRouter api_{"api/"};
};

}  // namespace kestrane::options::testing
