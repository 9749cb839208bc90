// The failover pages through a running web service: the list, add, edit and delete pages with
// their messages and refusals, the detail page's refreshed parts, the manual failover pop-up,
// failback scheduling and the data-restore dialog data, each within the viewer's recorders.
#include <gmock/gmock.h>

#include <map>
#include <regex>

#include "failover_fixture.hpp"
#include "failover_site.hpp"
#include "framework/db/statement_log.hpp"
#include "framework/http/request.hpp"
#include "organization/passwords.hpp"
#include "test_support.hpp"

namespace kestrane::failover::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Shared by login_user(), which stores it on the account, and client(), which types it into the
// login form, so the two cannot drift apart.
constexpr const char* kPassword = "Failover#Pass1";

// Builds a form-encoded body in the order given. A vector of pairs is used because a name may
// repeat, as a multiple select sends it: {"a","1"}, {"a","2"} gives "a=1&a=2". Names and values
// are both percent-encoded, so a "&" or "=" inside a value cannot split a field. No fields gives
// an empty string.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Runs the pages in a real web server on top of the database fixture. Three accounts cover the
// rights the pages tell apart: a superuser in the root group, a superuser in the subgroup
// "branch", and an ordinary user in the root group. Tests make records directly in the database
// and then look at them through HTTP.
class FailoverPagesTest : public FailoverDbTest {
  protected:
    void SetUp() override {
        FailoverDbTest::SetUp();
        // The base fixture may have skipped the test; returning here leaves web_ null, which
        // TearDown() allows for.
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("failover-pages");
        // The subgroup has to exist before the branch administrator, whose account stores its id.
        branch = child_group("branch");
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        branch_admin = login_user("badmin", branch.id, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the operating system choose a free port; client() asks the running server
        // which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The pages are installed before the server starts, so the first request already finds
        // them.
        site_.install(*web_, logger_);
        web_->start();
    }
    void TearDown() override {
        // The server stops before the base fixture tears down, so no request is still being
        // answered while the fixture takes its own state apart. The pointer is null when the test
        // was skipped.
        if (web_) web_->stop();
        web_.reset();
        FailoverDbTest::TearDown();
    }

    // Stores an account that client() can log in with. The password is set before the save so that
    // the stored row carries it.
    organization::EnterpriseUser login_user(const std::string& name, std::int64_t group,
                                            bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Logs in through the real login page and returns the client with its session, so later
    // requests run with that user's rights. The name must be one that SetUp() stored.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        post(c, "/accounts/login/", "/accounts/login/",
             {{"username", name}, {"password", kPassword}});
        return c;
    }
    // Posts a form with the CSRF token of the page at `page`.
    ht::ClientResponse post(ht::Client& c, const std::string& page, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields) {
        // The token is read with the same client that posts, since it belongs to that client's
        // session. `page` may differ from `path`: the failback test takes its token from the list
        // page and posts to an address that answers in JSON.
        auto p = c.get(page);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(p.body));
        return c.post(path, form(fields));
    }
    // The messages the next page shows.
    std::string messages(ht::Client& c) {
        // Cuts out the text from the messages block to the end of its list. On a page without that
        // block `start` is npos and substr() throws, so a missing block fails the test instead of
        // quietly satisfying a "does not contain" check.
        auto page = c.get("/failovergroups/").body;
        auto start = page.find("id=\"messages\"");
        return page.substr(start, page.find("</ul>", start) - start);
    }
    std::string id(std::int64_t v) { return std::to_string(v); }

    organization::EnterpriseGroup branch;
    organization::EnterpriseUser root, branch_admin, plain;
    http::testing::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    FailoverSite site_;
};

