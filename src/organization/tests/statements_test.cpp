// Statements of logged-in requests through the running web service, counted by the data layer's
// statement counter: the user, memberships and visible data are read once per request, related
// rows come with the rows, and no page costs more statements for more rows.
#include <gmock/gmock.h>

#include <iostream>
#include <regex>

#include "framework/db/deferred_read.hpp"
#include "framework/db/statement_log.hpp"
#include "framework/http/request.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/setup.hpp"
#include "organization/tree.hpp"
#include "test_database.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::organization {
namespace {

namespace fdb = kestrane::framework::db;
namespace ht = kestrane::framework::http::testing;
using fdb::Value;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<fdb::testing::EngineParam> engines() {
    auto all = fdb::testing::all_engines();
    return {all[0], all[1]};  // SQLite and PostgreSQL
}

class RequestStatements : public ::testing::TestWithParam<fdb::testing::EngineParam> {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create(GetParam(), skip);
        if (!tdb_) GTEST_SKIP() << skip;
        logger_ = ht::quiet_logger("org-statements");
        const std::string conn =
            std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        database_ = open_organization_database(conn, logger_);
        north.name = "north";
        insert_group(north, ROOT_GROUP_ID);
        east.name = "east";
        insert_group(east, north.id);
        admin = user("nadmin", north.id, true);

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = conn;  // sessions in the system database, as the web service keeps them
        o.max_threads = threads();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        web_ = std::make_unique<framework::AppSite>(app(), logger_);
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        web_->install(server_->app(), auth);
        server_->start();
    }
    // Worker threads of the service (0: one per processor).
    virtual int threads() const { return 0; }
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        fdb::Database::set_default(nullptr);
    }

    EnterpriseUser user(const std::string& name, std::int64_t group, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.first_name = "F" + name;
        u.group_id = group;
        u.is_superuser = superuser;
        set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    void add_users(int n) {
        std::vector<EnterpriseUser> rows;
        for (int i = 0; i < n; ++i) {
            EnterpriseUser u;
            u.username = "u" + std::to_string(next_++);
            u.group_id = north.id;
            rows.push_back(u);
        }
        fdb::bulk_create(rows);
    }
    ht::Client logged_in(const std::string& name = "nadmin") {
        ht::Client c("127.0.0.1", *server_->http_port());
        auto page = c.get("/accounts/login/");
        c.post("/accounts/login/",
               "username=" + name + "&password=" + http::percent_encode(kPassword) +
                   "&csrfmiddlewaretoken=" + http::percent_encode(ht::csrf_field(page.body)));
        return c;
    }
    // Statements of one GET, after a first one that fills what is kept across requests. The
    // data layer's statements of it, as sent, are kept in `sent`.
    std::uint64_t statements(ht::Client& c, const std::string& path, std::string* body = nullptr) {
        auto warm = c.get(path);
        EXPECT_EQ(warm.status, 200) << path << " " << warm.body.substr(0, 300);
        fdb::ProcessStatementLog log;
        const auto before = fdb::statements_sent_total();
        auto r = c.get(path);
        const auto n = fdb::statements_sent_total() - before;
        sent = log.statements();
        EXPECT_EQ(r.status, 200) << path;
        if (body) *body = r.body;
        return n;
    }
    static std::string edit_of(const EnterpriseGroup& g) {
        return "href=\"/organization/groups/" + std::to_string(g.id) + "/edit/\"";
    }
    // The tables of which `sent` read a row by its key more than once, however each statement
    // was worded ("FROM <table> t0 WHERE ... t0.id = <parameter>").
    std::vector<std::string> rows_read_twice() const {
        static const std::regex by_key(R"re(FROM "(\w+)" t0 WHERE .*\bt0\."id" = [:$]p?\d)re");
        std::map<std::string, int> times;
        std::vector<std::string> out;
        std::smatch m;
        for (const auto& sql : sent)
            if (std::regex_search(sql, m, by_key) && ++times[m[1]] == 2) out.push_back(m[1]);
        return out;
    }
    // The statements of `sent` that went more than once.
    std::vector<std::string> repeated() const {
        std::map<std::string, int> times;
        std::vector<std::string> out;
        for (const auto& sql : sent)
            if (++times[sql] == 2) out.push_back(sql);
        return out;
    }

    static constexpr const char* kPassword = "Group#Pass1";
    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<fdb::Database> database_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    EnterpriseGroup north, east;
    EnterpriseUser admin;
    std::vector<std::string> sent;
    int next_ = 0;
};

