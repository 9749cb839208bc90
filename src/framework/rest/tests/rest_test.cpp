// Loopback HTTP tests of the REST framework over the sample module, on every configured engine.
#include <gtest/gtest.h>

#include <Poco/Base64Encoder.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "framework/db/keys.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/scope/records.hpp"
#include "framework/scope/scope.hpp"
#include "sample_api.hpp"
#include "test_database.hpp"
#include "test_support.hpp"

namespace {

namespace http = kestrane::framework::http;
namespace templates = kestrane::framework::templates;
namespace dbt = kestrane::framework::db::testing;
namespace scope = kestrane::framework::scope;
using namespace sample_api;
using http::testing::Client;
using http::testing::ClientResponse;
using json = nlohmann::json;

// An authentication backend with three fixed accounts that share one password. The three flags
// after the two names mark an administrator, a root administrator and an active account, so admin
// is an administrator but not root, root is both, and bob is neither. Tests that need a user
// without a password exchange call get_user directly.
class Users : public http::AuthBackend {
  public:
    std::string name() const override { return "test"; }
    std::optional<http::AuthUser> authenticate(http::Request&, const std::string& u,
                                               const std::string& p) override {
        // The password is compared before the name is looked up, and both failures end in nullopt.
        // The 401 cases below therefore cover a wrong password ("intruder") and an unknown name
        // ("nobody") with the same expected answer.
        if (p != "secret") return std::nullopt;
        return get_user(u);
    }
    std::optional<http::AuthUser> get_user(const std::string& id) override {
        if (id == "admin") return http::AuthUser{"admin", "admin", true, false, true, {}, {}};
        if (id == "root") return http::AuthUser{"root", "root", true, true, true, {}, {}};
        if (id == "bob") return http::AuthUser{"bob", "bob", false, false, true, {}, {}};
        return std::nullopt;
    }
};

// Builds the value of an Authorization header for the Basic scheme. The encoder works on groups of
// three bytes, so close() must run before the text is read: "bob:secret" has ten bytes, and
// without it the last byte and its "==" padding would be missing from the sixteen characters
// expected.
std::string basic(const std::string& user, const std::string& password) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ":" << password;
    enc.close();
    return "Basic " + out.str();
}

db::DateTime at(const std::string& s) {
    return db::parse_datetime(s);
}

// The two engines are taken by position, so all_engines must give at least two entries and keep
// these two in front. The result feeds the suite's instantiation, where each entry runs the whole
// RestApi suite once.
std::vector<dbt::EngineParam> engines() {
    auto all = dbt::all_engines();
    return {all[0], all[1]};  // SQLite and PostgreSQL
}