TEST_P(FailoverPagesTest, TheListShowsEachGroupsLiveCountsAndLinksBySlug) {
    auto g = group("Harbour");
    spare(g, server("spare"));
    // This spare keeps its member row but is a removed server, so the group has two spare rows and
    // a live count of 1.
    spare(g, server("spare-removed", 1, true));
    protect(g, server("p1"));
    protect(g, server("p2"));
    auto c = client("plain");
    auto page = c.get("/failovergroups/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("href=\"/failovergroup/" + g.slug + "/\""));
    EXPECT_THAT(page.body, HasSubstr("spare servers"));
    EXPECT_THAT(page.body, HasSubstr("protected servers"));
    // The pattern ties both numbers to the row of Harbour: the first cell after the name is the
    // spare count, the second the protected count. Looking for the digits alone could match
    // anything on the page.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page.body, m,
        std::regex("Harbour</a></td>\\s*<td[^>]*>(\\d+)</td>\\s*<td[^>]*>(\\d+)</td>")))
        << page.body;
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[2], "2");
    // Only a root administrator is offered the add page.
    EXPECT_THAT(page.body, Not(HasSubstr("id=\"add-failover-group\"")));
    auto admin = client("root");
    EXPECT_THAT(admin.get("/failovergroups/").body, HasSubstr("id=\"add-failover-group\""));
    // The filter of the name column.
    EXPECT_THAT(c.get("/failovergroups/?name_filter=nothing").body,
                HasSubstr("No failover groups match search criteria"));
    // "Columns and filters, Apply" stores the choice and leads back to this list.
    auto applied = post(c, "/failovergroups/", "/failovergroups/",
                        {{"results_per_page", "25"}, {"show_name", "on"}, {"name_filter", "Harb"}});
    EXPECT_EQ(applied.status, 302) << applied.body;
    EXPECT_EQ(applied.header("location").rfind("/failovergroups/?", 0), 0u)
        << applied.header("location");
    // The count columns sort in the list's query, by live members only.
    auto quay = group("Quay");
    // Quay gets two live spares and no protected server, against Harbour's one and two, so each of
    // the four sorts below has one right order. If the removed spare were counted, Harbour would
    // also have two and the spare sorts would tie.
    spare(quay, server("quay-spare-1"));
    spare(quay, server("quay-spare-2"));
    struct Sorted {
        const char* sort;
        bool quay_first;
    };
    for (const auto& k : {Sorted{"spareCount", false}, Sorted{"-spareCount", true},
                          Sorted{"serverCount", true}, Sorted{"-serverCount", false}}) {
        // The empty name_filter replaces the "Harb" filter stored by the Apply above; with that
        // still in force Quay would not be listed.
        auto sorted = c.get(std::string("/failovergroups/?name_filter=&sort=") + k.sort).body;
        const auto harbour_at = sorted.find("Harbour</a>"), quay_at = sorted.find("Quay</a>");
        ASSERT_NE(harbour_at, std::string::npos) << k.sort;
        ASSERT_NE(quay_at, std::string::npos) << k.sort;
        // Compares positions in the page: the group whose link comes first was sorted first.
        EXPECT_EQ(quay_at < harbour_at, k.quay_first) << k.sort;
    }
}

