// The version pages over loopback HTTP on SQLite and PostgreSQL: which versions each display
// type keeps, the use-count filter and sort, the cells (use count, removal and download links),
// the statements of a page as the fleet grows, removal and restore acting only on a POST with
// the token, and that nobody but a root administrator reaches a page.
#include <gmock/gmock.h>

#include "framework/http/request.hpp"
#include "versions_fixture.hpp"

namespace kestrane::versioning::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    // The separator goes in front of each pair except the first: a=1 and b=2 give "a=1&b=2".
    // Encoding both sides keeps characters such as & or = in a value from splitting the form.
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + framework::http::percent_encode(k) + "=" +
               framework::http::percent_encode(v);
    return out;
}

// Fixture that drives the pages as a browser would, through a client that stays logged in. Its
// helpers hide the form token and read the HTML back as version identifiers or single rows, while
// the versions and servers come from the base fixture.
class VersionPages : public VersionsSiteTest {
  protected:
    ht::Client logged_in(const std::string& name) {
        ht::Client c("127.0.0.1", *server_->http_port());
        // The login page is fetched first because its form carries the token that the post must
        // send back, using the same client.
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", kLogin},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        // Success is a redirect; a failed login would show the form again with another status.
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    ht::ClientResponse post_form(ht::Client& c, const std::string& path,
                                 std::vector<std::pair<std::string, std::string>> fields = {}) {
        // The page is loaded before each post to take a fresh token from its form, so the path
        // must show such a form to this user on a GET. The fields are taken by value because the
        // token is added to them.
        auto page = c.get(path);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(page.body));
        return c.post(path, form_body(fields));
    }
    // The version identifiers the list shows (its rows' data-pk).
    std::vector<std::int64_t> listed(ht::Client& c, const std::string& query = "") {
        auto r = c.get("/availableupdateslist/" + query);
        EXPECT_EQ(r.status, 200) << r.body.substr(0, 300);
        std::vector<std::int64_t> out;
        const std::string mark = "data-pk=\"";
        // Identifiers are collected in the order in which they stand on the page, so callers can
        // check sorting as well as membership. std::stoll stops at the closing quote after the
        // digits.
        for (auto p = r.body.find(mark); p != std::string::npos; p = r.body.find(mark, p + 1))
            out.push_back(std::stoll(r.body.substr(p + mark.size())));
        return out;
    }
    // The row of one version on the list page.
    std::string row_of(const std::string& page, const ProductVersion& v) {
        // The closing quote is part of the search, so identifier 1 does not match the row of 12.
        // The text returned runs from this attribute to the end of the row, and is empty when the
        // version is not on the page.
        auto start = page.find("data-pk=\"" + std::to_string(v.id) + "\"");
        if (start == std::string::npos) return "";
        return page.substr(start, page.find("</tr>", start) - start);
    }
    std::vector<std::int64_t> ids(std::initializer_list<const ProductVersion*> vs) {
        std::vector<std::int64_t> out;
        for (auto* v : vs) out.push_back(v->id);
        return out;
    }
};

TEST_P(VersionPages, EachDisplayTypeKeepsItsVersions) {
    auto c = logged_in("root");
    // Camera firmware and this system's own versions are never listed.
    const std::vector<std::pair<std::string, std::vector<std::int64_t>>> cases = {
        {"", ids({&running_, &scheduled_, &gateway_})},  // stored default: in use
        {"?display_type=3", ids({&running_, &scheduled_, &gateway_})},
        {"?display_type=2", ids({&recommended_})},
        {"?display_type=1",
         ids({&running_, &scheduled_, &recommended_, &spare_, &client_, &gateway_})},
        {"?display_type=7", {}},
        {"?display_type=all", {}},
    };
    // Order is left out of the comparison, since only membership is tested here. The empty query
    // runs first, before a query has named a display type for this user. Unknown types, such as 7
    // or "all", give an empty list and not an error.
    for (const auto& [query, expected] : cases)
        EXPECT_THAT(listed(c, query), UnorderedElementsAreArray(expected)) << query;
}