// Gives each test its own freshly seeded database and its own running HTTP server. Most tests go
// through api() or get_json() and so cross a real socket, while others call the REST and database
// functions directly on the same data. The tests count on exact keys, so a change to seed() shifts
// expectations throughout the suite.
class RestApi : public ::testing::TestWithParam<dbt::EngineParam> {
  protected:
    // The steps depend on each other: the default database must be set before the tables are
    // filled, the routes must be registered before they are installed, and the server starts last,
    // when all that its handlers use is in place.
    void SetUp() override {
        std::string skip;
        tdb_ = dbt::TestDatabase::create(GetParam(), skip);
        // Skipping returns from SetUp here, so the members further down stay null. GoogleTest
        // still calls TearDown afterwards, which is why that checks server_ before stopping it.
        if (!tdb_) GTEST_SKIP() << skip;
        // Calls such as db::save(a) and db::objects<Book>() name no database and work on this
        // default, in the test's thread and in the server's handlers alike.
        db::Database::set_default(tdb_->db);
        create_tables(*tdb_->db);
        seed();

        // The smallest template that shows both values. A test can then compare the whole error
        // page with one string, such as "Not Found: The page you were looking for was not found."
        dir_.write("templates/error.html", "{{ title }}: {{ message }}");
        auto engine = std::make_shared<templates::Engine>(
            templates::EngineOptions{.dirs = {dir_.path() / "templates"}});
        app_ = std::make_unique<http::Application>(http::AppOptions{},
                                                   http::testing::quiet_logger(), engine);
        // Sessions live in a SQLite file of their own in the temporary directory, whichever engine
        // the test runs on, so the session table is not among the tables of the database under
        // test.
        store_ = std::make_shared<http::SqlSessionStore>(
            http::testing::per_thread_provider("sqlite3://db=" + (dir_.path() / "s.db").string()));
        store_->create_table();
        auto auth = std::make_shared<http::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        app_->use(http::session_middleware(store_));
        app_->use(http::exception_middleware(http::testing::quiet_logger()));
        app_->use(http::csrf_middleware());
        app_->use(http::authentication_middleware(auth));

        router_ = std::make_unique<rest::ApiRouter>("api/");
        // The router gets the same authenticator as the middleware above, so a session login and a
        // Basic header are resolved against the same three accounts.
        router_->settings().authenticator = auth;
        router_->settings().basic_over_http = true;  // the test server speaks plain HTTP
        router_->settings().logger = http::testing::quiet_logger();
        // Stands in for the application's error log. The bare throw rethrows the exception being
        // handled, so this hook may be called only from inside a catch block: with no exception in
        // flight, the program would terminate. The context comes first and the failure's own text
        // after it, and the tests compare that joined line.
        router_->settings().on_exception = [this](const std::string& context) {
            try {
                throw;
            } catch (const std::exception& e) {
                handled_.push_back(context + ": " + e.what());
            }
        };
        register_sample_api(*router_);
        router_->install(app_->router());
        // Hands out the CSRF token as plain text, so that a test client can read it without
        // parsing a form and send it back in a form field or a header.
        app_->router().add(
            "token/",
            [](http::Request& r) { return http::Response::text(http::get_csrf_token(r)); },
            "token");
        // A failed login answers 200 with "bad" and a successful one redirects. The session test
        // therefore asserts status 302: a check for success in general would also accept the
        // refusal.
        app_->router().add(
            "accounts/login/",
            [auth](http::Request& r) {
                auto u = auth->authenticate(r, r.POST.get_or("username", ""),
                                            r.POST.get_or("password", ""));
                if (!u) return http::Response::text("bad", 200);
                http::login(r, u->first, u->second);
                return http::Response::redirect("/");
            },
            "login");

        // No port is chosen here. Each client asks server_->port() after the start, so that call
        // is the one place the tests learn the port from.
        http::ServerOptions so;
        so.address = "127.0.0.1";
        server_ = std::make_unique<http::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    // The server stops before the default database is cleared, because a handler still at work
    // would otherwise lose the database it queries. Clearing it keeps the next test from reaching
    // this test's database by accident.
    void TearDown() override {
        if (server_) server_->stop();
        db::Database::set_default(nullptr);
    }

    // Fills the new, empty tables in a fixed order, so the keys are known: authors 1 Ann (UK), 2
    // Bo (no country), 3 Cy (US); tags 1 "space" and 2 "classic"; books 1 to 5. No book starts
    // with a tag, and tests that need links add them.
    void seed() {
        std::vector<Author> authors{
            {0, "Ann Leckie", "UK"}, {0, "Bo Berg", std::nullopt}, {0, "Cy Twombly", "US"}};
        // The loop takes each author by reference because save fills in the new key, which the
        // books below read from authors[0].id and its neighbours. With a copy, those ids would
        // stay 0.
        for (auto& a : authors) db::save(a);
        std::vector<Tag> tags{{0, "space"}, {0, "classic"}};
        for (auto& t : tags) db::save(t);
        auto book = [&](std::string title, int pages, double rating, bool in_print,
                        std::optional<db::DateTime> pub, std::int64_t author,
                        std::string genre = "novel") {
            Book b;
            b.title = std::move(title);
            b.pages = pages;
            b.rating = rating;
            b.in_print = in_print;
            b.published = pub;
            b.author_id = author;
            b.genre = std::move(genre);
            db::save(b);
            return b;
        };
        book("Ancillary Justice", 416, 4.5, true, at("2013-10-01 00:00:00"), authors[0].id);  // 1
        book("Ancillary Sword", 356, 4.1, true, at("2014-10-07 12:00:00"), authors[0].id);    // 2
        // This title holds both LIKE wildcards, so a filter that failed to escape them would match
        // other books too. The row is also the one live book that is out of print, has no
        // publication date and belongs to the author without a country.
        book("Poems 100%_off", 80, 3.0, false, std::nullopt, authors[1].id, "poetry");        // 3
        book("Sky Book", 200, 2.5, true, at("2001-05-05 08:30:00"), authors[2].id);           // 4
        // Saved first and then removed, so that key 5 is taken by a soft-deleted row. Queries
        // through db::objects or a plain QueryCore still see it, while the book list hides it.
        // That is why some totals below are five and others four.
        Book gone = book("Gone Book", 10, 1.0, true, std::nullopt, authors[1].id);            // 5
        db::remove(gone);
    }

    // Sends one request with a client of its own, so no cookie is carried from one call to the
    // next and the user comes from the Authorization header alone. An empty name sends no header
    // at all, which is anonymous, whereas "intruder" sends a wrong password. Tests about sessions
    // keep one Client instead.
    ClientResponse api(const std::string& method, const std::string& path,
                       const std::string& who = "", const std::string& body = "",
                       const std::string& type = "application/json") {
        Client c("127.0.0.1", server_->port());
        std::map<std::string, std::string> h;
        if (!who.empty()) h["Authorization"] = basic(who, who == "intruder" ? "guess" : "secret");
        // The content type is left out only for a GET without a body. A DELETE or OPTIONS with no
        // body still announces JSON, so the endpoints also have to accept that combination.
        return c.request(method, path, body, body.empty() && method == "GET" ? "" : type, h);
    }
    // Reads a page as the administrator unless told otherwise; passing "" asks anonymously. EXPECT
    // is used because a function that returns a value cannot hold an ASSERT. The parse is told not
    // to throw, so a broken answer comes back as a discarded value and the caller's comparison
    // fails with the path already reported.
    json get_json(const std::string& path, const std::string& who = "admin") {
        auto r = api("GET", path, who);
        EXPECT_EQ(r.status, 200) << path << " " << r.body;
        return json::parse(r.body, nullptr, false);
    }
    // Reduces a list answer to its keys in the order received. Anything that is not a page gives
    // an empty vector, which would also satisfy a case expecting no rows, so the filter test
    // compares the page's count as well.
    static std::vector<int> ids(const json& page) {
        std::vector<int> out;
        if (!page.is_object() || !page.contains("results")) return out;
        for (const auto& r : page["results"]) out.push_back(r["id"].get<int>());
        return out;
    }

    // Members are destroyed in reverse order, so the server goes before the router, the
    // application and the session store, and the database under test goes last.
    std::unique_ptr<dbt::TestDatabase> tdb_;
    http::testing::TempDir dir_;
    std::unique_ptr<http::Application> app_;
    std::shared_ptr<http::SqlSessionStore> store_;
    std::unique_ptr<rest::ApiRouter> router_;
    std::unique_ptr<http::HttpServer> server_;
    std::vector<std::string> handled_;  // what the exception hook saw
};

TEST_P(RestApi, DurationFilterKeepsTheChosenPeriod) {
    // The moment is taken once and handed to the filter as well, so the periods are measured from
    // the same instant as the rows and a slow run cannot move a book over a boundary.
    auto now = db::now();
    auto minutes = [&](int m) { return now + std::chrono::minutes(m); };
    // Every book, the removed one included, is first put ten hours into the past. Book 1 then
    // moves to ten minutes ago and book 2 to ten minutes ahead, which leaves three old rows.
    db::objects<Book>().update({{"published", db::Value(minutes(-600))}});
    auto mark = [&](const std::string& title, int m) {
        db::objects<Book>()
            .filter("title", db::Value(title))
            .update({{"published", db::Value(minutes(m))}});
    };
    auto all = db::objects<Book>().order_by({"id"}).all();
    ASSERT_GE(all.size(), 3u);
    mark(all[0].title, -10);
    mark(all[1].title, 10);
    struct Case {
        std::string period;
        std::optional<long long> minutes;
        long long count;
    };
    // The total is five, because db::objects counts the removed book too. "older" with 30 minutes
    // finds the three old rows (5 - 2), and with 5 minutes it also takes the one from ten minutes
    // ago (5 - 1). "last" and "next" each find one, so both are bounded at the present. Zero
    // minutes or no number leaves the query unfiltered.
    const long long total = static_cast<long long>(all.size());
    for (const auto& c : std::vector<Case>{{"", 30, 1},
                                           {"last", 30, 1},
                                           {"next", 30, 1},
                                           {"older", 30, total - 2},
                                           {"older", 5, total - 1},
                                           {"last", 0, total},
                                           {"last", std::nullopt, total}}) {
        db::QueryCore q(Book::meta(), db::Database::get());
        http::QueryDict params;
        // The first case leaves the parameter out altogether and expects the same single row as
        // "last", which makes that the default period.
        if (!c.period.empty()) params.add("published_duration_period", c.period);
        rest::apply_duration_filter(q, "published", c.minutes, params, now);
        EXPECT_EQ(q.count(), c.count) << c.period << " " << c.minutes.value_or(-1);
    }
}

TEST_P(RestApi, FiltersOfEveryLookupKind) {
    struct Case {
        std::string query;
        std::vector<int> expected;
    };
    // Several cases rest on a boundary in the seed. Book 2 is published exactly at 2014-10-07
    // 12:00, so "lt" with that time leaves it out and returns 1 and 4. Book 3 has no date and
    // falls out of both "gt" and "lt". In pages__in the value 999 matches nothing and is no error,
    // and two parameters are joined by "and": in_print=true with pages 416 or 80 leaves book 1.
    const std::vector<Case> cases{
        {"title=Sky%20Book", {4}},
        {"title=sky%20book", {}},  // exact is exact
        {"title__in=Sky%20Book,Ancillary%20Sword", {2, 4}},
        {"title__istartswith=ANCILLARY", {1, 2}},
        {"title__iendswith=SWORD", {2}},
        {"title__icontains=100%25_", {3}},  // LIKE wildcards in the value are plain text
        {"title__icontains=_", {3}},
        {"title__isnull=false", {1, 2, 3, 4}},
        {"pages=356", {2}},
        {"pages__in=80,200,999", {3, 4}},
        {"rating=2.5", {4}},
        {"in_print=false", {3}},
        {"in_print=true&pages__in=416,80", {1}},
        {"published__gt=2010-01-01T00:00:00Z", {1, 2}},
        {"published__lt=2014-10-07%2012:00:00", {1, 4}},
        {"published=2014-10-07T12:00:00Z", {2}},
        {"published__isnull=true", {3}},
        {"published__gt=2005-01-01", {1, 2}},  // a bare date is its midnight
        {"author=1", {1, 2}},
        {"author__in=2,3", {3, 4}},
        {"author_name__icontains=berg", {3}},
        {"author_name=Cy%20Twombly", {4}},
        {"title=", {1, 2, 3, 4}},  // an empty value filters nothing
        {"unknown=1", {1, 2, 3, 4}},
    };
    for (const auto& c : cases) {
        // The fixed ordering makes the keys comparable as a list, since a database promises no
        // order without one.
        json page = get_json("/api/books/?ordering=id&" + c.query);
        EXPECT_EQ(ids(page), c.expected) << c.query;
        // The count comes from the whole filtered list and not from the page, so this shows that
        // the filter reached it too. The default of -1 makes a missing count fail even where zero
        // rows are expected.
        EXPECT_EQ(page.value("count", -1), static_cast<int>(c.expected.size())) << c.query;
    }

    // Values that do not parse name their parameter.
    const std::vector<std::pair<std::string, std::string>> bad{
        {"pages=many", "pages"},
        {"pages__in=1,x", "pages__in"},
        {"published__gt=yesterday", "published__gt"},
        {"in_print=maybe", "in_print"},
        {"author=ann", "author"},
        {"title__isnull=perhaps", "title__isnull"},
    };
    // A refused value answers 400 with the messages in a list under the parameter exactly as the
    // caller wrote it, lookup suffix included: "pages__in" and not "pages". Dropping the value
    // silently would return unfiltered rows instead.
    for (const auto& [q, param] : bad) {
        auto r = api("GET", "/api/books/?" + q, "admin");
        EXPECT_EQ(r.status, 400) << q;
        json body = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(body.contains(param)) << q << " " << r.body;
        EXPECT_TRUE(body[param].is_array());
    }
}

// A many-to-many name filters by the linked rows' keys, or through them; a row linked to
// several of the named rows is kept once.
TEST_P(RestApi, FiltersFollowManyToManyLinks) {
    // Book 1 gets both tags and book 3 gets "classic", so books 2 and 4 are the live ones without
    // a tag. Removed book 5 has none either, but the query below starts from the rows that are not
    // deleted.
    Book first = db::QuerySet<Book>().get("id", db::Value(1));
    db::add_related(first, "tags", {1, 2});
    Book third = db::QuerySet<Book>().get("id", db::Value(3));
    db::add_related(third, "tags", {2});
    // A plain name filters by the linked keys. A pair gives the parameter's name first and the
    // path it follows second, so "tag" compares the label of the linked tag.
    const auto options = rest::make_filter_options(
        Book::meta(), {"tags", std::pair<std::string, std::string>{"tag", "tags__label"}});
    struct Case {
        std::string query;
        std::vector<std::int64_t> expected;
    };
    const std::vector<Case> cases{
        {"tags=1", {1}},
        {"tags__in=1,2", {1, 3}},
        {"tags__isnull=true", {2, 4}},
        {"tag__icontains=CLASS", {1, 3}},
        {"tag__in=space,classic", {1, 3}},
    };
    for (const auto& c : cases) {
        db::QueryCore rows = db::nondeleted<Book>().order_by({"id"}).core();
        // The filters are applied to a query directly, with no HTTP in between. For
        // tag__in=space,classic, book 1 matches through two links: a bare join would give 1, 1, 3
        // and a count of 3, while ids() and count() must both see two rows.
        rest::apply_filters(options, http::parse_urlencoded(c.query), rows);
        EXPECT_EQ(rows.ids(), c.expected) << c.query;
        EXPECT_EQ(rows.count(), static_cast<long long>(c.expected.size())) << c.query;
    }
}

TEST_P(RestApi, SearchAndOrdering) {
    struct Case {
        std::string query;
        std::vector<int> expected;
    };
    // The ignored orderings use fields whose real order would differ from the default. Ascending
    // ratings would give 4, 3, 2, 1, so an answer of 1, 2, 3, 4 shows that the parameter had no
    // effect. "leckie,justice" finds book 1 alone: book 2 has the same author but lacks the second
    // term.
    const std::vector<Case> cases{
        {"search=ancillary", {1, 2}},
        {"search=ANCILLARY%20sword", {2}},  // every term must match
        {"search=leckie,justice", {1}},     // commas split terms; related fields searched
        {"search=berg", {3}},
        {"search=nothing-like-this", {}},
        {"search=", {1, 2, 3, 4}},
        {"ordering=-pages", {1, 2, 4, 3}},
        {"ordering=title", {1, 2, 3, 4}},
        {"ordering=-title", {4, 3, 2, 1}},
        {"ordering=published,-id", {3, 4, 1, 2}},
        {"ordering=rating", {1, 2, 3, 4}},              // not an ordering field: default order
        {"ordering=pages;DROP%20TABLE", {1, 2, 3, 4}},  // garbage is ignored
        {"search=ancillary&ordering=-id", {2, 1}},
    };
    for (const auto& c : cases) {
        // Searches get an explicit order by key. Cases that already name an ordering are sent as
        // they are, because a second ordering parameter would blur what is tested.
        std::string q =
            c.query.find("ordering=") == std::string::npos ? c.query + "&ordering=id" : c.query;
        json page = get_json("/api/books/?" + q);
        std::vector<int> got = ids(page);
        // In ascending order SQLite puts nulls first and PostgreSQL puts them last. Without book 3
        // the expected order is by date: 4 (2001), 1 (2013), 2 (2014).
        if (c.query == "ordering=published,-id") {
            // Engines put nulls first or last; the dated rows keep their order either way.
            std::erase(got, 3);
            EXPECT_EQ(got, (std::vector<int>{4, 1, 2})) << c.query;
            continue;
        }
        EXPECT_EQ(got, c.expected) << c.query;
    }
}

TEST_P(RestApi, PagingAtTheEdges) {
    // Key 5 belongs to the removed book, so the bulk rows get keys 6 to 1205. With the four live
    // seed books the list holds 1204 rows, more than the largest page of 1000.
    std::vector<Book> many(1200);
    for (std::size_t i = 0; i < many.size(); ++i) {
        many[i].title = "bulk " + std::to_string(i);
        many[i].pages = static_cast<int>(i);
        many[i].author_id = 3;
    }
    db::bulk_create(many);
    const long long total = 1204;
    struct Case {
        std::string query;
        std::size_t results;
        bool next;
        bool previous;
    };
    // A value that is no usable number falls back to the default: 100 rows for the limit, 0 for
    // the offset. The "next" link goes away once offset plus rows reaches the total, so 1000 + 204
    // = 1204 has none. "previous" is there for any positive offset, even one far past the end.
    const std::vector<Case> cases{
        {"", 100, true, false},
        {"limit=0", 100, true, false},  // not a positive limit: the default
        {"limit=-5", 100, true, false},
        {"limit=abc", 100, true, false},
        {"limit=5000", 1000, true, false},  // capped at the largest limit
        {"limit=1000&offset=1000", 204, false, true},
        {"limit=10&offset=1200", 4, false, true},
        {"limit=10&offset=1204", 0, false, true},
        {"limit=10&offset=99999", 0, false, true},  // past the end: an empty page, not an error
        {"limit=10&offset=-3", 10, true, false},
        {"limit=10&offset=x", 10, true, false},
    };
    for (const auto& c : cases) {
        json page = get_json("/api/books/?" + c.query);
        EXPECT_EQ(page["count"].get<long long>(), total) << c.query;
        EXPECT_EQ(page["results"].size(), c.results) << c.query;
        EXPECT_EQ(!page["next"].is_null(), c.next) << c.query;
        EXPECT_EQ(!page["previous"].is_null(), c.previous) << c.query;
    }
    // The links walk the list and keep the other parameters.
    json p = get_json("/api/books/?ordering=id&limit=3&offset=4&search=bulk");
    // The search leaves the bulk rows alone, which start at key 6, so skipping four of them leads
    // to 10, 11 and 12.
    EXPECT_EQ(ids(p), (std::vector<int>{10, 11, 12}));
    std::string next = p["next"];
    EXPECT_NE(next.find("search=bulk"), std::string::npos) << next;
    // The links are absolute, while the client wants a path, so the part in front of /api/ is cut
    // off before the link is followed.
    json p2 = get_json(next.substr(next.find("/api/")));
    EXPECT_EQ(ids(p2), (std::vector<int>{13, 14, 15}));
    std::string prev = p2["previous"];
    json p1 = get_json(prev.substr(prev.find("/api/")));
    EXPECT_EQ(ids(p1), (std::vector<int>{10, 11, 12}));
    // Deep pages keep the requested order and the filters.
    EXPECT_EQ(ids(get_json("/api/books/?ordering=-id&limit=3&offset=1000")),
              (std::vector<int>{205, 204, 203}));
    EXPECT_EQ(ids(get_json("/api/books/?ordering=-id&limit=3&offset=1198")),
              (std::vector<int>{7, 6, 4}));
    // Five rows match the filter, so offset 1000 lies past the end. Rows here would mean that the
    // way deep pages are read had lost the filter.
    EXPECT_EQ(ids(get_json("/api/books/?ordering=pages&pages__in=1,2,3,4,5&limit=2&offset=1000")),
              (std::vector<int>{}));
    // Going back from the start of the second page drops the offset.
    json first = get_json("/api/books/?ordering=id&limit=3&offset=2");
    EXPECT_EQ(first["previous"].get<std::string>().find("offset"), std::string::npos);
}

TEST_P(RestApi, RowsOutsideTheViewsQueryAreNotFound) {
    struct Case {
        std::string method, path;
        int status;
    };
    // A row that a view does not offer answers exactly as one that does not exist, so the status
    // does not tell a caller that the record is there. The PUT case shows that a write ignores
    // query filters: book 1 is found although in_print=false would hide it, and the empty body is
    // then refused with 400.
    const std::vector<Case> cases{
        {"GET", "/api/books/1/", 200},
        {"GET", "/api/books/5/", 404},  // soft-deleted: outside the view's rows
        {"PATCH", "/api/books/5/", 404},
        {"DELETE", "/api/books/5/", 404},
        {"GET", "/api/books/999/", 404},
        {"GET", "/api/public/books/3/", 404},  // out of print: not in the public view
        {"GET", "/api/public/books/4/", 200},
        {"GET", "/api/authors/1/books/2/", 200},
        {"GET", "/api/authors/2/books/2/", 404},       // another author's book
        {"GET", "/api/books/1/?in_print=false", 404},  // filters narrow the detail lookup too
        {"PUT", "/api/books/1/?in_print=false", 400},  // ... but not writes: found, body refused
        {"GET", "/api/books/abc/", 404},
        {"GET", "/api/no/such/thing/", 404},
    };
    for (const auto& c : cases) {
        // PUT and PATCH carry an empty JSON object so that they pass as well-formed requests; the
        // lookup decides about the PATCH, the missing fields about the PUT.
        auto r =
            api(c.method, c.path, "admin", c.method == "GET" || c.method == "DELETE" ? "" : "{}");
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.body;
        if (c.status == 404 && r.status == 404) {
            EXPECT_EQ(json::parse(r.body, nullptr, false).value("detail", ""), "Not found.")
                << c.path;
        }
    }
    // The trailing slash is added by a redirect, as for pages.
    auto moved = api("GET", "/api/books/1?fields=id", "admin");
    // The client hands back the redirect itself without following it, so both the status and the
    // target can be checked. The query string has to survive, or the caller's fields=id would be
    // lost on the way.
    EXPECT_EQ(moved.status, 301);
    EXPECT_EQ(moved.header("location"), "/api/books/1/?fields=id");
    json nested = get_json("/api/authors/1/books/?ordering=id", "bob");
    EXPECT_EQ(ids(nested), (std::vector<int>{1, 2}));
}

TEST_P(RestApi, PermissionsAndBasicAuthentication) {
    struct Case {
        std::string method, path, who;
        int status;
    };
    const std::string body = R"({"title":"New","pages":5,"author":1})";
    // A request with no credentials is refused with 403, while credentials that were sent and are
    // wrong give 401 with a challenge. For a signed-in user 403 means the permission is missing,
    // and 405 that the view lacks the method. The refused writes leave the data alone, so the
    // later reads of the same records still work.
    const std::vector<Case> cases{
        {"GET", "/api/books/", "", 403},          // anonymous
        {"GET", "/api/books/", "intruder", 401},  // wrong password
        {"GET", "/api/books/", "nobody", 401},    // unknown user
        {"GET", "/api/books/", "bob", 200},
        {"POST", "/api/books/", "bob", 403},  // writes need an administrator
        {"DELETE", "/api/books/1/", "bob", 403},
        {"PATCH", "/api/books/1/", "bob", 403},
        {"POST", "/api/books/", "admin", 201},
        {"GET", "/api/public/books/", "", 200},  // AllowAny
        {"GET", "/api/authors/", "", 403},
        {"GET", "/api/authors/", "bob", 200},
        {"POST", "/api/authors/", "admin", 405},  // read-only viewset
        {"DELETE", "/api/authors/1/", "admin", 405},
        {"GET", "/api/ping/", "", 403},
        {"GET", "/api/ping/", "bob", 200},
        {"POST", "/api/ping/", "bob", 405},
        {"HEAD", "/api/books/", "bob", 200},
        {"OPTIONS", "/api/books/1/", "bob", 200},
        {"OPTIONS", "/api/books/", "", 403},
    };
    for (const auto& c : cases) {
        auto r =
            api(c.method, c.path, c.who, c.method == "POST" || c.method == "PATCH" ? body : "");
        EXPECT_EQ(r.status, c.status)
            << c.method << " " << c.path << " as " << c.who << ": " << r.body;
        // A HEAD answer has no body. Parsing "{}" in its place lets the checks below look for a
        // detail without a special case.
        json j = json::parse(r.body.empty() ? "{}" : r.body, nullptr, false);
        if (c.status == 401) {
            EXPECT_EQ(r.header("www-authenticate"), "Basic realm=\"api\"");
            EXPECT_EQ(j.value("detail", ""), "Invalid username/password.");
        }
        if (c.status == 403 && c.who.empty()) {
            EXPECT_EQ(j.value("detail", ""), "Authentication credentials were not provided.");
        }
        if (c.status == 403 && !c.who.empty()) {
            EXPECT_EQ(j.value("detail", ""), "You do not have permission to perform this action.");
        }
        if (c.status == 405) {
            EXPECT_FALSE(r.header("allow").empty());
        }
    }
    EXPECT_EQ(get_json("/api/ping/", "bob")["user"], "bob");

    // Without the setting, plain HTTP never carries a password: refused before it is checked.
    router_->settings().basic_over_http = false;
    auto plain = api("GET", "/api/books/", "bob");
    EXPECT_EQ(plain.status, 403);
    EXPECT_EQ(json::parse(plain.body)["detail"], "Basic authentication needs HTTPS.");
    EXPECT_EQ(api("GET", "/api/public/books/", "").status, 200);
}

TEST_P(RestApi, UnexpectedFailuresAreLoggedAndAnswered500) {
    auto r = api("GET", "/api/broken/", "bob");
    EXPECT_EQ(r.status, 500);
    // The answer names a reference and nothing of the failure; the log has both.
    const std::string detail = json::parse(r.body)["detail"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(detail, m,
                                 std::regex("Internal Server Error: reference ([0-9a-f]{12}) \\.")))
        << detail;
    EXPECT_EQ(r.body.find("disk"), std::string::npos);
    ASSERT_EQ(handled_.size(), 1u);
    // The hook's line joins the context and the exception's text. Using the captured reference
    // here proves that the caller and the log were given the same one, which is what makes the
    // reference useful for tracing a failure.
    EXPECT_EQ(handled_[0],
              "json exception handler (reference " + m[1].str() + "): disk on fire: sector <7>");
    // The server keeps answering.
    EXPECT_EQ(api("GET", "/api/books/1/", "bob").status, 200);
}

TEST_P(RestApi, BulkRouteDeletesTheFilteredRows) {
    // The refused attempt comes first and uses the same filter. The count of 2 in the next answer
    // then also shows that the refusal had removed neither of the two books.
    auto r = api("DELETE", "/api/bulk/books/?title__istartswith=ancillary", "bob");
    EXPECT_EQ(r.status, 403);
    r = api("DELETE", "/api/bulk/books/?title__istartswith=ancillary", "admin");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["deleted"], 2);
    EXPECT_EQ(ids(get_json("/api/books/?ordering=id")), (std::vector<int>{3, 4}));
    // A bad filter value removes nothing.
    EXPECT_EQ(api("DELETE", "/api/bulk/books/?pages=lots", "admin").status, 400);
    EXPECT_EQ(ids(get_json("/api/books/?ordering=id")), (std::vector<int>{3, 4}));
}

