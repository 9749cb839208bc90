// The administrative events' REST API over loopback HTTP on every engine: who may call it, the
// type table and its place ahead of the event numbers, the event list's filters, search,
// ordering and field selection, and the comments, history and acknowledgement of one event.
#include <Poco/Base64Encoder.h>

#include <set>
#include <sstream>

#include "admin_events/api.hpp"
#include "admin_events_fixture.hpp"
#include "framework/app/app.hpp"
#include "framework/db/connection.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "server/models.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::admin_events {
namespace {

namespace ht = kestrane::framework::http::testing;
using testing::AdminEventsDbTest;
using testing::Value;
using ojson = nlohmann::ordered_json;
namespace fdb = kestrane::framework::db;

// Drives a real web server on a loopback port, over the fixture's database, once per engine. SetUp
// stores four users and three events and then starts the server; the tests send requests through
// call(), which signs in with this one password shared by all the users. Results are checked twice
// over: in the JSON answer, and in rows read straight from the database, which the test process
// shares with the server. The three events differ in user, month, operation and host, so that a
// filter can be recognised by the events it leaves.
constexpr const char* kPassword = "Admin#Events1";

std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << kPassword;
    // Closing writes out the last, incomplete group of three bytes with its padding.
    // "admin:Admin#Events1" has 19 bytes, six full groups and one byte over, so without this the
    // final character of the password would be missing from the header.
    enc.close();
    return "Basic " + out.str();
}

std::string encoded(const std::string& text) {
    return framework::http::percent_encode(text);
}

// Ordered JSON keeps the keys as they stand in the answer, so comparing this list checks the order
// of the fields as well as their names.
std::vector<std::string> keys_of(const ojson& o) {
    std::vector<std::string> out;
    for (auto& [k, v] : o.items()) out.push_back(k);
    return out;
}

class AdminEventApiTest : public AdminEventsDbTest {
  protected:
    void SetUp() override {
        AdminEventsDbTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be asked
        // for here; without a database the saves below could not run.
        if (IsSkipped() || !tdb_) return;
        admin = login_user("admin", true);
        other_admin = login_user("second", true);
        plain = login_user("plain", false);
        // An ordinary superuser at first, despite the name; only the comments and history test
        // sets the removal date, after this user has written something.
        removed = login_user("gone", true);

        // 1: ops by "admin" 2024-01; 2: by the service (no user) 2024-02; 3: by "plain" 2024-03.
        e1 = add_event("SERVER_CREATED", server::Server::meta(), 11, "CREATE", admin.id,
                       "2024-01-01 10:00:00", "Lobby", "Ops-Host.example", "10.1.0.1");
        // The one event without a user, host or address, and the one with a change set. It stands
        // for the null cases in the filter and shape tests.
        e2 = add_event("FAILOVER_CONFIGURED", server::Server::meta(), 12, "UPDATE", std::nullopt,
                       "2024-02-01 10:00:00", "Dock", std::nullopt, std::nullopt);
        e3 = add_event("USER_DELETED", organization::EnterpriseUser::meta(), 13, "DELETE", plain.id,
                       "2024-03-01 10:00:00", "bob", "desk.example", "10.3.0.3");

        logger_ = ht::quiet_logger("admin-events-api");
        // Scopes are declared process-wide, so what an earlier test declared is dropped before the
        // declarations are made again.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so parallel runs do not collide; call() asks
        // the server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // Points the server at the very database the fixture made, so rows saved here are visible
        // to requests and the other way round.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Built from an empty owner, this pointer shares no ownership: the authenticator stays
        // part of the server, and letting the pointer go deletes nothing. It must not be used once
        // server_ is reset.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The calls here use plain HTTP with a Basic header, so this setting goes with the way
        // call() signs in.
        api_.settings().basic_over_http = true;
        web_->install(server_->app(), auth, {.shared_api = &api_});
        // The event routes go into the same router that the organization's site was given, and
        // that router is installed once, after both have added theirs and before the server
        // starts.
        register_api(api_);
        api_.install(server_->app().router());
        server_->start();
    }
    void TearDown() override {
        // The pointer is null when SetUp stopped early. Otherwise the server is stopped and
        // destroyed before the base takes its database away.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        AdminEventsDbTest::TearDown();
    }

