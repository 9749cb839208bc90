// The rules pages over loopback HTTP: removal and undo of a user's own rules through the
// confirmation page, where they go back to, who may reach them, the shell page's data and the
// count services.
#include <gmock/gmock.h>

#include <regex>

#include "camera/visibility.hpp"
#include "framework/app/app.hpp"
#include "framework/http/request.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "rules/app.hpp"
#include "rules/change_stamp.hpp"
#include "rules/views.hpp"
#include "rules_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::rules::testing {
namespace {

namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using json = nlohmann::json;
using organization::EnterpriseUser;
using ::testing::HasSubstr;
using ::testing::Not;

// Encodes keys and values separately, so a reserved character inside a value cannot be taken for a
// separator. The "&" goes in front of every pair but the first: {{"a","1"},{"b","2"}} gives
// a=1&b=2, and an empty list gives an empty body.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// The text of an attribute as the browser reads it.
std::string unescape_html(std::string s) {
    // The ampersand entity must stay last. Text that was escaped twice, such as "&amp;lt;", then
    // loses just one level and becomes "&lt;"; with the ampersand first it would go on to become
    // "<".
    const std::vector<std::pair<std::string, std::string>> entities = {
        {"&quot;", "\""}, {"&#x27;", "'"}, {"&#39;", "'"},
        {"&lt;", "<"},    {"&gt;", ">"},   {"&amp;", "&"}};
    // The search resumes behind the text just put in, so a replaced "&" is not read again as the
    // start of another entity: "&amp;amp;" becomes "&amp;".
    for (const auto& [from, to] : entities)
        for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    return s;
}

// Runs a real web server on loopback for each test, against the same database the test writes to
// directly. Tests make records through the helpers, act through HTTP clients, then check both the
// answers and the stored rows.
class RulesPagesTest : public RulesDbTest {
  protected:
    void SetUp() override {
        RulesDbTest::SetUp();
        // A skip in the base class leaves only the base's SetUp, so it has to be asked for here as
        // well. The server then stays unset, which TearDown allows for.
        if (IsSkipped() || !tdb_) return;
        camera::register_camera_visibility();
        logger_ = ht::quiet_logger("rules-pages");
        // Two groups side by side under the root. All three users belong to the first, so whatever
        // sits in the second shows whether a list is limited to the caller's groups.
        top = group("top", organization::ROOT_GROUP_ID);
        sibling = group("sibling", organization::ROOT_GROUP_ID);
        admin = make_user("admin", top.id, true);
        plain = make_user("plain", top.id, false);
        other = make_user("other", top.id, false);
        // The names serve the search tests: "nor" in any case matches "North-1" and "NORTHERN" but
        // not "south", and "north-far" matches by name yet lies in the other group.
        north = server("North-1", top.id);
        server("NORTHERN", top.id);
        server("south", top.id);
        server("north-far", sibling.id);
        camera(north, "Gate north");
        camera(north, "Yard");

        // Declared scopes outlast a single test, so they are cleared before this test's modules
        // declare theirs, and again in TearDown.
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system pick a free port, so the real one is known only from the server's
        // http_port() once it has started.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // Points the server at the fixture's own database, with the engine of the current test
        // parameter as the scheme. Rows saved by a test are thereby visible to the pages, and the
        // other way round.
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // A shared pointer that owns nothing: it is built on an empty one and merely points at the
        // authenticator held by the server. It must not be used once the server has been
        // destroyed.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        org_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        org_->install(server_->app(), auth, {.shared_api = &api_});
        // The recorder and camera lists the editor's pickers read, with their modules' scopes.
        fleet_ = std::make_unique<framework::AppSite>(fleet_lists(), logger_);
        fleet_->install(server_->app(), auth, {.shared_api = &api_});
        rules_ = std::make_unique<framework::AppSite>(app(), logger_);
        rules_->install(server_->app(), auth, {.shared_api = &api_});
        // The three sites have been handed the shared API router by now. It goes onto the server's
        // router after them and before start(), so no request meets a half-built set of routes.
        api_.install(server_->app().router());
        server_->start();
    }
    // The server is stopped and destroyed before the base class tears down, since it works on the
    // database that the base provides.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        RulesDbTest::TearDown();
    }