TEST_P(RestApi, SessionAuthenticationChecksTheCsrfTokenOnWrites) {
    // One client is kept for the whole exchange, because the session and the CSRF secret both
    // depend on cookies surviving from one request to the next.
    Client c("127.0.0.1", server_->port());
    std::string token = c.get("/token/").body;
    ASSERT_EQ(
        c.post("/accounts/login/", "username=admin&password=secret&csrfmiddlewaretoken=" + token)
            .status,
        302);
    token = c.get("/token/").body;  // login rotates the secret

    EXPECT_EQ(c.get("/api/books/1/").status, 200);
    const std::string body = R"({"title":"By session"})";
    // The session identifies the administrator, as the GET above showed, so the permission is
    // there and the refusal comes from the missing token alone. The same request with the header
    // then passes.
    auto refused = c.request("PATCH", "/api/books/1/", body, "application/json", {});
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("CSRF Failed"), std::string::npos) << refused.body;
    auto ok =
        c.request("PATCH", "/api/books/1/", body, "application/json", {{"X-CSRFToken", token}});
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(db::objects<Book>().get("id", 1).title, "By session");

    // Basic authentication needs no token: nothing for another site to ride on.
    EXPECT_EQ(api("PATCH", "/api/books/2/", "admin", body).status, 200);
}

TEST_P(RestApi, BadBodiesAnswer400NamingTheField) {
    struct Case {
        std::string method, path, body, field;
    };
    // Each case is aimed at one named field. 99999999999 does not fit a 32-bit integer, the long
    // title has 41 characters against a limit of 40, and the tag list ["1"] is refused because its
    // keys must be numbers. Errors about the body as a whole use other names: a list in place of
    // an object answers under "non_field_errors", and text that is not JSON under "detail".
    const std::vector<Case> cases{
        {"POST", "/api/books/", R"({"title":"x","pages":"many","author":1})", "pages"},
        {"POST", "/api/books/", R"({"title":"x","pages":3.5,"author":1})", "pages"},
        {"POST", "/api/books/", R"({"title":"x","pages":99999999999,"author":1})", "pages"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":"ann"})", "author"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":77})", "author"},
        {"POST", "/api/books/", R"({"title":"x","pages":1})", "author"},
        {"POST", "/api/books/", R"({"pages":1,"author":1})", "title"},
        {"POST", "/api/books/", R"({"title":"","pages":1,"author":1})", "title"},
        {"POST", "/api/books/",
         R"({"title":"0123456789012345678901234567890123456789X","pages":1,"author":1})", "title"},
        {"POST", "/api/books/", R"({"title":["x"],"pages":1,"author":1})", "title"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":1,"in_print":"maybe"})",
         "in_print"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":1,"rating":"high"})", "rating"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":1,"published":"last year"})",
         "published"},
        {"POST", "/api/books/",
         R"({"title":"x","pages":1,"author":1,"published":null,"genre":"epic"})", "genre"},
        {"POST", "/api/books/", R"({"title":null,"pages":1,"author":1})", "title"},
        {"POST", "/api/books/", R"({"title":"x","pages":-4,"author":1})",
         "pages"},  // serializer's own check
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":1,"tags":"space"})", "tags"},
        {"POST", "/api/books/", R"({"title":"x","pages":1,"author":1,"tags":[1,99]})", "tags"},
        {"PATCH", "/api/books/1/", R"({"tags":["1"]})", "tags"},
        {"PATCH", "/api/books/1/", R"({"pages":"x"})", "pages"},
        {"PUT", "/api/books/1/", R"({"title":"only title"})",
         "pages"},  // PUT needs every required field
        {"POST", "/api/books/", R"([1,2])", "non_field_errors"},
        {"POST", "/api/books/", R"({"title": "x", )", "detail"},
        {"POST", "/api/books/", R"(not json)", "detail"},
    };
    // The count is compared after all cases, which also catches a write that answers 400 but has
    // stored its row already. The case with tags [1,99] is the likeliest to do so, since tags are
    // linked to a book that has its key.
    const long long before = db::objects<Book>().count();
    for (const auto& c : cases) {
        auto r = api(c.method, c.path, "admin", c.body);
        EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
        json j = json::parse(r.body, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.body;
        EXPECT_TRUE(j.contains(c.field)) << c.body << " -> " << r.body;
    }
    EXPECT_EQ(db::objects<Book>().count(), before);
    EXPECT_EQ(db::objects<Book>().get("id", 1).pages, 416);  // a refused PATCH changes nothing
    // Two fields are wrong here and both are reported, so validation goes through all fields
    // before it answers instead of stopping at the first error.
    auto r = api("POST", "/api/books/", "admin", R"({"title":"x","pages":"many"})");
    json j = json::parse(r.body);
    EXPECT_EQ(j["pages"][0], "A valid integer is required.");
    EXPECT_EQ(j["author"][0], "This field is required.");
    EXPECT_EQ(api("POST", "/api/books/", "admin", "title=x", "text/plain").status, 415);
}

