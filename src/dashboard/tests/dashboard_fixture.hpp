// A running web service with the organization's logins and the dashboard over the camera
// fixture's database: a group tree (root, branch with a child, elsewhere), a root
// administrator, a branch administrator and one of elsewhere, and helpers to add recorders,
// cameras, events and alerts. Builders are also called in memory, as a request of one user.
#pragma once

#include <gmock/gmock.h>

#include "camera/tests/camera_fixture.hpp"
#include "dashboard/app.hpp"
#include "dashboard/contexts.hpp"
#include "event/tags.hpp"
#include "framework/app/app.hpp"
#include "framework/http/tests/test_support.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "qlf/launch.hpp"
#include "server/api.hpp"
#include "server/configs.hpp"
#include "server/events_web.hpp"
#include "webserver/web_server.hpp"
#include "webservice/visibility.hpp"

namespace kestrane::dashboard::testing {

namespace ht = kestrane::framework::http::testing;
namespace fdb = kestrane::framework::db;
namespace rest = kestrane::framework::rest;
using fdb::Value;
using nlohmann::json;

// Key and value are both percent-encoded, so a character with a meaning of its own in a form
// cannot split a field: kPassword's "Dash#Pass1" goes out as "Dash%23Pass1". The separator depends
// on `out` being empty, which holds for the first pair alone because each pair adds at least "=".
// No fields give an empty body.
inline std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// SetUp builds the groups, accounts and running service that the helpers below rely on, so they
// are for use inside a test body. Rows go straight to the test database, and the service reads
// that same database, so a saved row shows up over HTTP without further steps.
class DashboardTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        // A skipped engine or a missing database leaves server_ null, which is why TearDown tests
        // it before stopping.
        if (IsSkipped() || !tdb_) return;
        logger_ = ht::quiet_logger("dashboard");
        branch = group("Branch");
        leaf = group("Leaf", branch.id);
        elsewhere = group("Elsewhere");
        root_admin = account("rootadmin", organization::ROOT_GROUP_ID);
        viewer = account("viewer", branch.id);
        outsider = account("outsider", elsewhere.id);
        // Statuses are picked by their flags, not by name, and the first match of each kind stays
        // because 0 means "not found yet". The kinds exclude each other in the order error,
        // warning, detached: a row flagged both as error and as warning can become error_status
        // but not warning_status.
        for (const auto& s : fdb::objects<server::ServerStatus>().all()) {
            if (s.isError && !error_status) error_status = s.id;
            if (!s.isError && s.isWarning && !warning_status) warning_status = s.id;
            if (!s.isError && !s.isWarning && s.isDetached && !detached_status)
                detached_status = s.id;
            if (!s.isError && !s.isWarning && !s.isDetached && !healthy_status)
                healthy_status = s.id;
        }
        // The camera tests need just these two kinds from the existing rows; a test that needs
        // others saves its own statuses.
        for (const auto& s : fdb::objects<camera::CameraStatus>().all()) {
            if (s.isError && !camera_error_status) camera_error_status = s.id;
            if (!s.isError && !s.isWarning && !s.isDetached && !camera_healthy_status)
                camera_healthy_status = s.id;
        }