TEST_P(VersionPages, TheStoredDisplayTypeAndFiltersComeBack) {
    auto c = logged_in("root");
    auto r = post_form(
        c, "/availableupdateslist/",
        {{"display_type", "1"}, {"results_per_page", "25"}, {"platform_name_filter", "LINUX"}});
    EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
    // This request has no query, so what it shows comes from the preferences just posted. The
    // platform filter is stored in capitals and still matches the Linux versions, so letter case
    // does not count.
    EXPECT_THAT(listed(c), UnorderedElementsAreArray(ids({&recommended_, &spare_, &gateway_})));
    // The use-count filter: exact counts, and 0 for the versions nobody uses.
    EXPECT_THAT(listed(c, "?display_type=1&productCount_filter=3"),
                UnorderedElementsAreArray(ids({&running_})));
    // client_ appears here although the stored platform filter hid it a moment ago: a request that
    // brings its own filters is not narrowed by that stored one.
    EXPECT_THAT(listed(c, "?display_type=1&productCount_filter=0"),
                UnorderedElementsAreArray(ids({&recommended_, &spare_, &client_})));
    // Another user keeps his own defaults.
    make_user("second-root", organization::ROOT_GROUP_ID, true);
    auto other = logged_in("second-root");
    // The first user's stored choice would have listed other versions; this one still gets the
    // versions in use.
    EXPECT_THAT(listed(other), UnorderedElementsAreArray(ids({&running_, &scheduled_, &gateway_})));
}

TEST_P(VersionPages, CellsShowTheUseCountAndOnlySafeLinks) {
    // The scheme is what makes this link unfit. The version itself is valid, so it is the link
    // that must go.
    auto evil = version("27.0.0.0", ZQ_SERVER, linux_, false, "javascript:alert(1)");
    // The address is acceptable but holds a double quote, which would end the href attribute early
    // if written as it is.
    auto quoted = version("27.1.0.0", ZQ_SERVER, linux_, false, "https://dl.example/a\"b.exe");
    auto c = logged_in("root");
    const std::string page = c.get("/availableupdateslist/?display_type=1").body;
    const std::string running = row_of(page, running_);
    EXPECT_THAT(running, HasSubstr("<td>3</td>"));
    // A version in use offers no removal link, and neither does a recommended one that nobody
    // uses; spare_ is neither, so it has one.
    EXPECT_THAT(running, Not(HasSubstr("remove-version")));
    EXPECT_THAT(row_of(page, recommended_), HasSubstr("26.2.0.0 (Recommended)"));
    EXPECT_THAT(row_of(page, recommended_), Not(HasSubstr("remove-version")));
    EXPECT_THAT(row_of(page, spare_),
                HasSubstr("href=\"/removeversion/" + std::to_string(spare_.id) + "/\""));
    EXPECT_THAT(row_of(page, client_), HasSubstr("href=\"https://dl.example/client.exe\""));
    EXPECT_THAT(row_of(page, evil), Not(HasSubstr("javascript:")));
    // Checked as well as the address, so that the whole download link is gone and not just its
    // target.
    EXPECT_THAT(row_of(page, evil), Not(HasSubstr("download-installer")));
    EXPECT_THAT(row_of(page, quoted), HasSubstr("href=\"https://dl.example/a&quot;b.exe\""));
}