TEST_P(RestApi, CreateUpdateDestroyAndFieldSelection) {
    // The body mixes accepted and ignored input. Pages arrives as the text "12" and is stored as a
    // number, while id and removalDate are read-only: they are dropped without an error, so a
    // client may send back a record just as it received it.
    auto r = api(
        "POST", "/api/books/", "admin",
        R"({"title":"Fresh","pages":"12","author":2,"published":"2020-02-03T04:05:06Z","id":99,"removalDate":"2020-01-01T00:00:00Z"})");
    ASSERT_EQ(r.status, 201) << r.body;
    json created = json::parse(r.body);
    EXPECT_NE(created["id"], 99);  // read-only fields are ignored
    EXPECT_TRUE(created["removalDate"].is_null());
    EXPECT_EQ(created["pages"], 12);
    EXPECT_EQ(created["published"], "2020-02-03T04:05:06Z");
    EXPECT_EQ(created["author_detail"]["name"], "Bo Berg");
    EXPECT_EQ(created["label"], "Fresh (12)");
    EXPECT_EQ(created["genre"], "novel");
    EXPECT_EQ(created["tags"], json::array());
    const int id = created["id"];
    const std::string item = "/api/books/" + std::to_string(id) + "/";

    // The list is treated as a set: [2,1,2] has a duplicate and is out of order, and the answer is
    // [1,2].
    r = api("PATCH", item, "admin", R"({"tags":[2,1,2]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["tags"], json({1, 2}));
    r = api("PATCH", item, "admin", R"({"rating":4.75,"in_print":false})");
    EXPECT_EQ(json::parse(r.body)["tags"], json({1, 2}));  // absent from a PATCH: kept
    ASSERT_EQ(r.status, 200) << r.body;
    // Read from the database and not from the answer, to show that the PATCH stored its two fields
    // and left the title as it was.
    Book stored = db::objects<Book>().get("id", id);
    EXPECT_DOUBLE_EQ(stored.rating, 4.75);
    EXPECT_FALSE(stored.in_print);
    EXPECT_EQ(stored.title, "Fresh");

    // An empty list given explicitly clears the tags, in contrast to the PATCH before it, where
    // the missing member kept them.
    r = api("PUT", item, "admin", R"({"title":"Replaced","pages":7,"author":3,"tags":[]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body)["tags"], json::array());
    EXPECT_EQ(db::objects<Book>().get("id", id).title, "Replaced");

    // Unknown names in "fields" are ignored without an error. The whole object is compared, so an
    // extra member would fail the test too.
    json narrow = get_json(item + "?fields=id,title,nonsense");
    EXPECT_EQ(narrow, (json{{"id", id}, {"title", "Replaced"}}));
    json list = get_json("/api/books/?fields=title&ordering=id&limit=1");
    EXPECT_EQ(list["results"][0], (json{{"title", "Ancillary Justice"}}));

    r = api("DELETE", item, "admin");
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(api("GET", item, "admin").status, 404);
    // Soft delete: the row is kept with its removal time.
    EXPECT_FALSE(db::deleted<Book>().filter("id", db::Value(std::int64_t{id})).ids().empty());
}

// The step before an edit runs for updates and partial updates only: after the permissions and
// the body are checked, before the record is looked up (so for a missing one too) and outside
// the edit's transaction, which the update hook then runs in.
TEST_P(RestApi, TheStepBeforeAnEditRunsAheadOfTheLookupAndOutsideTheTransaction) {
    // The hook runs on a server thread while the test thread reads and clears the list, so both
    // sides take this mutex.
    std::mutex mutex;
    std::vector<std::string> seen;
    // The transaction state is asked inside the hook, on the thread that handles the request,
    // because the answer depends on where the step runs. Each entry therefore records the step's
    // name and its place, such as "update inside".
    series_edit_steps() = [&](const std::string& step) {
        const bool in_tx = db::Database::get().in_transaction();
        std::lock_guard lock(mutex);
        seen.push_back(step + (in_tx ? " inside" : " outside"));
    };
    // The hook is shared beyond this test and refers to its local variables. Clearing it in a
    // destructor also covers an ASSERT that returns early, after which the hook would point at
    // variables that are gone.
    struct Reset {
        ~Reset() { series_edit_steps() = nullptr; }
    } reset;

    auto created = api("POST", "/api/series/", "admin", R"({"name":"Dune"})");
    ASSERT_EQ(created.status, 201) << created.body;
    const std::string item = "/api/series/" + json::parse(created.body)["id"].dump() + "/";
    // A successful edit leaves exactly these two entries in this order. PATCH on key 999 leaves
    // the first alone, since the lookup fails after it. The refused user and the broken body leave
    // none, because both are checked earlier.
    const std::vector<std::string> edit = {"before update outside", "update inside"};
    // The cases share one record, so the DELETE has to stay last: any edit placed after it would
    // find nothing and answer 404.
    struct Case {
        std::string method, path, who, body;
        int status;
        std::vector<std::string> steps;
    } cases[] = {
        {"POST", "/api/series/", "admin", R"({"name":"Emma"})", 201, {}},
        {"GET", "/api/series/", "admin", "", 200, {}},
        {"GET", item, "admin", "", 200, {}},
        {"PUT", item, "admin", R"({"name":"Dune Messiah"})", 200, edit},
        {"PATCH", item, "admin", R"({"name":"Children of Dune"})", 200, edit},
        {"PATCH",
         "/api/series/999/",
         "admin",
         R"({"name":"Nowhere"})",
         404,
         {"before update outside"}},
        {"PATCH", item, "bob", R"({"name":"Refused"})", 403, {}},
        {"PATCH", item, "admin", R"({"name":)", 400, {}},
        {"DELETE", item, "admin", "", 204, {}},
    };
    for (const auto& c : cases) {
        {
            // The lock is held just for the clearing and released before the request goes out.
            // Holding it across the call would block the hook on the server thread, and the answer
            // would not arrive.
            std::lock_guard lock(mutex);
            seen.clear();
        }
        auto r = api(c.method, c.path, c.who, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
        std::lock_guard lock(mutex);
        EXPECT_EQ(seen, c.steps) << c.method << " " << c.path << " " << c.body;
    }
}

// Members come in the order the serializer declares them, the page's in the order callers
// read them (count, next, previous, results), in answers and in the API document alike: the
// parsed objects alone would hide a sorted answer, so the key order of the text is read.
TEST_P(RestApi, AnswersKeepTheDeclaredMemberOrder) {
    // Lists the keys in the order they stand in the text. It needs ordered_json, because the plain
    // json type sorts members by name and would make a wrong order look right. An empty member
    // name reads the outer object.
    auto keys = [](const std::string& body, const std::string& member = "") {
        auto doc = nlohmann::ordered_json::parse(body);
        const auto& obj = member.empty() ? doc : doc[member];
        std::vector<std::string> out;
        for (auto& [k, v] : obj.items()) out.push_back(k);
        return out;
    };
    const std::vector<std::string> book = {"id",          "title",         "pages",  "rating",
                                           "in_print",    "published",     "author", "genre",
                                           "removalDate", "author_detail", "tags",   "label"};
    const std::vector<std::string> author = {"id", "name", "country"};
    struct Case {
        std::string path, member;
        std::vector<std::string> want;
    } cases[] = {
        {"/api/books/1/", "", book},
        {"/api/books/1/", "author_detail", author},
        {"/api/books/?limit=1", "", {"count", "next", "previous", "results"}},
        {"/api/books/1/?fields=title,id,label", "", {"id", "title", "label"}},
        {"/api/authors/2/", "", author},
    };
    for (const auto& c : cases) {
        auto r = api("GET", c.path, "admin");
        ASSERT_EQ(r.status, 200) << c.path << " " << r.body;
        EXPECT_EQ(keys(r.body, c.member), c.want) << c.path << " " << c.member;
    }
    // Rows inside a list are checked apart from the single record, so that both kinds of answer
    // are held to the same order.
    auto r = api("GET", "/api/books/?limit=1", "admin");
    auto first = nlohmann::ordered_json::parse(r.body)["results"][0];
    std::vector<std::string> listed;
    for (auto& [k, v] : first.items()) listed.push_back(k);
    EXPECT_EQ(listed, book);

    r = api("GET", "/api/schema/", "admin");
    ASSERT_EQ(r.status, 200) << r.body;
    auto doc = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> documented;
    for (auto& [k, v] : doc["components"]["schemas"]["AuthorSerializer"]["properties"].items())
        documented.push_back(k);
    EXPECT_EQ(documented, author);
}

// Writes that all pass the unique check before any of them stores race to the unique index:
// the index stops all but one, and each of those is the caller's mistake, answered as the
// check would have answered it, not as a server failure.
TEST_P(RestApi, WritesRacingTheUniqueCheckAnswer400) {
    // With a single writer at a time the four requests could not all stand between the check and
    // the insert, so the race can be set up on PostgreSQL alone.
    if (GetParam().engine != db::Engine::PostgreSQL)
        GTEST_SKIP() << "SQLite takes one writer at a time";
    constexpr int writers = 4;
    std::mutex m;
    std::condition_variable cv;
    int arrived = 0;
    // Each write waits here until all four have arrived, which means all have passed the check
    // before one of them stores. The last arrival makes the condition true and wakes the others.
    // The limit of ten seconds keeps a write that is refused too early from hanging the test; the
    // count of arrivals then reports it.
    series_write_gate() = [&] {
        std::unique_lock lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= writers; });
    };
    // Sized before the threads start, so each thread writes to a slot of its own without a lock
    // and the vector does not move. The joins below come before anything is read.
    std::vector<ClientResponse> answers(writers);
    std::vector<std::thread> threads;
    for (int i = 0; i < writers; ++i)
        threads.emplace_back(
            [&, i] { answers[i] = api("POST", "/api/series/", "admin", R"({"name":"Dune"})"); });
    for (auto& t : threads) t.join();
    // Cleared once the writers are done, because the gate refers to local variables and the later
    // write at the end must not wait in it.
    series_write_gate() = nullptr;

    EXPECT_EQ(arrived, writers) << "every write passed the check before one stored";
    int created = 0;
    for (const auto& a : answers) {
        if (a.status == 201) {
            ++created;
            continue;
        }
        EXPECT_EQ(a.status, 400) << a.body;
        // The inner braces make a list with one message, so the expected body is an object whose
        // "name" holds an array, the form any other validation error takes.
        EXPECT_EQ(json::parse(a.body), (json{{"name", {"A series with this name exists."}}}))
            << a.body;
    }
    EXPECT_EQ(created, 1);
    EXPECT_EQ(db::objects<Series>().count(), 1);
    // No refused write may reach the exception hook, since losing the race counts as the caller's
    // mistake. The streamed front() is evaluated only if the check fails, that is, when the list
    // has an entry.
    EXPECT_TRUE(handled_.empty()) << handled_.front();
    // A later write loses to the check itself, with the same answer.
    auto late = api("POST", "/api/series/", "admin", R"({"name":"Dune"})");
    EXPECT_EQ(late.status, 400);
    // Picks an answer that was refused: one of the four succeeded, so if that was the first, the
    // second was refused, and otherwise the first was. The bodies must match to the letter.
    EXPECT_EQ(late.body, answers[created == 1 && answers[0].status == 201 ? 1 : 0].body);
}

// A page shows each book's author (nested) and tags (many-to-many): the statements it takes
// must not grow with its rows, on the list and on a single record alike.
TEST_P(RestApi, RelatedNamesCostTheSameStatementsForAnyPageSize) {
    // Spreads the new books over all three authors and both tags, so that a page really shows
    // different related rows. With a single author, a lookup per book might hide behind a cached
    // one.
    auto add_books = [](int n) {
        auto authors = db::objects<Author>().order_by({"id"}).all();
        for (int i = 0; i < n; ++i) {
            Book b;
            b.title = "Extra " + std::to_string(i);
            b.pages = i;
            b.author_id = authors[static_cast<std::size_t>(i) % authors.size()].id;
            db::save(b);
            db::add_related(b, "tags", {1 + i % 2});
        }
    };
    // Takes the difference of a running total around one request. The total includes what the
    // server's thread sends, so nothing else may use the database meanwhile, and the tests send
    // their requests one at a time.
    auto statements_of = [&](const std::string& path, json& body) {
        const auto before = db::statements_sent_total();
        body = get_json(path);
        return db::statements_sent_total() - before;
    };
    json page;
    add_books(6);  // 10 live books
    const auto for_10 = statements_of("/api/books/?limit=100&ordering=id", page);
    ASSERT_EQ(page["results"].size(), 10u);
    add_books(90);  // 100 live books
    const auto for_100 = statements_of("/api/books/?limit=100&ordering=id", page);
    ASSERT_EQ(page["results"].size(), 100u);
    // Ten rows and a hundred rows must cost the same. A query per row would raise the second
    // number by at least ninety.
    EXPECT_EQ(for_10, for_100);
    EXPECT_EQ(for_100, 3u) << "count, the page with its authors, the tags of the page";
    // The related values are the stored ones, not just present.
    for (const auto& r : page["results"]) {
        Book b = db::objects<Book>().get("id", r["id"].get<int>());
        EXPECT_EQ(r["author_detail"]["name"],
                  db::objects<Author>().get("id", static_cast<int>(b.author_id)).name);
        std::vector<std::int64_t> tags = db::related_ids(b, "tags");
        EXPECT_EQ(r["tags"], json(tags)) << r.dump();
    }
    // A deep page is read by its keys first; its related rows still come in one statement each.
    const auto deep = statements_of("/api/books/?limit=5&offset=1000", page);
    EXPECT_TRUE(page["results"].empty());
    EXPECT_LE(deep, 3u);
    json one;
    const auto retrieve = statements_of("/api/books/1/", one);
    EXPECT_EQ(one["author_detail"]["name"], "Ann Leckie");
    EXPECT_EQ(retrieve, 2u) << "the book with its author, its tags";
}

// Viewsets declared in a section: its permissions apply unless a viewset states its own; a
// soft-delete model's removed rows come only on request and only to those who may add (the
// rules' may_add where stated, else administrators); the declared serializer shapes the output.
TEST_P(RestApi, SectionViewsetsStatePermissionsRowsAndSerializerOnce) {
    const std::vector<int> live{1, 2, 3, 4}, removed{5};  // book 5 is removed
    struct Case {
        std::string path, who;
        int status;
        std::vector<int> ids;
    };
    // The option reacts to the value 1 alone: with "true" the administrator still gets the live
    // rows. A request for removed rows by someone who may not have them is no error either; the
    // parameter is ignored and the live rows come back, as they do in viewsets without the option.
    const std::vector<Case> cases{
        {"/api/shelf/books/", "", 403, {}},  // the section's permission
        {"/api/shelf/books/", "bob", 200, live},
        {"/api/shelf/books/?removed=1", "bob", 200, live},  // no administrator
        {"/api/shelf/books/?removed=1", "admin", 200, removed},
        {"/api/shelf/books/?removed=true", "admin", 200, live},
        {"/api/shelf/restricted/?removed=1", "admin", 200, live},  // the rules say root only
        {"/api/shelf/restricted/?removed=1", "root", 200, removed},
        {"/api/shelf/live/", "", 200, live},  // its own permission
        {"/api/shelf/live/?removed=1", "root", 200, live},
        {"/api/books/?removed=1", "admin", 200, live},  // declared without the option
    };
    for (const auto& c : cases) {
        auto r = api("GET", c.path, c.who);
        ASSERT_EQ(r.status, c.status) << c.path << " as " << c.who << ": " << r.body;
        if (r.status == 200) {
            EXPECT_EQ(ids(json::parse(r.body)), c.ids) << c.path << " " << c.who;
        }
    }
    // A removed record is found the same way.
    EXPECT_EQ(api("GET", "/api/shelf/books/5/", "admin").status, 404);
    EXPECT_EQ(api("GET", "/api/shelf/books/5/?removed=1", "bob").status, 404);
    EXPECT_EQ(get_json("/api/shelf/books/5/?removed=1")["title"], "Gone Book");
    EXPECT_EQ(api("POST", "/api/shelf/books/", "bob", R"({"title":"New"})").status, 403);

    // The whole object is compared. The label has the form "(416 pages)", whereas the ordinary
    // book serializer writes "(12)", so this also shows which serializer was used.
    EXPECT_EQ(get_json("/api/shelf/books/1/", "bob"),
              json({{"id", 1},
                    {"title", "Ancillary Justice"},
                    {"label", "Ancillary Justice (416 pages)"}}));
    json doc = get_json("/api/schema/", "");
    std::set<std::string> properties;
    for (auto& [name, schema] :
         doc["components"]["schemas"]["ShelfBookSerializer"]["properties"].items())
        properties.insert(name);
    EXPECT_EQ(properties, (std::set<std::string>{"id", "title", "label"}));
    std::set<std::string> names;
    // The names are read from the application's router and not from the REST router, so a viewset
    // that was declared but not installed would be noticed.
    for (const auto& route : app_->router().routes()) names.insert(route.name);
    for (const std::string n : {"shelf-books-list", "shelf-books-detail", "shelf-live-list"})
        EXPECT_TRUE(names.count(n)) << n;
}

// The shelf's books get their actions only after the section added the viewset: they are routed
// and documented all the same, with the section's permissions.
TEST_P(RestApi, ActionsDeclaredAfterTheViewsetIsAddedAreRouted) {
    std::set<std::string> names;
    for (const auto& route : app_->router().routes()) names.insert(route.name);
    for (const std::string n : {"shelf-books-retitle", "shelf-books-report", "shelf-broken-list"})
        EXPECT_TRUE(names.count(n)) << n;
    const json doc = get_json("/api/schema/", "");
    // An action on one record has the key in its path and a list action has none. The document has
    // to show both forms, even though the viewset was added before they were declared.
    EXPECT_TRUE(doc["paths"].contains("/api/shelf/books/{pk}/retitle/")) << doc["paths"].dump();
    EXPECT_TRUE(doc["paths"].contains("/api/shelf/books/report/")) << doc["paths"].dump();

    auto r = api("POST", "/api/shelf/books/2/retitle/", "admin", R"({"title":"Sword"})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(json::parse(r.body), json({{"id", 2}, {"title", "Sword"}}));
    EXPECT_EQ(db::objects<Book>().get("id", db::Value(2)).title, "Sword");
    // The section's permission: writes are for administrators; no key, no action.
    EXPECT_EQ(api("POST", "/api/shelf/books/2/retitle/", "bob", R"({"title":"X"})").status, 403);
    // "x" does not fit the key's pattern, so the address leads to no route. The administrator's
    // rights play no part in this 404.
    EXPECT_EQ(api("POST", "/api/shelf/books/x/retitle/", "admin", R"({"title":"X"})").status, 404);
    // A list action's path is never read as a record key.
    r = api("GET", "/api/shelf/books/report/", "bob");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "report");
}

// A value read with read_field_value is checked as the model serializers check it: the field's
// validators, length, blank and null rules and choices, each refused with the text the
// viewset's own write gives for the same value, and nothing is stored.
TEST_P(RestApi, ReadFieldValueRefusesWhatTheSerializersRefuse) {
    struct Case {
        rest::json title;
        std::string text;
    };
    // An empty text marks a value that is accepted. The blank and the null title are refused with
    // different messages, and the title of 41 characters is one over the limit. The two padded
    // titles check the field's own validator at either end of the text.
    const std::vector<Case> cases{
        {" Padded", kUntrimmedTitle},
        {"Padded ", kUntrimmedTitle},
        {std::string(41, 't'), "Ensure this field has no more than 40 characters."},
        {"", "This field may not be blank."},
        {nullptr, "This field may not be null."},
        {"Justice", ""},
        {12, ""},  // a number is read as its text
    };
    for (const auto& c : cases) {
        const std::string body = rest::json{{"title", c.title}}.dump();
        // The same body goes once through an action that uses read_field_value and once through
        // the ordinary PATCH. Both are compared with the same message, so the two ways of reading
        // a field cannot drift apart unnoticed.
        auto action = api("POST", "/api/shelf/books/1/retitle/", "admin", body);
        auto patch = api("PATCH", "/api/books/1/", "admin", body);
        if (c.text.empty()) {
            EXPECT_EQ(action.status, 200) << body << ": " << action.body;
            EXPECT_EQ(patch.status, 200) << body << ": " << patch.body;
            // An accepted title was stored by both calls. It is set back here, because the refused
            // cases check that the stored title is still "Ancillary Justice".
            db::objects<Book>()
                .filter("id", db::Value(1))
                .update({{"title", db::Value("Ancillary Justice")}});
            continue;
        }
        ASSERT_EQ(action.status, 400) << body << ": " << action.body;
        EXPECT_EQ(json::parse(action.body), json({{"title", {c.text}}})) << body;
        ASSERT_EQ(patch.status, 400) << body << ": " << patch.body;
        EXPECT_EQ(json::parse(patch.body), json({{"title", {c.text}}})) << body;
        EXPECT_EQ(db::objects<Book>().get("id", db::Value(1)).title, "Ancillary Justice") << body;
    }
    // Choices and a target that must exist, read directly.
    struct Direct {
        const char* field;
        rest::json in;
        std::optional<std::string> refusal;
    };
    const std::vector<Direct> direct{
        {"genre", "poetry", std::nullopt},
        {"genre", "epic", "\"epic\" is not a valid choice."},
        {"author", 1, std::nullopt},
        {"author", 99, "Invalid pk \"99\" - object does not exist."},
        {"title", " x", kUntrimmedTitle},
    };
    for (const auto& d : direct) {
        // The output starts with a recognizable value. After a refusal it must still be there, so
        // a caller cannot pick up a half-checked value by mistake.
        db::Value out = std::string("unchanged");
        auto refused = rest::read_field_value(Book::meta().field_or_throw(d.field), d.in, out,
                                              db::Database::get());
        EXPECT_EQ(refused, d.refusal) << d.field << " " << d.in.dump();
        if (refused) {
            EXPECT_EQ(db::to_text(out), "unchanged") << "a refused value is not given";
        }
    }
}

// An endpoint that opts in answers its unexpected failures, missing rows and HTTP errors as the
// site's error pages; its deliberate refusals stay JSON, and the other endpoints keep the JSON
// 500.
TEST_P(RestApi, AnEndpointMayAnswerItsFailuresAsTheErrorPage) {
    struct Case {
        std::string path;
        int status;
        std::string body;  // the page "{{ title }}: {{ message }}", or a JSON detail
        bool html;
    };
    // The 500 from /api/broken/ is JSON and the one from the shelf's broken endpoint is a page,
    // although both fail unexpectedly. The deliberate refusal stays JSON even on the endpoint that
    // answers its failures with pages.
    const std::vector<Case> cases{
        {"/api/shelf/books/report/", 200, "report", false},
        {"/api/shelf/books/report/?fail=crash", 500,
         "Server Error: Please try again, or contact the System Administrator.", true},
        {"/api/shelf/books/report/?fail=missing", 404,
         "Not Found: The page you were looking for was not found.", true},
        {"/api/shelf/books/report/?fail=refusal", 400, "No report for that.", false},
        {"/api/shelf/broken/", 500,
         "Server Error: Please try again, or contact the System Administrator.", true},
        {"/api/broken/", 500, "Internal Server Error: reference", false},
    };
    for (const auto& c : cases) {
        auto r = api("GET", c.path, "bob");
        EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
        const std::string type = r.header("content-type");
        if (c.html) {
            EXPECT_NE(type.find("text/html"), std::string::npos) << c.path << " " << type;
            EXPECT_EQ(r.body, c.body) << c.path;
            EXPECT_EQ(r.body.find("fire"), std::string::npos) << "the page shows no error text";
        } else if (c.status == 200) {
            EXPECT_EQ(r.body, c.body) << c.path;
        } else {
            EXPECT_NE(type.find("application/json"), std::string::npos) << c.path << " " << type;
            // Only the beginning is compared, since the JSON 500 goes on with a reference that
            // differs on each call. rfind with position 0 is a test for a prefix: it gives 0 on a
            // match at the start and npos otherwise.
            EXPECT_EQ(json::parse(r.body)["detail"].get<std::string>().rfind(c.body, 0), 0u)
                << c.path << ": " << r.body;
        }
    }
    // Only the JSON answer went through the REST layer's exception hook; the pages' failures
    // are logged by the page error replies.
    ASSERT_EQ(handled_.size(), 1u);
    EXPECT_NE(handled_[0].find("disk on fire: sector <7>"), std::string::npos) << handled_[0];
}

// Write-only fields are in the document's request forms, marked so, and never in the answer
// form or an answer; a write takes them.
TEST_P(RestApi, WriteOnlyFieldsAreDocumentedForWrites) {
    const json doc = get_json("/api/schema/", "");
    const json& schemas = doc["components"]["schemas"];
    // The first form describes a full write and the "Patched" one a partial write. They are
    // separate schemas, so each must carry the mark, while a normal field such as title must not.
    for (const char* form : {"ShelfBookSerializerRequest", "PatchedShelfBookSerializerRequest"}) {
        ASSERT_TRUE(schemas[form]["properties"].contains("pages")) << form;
        EXPECT_EQ(schemas[form]["properties"]["pages"]["writeOnly"], true) << form;
        EXPECT_FALSE(schemas[form]["properties"]["title"].contains("writeOnly")) << form;
    }
    EXPECT_FALSE(schemas["ShelfBookSerializer"]["properties"].contains("pages"));

    auto r = api("PATCH", "/api/shelf/books/1/", "admin", R"({"pages":500})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_FALSE(json::parse(r.body).contains("pages")) << r.body;
    // The answer does not show the field, so the stored row is the place to see that the write
    // took it.
    EXPECT_EQ(db::objects<Book>().get("id", db::Value(1)).pages, 500);
}

// A written key (and each key of a many-to-many list) must name a row of its target within the
// request's scope: a hidden one is refused exactly like one that does not exist, and a list costs
// one statement whatever its length.
TEST_P(RestApi, WrittenKeysStayWithinTheTargetsScope) {
    // Here only the root administrator sees every author and tag; the others see the UK's
    // authors and the "space" tags.
    struct Scoped {
        Scoped() {
            // Builds a scope that keeps rows whose field has the given value, unless a root
            // administrator asks. The inner function copies both strings, because it is called
            // long after this helper has returned. A request without a user is narrowed as well.
            auto only = [](std::string field, std::string value) {
                return [field, value](const http::Request& r, db::QueryCore rows) {
                    if (!r.user || !r.user->is_root_admin) rows.add(db::Q(field, db::Value(value)));
                    return rows;
                };
            };
            scope::declare(Author::meta(), only("country", "UK"));
            scope::declare(Tag::meta(), only("label", "space"));
        }
        // Scopes are declared globally, so they must be put back for the tests that follow. Doing
        // it in a destructor also covers a test that ends early.
        ~Scoped() {
            scope::reset_for_tests();
            scope::declare_unscoped(Book::meta(), "a public catalogue");
            scope::declare_unscoped(Author::meta(), "a public catalogue");
        }
    } scoped;
    // These are visible to everyone, which gives the list checks several valid keys. Tag 2,
    // "classic", remains the hidden one.
    for (int i = 0; i < 4; ++i) {
        Tag t{0, "space"};
        db::save(t);  // tags 3 to 6
    }
    // An unfinished JSON object that each case completes: adding "3}" names author 3, who is
    // outside the UK and therefore hidden from the administrator. The message is the same as for
    // key 77, which does not exist. In the list [1,2,3] the hidden key 2 is the one named.
    const std::string book = R"({"title":"New","pages":1,"author":)";
    struct Case {
        std::string body;
        const char* field;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {book + "3}", "author", "Invalid pk \"3\" - object does not exist."},
             {book + "77}", "author", "Invalid pk \"77\" - object does not exist."},
             {book + R"(1,"tags":[1,2,3]})", "tags", "Invalid pk \"2\" - object does not exist."},
             {book + R"(1,"tags":[1,99]})", "tags", "Invalid pk \"99\" - object does not exist."},
         }) {
        auto r = api("POST", "/api/books/", "admin", c.body);
        EXPECT_EQ(r.status, 400) << c.body << " " << r.body;
        EXPECT_EQ(json::parse(r.body), (json{{c.field, {c.text}}})) << c.body;
    }
    EXPECT_EQ(db::objects<Book>().filter("title", db::Value("New")).count(), 0);
    // A change is held to the same: the stored key stays.
    auto r = api("PATCH", "/api/books/4/", "admin", R"({"author":1,"tags":[2]})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(db::objects<Book>().get("id", 4).author_id, 3);
    EXPECT_TRUE(db::related_ids(db::objects<Book>().get("id", 4), "tags").empty());

    // The check of a list is one statement whatever its length (counted on refusals, which
    // store nothing).
    auto statements_of = [&](const std::string& body) {
        const auto before = db::statements_sent_total();
        EXPECT_EQ(api("PATCH", "/api/books/1/", "admin", body).status, 400) << body;
        return db::statements_sent_total() - before;
    };
    // Both lists are refused because of the same hidden key 2, so the two requests take the same
    // path and differ in length alone, two keys against six.
    EXPECT_EQ(statements_of(R"({"tags":[1,2]})"), statements_of(R"({"tags":[1,3,4,5,6,2]})"));
    r = api("PATCH", "/api/books/1/", "admin", R"({"tags":[1,3,4,5,6]})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(db::related_ids(db::objects<Book>().get("id", 1), "tags"),
              (std::vector<std::int64_t>{1, 3, 4, 5, 6}));
    // Whoever sees the targets may name them; reading is not narrowed by the keys' scopes.
    r = api("POST", "/api/books/", "root", book + R"(3,"tags":[2]})");
    EXPECT_EQ(r.status, 201) << r.body;
    // The administrator cannot see author 3 in scope, yet book 4 shows that key. Scopes limit
    // which keys may be written, not which stored ones are displayed.
    EXPECT_EQ(get_json("/api/books/4/")["author"], 3);
}

// A key shown and written by a text of the related row: answers carry the text, loaded with
// the page (the statements do not grow with the rows); writes name the row by it within the
// target's scope, and an unknown, hidden or malformed text is refused naming the field.
TEST_P(RestApi, SlugRelatedKeysShowAndTakeTheRelatedRowsText) {
    auto ser = std::make_shared<rest::SerializerOf<Book>>();
    ser->fields({"id", "title", "author"}).slug_related("author", "name");
    // A key is normally a number. Here the schema must say "string", or the document would
    // describe a value that the answers do not contain.
    EXPECT_EQ(ser->schema(false)["properties"]["author"]["type"], "string");

    rest::DynamicFieldsModelSerializer shown(ser);
    const auto statements_of = [&](int limit) {
        const auto before = db::statements_sent_total();
        json rows = shown.represent(db::objects<Book>().order_by({"id"}).slice(0, limit).core());
        EXPECT_EQ(rows.size(), static_cast<std::size_t>(limit));
        // With one row there is no fourth book to look at, so the names are checked in the larger
        // run. Books 1 and 4 have different authors, which would reveal a text attached to the
        // wrong row.
        if (limit >= 4) {
            EXPECT_EQ(rows[0]["author"], "Ann Leckie");
            EXPECT_EQ(rows[3]["author"], "Cy Twombly");
        }
        return db::statements_sent_total() - before;
    };
    EXPECT_EQ(statements_of(1), statements_of(4));

    struct Scoped {
        Scoped() {
            scope::declare(Author::meta(), [](const http::Request& r, db::QueryCore rows) {
                if (!r.user || !r.user->is_root_admin)
                    rows.add(db::Q("country", db::Value(std::string("UK"))));
                return rows;
            });
        }
        ~Scoped() {
            scope::reset_for_tests();
            scope::declare_unscoped(Book::meta(), "a public catalogue");
            scope::declare_unscoped(Author::meta(), "a public catalogue");
        }
    } scoped;
    // The context keeps a pointer to this request, so the request must outlive it. The change of
    // user further down takes effect through the same pointer, without a new context.
    http::Request request;
    request.user = http::AuthUser{"bob", "bob", false, false, true, {}, {}};
    rest::SerializerContext ctx{.request = &request};
    struct Case {
        json author;
        std::optional<std::string> refusal;
        std::int64_t stored;
    };
    // Bob sees authors from the UK, so Ann is found and gives key 1. Cy exists but is hidden and
    // gets the same wording as Nobody, who does not exist. A number is refused as an invalid value
    // before any name is looked up by it, and null has a message of its own.
    for (const auto& c : std::vector<Case>{
             {"Ann Leckie", std::nullopt, 1},
             {"Cy Twombly", "Object with name=Cy Twombly does not exist.", 0},
             {"Nobody", "Object with name=Nobody does not exist.", 0},
             {7, "Invalid value.", 0},
             {nullptr, "This field may not be null.", 0},
         }) {
        Book b;
        const json body = {{"title", "New"}, {"author", c.author}};
        if (!c.refusal) {
            ser->validate_into(body, &b, true, ctx, *tdb_->db);
            EXPECT_EQ(b.author_id, c.stored) << c.author;
            continue;
        }
        // A refusal is an exception here. The line after the call is reached only if nothing was
        // thrown and then records the failure itself, for otherwise an accepted value would pass
        // silently.
        try {
            ser->validate_into(body, &b, true, ctx, *tdb_->db);
            ADD_FAILURE() << c.author << " was taken";
        } catch (const rest::ValidationError& e) {
            EXPECT_EQ(e.to_json(), (rest::json{{"author", {*c.refusal}}})) << c.author;
        }
    }
    // Whoever sees the row may name it.
    request.user = http::AuthUser{"root", "root", true, true, true, {}, {}};
    Book b;
    ser->validate_into({{"author", "Cy Twombly"}}, &b, true, ctx, *tdb_->db);
    EXPECT_EQ(b.author_id, 3);
}

// Actions declared on a viewset answer at their own addresses with the viewset's
// authentication, permissions and error answers, read "fields" and bodies as the viewsets do,
// and a list action's path is never taken for a record's key.
TEST_P(RestApi, ViewSetActionsServeBesideTheStandardActions) {
    // The list of fields is deliberately untidy: a space before "title" and empty entries at the
    // end. The result must still hold exactly id and title.
    auto books = get_json("/api/authors/1/books_of/?fields=id,%20title,,", "bob");
    ASSERT_TRUE(books.is_array()) << books.dump();
    ASSERT_EQ(books.size(), 2u) << books.dump();
    EXPECT_EQ(books[0], (json{{"id", 1}, {"title", "Ancillary Justice"}}));

    // The action echoes its key and the parsed body. The key comes back as the text "2", so an
    // action receives it as it stood in the address and not as a number.
    auto posted = api("POST", "/api/authors/2/books_of/", "bob", R"({"note":"x"})");
    EXPECT_EQ(posted.status, 201) << posted.body;
    EXPECT_EQ(json::parse(posted.body), (json{{"key", "2"}, {"body", {{"note", "x"}}}}));
    auto bad = api("POST", "/api/authors/2/books_of/", "bob", "{");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(json::parse(bad.body)["detail"].get<std::string>().rfind("JSON parse error - ", 0),
              0u)
        << bad.body;

    struct Case {
        std::string method, path, who;
        int status;
    };
    // An action takes over the viewset's permission unless it states its own: books_of refuses an
    // anonymous caller and countries does not. The key "x" fails in the viewset's converter before
    // the action is reached.
    const std::vector<Case> cases = {
        {"GET", "/api/authors/1/books_of/", "", 403},  // the viewset's permission
        {"DELETE", "/api/authors/1/books_of/", "bob", 405},
        {"GET", "/api/authors/x/books_of/", "bob", 404},  // the viewset's key converter
        {"GET", "/api/authors/countries/", "", 200},      // the action's own permission
        {"GET", "/api/authors/1/", "bob", 200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(api(c.method, c.path, c.who).status, c.status) << c.method << " " << c.path;
    // A list action has no record, so its key is empty. The countries follow the authors by key,
    // and the null is Bo Berg, who has none.
    auto countries = get_json("/api/authors/countries/", "");
    EXPECT_EQ(countries["key"], "");
    EXPECT_EQ(countries["countries"], (json{"UK", nullptr, "US"}));
}

TEST_P(RestApi, OpenApiDocumentListsEveryRouteAndValidates) {
    json doc = get_json("/api/schema/", "");
    EXPECT_EQ(doc["openapi"].get<std::string>().substr(0, 2), "3.");
    // Every installed API route appears as a path of the document.
    std::set<std::string> paths;
    for (auto& [p, item] : doc["paths"].items()) paths.insert(p);
    // Compares the installed routes with the document, so an endpoint that is served but not
    // described fails here. Routes outside api/, such as the token and login pages, and those
    // whose name begins with "api-" are exempt.
    for (const auto& route : app_->router().routes()) {
        if (route.pattern.rfind("api/", 0) != 0 || route.name.rfind("api-", 0) == 0) continue;
        std::string p = "/";
        // Rebuilds the address in the document's notation: a parameter turns into its name in
        // braces and other parts are taken as they are, as in /api/books/{pk}/.
        for (const auto& part : route.parts) p += part.is_param ? "{" + part.text + "}" : part.text;
        EXPECT_TRUE(paths.count(p)) << p;
    }
    for (const std::string p :
         {"/api/books/", "/api/books/{pk}/", "/api/authors/{author_pk}/books/{pk}/", "/api/ping/",
          "/api/authors/{pk}/books_of/", "/api/authors/countries/"})
        EXPECT_TRUE(paths.count(p)) << p;
    // Structure: every operation has an id and responses; path parameters are declared; every
    // reference resolves.
    std::set<std::string> op_ids;
    for (auto& [p, item] : doc["paths"].items()) {
        for (auto& [m, op] : item.items()) {
            ASSERT_TRUE(op.contains("responses")) << p << " " << m;
            // insert reports whether the value was new, so a second use of the same operation id
            // fails here.
            EXPECT_TRUE(op_ids.insert(op["operationId"].get<std::string>()).second)
                << op["operationId"];
            // Each brace in the path stands for one parameter. The number of declared path
            // parameters must be equal, and each declared name must occur in the path, so neither
            // side can have one that the other lacks.
            std::size_t braces = std::count(p.begin(), p.end(), '{');
            std::size_t declared = 0;
            for (auto& prm : op.value("parameters", json::array()))
                if (prm["in"] == "path") {
                    ++declared;
                    EXPECT_TRUE(prm["required"].get<bool>());
                    EXPECT_NE(p.find("{" + prm["name"].get<std::string>() + "}"),
                              std::string::npos);
                }
            EXPECT_EQ(declared, braces) << p << " " << m;
        }
    }
    // Walks the whole document, whatever its depth. A std::function is used because the lambda has
    // to call itself by name.
    std::function<void(const json&)> refs = [&](const json& j) {
        if (j.is_object()) {
            if (j.contains("$ref")) {
                std::string r = j["$ref"];
                ASSERT_EQ(r.rfind("#/components/schemas/", 0), 0u) << r;
                // The prefix "#/components/schemas/" is 21 characters long, so what follows
                // position 21 is the schema's name. The ASSERT before it makes sure that the
                // prefix is there.
                EXPECT_TRUE(doc["components"]["schemas"].contains(r.substr(21))) << r;
            }
            for (auto& [k, v] : j.items()) refs(v);
        } else if (j.is_array()) {
            for (auto& v : j) refs(v);
        }
    };
    refs(doc);
    // Operation ids: the one an action's documentation names, else one made from the route.
    const std::pair<const char*, const char*> ids[] = {
        {"/api/authors/countries/", "authors_countries_list"},
        {"/api/authors/{pk}/books_of/", "authors_books_of_get"},
        {"/api/books/", "books_list"},
        {"/api/books/{pk}/", "books_retrieve"}};
    for (const auto& [path, id] : ids) EXPECT_EQ(doc["paths"][path]["get"]["operationId"], id);
    EXPECT_EQ(doc["paths"]["/api/authors/{pk}/books_of/"]["post"]["operationId"],
              "authors_books_of_post");
    EXPECT_EQ(doc["components"]["schemas"]["ScheduleTypeSwagger"]["properties"]["id"]["type"],
              "integer");
    auto filters = doc["paths"]["/api/books/"]["get"]["parameters"];
    std::set<std::string> names;
    for (auto& prm : filters) names.insert(prm["name"]);
    for (const std::string n : {"title__icontains", "published__gt", "author__in", "pages__isnull",
                                "search", "ordering", "limit", "offset", "fields"})
        EXPECT_TRUE(names.count(n)) << n;

    // The documentation page renders every path.
    auto page = api("GET", "/api/docs/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/api/authors/{author_pk}/books/"), std::string::npos);

    // A full OpenAPI 3 validation with the npm validator when it is installed.
    const char* src = std::getenv("KN_SOURCE_DIR");
    // The environment variable wins over the path compiled in, so the test can be pointed at
    // another source tree without a rebuild.
    std::filesystem::path root = src ? src : KN_SOURCE_ROOT;
    std::filesystem::path validator = root / "node_modules/@apidevtools/swagger-parser";
    // A missing validator is no failure: the message says that less was checked and the test ends
    // here with the structural checks done. What follows therefore runs only where the npm package
    // is present.
    if (!std::filesystem::exists(validator)) {
        std::cout << "npm validator not installed; structural checks only\n";
        return;
    }
    std::filesystem::path file = dir_.path() / "openapi.json";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the node process opens it. The script below is written the same way.
    std::ofstream(file) << doc.dump();
    std::string script = "const p=require('" + validator.string() + "');p.validate('" +
                         file.string() +
                         "').then(()=>{console.log('valid');process.exit(0)}).catch(e=>{console."
                         "error(e.message);process.exit(1)})";
    std::filesystem::path js = dir_.path() / "validate.js";
    std::ofstream(js) << script;
    // std::system returns a status but no output. Both output streams go to a file, so that the
    // validator's message can be shown if the status is not 0.
    std::string cmd = "node " + js.string() + " > " + (dir_.path() / "out.txt").string() + " 2>&1";
    int rc = std::system(cmd.c_str());
    std::ifstream in(dir_.path() / "out.txt");
    std::string out((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(rc, 0) << out;
}

INSTANTIATE_TEST_SUITE_P(Engines, RestApi, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return dbt::param_name(info.param); });

TEST(RestUnits, FilterOptionsByFieldType) {
    auto opts = rest::make_filter_options(
        Book::meta(), {"title", "published", "pages", "author", "in_print",
                       std::pair<std::string, std::string>{"who", "author__name"}});
    // The lookups are compared as lists, so their order is fixed as well. "who" ends in a text
    // field of the author and gets the text lookups, although it passes through a key; "author"
    // itself gets those of a key.
    std::map<std::string, std::vector<std::string>> by;
    for (auto& o : opts) by[o.name] = o.lookups;
    const std::vector<std::string> text{"exact",       "in",        "isnull",
                                        "istartswith", "iendswith", "icontains"};
    const std::vector<std::string> time{"exact", "gt", "lt", "isnull"};
    const std::vector<std::string> other{"exact", "in", "isnull"};
    EXPECT_EQ(by["title"], text);
    EXPECT_EQ(by["who"], text);
    EXPECT_EQ(by["published"], time);
    EXPECT_EQ(by["pages"], other);
    EXPECT_EQ(by["author"], other);
    EXPECT_EQ(by["in_print"], other);
    // An exact lookup uses the bare name as its parameter; any other adds its own name after two
    // underscores.
    EXPECT_EQ(opts[0].parameter("exact"), "title");
    EXPECT_EQ(opts[0].parameter("icontains"), "title__icontains");

    auto linked = rest::make_filter_options(
        Book::meta(), {"tags", std::pair<std::string, std::string>{"tag", "tags__label"}});
    EXPECT_EQ(linked[0].lookups, other);
    EXPECT_EQ(linked[1].lookups, text);

    // Each name fails in a different place: an unknown field, an unknown field behind a link to
    // many, one behind a key, and a step into "title", which leads nowhere. The message repeats
    // the full name as declared, not just the piece that was not found.
    for (auto [name, text_expected] : std::vector<std::pair<std::string, std::string>>{
             {"colour", "Could not find field name colour on model Book"},
             {"tags__shoe", "Could not find field name tags__shoe on model Book"},
             {"author__shoe", "Could not find field name author__shoe on model Book"},
             {"title__name", "Could not find field name title__name on model Book"}}) {
        try {
            rest::make_filter_options(Book::meta(), {name});
            ADD_FAILURE() << name;
        } catch (const db::DatabaseError& e) {
            EXPECT_EQ(std::string(e.what()), text_expected);
        }
    }
}

TEST(RestUnits, PermissionsByMethodAndUser) {
    const http::AuthUser anon_marker{};
    http::AuthUser user{"2", "bob", false, false, true, {}};
    http::AuthUser admin{"1", "admin", true, false, true, {}};
    // Not an administrator by the account's own flag, but marked as one by the extra value. The
    // table gives this user the same rights as admin in all six rows.
    http::AuthUser flagged{"4",   "carol", false,
                           false, true,    {{"is_admin", true}}};  // is_admin from the backend
    http::AuthUser root{"3", "root", true, true, true, {}};
    http::AuthUser inactive{"5", "gone", true, true, false, {}};
    struct Case {
        const char* permission;
        rest::PermissionPtr p;
        // GET, HEAD, POST, DELETE for: anonymous, user, admin, flagged, root, inactive
        std::string expected;
    };
    // Each group of four letters: GET HEAD POST DELETE (y = granted).
    const std::vector<Case> cases{
        {"AllowAny", rest::AllowAny(), "yyyy yyyy yyyy yyyy yyyy yyyy"},
        {"IsAuthenticated", rest::IsAuthenticated(), "nnnn yyyy yyyy yyyy yyyy nnnn"},
        {"IsAdminRequiredForWrite", rest::IsAdminRequiredForWrite(),
         "nnnn yynn yyyy yyyy yyyy nnnn"},
        {"IsAdminRequiredForReadWrite", rest::IsAdminRequiredForReadWrite(),
         "nnnn nynn yyyy yyyy yyyy nnnn"},
        {"IsRootAdmin", rest::IsRootAdmin(), "nnnn nnnn nnnn nnnn yyyy nnnn"},
        {"RootAdminRequiredForWrite", rest::RootAdminRequiredForWrite(),
         "nnnn yynn yynn yynn yyyy nnnn"},
    };
    const std::vector<std::optional<http::AuthUser>> who{std::nullopt, user, admin,
                                                         flagged,      root, inactive};
    for (const auto& c : cases) {
        std::string got;
        // Builds the same notation from real calls, one letter for each user and method, so that a
        // mismatch shows at a glance which combination changed.
        for (const auto& u : who) {
            if (!got.empty()) got += ' ';
            for (const char* m : {"GET", "HEAD", "POST", "DELETE"}) {
                http::Request r;
                r.method = m;
                r.user = u;
                got += c.p->has_permission(rest::PermissionContext{r, rest::Action::List, nullptr})
                           ? 'y'
                           : 'n';
            }
        }
        EXPECT_EQ(got, c.expected) << c.permission;
    }
    (void)anon_marker;
}

// One record through the declared scope: found within it, nothing outside it (as for no row at
// all), one statement per look-up, none for a text that is no key.
TEST_P(RestApi, ScopedLookUpsFindOnlyWhatTheRequestSees) {
    struct Scoped {
        Scoped() {
            scope::declare(Author::meta(), [](const http::Request& r, db::QueryCore rows) {
                if (!r.user || !r.user->is_root_admin) rows.add(db::Q("country", db::Value("UK")));
                return rows;
            });
        }
        ~Scoped() { scope::declare_unscoped(Author::meta(), "a public catalogue"); }
    } scoped;
    Users users;
    // Takes the user straight from the backend, without a password. An empty name leaves the
    // request without a user.
    auto request = [&](const std::string& who) {
        http::Request r;
        if (!who.empty()) r.user = users.get_user(who);
        return r;
    };
    const auto authors = db::objects<Author>().order_by({"id"}).all();
    ASSERT_EQ(authors.size(), 3u);
    const std::string uk = std::to_string(authors[0].id), us = std::to_string(authors[2].id);
    struct Case {
        std::string who, key;
        std::optional<std::string> found;  // the author's name
        std::uint64_t statements;
    };
    // Here the statements count as much as the result. A hidden row costs one statement, like a
    // missing one. Texts that are no key, such as "x3", an empty one or nineteen digits, are
    // turned away before the database is asked.
    const std::vector<Case> cases{
        {"bob", uk, "Ann Leckie", 1},
        {"bob", us, std::nullopt, 1},  // outside the scope: as if there were none
        {"root", us, "Cy Twombly", 1},
        {"root", "999", std::nullopt, 1},
        {"root", "x" + us, std::nullopt, 0},  // no key: no statement
        {"root", "", std::nullopt, 0},
        {"root", std::string(19, '1'), std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const http::Request r = request(c.who);
        // Created anew for each case, so its count covers this one look-up and starts at zero.
        db::StatementCounter counter;
        auto one = scope::scoped_by_key(r, db::objects<Author>(), c.key);
        EXPECT_EQ(counter.count(), c.statements) << c.who << " " << c.key;
        EXPECT_EQ(one ? std::optional(one->name) : std::nullopt, c.found) << c.who << " " << c.key;
    }
    // By another field, and the narrowed rows themselves.
    EXPECT_FALSE(
        scope::scoped_one(request("bob"), db::objects<Author>(), "name", db::Value("Cy Twombly")));
    EXPECT_TRUE(
        scope::scoped_one(request("root"), db::objects<Author>(), "name", db::Value("Cy Twombly")));
    // Over a query of a model known only at run time.
    auto untyped = [&](const std::string& who) {
        return scope::scoped_one(request(who), db::QueryCore(Author::meta(), db::Database::get()),
                                 "name", db::Value("Cy Twombly"));
    };
    EXPECT_EQ(untyped("bob"), nullptr);
    ASSERT_NE(untyped("root"), nullptr);
    EXPECT_EQ(static_cast<const Author*>(untyped("root").get())->country, "US");
    // One author remains for bob: Cy is in the US, and Bo's country is null, which does not equal
    // "UK" either.
    EXPECT_EQ(scope::scoped<Author>(request("bob")).count(), 1);
    EXPECT_EQ(scope::scoped(request("bob"), db::objects<Author>().filter("name", db::Value("Bo")))
                  .count(),
              0);
}

TEST(RestUnits, AKeyIsOneToEighteenDigits) {
    // Eighteen digits fit a signed 64-bit number whatever they are, since its maximum has nineteen
    // digits, so the length alone rules out an overflow. Leading zeros count towards the length.
    // The last entry is a digit to a reader but three bytes in UTF-8, none of them an ASCII digit.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases{
        {"0", 0},
        {"7", 7},
        {"000000000000000042", 42},
        {"999999999999999999", 999999999999999999LL},
        {"1000000000000000000", std::nullopt},  // 19 digits
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"0x10", std::nullopt},
        {"\xef\xbc\x91", std::nullopt},  // a full-width digit
    };
    for (const auto& [text, key] : cases) EXPECT_EQ(db::parse_key(text), key) << text;
}

// The acting user of a REST handler, with the one refusal of a request without one.
TEST(RestUnits, TheActingUserOrTheOneRefusal) {
    http::Request anonymous;
    // The call must throw. If it returns, the line after it records the failure, because without
    // that the checks in the handler would simply not run.
    try {
        rest::acting_user(anonymous);
        ADD_FAILURE() << "an anonymous request has no acting user";
    } catch (const rest::ApiError& e) {
        EXPECT_EQ(e.status(), 403);
        EXPECT_EQ(e.body(),
                  rest::json({{"detail", "Authentication credentials were not provided."}}));
    }
    http::Request signed_in;
    signed_in.user = http::AuthUser{"7", "bob", false, false, true, {}, {}};
    EXPECT_EQ(rest::acting_user(signed_in).username, "bob");
}

TEST(RestUnits, PaginationParametersAndErrorSlugs) {
    rest::ApiPagination p;
    struct Case {
        std::string limit, offset;
        long long l, o;
    };
    // A limit above the maximum is lowered to 1000, but one too large to be read as a number
    // counts as unreadable and gives the default of 100. Spaces are not trimmed, so " 5" is
    // unreadable too. A negative offset or a text like "1e3" becomes 0.
    for (const auto& c : std::vector<Case>{{"", "", 100, 0},
                                           {"0", "0", 100, 0},
                                           {"1", "5", 1, 5},
                                           {"1000", "", 1000, 0},
                                           {"1001", "-1", 1000, 0},
                                           {"99999999999999999999", "1e3", 100, 0},
                                           {" 5", "7 ", 100, 0}}) {
        http::QueryDict q;
        if (!c.limit.empty()) q.add("limit", c.limit);
        if (!c.offset.empty()) q.add("offset", c.offset);
        EXPECT_EQ(p.limit(q), c.l) << c.limit;
        EXPECT_EQ(p.offset(q), c.o) << c.offset;
    }
    EXPECT_EQ(rest::slug_error_text("division by zero!"), "division by zero");
    // Each run of punctuation and spaces becomes one space and none is left at the ends, so markup
    // in an error text loses its brackets: "<b>bad</b>" turns into "b bad b". An underscore is
    // kept, as the table name below shows.
    EXPECT_EQ(rest::slug_error_text("<b>bad</b> key: 'x-y'"), "b bad b key x y");
    auto r = rest::internal_error_response("no such table: shop_book");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(json::parse(r.body)["detail"], "Internal Server Error: no such table shop_book .");
}

// What a computed field reads of a related record: from the rows loaded with the records shown
// without a statement (a record the loaded path lacks does not exist), else by itself with one
// statement; a stored null is a value of the record, not a missing record.
TEST_P(RestApi, RelatedReadersUseTheLoadedRowsElseOneStatement) {
    db::QueryCore books(Book::meta(), db::Database::get());
    // Leaves two books of the same author, so the loaded rows hold author 2 alone. Author 1 exists
    // in the database but not among them, and the second case depends on that.
    books.add(db::Q("author", db::Value(std::int64_t{2})));  // only Bo Berg comes with them
    books.add_select_related({"author"});
    const db::LoadedRecords loaded = books.load();
    ASSERT_FALSE(loaded.records.empty());
    const db::RelatedRows nothing_loaded;
    // Three situations: rows loaded for the path, no related rows given at all, and related rows
    // given but without this path. The contexts hold pointers, so the loaded rows must live as
    // long as they do.
    rest::SerializerContext with_rows, without_rows, other_rows;
    with_rows.related = &loaded.related;
    other_rows.related = &nothing_loaded;
    struct Case {
        const char* what;
        const rest::SerializerContext* ctx;
        std::int64_t author;
        std::optional<std::string> name;     // nothing: no such record
        std::optional<std::string> country;  // nothing: a stored null
        std::uint64_t statements;            // per read
    };
    // The second case is the delicate one: author 1 is stored, but once the path has been loaded
    // its rows are taken as complete, so the answer is "no such record" without a statement. When
    // the path was not loaded, one statement finds the row. Key 99 costs one statement and finds
    // nothing.
    const std::vector<Case> cases = {
        {"loaded", &with_rows, 2, "Bo Berg", std::nullopt, 0},
        {"not among the loaded", &with_rows, 1, std::nullopt, std::nullopt, 0},
        {"no related rows", &without_rows, 1, "Ann Leckie", "UK", 1},
        {"path not loaded", &other_rows, 3, "Cy Twombly", "US", 1},
        {"unknown", &without_rows, 99, std::nullopt, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto before = db::statements_sent_total();
        auto name = rest::related_value(*c.ctx, "author", Author::meta(), c.author, "name");
        EXPECT_EQ(db::statements_sent_total() - before, c.statements);
        ASSERT_EQ(name.has_value(), c.name.has_value());

        before = db::statements_sent_total();
        auto author = rest::related_one<Author>(*c.ctx, "author", c.author);
        EXPECT_EQ(db::statements_sent_total() - before, c.statements);
        ASSERT_EQ(author.has_value(), c.name.has_value());
        // Without a record there is nothing to read. Going on would use the content of empty
        // optionals.
        if (!c.name) continue;
        EXPECT_EQ(db::to_text(*name), *c.name);
        EXPECT_EQ(author->name, *c.name);
        EXPECT_EQ(author->country, c.country);

        before = db::statements_sent_total();
        auto country = rest::related_value(*c.ctx, "author", Author::meta(), c.author, "country");
        EXPECT_EQ(db::statements_sent_total() - before, c.statements);
        // Two kinds of "nothing" are kept apart here. Bo Berg has no country: the result holds a
        // value, and that value is null. For a missing record the result itself would be empty.
        ASSERT_TRUE(country.has_value()) << "the record exists";
        EXPECT_EQ(db::is_null(*country), !c.country.has_value());
        if (c.country) {
            EXPECT_EQ(db::to_text(*country), *c.country);
        }
    }
}

// A typed related field shows a member of the record its key leads to: read with the records
// shown (one statement for the whole list, whatever its length), null for no key and for a key
// that names no record, and documented with its own schema.
TEST_P(RestApi, TypedRelatedFieldsShowAMemberOfTheLoadedRecord) {
    auto s = std::make_shared<rest::SerializerOf<Book>>("BookAuthorsSerializer");
    s->fields({"id"});
    // Book 3 counts as having no author here; the others go by their key.
    s->related<Author>(
        "author_name", "author",
        [](const Book& b) -> std::optional<std::int64_t> {
            if (b.id == 3) return std::nullopt;
            return b.author_id;
        },
        &Author::name);
    s->related<Author>(
        "author_country", "author", &Book::author_id,
        [](const Author& a) -> json { return a.country ? json(*a.country) : json("nowhere"); },
        {{"type", "string"}, {"nullable", true}});
    std::vector<std::string> select, prefetch;
    s->related_paths(select, prefetch);
    // Two fields use the author, but the path is listed once, so the rows are loaded with a single
    // join.
    EXPECT_EQ(select, std::vector<std::string>{"author"});
    EXPECT_TRUE(prefetch.empty());
    // Writing the schema out and parsing it again turns the ordered form into the plain one, so
    // the comparison does not depend on the order of the members.
    const json props = json::parse(s->schema(false)["properties"].dump());
    EXPECT_EQ(props["author_name"], (json{{"type", "string"}, {"readOnly", true}}));
    EXPECT_EQ(props["author_country"],
              (json{{"type", "string"}, {"nullable", true}, {"readOnly", true}}));

    const rest::DynamicFieldsModelSerializer shown(s);
    db::QueryCore rows(Book::meta(), db::Database::get());
    rows.set_order({"id"});
    const auto before = db::statements_sent_total();
    const json list = json::parse(shown.represent(rows).dump());
    EXPECT_EQ(db::statements_sent_total() - before, 1u) << "the books with their authors";
    // Book 3 shows the difference between the fields: its name is null because the key function
    // gives none, while the country still follows the real key to Bo Berg, who has no country, and
    // so reads "nowhere". Book 5 has the same author and shows his name. It is listed because this
    // query does not leave out removed rows.
    const json expected = json::parse(R"([
        {"id": 1, "author_name": "Ann Leckie", "author_country": "UK"},
        {"id": 2, "author_name": "Ann Leckie", "author_country": "UK"},
        {"id": 3, "author_name": null, "author_country": "nowhere"},
        {"id": 4, "author_name": "Cy Twombly", "author_country": "US"},
        {"id": 5, "author_name": "Bo Berg", "author_country": "nowhere"}])");
    EXPECT_EQ(list, expected) << list.dump();

    // Outside a list: read by itself; a key naming no record shows null.
    Book lost = db::objects<Book>().get("id", 4);
    // Changed in memory and not saved, so no stored book points at a missing author. The country
    // is null and not "nowhere", which shows that the function is not called when there is no
    // record.
    lost.author_id = 99;
    const json one = json::parse(s->to_json(lost, rest::SerializerContext{}).dump());
    EXPECT_EQ(one, (json{{"id", 4}, {"author_name", nullptr}, {"author_country", nullptr}}))
        << one.dump();
}

}  // namespace

namespace {

// Fields an endpoint's own write reads from the body: validate_into leaves them to it, the
// request forms of the document list them (required where declared so), and answers show
// them as before, a value of the body alone never.
TEST(RestUnits, TakenFieldsAreLeftToTheWriteAndDocumentedForIt) {
    auto s = std::make_shared<rest::SerializerOf<Book>>("TakenBookSerializer");
    s->fields({"id", "title", "pages"});
    s->read_only({"title"});
    s->computed("shout", [](const Book& b, const rest::SerializerContext&) -> json {
        return b.title + "!";
    });
    // Each of the three is a different kind of field: a read-only one of the model, a computed
    // one, and one that exists in the body alone. The flag makes a field required in the form, and
    // the last argument gives the schema for a field that has none elsewhere.
    s->takes("title");
    s->takes("shout", true);
    s->takes("code", true, {{"type", "string"}, {"format", "password"}});

    const json write = json::parse(s->schema(true).dump());
    std::vector<std::string> listed;
    for (auto& [k, v] : write["properties"].items()) listed.push_back(k);
    std::sort(listed.begin(), listed.end());
    // The id is missing because it is read-only and not taken. Title is read-only too but is
    // listed since it is taken; it is absent from the required names because it was declared
    // without the flag.
    EXPECT_EQ(listed, (std::vector<std::string>{"code", "pages", "shout", "title"}));
    std::vector<std::string> required = write["required"];
    std::sort(required.begin(), required.end());
    EXPECT_EQ(required, (std::vector<std::string>{"code", "pages", "shout"}));
    EXPECT_EQ(write["properties"]["code"],
              (json{{"type", "string"}, {"format", "password"}, {"writeOnly", true}}));
    const json shown = json::parse(s->schema(false).dump());
    // The field known from the body alone must not appear in answers. Title and shout are shown
    // there without the read-only mark, since a write now accepts them.
    EXPECT_FALSE(shown["properties"].contains("code"));
    EXPECT_FALSE(shown["properties"]["title"].contains("readOnly"));
    EXPECT_FALSE(shown["properties"]["shout"].contains("readOnly"));
    EXPECT_EQ(shown["properties"]["id"]["readOnly"], true);

    // Never opened: nothing taken here is looked up.
    db::Database database({"sqlite3", "db=:memory:", db::Engine::SQLite}, spdlog::default_logger());
    Book b;
    b.title = "Kept";
    // Not even a required one is asked for: the write checks what it reads.
    s->validate_into(json{{"title", "Other"}, {"pages", 12}, {"shout", "x"}}, &b, false,
                     rest::SerializerContext{}, database);
    // The body gave "Other" for the title, yet the book keeps its own: a taken field is left for
    // the endpoint to apply. Pages is an ordinary field and is stored as usual.
    EXPECT_EQ(b.title, "Kept");
    EXPECT_EQ(b.pages, 12);
    const json answer = json::parse(s->to_json(b, rest::SerializerContext{}).dump());
    // The id is 0 because the book was not saved. "shout" is computed from the stored title and
    // gives "Kept!", not the "x" from the body, and "code" is absent.
    EXPECT_EQ(answer, (json{{"id", 0}, {"title", "Kept"}, {"pages", 12}, {"shout", "Kept!"}}));
}

// Edits documented by the serializer that reads them, and bodies of plain views and actions by
// the serializer that describes them, in their media type.
TEST(RestUnits, EditAndActionBodiesAreDocumentedByTheirSerializers) {
    auto shown = std::make_shared<rest::ModelSerializer>(Book::meta(), "ShownBookSerializer");
    shown->fields({"id", "title"});
    auto edit = std::make_shared<rest::ModelSerializer>(Book::meta(), "EditedBookSerializer");
    edit->fields({"id", "title", "pages"});
    edit->takes("reason");
    auto vs = std::make_shared<rest::DynamicFieldsModelViewSet<Book>>("EditedBooks");
    vs->serializer = shown;
    // Creating uses the first serializer, while PUT and PATCH use this one. The two have different
    // names, so the document shows which of them was chosen for an operation.
    vs->edit_serializer = edit;
    auto upload = std::make_shared<rest::ModelSerializer>(Book::meta(), "CoverUpload");
    upload->fields({});
    upload->takes("cover", true, {{"type", "string"}, {"format", "binary"}});
    auto view = std::make_shared<rest::ApiView>();
    view->name = "CoverView";
    // The handler does nothing but make POST a method of the view. The router is not installed
    // anywhere, and the document is built from what was registered.
    view->methods["POST"] = [](http::Request&) { return http::Response::json({}); };
    view->docs["POST"] = {.summary = "Stores a cover.",
                          .request_serializer = upload,
                          .request_media_type = "multipart/form-data"};
    rest::ApiRouter router("api/");
    router.register_viewset("books", vs);
    router.register_view("covers", view, "covers");
    const json doc = json::parse(router.openapi().dump());
    auto body_ref = [&](const char* path, const char* method, const char* media) {
        return doc["paths"][path][method]["requestBody"]["content"][media]["schema"]["$ref"];
    };
    // POST on the list refers to the "Shown" form, and the two edits to the "Edited" one, with
    // PATCH using its "Patched" variant. The upload is looked up under its own media type, so it
    // would not be found if it were documented as JSON.
    struct Case {
        const char* path;
        const char* method;
        const char* media;
        const char* body;
    } cases[] = {
        {"/api/books/", "post", "application/json", "ShownBookSerializerRequest"},
        {"/api/books/{pk}/", "put", "application/json", "EditedBookSerializerRequest"},
        {"/api/books/{pk}/", "patch", "application/json", "PatchedEditedBookSerializerRequest"},
        {"/api/covers/", "post", "multipart/form-data", "CoverUploadRequest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        EXPECT_EQ(body_ref(c.path, c.method, c.media),
                  std::string("#/components/schemas/") + c.body);
        EXPECT_TRUE(doc["components"]["schemas"].contains(c.body));
    }
    EXPECT_TRUE(doc["components"]["schemas"]["EditedBookSerializerRequest"]["properties"].contains(
        "reason"));
    // The braces make a list with one element, so the expected value is the array ["cover"] and
    // not a plain text.
    EXPECT_EQ(doc["components"]["schemas"]["CoverUploadRequest"]["required"], json{"cover"});
    // The answer to an edit is described by the editing serializer as well, not by the one that
    // the viewset uses for creating.
    EXPECT_EQ(doc["paths"]["/api/books/{pk}/"]["patch"]["responses"]["200"]["content"]
                 ["application/json"]["schema"]["$ref"],
              "#/components/schemas/EditedBookSerializer");
}

}  // namespace
