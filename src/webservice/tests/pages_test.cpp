// The gateway pages through a running web service: the list's filters, stored preferences, counts
// and CSV; the detail page, its partial and the title bar's JSON; the edit page's administration
// rule, its address and password handling, and who may save.
#include <algorithm>

#include "gateway_addresses.hpp"
#include "pages_fixture.hpp"

namespace kestrane::webservice::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The texts of one column of the list's rows, in the page's order (markup stripped).
std::vector<std::string> column_of(const std::string& body, const std::string& column = "address") {
    // Cells carry no column name, so the position comes from the header: with the headers address
    // and username, "username" has index 1 and its text is the second cell of each row.
    std::vector<std::string> headers;
    const std::string head = "data-column=\"";
    for (auto at = body.find(head); at != std::string::npos; at = body.find(head, at + 1)) {
        at += head.size();
        headers.push_back(body.substr(at, body.find('"', at) - at));
    }
    // A column the page does not show gives an index one past the last header.
    const auto index = std::find(headers.begin(), headers.end(), column) - headers.begin();
    std::vector<std::string> out;
    const std::string mark = "<tr data-pk=\"";
    for (auto at = body.find(mark); at != std::string::npos; at = body.find(mark, at + 1)) {
        const auto end = body.find("</tr>", at);
        auto cell = at;
        // Index 0 searches once and lands on the row's first cell; each further round moves one
        // cell on.
        for (long i = 0; i <= index; ++i) cell = body.find("<td", cell + 1);
        // A cell found beyond the row's end belongs to a later row, so this row has too few. The
        // "?" keeps one entry per row, and a comparison then fails visibly instead of shifting.
        if (cell == std::string::npos || cell > end) {
            out.push_back("?");
            continue;
        }
        // The text begins at the cell's own opening tag, which the loop below strips like the
        // others.
        std::string text, html = body.substr(cell, body.find("</td>", cell) - cell);
        bool in_tag = false;
        for (char ch : html) {
            // The order of the three tests drops both brackets: "<" sets the flag before the copy
            // and ">" clears it after. A cell holding a link around n1 comes out as "n1". Entities
            // are not decoded.
            if (ch == '<') in_tag = true;
            if (!in_tag) text += ch;
            if (ch == '>') in_tag = false;
        }
        out.push_back(text);
    }
    return out;
}
// Rows are compared by address, which differs for each gateway in these tests.
std::vector<std::string> listed(const std::string& body) {
    return column_of(body);
}

// Three gateways that differ in each thing the list filters or sorts by. Alpha runs on Windows
// with an administrator and serves the north; beta is disconnected, on Linux, and serves the
// south; gamma is locating, has no version link and uses plain http. The expected rows, counts and
// orders of the tests follow from this data, so a change here moves them.
class ListPageTest : public WebservicePagesTest {
  protected:
    void SetUp() override {
        WebservicePagesTest::SetUp();
        // Returning from the base's SetUp does not end this one; without the check the rows below
        // would be written with no database.
        if (IsSkipped()) return;
        alpha = gateway("https://alpha.example", 1, "chief", "admin-secret");
        link_version(alpha, "22.3.0.1", "Windows");
        beta = gateway("https://beta.example", 3);
        link_version(beta, "21.1.0.4", "Linux");
        // A second link (a version being replaced): still one row, found by either platform.
        link_version(beta, "20.0.0.9", "Solaris");
        gamma = gateway("http://gamma.example:8080", 4);
        server_of("n1", north.id, alpha);
        // The removed server still refers to alpha, which gives alpha a count of two with only one
        // live server.
        auto gone = server_of("n2", north.id, alpha);
        gone.removalDate = fdb::now();
        gone.save();
        server_of("s1", south.id, beta);
        server_of("s2", south.id, gamma);
    }
    Webservice alpha, beta, gamma;
};