// The use count sorts in the list's query, across pages, counting only what the cells count:
// live records of the version's own product.
TEST_P(VersionPages, SortingByTheUseCountOrdersEveryPageByIt) {
    // Creates a gateway of its own for each link. The gateway is saved first because the link
    // needs its identifier, and a removal date on it must take the link out of the count.
    auto gateway_link = [](const ProductVersion& v, bool removed) {
        webservice::Webservice w;
        w.address = std::string("https://") + (removed ? "gone" : "live") + ".example";
        w.webserviceStatus_id = webservice::LOCATING_STATUS;
        if (removed) w.removalDate = fdb::now();
        fdb::save(w);
        webservice::WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    };
    // Links a new server to whichever version is given, even one of another product, which is how
    // the two servers that must not count for gateway_ are made.
    auto server_link = [this](const ProductVersion& v, const std::string& name) {
        server::ServerProduct link;
        link.server_id = server(name).id;
        link.productVersion_id = v.id;
        fdb::save(link);
    };
    // The gateway version: its pending update and one live gateway (2); a removed gateway and
    // two recorder servers naming it do not count.
    gateway_link(gateway_, false);
    gateway_link(gateway_, true);
    server_link(gateway_, "odd-1");
    server_link(gateway_, "odd-2");
    // Ten unused versions bring the list to seventeen, so that it fills one page of ten and part
    // of a second.
    std::vector<std::int64_t> fillers;
    for (int i = 0; i < 10; ++i)
        fillers.push_back(version("0.0.0." + std::to_string(i), ZQ_CLIENT, windows_).id);
    // Made last and named to come last by name: only a sort in the query puts it first.
    auto busiest = version("0.1.0.0", ZQ_SERVER, windows_);
    // Four servers put it above the three uses of running_, making it the highest count of all.
    for (int i = 0; i < 4; ++i) server_link(busiest, "busy-" + std::to_string(i));

    // Equal counts keep the order of the identifiers, whichever the direction.
    std::vector<std::int64_t> ascending = ids({&recommended_, &spare_, &client_});
    // These are the versions with no use, in the order of their identifiers: the three from the
    // base fixture, then the fillers.
    ascending.insert(ascending.end(), fillers.begin(), fillers.end());
    // In rising order of use: scheduled_, then gateway_ with 2, running_ with 3 and busiest with
    // 4.
    const std::vector<std::int64_t> counted = ids({&scheduled_, &gateway_, &running_, &busiest});
    std::vector<std::int64_t> descending(counted.rbegin(), counted.rend());
    // This must come before the next line, while ascending still holds just the unused versions.
    // They follow the used ones in the same order as before, not reversed.
    descending.insert(descending.end(), ascending.begin(), ascending.end());
    ascending.insert(ascending.end(), counted.begin(), counted.end());

    auto c = logged_in("root");
    const std::size_t per_page = 10;
    for (const auto& [sort, expected] :
         {std::pair{std::string("productCount"), ascending}, {"-productCount", descending}}) {
        // Page 1 covers positions 0 to 9 and page 2 positions 10 to 16; the minimum keeps the end
        // of the second range within the seventeen. Sorting only the rows of each page would fail
        // here.
        for (std::size_t page = 1; page <= 2; ++page) {
            const std::string query = "?display_type=1&sort=" + sort +
                                      "&p=" + std::to_string(per_page) +
                                      "&page=" + std::to_string(page);
            const auto first = expected.begin() + static_cast<long>((page - 1) * per_page);
            const auto last =
                expected.begin() + static_cast<long>(std::min(expected.size(), page * per_page));
            EXPECT_EQ(listed(c, query), std::vector<std::int64_t>(first, last)) << query;
        }
    }
    const std::string page = c.get("/availableupdateslist/?display_type=1&sort=-productCount").body;
    // The number shown must agree with the one sorted by: the removed gateway and the two servers
    // are left out of both.
    EXPECT_THAT(row_of(page, gateway_), HasSubstr("<td>2</td>"));
    EXPECT_THAT(row_of(page, busiest), HasSubstr("<td>4</td>"));
}

// Versions sort by their numbers, not as text: 9.12 comes before 10.2.
TEST_P(VersionPages, VersionsSortByTheirNumbers) {
    auto ten = version("10.2.0.1", ZQ_SERVER, linux_);
    auto nine = version("9.12.0.1", ZQ_SERVER, linux_);
    auto c = logged_in("root");
    // Gives the index of a version in the list, or the length of the list when it is missing.
    auto position = [](const std::vector<std::int64_t>& ids, const ProductVersion& v) {
        return std::find(ids.begin(), ids.end(), v.id) - ids.begin();
    };
    // The list's own order (newest first), before any sort is asked for and remembered.
    auto down = listed(c, "?display_type=1&p=100");
    // Establishes that the version is listed at all, since a missing one would make the
    // comparisons below meaningless. A page size of 100 keeps the versions together on one page.
    ASSERT_LT(position(down, ten), static_cast<long>(down.size()));
    EXPECT_LT(position(down, ten), position(down, nine));
    EXPECT_LT(position(down, spare_), position(down, ten)) << "25.9 before 10.2";
    auto up = listed(c, "?display_type=1&sort=name&p=100");
    // As text, "10.2" would come before "9.12", so this fails unless the parts are compared as
    // numbers.
    EXPECT_LT(position(up, nine), position(up, ten));
    EXPECT_LT(position(up, ten), position(up, spare_));
}

