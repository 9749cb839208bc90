// The directory's REST resources over loopback HTTP on every engine: what anonymous readers,
// administrators and root administrators see and may change of the record, the bind password
// stored in its vault form and never shown or filtered on, the association checks, and the
// mirrored groups and users behind the administrator permission.
#include <gmock/gmock.h>

#include <Poco/Base64Encoder.h>

#include <sstream>

#include "domain/api.hpp"
#include "domain_fixture.hpp"
#include "framework/http/application.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/rest/router.hpp"
#include "framework/scope/scope.hpp"
#include "organization/auth.hpp"
#include "test_support.hpp"

namespace kestrane::domain::testing {
namespace {

namespace http = kestrane::framework::http;
namespace rest = kestrane::framework::rest;
namespace ht = kestrane::framework::http::testing;
using ojson = nlohmann::ordered_json;
using fdb::Value;

// Basic credentials by user name alone.
class NamedAccounts : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    // Accepts whatever password comes with a known user name, so account() need not store one and
    // send() can use a fixed text. An unknown name yields no user.
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string&) override {
        auto row = fdb::objects<EnterpriseUser>().filter("username", Value(u)).first();
        if (!row) return std::nullopt;
        return organization::to_auth_user(*row);
    }
    std::optional<http::AuthUser> get_user(const std::string&) override { return std::nullopt; }
};

// Runs the REST resources in a real server on the loopback address, once per database engine.
// SetUp makes two groups besides the root group, three accounts and the application; a test then
// fills in rows directly through the database layer and calls send() as one of the accounts or as
// nobody.
class DomainApiTest : public DomainDbTest {
  protected:
    void SetUp() override {
        DomainDbTest::SetUp();
        // A skip raised in the base class ends only that function, so this one has to return by
        // itself; server_ is then still null, which TearDown allows for.
        if (IsSkipped()) return;
        root_group = organization::ensure_root_group();
        branch = group("Branch", root_group.id);
        sibling = group("Sibling", root_group.id);
        account("root", root_group.id, true);
        // An administrator outside the root group: the superuser flag alone does not open what the
        // tests reserve for root.
        account("branch-admin", branch.id, true);
        account("viewer", branch.id, false);
        declare_scopes();
        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(http::AppOptions{}, ht::quiet_logger(), engine);
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<NamedAccounts>());
        app_->use(http::exception_middleware(ht::quiet_logger()));
        app_->use(http::authentication_middleware(auth));
        // Counts what next(r) sends and returns it in a header, since the request is handled in
        // the server, out of the test's reach. send() copies it into Answer::statements.
        app_->use([](http::Request& r, const http::Next& next) {
            // How many statements the request sent, for the tests that compare them.
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        router_ = std::make_unique<rest::ApiRouter>("api/");
        router_->settings().authenticator = auth;
        // The test server speaks plain HTTP, and send() authenticates with Basic credentials.
        router_->settings().basic_over_http = true;
        router_->settings().logger = ht::quiet_logger();
        // The bare throw rethrows the exception being handled, so this works only when called
        // while one is being caught. It makes an exception behind an error response fail the test
        // with its message.
        router_->settings().on_exception = [](const std::string& context) {
            try {
                throw;
            } catch (const std::exception& e) {
                ADD_FAILURE() << context << ": " << e.what();
            }
        };
        register_api(*router_, utils::make_null_logger());
        router_->install(app_->router());
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    // The server stops before the scopes are reset and the base class clears up, so that no
    // request still depends on them.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        DomainDbTest::TearDown();
    }
    void account(const std::string& name, std::int64_t group_id, bool super) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group_id;
        u.is_superuser = super;
        fdb::save(u);
    }
    organization::UserRole role(const std::string& name, std::int64_t group_id) {
        organization::UserRole r;
        r.name = name;
        r.group_id = group_id;
        fdb::save(r);
        return r;
    }