TEST_P(ListPageTest, FiltersNarrowTheRowsIgnoringCase) {
    auto c = logged_in("root");
    struct Case {
        const char* query;
        std::vector<std::string> rows;
    };
    // Without a sort the rows come by address, so gamma's "http:" stands before the "https:" of
    // the others. The filters match part of a value: "a.example" is found in all three addresses,
    // and "locat" finds the status Locating. Two filters in one address must both hold.
    const Case cases[] = {
        {"", {"http://gamma.example:8080", "https://alpha.example", "https://beta.example"}},
        {"?address_filter=BETA", {"https://beta.example"}},
        {"?platform_filter=wInDoWs", {"https://alpha.example"}},
        {"?platform_filter=LIN", {"https://beta.example"}},
        {"?productVersions_name_filter=22.3", {"https://alpha.example"}},
        {"?webserviceStatus_name_filter=locat", {"http://gamma.example:8080"}},
        {"?adminUsername_filter=CHI", {"https://alpha.example"}},
        {"?username_filter=viewer&address_filter=a.example",
         {"http://gamma.example:8080", "https://alpha.example", "https://beta.example"}},
        {"?platform_filter=SOLARIS", {"https://beta.example"}},
        {"?platform_filter=beos", {}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto page = c.get(std::string("/webservice/list/") + k.query);
        // Stops here on an error page, whose missing rows would otherwise pass for an empty list
        // in the last case.
        ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
        EXPECT_EQ(listed(page.body), k.rows);
        // An empty result must say so, not just show a table without rows.
        if (k.rows.empty()) {
            EXPECT_THAT(page.body, HasSubstr("No web services match search criteria"));
        }
    }
    // Each row links to its detail page by slug.
    auto page = c.get("/webservice/list/?address_filter=alpha");
    EXPECT_THAT(page.body, HasSubstr("href=\"/webservice/detail/" + alpha.slug + "/\""));
}

// The version, platform and server-count columns sort in the list's query: by the first
// version link's values and by the servers referring to each gateway, removed ones included.
TEST_P(ListPageTest, TheLinkedAndCountedColumnsSort) {
    auto c = logged_in("root");
    const std::string a = "https://alpha.example", b = "https://beta.example",
                      g = "http://gamma.example:8080";
    struct Case {
        const char* query;
        std::vector<std::string> rows;
    };
    // Alpha has two servers, beta and gamma one each. The tie leaves beta before gamma in both
    // directions, the order they were created in and not that of their addresses. The filter on
    // "https" takes gamma out of the other cases, since it has no version to sort by.
    const Case cases[] = {
        {"?sort=serverCount", {b, g, a}},
        {"?sort=-serverCount", {a, b, g}},
        {"?sort=productVersions_name&address_filter=https", {b, a}},
        {"?sort=-productVersions_name&address_filter=https", {a, b}},
        // Beta's first link is Linux; its second (Solaris) would sort it after Windows.
        {"?sort=platform&address_filter=https", {b, a}},
        {"?sort=-platform&address_filter=https", {a, b}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.query);
        auto page = c.get(std::string("/webservice/list/") + k.query);
        ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
        EXPECT_EQ(listed(page.body), k.rows);
    }
}

// The version sorts by its numbers: 9.12 comes before 10.2, which text order would swap.
TEST_P(ListPageTest, TheVersionSortsByItsNumbers) {
    // Ten is created before nine, so creation order cannot pass for the right answer. As text the
    // four versions would run 10.2, 21.1, 22.3, 9.12 and put nine last.
    auto ten = gateway("https://ten.example");
    link_version(ten, "10.2.0.1", "Linux");
    auto nine = gateway("https://nine.example");
    link_version(nine, "9.12.0.1", "Linux");
    // A gateway is listed only while a live server refers to it, so both new ones need a server.
    server_of("t1", north.id, ten);
    server_of("t2", north.id, nine);
    auto c = logged_in("root");
    auto up = c.get("/webservice/list/?sort=productVersions_name&address_filter=https");
    EXPECT_EQ(listed(up.body),
              (std::vector<std::string>{"https://nine.example", "https://ten.example",
                                        "https://beta.example", "https://alpha.example"}));
    // Descending is the exact reverse; the four versions differ, so no tie is involved.
    auto down = c.get("/webservice/list/?sort=-productVersions_name&address_filter=https");
    EXPECT_EQ(listed(down.body),
              (std::vector<std::string>{"https://alpha.example", "https://beta.example",
                                        "https://ten.example", "https://nine.example"}));
}

TEST_P(ListPageTest, StoredPreferencesFilterAndHideUntilTheAddressAsksOtherwise) {
    auto c = logged_in("root");
    // Posting to the list stores the preferences of the logged-in user. A checkbox that is not
    // sent counts as off, so only the address and status columns stay visible.
    auto saved = post_form(c, "/webservice/list/",
                           {{"platform_filter", "LINUX"},
                            {"results_per_page", "10"},
                            {"show_address", "on"},
                            {"show_webserviceStatus_name", "on"}});
    ASSERT_EQ(saved.status, 302) << saved.body.substr(0, 600);
    // rfind with position 0 tests the beginning only, so the redirect may carry a query.
    EXPECT_EQ(saved.header("location").rfind("/webservice/list/", 0), 0u);

    auto page = c.get("/webservice/list/");
    // The stored "LINUX" matches beta's "Linux", so stored filters ignore case as well.
    EXPECT_EQ(listed(page.body), std::vector<std::string>{"https://beta.example"});
    EXPECT_THAT(page.body, HasSubstr("data-column=\"webserviceStatus_name\""));
    EXPECT_THAT(page.body, Not(HasSubstr("data-column=\"username\"")));
    // Filters in the address take the stored ones' place; the partial follows the same rule.
    auto asked = c.get("/webservice/list/?address_filter=alpha");
    // Alpha runs on Windows: had the stored Linux filter been applied along with the address's
    // own, this list would be empty.
    EXPECT_EQ(listed(asked.body), std::vector<std::string>{"https://alpha.example"});
    auto partial = c.get("/webservice/listrefresh/");
    ASSERT_EQ(partial.status, 200);
    EXPECT_EQ(listed(partial.body), std::vector<std::string>{"https://beta.example"});
    // The partial is meant to be put into a page already shown, so it must not bring a document of
    // its own.
    EXPECT_THAT(partial.body, Not(HasSubstr("<html")));
    // Another user's list is his own.
    auto other = logged_in("plain");
    // Three rows show that neither root's stored filter nor his page reaches the other user.
    EXPECT_EQ(listed(other.get("/webservice/list/").body).size(), 3u);
}

TEST_P(ListPageTest, CsvCountsEveryReferringServerAndOnlySuperusersGetEditLinks) {
    auto c = logged_in("root");
    // The webservices parameter turns the list into a CSV download at the same path.
    auto csv = c.get("/webservice/list/?webservices=webservices");
    ASSERT_EQ(csv.status, 200);
    EXPECT_THAT(csv.header("content-type"), HasSubstr("text/csv"));
    EXPECT_THAT(csv.header("content-disposition"), HasSubstr("webservices.csv"));
    // Removed servers count too; a gateway without servers shows 0.
    EXPECT_THAT(csv.body,
                HasSubstr("https://alpha.example,22.3.0.1,Windows,viewer,chief,Running,2,"));
    // Beta has two version links and the CSV gives the first. The empty place between two commas
    // is the administrator it does not have.
    EXPECT_THAT(csv.body, HasSubstr("https://beta.example,21.1.0.4,Linux,viewer,,Disconnected,1,"));
    // Version and platform are left empty for gamma, while the detail page writes "unknown" for a
    // missing version.
    EXPECT_THAT(csv.body, HasSubstr("http://gamma.example:8080,,,viewer,,Locating,1,"));
    // The CSV keeps the filters of the address.
    auto filtered = c.get("/webservice/list/?platform_filter=linux&webservices=webservices");
    EXPECT_THAT(filtered.body, HasSubstr("beta.example"));
    EXPECT_THAT(filtered.body, Not(HasSubstr("alpha.example")));

    const std::string edit = "href=\"/webservice/edit/" + alpha.slug + "/\"";
    // The link is looked for by its full href, so the link to the detail page cannot satisfy the
    // check.
    EXPECT_THAT(c.get("/webservice/list/").body, HasSubstr(edit));
    auto other = logged_in("plain");
    EXPECT_THAT(other.get("/webservice/list/").body, Not(HasSubstr(edit)));
    // A gateway only removed servers refer to is nobody's.
    auto orphan = gateway("https://orphan.example");
    // The only server of this gateway is removed, so even a superuser of the root group does not
    // get the row.
    auto gone = server_of("o1", north.id, orphan);
    gone.removalDate = fdb::now();
    gone.save();
    EXPECT_THAT(c.get("/webservice/list/").body, Not(HasSubstr("orphan.example")));
    // Logged-out visitors are sent to the login page.
    EXPECT_EQ(client().get("/webservice/list/").status, 302);
}

TEST_P(ListPageTest, AUserSeesTheGatewaysOfTheRecordersHeSees) {
    // Beta and gamma each have a server in the south, while alpha's servers are all in the north.
    // The user is not a superuser, but what he sees depends on his group.
    make_user("southern", south.id, false);
    auto c = logged_in("southern");
    EXPECT_EQ(listed(c.get("/webservice/list/").body),
              (std::vector<std::string>{"http://gamma.example:8080", "https://beta.example"}));
    // The download follows the same visibility as the page; otherwise it would give away rows the
    // list hides.
    EXPECT_THAT(c.get("/webservice/list/?webservices=webservices").body,
                Not(HasSubstr("alpha.example")));
    // Another part of the tree's gateway is not found on any of its pages.
    for (const std::string page :
         {"/webservice/detail/", "/webservice/edit/", "/webservice/webservicedetailrefresh/"})
        EXPECT_EQ(c.get(page + alpha.slug + "/").status, 404) << page;
    // The same slug works for root, so the 404s above come from what the user may see and not from
    // a gateway that does not exist.
    auto json = nlohmann::json::parse(
        logged_in("root")
            .get("/webservice/webservicecontenttitlerefresh/" + alpha.slug + "/")
            .body);
    EXPECT_EQ(json["show_edit"], true);
}

TEST_P(ListPageTest, RemovedGatewaysAreNotListed) {
    // Gamma keeps its live server in the south, so only the removal date can take it off the list.
    gamma.removalDate = fdb::now();
    fdb::save(gamma);
    auto c = logged_in("root");
    EXPECT_EQ(listed(c.get("/webservice/list/").body),
              (std::vector<std::string>{"https://alpha.example", "https://beta.example"}));
    // Removal closes the detail page as well, even for a superuser who knows the slug.
    EXPECT_EQ(c.get("/webservice/detail/" + gamma.slug + "/").status, 404);
}

// The statements one page of `user` sends, served in the test's own thread so that they can be
// counted (the route's handler, without the middleware the running site adds).
std::uint64_t statements_of(const http::Application& app, const organization::EnterpriseUser& user,
                            const std::string& path,
                            std::vector<std::pair<std::string, std::string>> query = {}) {
    // The request is built by hand with what a handler would otherwise get from the running site:
    // the application, a session, the query and the logged-in user.
    http::Request r;
    r.method = "GET";
    r.path = path;
    r.app = &app;
    r.session = std::make_shared<http::Session>();
    for (auto& [k, v] : query) r.GET.add(k, v);
    http::AuthUser au;
    au.id = std::to_string(user.id);
    au.username = user.username;
    au.is_superuser = user.is_superuser;
    // The handler gets a copy of the user's record, which gives it the group that decides what is
    // visible.
    au.record = std::make_shared<const organization::EnterpriseUser>(user);
    r.user = au;
    auto match = app.router().resolve(path);
    EXPECT_TRUE(match) << path;
    // A fatal ASSERT cannot be used in a function that returns a value, so the missing match is
    // reported above and the function leaves here before dereferencing it.
    if (!match) return 0;
    // The slug in the path reaches the handler through these parameters, not through the path
    // itself.
    r.params = match->params;
    // Created right before the handler, so building the request and finding the route are not
    // counted.
    fdb::StatementCounter counter;
    auto response = match->route->handler(r);
    // An error page may send few statements; without this check it could look like a cheap page.
    EXPECT_EQ(response.status, 200) << path;
    return counter.count();
}

TEST_P(ListPageTest, StatementsPerPageDoNotGrowWithTheGatewaysOrTheirServers) {
    const std::vector<std::string> pages = {"/webservice/list/", "/webservice/listrefresh/"};
    const std::vector<std::pair<std::string, std::string>> csv = {{"webservices", "webservices"}};
    // Gives four numbers in a fixed order: list, partial, CSV and alpha's detail page. Both
    // measurements run the same lambda, so the two vectors compare place by place.
    auto counts = [&] {
        std::vector<std::uint64_t> out;
        // Two rows a page: more rows than fit, before and after, so that both count them.
        for (const auto& p : pages)
            out.push_back(statements_of(server_->app(), root, p, {{"p", "2"}}));
        out.push_back(statements_of(server_->app(), root, "/webservice/list/", csv));
        out.push_back(
            statements_of(server_->app(), root, "/webservice/detail/" + alpha.slug + "/"));
        return out;
    };
    // Warm: the preference row exists from the first read on.
    counts();
    const auto before = counts();
    // Each round adds a gateway with its own version and server, and one more server to alpha. The
    // status runs through 1 to 5 and starts again: i = 4 gives 5 and i = 5 gives 1. At the end the
    // list has eleven gateways instead of three, and alpha nine live servers instead of one.
    for (int i = 0; i < 8; ++i) {
        auto w = gateway("https://more" + std::to_string(i) + ".example", i % 5 + 1);
        link_version(w, "22.3.0." + std::to_string(i), i % 2 ? "Windows" : "Linux");
        server_of("m" + std::to_string(i), north.id, w);
        server_of("a" + std::to_string(i), north.id, alpha);
    }
    // Equal, not merely close: one statement per row anywhere would add to the second count.
    EXPECT_EQ(counts(), before);
}

// Has no rows of its own; each test creates the gateways it looks at.
class DetailPageTest : public WebservicePagesTest {};

TEST_P(DetailPageTest, ShowsVersionStatusAndTheLiveServersBehindTheGateway) {
    auto w = gateway("https://alpha.example", 1);
    link_version(w, "22.3.0.1", "Windows");
    server_of("n1", north.id, w);
    auto gone = server_of("n-removed", north.id, w);
    gone.removalDate = fdb::now();
    gone.save();
    auto bare = gateway("https://bare.example", 4);
    // Numbering from 100 keeps the names equally long, so text order is number order: b100 to
    // b111. With b0 to b11, b10 would sort before b2 and the page limits below would not hold.
    for (int i = 0; i < 12; ++i) server_of("b" + std::to_string(100 + i), south.id, bare);

    auto c = logged_in("root");
    auto page = c.get("/webservice/detail/" + w.slug + "/");
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    EXPECT_THAT(page.body, HasSubstr("id=\"webservice-version\">22.3.0.1<"));
    EXPECT_THAT(page.body, HasSubstr("id=\"webservice-status\">Running<"));
    EXPECT_THAT(page.body, HasSubstr("<td>n1</td>"));
    EXPECT_THAT(page.body, Not(HasSubstr("n-removed")));
    EXPECT_THAT(page.body, HasSubstr("id=\"edit\""));

    // Twelve servers: ten on the first page, two on the second; no version is "unknown".
    auto first = c.get("/webservice/webservicedetailrefresh/" + bare.slug + "/");
    ASSERT_EQ(first.status, 200);
    EXPECT_THAT(first.body, Not(HasSubstr("<html")));
    EXPECT_THAT(first.body, HasSubstr("id=\"webservice-version\">unknown<"));
    // b109 is the tenth server and the last of the first page; b110 is the eleventh and must wait
    // for the second.
    EXPECT_THAT(first.body, HasSubstr("<td>b109</td>"));
    EXPECT_THAT(first.body, Not(HasSubstr("<td>b110</td>")));
    EXPECT_THAT(first.body, HasSubstr("1–10 of 12"));
    auto second = c.get("/webservice/webservicedetailrefresh/" + bare.slug + "/?page=2");
    EXPECT_THAT(second.body, HasSubstr("<td>b111</td>"));
    // The second page starts after the tenth server; it does not repeat the first page's rows.
    EXPECT_THAT(second.body, Not(HasSubstr("<td>b100</td>")));

    auto other = logged_in("plain");
    auto theirs = other.get("/webservice/detail/" + w.slug + "/");
    // The plain user may open the page, so the missing edit button is a matter of rights and not
    // of a refused page.
    ASSERT_EQ(theirs.status, 200);
    EXPECT_THAT(theirs.body, Not(HasSubstr("id=\"edit\"")));
    // An unknown slug gives 404 from the page and from its partial alike.
    EXPECT_EQ(c.get("/webservice/detail/no-such-gateway/").status, 404);
    EXPECT_EQ(c.get("/webservice/webservicedetailrefresh/no-such-gateway/").status, 404);
}

TEST_P(DetailPageTest, TitleStateIsForSuperusersOnVisibleGateways) {
    auto running = gateway("https://running.example", 1);
    auto locating = gateway("https://locating.example", 4);
    auto removed = gateway("https://removed.example", 1);
    for (const auto* w : {&running, &locating, &removed})
        server_of("r" + w->address.substr(8, 3), north.id, *w);
    // Removed only after its server was linked, so the removal date is the one thing that sets it
    // apart from the running gateway.
    removed.removalDate = fdb::now();
    fdb::save(removed);
    struct Case {
        const char* user;
        std::string slug;
        bool schedule, edit;
    };
    // Scheduling needs a superuser and a running gateway; editing needs a superuser and a visible
    // one. A locating gateway can therefore be edited but not scheduled, and a removed or unknown
    // one gives false for both.
    const Case cases[] = {
        {"root", running.slug, true, true},    {"root", locating.slug, false, true},
        {"root", removed.slug, false, false},  {"root", "no-such-gateway", false, false},
        {"plain", running.slug, false, false}, {"plain", locating.slug, false, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.user) + " " + k.slug);
        auto c = logged_in(k.user);
        auto r = c.get("/webservice/webservicecontenttitlerefresh/" + k.slug + "/");
        // The answer is 200 even for a slug that does not exist: the title bar gets two false
        // flags instead of an error.
        ASSERT_EQ(r.status, 200);
        auto j = nlohmann::json::parse(r.body);
        // Compares the whole object, so an additional key in the answer fails as well.
        EXPECT_EQ(j, (nlohmann::json{{"show_schedule", k.schedule}, {"show_edit", k.edit}}));
    }
}