TEST_P(VersionPages, TheListTellsWhenLiveRecordsRunAVersionOtherThanTheRecommendedOne) {
    auto c = logged_in("root");
    auto body = c.get("/availableupdateslist/").body;
    // The base fixture already has servers on a version other than the recommended one, while no
    // gateway is behind yet. The two alerts are separate.
    EXPECT_THAT(body, HasSubstr("id=\"alert-server-versions\""));
    EXPECT_THAT(body, Not(HasSubstr("id=\"alert-webservice-versions\"")));
    // A gateway running an older version while a newer one is recommended.
    auto newer = version("3.5.0.0", ZQ_WEB, linux_, true);
    webservice::Webservice w;
    w.address = "https://runs-old.example";
    w.webserviceStatus_id = webservice::LOCATING_STATUS;
    fdb::save(w);
    webservice::WebserviceProduct link;
    link.webservice_id = w.id;
    link.productVersion_id = gateway_.id;
    fdb::save(link);
    EXPECT_THAT(c.get("/availableupdateslist/").body,
                HasSubstr("id=\"alert-webservice-versions\""));
    // Once no server version is recommended, or the servers behind are removed, no alert.
    auto r = reread(recommended_);
    r.recommended = 0;
    fdb::save(r);
    EXPECT_THAT(c.get("/availableupdateslist/").body,
                Not(HasSubstr("id=\"alert-server-versions\"")));
    // The flag is set again so that the alert would be due once more; otherwise the last check
    // would pass without the servers' removal having any part in it.
    r.recommended = 1;
    fdb::save(r);
    // The loop works on copies, so the removal dates reach the database but not the fixture's own
    // list.
    for (auto s : servers_) {
        s.removalDate = fdb::now();
        fdb::save(s);
    }
    EXPECT_THAT(c.get("/availableupdateslist/").body,
                Not(HasSubstr("id=\"alert-server-versions\"")));
    (void)newer;
}

TEST_P(VersionPages, AListPageSendsAsManyStatementsWhateverTheFleet) {
    auto c = logged_in("root");
    auto statements = [&] {
        // The counter only grows, so the difference is what this one request sent. A page size of
        // 100 keeps the versions on one page, so that a larger fleet really means more rows to
        // fill.
        const auto before = fdb::statements_sent_total();
        EXPECT_EQ(c.get("/availableupdateslist/?display_type=1&p=100").status, 200);
        return fdb::statements_sent_total() - before;
    };
    statements();  // the first visit stores the user's default preferences
    const auto few = statements();
    // Adds fifteen versions with two servers each. A page that sent even one statement per row
    // would now send at least fifteen more.
    for (int i = 0; i < 15; ++i) {
        auto v = version("9.0.0." + std::to_string(i), ZQ_SERVER, windows_);
        for (int j = 0; j < 2; ++j) {
            auto s = server("x-" + std::to_string(i) + "-" + std::to_string(j));
            server::ServerProduct link;
            link.server_id = s.id;
            link.productVersion_id = v.id;
            fdb::save(link);
        }
    }
    // The counts must be equal, not merely close.
    EXPECT_EQ(statements(), few);
}