    // body is the parsed JSON, or the raw text as a JSON string if it does not parse, as with the
    // empty body of a 204. statements is empty when the header is missing.
    struct Answer {
        int status;
        ojson body;
        std::string statements;
    };
    // An empty `who` sends no credentials at all, and a null `body` sends neither content nor a
    // content type.
    Answer send(const std::string& method, const std::string& path, const std::string& who,
                const ojson& body = nullptr) {
        ht::Client c("127.0.0.1", server_->port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers;
        if (!who.empty()) {
            std::ostringstream out;
            Poco::Base64Encoder enc(out);
            enc << who << ":pw";
            // Closing writes out the last incomplete group with its padding. "root:pw" has 7
            // bytes: six fill two groups, and the seventh would be missing from the header without
            // this call.
            enc.close();
            headers["Authorization"] = "Basic " + out.str();
        }
        auto r = c.request(method, "/api/" + path, text, text.empty() ? "" : "application/json",
                           headers);
        auto parsed = ojson::parse(r.body, nullptr, false);
        auto st = r.headers.find("x-statements");
        return {r.status, parsed.is_discarded() ? ojson(r.body) : parsed,
                st == r.headers.end() ? "" : st->second};
    }

    EnterpriseGroup root_group, branch, sibling;
    ht::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::unique_ptr<rest::ApiRouter> router_;
    // Declared last and so destroyed first, ahead of the application whose handlers it uses.
    std::unique_ptr<http::HttpServer> server_;
};

// The removed record shows that both the list and the read by key leave such rows out. The three
// readers include an administrator of a branch, who gets no more than an anonymous one.
TEST_P(DomainApiTest, RecordAsSeenByEachKindOfReader) {
    auto removed = domain("old.example.test");
    fdb::remove(removed);
    auto live = domain();
    live.servicePrincipalName = "KTR/host";
    live.domainName = "example.test";
    fdb::save(live);

    for (const std::string who : {"", "viewer", "branch-admin"}) {
        SCOPED_TRACE("reader '" + who + "'");
        auto a = send("GET", "domain/", who);
        ASSERT_EQ(a.status, 200) << a.body.dump();
        ASSERT_EQ(a.body["count"], 1) << "live records only";
        EXPECT_EQ(a.body["results"][0],
                  (ojson{{"domainName", "example.test"}, {"servicePrincipalName", "KTR/host"}}));
        EXPECT_EQ(send("POST", "domain/", who, {{"hostname", "x"}}).status, 403);
        EXPECT_EQ(send("PATCH", "domain/" + std::to_string(live.id) + "/", who, {{"hostname", "x"}})
                      .status,
                  403);
    }
    auto a = send("GET", "domain/" + std::to_string(live.id) + "/", "root");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body["hostname"], "dc.example.test");
    EXPECT_TRUE(a.body.contains("errorMessage"));
    EXPECT_FALSE(a.body.contains("password"));
    // Looks for the stored form in the whole answer, so it would be found under another field name
    // too.
    EXPECT_THAT(a.body.dump(), ::testing::Not(::testing::HasSubstr(live.password)));
    EXPECT_EQ(send("GET", "domain/" + std::to_string(removed.id) + "/", "root").status, 404);
}

TEST_P(DomainApiTest, RootAdministratorWritesTheRecord) {
    auto d = domain();
    const auto refreshed = fdb::now() - std::chrono::minutes(3);
    d.lastRefresh = refreshed;
    d.highestCommittedUSN = 77;
    fdb::save(d);
    const std::string at = "domain/" + std::to_string(d.id) + "/";
    // lastRefresh is sent as null, yet the request succeeds and the stored time stays: a read only
    // field in the body is passed over, not refused.
    auto a = send(
        "PATCH", at, "root",
        {{"password", "New-Bind-Pass-2"}, {"minutesBetweenQueries", 15}, {"lastRefresh", nullptr}});
    ASSERT_EQ(a.status, 200) << a.body.dump();
    EXPECT_FALSE(a.body.contains("password"));
    auto stored = *first_domain();
    EXPECT_NE(stored.password, "New-Bind-Pass-2") << "kept in its vault form";
    EXPECT_EQ(stored.clearpassword(), "New-Bind-Pass-2");
    EXPECT_EQ(stored.minutesBetweenQueries, 15);
    EXPECT_EQ(stored.lastRefresh, refreshed) << "the refresh results are read only";
    EXPECT_EQ(stored.highestCommittedUSN, 77) << "the synchronisation state is left alone";

    // Without a password the stored one stays.
    ASSERT_EQ(send("PATCH", at, "root", {{"port", 636}}).status, 200);
    EXPECT_EQ(first_domain()->clearpassword(), "New-Bind-Pass-2");

    // A record made here takes no password; the removal is soft and needs no check of the
    // associations.
    auto made =
        send("POST", "domain/", "root",
             {{"hostname", "dc2.example.test"}, {"username", "svc2"}, {"password", "Ignored-1"}});
    ASSERT_EQ(made.status, 201) << made.body.dump();
    auto row = fdb::objects<Domain>().get("hostname", Value("dc2.example.test"));
    EXPECT_EQ(row.password, "");
    assoc(dgroup(d, "cn=g,dc=example,dc=test", "g"), branch.id);
    EXPECT_EQ(send("DELETE", at, "root").status, 204);
    // Reading by key still finds the row after the 204, now with removalDate set; the association
    // made above did not hold up the removal.
    auto gone = fdb::objects<Domain>().get("id", Value(d.id));
    EXPECT_TRUE(gone.removalDate);
}