// Two gateways for the two sides of the administration rule: admin has a stored administrator user
// and password, bare has neither. Both have a live server in the north, without which their edit
// pages would not be found.
class EditPageTest : public WebservicePagesTest {
  protected:
    void SetUp() override {
        WebservicePagesTest::SetUp();
        if (IsSkipped()) return;
        admin = gateway("https://admin.example", 1, "chief", "admin-secret");
        bare = gateway("https://bare.example", 5);
        server_of("n1", north.id, admin);
        server_of("n2", north.id, bare);
    }
    std::string edit_path(const Webservice& w) { return "/webservice/edit/" + w.slug + "/"; }
    // The form as the page shows `w`, with `changes` over it.
    std::vector<std::pair<std::string, std::string>> form_of(
        const Webservice& w, std::map<std::string, std::string> changes) {
        // Holds the current values as a browser would send them back, with null turned into an
        // empty field. No password is among them, because the page does not show the stored ones.
        std::map<std::string, std::string> f = {{"address", w.address},
                                                {"username", w.username.value_or("")},
                                                {"adminUsername", w.adminUsername.value_or("")},
                                                {"additionalData", w.additionalData}};
        // A browser sends a checkbox only when it is ticked, so an unticked one is a missing field
        // and not an empty one.
        if (w.adminUsername && !w.adminUsername->empty()) f["checkAdministration"] = "on";
        for (auto& [k, v] : changes) {
            if (v == "<none>")
                f.erase(k);
            else
                f[k] = v;
        }
        // post_form() adds the CSRF token, so it is not in here.
        return {f.begin(), f.end()};
    }
    Webservice admin, bare;
};