TEST_P(VersionPages, RemovingAndRestoringActOnlyOnAPostWithTheToken) {
    auto c = logged_in("root");
    const std::string remove = "/removeversion/" + std::to_string(spare_.id) + "/";
    // A GET only asks for confirmation; the version must still be live after it.
    auto asked = c.get(remove);
    EXPECT_EQ(asked.status, 200);
    EXPECT_THAT(asked.body, HasSubstr("id=\"confirm\""));
    EXPECT_TRUE(live(spare_));
    // The user is logged in and allowed to remove versions, so the missing token is the sole cause
    // of this refusal.
    EXPECT_EQ(c.post(remove, "").status, 403);  // no token
    EXPECT_TRUE(live(spare_));

    auto r = post_form(c, remove);
    EXPECT_EQ(r.status, 302);
    // Without a "next" field the answer leads back to the list.
    EXPECT_EQ(r.headers["location"], "/availableupdateslist/");
    EXPECT_FALSE(live(spare_));
    const std::string undo = "/undoremoveversion/" + std::to_string(spare_.id) + "/";
    EXPECT_THAT(c.get("/availableupdateslist/").body,
                HasSubstr("Successfully deleted version 25.9.0.0 (<a class=\"undo\" href=\"" +
                          undo + "\">undo</a>)"));
    // Undoing follows the same rule as removing: the GET asks, and only the post with the token
    // restores.
    EXPECT_THAT(c.get(undo).body, HasSubstr("id=\"confirm\""));
    EXPECT_FALSE(live(spare_));
    // Here "next" names a page of this site, and the redirect goes there instead of to the list.
    r = post_form(c, undo, {{"next", "/availableupdate/" + std::to_string(running_.id) + "/"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.headers["location"], "/availableupdate/" + std::to_string(running_.id) + "/");
    EXPECT_TRUE(live(spare_));

    // A version in use stays, with the refusal shown; a removed one is not on the list's page.
    r = post_form(c, "/removeversion/" + std::to_string(running_.id) + "/");
    // A refused removal also answers with a redirect, so the status cannot tell it from success.
    // The row and the message on the next page do.
    EXPECT_EQ(r.status, 302);
    EXPECT_TRUE(live(running_));
    EXPECT_THAT(c.get(r.headers["location"]).body,
                HasSubstr("Version is recommended, is currently in use, or is scheduled for an "
                          "update"));
}

TEST_P(VersionPages, NobodyButARootAdministratorReachesAPage) {
    const std::vector<std::string> pages = {
        "/availableupdateslist/",
        "/availableupdateslistrefresh/",
        "/availableupdate/" + std::to_string(spare_.id) + "/",
        "/removeversion/" + std::to_string(spare_.id) + "/",
        "/undoremoveversion/" + std::to_string(removed_.id) + "/",
        "/updatemanifest/"};
    for (const char* who : {"plain", "branch-admin"}) {
        auto c = logged_in(who);
        for (const auto& page : pages) {
            auto r = c.get(page);
            // A logged in user without the right is sent to the login page, just as a stranger
            // would be.
            EXPECT_EQ(r.status, 302) << who << " " << page;
            EXPECT_THAT(r.headers["location"], HasSubstr("/accounts/login/")) << who << " " << page;
            r = c.post(page, "");
            // Both answers count as refusal, since the post carries no token either and the check
            // of the token or of the user may come first.
            EXPECT_EQ(r.status == 302 || r.status == 403, true) << who << " " << page;
        }
    }
    // The refused posts included a removal of spare_ and a restore of removed_, so both are read
    // back to show that neither took effect.
    EXPECT_TRUE(live(spare_));
    EXPECT_FALSE(live(removed_));
    // The same addresses must work for root, which proves that the redirects above came from the
    // user's rights and not from a wrong path.
    auto root = logged_in("root");
    for (const auto& page : pages) EXPECT_EQ(root.get(page).status, 200) << page;
}

TEST_P(VersionPages, TheManifestPageReadsOnlyOnAPost) {
    int calls = 0;
    std::optional<std::string> failure;
    // Replaces the real reading of a manifest, so no upload is needed. Both variables are captured
    // by reference: the test counts the calls and chooses the next answer by changing failure,
    // where no value means success.
    set_manifest_request([&](framework::http::Request&) {
        ++calls;
        return failure;
    });
    auto c = logged_in("root");
    EXPECT_THAT(c.get("/updatemanifest/").body, HasSubstr("id=\"manifest-form\""));
    EXPECT_EQ(c.post("/updatemanifest/", "").status, 403);
    // Neither the GET nor the post without a token may reach the handler.
    EXPECT_EQ(calls, 0);
    auto r = post_form(c, "/updatemanifest/");
    EXPECT_EQ(r.headers["location"], "/availableupdateslist/");
    EXPECT_THAT(c.get("/availableupdateslist/").body, HasSubstr("New installers are available"));
    // From here on the handler reports an error, and its text must appear to the user on the list
    // page.
    failure = "Could not find manifest in zip";
    post_form(c, "/updatemanifest/");
    EXPECT_THAT(c.get("/availableupdateslist/").body, HasSubstr("Could not find manifest in zip"));
    // Only the two posts with a token were passed on.
    EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(Engines, VersionPages, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::versioning::testing