    // The slug follows from the name, "plain" giving "plain-slug", and tests rely on that form in
    // literal queries. The password is set before saving and is the same for every user, so
    // logged_in() needs just the name.
    EnterpriseUser make_user(const std::string& name, std::int64_t group_id, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.slug = name + "-slug";
        u.group_id = group_id;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    server::Server server(const std::string& name, std::int64_t group_id) {
        auto s = ServerDbTest::server(name, group_id);
        return s;
    }

    // Each call gives a new client without a session, so an unused one stands for an anonymous
    // visitor. The port is read without a check, which requires a started server.
    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    // Fetches the login page first because the form's CSRF token has to come back with the
    // credentials. The check is an EXPECT, as a gtest ASSERT cannot be used in a function that
    // returns a value; after a failed login the test goes on with a client that is not logged in.
    ht::Client logged_in(const std::string& name) {
        auto c = client();
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/",
                        form_body({{"username", name},
                                   {"password", kPassword},
                                   {"csrfmiddlewaretoken", ht::csrf_field(page.body)}}));
        EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
        return c;
    }
    // A POST to `path` with the session's CSRF token (taken from the shell page) and headers.
    ht::ClientResponse post(ht::Client& c, const std::string& path,
                            const std::map<std::string, std::string>& headers = {}) {
        std::smatch m;
        // The shell page is read before the POST, never after it, so a one-time message left by
        // the POST is still waiting for the test's next request.
        const std::string page = c.get("/rules/").body;
        std::regex meta("name=\"csrf-token\" content=\"([^\"]*)\"");
        // A page without the tag gives an empty token; the POST is still sent, and the caller's
        // status check shows the failure.
        const std::string token = std::regex_search(page, m, meta) ? m[1].str() : "";
        return c.post(path, form_body({{"csrfmiddlewaretoken", token}}),
                      "application/x-www-form-urlencoded", headers);
    }
    std::string origin() { return "http://127.0.0.1:" + std::to_string(*server_->http_port()); }
    static std::string remove_path(const Rule& r) {
        return "/removerule/" + std::to_string(r.id) + "/";
    }
    static std::string undo_path(const Rule& r) {
        return "/undodeleterule/" + std::to_string(r.id) + "/";
    }
    // Reads the row again, because the rule held by the test does not change when the server
    // removes it. Removal just sets a date and keeps the row, which is what makes an undo
    // possible.
    bool live(const Rule& r) {
        return !fdb::objects<Rule>().get("id", Value(r.id)).removalDate.has_value();
    }
    // The data sits as escaped JSON in an attribute. Its own quotes are entities there, so the
    // pattern can stop at the first plain quote. Without the attribute the result is null, and
    // callers therefore assert an object before they look inside.
    json shell_data(ht::Client& c) {
        auto page = c.get("/rules/");
        EXPECT_EQ(page.status, 200);
        std::smatch m;
        std::regex attr("data-rules=\"([^\"]*)\"");
        if (!std::regex_search(page.body, m, attr)) return nullptr;
        return json::parse(unescape_html(m[1].str()));
    }

    // The lists as the editor's pickers ask them.
    static constexpr const char* kServerPicker =
        "/api/servers/?ordering=name,slug&fields=slug,name,group_id";
    // The picker addresses already contain a query, so tests append further parameters with "&".
    static constexpr const char* kCameraPicker =
        "/api/cameras/?ordering=name,slug&fields=slug,name,server,server_name";
    static constexpr const char* kUserPicker = "/api/rules/users/?ordering=username";
    // The answer of a REST list, which must be 200.
    json results(ht::Client& c, const std::string& path) {
        auto got = c.get(path);
        EXPECT_EQ(got.status, 200) << path << ": " << got.body.substr(0, 300);
        // The body is parsed only after a 200, so an error page is reported as a wrong status and
        // not as a JSON exception.
        return got.status == 200 ? json::parse(got.body) : json::object();
    }
    // Keeps the order of the rows. A row without the key adds an empty string, so it still shows
    // up in a comparison.
    static std::vector<std::string> names(const json& rows, const std::string& key = "name") {
        std::vector<std::string> out;
        for (const auto& r : rows) out.push_back(r.value(key, std::string()));
        return out;
    }