TEST_P(RequestStatements, LoggedInRequestsStayWithinTheirStatements) {
    auto c = logged_in();
    const std::string one = "/api/organization/users/" + std::to_string(admin.id) + "/";
    std::map<std::string, std::uint64_t> first;
    for (int n : {10, 300}) {
        add_users(n);
        std::string body;
        // Each statement of a request goes once (the data layer's own, as sent).
        // A page reads each row once, whichever statements would ask for it (a retrieve reads
        // the user's own record a second time when it is the one retrieved).
        auto once = [&](const std::string& what) {
            EXPECT_THAT(repeated(), ::testing::IsEmpty()) << what << " with " << n << " more users";
            if (what != "retrieve") {
                EXPECT_THAT(rows_read_twice(), ::testing::IsEmpty())
                    << what << " with " << n << " more users";
            }
        };
        // Session, user with its group, visible groups, the record.
        auto retrieve = statements(c, one, &body);
        EXPECT_THAT(body, HasSubstr("\"username\":\"nadmin\""));
        EXPECT_LE(retrieve, 3u + 1u) << "at most one more when the session row is read again";
        once("retrieve");
        auto list = statements(c, "/api/organization/users/?limit=100", &body);
        EXPECT_THAT(body, HasSubstr("\"results\""));
        once("list");
        auto users_page = statements(c, "/organization/users/", &body);
        EXPECT_THAT(body, HasSubstr("page 1 of"));
        once("users page");
        auto groups_page = statements(c, "/organization/groups/", &body);
        EXPECT_THAT(body, HasSubstr(">north<"));
        once("groups page");
        auto group_page =
            statements(c, "/organization/groups/" + std::to_string(north.id) + "/", &body);
        EXPECT_THAT(body, HasSubstr("group-users"));
        EXPECT_THAT(body, Not(HasSubstr(edit_of(north))))
            << "an administrator does not change the group it belongs to";
        once("group page");
        // Below its own group the administrator may change the group, seen once as well.
        auto subgroup_page =
            statements(c, "/organization/groups/" + std::to_string(east.id) + "/", &body);
        EXPECT_THAT(body, HasSubstr(edit_of(east)));
        once("subgroup page");
        std::map<std::string, std::uint64_t> now{
            {"retrieve", retrieve},     {"list", list},
            {"users page", users_page}, {"groups page", groups_page},
            {"group page", group_page}, {"subgroup page", subgroup_page}};
        for (auto& [what, count] : now)
            std::cout << "[ counted  ] " << GetParam().backend << " " << n << " more users, "
                      << what << ": " << count << " statements\n";
        if (first.empty()) {
            first = now;
            EXPECT_LE(list, 4u + 1u);
            EXPECT_LE(users_page, 5u + 1u);
            EXPECT_LE(groups_page, 5u + 1u);
            // The user with its group, the group (which the edit, remove and move links
            // then know to be visible), its subgroups, users, role grants and ancestors.
            EXPECT_LE(group_page, 6u + 1u);
            EXPECT_LE(subgroup_page, 6u + 1u);
        } else {
            EXPECT_EQ(now, first) << "more rows, same statements";
        }
    }
}

TEST_P(RequestStatements, UsersPageShowsOnePageOfRows) {
    add_users(250);
    auto c = logged_in();
    std::string body;
    statements(c, "/organization/users/", &body);
    // Ten rows a page until the user stores another page size.
    EXPECT_THAT(body, HasSubstr("251 users, page 1 of 26"));
    EXPECT_THAT(body, HasSubstr("page=2"));
    EXPECT_THAT(body, Not(HasSubstr(">u99<")));  // u99 sorts last
    auto last = c.get("/organization/users/?page=26");
    EXPECT_THAT(last.body, HasSubstr("page 26 of 26"));
    EXPECT_THAT(last.body, HasSubstr(">u99<"));
    EXPECT_THAT(c.get("/organization/users/?page=99").body, HasSubstr("page 26 of 26"));
    EXPECT_THAT(c.get("/organization/users/?page=abc").body, HasSubstr("page 1 of 26"));
}

