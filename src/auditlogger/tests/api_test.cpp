// The audit log's REST API over loopback HTTP: every filter, search, ordering, paging and field
// selection over a small set of rows, the shape of a row, and who may read them.
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <set>
#include <sstream>

#include "audit_fixture.hpp"
#include "auditlogger/api.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::auditlogger {
namespace {

namespace ht = kestrane::framework::http::testing;
using testing::AuditDbTest;
using testing::Value;
using ojson = nlohmann::ordered_json;
namespace fdb = kestrane::framework::db;

// Builds the Authorization header value for HTTP Basic from a user name and password.
std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << password;
    // Base64 works in groups of three bytes, and close() writes the unfinished last group with its
    // padding. For "ab:c" the encoder has "YWI6" ready and needs close() to add "Yw==".
    enc.close();
    return "Basic " + out.str();
}

// Runs a real web server on the test's database, with four known rows in it. Tests name those rows
// by position, 1 to 4, because the database chooses the actual ids.
class AuditApiTest : public AuditDbTest {
  protected:
    void SetUp() override {
        AuditDbTest::SetUp();
        // When the base set-up skips or has no database, server_ stays null; TearDown checks for
        // that before stopping it.
        if (IsSkipped() || !tdb_) return;
        add_users_with_passwords();
        // The rows below are all there is: logins through the API write none.
        auditor().disconnect();
        // Drops whatever was written up to here, such as rows about the users just added, so that
        // lists and counts see just the four rows that follow.
        fdb::objects<AuditLog>().remove();
        // Braced initialisers run from left to right, so the rows are saved in this order. Their
        // dates rise by a month each, which makes newest first 4, 3, 2, 1. Rows 3 and 4 have no
        // user, and row 4 has no model either, which gives the null filters something to find.
        ids = {
            add(CREATED, "2024-01-01 10:00:00", "EnterpriseUser", admin.id, "alpha.example",
                "10.1.0.1", {{"id", "5"}, {"username", "alice"}}),
            add(UPDATED, "2024-02-01 10:00:00", "Rule", plain.id, "beta.example", "10.2.0.2",
                {{"id", 7}, {"EventCondition", {{"old", nullptr}, {"new", {{"onOpen", "True"}}}}}}),
            add(DELETED, "2024-03-01 10:00:00", "Server", std::nullopt, std::nullopt, "192.0.2.1",
                {{"name", "lobby"}}),
            add(VMS_AUDIT_LOG, "2024-04-01 10:00:00", std::nullopt, std::nullopt, std::nullopt,
                "10.9.9.9", {{"server", "rec"}, {"log", "Login FAILED for admin"}})};

        logger_ = ht::quiet_logger("audit-api");
        // Scopes are kept outside the fixture, so they are cleared before being declared and again
        // in TearDown; otherwise one test's declarations would reach the next.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, which get() reads back from http_port(); runs
        // side by side then do not collide.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The server opens the same database as the fixture, so rows saved directly by a test show
        // up in its answers.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Shares the pointer without owning it: the empty first argument means that nothing is
        // deleted when the last copy goes. The authenticator belongs to server_ and may not be
        // used after server_ is reset.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The client speaks plain HTTP, so Basic credentials have to be allowed there.
        api_.settings().basic_over_http = true;
        // The site and the audit log share api_. The audit routes are registered before api_ is
        // installed in the server's router, and the server starts last, once the routes are in
        // place.
        web_->install(server_->app(), auth, {.shared_api = &api_});
        register_api(api_);
        api_.install(server_->app().router());
        server_->start();
    }
    void TearDown() override {
        // The server stops before the base class takes the database down, and the auditor that
        // SetUp disconnected is connected again for later tests.
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        auditor().connect();
        AuditDbTest::TearDown();
    }

    // Saves a row directly instead of through make_log, so that a test chooses the time, user and
    // host itself. Returns the id that the save gave the row.
    std::int64_t add(std::int64_t type, const std::string& when, std::optional<std::string> model,
                     std::optional<std::int64_t> user, std::optional<std::string> hostname,
                     std::optional<std::string> host_ip, ojson action) {
        AuditLog row;
        row.operationType_id = type;
        row.datetime = fdb::parse_datetime(when);
        row.model = std::move(model);
        row.user_id = user;
        row.hostname = std::move(hostname);
        row.host_ip = std::move(host_ip);
        row.action = action.dump();
        fdb::save(row);
        return row.id;
    }