// The list's CSV file answers the list's own report parameter and the shared "export" one
// alike, for every user the rows and counts the page shows (filters included), with the cells
// a spreadsheet would run as formulas neutralised.
// The list sends each of its statements once: the user comes with its group, whose bounds
// answer every "root administrator?" of the page, and a dozen groups cost what one does.
TEST_P(FailoverPagesTest, TheListSendsEachStatementOnceWhateverItsRows) {
    auto root = client("root");
    // Returns how many statements one request of the list sends, and checks on the way that none
    // of them repeats. The caller says whether this user should be offered the add link.
    auto statements = [&](ht::Client& c, bool may_add = true) {
        EXPECT_EQ(c.get("/failovergroups/").status, 200);  // stores the list preferences
        // The log and the starting count are taken after the warm-up request, so they cover the
        // second request and not the storing of preferences.
        fdb::ProcessStatementLog log;
        const auto before = fdb::statements_sent_total();
        auto page = c.get("/failovergroups/");
        const auto n = fdb::statements_sent_total() - before;
        EXPECT_EQ(page.status, 200);
        EXPECT_EQ(page.body.find("id=\"add-failover-group\"") != std::string::npos, may_add);
        // Each statement once, and no row of a table read by its key twice however the
        // statements are worded.
        std::map<std::string, int> times, by_key;
        // Recognises a read of a table by its key and captures the table's name. It accepts both
        // placeholder styles, so `t0."id" = :p1` and `t0."id" = $1` both match.
        static const std::regex keyed(R"re(FROM "(\w+)" t0 WHERE .*\bt0\."id" = [:$]p?\d)re");
        std::smatch m;
        for (const auto& sql : log.statements()) {
            // The count is raised before it is compared, so a first occurrence gives 1 and passes
            // while a second gives 2 and fails, with the statement printed.
            EXPECT_EQ(++times[sql], 1) << sql;
            if (std::regex_search(sql, m, keyed)) {
                EXPECT_EQ(++by_key[m[1]], 1) << sql;
            }
        }
        return n;
    };
    auto first = group("G0");
    spare(first, server("s0"));
    protect(first, server("p0"));
    // One group is the baseline that the longer lists are measured against.
    const auto one = statements(root);
    // The user with its group, the preferences, the rows and the two live counts of the rows.
    EXPECT_LE(one, 5u);
    auto add_groups = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            // The number goes into the names of the group and its servers, which keeps them
            // distinct. Callers start at 1 because G0, s0 and p0 exist already.
            auto g = group("G" + std::to_string(i));
            spare(g, server("s" + std::to_string(i)));
            protect(g, server("p" + std::to_string(i)));
        }
    };
    // More rows than a page: the count of them all is one statement more.
    add_groups(1, 12);
    const auto paged = statements(root);
    EXPECT_LE(paged, one + 1);
    add_groups(12, 40);
    // The list has grown from 12 groups to 40 and the count must be exactly the same; a statement
    // sent per row would show up here.
    EXPECT_EQ(statements(root), paged);
    // A branch administrator's part of the list reads its rows once as well.
    auto branch_admin = client("badmin");
    // This user is a superuser of a subgroup and not of the root group, so the page must come
    // without the add link. Narrowing to the branch may cost one statement more.
    EXPECT_LE(statements(branch_admin, false), paged + 1);
}

TEST_P(FailoverPagesTest, TheListCsvHoldsThePagesRows) {
    auto harbour = group("Harbour");
    spare(harbour, server("spare"));
    // The protected servers sit in two different groups on purpose. The branch administrator is
    // still expected to read "1,2" for Harbour, so the counts in the list are not narrowed to the
    // viewer.
    protect(harbour, server("p1", branch.id));
    protect(harbour, server("p2"));
    // Names beginning with "=" or "-" are what a spreadsheet could take for a formula. Both must
    // come out with an apostrophe in front, as in "'-Quay".
    group("=HYPERLINK(1)");
    group("-Quay");
    struct Case {
        const char* who;
        std::string query;
        std::string file;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // Each expected row carries the line break before and after it, so it matches a whole row and
    // not part of a longer one. The order of the rows is left open.
    const std::vector<std::string> every = {"\r\nHarbour,1,2\r\n", "\r\n'=HYPERLINK(1),0,0\r\n",
                                            "\r\n'-Quay,0,0\r\n"};
    // The parameter's value names the download: "failovergroups=list" gives list.csv and
    // "export=export" gives export.csv. The last case filters with "harb" in lower case and must
    // still find Harbour.
    const std::vector<Case> cases = {
        {"root", "failovergroups=failovergroups", "failovergroups.csv", every, {}},
        {"root", "export=export", "export.csv", every, {}},
        {"badmin", "failovergroups=list", "list.csv", every, {}},
        {"plain", "export=failovergroups", "failovergroups.csv", every, {}},
        {"plain",
         "failovergroups=failovergroups&name_filter=harb",
         "failovergroups.csv",
         {"\r\nHarbour,1,2\r\n"},
         {"HYPERLINK", "Quay"}},
    };
    for (const auto& k : cases) {
        auto c = client(k.who);
        const std::string what = std::string(k.who) + " ?" + k.query;
        auto csv = c.get("/failovergroups/?" + k.query);
        ASSERT_EQ(csv.status, 200) << what;
        EXPECT_EQ(csv.header("content-type"), "text/csv") << what;
        EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"" + k.file + "\"")
            << what;
        // The text up to the first line break is the header row, which must match exactly.
        EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")), "Name,spare servers,protected servers")
            << what;
        for (const auto& line : k.lines) EXPECT_THAT(csv.body, HasSubstr(line)) << what;
        for (const auto& name : k.absent) EXPECT_THAT(csv.body, Not(HasSubstr(name))) << what;
        // Counting line breaks shows that there are no further rows: three groups and the header
        // make 4, the filtered file makes 2.
        EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'),
                  static_cast<long>(k.lines.size()) + 1)
            << what;
        // The page's CSV link asks by the list's own parameter.
        EXPECT_THAT(c.get("/failovergroups/").body,
                    HasSubstr("id=\"export\" href=\"?failovergroups=failovergroups\""))
            << what;
    }
}