    static constexpr const char* kPassword = "Group#Pass1";
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> org_, fleet_, rules_;
    // This prefix is why the pickers' addresses begin with "/api/".
    framework::rest::ApiRouter api_{"api/"};
    organization::EnterpriseGroup top, sibling;
    EnterpriseUser admin, plain, other;
    server::Server north;
};

TEST_P(RulesPagesTest, EveryRouteSendsAnonymousRequestsToTheLoginPage) {
    Rule r = rule(plain);
    auto c = client();
    const std::vector<std::string> paths = {"/rules/",
                                            "/editrule/" + std::to_string(r.id) + "/",
                                            "/listrules/",
                                            remove_path(r),
                                            undo_path(r),
                                            "/groupIdServerCountMap/?search=nor",
                                            "/serverIdCameraCountMap/"};
    for (const auto& path : paths) {
        auto got = c.get(path);
        EXPECT_EQ(got.status, 302) << path;
        // Compares just the beginning, so the login address may carry a query after it.
        EXPECT_THAT(got.header("location"), ::testing::StartsWith("/accounts/login/")) << path;
    }
    // This POST has neither a session nor a token, so either check may refuse it. The test leaves
    // the exact status open and insists only that it is not 200 and that the rule stays live.
    auto posted = c.post(remove_path(r), "");
    EXPECT_NE(posted.status, 200);
    EXPECT_TRUE(live(r));
}

TEST_P(RulesPagesTest, RemovalReachesOnlyTheCallersOwnLiveRules) {
    Rule mine = rule(plain), others = rule(other);
    auto as_plain = logged_in("plain");
    auto as_admin = logged_in("admin");
    // Another user's rule is not found, also for an administrator who may see it elsewhere.
    EXPECT_EQ(post(as_plain, remove_path(others)).status, 404);
    // These refusals are tried while the rule is still live, so the 404 comes from who is asking
    // and not from the state of the rule.
    EXPECT_EQ(post(as_admin, remove_path(mine)).status, 404);
    EXPECT_EQ(as_admin.get(remove_path(mine)).status, 404);
    EXPECT_TRUE(live(mine));
    EXPECT_TRUE(live(others));

    auto done = post(as_plain, remove_path(mine));
    EXPECT_EQ(done.status, 302);
    EXPECT_FALSE(live(mine));
    // Removed, it is no longer among the live rules.
    EXPECT_EQ(post(as_plain, remove_path(mine)).status, 404);
    // The undo of someone else's removed rule is not found either.
    EXPECT_EQ(post(as_admin, undo_path(mine)).status, 404);
    // The refused undo must also have left the row as it was, not just answered 404.
    EXPECT_FALSE(live(mine));
}

TEST_P(RulesPagesTest, GetAsksToConfirmAndChangesNothing) {
    Rule mine = rule(plain);
    auto c = logged_in("plain");
    // The confirmation page remembers where the user came from: the Referer's own origin is cut
    // off and the rest, "/listrules/", is put into the hidden "next" field.
    auto page = c.get(remove_path(mine), {{"Referer", origin() + "/listrules/"}});
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("action=\"" + remove_path(mine) + "\""));
    EXPECT_THAT(page.body, HasSubstr("name=\"csrfmiddlewaretoken\""));
    EXPECT_THAT(page.body, HasSubstr("name=\"next\" value=\"/listrules/\""));
    EXPECT_TRUE(live(mine));
    // Without the token a POST changes nothing either.
    EXPECT_EQ(c.post(remove_path(mine), "").status, 403);
    EXPECT_TRUE(live(mine));
}

