// The role pages through a running web service on every engine: what the actions change and
// where they go back to, who may act, the notices a role's detail page shows, and the statements
// the lists and the detail page read, which do not grow with their rows.
#include <gmock/gmock.h>

#include "framework/app/app.hpp"
#include "framework/db/connection.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "server/setup.hpp"
#include "server/userrole_views.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::server::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using organization::CorruptUserRole;
using organization::EnterpriseUser;
using organization::Membership;
using organization::UnmanagedServerUser;
using organization::UserRole;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// login_user stores this password and client posts it back, so an account made any other way
// cannot sign in through client.
constexpr const char* kPassword = "Roles#Pass1";

// Builds a urlencoded body in the order given: {"a","1"} and {"b","2"} become "a=1&b=2". Names and
// values are both encoded, so an "&" or "=" inside a value cannot split a field. An empty list
// gives an empty body.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    // Whether anything has been written yet decides the separator, so the first pair gets no
    // leading "&".
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// The search resumes one character after the last hit, not after its end, so overlapping matches
// count too: "aa" is found twice in "aaa".
int count_of(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// Runs a real web server in the test's own process. Tests prepare rows directly through fdb, act
// over HTTP, then read the rows again. The three accounts cover the rights the pages distinguish:
// a superuser in the root group, a superuser confined to a child group, and an ordinary user.
class UserRolePagesTest : public ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before accounts are saved and a server is started.
        if (IsSkipped()) return;
        logger_ = ht::quiet_logger("role-pages");
        branch.name = "branch";
        // The group goes in before the accounts because branch_admin is saved with branch.id,
        // which the insert provides.
        organization::insert_group(branch, organization::ROOT_GROUP_ID);
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        branch_admin = login_user("badmin", branch.id, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so test runs side by side do not collide. The
        // real number is read from http_port() once the server has started.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // How many statements each request sent.
        web_->app().use([](http::Request& r, const http::Next& next) {
            // The counter lives exactly as long as the rest of the request's handling, so its
            // total must be read after next returns and before this function ends. Sending it as a
            // response header lets a test read the count belonging to its own request.
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(app());
        // Built on an empty shared_ptr, this one points at the server's authenticator without
        // owning it: copies neither keep it alive nor delete it. api_ holds such a copy, so it
        // must not be used for requests once TearDown has reset web_.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        apps_.install_site(site);
        // Started last, after the middleware and the apps are in place, so no request can meet a
        // half-built site.
        web_->start();
    }
    void TearDown() override {
        // web_ is null when SetUp returned early, since TearDown runs for skipped tests as well.
        // The server is stopped and destroyed before the base class tears down, so no request is
        // still running by then.
        if (web_) web_->stop();
        web_.reset();
        ServerDbTest::TearDown();
    }

    // The password is set before the save so that the stored row can sign in. Saving also fills in
    // the id of u, which grant relies on in the returned copy.
    EnterpriseUser login_user(const std::string& name, std::int64_t group, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Returns a client that keeps its own login. The login page is fetched first because the post
    // must carry the token from its form. The result of the post is not checked here, so a failed
    // login shows up as a wrong status at the test's first page.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto login = c.get("/accounts/login/");
        c.post("/accounts/login/", form({{"username", name},
                                         {"password", kPassword},
                                         {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        return c;
    }
    // Confirms the action at `path` (its confirmation page's token) with `headers`.
    ht::ClientResponse act(ht::Client& c, const std::string& path,
                           const std::map<std::string, std::string>& headers = {}) {
        // Headers go with the post only, so a Referer given to act can influence the redirect but
        // not the confirmation page. The status check is an EXPECT because ASSERT macros need a
        // function returning void.
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        return c.post(path, form({{"csrfmiddlewaretoken", ht::csrf_field(page.body)}}),
                      "application/x-www-form-urlencoded", headers);
    }
    // Returns the markup of the message list as shown on the unmanaged roles page, up to its
    // closing tag. It has to be called with the client that performed the action, since another
    // login has its own messages. If the page has no such list, substr throws and the test fails.
    std::string messages(ht::Client& c) {
        auto page = c.get("/unmanageduserroles/").body;
        auto start = page.find("id=\"messages\"");
        return page.substr(start, page.find("</ul>", start) - start);
    }
    // An empty group makes an unmanaged role; with a group the role is managed there. The save
    // fills in the id and the slug that tests build their addresses from.
    UserRole role(const std::string& name, std::optional<std::int64_t> group) {
        UserRole r;
        r.name = name;
        r.group_id = group;
        fdb::save(r);
        return r;
    }
    // The membership takes its group from the user, not from the role, so the user must have a
    // group. Accounts from login_user do.
    void grant(const EnterpriseUser& u, const UserRole& r) {
        Membership m;
        m.user_id = u.id;
        m.group_id = *u.group_id;
        m.userRole_id = r.id;
        fdb::save(m);
    }
    // Role name and role id are passed separately because a recorder's user may carry a role's
    // name without being linked to it, which is the state the undo actions look for. The running
    // row count makes names distinct (u0, u1 and so on) as long as no rows are deleted.
    UnmanagedServerUser recorder_user(const Server& s, const std::string& role_name,
                                      std::optional<std::int64_t> role_id) {
        UnmanagedServerUser u;
        u.server_id = s.id;
        u.name = "u" + std::to_string(fdb::objects<UnmanagedServerUser>().count());
        u.userRoleName = role_name;
        u.userRole_id = role_id;
        fdb::save(u);
        return u;
    }
    // The two flags select one of three kinds of record: missing, bad permission, or, with both
    // false, bad privilege. Leaving resync empty makes the record an open one; a time marks it as
    // already sent for resynchronisation.
    CorruptUserRole record(const Server& s, const UserRole& r, bool missing, bool bad_permission,
                           std::optional<fdb::DateTime> resync = std::nullopt) {
        CorruptUserRole c;
        c.server_id = s.id;
        c.managed_by_id = r.id;
        c.missing = missing;
        c.badPermission = bad_permission;
        // A bad-privilege record needs at least one flagged privilege. Ptz is the only one ever
        // set here, which the notice text test depends on.
        c.Ptz = !missing && !bad_permission;
        c.syncWithServer = resync;
        fdb::save(c);
        return c;
    }
    // Reads the row again, because the server changes the database and not the test's copy of r.
    // Tests dereference the result directly, since removing or unmanaging a role keeps its row.
    std::optional<UserRole> stored(const UserRole& r) {
        return fdb::objects<UserRole>().filter("id", fdb::Value(r.id)).first();
    }

    organization::EnterpriseGroup branch;
    EnterpriseUser root, branch_admin, plain;
    // Holds the database file named in the server's options. It is declared before web_, so the
    // directory outlives the server.
    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

// A plain TEST, because the function needs neither a database nor a server and one run is enough.
TEST(SafeRoleName, KeepsLettersDigitsAndTheAddressCharactersOnly) {
    // Only characters are dropped, not whole tags: "<b>bold</b>" leaves b, bold and b, hence
    // "bboldb". The literal with the non-ASCII letter is split because a hex escape takes in all
    // hex digits that follow, and the "be" of "ber" would otherwise become part of it.
    const std::pair<const char*, const char*> cases[] = {
        {"Live Only", "LiveOnly"},
        {"ops@site.example+night-shift_2", "ops@site.example+night-shift_2"},
        {"<b>bold</b> & \"quoted\"", "bboldbquoted"},
        {"\xc3\x9c"
         "ber Rolle 1",
         "berRolle1"},  // a non-ASCII letter goes too
        {"   ", ""},
    };
    for (const auto& [name, safe] : cases) EXPECT_EQ(safe_role_name(name), safe) << name;
}

TEST_P(UserRolePagesTest, ActionsAskOnGetActOnlyOnAPostWithTheTokenAndOnlyForAdministrators) {
    // With no grants and no recorder linked to it, this role is really removed and gets a
    // removalDate. A role that a recorder still has is unmanaged instead.
    auto r = role("Live Only", organization::ROOT_GROUP_ID);
    const std::string path = "/removeuserrole/" + r.slug;
    auto c = client("root");
    auto page = c.get(path);
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("id=\"confirm-button\""));
    EXPECT_FALSE(stored(r)->removalDate) << "a GET removed the role";
    EXPECT_EQ(c.post(path, "").status, 403) << "a POST without the token";
    EXPECT_FALSE(stored(r)->removalDate);
    // A signed-in user without administrator rights is sent to the login page instead of getting
    // an error status.
    auto p = client("plain");
    auto refused = p.get(path);
    EXPECT_EQ(refused.status, 302);
    EXPECT_THAT(refused.header("location"), HasSubstr("/accounts/login/"));
    auto done = act(c, path);
    EXPECT_EQ(done.status, 302);
    EXPECT_EQ(done.header("location"), "/userroles/");
    EXPECT_TRUE(stored(r)->removalDate);
    // The undo link arrives as working markup, so the message is not escaped as a whole. The name
    // in it is the stripped form, "LiveOnly" for "Live Only", while the link uses the slug.
    EXPECT_THAT(messages(c),
                HasSubstr("LiveOnly successfully removed (<a href=\"/undodeleteuserrole/" + r.slug +
                          "\" class=\"undo\">undo</a>)"));
}

// Cancel on a confirmation page is a plain link (the site's script policy blocks script
// addresses): back to the referring page of this site, else to the action's fallback list.
TEST_P(UserRolePagesTest, CancelLeadsBackWithoutScript) {
    auto r = role("Busy", organization::ROOT_GROUP_ID);
    auto c = client("root");
    struct Case {
        std::string referer, cancel;
    };
    const Case cases[] = {
        {"/userrole/" + r.slug + "/", "/userrole/" + r.slug + "/"},
        {"", "/userroles/"},
        {"https://elsewhere.example/", "/userroles/"},
    };
    for (const auto& k : cases) {
        std::map<std::string, std::string> headers;
        // An empty referer stands for a request without the header, not for a header with an empty
        // value.
        if (!k.referer.empty()) headers["Referer"] = k.referer;
        // The cancel target is fixed when the confirmation page is fetched, so the Referer goes
        // with the GET and nothing is posted.
        auto page = c.get("/syncuserrolewithserver/" + r.slug, headers);
        ASSERT_EQ(page.status, 200) << k.referer;
        EXPECT_THAT(page.body, HasSubstr("href=\"" + k.cancel + "\" id=\"cancel\"")) << k.referer;
        EXPECT_THAT(page.body, Not(HasSubstr("javascript:"))) << k.referer;
    }
}

// The managed roles have one list, with its CSV file and filters; its former address leads
// there with the same query.
TEST_P(UserRolePagesTest, TheRoleListHasOneAddress) {
    role("Busy", organization::ROOT_GROUP_ID);
    auto c = client("root");
    auto list = c.get("/userroles/");
    ASSERT_EQ(list.status, 200);
    for (const char* part : {"id=\"list-table\"", "id=\"export\"", "id=\"preferences\"", "Busy"})
        EXPECT_THAT(list.body, HasSubstr(part));
    auto csv = c.get("/userroles/?export=userroles");
    EXPECT_EQ(csv.status, 200);
    EXPECT_THAT(csv.body, HasSubstr("Busy"));
    auto old = c.get("/userrolelistrefresh/?page=1&sort=name");
    EXPECT_EQ(old.status, 302);
    EXPECT_EQ(old.header("location"), "/userroles/?page=1&sort=name");
    // The list's columns and filters form leads back to it.
    auto applied = c.post("/userroles/",
                          form({{"csrfmiddlewaretoken", ht::csrf_field(list.body)},
                                {"results_per_page", "25"},
                                {"show_name", "on"}}),
                          "application/x-www-form-urlencoded");
    EXPECT_EQ(applied.status, 302) << applied.body;
    EXPECT_THAT(applied.header("location"), StartsWith("/userroles/"));
}

// The role list's CSV file answers the list's own report parameter and the shared "export" one
// alike, holds the roles the user sees and no more, and neutralises the cells a spreadsheet
// would run as formulas.
TEST_P(UserRolePagesTest, TheRoleListCsvHoldsWhatTheUserSees) {
    // The sibling group sits beside branch under the root group, which makes its role invisible to
    // the branch administrator but not to root.
    organization::EnterpriseGroup sibling;
    sibling.name = "sibling";
    organization::insert_group(sibling, organization::ROOT_GROUP_ID);
    role("Head office", organization::ROOT_GROUP_ID);
    role("Sibling ops", sibling.id);
    role("Branch ops", branch.id);
    // This name and the next start with characters a spreadsheet reads as the start of a formula.
    // The file must show them with a leading apostrophe, as '=1+2.
    role("=1+2", branch.id);
    role("@SUM(A1)", branch.id);
    struct Case {
        const char* who;
        std::string query;
        std::string file;
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    };
    // A branch administrator sees his group's roles and those above it, not a sibling's.
    const std::vector<std::string> branch_lines = {"\r\nBranch ops,branch,\r\n",
                                                   "\r\n'=1+2,branch,\r\n",
                                                   "\r\n'@SUM(A1),branch,\r\n", "\r\nHead office,"};
    std::vector<std::string> all_lines = branch_lines;
    all_lines.push_back("\r\nSibling ops,sibling,\r\n");
    // The parameter's value names the file, so export=export gives export.csv while
    // export=userroles gives userroles.csv. In the last case "Sibling ops" matches the filter
    // "ops" as well, so its absence shows that filtering does not widen what the user sees.
    const std::vector<Case> cases = {
        {"root", "userroles=userroles", "userroles.csv", all_lines, {}},
        {"root", "export=export", "export.csv", all_lines, {}},
        {"badmin", "userroles=userroles", "userroles.csv", branch_lines, {"Sibling ops"}},
        {"badmin", "export=userroles", "userroles.csv", branch_lines, {"Sibling ops"}},
        {"badmin",
         "userroles=userroles&name_filter=ops",
         "userroles.csv",
         {"\r\nBranch ops,branch,\r\n"},
         {"Sibling ops", "Head office", "SUM"}},
    };
    for (const auto& k : cases) {
        auto c = client(k.who);
        const std::string what = std::string(k.who) + " ?" + k.query;
        auto csv = c.get("/userroles/?" + k.query);
        ASSERT_EQ(csv.status, 200) << what;
        EXPECT_EQ(csv.header("content-type"), "text/csv") << what;
        EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"" + k.file + "\"")
            << what;
        EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")), "Name,group name,actions") << what;
        // The expected lines begin with a line break, so a name counts only at the start of a row.
        // Most also end with one, which pins the empty actions column.
        for (const auto& line : k.lines) EXPECT_THAT(csv.body, HasSubstr(line)) << what;
        for (const auto& name : k.absent) EXPECT_THAT(csv.body, Not(HasSubstr(name))) << what;
        EXPECT_THAT(csv.body, Not(HasSubstr("\r\n=1+2"))) << what;
        // The page's CSV link asks by the list's own parameter.
        EXPECT_THAT(c.get("/userroles/").body,
                    HasSubstr("id=\"export\" href=\"?userroles=userroles\""))
            << what;
    }
}

// The referrer is followed when it is a page of this site: sent as a relative address, or
// absolute (as a browser sends it), which is cut to its path; other hosts and scheme-relative
// addresses go to the fallback page.
TEST_P(UserRolePagesTest, GoingBackFollowsAReferrerOfThisSiteOnly) {
    auto r = role("Busy", organization::ROOT_GROUP_ID);
    auto c = client("root");
    // Built at run time because the port is known only once the server is up.
    const std::string self = "http://127.0.0.1:" + std::to_string(*web_->http_port());
    struct Case {
        std::string referer, resync_to, promote_to;
    };
    // Two actions are tried per referrer because their fallback pages differ: resync goes to the
    // managed list, promote to the unmanaged one. The first case shows that the query of a
    // followed address is kept.
    const Case cases[] = {
        {"/userrole/" + r.slug + "/?tab=2", "/userrole/" + r.slug + "/?tab=2",
         "/userrole/" + r.slug + "/?tab=2"},
        {self + "/userrole/" + r.slug + "/", "/userrole/" + r.slug + "/",
         "/userrole/" + r.slug + "/"},
        {"https://elsewhere.example/", "/userroles/", "/unmanageduserroles/"},
        {"//elsewhere.example/", "/userroles/", "/unmanageduserroles/"},
        {"", "/userroles/", "/unmanageduserroles/"},
    };
    for (const auto& k : cases) {
        std::map<std::string, std::string> headers;
        if (!k.referer.empty()) headers["Referer"] = k.referer;
        auto resync = act(c, "/syncuserrolewithserver/" + r.slug, headers);
        EXPECT_EQ(resync.status, 302) << k.referer;
        EXPECT_EQ(resync.header("location"), k.resync_to) << k.referer;
        // The slug matches no role, yet the confirmation page still answers 200 and the redirect
        // obeys the same referrer rules. Failure changes the message, not the way back.
        auto promote = act(c, "/promoteuserrole/no-such-role", headers);
        EXPECT_EQ(promote.header("location"), k.promote_to) << k.referer;
    }
    EXPECT_THAT(messages(c), HasSubstr("User role not found"));
}

TEST_P(UserRolePagesTest, ResyncMarksTheOpenDifferingCopiesOfTheRoleInTheUsersGroupOnly) {
    auto r = role("Busy", organization::ROOT_GROUP_ID);
    auto other = role("Other", organization::ROOT_GROUP_ID);
    // near belongs to the acting administrator's group and far does not. That is the only
    // difference between outside and bad_privs.
    auto near = server("near", branch.id), far = server("far");
    const fdb::DateTime earlier = fdb::now() - std::chrono::hours(1);
    auto missing = record(near, r, true, false);
    auto bad_privs = record(near, r, false, false);
    auto bad_perms = record(near, r, false, true);
    auto resynced = record(near, r, false, false, earlier);
    auto not_this_role = record(near, other, false, false);
    auto outside = record(far, r, false, false);
    auto c = client("badmin");
    // The times before and after the request bracket the moment the server takes as its own "now",
    // which the test cannot read directly.
    const auto before = fdb::now();
    act(c, "/syncuserrolewithserver/" + r.slug);
    const auto after = fdb::now();
    auto sync_of = [](const CorruptUserRole& x) {
        return fdb::objects<CorruptUserRole>()
            .filter("id", fdb::Value(x.id))
            .first()
            ->syncWithServer;
    };
    for (const auto* marked : {&bad_privs, &bad_perms}) {
        auto at = sync_of(*marked);
        ASSERT_TRUE(at);
        // The mark lies thirty seconds after the request. The extra second on both sides allows
        // for stored times that lose their fraction: a request at 12:00:00.4 may be stored as
        // 12:00:30, and anything from 12:00:29.4 on passes.
        EXPECT_GE(*at, before + std::chrono::seconds(30) - std::chrono::seconds(1));
        EXPECT_LE(*at, after + std::chrono::seconds(30) + std::chrono::seconds(1));
    }
    // A copy the recorder does not have is left alone by resync, even though its record is open.
    EXPECT_FALSE(sync_of(missing));
    EXPECT_FALSE(sync_of(not_this_role));
    EXPECT_FALSE(sync_of(outside)) << "a recorder outside the acting user's group";
    // A record already marked keeps its earlier time. Whole seconds are compared because the
    // stored value may have lost its fraction.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*sync_of(resynced)),
              std::chrono::floor<std::chrono::seconds>(earlier));
    // An unknown role goes to the unmanaged list with its message.
    auto unknown = act(c, "/syncuserrolewithserver/no-such-role");
    EXPECT_EQ(unknown.header("location"), "/unmanageduserroles/");
    EXPECT_THAT(messages(c), HasSubstr("Invalid User Role"));
}

// At most ten notices in all, missing ones first, then bad privileges, then bad permissions; the
// total counts every open record.
TEST_P(UserRolePagesTest, TheDetailPageShowsTenNoticesAtMostAndTheirTotal) {
    struct Case {
        int missing, bad_privs, bad_perms;
        int shown_missing, shown_privs, shown_perms;
    };
    // In the first case twelve missing records fill all ten places, so the five bad privileges
    // show nothing. In the second, 3 missing and 4 bad privileges leave 10 - 7 = 3 places for the
    // five bad permissions, while the total still reads 12.
    const Case cases[] = {{12, 5, 0, 10, 0, 0}, {3, 4, 5, 3, 4, 3}, {0, 0, 2, 0, 0, 2}};
    std::vector<Server> nvrs;
    // Seventeen servers are enough for the largest case, 12 + 5 + 0 records with one server for
    // each.
    for (int i = 0; i < 17; ++i) nvrs.push_back(server("nvr" + std::to_string(i)));
    auto holder = login_user("holder", organization::ROOT_GROUP_ID, false);
    auto c = client("root");
    int n = 0;
    for (const auto& k : cases) {
        auto r = role("Role " + std::to_string(++n), organization::ROOT_GROUP_ID);
        grant(holder, r);
        // The index runs on through the three loops, so no server gets two records for the same
        // role. For "Role 2", nvr0 to nvr2 are missing, nvr3 to nvr6 have bad privileges and nvr7
        // to nvr11 bad permissions.
        int i = 0;
        for (int j = 0; j < k.missing; ++j) record(nvrs[i++], r, true, false);
        for (int j = 0; j < k.bad_privs; ++j) record(nvrs[i++], r, false, false);
        for (int j = 0; j < k.bad_perms; ++j) record(nvrs[i++], r, false, true);
        // The detail page is addressed by slug and the notifications address by id; both must show
        // the same notices and total.
        for (const std::string& path : {"/userrole/" + r.slug + "/",
                                        "/privilegedetailnotifications/" + std::to_string(r.id)}) {
            auto page = c.get(path);
            ASSERT_EQ(page.status, 200) << path;
            EXPECT_EQ(count_of(page.body, "class=\"notice missing\""), k.shown_missing) << path;
            EXPECT_EQ(count_of(page.body, "class=\"notice bad-privileges\""), k.shown_privs)
                << path;
            EXPECT_EQ(count_of(page.body, "class=\"notice bad-permissions\""), k.shown_perms)
                << path;
            EXPECT_THAT(page.body,
                        HasSubstr("id=\"notice-total\">" +
                                  std::to_string(k.missing + k.bad_privs + k.bad_perms) + "<"))
                << path;
        }
    }
    // A bad-privilege notice names the flagged privileges by their labels.
    std::string ptz;
    // The label is taken from the privilege table, so rewording it there does not break this test.
    for (const auto& p : organization::privilege_table())
        if (std::string(p.name) == "Ptz") ptz = organization::capitalize_words(p.label);
    auto second = fdb::objects<UserRole>().filter("name", fdb::Value("Role 2")).first();
    // nvr3 is the first server with a bad-privilege record in the second case. The "<" right after
    // the label shows that Ptz is the only privilege named.
    EXPECT_THAT(c.get("/userrole/" + second->slug + "/").body,
                HasSubstr("differ on <span class=\"server\">nvr3</span>: " + ptz + "<"));
}

// Visible is not enough to remove: a role of the group above the administrator's, which he may
// grant but not edit, stays.
TEST_P(UserRolePagesTest, RemovingNeedsTheRightToEditTheRole) {
    auto above = role("Above", organization::ROOT_GROUP_ID);
    auto own = role("Own", branch.id);
    auto c = client("badmin");
    // act also expects the confirmation page to answer 200, so the administrator may open it for
    // this role; the refusal comes only with the post.
    act(c, "/removeuserrole/" + above.slug);
    EXPECT_FALSE(stored(above)->removalDate);
    EXPECT_THAT(messages(c), HasSubstr("You do not have permission to delete this user role"));
    act(c, "/removeuserrole/" + own.slug);
    EXPECT_TRUE(stored(own)->removalDate);
}

// The grants of removed users are deleted first and do not keep a role; a live user's grant does.
TEST_P(UserRolePagesTest, RemovingDeletesTheGrantsOfRemovedUsersFirst) {
    auto lone = role("Night Shift", branch.id);
    auto held = role("Day Shift", branch.id);
    auto gone = login_user("gone", branch.id, false);
    grant(gone, lone);
    grant(gone, held);
    grant(plain, held);
    // The user is removed after the grants are saved, which leaves both memberships behind for the
    // action to deal with.
    fdb::remove(gone);
    auto c = client("root");
    act(c, "/removeuserrole/" + lone.slug);
    EXPECT_TRUE(stored(lone)->removalDate);
    EXPECT_EQ(fdb::objects<Membership>().filter("userRole", fdb::Value(lone.id)).count(), 0);
    // The removal is refused because plain still holds the role, but the removed user's grant is
    // deleted all the same: two grants before, one after.
    act(c, "/removeuserrole/" + held.slug);
    EXPECT_FALSE(stored(held)->removalDate);
    EXPECT_THAT(messages(c),
                HasSubstr("DayShift has attached users and cannot be deleted or unmanaged"));
    // The removed user's grant went; the live user's stays.
    EXPECT_EQ(fdb::objects<Membership>().filter("userRole", fdb::Value(held.id)).count(), 1);
}

// Both undos take back the recorder users that still carry the role's name.
TEST_P(UserRolePagesTest, BothUndosReattachTheRecorderUsersByTheirRoleName) {
    auto nvr = server("nvr");
    auto c = client("root");

    // The link to a recorder is what makes removal unmanage this role: its group is cleared and no
    // removalDate is set.
    auto dock = role("Dock Role", organization::ROOT_GROUP_ID);
    organization::ServerUserRole link;
    link.server_id = nvr.id;
    link.userRole_id = dock.id;
    fdb::save(link);
    auto held = recorder_user(nvr, "Dock Role", dock.id);
    act(c, "/removeuserrole/" + dock.slug);
    EXPECT_FALSE(stored(dock)->group_id) << "not unmanaged";
    EXPECT_FALSE(stored(dock)->removalDate);
    auto user_role = [](const UnmanagedServerUser& u) {
        return fdb::objects<UnmanagedServerUser>()
            .filter("id", fdb::Value(u.id))
            .first()
            ->userRole_id;
    };
    EXPECT_FALSE(user_role(held));
    // Unmanaging clears the role's group, so the undo link has to carry the old one. Without a
    // groupid, or with one that names no group, the undo leaves the role unmanaged.
    EXPECT_THAT(messages(c), HasSubstr("/undounmanageuserrole/" + dock.slug + "?groupid=1"));
    act(c, "/undounmanageuserrole/" + dock.slug);
    EXPECT_THAT(messages(c),
                HasSubstr("Cannot resurrect this user role. Please manually recreate it."));
    act(c, "/undounmanageuserrole/" + dock.slug + "?groupid=999");
    EXPECT_FALSE(stored(dock)->group_id) << "a group that does not exist";
    act(c, "/undounmanageuserrole/" + dock.slug + "?groupid=1");
    EXPECT_EQ(stored(dock)->group_id, organization::ROOT_GROUP_ID);
    EXPECT_EQ(user_role(held), dock.id);

    // A recorder reported a user of the removed role's name meanwhile; another name stays apart.
    auto live = role("Live Only", organization::ROOT_GROUP_ID);
    act(c, "/removeuserrole/" + live.slug);
    ASSERT_TRUE(stored(live)->removalDate);
    // This user has the role's name but no link, so only a match by name can attach it. "Live" in
    // the next line is a prefix of "Live Only" and shows that the whole name must match.
    auto same = recorder_user(nvr, "Live Only", std::nullopt);
    auto other = recorder_user(nvr, "Live", std::nullopt);
    act(c, "/undodeleteuserrole/" + live.slug);
    EXPECT_FALSE(stored(live)->removalDate);
    EXPECT_EQ(user_role(same), live.id);
    EXPECT_FALSE(user_role(other));
}

// The lists and the detail page read as many statements for thirty roles as for three.
TEST_P(UserRolePagesTest, PagesReadTheSameStatementsWhateverTheirRows) {
    auto nvr = server("nvr");
    auto c = client("root");
    // Loads a page and returns the count the middleware put in its header, as text. The parameter
    // is joined with "?" or "&" depending on whether the path already has a query.
    auto statements = [&](const std::string& path) {
        auto page = c.get(path + (path.find('?') == std::string::npos ? "?" : "&") + "p=100");
        EXPECT_EQ(page.status, 200) << path;
        return page.header("x-statements");
    };
    auto busy = role("Busy", organization::ROOT_GROUP_ID);
    grant(plain, busy);
    // The range lets a second call continue the numbering, so names stay distinct. The values 0, 1
    // and 2 already cover a granted role, one with a recorder user and one with neither, in both
    // groups, so the small measurement runs into the same kinds of row as the large one.
    auto add = [&](int from, int to) {
        for (int i = from; i < to; ++i) {
            auto r =
                role("Role " + std::to_string(i), i % 2 ? organization::ROOT_GROUP_ID : branch.id);
            if (i % 3 == 0) grant(plain, r);
            if (i % 3 == 1) recorder_user(nvr, r.name, r.id);
            // A role without a group but linked to a recorder gives the unmanaged list a row for
            // each step.
            auto found = role("Found " + std::to_string(i), std::nullopt);
            organization::ServerUserRole link;
            link.server_id = nvr.id;
            link.userRole_id = found.id;
            fdb::save(link);
            // These records all belong to busy, so its detail page grows too, alternating between
            // missing copies and bad privileges.
            record(server("s" + std::to_string(i)), busy, i % 2 == 0, false);
        }
    };
    add(0, 3);
    const std::string paths[] = {"/userroles/", "/unmanageduserroles/",
                                 "/userrole/" + busy.slug + "/"};
    std::vector<std::string> few;
    // The first visit of a list stores the user's preferences: measured from the second on.
    for (const auto& p : paths) statements(p);
    for (const auto& p : paths) few.push_back(statements(p));
    // Goes from three steps to thirty. A statement sent per row would raise the count on the
    // second measurement and break the equality below.
    add(3, 30);
    for (std::size_t i = 0; i < std::size(paths); ++i)
        EXPECT_EQ(statements(paths[i]), few[i]) << paths[i];
}

// Runs the TEST_P cases once for each engine in the list, with engine_name supplying the suffix
// that tells the runs apart in the results.
INSTANTIATE_TEST_SUITE_P(Engines, UserRolePagesTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::server::testing