    // Saves the user and returns the stored copy, whose id the events and history checks use. The
    // slug is the name with "-slug" added, which is how a user shows up in the answers.
    organization::EnterpriseUser login_user(const std::string& name, bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = organization::ROOT_GROUP_ID;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }

    AdminEvent add_event(const std::string& type, const fdb::ModelMeta& source, std::int64_t id,
                         const std::string& op, std::optional<std::int64_t> user,
                         const std::string& when, const std::string& label,
                         std::optional<std::string> host, std::optional<std::string> ip) {
        AdminEvent e;
        e.event_type_id = type_row(type).id;
        e.source_model_id = RecordType::get_for_model(source).id;
        e.source_id = id;
        e.source_label = label;
        e.operation = op;
        e.user_id = user;
        e.timestamp = fdb::parse_datetime(when);
        e.hostname = std::move(host);
        e.host_ip = std::move(ip);
        // The change set is the same for any update and does not follow the label; it fits event
        // 2, whose label is "Dock".
        if (op == "UPDATE")
            e.key_changes = nlohmann::ordered_json{{"name", {{"old", "Dock"}, {"new", "Dock-2"}}}};
        fdb::save(e);
        return e;
    }

    struct Answer {
        int status;
        ojson body;
    };
    // Sends one request on a new client. An empty user name leaves the Authorization header out
    // altogether, which is how the tests act as an anonymous caller.
    Answer call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& user = "admin") {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> headers;
        if (!user.empty()) headers["Authorization"] = basic(user);
        auto r = c.request(method, path, body, body.empty() ? "" : "application/json", headers);
        // With exceptions switched off, a body that is not JSON comes back as a discarded value.
        // The raw text is then wrapped as a JSON string, so an HTML error page still appears in a
        // failure message instead of ending the test.
        ojson parsed = ojson::parse(r.body, nullptr, false);
        return {r.status, parsed.is_discarded() ? ojson(r.body) : parsed};
    }
    Answer get(const std::string& path, const std::string& user = "admin") {
        return call("GET", path, "", user);
    }
    std::string at(const AdminEvent& e, const std::string& rest = "") {
        return "/api/adminevents/" + std::to_string(e.id) + "/" + rest;
    }
    // The events of a list answer as 1, 2, 3 (e1, e2, e3), in its order.
    std::vector<int> listed(const std::string& query) {
        auto a = get("/api/adminevents/?" + query);
        // EXPECT rather than ASSERT, because a fatal assertion may only stand in a function
        // returning void; the check for "results" below takes over the early return.
        EXPECT_EQ(a.status, 200) << query << " " << a.body.dump();
        std::vector<int> out;
        if (!a.body.contains("results")) return out;
        for (const auto& row : a.body["results"]) {
            const auto id = row["id"].get<std::int64_t>();
            // A 0 stands for an event other than the three, so an unexpected row shows up in the
            // comparison rather than being dropped.
            out.push_back(id == e1.id ? 1 : id == e2.id ? 2 : id == e3.id ? 3 : 0);
        }
        return out;
    }
    // For filters, where only membership counts. Order and duplicates are lost, so ordering checks
    // use listed() itself.
    std::set<int> listed_set(const std::string& query) {
        auto v = listed(query);
        return {v.begin(), v.end()};
    }
    std::vector<AdminEventHistory> history_of(const AdminEvent& e) {
        return fdb::objects<AdminEventHistory>()
            .filter("event", Value(e.id))
            .order_by({"id"})
            .all();
    }
    // The copies held by the test do not follow what the server writes, so a change made by a
    // request has to be read back.
    AdminEvent reread(const AdminEvent& e) {
        return fdb::objects<AdminEvent>().get("id", Value(e.id));
    }

    organization::EnterpriseUser admin, other_admin, plain, removed;
    AdminEvent e1, e2, e3;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(AdminEventApiTest, OnlyAdministratorsReachAnyRoute) {
    const auto type = type_row("SERVER_CREATED");
    const std::vector<std::pair<std::string, std::string>> routes{
        {"GET", "/api/adminevents/types/"},
        {"GET", "/api/adminevents/types/" + std::to_string(type.id) + "/"},
        {"GET", "/api/adminevents/"},
        {"GET", at(e1)},
        {"GET", at(e1, "comments/")},
        {"POST", at(e1, "comments/")},
        {"GET", at(e1, "history/")},
        {"POST", at(e1, "history/")},
        {"PUT", at(e1, "acknowledge/")},
    };
    for (const auto& [method, path] : routes) {
        // One body serves all the writing routes: comments take "comment", history takes
        // "actionType" and acknowledging takes "ack". A refusal therefore cannot be put down to a
        // missing field.
        const std::string body =
            method == "GET" ? "" : R"({"comment":"x","actionType":"Viewed","ack":true})";
        // A signed-in user without the rights and a caller with no credentials both get 403. They
        // go before the administrator's call, which does change data.
        for (const std::string user : {"plain", ""})
            EXPECT_EQ(call(method, path, body, user).status, 403)
                << method << " " << path << " " << user;
        // Proves that the same request works for an administrator, so the 403 came from the
        // caller. The bound covers 200 for reads and 201 for created rows.
        EXPECT_LT(call(method, path, body, "admin").status, 300) << method << " " << path;
    }
    // Nothing the refused requests asked for happened.
    EXPECT_EQ(fdb::objects<AdminEventComment>().filter("user", Value(plain.id)).count(), 0);
    // Counts only rows written in the plain user's name, because the administrator's calls in the
    // same loop add rows of their own.
    EXPECT_EQ(fdb::objects<AdminEventHistory>().filter("user", Value(plain.id)).count(), 0);
}