    struct Answer {
        int status;
        ojson body;
    };
    // Sends a GET with the user's Basic credentials, or without an Authorization header when
    // `user` is empty. A body that is not JSON comes back as a plain string, so a failed check can
    // still print it.
    Answer get(const std::string& path, const std::string& user = "admin") {
        ht::Client c("127.0.0.1", *server_->http_port());
        std::map<std::string, std::string> headers;
        if (!user.empty()) headers["Authorization"] = basic(user, kPassword);
        auto r = c.request("GET", path, "", "", headers);
        ojson parsed = ojson::parse(r.body, nullptr, false);
        return {r.status, parsed.is_discarded() ? ojson(r.body) : parsed};
    }
    // The ids of a list answer, in its order, as positions 1.. of `ids`.
    std::vector<int> listed(const std::string& query) {
        auto a = get("/api/auditlogs/?" + query);
        EXPECT_EQ(a.status, 200) << query << " " << a.body.dump();
        std::vector<int> out;
        // An error answer has no "results"; the status check above has already recorded the
        // failure.
        if (!a.body.contains("results")) return out;
        for (const auto& row : a.body["results"]) {
            // With ids {11, 12, 13, 14}, an answer of 14, 11 becomes {4, 1}. A row that is not in
            // `ids` becomes 0, which matches no expected position.
            auto it = std::find(ids.begin(), ids.end(), row["id"].get<std::int64_t>());
            out.push_back(it == ids.end() ? 0 : static_cast<int>(it - ids.begin()) + 1);
        }
        return out;
    }
    // For filters, where just the choice of rows matters; order and repeats are lost.
    std::set<int> listed_set(const std::string& query) {
        auto v = listed(query);
        return {v.begin(), v.end()};
    }