        // Scope declarations are not held by the fixture, so what an earlier test declared is
        // dropped before this site declares its own. TearDown drops them again for whichever test
        // runs next.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        server::declare_event_scopes();
        server::declare_api_scopes();
        camera::declare_scopes();
        webservice::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the operating system choose a free port, so test runs side by side do not
        // collide. client() asks the server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The service reaches the test's database through a URL of the engine's name and the
        // connection string, joined by "://".
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        event::add_tag_libraries(server_->app().engine());
        // This pointer shares no ownership: it is built on an empty owner and merely points at the
        // authenticator inside server_. It must therefore not be used after server_ is gone.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        logins_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Both sites are installed with the same router, api_, so the fixture holds it as a member
        // beside them.
        logins_->install(server_->app(), auth, {.shared_api = &api_});
        pages_ = std::make_unique<framework::AppSite>(app(), logger_);
        pages_->install(server_->app(), auth, {.shared_api = &api_});
        // The dashboard's launch link leads to the desktop client's launch pages.
        qlf::install_launch_pages(server_->app());
        // The hook runs after the standard pages and before start(). An override may already use
        // server_, but the groups and accounts exist by then too.
        add_pages(server_->app());
        server_->start();
    }
    // Further pages of a test's site, added before it serves.
    virtual void add_pages(http::Application&) {}
    // The service is stopped and destroyed before the base class tears down, since it works on the
    // base class's database.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        CameraDbTest::TearDown();
    }

    // The other fields are derived from the name: "viewer" gets the slug "viewer-slug", the first
    // name "Fviewer" and the last name "Lviewer". The returned copy carries the id of the saved
    // row.
    organization::EnterpriseUser account(const std::string& name, std::int64_t group_id) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.first_name = "F" + name;
        u.last_name = "L" + name;
        u.group_id = group_id;
        // Administrators of their group: each sees the recorders and cameras below it.
        u.is_superuser = true;
        // The password is set before the save so that it is stored with the row. It is the same
        // one for every account made here, which lets logged_in() work from the name alone.
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // A status of 0 means that none was asked for and gives a healthy recorder. The base fixture's
    // server() makes the recorder, and the second save stores the status.
    server::Server recorder(const std::string& name, std::int64_t group_id,
                            std::int64_t status = 0) {
        server::Server s = server(name, group_id);
        s.serverStatus_id = status ? status : healthy_status;
        s.save();
        return s;
    }
    // Removal only dates the row. Cameras, events and alerts that refer to the recorder stay in
    // the database, so tests can check that the tables leave them out.
    void remove(server::Server& s) {
        s.removalDate = fdb::now();
        s.save();
    }
    // The defaults give an open, unacknowledged event that started five minutes ago. Tests pass
    // different `minutes_ago` values where the order of the rows matters.
    server::ServerEvent server_event(const server::Server& s, std::int64_t type, int count = 1,
                                     bool ended = false, bool acked = false, int minutes_ago = 5) {
        server::ServerEvent e;
        e.server_id = s.id;
        e.serverEventType_id = type;
        e.countInDuration = count;
        e.startTime = fdb::now() - std::chrono::minutes(minutes_ago);
        if (ended) e.endTime = fdb::now();
        if (acked) {
            e.ackTime = fdb::now();
            // The acknowledging user is fixed to the root administrator, whoever the event's
            // alerts belong to.
            e.ackUser_id = root_admin.id;
        }
        e.save();
        return e;
    }
    server::ServerAlert server_alert(const server::ServerEvent& e,
                                     const organization::EnterpriseUser& u) {
        server::ServerAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        return a;
    }
    // The recorder is copied from the camera as it is now. A test that needs an event raised
    // through another recorder changes server_id afterwards and saves again.
    camera::CameraEvent camera_event(const camera::Camera& c, std::int64_t type, int count = 1) {
        camera::CameraEvent e;
        e.server_id = c.server_id;
        e.camera_id = c.id;
        e.cameraEventType_id = type;
        e.countInDuration = count;
        e.startTime = fdb::now() - std::chrono::minutes(3);
        e.save();
        return e;
    }
    camera::CameraAlert camera_alert(const camera::CameraEvent& e,
                                     const organization::EnterpriseUser& u) {
        camera::CameraAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        return a;
    }
    // The liveness row of service `id`, last active `age` ago (updated in place: deleting the
    // main importer's row would take its recorders with it).
    void importer(std::int64_t id, std::chrono::seconds age) {
        auto rows = fdb::objects<options::Importer>().filter("id", Value(id));
        if (rows.exists()) {
            rows.core().update({{"lastActivity", Value(fdb::now() - age)}});
            return;
        }
        options::Importer row;
        row.id = id;
        row.lastActivity = fdb::now() - age;
        row.version = "1";
        // The id is chosen by the caller and not by the database, so the insert is asked for
        // explicitly.
        fdb::save(row, {.force_insert = true});
    }
    // Deletes the row itself, unlike remove(), which only dates it.
    void no_importer(std::int64_t id) {
        fdb::objects<options::Importer>().filter("id", Value(id)).core().remove(true);
    }

    // An in-memory GET of `query` as `u`.
    http::Request request_as(const organization::EnterpriseUser& u, const std::string& query = "") {
        // Builders called with this request skip routing, login and the HTTP layer. `query` is
        // written without its "?", as in "page=2".
        http::Request r;
        r.method = "GET";
        r.path = "/";
        r.host = "testserver";
        r.app = &server_->app();
        if (!query.empty()) r.GET = http::parse_urlencoded(query);
        // The id travels as text. The last field is true for accounts directly in the root group,
        // here root_admin, and false for viewer and outsider.
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser,
                                u.group_id == organization::ROOT_GROUP_ID};
        return r;
    }
    // Tests call this again after a builder has run to see what was stored, as opposed to what
    // changed in the object they passed in.
    organization::UserProfile profile(const organization::EnterpriseUser& u) {
        return organization::UserProfile::for_user(u);
    }

    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    // The login page is fetched first because the post has to return the CSRF token found in its
    // form. A successful login answers with a redirect, so 302 is expected; on failure the client
    // is still returned and the start of the page is printed.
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

    // A row without the key gives an empty string, so it shows up in the comparison instead of
    // throwing. A value that is not text does throw.
    static std::vector<std::string> names(const json& rows, const std::string& key = "name") {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.value(key, ""));
        return out;
    }

    static constexpr const char* kPassword = "Dash#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> logins_, pages_;
    rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup branch, leaf, elsewhere;
    organization::EnterpriseUser root_admin, viewer, outsider;
    // 0 means that no status row of that kind was found.
    std::int64_t error_status = 0, warning_status = 0, detached_status = 0, healthy_status = 0;
    std::int64_t camera_error_status = 0, camera_healthy_status = 0;
};

}  // namespace kestrane::dashboard::testing