TEST_P(AdminEventApiTest, TypesComeAheadOfTheEventNumbers) {
    // The limit is there to fit the whole type table on one page, so that the order check below
    // sees more than a first page.
    auto list = get("/api/adminevents/types/?limit=1000");
    ASSERT_EQ(list.status, 200) << list.body.dump();
    EXPECT_EQ(list.body["count"], fdb::objects<AdminEventType>().count());
    // By category, then name.
    std::vector<std::pair<std::string, std::string>> order;
    for (const auto& t : list.body["results"])
        order.emplace_back(t["category"].get<std::string>(), t["name"].get<std::string>());
    // Pairs compare by category and then by name, byte by byte, so every engine has to sort in
    // that same order whatever its collation.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    const auto type = type_row("FAILOVER_CONFIGURED");
    auto one = get("/api/adminevents/types/" + std::to_string(type.id) + "/");
    ASSERT_EQ(one.status, 200);
    EXPECT_EQ(keys_of(one.body),
              (std::vector<std::string>{"id", "name", "display_name", "event_type_id",
                                        "description", "category"}));
    EXPECT_EQ(one.body["display_name"], "Failover Configured");
    EXPECT_EQ(one.body["event_type_id"], type.event_type_id);
    EXPECT_EQ(get("/api/adminevents/types/999999/").status, 404);

    auto in_category = get("/api/adminevents/types/?limit=1000&category=" + encoded(type.category));
    for (const auto& t : in_category.body["results"]) EXPECT_EQ(t["category"], type.category);
    // The loop above would also pass on an empty list; this makes sure there was something to look
    // at.
    EXPECT_GT(in_category.body["count"].get<int>(), 0);
    // The words are given in mixed case while the stored names are upper case, so the search has
    // to ignore case to find them.
    auto searched = get("/api/adminevents/types/?search=failover%20CONFIGURED");
    ASSERT_GT(searched.body["count"].get<int>(), 0);
    for (const auto& t : searched.body["results"])
        EXPECT_NE(t["name"].get<std::string>().find("FAILOVER"), std::string::npos) << t.dump();
    auto by_number = get("/api/adminevents/types/?limit=1000&ordering=-event_type_id");
    std::vector<std::int64_t> numbers;
    for (const auto& t : by_number.body["results"]) numbers.push_back(t["event_type_id"]);
    // Ascending when read from the back means descending from the front; equal neighbours are
    // allowed.
    EXPECT_TRUE(std::is_sorted(numbers.rbegin(), numbers.rend()));
}