    std::vector<std::int64_t> ids;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(AuditApiTest, EveryFilterAndSearchNarrowsTheRows) {
    struct Case {
        std::string query;
        std::set<int> rows;
    };
    // Some cases need two conditions at once. "model__contains=e" alone would also match "Server",
    // but row 3 has no user, so 1 and 2 remain. "eventcondition,plain" finds one term in row 2's
    // description and the other in its user name. "10." leaves out 192.0.2.1.
    const std::vector<Case> cases{
        {"datetime__lt=2024-02-15T00:00:00Z", {1, 2}},
        {"datetime__gt=2024-02-15T00:00:00Z", {3, 4}},
        {"datetime__gt=2024-02-01T10:00:00Z", {3, 4}},  // strictly after
        {"model=Rule", {2}},
        {"model__contains=User", {1}},
        {"user__username=plain", {2}},
        {"user__username__contains=dmi", {1}},
        {"user__isnull=true", {3, 4}},
        {"user__isnull=false", {1, 2}},
        {"operationType=3", {3}},
        {"operationType__name=VMS%20Audit%20Log", {4}},
        {"hostname=beta.example", {2}},
        {"hostname__contains=example", {1, 2}},
        {"host_ip=10.9.9.9", {4}},
        {"host_ip__contains=10.", {1, 2, 4}},
        {"model__contains=e&user__isnull=false", {1, 2}},
        // search: every term somewhere, ignoring case, inside the description too
        {"search=lobby", {3}},
        {"search=login%20failed", {4}},
        {"search=ALICE", {1}},
        {"search=eventcondition,plain", {2}},
        {"search=2024-03", {3}},
        {"search=Deleted", {3}},
        {"search=nothing-like-this", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(listed_set(c.query), c.rows) << c.query;
}

TEST_P(AuditApiTest, OrderingPagingAndTheShapeOfARow) {
    EXPECT_EQ(listed(""), (std::vector<int>{4, 3, 2, 1})) << "newest first";
    EXPECT_EQ(listed("ordering=datetime"), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(listed("ordering=host_ip"), (std::vector<int>{1, 2, 4, 3}));
    EXPECT_EQ(listed("ordering=-operationType"), (std::vector<int>{4, 3, 2, 1}));
    // Users by name (where engines put rows without one differs): admin before plain.
    auto by_user = listed("ordering=user__username,id");
    // Compares places instead of the whole list, because rows 3 and 4 have no user and may come
    // first or last depending on the engine.
    auto at = [&](int row) { return std::find(by_user.begin(), by_user.end(), row); };
    EXPECT_LT(at(1), at(2));
    EXPECT_LT(at(3), at(4)) << "then by id";

    auto one = get("/api/auditlogs/" + std::to_string(ids[0]) + "/");
    ASSERT_EQ(one.status, 200) << one.body.dump();
    std::vector<std::string> keys;
    for (auto& [k, v] : one.body.items()) keys.push_back(k);
    // The body is parsed as ordered JSON, so this checks the order of the keys as well as their
    // names.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "action", "user", "operationType", "datetime",
                                              "model", "hostname", "host_ip"}));
    EXPECT_EQ(one.body["user"], (ojson{{"slug", "admin-slug"}, {"username", "admin"}}));
    EXPECT_EQ(one.body["operationType"], (ojson{{"id", 1}, {"name", "Created"}}));
    // The description is stored as JSON text but has to arrive as an object, not as a quoted
    // string.
    EXPECT_EQ(one.body["action"], (ojson{{"id", "5"}, {"username", "alice"}}));
    EXPECT_EQ(one.body["datetime"], "2024-01-01T10:00:00Z");
    auto vms = get("/api/auditlogs/" + std::to_string(ids[3]) + "/");
    EXPECT_TRUE(vms.body["user"].is_null());
    EXPECT_TRUE(vms.body["model"].is_null());
    EXPECT_TRUE(vms.body["hostname"].is_null());
    EXPECT_EQ(get("/api/auditlogs/999999/").status, 404);

    auto narrowed = get("/api/auditlogs/?fields=id,action");
    for (const auto& row : narrowed.body["results"]) {
        std::vector<std::string> k;
        for (auto& [name, v] : row.items()) k.push_back(name);
        EXPECT_EQ(k, (std::vector<std::string>{"id", "action"}));
    }
    EXPECT_THAT(get("/api/auditlogs/").body.dump(),
                ::testing::Not(::testing::HasSubstr("log_uuid")));

    // Enough rows to pass the page limit. They are dated 2023, before the four known rows, and
    // each gets its own log_uuid here.
    std::vector<AuditLog> many(1000);
    for (auto& r : many) {
        r.operationType_id = UPDATED;
        r.datetime = fdb::parse_datetime("2023-01-01 00:00:00");
        r.log_uuid = fdb::generate_slug();
    }
    fdb::bulk_create(many);
    auto big = get("/api/auditlogs/?limit=5000");
    // The count covers all 1000 + 4 rows, while a limit of 5000 is held to 1000 results. A limit
    // that is no number falls back to 100 instead of failing.
    EXPECT_EQ(big.body["count"], 1004);
    EXPECT_EQ(big.body["results"].size(), 1000u);
    EXPECT_EQ(get("/api/auditlogs/?limit=abc").body["results"].size(), 100u);
    EXPECT_EQ(get("/api/auditlogs/?limit=2&offset=1").body["results"].size(), 2u);
}

TEST_P(AuditApiTest, BadValuesAre400AndOnlyAdministratorsRead) {
    // The second date has the right form but names month 13 and day 45, so checking the pattern
    // alone would let it through.
    for (const std::string param : {"datetime__lt=not-a-date", "datetime__gt=2024-13-45T00:00:00Z",
                                    "operationType=abc", "user__isnull=maybe"}) {
        auto a = get("/api/auditlogs/?" + param);
        EXPECT_EQ(a.status, 400) << param;
        // The error body is keyed by the full parameter name, the part before "=":
        // "datetime__lt=not-a-date" has to report "datetime__lt".
        EXPECT_TRUE(a.body.contains(param.substr(0, param.find('=')))) << a.body.dump();
    }
    const std::string row = "/api/auditlogs/" + std::to_string(ids[0]) + "/";
    // The empty name sends no credentials at all, and is answered with 403 just like a user
    // without the right to read.
    for (const std::string user : {"plain", ""}) {
        EXPECT_EQ(get("/api/auditlogs/", user).status, 403) << user;
        EXPECT_EQ(get(row, user).status, 403) << user;
    }
    ht::Client c("127.0.0.1", *server_->http_port());
    // Sent as the administrator, so that the 405 is about the method and not about missing rights.
    auto post = c.request("POST", "/api/auditlogs/", "{}", "application/json",
                          {{"Authorization", basic("admin", kPassword)}});
    EXPECT_EQ(post.status, 405);
}

// Runs each test once per database engine, with the engine's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, AuditApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::auditlogger