TEST_P(RulesPagesTest, UndoLinkConfirmsThenRestoresOnce) {
    Rule mine = rule(plain);
    auto c = logged_in("plain");
    // An ASSERT, since everything below needs a removed rule and its message.
    ASSERT_EQ(post(c, remove_path(mine), {{"Referer", origin() + "/listrules/"}}).status, 302);
    const std::string shown = c.get("/listrules/").body;
    // The match includes the raw tag, so the link has to reach the page as markup; an escaped
    // message would not match.
    const std::string message =
        "Successfully deleted rule (<a href=\"" + undo_path(mine) + "\" class=\"undo\">undo</a>)";
    EXPECT_THAT(shown, HasSubstr(message));
    // Shown once.
    EXPECT_THAT(c.get("/listrules/").body, Not(HasSubstr("Successfully deleted rule")));

    // Following the link asks first, and posts to its own address.
    auto confirm = c.get(undo_path(mine), {{"Referer", origin() + "/listrules/"}});
    EXPECT_EQ(confirm.status, 200);
    EXPECT_THAT(confirm.body, HasSubstr("action=\"" + undo_path(mine) + "\""));
    EXPECT_FALSE(live(mine));
    // Sent without the post() helper, to act as a browser submitting the confirmation form: the
    // token comes from that form. The Referer is the confirmation page itself, so the way back to
    // the list can come only from "next".
    auto restored = c.post(
        undo_path(mine),
        form_body({{"csrfmiddlewaretoken", ht::csrf_field(confirm.body)}, {"next", "/listrules/"}}),
        "application/x-www-form-urlencoded", {{"Referer", origin() + undo_path(mine)}});
    EXPECT_EQ(restored.status, 302);
    EXPECT_EQ(restored.header("location"), "/listrules/");
    EXPECT_TRUE(live(mine));
    // Restoring says nothing, and the same link a second time finds nothing to restore.
    EXPECT_THAT(c.get("/listrules/").body, Not(HasSubstr("role=\"alert\"")));
    // Undo looks for a removed rule, and this one is live again, so the answer is 404 and the rule
    // is left alone.
    EXPECT_EQ(post(c, undo_path(mine)).status, 404);
    EXPECT_TRUE(live(mine));
}