TEST_P(AdminEventApiTest, TheShapeOfAnEventAndFieldSelection) {
    auto one = get(at(e2));
    ASSERT_EQ(one.status, 200) << one.body.dump();
    EXPECT_EQ(keys_of(one.body), (std::vector<std::string>{"id",
                                                           "event_type",
                                                           "source_model",
                                                           "source_id",
                                                           "source_label",
                                                           "operation",
                                                           "user",
                                                           "timestamp",
                                                           "group_context",
                                                           "key_changes",
                                                           "processed",
                                                           "rules_triggered",
                                                           "rules_triggered_count",
                                                           "hostname",
                                                           "host_ip",
                                                           "acktime",
                                                           "composed_summary",
                                                           "entity_label",
                                                           "actor_label",
                                                           "diff_summary"}));
    // Ordered JSON objects are equal only when their keys come in the same order, so this also
    // fixes "app_label" ahead of "model".
    EXPECT_EQ(one.body["source_model"], (ojson{{"app_label", "server"}, {"model", "server"}}));
    EXPECT_TRUE(one.body["user"].is_null());
    EXPECT_EQ(one.body["timestamp"], "2024-02-01T10:00:00Z");
    EXPECT_EQ(one.body["key_changes"], (ojson{{"name", {{"old", "Dock"}, {"new", "Dock-2"}}}}));
    // Event 2 has no user: the user field is null, while the label meant for reading falls back to
    // "system".
    EXPECT_EQ(one.body["actor_label"], "system");
    EXPECT_EQ(one.body["composed_summary"], e2.composed_summary());
    EXPECT_EQ(one.body["diff_summary"], "name: Dock \u2192 Dock-2");
    auto by_admin = get(at(e1));
    EXPECT_EQ(by_admin.body["user"], (ojson{{"slug", "admin-slug"}, {"username", "admin"}}));
    EXPECT_EQ(by_admin.body["composed_summary"], "Server 'Lobby' created by 'admin'");
    EXPECT_EQ(keys_of(by_admin.body["event_type"]),
              (std::vector<std::string>{"id", "name", "display_name", "event_type_id",
                                        "description", "category"}));
    EXPECT_EQ(get("/api/adminevents/999999/").status, 404);
    // Two different ways to a 404: the number above fits the route but has no event, whereas "abc"
    // is not a number at all.
    EXPECT_EQ(get("/api/adminevents/abc/").status, 404);

    for (const auto& row : get("/api/adminevents/?fields=id,acktime").body["results"])
        EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "acktime"}));
    for (const auto& row : get("/api/adminevents/?fields=id,event_type").body["results"]) {
        EXPECT_EQ(keys_of(row), (std::vector<std::string>{"id", "event_type"}));
        EXPECT_EQ(keys_of(row["event_type"]).size(), 6u) << row.dump();
    }
}

