// A running web service with the organization's logins, the REST actions of server events below
// "api/serverevents/" and the page operations of event_test_pages.hpp. On every engine the test
// run provides (SQLite always).
#pragma once

#include <gmock/gmock.h>

#include "dashboard/tests/event_test_pages.hpp"
#include "test_database.hpp"
#include "test_support.hpp"

namespace kestrane::dashboard::testing {

namespace ht = kestrane::framework::http::testing;

// The fixture starts a complete service for each test and engine, with fresh data. Alice and bob
// belong to the group north with server n1, carol to south with server s1, so anything on s1 is
// out of sight for alice and bob. The helpers write rows directly to the database, while the
// client methods go over HTTP.
class EventSite : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        // If the engine is not available, no database comes back and the reason is left in the
        // text. The test is then skipped, but TearDown still runs, with no server made.
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        logger_ = ht::quiet_logger("event-site");
        // The web server is given the address of the same database that the test uses, so rows
        // written by one side can be read by the other.
        const std::string conn =
            std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        database_ = tdb_->db;
        prepare_event_database(database_, registry_, seeds_);

        north.name = "north";
        // The groups are inserted first because the users and servers below need their ids.
        organization::insert_group(north, organization::ROOT_GROUP_ID);
        south.name = "south";
        organization::insert_group(south, organization::ROOT_GROUP_ID);
        alice = user("alice", north.id);
        bob = user("bob", north.id);
        carol = user("carol", south.id);
        n1 = make_server("n1", north.id);
        s1 = make_server("s1", south.id);

        declare_test_scopes();

        alerts_list_ = server_alert_list();
        for (const auto& list : {alerts_list_, server_event_list()}) {
            // The lists' own preference records take the place of the declared ones.
            database_->execute("DROP TABLE IF EXISTS " +
                               database_->dialect().quote(list->preferences->meta().table));
            for (const auto& sql : list->preferences->create_table_sql(*database_))
                database_->execute(sql);
        }

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so that test processes can run side by side.
        // The chosen one is read from http_port().
        o.http_port = 0;
        o.template_dirs = {KN_TEST_TEMPLATE_DIR, KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = conn;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // A shared pointer that owns nothing: it points at the authenticator inside server_, and
        // letting go of it deletes nothing. It must not be used after server_ is gone.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The test server speaks plain HTTP, and api() sends Basic credentials over it.
        api_.settings().basic_over_http = true;
        web_->install(server_->app(), auth, {.shared_api = &api_});
        // Actions, pages and tag libraries are registered before the router is installed and the
        // server starts, so the first request already finds them.
        event::register_event_actions<ServerEvent, ServerEventComment, ServerEventHistory>(
            api_, "serverevents", "serverevents", server::event_rest_serializers());
        install_event_test_pages(server_->app(), alerts_list_);
        event::add_tag_libraries(server_->app().engine());
        api_.install(server_->app().router());
        server_->start();
    }
    void TearDown() override {
        // The pointer is empty when SetUp skipped the test. The server is stopped and destroyed
        // before the default database is cleared, so it is not left running without one.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        fdb::Database::set_default(nullptr);
    }

    EnterpriseUser user(const std::string& name, std::int64_t group) {
        EnterpriseUser u;
        u.username = name;
        u.first_name = "F" + name;
        u.group_id = group;
        // Changes the record in memory, so it has to come before the save for the login to work.
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    Server make_server(const std::string& name, std::int64_t group) {
        Server s;
        s.name = name;
        s.address = name + ".example";
        s.serverStatus_id = 1;
        s.group_id = group;
        s.save();
        return s;
    }
    // The event began five minutes ago and has no end time, so it counts as open. An acknowledged
    // one is set up in bob's name by writing the fields directly, which leaves no history row.
    ServerEvent make_event(const Server& s, bool acked = false) {
        ServerEvent e;
        e.server_id = s.id;
        e.serverEventType_id = 10000;
        e.startTime = fdb::now() - std::chrono::minutes(5);
        if (acked) {
            e.ackTime = fdb::now();
            e.ackUser_id = bob.id;
        }
        e.save();
        return e;
    }
    // Does not look for an existing alert, so calling it twice gives the same user two alerts for
    // one event. Several tests depend on that.
    ServerAlert make_alert(const ServerEvent& e, const EnterpriseUser& u) {
        ServerAlert a;
        a.event_id = e.id;
        a.user_id = u.id;
        a.save();
        return a;
    }
    // Reads the stored row anew. The object passed in keeps its old values, since the service
    // changes the database and not the test's copy.
    ServerEvent reload(const ServerEvent& e) {
        return fdb::objects<ServerEvent>().get("id", fdb::Value(e.id));
    }
    // An empty action counts the event's whole history.
    long long history_rows(const ServerEvent& e, const std::string& action = "") {
        auto q = fdb::objects<ServerEventHistory>().filter("event", fdb::Value(e.id));
        if (!action.empty()) q = q.filter("action_type", fdb::Value(action));
        return q.count();
    }
    long long live_alerts(const EnterpriseUser& u) {
        return fdb::objects<ServerAlert>().live().filter("user", fdb::Value(u.id)).count();
    }

    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    ht::Client logged_in(const std::string& name) {
        auto c = client();
        // The login page is fetched first for its CSRF token, and the same client then posts it
        // together with the cookies it received. A redirect means that the login succeeded.
        auto page = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // A POST from the site's own form: the CSRF token of `page`, and a Referer.
    ht::ClientResponse post_form(ht::Client& c, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> fields = {},
                                 const std::string& referer = "") {
        // The token is taken from the password page and not from the target, so the target is not
        // opened before the POST. The client has to be logged in for this.
        auto page = c.get("/accounts/password_change/");
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        std::map<std::string, std::string> headers;
        // Without a value the header is left out altogether, which is not the same as sending it
        // empty.
        if (!referer.empty()) headers["Referer"] = referer;
        return c.post(path, form(fields), "application/x-www-form-urlencoded", headers);
    }
    // An API request with Basic credentials and a JSON body.
    ht::ClientResponse api(const std::string& method, const std::string& path,
                           const std::string& user, const std::string& body = "") {
        // A new client for each call, so no cookie or session carries over and the credentials
        // alone decide who is asking.
        auto c = client();
        return c.request(method, path, body, body.empty() ? "" : "application/json",
                         {{"Authorization", basic(user, kPassword)}});
    }
    // The texts of the flash messages a page shows.
    std::string page_text(ht::Client& c, const std::string& path) { return c.get(path).body; }

    static constexpr const char* kPassword = "Group#Pass1";
    fdb::MigrationRegistry registry_;
    fdb::InitialDataRegistry seeds_;
    // Members are destroyed in reverse order, so the test database outlives the server and the
    // other objects declared below it.
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<fdb::Database> database_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    rest::ApiRouter api_{"api/"};
    // Kept because the same list is used twice: for its preference table and for the pages.
    std::shared_ptr<tables::ReportListView> alerts_list_;
    EnterpriseGroup north, south;
    EnterpriseUser alice, bob, carol;
    Server n1, s1;
};

inline std::string engine_name(const ::testing::TestParamInfo<fdb::testing::EngineParam>& info) {
    return fdb::testing::param_name(info.param);
}

}  // namespace kestrane::dashboard::testing