// The pages' removal and its undo raise the rules' change stamp, so the importers rebuild their
// trees; a refused removal does not.
TEST_P(RulesPagesTest, RemovalAndUndoOnThePagesRaiseTheChangeStamp) {
    connect_rule_change_stamp();
    Rule mine = rule(plain), others = rule(other);
    auto c = logged_in("plain");
    // A stamp that cannot be read counts as -1, so two such readings compare equal and a step that
    // should raise it fails.
    auto stamp = [&] { return read_rule_change_stamp(d()).value_or(-1); };
    struct Step {
        const char* name;
        std::string path;
        int status;
        bool raises;
    };
    // The order matters: the undo in the last step works on the rule that the step before it
    // removed.
    const Step steps[] = {
        {"another user's rule refused", remove_path(others), 404, false},
        {"own rule removed", remove_path(mine), 302, true},
        {"removal undone", undo_path(mine), 302, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Read right before the request, so earlier changes, such as creating the two rules, do
        // not count towards this step.
        const std::int64_t before = stamp();
        EXPECT_EQ(post(c, step.path).status, step.status);
        if (step.raises)
            EXPECT_GT(stamp(), before);
        else
            EXPECT_EQ(stamp(), before);
    }
    EXPECT_TRUE(live(mine));
}

TEST_P(RulesPagesTest, GoesBackOnlyToPagesOfThisSite) {
    struct Case {
        std::string referer;  // empty: none sent
        std::string expected;
    };
    // A full address of this host is reduced to its path with the query kept, and a plain path is
    // taken as it is. The rest fall back to "/rules/": another host, the forms with "//" or "/\"
    // that browsers read as a host, a scheme without slashes, a script address and no header.
    // Redirects are compared, not followed, so rule 7 need not exist.
    const std::vector<Case> cases = {
        {"same host", "/listrules/?page=2"},
        {"/editrule/7/", "/editrule/7/"},
        {"http://other.example/listrules/", "/rules/"},
        {"//evil.example/x", "/rules/"},
        {"/\\evil.example", "/rules/"},
        {"https:evil.example", "/rules/"},
        {"javascript:alert(1)", "/rules/"},
        {"", "/rules/"},
    };
    auto c = logged_in("plain");
    for (const auto& k : cases) {
        Rule r = rule(plain);
        // The port is known only at run time, so the table holds a marker that is swapped for the
        // real address here.
        const std::string referer =
            k.referer == "same host" ? origin() + "/listrules/?page=2" : k.referer;
        std::map<std::string, std::string> headers;
        // An empty case sends no header at all, which differs from sending a blank one.
        if (!referer.empty()) headers["Referer"] = referer;
        auto removed = post(c, remove_path(r), headers);
        EXPECT_EQ(removed.status, 302) << k.referer;
        EXPECT_EQ(removed.header("location"), k.expected) << k.referer;
        // The undo goes through the same choice of return address as the removal, and it makes the
        // rule live again before the next case creates its own.
        auto restored = post(c, undo_path(r), headers);
        EXPECT_EQ(restored.status, 302) << k.referer;
        EXPECT_EQ(restored.header("location"), k.expected) << k.referer;
    }
}

TEST_P(RulesPagesTest, ShellCarriesTheEditorsDataForTheCaller) {
    auto c = logged_in("plain");
    // This test creates no rule, so the 200 for "/editrule/12/" shows that the shell is served
    // without looking the rule up. The requested path is echoed for the script to read.
    for (const std::string& path :
         std::vector<std::string>{"/rules/", "/listrules/", "/editrule/12/"}) {
        auto page = c.get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_THAT(page.body, HasSubstr("data-path=\"" + path + "\"")) << path;
        EXPECT_THAT(page.body, HasSubstr("js/rules.js")) << path;
    }
    json data = shell_data(c);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["ruleActionTypes"], static_data_json()["ruleActionTypes"]);
    EXPECT_EQ(data["ruleFrequencyTypes"], static_data_json()["ruleFrequencyTypes"]);
    EXPECT_EQ(data["user"]["slug"], "plain-slug");
    EXPECT_THAT(names(data["groups"]), ::testing::Contains("top"));
    EXPECT_THAT(names(data["groups"]), Not(::testing::Contains("sibling")));
    // The recorders, cameras and users grow with the fleet: the page leaves them to the pickers,
    // whose lists give only what the caller sees: the other top-level group's server is not
    // there, and a user without a role sees no camera.
    for (const char* key : {"servers", "cameras", "users"}) EXPECT_FALSE(data.contains(key)) << key;
    EXPECT_THAT(names(results(c, kServerPicker)["results"]),
                ::testing::UnorderedElementsAre("North-1", "NORTHERN", "south"));
    EXPECT_THAT(names(results(c, kCameraPicker)["results"]), ::testing::IsEmpty());
    auto as_admin = logged_in("admin");
    json admins = shell_data(as_admin);
    ASSERT_TRUE(admins.is_object());
    EXPECT_THAT(names(results(as_admin, kCameraPicker)["results"]),
                ::testing::UnorderedElementsAre("Gate north", "Yard"));
    // The flag follows the superuser setting given in SetUp.
    EXPECT_EQ(admins["user"]["is_admin"], true);
}