TEST_P(AdminEventApiTest, EveryFilterSearchAndOrdering) {
    struct Case {
        std::string query;
        std::set<int> rows;
    };
    // Some cases sit on an edge. The "gt" time is exactly event 2's, so only event 3 may answer.
    // "DMI" finds "admin" and "ops-host" finds "Ops-Host.example", so the contains filters ignore
    // case. "PLAIN delete" finds event 3 through two columns, its user "plain" and its operation
    // DELETE.
    const std::vector<Case> cases{
        {"timestamp__lt=2024-02-15T00:00:00Z", {1, 2}},
        {"timestamp__gt=2024-02-01T10:00:00Z", {3}},
        {"event_type__name=USER_DELETED", {3}},
        {"event_type__name__contains=failover", {2}},
        {"event_type__event_type_id=" + std::to_string(type_row("SERVER_CREATED").event_type_id),
         {1}},
        {"event_type__category=" + encoded(type_row("USER_DELETED").category), {3}},
        {"operation=UPDATE", {2}},
        {"operation__contains=ele", {3}},
        {"user__username=plain", {3}},
        {"user__username__contains=DMI", {1}},
        {"user__isnull=true", {2}},
        {"user__isnull=false", {1, 3}},
        {"processed=false", {1, 2, 3}},
        {"processed=true", {}},
        {"hostname=desk.example", {3}},
        {"hostname__contains=ops-host", {1}},
        {"host_ip=10.1.0.1", {1}},
        {"source_model__model=server", {1, 2}},
        {"source_model__model=enterpriseuser", {3}},
        {"operation=", {1, 2, 3}},  // an empty value leaves the filter out
        {"source_model__model=server&user__isnull=false", {1}},
        {"search=failover", {2}},
        {"search=PLAIN%20delete", {3}},
        {"search=10.1.0", {1}},
        {"search=nothing-like-this", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed_set(c.query), c.rows) << c.query;

    EXPECT_EQ(listed(""), (std::vector<int>{3, 2, 1})) << "newest first";
    EXPECT_EQ(listed("ordering=timestamp"), (std::vector<int>{1, 2, 3}));
    // Descending by operation gives UPDATE, DELETE, CREATE, thus 2, 3, 1. That is neither the
    // default order nor its reverse, so an ignored parameter would be noticed.
    EXPECT_EQ(listed("ordering=-operation"), (std::vector<int>{2, 3, 1}));
    // Sorted by the type's name across the relation: FAILOVER_CONFIGURED, SERVER_CREATED,
    // USER_DELETED.
    EXPECT_EQ(listed("ordering=event_type__name"), (std::vector<int>{2, 1, 3}));

    for (const std::string param :
         {"timestamp__lt=not-a-date", "event_type__event_type_id=abc", "user__isnull=maybe"}) {
        auto a = get("/api/adminevents/?" + param);
        EXPECT_EQ(a.status, 400) << param;
        // The error is keyed by the full parameter name, the part before the equals sign:
        // "timestamp__lt=not-a-date" must answer with a "timestamp__lt" entry.
        EXPECT_TRUE(a.body.contains(param.substr(0, param.find('=')))) << a.body.dump();
    }
}

TEST_P(AdminEventApiTest, AcknowledgingIsIdempotentAndRefusesAnythingButABoolean) {
    // Values that could pass for true, such as "true", 1 and "1", are refused just like a missing
    // or null field; only a JSON boolean counts.
    for (const std::string body :
         {R"({"ack": "true"})", R"({"ack": 1})", R"({"ack": "1"})", R"({})", R"({"ack": null})"}) {
        auto a = call("PUT", at(e1, "acknowledge/"), body);
        EXPECT_EQ(a.status, 400) << body;
        EXPECT_EQ(a.body, (ojson{{"detail", "The ack field must be true or false."}})) << body;
    }
    auto missing = call("PUT", "/api/adminevents/999999/acknowledge/", R"({"ack": true})");
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, (ojson{{"detail", "There is no admin event with id 999999."}}));
    // The refused bodies above were all sent to event 1, so an empty history shows that none of
    // them was carried out halfway.
    EXPECT_TRUE(history_of(e1).empty());

    // The `fields` parameter does not narrow this answer.
    auto first = call("PUT", at(e1, "acknowledge/?fields=id"), R"({"ack": true})");
    ASSERT_EQ(first.status, 200) << first.body.dump();
    EXPECT_EQ(keys_of(first.body).size(), 20u);
    ASSERT_TRUE(first.body["acktime"].is_string());
    // Sent by another administrator, to show that a repeat neither moves the time nor takes over
    // the acknowledgement: the single history row still names "admin".
    auto second = call("PUT", at(e1, "acknowledge/"), R"({"ack": true})", "second");
    EXPECT_EQ(second.body["acktime"], first.body["acktime"]);
    auto rows = history_of(e1);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].action_type, "Acknowledged");
    EXPECT_EQ(rows[0].user_id, admin.id);

    auto cleared = call("PUT", at(e1, "acknowledge/"), R"({"ack": false})", "second");
    EXPECT_TRUE(cleared.body["acktime"].is_null());
    EXPECT_FALSE(reread(e1).acktime.has_value());
    // Clearing an event that is already clear adds no row, which is why the history stays at two
    // entries and the second still belongs to "second".
    call("PUT", at(e1, "acknowledge/"), R"({"ack": false})");
    rows = history_of(e1);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].action_type, "Unacknowledged");
    EXPECT_EQ(rows[1].user_id, other_admin.id);
}