// The single record stays listed although no password matches, so the parameter has no effect. The
// two hostname cases prove that filtering works at all, without which the first result would mean
// nothing.
TEST_P(DomainApiTest, PasswordIsNoFilter) {
    domain();
    struct Case {
        std::string query;
        int count;
    };
    for (const auto& c : std::vector<Case>{{"?password=nothing-like-it", 1},
                                           {"?hostname=dc.example.test", 1},
                                           {"?hostname=other", 0}}) {
        auto a = send("GET", "domain/" + c.query, "root");
        ASSERT_EQ(a.status, 200) << c.query << a.body.dump();
        EXPECT_EQ(a.body["count"], c.count) << c.query;
    }
}

TEST_P(DomainApiTest, AssociationChecks) {
    auto d = domain();
    auto dg = dgroup(d, "cn=staff,dc=example,dc=test", "staff");
    auto sibling_role = role("Sibling viewers", sibling.id);
    auto root_role = role("Everywhere", root_group.id);
    auto own_role = role("Branch viewers", branch.id);
    struct Case {
        std::string what;
        ojson body;
        int status;
        ojson answer;  // null: not compared
    };
    int next = 0;
    // Each body gets a directory group of its own, cn=g1 to cn=g5, so the check on repeated pairs
    // cannot disturb the case under test. Keys in `extra` are added to the basic pair or replace
    // them.
    auto body = [&](ojson extra) {
        auto g = dgroup(d, "cn=g" + std::to_string(++next) + ",dc=example,dc=test", "g");
        ojson b = {{"group", branch.id}, {"domaingroup", g.id}};
        for (auto& [k, v] : extra.items()) b[k] = v;
        return b;
    };
    // A role may belong to the association's own group or to the root group; one from a sibling
    // group is refused with a message naming the group's key, and one that does not exist is
    // refused too.
    const std::vector<Case> cases = {
        {"sibling group's role",
         body({{"userRole", sibling_role.id}}),
         400,
         {{"details", "User role Sibling viewers not in group " + std::to_string(branch.id)}}},
        {"root group's role", body({{"userRole", root_role.id}}), 201, nullptr},
        {"own group's role", body({{"userRole", own_role.id}}), 201, nullptr},
        {"unknown role", body({{"userRole", 999999}}), 400, nullptr},
    };
    for (auto& c : cases) {
        auto a = send("POST", "domain/association/", "root", c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body.dump();
        if (!c.answer.is_null()) {
            EXPECT_EQ(a.body, c.answer) << c.what;
        }
    }
    // Two of the four cases answered 201, and the refused ones left no row behind.
    EXPECT_EQ(fdb::objects<DomainGroupEnterpriseGroup>().count(), 2);
    // A second association of the same pair.
    ojson twice = {{"group", branch.id}, {"domaingroup", dg.id}};
    ASSERT_EQ(send("POST", "domain/association/", "root", twice).status, 201);
    auto again = send("POST", "domain/association/", "root", twice);
    EXPECT_EQ(again.status, 400) << again.body.dump();
    EXPECT_EQ(fdb::objects<DomainGroupEnterpriseGroup>().count(), 3);

    // The contradictory flags are not refused: the row is made, and isAdmin is stored as false.
    auto a = send("POST", "domain/association/", "root",
                  body({{"isAdmin", true}, {"is_active", false}}));
    ASSERT_EQ(a.status, 201) << a.body.dump();
    auto stored = fdb::objects<DomainGroupEnterpriseGroup>().get(
        "id", Value(a.body["id"].get<std::int64_t>()));
    EXPECT_FALSE(stored.isAdmin) << "an association without access is no administrator";
    // The same when access stays off on the stored row.
    a = send("PATCH", "domain/association/" + std::to_string(stored.id) + "/", "root",
             {{"isAdmin", true}});
    ASSERT_EQ(a.status, 200);
    EXPECT_FALSE(fdb::objects<DomainGroupEnterpriseGroup>().get("id", Value(stored.id)).isAdmin);

    // Unlike the mirrored groups and users, associations stay closed to an administrator of a
    // branch.
    EXPECT_EQ(send("GET", "domain/association/", "branch-admin").status, 403);
    EXPECT_EQ(send("GET", "domain/association/", "").status, 403);
}

// Reading does not take membership of the root group, only the superuser flag, so branch-admin may
// read and viewer may not. A POST answers 405 even for root, as these lists accept no new rows.
TEST_P(DomainApiTest, MirroredGroupsAndUsersNeedAnAdministrator) {
    auto d = domain();
    dgroup(d, "cn=staff,dc=example,dc=test", "staff");
    DomainUser u;
    u.domain_id = d.id;
    u.username = "alice@example.test";
    u.distinguishedName = "cn=alice,dc=example,dc=test";
    fdb::save(u);
    for (const std::string path : {"domain/group/", "domain/user/"}) {
        SCOPED_TRACE(path);
        auto a = send("GET", path, "branch-admin");
        ASSERT_EQ(a.status, 200) << a.body.dump();
        EXPECT_EQ(a.body["count"], 1);
        EXPECT_EQ(send("GET", path, "viewer").status, 403);
        EXPECT_EQ(send("GET", path, "").status, 403);
        EXPECT_EQ(send("POST", path, "root", {{"name", "x"}}).status, 405);
    }
    EXPECT_EQ(send("GET", "domain/user/?username=alice@example.test", "root").body["count"], 1);
    EXPECT_EQ(send("GET", "domain/group/?name=other", "root").body["count"], 0);
}

// Takes the statement count of each list with few rows, adds many more and expects the same count.
// A statement sent per row, for a related record say, would make the second count larger.
TEST_P(DomainApiTest, ListsSendTheSameStatementsForFewAndManyRows) {
    auto d = domain();
    auto add_users = [&](int from, int to) {
        std::vector<DomainUser> rows;
        for (int i = from; i < to; ++i) {
            DomainUser u;
            u.domain_id = d.id;
            u.username = "user" + std::to_string(i) + "@example.test";
            u.distinguishedName = "cn=user" + std::to_string(i) + ",dc=example,dc=test";
            rows.push_back(u);
        }
        fdb::bulk_create(rows, 1000);
        std::vector<DomainGroup> groups;
        // One group for every 40 users: the range 0 to 10 gives a single group, 10 to 2000 gives
        // 50, from cn=g10 to cn=g1970.
        for (int i = from; i < to; i += 40) {
            DomainGroup g;
            g.domain_id = d.id;
            g.distinguishedName = "cn=g" + std::to_string(i) + ",dc=example,dc=test";
            groups.push_back(g);
        }
        fdb::bulk_create(groups, 1000);
    };
    const std::vector<std::string> paths = {"domain/user/?limit=1000", "domain/group/?limit=1000",
                                            "domain/", "domain/association/"};
    add_users(0, 10);
    std::vector<std::string> few;
    for (auto& p : paths) few.push_back(send("GET", p, "root").statements);
    add_users(10, 2000);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto a = send("GET", paths[i], "root");
        ASSERT_EQ(a.status, 200) << paths[i];
        // Without this, a missing header would give two empty texts, which compare as equal.
        EXPECT_FALSE(a.statements.empty());
        EXPECT_EQ(a.statements, few[i]) << paths[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, DomainApiTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