TEST_P(EditPageTest, SavingKeepsWhatTheFormLeavesAloneAndLocatesANewHost) {
    // The members after changes are what must be stored once the form is saved, the passwords in
    // clear text.
    struct Case {
        const char* name;
        bool use_admin;
        std::map<std::string, std::string> changes;
        std::string address;
        std::int64_t status;
        std::string password, admin_user, admin_password;
    };
    // A new host sets status 4 and drops the stored administrator password unless the form brings
    // a new one; the server password and the administrator's name stay. A trailing slash does not
    // make a new host, so the status stays 1. Unticking administration clears name and password
    // although the name is still sent. An address without a scheme gets https, and the login
    // page's path is cut off.
    const Case cases[] = {
        {"notes only",
         true,
         {{"additionalData", "rack 4"}},
         "https://admin.example",
         1,
         "server-secret",
         "chief",
         "admin-secret"},
        {"the same address with a trailing slash",
         true,
         {{"address", "https://admin.example/"}},
         "https://admin.example",
         1,
         "server-secret",
         "chief",
         "admin-secret"},
        {"a new host",
         true,
         {{"address", "other.example:8443"}},
         "https://other.example:8443",
         4,
         "server-secret",
         "chief",
         ""},
        {"a new host with a new administrator password",
         true,
         {{"address", "https://other.example/login.web"}, {"new_adminPassword", "fresh-admin"}},
         "https://other.example",
         4,
         "server-secret",
         "chief",
         "fresh-admin"},
        {"new passwords",
         true,
         {{"new_password", "new-server"}, {"new_adminPassword", "new-admin"}},
         "https://admin.example",
         1,
         "new-server",
         "chief",
         "new-admin"},
        {"administration unticked with its user left",
         true,
         {{"checkAdministration", "<none>"}},
         "https://admin.example",
         1,
         "server-secret",
         "",
         ""},
        {"administration added",
         false,
         {{"checkAdministration", "on"}, {"adminUsername", "boss"}, {"new_adminPassword", "b0ss"}},
         "https://bare.example",
         5,
         "server-secret",
         "boss",
         "b0ss"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // A copy from before the post: it fills the form, and it is saved back at the end of the
        // round.
        const Webservice w = k.use_admin ? admin : bare;
        auto c = logged_in("root");
        auto r = post_form(c, edit_path(w), form_of(w, k.changes));
        // The text after << is evaluated only when the check fails, so a redirect need not have a
        // form in its body.
        ASSERT_EQ(r.status, 302) << r.body.substr(r.body.find("<form"), 3000);
        EXPECT_EQ(r.header("location"), "/webservice/detail/" + w.slug + "/");
        // Read from the database again, because w still holds the values from before the post.
        auto after = reread(w);
        EXPECT_EQ(after.address, k.address);
        EXPECT_EQ(after.webserviceStatus_id, k.status);
        // Compared after deciphering, so the check does not depend on the cipher text being the
        // same each time.
        EXPECT_EQ(after.clearpassword(), k.password);
        EXPECT_EQ(after.adminUsername.value_or(""), k.admin_user);
        EXPECT_EQ(after.clearadminpassword(), k.admin_password);
        // The client that posted asks for the page, since the message waits in its session. It
        // names the address as stored, not as typed.
        auto detail = c.get(r.header("location"));
        EXPECT_THAT(detail.body, HasSubstr("Webservice " + k.address + " successfully updated"));
        // Back to the stored state for the next case.
        Webservice restore = w;
        fdb::save(restore);
    }
}

TEST_P(EditPageTest, TheAdministrationRuleMarksItsFieldsAndSavesNothing) {
    struct Case {
        const char* name;
        bool use_admin;
        std::map<std::string, std::string> changes;
        bool on_user, on_password;
    };
    // Without stored credentials both parts are needed, and when one is missing both fields are
    // marked, the filled one too. With a stored password only the emptied name is at fault,
    // because a blank password field means the stored one is kept.
    const Case cases[] = {
        {"ticked without stored credentials, user only",
         false,
         {{"checkAdministration", "on"}, {"adminUsername", "boss"}},
         true,
         true},
        {"ticked without stored credentials, password only",
         false,
         {{"checkAdministration", "on"}, {"new_adminPassword", "b0ss"}},
         true,
         true},
        {"ticked with stored credentials, user emptied",
         true,
         {{"adminUsername", ""}},
         true,
         false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const Webservice w = k.use_admin ? admin : bare;
        auto c = logged_in("root");
        auto changes = k.changes;
        // A valid change in another field shows that the whole form is refused, not just the
        // administrator's part.
        changes["additionalData"] = "should not be stored";
        auto r = post_form(c, edit_path(w), form_of(w, changes));
        // A refused form comes back with 200; a saved one would redirect.
        ASSERT_EQ(r.status, 200);
        // Cut at the form, so a field name or message elsewhere on the page is not taken for one
        // of the form's.
        const auto form = r.body.substr(r.body.find("id=\"webservice-form\""));
        // Looks for the message from the named field onwards. The message may be found under a
        // later field, so its place must also come before the next input. For the last field next
        // is npos, which is larger than any position, and the rest of the form counts.
        auto error_after = [&](const std::string& field) {
            auto at = form.find("name=\"" + field + "\"");
            auto next = form.find("name=\"", at + 1);
            auto text = form.find(BOTH_ADMIN_CREDENTIALS_TEXT, at);
            // The field's error sits between its input and the next field.
            return at != std::string::npos && text != std::string::npos && text < next;
        };
        EXPECT_EQ(error_after("adminUsername"), k.on_user);
        EXPECT_EQ(error_after("new_adminPassword"), k.on_password);
        // The note in the database must still be the old one.
        EXPECT_EQ(reread(w).additionalData, w.additionalData);
    }
}

TEST_P(EditPageTest, AnAddressIsAHostAndPortWithAnOptionalSchemeAndNothingElse) {
    auto c = logged_in("root");
    // The list is shared with the REST API's tests, so an address added there is tried here too.
    for (const auto& address : kestrane::webservice::testing::accepted_gateway_addresses()) {
        SCOPED_TRACE(address);
        auto r = post_form(c, edit_path(bare), form_of(bare, {{"address", address}}));
        ASSERT_EQ(r.status, 302) << r.body.substr(r.body.find("<form"), 3000);
        // What is stored is the normalized form, so the typed address goes through the same
        // function before comparing. A bare host name, for example, does not stay without a
        // scheme.
        EXPECT_EQ(reread(bare).address, get_valid_url(address));
        Webservice restore = bare;
        // Saves the first state again, so each address is tried against the same gateway.
        fdb::save(restore);
    }
    for (const auto& address : kestrane::webservice::testing::refused_gateway_addresses()) {
        SCOPED_TRACE(address);
        // The note travels with the refused address and must not be stored either.
        auto r = post_form(c, edit_path(bare),
                           form_of(bare, {{"address", address}, {"additionalData", "not stored"}}));
        ASSERT_EQ(r.status, 200);
        const auto form = r.body.substr(r.body.find("id=\"webservice-form\""));
        // The message must belong to the address field: its text has to appear after this input
        // and before the next one.
        const auto at = form.find("name=\"address\"");
        const auto next = form.find("name=\"", at + 1);
        const auto text = form.find("Enter a host name or IP address with an optional port", at);
        // The field's error sits between its input and the next field.
        EXPECT_TRUE(at != std::string::npos && text != std::string::npos && text < next);
        const auto after = reread(bare);
        // Read after every refused address, so a partly saved form is caught at the entry that
        // caused it.
        EXPECT_EQ(after.address, bare.address);
        EXPECT_EQ(after.additionalData, bare.additionalData);
    }
}

// The edit page holds a branch administrator to the deployment's gateway hosts as the API does,
// with the error beside the address field; a root administrator is not held to them.
TEST_P(EditPageTest, ABranchAdministratorNamesOnlyTheDeploymentsGatewayHosts) {
    // The host list is shared by the whole process. The destructor clears it even when an ASSERT
    // leaves the test early; otherwise the next tests would run with it.
    struct Restore {
        ~Restore() { set_branch_gateway_hosts(std::nullopt); }
    } restore;
    // One wildcard for host names and one network range, so names and addresses are both tried
    // below.
    set_branch_gateway_hosts(framework::db::HostList::parse("*.branch.example 10.20.0.0/16"));
    // A superuser outside the root group is a branch administrator. He sits in the north, where
    // bare has its server, so he can open its edit page.
    make_user("badmin", north.id, true);
    struct Case {
        const char* who;
        std::string address;
        bool stored;
    };
    const std::vector<Case> cases = {
        {"badmin", "https://gw.branch.example:8443", true},
        {"badmin", "10.20.0.9", true},
        {"badmin", "https://other.example", false},
        {"badmin", "http://127.0.0.1:8080", false},
        {"root", "https://other.example", true},
    };
    for (const auto& k : cases) {
        const std::string what = std::string(k.who) + " " + k.address;
        auto c = logged_in(k.who);
        auto r = post_form(c, edit_path(bare),
                           form_of(bare, {{"address", k.address}, {"additionalData", "note"}}));
        // Read before the gateway is put back at the end of the round.
        const auto after = reread(bare);
        if (k.stored) {
            // EXPECT lets the round go on to the restore below, so one wrong case does not spoil
            // the next.
            EXPECT_EQ(r.status, 302) << what;
            EXPECT_EQ(after.address, get_valid_url(k.address)) << what;
        } else {
            ASSERT_EQ(r.status, 200) << what;
            const auto form = r.body.substr(r.body.find("id=\"webservice-form\""));
            // As in the tests above, the message has to stand between the address input and the
            // one after it.
            const auto at = form.find("name=\"address\"");
            const auto next = form.find("name=\"", at + 1);
            const auto text = form.find(std::string(GATEWAY_HOST_NOT_ALLOWED_TEXT), at);
            // The field's error sits between its input and the next field.
            EXPECT_TRUE(at != std::string::npos && text != std::string::npos && text < next)
                << what;
            EXPECT_EQ(after.address, bare.address) << what;
            EXPECT_EQ(after.additionalData, bare.additionalData) << what;
        }
        Webservice back = bare;
        // The copy has the same id, so saving it puts the first values back into the row.
        fdb::save(back);
    }
}

TEST_P(EditPageTest, ANonSuperusersValidFormIsShownAgainWithNothingChanged) {
    auto c = logged_in("plain");
    auto page = c.get(edit_path(admin));
    // The page itself is open to a user without superuser rights; only saving is held back.
    ASSERT_EQ(page.status, 200);
    // The form is valid and has a new host, a new password and a note, so only the missing right
    // can keep it from being saved.
    auto r = post_form(c, edit_path(admin),
                       form_of(admin, {{"address", "https://elsewhere.example"},
                                       {"new_password", "taken-over"},
                                       {"additionalData", "mine now"}}));
    // He gets the form again with 200, neither a redirect nor an error page.
    ASSERT_EQ(r.status, 200);
    EXPECT_THAT(r.body, HasSubstr("id=\"webservice-form\""));
    auto after = reread(admin);
    EXPECT_EQ(after.address, admin.address);
    // Compares the stored cipher text itself, so even enciphering the same password anew would
    // show.
    EXPECT_EQ(after.password, admin.password);
    EXPECT_EQ(after.additionalData, admin.additionalData);
    // A new host would have moved the status from 1 to 4.
    EXPECT_EQ(after.webserviceStatus_id, admin.webserviceStatus_id);
}

TEST_P(EditPageTest, TheFormOffersNoStoredPasswordAndNoneReachesTheLog) {
    auto c = logged_in("root");
    auto page = c.get(edit_path(admin));
    ASSERT_EQ(page.status, 200);
    // This label stands for a stored administrator password: the page says that there is one
    // without showing it.
    EXPECT_THAT(page.body, HasSubstr("Leave blank to keep current administrator password"));
    EXPECT_THAT(page.body, HasSubstr("name=\"checkAdministration\""));
    EXPECT_THAT(page.body, HasSubstr("checked"));
    EXPECT_THAT(page.body, Not(HasSubstr("admin-secret")));
    // The enciphered text must not be on the page either. The gateway was created with an
    // administrator password, so the optional holds a value.
    EXPECT_THAT(page.body, Not(HasSubstr(*admin.adminPassword)));
    // Without a stored password the field has another label, because there is nothing to keep.
    EXPECT_THAT(c.get(edit_path(bare)).body, HasSubstr("Quorlen Web administrator password"));

    // A refused form, a saved one and one whose stored gateway collides on (address, user).
    auto refused = post_form(
        c, edit_path(bare),
        form_of(bare, {{"checkAdministration", "on"}, {"new_adminPassword", "Refused#Secret1"}}));
    EXPECT_EQ(refused.status, 200);
    // A password typed into a refused form is not written back into the page.
    EXPECT_THAT(refused.body, Not(HasSubstr("Refused#Secret1")));
    // This one is saved, so both new passwords pass through enciphering and the database before
    // the log is searched.
    auto saved = post_form(c, edit_path(admin),
                           form_of(admin, {{"new_password", "Saved#Secret2"},
                                           {"new_adminPassword", "Saved#Secret3"}}));
    EXPECT_EQ(saved.status, 302);
    auto clash =
        post_form(c, edit_path(bare),
                  form_of(bare, {{"address", admin.address}, {"new_password", "Clash#Secret4"}}));
    // Both gateways have the user "viewer", so taking over admin's address makes the pair a
    // duplicate. That comes back as an error in the form and not as a failed request.
    EXPECT_EQ(clash.status, 200);
    EXPECT_THAT(clash.body, HasSubstr("The fields address, username must make a unique set."));
    EXPECT_EQ(reread(bare).address, bare.address);
    // Taken after the three posts, so the log covers the refused, the saved and the colliding
    // form.
    const std::string log = log_text();
    for (auto secret : {"Refused#Secret1", "Saved#Secret2", "Saved#Secret3", "Clash#Secret4"})
        EXPECT_THAT(log, Not(HasSubstr(secret))) << secret;
}

// GoogleTest runs a TEST_P only for an instantiated suite, so a new fixture class needs its own
// entry here. Every engine is used, unlike in the history test with its two.
INSTANTIATE_TEST_SUITE_P(Engines, ListPageTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, DetailPageTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, EditPageTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::webservice::testing