TEST_P(FailoverPagesTest, AddingRefusesServersInBothListsAndSavesOtherwise) {
    auto one = server("one"), two = server("two"), three = server("three");
    auto c = client("root");
    auto add = c.get("/addfailovergroup/");
    ASSERT_EQ(add.status, 200);
    EXPECT_THAT(add.body, HasSubstr("Timeout prior to automatic failover (in seconds)"));
    EXPECT_THAT(add.body, HasSubstr("<optgroup label=\"Enterprise\">"));
    EXPECT_THAT(add.body, HasSubstr("autocomplete=\"off\""));
    struct Case {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string error;
    };
    // The first case expects the singular wording and the second the plural. The second also lists
    // its protected servers in the opposite order, and the names must still read "one, two".
    const Case cases[] = {
        {{{"spare_servers", id(one.id)}, {"protected_servers", id(one.id)}},
         "Server one cannot be added to both spare and protected lists."},
        {{{"spare_servers", id(one.id)},
          {"spare_servers", id(two.id)},
          {"protected_servers", id(two.id)},
          {"protected_servers", id(one.id)}},
         "Servers one, two cannot be added to both spare and protected lists."},
    };
    for (const auto& k : cases) {
        auto fields = k.fields;
        // A valid name and timeout are added to each case, so the overlap of the two lists is the
        // one thing left to refuse.
        fields.push_back({"name", "refused"});
        fields.push_back({"timeoutInSeconds", "30"});
        auto r = post(c, "/addfailovergroup/", "/addfailovergroup/", fields);
        // A refused form is shown again with status 200; a stored one redirects with 302.
        EXPECT_EQ(r.status, 200);
        EXPECT_THAT(r.body, HasSubstr(k.error));
    }
    // The refusals must leave no group behind, not even one without members.
    EXPECT_EQ(fdb::objects<FailoverGroup>().count(), 0);

    // With "another" filled in, the redirect leads to an empty add form instead of the list.
    auto r = post(c, "/addfailovergroup/", "/addfailovergroup/",
                  {{"name", "Harbour"},
                   {"timeoutInSeconds", "45"},
                   {"spare_servers", id(one.id)},
                   {"protected_servers", id(two.id)},
                   {"another", "1"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/addfailovergroup/");
    auto g = fdb::objects<FailoverGroup>().get("name", fdb::Value("Harbour"));
    EXPECT_EQ(g.timeoutInSeconds, 45);
    // The member row is looked up by its server, which shows both that it was written and that it
    // belongs to the new group.
    EXPECT_EQ(fdb::objects<FailoverGroupSpare>().get("server", fdb::Value(one.id)).failoverGroup_id,
              g.id);
    EXPECT_THAT(messages(c), HasSubstr("Failover group successfully added"));

    // Editing: the members are preselected; the update message, then the list.
    auto edit = c.get("/editfailovergroup/" + g.slug + "/");
    ASSERT_EQ(edit.status, 200);
    EXPECT_THAT(edit.body, HasSubstr("value=\"" + id(one.id) + "\" selected"));
    // The posted lists replace the members: server three takes the place of server one, whose
    // member row must be gone afterwards.
    r = post(c, "/editfailovergroup/" + g.slug + "/", "/editfailovergroup/" + g.slug + "/",
             {{"name", "Harbour"},
              {"timeoutInSeconds", "45"},
              {"spare_servers", id(three.id)},
              {"protected_servers", id(two.id)}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/failovergroups/");
    EXPECT_THAT(messages(c), HasSubstr("Failover group successfully updated"));
    EXPECT_FALSE(fdb::objects<FailoverGroupSpare>().filter("server", fdb::Value(one.id)).exists());

    // Others may not add or change groups.
    auto b = client("badmin");
    EXPECT_EQ(b.get("/addfailovergroup/").status, 403);
    EXPECT_EQ(b.get("/editfailovergroup/" + g.slug + "/").status, 403);
}

TEST_P(FailoverPagesTest, TheFormBoundsTheTimeoutAndRefusesALongName) {
    auto c = client("root");
    struct Case {
        std::size_t name_length;
        std::string timeout;
        std::string refusal;  // empty: stored
    };
    // Each refused case breaks one rule and keeps the rest, so the message can only come from that
    // rule. The last case puts the name and the timeout both exactly at their upper limits and
    // must be stored.
    const Case cases[] = {
        {128, "0", "Ensure this value is greater than or equal to 1."},
        {128, "31536001", "Ensure this value is less than or equal to 31536000."},
        {130, "31536000", "Ensure this value has at most 128 characters (it has 130)."},
        {128, "31536000", ""},
    };
    for (const auto& k : cases) {
        auto r = post(c, "/addfailovergroup/", "/addfailovergroup/",
                      {{"name", std::string(k.name_length, 'n')}, {"timeoutInSeconds", k.timeout}});
        if (k.refusal.empty()) {
            EXPECT_EQ(r.status, 302) << k.timeout;
        } else {
            EXPECT_EQ(r.status, 200) << k.timeout;
            EXPECT_THAT(r.body, HasSubstr(k.refusal));
        }
    }
    auto groups = fdb::objects<FailoverGroup>().all();
    // One group in all means that the three refused posts stored nothing.
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].timeoutInSeconds, 31536000);
    EXPECT_EQ(groups[0].name, std::string(128, 'n'));
}

TEST_P(FailoverPagesTest, AnAddressConflictIsAWarningInPlaceOfTheSuccessMessage) {
    auto other = group("other");
    auto member = server("member");
    spare(other, member);
    auto twin = server("twin");
    // The twin takes over the address of a server that is already a spare in another group, which
    // is the conflict this test needs.
    twin.address = member.address;
    twin.save();
    auto c = client("root");
    auto r = post(c, "/addfailovergroup/", "/addfailovergroup/",
                  {{"name", "g"}, {"timeoutInSeconds", "30"}, {"protected_servers", id(twin.id)}});
    // A conflict does not refuse the form: the group is saved and the reply redirects as usual,
    // while the warning tells which server was left out.
    EXPECT_EQ(r.status, 302);
    auto shown = messages(c);
    EXPECT_THAT(shown,
                HasSubstr("twin: not added to the failover group due to IP address conflicts"));
    EXPECT_THAT(shown, Not(HasSubstr("successfully added")));
}

TEST_P(FailoverPagesTest, ASpareAndAProtectedRecorderOnOneAddressPairByPort) {
    auto spare_server = server("spare-on-router");
    spare_server.address = "10.9.0.1";
    spare_server.port = 22609;
    spare_server.save();
    auto protected_server = server("protected-on-router");
    protected_server.address = spare_server.address;
    protected_server.port = 22610;
    protected_server.save();
    auto c = client("root");
    auto r = post(c, "/addfailovergroup/", "/addfailovergroup/",
                  {{"name", "router"},
                   {"timeoutInSeconds", "30"},
                   {"spare_servers", id(spare_server.id)},
                   {"protected_servers", id(protected_server.id)}});
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_THAT(messages(c), Not(HasSubstr("IP address conflicts")));
    auto g = fdb::objects<FailoverGroup>().get("name", Value("router"));
    // The absence of a warning alone would not show that the members were stored, so both member
    // rows are looked up as well.
    EXPECT_EQ(fdb::objects<FailoverGroupSpare>().filter("failoverGroup", Value(g.id)).ids().size(),
              1u);
    auto members = fdb::objects<FailoverGroupServer>().filter("failoverGroup", Value(g.id)).all();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].server_id, protected_server.id);
}

TEST_P(FailoverPagesTest, DeletingIsRefusedWhileALiveServerIsAMember) {
    auto g = group("g");
    auto s = server("member");
    spare(g, s);
    auto c = client("root");
    const std::string path = "/removefailovergroup/" + g.slug + "/";
    // A GET only asks.
    EXPECT_EQ(c.get(path).status, 200);
    // The post carries nothing but the token. The refusal leads back to the group's own page,
    // while a completed deletion leads to the list.
    auto r = post(c, path, path, {});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/failovergroup/" + g.slug + "/");
    EXPECT_THAT(messages(c), HasSubstr("Cannot delete group"));
    EXPECT_TRUE(fdb::objects<FailoverGroup>().filter("id", fdb::Value(g.id)).exists());

    // A removal date makes the server count as removed, so it no longer holds the group back. Its
    // member row is still there at this point, and the deletion has to take it along.
    s.removalDate = fdb::now();
    s.save();
    r = post(c, path, path, {});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/failovergroups/");
    EXPECT_FALSE(fdb::objects<FailoverGroup>().filter("id", fdb::Value(g.id)).exists());
    EXPECT_FALSE(fdb::objects<FailoverGroupSpare>().filter("server", fdb::Value(s.id)).exists());
    // Slugs with "_" reach the page too.
    g = group("underscore");
    g.slug = "a_b";
    fdb::save(g);
    EXPECT_EQ(c.get("/removefailovergroup/a_b/").status, 200);
}

TEST_P(FailoverPagesTest, TheDetailPartsPageAndNarrowToTheViewersServers) {
    auto g = group("g");
    // Six protected servers are one more than a table page holds, which gives a second page with a
    // single row.
    for (int i = 0; i < 6; ++i) protect(g, server("p" + std::to_string(i)));
    auto branch_spare = server("branch-spare", branch.id);
    auto root_spare = server("root-spare");
    spare(g, branch_spare);
    spare(g, root_spare);
    auto c = client("root");
    auto detail = c.get("/failovergroup/" + g.slug + "/");
    ASSERT_EQ(detail.status, 200);
    EXPECT_THAT(detail.body, HasSubstr("1 to 5 of 6"));
    const std::string base = "/failoverserverrefresh/?failovergroupid=" + id(g.id);
    struct Case {
        std::string page, shown;
    };
    // A page number that cannot be read falls back to the first page, and one past the end to the
    // last: "99" shows the sixth row again.
    for (const Case& k :
         {Case{"2", "6 to 6 of 6"}, Case{"x", "1 to 5 of 6"}, Case{"99", "6 to 6 of 6"}})
        EXPECT_THAT(c.get(base + "&page=" + k.page).body, HasSubstr(k.shown)) << k.page;
    // An unreadable page number is forgiven, but an unreadable group key is not found.
    EXPECT_EQ(c.get("/failoverserverrefresh/?failovergroupid=x").status, 404);

    auto spares = c.get("/failoversparerefresh/?failovergroupid=" + id(g.id)).body;
    EXPECT_THAT(spares, HasSubstr("branch-spare"));
    EXPECT_THAT(spares, HasSubstr("root-spare"));
    // A user of a subgroup sees only the spares (and protected servers) he may see.
    auto b = client("badmin");
    // The same narrowing is checked on both spare parts: the table, addressed by the group's key,
    // and the status part, addressed by its slug.
    spares = b.get("/failoversparerefresh/?failovergroupid=" + id(g.id)).body;
    EXPECT_THAT(spares, HasSubstr("branch-spare"));
    EXPECT_THAT(spares, Not(HasSubstr("root-spare")));
    auto status = b.get("/failoversparestatus_refresh/" + g.slug + "/").body;
    EXPECT_THAT(status, HasSubstr("branch-spare"));
    EXPECT_THAT(status, Not(HasSubstr("root-spare")));
    // The protected servers were created outside the branch, so this viewer gets an empty table
    // that reads "0 of 0" and not a refusal.
    EXPECT_THAT(b.get(base).body, HasSubstr("0 of 0"));
    EXPECT_EQ(b.get("/failovercompatibilityissue_refresh/" + g.slug + "/").status, 200);
    EXPECT_EQ(b.get("/failovergroup/nothing/").status, 404);
}

TEST_P(FailoverPagesTest, ManualFailoverOffersStandbySparesAndRepliesInJson) {
    auto g = group("g"), other = group("other");
    auto standby = server("standby"), busy = server("busy"), elsewhere = server("elsewhere");
    auto protected_server = server("protected");
    // The server named elsewhere gets the same status as the standby one, so its membership in the
    // other group is the only thing that can keep it off the list. The busy one is in the right
    // group but has another status.
    for (auto* s : {&standby, &elsewhere, &protected_server}) {
        s->failoverStatus_id = 3;
        s->save();
    }
    busy.failoverStatus_id = 5;
    busy.save();
    spare(g, standby);
    spare(g, busy);
    spare(other, elsewhere);
    auto member = protect(g, protected_server);
    auto c = client("root");
    const std::string page = "/manualfailovercreate/?serverid=" + id(protected_server.id);
    auto popup = c.get(page);
    ASSERT_EQ(popup.status, 200);
    EXPECT_THAT(popup.body, HasSubstr("Available spares"));
    // The brackets make the name match as the whole text of an element.
    EXPECT_THAT(popup.body, HasSubstr(">standby<"));
    EXPECT_THAT(popup.body, Not(HasSubstr(">busy<")));
    EXPECT_THAT(popup.body, Not(HasSubstr(">elsewhere<")));

    // Posts a spare that the pop-up never offered. The form has to check the choice again: the
    // reply has status 0 and the pop-up's HTML to show once more, and no pairing is stored.
    auto refused = json::parse(
        post(c, page, "/manualfailovercreate/",
             {{"server", id(protected_server.id)}, {"failoverGroupSpare", id(elsewhere.id)}})
            .body);
    EXPECT_EQ(refused["status"], 0);
    EXPECT_THAT(refused["html"].get<std::string>(), HasSubstr("failover-popup"));
    EXPECT_FALSE(fdb::objects<FailedOverServer>().exists());

    auto done = json::parse(
        post(c, page, "/manualfailovercreate/",
             {{"server", id(protected_server.id)}, {"failoverGroupSpare", id(standby.id)}})
            .body);
    EXPECT_EQ(done, json({{"status", 1}, {"message", "Server failover successfully scheduled"}}));
    auto pairing =
        fdb::objects<FailedOverServer>().get("failoverGroupServer", fdb::Value(member.id));
    // The pairing holds the server's own id, the same value that the form posted.
    EXPECT_EQ(pairing.failoverGroupSpare_id, standby.id);
    EXPECT_TRUE(pairing.manualFailover.has_value());

    // A plain user never reaches the pop-up.
    auto p = client("plain");
    // The exact refusal is left open, since what matters is that the pop-up does not appear.
    EXPECT_NE(p.get(page).status, 200);
}

TEST_P(FailoverPagesTest, FailbackSchedulingReplies) {
    auto g = group("g");
    auto spare_server = server("spare"), protected_server = server("protected"),
         idle = server("idle"), broken = server("broken");
    // The pairing records the protected server as failed over to the spare. The servers idle and
    // broken get none.
    auto pairing = pair(protect(g, protected_server), spare(g, spare_server));
    // The broken server has no pairing either, so the "Disconnected" message below also shows that
    // the status is checked before the pairing is looked for.
    broken.serverStatus_id = -5000;
    broken.save();
    auto c = client("root");
    // The failback address has no form to take a token from here, so the token comes from the list
    // page.
    auto reply = [&](const server::Server& s) {
        const std::string path = "/serverfailback/" + s.slug + "/";
        return json::parse(post(c, "/failovergroups/", path, {}).body);
    };
    EXPECT_EQ(c.get("/serverfailback/" + spare_server.slug + "/").status, 200);  // asks first
    // The GET above must have scheduled nothing; the failback time is still empty until the post.
    EXPECT_FALSE(fdb::objects<FailedOverServer>().get("id", fdb::Value(pairing.id)).manualFailback);
    EXPECT_EQ(reply(spare_server), json({{"status", 1}, {"message", "Server Failback scheduled"}}));
    EXPECT_TRUE(fdb::objects<FailedOverServer>().get("id", fdb::Value(pairing.id)).manualFailback);
    EXPECT_EQ(
        reply(broken),
        json({{"status", 0},
              {"message",
               "The server is in 'Disconnected' status and cannot be failed back at this time"}}));
    // This server has never failed over, so there is nothing to fail back.
    EXPECT_EQ(reply(idle)["status"], 0);
    auto b = client("badmin");
    EXPECT_EQ(b.get("/serverfailback/" + spare_server.slug + "/").status, 403);
}

TEST_P(FailoverPagesTest, TheDataRestoreDialogShowsTheActiveLogOnly) {
    auto g = group("g");
    auto spare_server = server("spare"), protected_server = server("protected");
    FailoverLog log;
    log.spareServer_id = spare_server.id;
    log.protectedServer_id = protected_server.id;
    log.failoverGroup_id = g.id;
    // These values and the completion of 40 are what the dialog must show as a running restore at
    // "40%".
    log.failbackStatus_id = 5;
    log.failbackCompletion = 40;
    log.isActiveFailover = true;
    fdb::save(log);
    auto c = client("root");
    auto page = c.get("/refreshfailoverlog/" + log.slug + "/").body;
    EXPECT_THAT(page, HasSubstr("Data Restore Processing"));
    EXPECT_THAT(page, HasSubstr("40%"));
    // The same log is switched off, so the changed text can only come from this flag. The page
    // must still answer, because a dialog that is open keeps asking for it.
    log.isActiveFailover = false;
    fdb::save(log);
    EXPECT_THAT(c.get("/refreshfailoverlog/" + log.slug + "/").body,
                HasSubstr("No data restore is active."));
    EXPECT_EQ(c.get("/refreshfailoverlog/nothing/").status, 404);
    // The log's data is for root administrators; a superuser of a subgroup is refused even though
    // the log exists.
    EXPECT_EQ(client("badmin").get("/refreshfailoverlog/" + log.slug + "/").status, 403);
}

// The suite runs on the first of the test engines only, so each page test starts its web server
// once and not once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, FailoverPagesTest,
                         ::testing::Values(fdb::testing::all_engines().front()), engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