TEST_P(RulesPagesTest, PickersPageSearchAndNameWhatTheCallerSees) {
    auto c = logged_in("plain");
    // Two pages of two recorders hold the three visible ones once each, whatever order the
    // engine gives equal names in another case.
    json first = results(c, std::string(kServerPicker) + "&limit=2");
    json second = results(c, std::string(kServerPicker) + "&limit=2&offset=2");
    // The count is that of all matches, not of the page: 3 in total with a limit of 2 leaves a
    // next page after the first, and one row and no next page after the second.
    EXPECT_EQ(first["count"], 3);
    EXPECT_FALSE(first["next"].is_null());
    EXPECT_TRUE(second["next"].is_null());
    // Both pages are joined before comparing, so a row given twice or lost between them is caught.
    // Ordering by slug after name settles ties between equal names, which keeps the pages from
    // overlapping.
    std::vector<std::string> paged = names(first["results"]);
    for (const auto& n : names(second["results"])) paged.push_back(n);
    EXPECT_THAT(paged, ::testing::UnorderedElementsAre("North-1", "NORTHERN", "south"));
    // Each row carries what the picker shows and no more.
    for (const auto& row : first["results"]) EXPECT_EQ(row.size(), 3u) << row.dump();
    // All visible servers are in the same group, so it does not matter which row comes first.
    EXPECT_EQ(first["results"][0]["group_id"], top.id);

    // The search narrows as the count service counts: by name, in any case, among the visible.
    json found = results(c, std::string(kServerPicker) + "&name__icontains=nOr");
    EXPECT_THAT(names(found["results"]), ::testing::UnorderedElementsAre("North-1", "NORTHERN"));
    auto counted = json::parse(c.get("/groupIdServerCountMap/?search=nOr").body);
    // The count service keys by group id and gives its numbers as text, here "2". Both matches lie
    // directly in one group, so that single entry equals the picker's total.
    EXPECT_EQ(counted["count"][std::to_string(top.id)], std::to_string(found["count"].get<int>()));

    // The names of the ones a rule already names are read by slug; a hidden one stays unknown.
    auto far = fdb::objects<server::Server>().get("name", Value("north-far"));
    // Asks for one visible and one hidden slug together; the hidden one is left out and the
    // request still succeeds.
    json named =
        results(c, std::string(kServerPicker) + "&slug__in=" + north.slug + "," + far.slug);
    EXPECT_THAT(names(named["results"]), ::testing::ElementsAre("North-1"));
    auto admin_client = logged_in("admin");
    auto gate = fdb::objects<camera::Camera>().get("name", Value("Gate north"));
    json cameras = results(admin_client, std::string(kCameraPicker) + "&slug__in=" + gate.slug);
    ASSERT_EQ(cameras["results"].size(), 1u);
    // The "server" column holds the recorder's slug, not its numeric id, with the readable name
    // beside it.
    EXPECT_EQ(cameras["results"][0]["server"], north.slug);
    EXPECT_EQ(cameras["results"][0]["server_name"], "North-1");
}

TEST_P(RulesPagesTest, UserPickerOffersTheLiveUsersTheCallerSeesBySlug) {
    auto gone = make_user("gone", top.id, false);
    // Removes the user by setting the date and saving again, so the row and its slug still exist
    // for the queries below.
    gone.removalDate = fdb::now();
    fdb::save(gone);
    make_user("elsewhere", sibling.id, false);
    for (const char* who : {"plain", "admin"}) {
        auto c = logged_in(who);
        // The same users as the organization's list shows the caller, less the removed ones.
        std::vector<std::string> expected;
        // The high limit brings the whole list in one page, so full sets are compared and not
        // first pages.
        const json listed = results(c, "/api/organization/users/?limit=1000");
        for (const auto& u : listed["results"])
            if (u["username"] != "gone") expected.push_back(u["username"]);
        json offered = results(c, std::string(kUserPicker) + "&limit=1000");
        std::vector<std::string> usernames;
        for (const auto& u : offered["results"]) {
            usernames.push_back(u["username"]);
            EXPECT_TRUE(u["slug"].is_string() && !u["slug"].get<std::string>().empty()) << who;
        }
        EXPECT_THAT(usernames, ::testing::UnorderedElementsAreArray(expected)) << who;
        // Named checks beside the comparison, since two lists that were both empty would match
        // each other.
        EXPECT_THAT(usernames, ::testing::Contains("other")) << who;
        EXPECT_THAT(usernames, Not(::testing::Contains("gone"))) << who;
        // Sorted by username, paged, searched, and read back by slug.
        EXPECT_TRUE(std::is_sorted(usernames.begin(), usernames.end())) << who;
        json page = results(c, std::string(kUserPicker) + "&limit=1");
        EXPECT_EQ(page["results"].size(), 1u);
        // The limit shortens the page but not the reported total.
        EXPECT_EQ(page["count"], offered["count"]);
        EXPECT_THAT(
            names(results(c, std::string(kUserPicker) + "&search=OTH")["results"], "username"),
            ::testing::ElementsAre("other"))
            << who;
        // Of three slugs asked for, the removed user's is dropped. The expected order is fixed
        // because the picker's address sorts by username.
        EXPECT_THAT(names(results(c, std::string(kUserPicker) +
                                         "&slug__in=admin-slug,gone-slug,other-slug")["results"],
                          "username"),
                    ::testing::ElementsAre("admin", "other"))
            << who;
    }
    // Reading it needs a login.
    EXPECT_EQ(client().get(kUserPicker).status, 403);
}

