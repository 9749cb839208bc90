// The maintenance and enhanced-authentication pages through a running web service: the
// maintenance popup's confirmation, the enhanced-authentication popup refusing a recorder its
// user may not move and a wrong password (counted as a login failure), and a scheduled move.
#include <gmock/gmock.h>

#include "configs_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/tree.hpp"
#include "schedule/app.hpp"
#include "schedule/models.hpp"
#include "scheduling/app.hpp"
#include "server/scheduling_maintenance.hpp"
#include "server/setup.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "webservice/models.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
namespace sch = kestrane::schedule;
using fdb::Value;
using json = nlohmann::json;
using ::testing::HasSubstr;

// Both ends of a login use this: login_user sets it on the stored user and client posts it to the
// login page. Changing it in one place alone would make the login fail.
constexpr const char* kPassword = "Maint#Pass1";

// Joins the pairs into a url-encoded body in the given order: {{"scheduledTime", ""},
// {"maintenance", "1"}} gives scheduledTime=&maintenance=1. Names and values are both encoded,
// which kPassword needs because a bare '#' is reserved in URLs. An empty list gives an empty
// string.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Runs the site in the test process: SetUp fills the database, installs the apps and starts the
// server, client logs in over HTTP, and post_popup fills in a popup. The tests then read the
// stored rows directly through fdb, beside the server.
class MaintenancePagesTest : public ConfigsDbTest {
  protected:
    void SetUp() override {
        ConfigsDbTest::SetUp();
        // A skip raised in the base SetUp does not leave this function by itself. Without the
        // return the lines below would go on as if the database were there.
        if (IsSkipped()) return;
        webservice::run_initial_data(nullptr);
        sch::run_initial_data(nullptr);
        // The group's id is taken from north after insert_group has run; a test uses it to put a
        // recorder below the root group.
        north.name = "north";
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        root = login_user("root", organization::ROOT_GROUP_ID);
        logger_ = ht::quiet_logger("maintenance-pages");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so parallel runs do not collide. The client
        // asks http_port() for the number chosen.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The web server gets an SQLite file of its own in the test's temporary directory,
        // whichever engine the test itself runs on.
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(schedule::app());
        apps_.add(scheduling::app());
        apps_.add(app());
        // The aliasing constructor with an empty owner gives a pointer that does not own the
        // authenticator. It belongs to web_, so dropping the pointer deletes nothing, and the
        // pointer is good only while web_ lives.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        apps_.install_site(site);
        // Started last, after install_site, so that no request can arrive while the routes are
        // still being added.
        web_->start();
    }
    // The server stops and is destroyed before the base fixture tears down, so no request is still
    // running by then. The null check covers a skipped test, in which web_ was not made.
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        ConfigsDbTest::TearDown();
    }
    // Stores a superuser who is Full Admin of the one given group. The user is saved first because
    // the membership needs the id that the save gives.
    organization::EnterpriseUser login_user(const std::string& name, std::int64_t group) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = true;
        organization::set_password(u, kPassword);
        fdb::save(u);
        organization::Membership m;
        m.user_id = u.id;
        m.group_id = group;
        m.userRole_id = organization::UserRoles::FullAdmin;
        fdb::save(m);
        return u;
    }
    // Logs in as a browser would: the login page is fetched for its token, then the name and
    // password are posted with it. A redirect (302) marks success. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto login = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        EXPECT_EQ(r.status, 302) << name;
        return c;
    }
    // Fetches the popup, adds its token to the caller's fields and posts to the same address. A
    // refused form also answers 200, with "status" 0 in its JSON, so the caller has to check the
    // status itself.
    json post_popup(ht::Client& c, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> fields) {
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path << page.body.substr(0, 300);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        auto r = c.post(path, form(fields));
        EXPECT_EQ(r.status, 200) << path << r.body.substr(0, 300);
        // An error page is not parsed as JSON. The null value returned instead makes the caller's
        // comparison of reply["status"] fail rather than throw.
        return r.status == 200 ? json::parse(r.body) : json();
    }

    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup north;
    organization::EnterpriseUser root;
};

TEST_P(MaintenancePagesTest, MaintenancePopupSchedulesAndConfirms) {
    auto s = server("office");
    auto c = client("root");
    // An empty scheduledTime is accepted, so the popup can be confirmed without choosing a time.
    auto reply = post_popup(c, "/addscheduledmaintenancepopup/?serid=" + std::to_string(s.id),
                            {{"scheduledTime", ""}, {"maintenance", "1"}, {"additionalData", ""}});
    ASSERT_EQ(reply["status"], 1) << reply.dump().substr(0, 400);
    EXPECT_THAT(reply["message"].get<std::string>(),
                HasSubstr("office will be set to maintenance mode on "));
    // Called without a filter, since the popup has stored the one row in this table.
    auto row = fdb::objects<ScheduledMaintenance>().get();
    EXPECT_TRUE(row.maintenance);
    // The detail page is addressed by the slug of the linked action, not by the maintenance row's
    // id, so the action has to be loaded first.
    auto a = fdb::objects<sch::ScheduledAction>().get("id", Value(*row.scheduledAction_id));
    auto detail = c.get("/scheduledmaintenancechange/" + a.slug);
    EXPECT_EQ(detail.status, 200) << detail.body.substr(0, 300);
    EXPECT_THAT(detail.body, HasSubstr("Start Maintenance"));
}

TEST_P(MaintenancePagesTest, EnhancedAuthPopupChecksRightsAndPassword) {
    // The recorder sits in north while root's membership names the root group. The refusal already
    // comes on opening the popup, before a password is asked for.
    auto child = server("child", north.id);
    auto c = client("root");
    // Full Admin of the root group only: the branch's recorder is refused.
    EXPECT_EQ(c.get("/addscheduledenhancedauthpopup/?serid=" + std::to_string(child.id)).status,
              403);

    auto s = server("office");
    const std::string popup = "/addscheduledenhancedauthpopup/?serid=" + std::to_string(s.id);
    // A wrong password is a form error, not an HTTP error: the reply is 200 with status 0 and the
    // form's html. That html must not contain the password typed, and no row may be stored.
    auto wrong = post_popup(c, popup, {{"scheduledTime", ""}, {"admin_password", "not-it"}});
    EXPECT_EQ(wrong["status"], 0);
    EXPECT_THAT(wrong["html"].get<std::string>(), HasSubstr("Invalid password"));
    EXPECT_THAT(wrong["html"].get<std::string>(), ::testing::Not(HasSubstr("not-it")));
    EXPECT_EQ(fdb::objects<ScheduledEnhancedAuth>().count(), 0);

    // The same popup with the right password goes through after one failure. The count moving from
    // 0 to 1 shows that this post alone stored a row.
    auto right = post_popup(c, popup, {{"scheduledTime", ""}, {"admin_password", kPassword}});
    ASSERT_EQ(right["status"], 1) << right.dump().substr(0, 400);
    EXPECT_THAT(right["message"].get<std::string>(),
                HasSubstr("Password strengthening on office will be enhanced on "));
    EXPECT_EQ(fdb::objects<ScheduledEnhancedAuth>().count(), 1);
}

// Each test of the class runs once for each engine in all_engines(), and engine_name gives the
// name of each run.
INSTANTIATE_TEST_SUITE_P(Engines, MaintenancePagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