TEST_P(AdminEventApiTest, CommentsAndHistory) {
    auto added = call("POST", at(e2, "comments/"), R"({"comment": "checked the dock"})");
    ASSERT_EQ(added.status, 201) << added.body.dump();
    EXPECT_EQ(keys_of(added.body),
              (std::vector<std::string>{"id", "event", "comment", "created", "user"}));
    EXPECT_EQ(added.body["event"], e2.id);
    // A comment gives its user as a bare slug, unlike an event, which gives an object with slug
    // and username.
    EXPECT_EQ(added.body["user"], "admin-slug");
    // Adding a comment also writes a history entry. The size is asserted first because the next
    // line reads element 0.
    ASSERT_EQ(history_of(e2).size(), 1u);
    EXPECT_EQ(history_of(e2)[0].action_type, "Comment");

    struct Refusal {
        std::string path, body, detail;
    };
    // Posting to an unknown event is a 400 with a message, as is an empty or missing field or an
    // action type the API does not accept, here "deleted".
    const std::vector<Refusal> refusals{
        {at(e2, "comments/"), R"({"comment": ""})",
         "A comment must be provided via the comment field."},
        {at(e2, "comments/"), R"({})", "A comment must be provided via the comment field."},
        {"/api/adminevents/999999/comments/", R"({"comment": "x"})",
         "There is no event with id 999999."},
        {at(e2, "history/"), R"({"actionType": "deleted"})",
         "A history entry must be provided via the actionType field."},
        {at(e2, "history/"), R"({})", "A history entry must be provided via the actionType field."},
        {"/api/adminevents/999999/history/", R"({"actionType": "Viewed"})",
         "There is no event with id 999999."},
    };
    for (const auto& r : refusals) {
        auto a = call("POST", r.path, r.body);
        EXPECT_EQ(a.status, 400) << r.path << " " << r.body;
        EXPECT_EQ(a.body, (ojson{{"detail", r.detail}})) << r.path << " " << r.body;
    }
    // Reading differs from posting: the lists of an event that does not exist are simply empty.
    EXPECT_EQ(get("/api/adminevents/999999/comments/").body, ojson::array());
    EXPECT_EQ(get("/api/adminevents/999999/history/").body, ojson::array());
    // A key that is not a number names no route.
    for (const std::string path :
         {"/api/adminevents/abc/comments/", "/api/adminevents/abc/history/",
          "/api/adminevents/abc/acknowledge/"})
        EXPECT_EQ(call(path.ends_with("acknowledge/") ? "PUT" : "GET", path,
                       path.ends_with("acknowledge/") ? R"({"ack": true})" : "")
                      .status,
                  404)
            << path;

    // A posted "acknowledged" entry is stored in its proper form and acknowledges nothing.
    auto entry = call("POST", at(e2, "history/"), R"({"actionType": "acknowledged"})");
    ASSERT_EQ(entry.status, 201) << entry.body.dump();
    EXPECT_EQ(entry.body["action_type"], "Acknowledged");
    EXPECT_FALSE(reread(e2).acktime.has_value());

    // What a user who has since been removed wrote no longer shows.
    call("POST", at(e2, "comments/"), R"({"comment": "from gone"})", "gone");
    EXPECT_EQ(get(at(e2, "comments/")).body.size(), 2u);
    // The three entries are the one made by the first comment, the posted "Acknowledged" one and
    // the one made by the comment from "gone".
    EXPECT_EQ(get(at(e2, "history/")).body.size(), 3u);
    // Removal is a date on the user row, which itself stays. Both lists then lose one entry:
    // comments go from two to one and history from three to two.
    removed.removalDate = fdb::now();
    fdb::save(removed);
    auto comments = get(at(e2, "comments/")).body;
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(comments[0]["comment"], "checked the dock");
    EXPECT_EQ(get(at(e2, "history/")).body.size(), 2u);
}

TEST_P(AdminEventApiTest, AListCostsTheSameStatementsForTenAndAHundredRows) {
    std::vector<AdminEvent> many;
    // With 150 extra events, a page of 100 is full, so the two counts really compare ten rows with
    // a hundred.
    for (int i = 0; i < 150; ++i) {
        AdminEvent e = e1;
        // The copy gives up event 1's id so that it can be stored as a row of its own.
        e.id = 0;
        // Users alternate between "plain" and none, and every third row has the other source
        // model. A lookup made per row for either relation would therefore cost more statements on
        // the longer page.
        e.user_id = i % 2 ? std::optional<std::int64_t>(plain.id) : std::nullopt;
        e.source_model_id = i % 3 ? e1.source_model_id : e3.source_model_id;
        many.push_back(e);
    }
    fdb::bulk_create(many);
    auto count = [&](const std::string& query) {
        get("/api/adminevents/?" + query);  // warms the process caches
        // The counter covers the whole process, so only the difference counts, and it includes
        // whatever signing in costs. That part is the same for both page sizes and cancels out in
        // the comparison.
        const auto before = fdb::statements_sent_total();
        auto a = get("/api/adminevents/?" + query);
        EXPECT_EQ(a.status, 200);
        return fdb::statements_sent_total() - before;
    };
    EXPECT_EQ(count("limit=10"), count("limit=100"));
}

// Each test runs once per engine in the list, with the engine as the parameter from which SetUp
// takes the backend name.
INSTANTIATE_TEST_SUITE_P(Engines, AdminEventApiTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::admin_events