TEST_P(RulesPagesTest, CountServicesCountWhatTheCallerSees) {
    auto c = logged_in("plain");
    // Holds the client by reference, so the later assignment of the administrator's session to c
    // changes who is asking without a new helper.
    auto counts = [&](const std::string& path) {
        auto got = c.get(path);
        EXPECT_EQ(got.status, 200) << path;
        return json::parse(got.body);
    };
    // "north-far" matches too but lies outside the caller's groups.
    EXPECT_EQ(counts("/groupIdServerCountMap/?search=NoR"),
              json({{"count", {{std::to_string(top.id), "2"}}}}));
    // No match gives an empty object, not null and not a group with a zero.
    EXPECT_EQ(counts("/groupIdServerCountMap/?search=zzz"), json({{"count", json::object()}}));
    // A user without a role sees no camera; an administrator sees those of his recorders.
    EXPECT_EQ(counts("/serverIdCameraCountMap/?search=NORTH"), json({{"count", json::object()}}));
    c = logged_in("admin");
    // The search applies to camera names: "NORTH" finds "Gate north" but not "Yard", hence "1".
    // The keys are recorder slugs, despite the "Id" in the address.
    EXPECT_EQ(counts("/serverIdCameraCountMap/?search=NORTH"),
              json({{"count", {{north.slug, "1"}}}}));
    // Without a search both cameras count. Recorders that have no camera do not appear.
    EXPECT_EQ(counts("/serverIdCameraCountMap/"), json({{"count", {{north.slug, "2"}}}}));
}

TEST_P(RulesPagesTest, PagesCostTheSameStatementsForMoreRecordsAndRules) {
    auto c = logged_in("admin");
    // The rule belongs to the administrator because the removal page finds only the caller's own.
    Rule mine = rule(admin);
    // The fewer of two requests in a row: the count is of the whole process, and a statement
    // that the site's own background work sends now and then under a loaded machine falls
    // into one of them at most.
    auto statements = [&](const std::string& path) {
        c.get(path);  // the session's first look-ups are behind us
        std::uint64_t fewest = 0;
        for (int k = 0; k < 2; ++k) {
            const auto before = fdb::statements_sent_total();
            auto got = c.get(path);
            EXPECT_EQ(got.status, 200) << path;
            const auto sent = fdb::statements_sent_total() - before;
            // The first round sets the value and the second can only lower it: 9 and then 7
            // statements give 7.
            fewest = k == 0 ? sent : std::min(fewest, sent);
        }
        return fewest;
    };
    // The removal page is only fetched, which does not remove anything, so the same address still
    // answers in the second round.
    const std::vector<std::string> paths = {"/rules/",
                                            "/groupIdServerCountMap/?search=n",
                                            "/serverIdCameraCountMap/?search=a",
                                            remove_path(mine),
                                            std::string(kServerPicker) + "&limit=50",
                                            std::string(kCameraPicker) + "&limit=50",
                                            std::string(kUserPicker) + "&limit=50"};
    // The baseline, measured before the extra records exist and kept in the order of the paths.
    std::vector<std::uint64_t> few;
    for (const auto& p : paths) few.push_back(statements(p));
    // Adds twelve each of recorders, cameras, users and rules, with recorders alternating between
    // the groups. The names contain the searched letters, "n" and "a", so the searches match more
    // rows as well. A page that sent a statement per row would now need more of them.
    for (int i = 0; i < 12; ++i) {
        auto s = server("north-extra-" + std::to_string(i), i % 2 ? top.id : sibling.id);
        camera(s, "cam a" + std::to_string(i));
        make_user("extra" + std::to_string(i), top.id, false);
        rule(admin);
    }
    // Exact equality: the cost must not depend on the number of rows at all, so even one extra
    // statement fails.
    for (std::size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(statements(paths[i]), few[i]) << paths[i];
}

// Runs every test above once per database engine, with the engine's name in the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, RulesPagesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::rules::testing