TEST_P(RequestStatements, ARetrieveReadsTheUserWithItsGroupThenTheRecord) {
    user("root-admin", ROOT_GROUP_ID, true);
    const std::string one = "/api/organization/users/" + std::to_string(admin.id) + "/";
    for (const char* as : {"root-admin", "nadmin"}) {
        auto c = logged_in(as);
        std::string body;
        // The session is kept between requests; the user comes with its group, and the
        // subtree is a condition inside the record's statement.
        const auto n = statements(c, one, &body);
        EXPECT_THAT(body, HasSubstr("\"username\":\"nadmin\""));
        std::cout << "[ counted  ] " << GetParam().backend << " retrieve as " << as << ": " << n
                  << " statements\n";
        EXPECT_LE(n, 2u) << as;
    }
}

TEST_P(RequestStatements, GroupPageShowsTheFirstUsersAndLinksToTheirList) {
    add_users(10000);
    EnterpriseGroup south;
    south.name = "south";
    insert_group(south, ROOT_GROUP_ID);
    user("southerner", south.id, false);
    auto c = logged_in();
    std::string body;
    const auto n = statements(c, "/organization/groups/" + std::to_string(north.id) + "/", &body);
    std::cout << "[ counted  ] " << GetParam().backend << " group page with 10001 users: " << n
              << " statements, " << body.size() << " bytes\n";
    EXPECT_LE(n, 6u + 1u)
        << "the group and the user's group are each read once (the session row at most once more)";
    EXPECT_THAT(repeated(), ::testing::IsEmpty());
    EXPECT_THAT(rows_read_twice(), ::testing::IsEmpty());
    EXPECT_LT(body.size(), 100u * 1024u);
    const auto list_at = body.find("<ul id=\"group-users\">");
    ASSERT_NE(list_at, std::string::npos);
    const std::string list = body.substr(list_at, body.find("</ul>", list_at) - list_at);
    std::size_t items = 0;
    for (auto at = list.find("<li>"); at != std::string::npos; at = list.find("<li>", at + 1))
        ++items;
    EXPECT_EQ(items, 10u);
    const std::string more = "/organization/users/?group=" + std::to_string(north.id);
    EXPECT_THAT(body, HasSubstr("href=\"" + more + "\""));

    // The link lists exactly the group's users, a page at a time.
    auto users = c.get(more);
    EXPECT_EQ(users.status, 200);
    EXPECT_THAT(users.body, HasSubstr("10001 users, page 1 of 1001"));
    EXPECT_THAT(c.get("/organization/users/?group=" + std::to_string(south.id)).body,
                Not(HasSubstr("southerner")))
        << "south lies outside the administrator's part";
    EXPECT_THAT(c.get("/organization/users/?group=x").body, HasSubstr("0 users"));
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestStatements, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

// The session's user as the database holds it now decides every request, whatever this process
// read for it before: a change made straight in the database between two requests shows at the
// next one, on every engine.
class SessionUserChanges : public RequestStatements {
  protected:
    // One worker: every request finds the statements the ones before it kept on its session.
    int threads() const override { return 1; }
    // Sets `field` of the administrator's row straight in the database: no signal of this
    // process sees it.
    void set(const std::string& field, const Value& v) {
        const auto& meta = EnterpriseUser::meta();
        std::string column;
        for (const auto& f : meta.fields)
            if (f.name == field) column = f.column;
        ASSERT_FALSE(column.empty()) << field;
        const auto& d = database_->dialect();
        database_->execute("UPDATE " + d.quote(meta.table) + " SET " + d.quote(column) + " = " +
                               d.placeholder(1) + " WHERE id = " + d.placeholder(2),
                           {v, Value(admin.id)});
    }
    void restore() {
        set("is_superuser", Value(true));
        set("group", Value(north.id));
        set("is_active", Value(true));
        set("removalDate", Value());
        set("force_password_change", Value(false));
        set("username", Value(std::string("nadmin")));
    }
    // Waits on the database of the next request: statements sent, less those that went in the
    // same send as one before them.
    std::uint64_t waits_total() const {
        return fdb::statements_sent_total() - fdb::statements_sent_along_total();
    }
};

TEST_P(SessionUserChanges, TheNextRequestRunsOnTheUserAsStoredNow) {
    const std::string login = "/accounts/login/?next=";
    const std::string groups = "/organization/groups/";
    const std::string retrieve = "/api/organization/users/" + std::to_string(admin.id) + "/";
    const std::string subgroup = "/organization/groups/" + std::to_string(east.id) + "/";
    struct Case {
        const char* what;
        std::string field;
        Value value;
        std::string path;
        int status;
        std::string shows;      // in the body, or the redirect's address
        std::string not_shown;  // in the body
    };
    const std::vector<Case> cases = {
        {"made inactive", "is_active", Value(false), groups, 302, login, ""},
        {"removed", "removalDate", Value(fdb::now()), groups, 302, login, ""},
        {"removed, retrieve", "removalDate", Value(fdb::now()), retrieve, 403, "", "nadmin"},
        {"no longer a superuser", "is_superuser", Value(false), subgroup, 200, "", edit_of(east)},
        {"moved to a subgroup", "group", Value(east.id), groups, 200, ">east<", ">north<"},
        {"renamed", "username", Value(std::string("renamed")), groups, 200, ">renamed<",
         ">nadmin<"},
        {"made to change the password", "force_password_change", Value(true), groups, 302,
         "/accounts/password_change/", ""},
    };
    for (const auto& k : cases) {
        restore();
        auto c = logged_in();
        // The first request reads the user and keeps it, the second runs on the kept one.
        for (int i = 0; i < 2; ++i) {
            auto warm = c.get(k.path);
            ASSERT_EQ(warm.status, 200) << k.what << ": " << warm.body.substr(0, 300);
            if (!k.not_shown.empty()) {
                EXPECT_THAT(warm.body, HasSubstr(k.not_shown)) << k.what;
            }
        }
        set(k.field, k.value);
        // Twice: the request that finds the change, and the one after it.
        std::uint64_t waits_of[2] = {0, 0};
        for (int i = 0; i < 2; ++i) {
            const auto waits = waits_total();
            auto r = c.get(k.path);
            const auto waited = waits_of[i] = waits_total() - waits;
            EXPECT_EQ(r.status, k.status) << k.what << " #" << i << ": " << r.body.substr(0, 300);
            const std::string seen = r.status == 302 ? r.header("location") : r.body;
            if (!k.shows.empty()) {
                EXPECT_THAT(seen, HasSubstr(k.shows)) << k.what << " #" << i;
            }
            if (!k.not_shown.empty()) {
                EXPECT_THAT(r.body, Not(HasSubstr(k.not_shown))) << k.what << " #" << i;
            }
            std::cout << "[ counted  ] " << GetParam().backend << " " << k.what << " #" << i << ": "
                      << waited << " waits\n";
        }
        // On PostgreSQL the user's read goes with the page's first reads: the request that
        // finds the change runs once more after reading the user again, and no more.
        if (GetParam().engine == fdb::Engine::PostgreSQL && k.status == 200) {
            EXPECT_EQ(waits_of[0], waits_of[1] + 2) << k.what;
        }
    }
}

// A page that sends no statement of its own answers only once the user's read is checked.
TEST_P(SessionUserChanges, APageWithoutStatementsWaitsForTheUsersCheck) {
    const std::string page = "/accounts/password_change/";
    auto c = logged_in();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(c.get(page).status, 200);
    set("is_active", Value(false));
    auto r = c.get(page);
    EXPECT_EQ(r.status, 302);
    EXPECT_THAT(r.header("location"), HasSubstr("/accounts/login/?next="));
}

// On PostgreSQL a logged-in list page and a retrieve wait on the database once: the user's
// read goes in the same send as the page's first reads.
TEST_P(SessionUserChanges, AListAndARetrieveWaitOnTheDatabaseOnce) {
    if (GetParam().engine != fdb::Engine::PostgreSQL) GTEST_SKIP() << "reads go one by one here";
    auto c = logged_in();
    const std::string retrieve = "/api/organization/users/" + std::to_string(admin.id) + "/";
    for (const std::string& path : {std::string("/organization/groups/"), retrieve}) {
        for (int i = 0; i < 3; ++i) ASSERT_EQ(c.get(path).status, 200) << path;
        const auto statements = fdb::statements_sent_total();
        const auto waits = waits_total();
        auto r = c.get(path);
        EXPECT_EQ(r.status, 200) << path;
        EXPECT_GE(fdb::statements_sent_total() - statements, 2u) << path;
        EXPECT_EQ(waits_total() - waits, 1u) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, SessionUserChanges,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::organization
