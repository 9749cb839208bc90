// The organization's pages and API through a running web service: rights and the visible part
// of the tree on every page and endpoint, hostile input, the login lockout, forced password
// change and soft delete with undo.
#include <gmock/gmock.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "framework/http/request.hpp"
#include "organization/app.hpp"
#include "organization/middleware.hpp"
#include "organization/rules.hpp"
#include "organization/setup.hpp"
#include "organization/tree.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::organization {
namespace {

namespace fdb = kestrane::framework::db;
namespace ht = kestrane::framework::http::testing;
using fdb::Value;
using ::testing::HasSubstr;
using ::testing::Not;

// Builds the body of an HTML form post by joining the encoded pairs in the order given: {{"a",
// "1"}, {"b", "2"}} becomes "a=1&b=2". The separator is chosen while out is still empty for the
// first pair, so no "&" leads the text. An empty list gives an empty body, and a repeated name is
// kept twice.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// Gives each test its own running service, its own pair of SQLite files and the same small tree:
// Enterprise holds north and south, and north holds north-1. The three users cover the cases the
// tests need: an administrator of a part of the tree (nadmin in north), a user without rights
// below him (plain in north-1) and a user outside that part (suser in south).
class OrgWebTest : public ::testing::Test {
  protected:
    // The order of the steps matters. The organization database is opened first because the
    // helpers that insert groups and users name no connection and so depend on the default one.
    // The server must exist before the site is installed into its app, and it starts last, when
    // the routes are in place.
    void SetUp() override {
        logger_ = ht::quiet_logger("org-web");
        database_ = open_organization_database(
            "sqlite3://db=" + (dir_.path() / "org.sqlite3").string(), logger_);
        // These copies keep the values from the moment of their own insert. Adding north-1 later
        // widens the stored range of north, but not the copy held here, so tests should take only
        // the id from these group members and read the bounds, level or parent from the database
        // again.
        north = group("north", ROOT_GROUP_ID);
        north1 = group("north-1", north.id);
        south = group("south", ROOT_GROUP_ID);
        // The administrator flag alone does not reach the whole tree: the tests expect nadmin to
        // be confined to north and what lies below it, because his group is north. An
        // administrator of everything is made in the tests that need one, by putting him into the
        // root group.
        north_admin = user("nadmin", north.id, true);
        plain = user("plain", north1.id, false);
        south_user = user("suser", south.id, false);

        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the operating system pick a free port, so that several test processes can
        // run side by side. The number is known only once the server is up, which is why client()
        // asks the server for it.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        // The web server keeps its own data in a second file, apart from the organization's
        // records in org.sqlite3. Both lie in the temporary directory, so no test sees rows from
        // another one.
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The failure limit is set to three here. The lockout test depends on this number: it
        // sends exactly three wrong passwords and expects the fourth attempt to be refused
        // although its password is right.
        web_ =
            std::make_unique<framework::AppSite>(app({.lockout = {.failure_limit = 3}}), logger_);
        // The server owns its authenticator, so this pointer is built with an empty owner: it can
        // be passed where a shared pointer is wanted, but releasing the last copy deletes nothing.
        // It is valid only as long as server_ lives.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{},
                                                  &server_->authenticator());
        // The site gets the session store of the server instead of one of its own, so both work on
        // the same sessions. This has to happen before start(), like the extra route below.
        web_->install(server_->app(), auth, {.sessions = server_->session_store()});
        // A route for tests only, which reports what a handler can learn about the caller:
        // "shared" holds the group ids from request_visible_data, "json" the value stored in the
        // request's attributes. Each is null when absent, so a test can tell "no data" from "an
        // empty list". The cast throws if the attribute holds some other type than a JSON value.
        server_->app().router().add("visible/", [](http::Request& r) {
            auto vd = request_visible_data(r);
            auto it = r.attributes.find("visible_data");
            return http::Response::json(
                {{"shared", vd ? nlohmann::json(vd->group_ids()) : nlohmann::json()},
                 {"json", it == r.attributes.end() ? nlohmann::json()
                                                   : std::any_cast<nlohmann::json>(it->second)}});
        });
        server_->start();
    }
    // The server is stopped and destroyed here, not left to the member destructors. Those run in
    // reverse order of declaration and would take web_ away first, while the server still holds
    // the routes installed from it. The default database is cleared last, so the next test cannot
    // reach this test's file through it.
    void TearDown() override {
        server_->stop();
        server_.reset();
        fdb::Database::set_default(nullptr);
    }

    // Inserts through insert_group, which places the group in the nested sets and fills in the id
    // that the callers use afterwards. A plain save would leave the bounds of the tree unset.
    EnterpriseGroup group(const std::string& name, std::int64_t parent) {
        EnterpriseGroup g;
        g.name = name;
        insert_group(g, parent);
        return g;
    }
    // Saves the user directly, past the rules of the pages and the API, so tests can set up any
    // state. The returned copy holds the password hash and the empty names as first stored; later
    // tests compare the stored row with this copy to show that a refused request changed nothing.
    EnterpriseUser user(const std::string& name, std::int64_t group, bool admin) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = admin;
        set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Like user(), this skips the form's checks: a test can put a role into a group that the
    // administrator it later logs in could not choose.
    UserRole role(const std::string& name, std::int64_t group) {
        UserRole r;
        r.name = name;
        r.group_id = group;
        fdb::save(r);
        return r;
    }
    // Each call gives a separate browser with a session of its own, so two clients logged in under
    // one name stand for one user at two places. The server must be running, since the port is
    // read from it.
    ht::Client client() { return ht::Client("127.0.0.1", *server_->http_port()); }
    // Posts a form with the CSRF token of the page at `page`.
    ht::ClientResponse post(ht::Client& c, const std::string& page, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields) {
        // Two requests are made: a GET for the token, then the POST. The page and the target may
        // differ, as with the grant form, which sits on the user page but posts elsewhere, or
        // where the target refuses a GET. The fields are taken by value because the token is
        // appended to them.
        auto p = c.get(page);
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(p.body));
        return c.post(path, form(fields));
    }
    // Returns the raw answer, as many tests expect the login to fail. A redirect (302) means that
    // the login worked; 200 means that the form came back with a refusal.
    ht::ClientResponse login(ht::Client& c, const std::string& name,
                             const std::string& password = kPassword) {
        return post(c, "/accounts/login/", "/accounts/login/",
                    {{"username", name}, {"password", password}});
    }
    // Fetches a token for API calls, which send it in a header instead of a form field. Call it
    // after login: the password change page shows its form only to a user who is logged in, and
    // answers others with a redirect that has no token field.
    std::string csrf(ht::Client& c) {
        return ht::csrf_field(c.get("/accounts/password_change/").body);
    }

    // Shared by the users made through user(). It is static because a default argument, as in
    // login(), may not refer to a non-static member.
    static constexpr const char* kPassword = "Group#Pass1";
    // Declared first and therefore destroyed last: the database files and the log file of one test
    // lie in this directory and are still open while the members below exist.
    ht::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<fdb::Database> database_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> web_;
    EnterpriseGroup north, north1, south;
    EnterpriseUser north_admin, plain, south_user;
};

// Walks through the group pages as the administrator of north. Ids from south must fail in the
// address as well as in a form field, since the two are checked at different places: an address
// answers 404, as for a group that does not exist, while a form comes back with a message beside
// the field.
TEST_F(OrgWebTest, PagesStayInsideTheUsersTree) {
    auto c = client();
    EXPECT_EQ(c.get("/organization/groups/").status, 302);  // login first
    ASSERT_EQ(login(c, "nadmin").status, 302);
    auto list = c.get("/organization/groups/");
    ASSERT_EQ(list.status, 200);
    // The angle brackets make the search match the whole text of an element. Without them "north"
    // would also be found in "north-1", and the checks for absent groups would fail on harmless
    // text elsewhere on the page.
    EXPECT_THAT(list.body, HasSubstr(">north-1<"));
    EXPECT_THAT(list.body, Not(HasSubstr(">south<")));
    EXPECT_THAT(list.body, Not(HasSubstr(">Enterprise<")));

    // Another group's ids, in the address and in forms.
    const std::string s = std::to_string(south.id);
    for (std::string path :
         {"/organization/groups/" + s + "/", "/organization/groups/" + s + "/edit/",
          "/organization/groups/" + s + "/move/", "/organization/groups/" + s + "/delete/",
          "/organization/users/" + std::to_string(south_user.id) + "/",
          "/api/organization/groups/" + s + "/",
          "/api/organization/users/" + std::to_string(south_user.id) + "/"})
        EXPECT_EQ(c.get(path).status, 404) << path;
    // Its own group may not be moved or deleted by a group administrator.
    EXPECT_EQ(c.get("/organization/groups/" + std::to_string(north.id) + "/move/").status, 403);

    const std::string add = "/organization/groups/add/";
    // The group page's "Add subgroup" link names the parent, which the form then has chosen.
    const std::string n1 = std::to_string(north1.id);
    EXPECT_THAT(c.get(add + "?parent=" + n1).body, HasSubstr("value=\"" + n1 + "\" selected"));
    auto r = post(c, add, add, {{"name", "sneaky"}, {"parent", s}});
    EXPECT_THAT(r.body, HasSubstr("Select a parent group from your part of the tree."));
    // One character over the limit of 128, so this tests the boundary itself. The message has to
    // report the real length, which shows that the text was measured before any shortening.
    r = post(c, add, add, {{"name", std::string(129, 'x')}, {"parent", std::to_string(north.id)}});
    EXPECT_THAT(r.body, HasSubstr("Ensure this value has at most 128 characters (it has 129)."));
    // The name is written as two literals because a hexadecimal escape takes every hex digit that
    // follows. In one literal, "\x01b" would be the single character 0x1b and not the control
    // character 0x01 followed by the letter b.
    r = post(c, add, add,
             {{"name",
               "a\x01"
               "b"},
              {"parent", std::to_string(north.id)}});
    EXPECT_THAT(r.body, HasSubstr("Control characters are not allowed."));
    EXPECT_FALSE(fdb::objects<EnterpriseGroup>().filter("name", Value("sneaky")).exists());

    // SQL metacharacters and markup are stored as text and shown escaped.
    const std::string hostile = "x'); DROP TABLE organization_enterprisegroup;-- <b>";
    // The name holds quotes, a statement end and a tag. If it were pasted into the SQL text, the
    // insert would break or the table would be gone; stored as a bound value it can be found again
    // by equality in the next step.
    r = post(c, add, add, {{"name", hostile}, {"parent", std::to_string(north1.id)}});
    ASSERT_EQ(r.status, 302) << r.body;
    auto made = fdb::objects<EnterpriseGroup>().get("name", Value(hostile));
    auto detail = c.get(r.header("location"));
    // The expected text begins after the apostrophe of the name, so the check does not depend on
    // which escaped form the page uses for it. What matters is that the tag arrives as &lt;b&gt;.
    EXPECT_THAT(detail.body, HasSubstr("DROP TABLE organization_enterprisegroup;-- &lt;b&gt;"));
    // Five groups are Enterprise, north, north-1, south and the one just made. The count also
    // shows that none of the three refused posts above left a row behind, and that the table is
    // still there.
    EXPECT_EQ(fdb::objects<EnterpriseGroup>().count(), 5);

    // Moving into another tree part or below itself is refused; inside the tree it works.
    const std::string move = "/organization/groups/" + std::to_string(north1.id) + "/move/";
    r = post(c, move, move, {{"parent", s}});
    EXPECT_THAT(r.body, HasSubstr("Select a parent group from your part of the tree."));
    // The new group lies below north-1, so this move would make north-1 its own descendant and cut
    // both off from the tree. It differs from the refusal before it: here the target is visible to
    // the user, so only the subtree rule can stop it.
    r = post(c, move, move, {{"parent", std::to_string(made.id)}});
    EXPECT_THAT(r.body, HasSubstr("A group cannot be moved into its own subtree."));
    EXPECT_EQ(fdb::objects<EnterpriseGroup>().get("id", Value(north1.id)).parent_id, north.id);
    // Its own subtree is not offered; the rest of the tree is.
    auto offered = c.get(move).body;
    EXPECT_THAT(offered, HasSubstr("New parent group"));
    EXPECT_THAT(offered, HasSubstr("value=\"" + std::to_string(north.id) + "\""));
    // The closing quote is part of the search text, so an id such as 5 does not match an option
    // with the value 55. Both the group itself and its child must be missing from the choices, as
    // both would be refused.
    for (auto id : {north1.id, made.id})
        EXPECT_THAT(offered, Not(HasSubstr("value=\"" + std::to_string(id) + "\""))) << id;
    // The group page shows where the group lies in the visible part of the tree, and leads
    // to the move.
    auto north1_page = c.get("/organization/groups/" + std::to_string(north1.id) + "/").body;
    // The path begins at north and not at Enterprise: ancestors above the user's part of the tree
    // are left out, not just shown without a link.
    EXPECT_THAT(north1_page, HasSubstr("id=\"subtitle\">north / north-1</p>"));
    EXPECT_THAT(north1_page, HasSubstr("id=\"move\" href=\"" + move + "\""));
    const std::string up = "/organization/groups/" + std::to_string(made.id) + "/move/";
    // This move lifts the group from north-1 to north, so source and target both lie inside the
    // user's part. The checks after it read the row again: the parent has changed, and the name
    // with its special characters came through the move as it was.
    r = post(c, up, up, {{"parent", std::to_string(north.id)}});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/organization/groups/" + std::to_string(made.id) + "/");
    EXPECT_THAT(c.get(r.header("location")).body,
                HasSubstr("-- &lt;b&gt;&quot; was moved below &quot;north&quot;."));
    EXPECT_EQ(fdb::objects<EnterpriseGroup>().get("id", Value(made.id)).parent_id, north.id);
    EXPECT_EQ(fdb::objects<EnterpriseGroup>().get("id", Value(made.id)).name, hostile);
}

// The role grant form on a user page posts to the grant pages with the user fixed; its refusals
// come back beside their fields, a granted role shows on the user page and the group page, and
// a grant is removed after a confirmation.
TEST_F(OrgWebTest, RolesAreGrantedAndRemovedFromTheUserPage) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string page = "/organization/users/" + std::to_string(plain.id) + "/";
    const std::string grant = "/organization/memberships/add/?user=" + std::to_string(plain.id);
    auto shown = c.get(page).body;
    EXPECT_THAT(shown, HasSubstr("action=\"" + grant + "\""));
    EXPECT_THAT(shown, HasSubstr("<ul id=\"memberships\"><li>None</li></ul>"));

    // The role could be granted and the user is visible; only the group is foreign. That isolates
    // the group check, whose message has to appear in the error element of that one field.
    auto r = post(c, page, grant, {{"userRole", "2"}, {"group", std::to_string(south.id)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body,
                HasSubstr("id=\"id_group_error\">Select a group from your part of the tree."));
    // memberships() asks the database with the user's id at each call, so the copy made in SetUp
    // can be used here and gives the current grants, before and after each step.
    EXPECT_FALSE(plain.memberships().exists());
    // A user outside the granter's part is no user to grant to.
    const std::string other =
        "/organization/memberships/add/?user=" + std::to_string(south_user.id);
    // The token comes from the page of plain, but the address names suser. The group in the form
    // is a permitted one, so the 404 can come only from the user in the query.
    EXPECT_EQ(
        post(c, page, other, {{"userRole", "2"}, {"group", std::to_string(north1.id)}}).status,
        404);
    EXPECT_FALSE(south_user.memberships().exists());

    // A checkbox is sent as "on" when it is set and left out otherwise. The mark is checked in the
    // stored grant and in the words "also in new subgroups" on the page.
    r = post(c, page, grant,
             {{"userRole", "2"}, {"group", std::to_string(north1.id)}, {"propagate", "on"}});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), page);
    shown = c.get(page).body;
    EXPECT_THAT(shown, HasSubstr("The role &quot;Power User&quot; was granted to &quot;plain&quot; "
                                 "in &quot;north-1&quot;."));
    EXPECT_THAT(shown, HasSubstr("Power User in north-1 (also in new subgroups)"));
    auto m = plain.memberships().all().at(0);
    EXPECT_TRUE(m.propagate);

    // The group page lists the grant with its user, and a grant of a user the viewer does not
    // see is left out.
    Membership outside{.user_id = south_user.id, .group_id = north1.id, .userRole_id = 2};
    // Saved directly, because the page would refuse this grant to nadmin. It puts a user of south
    // into north-1, a group nadmin sees, and so tests that a visible group does not make each of
    // its members visible.
    fdb::save(outside);
    auto group_page = c.get("/organization/groups/" + std::to_string(north1.id) + "/").body;
    EXPECT_THAT(group_page, HasSubstr("plain: Power User (also in new subgroups)"));
    EXPECT_THAT(group_page, Not(HasSubstr("suser")));
    EXPECT_THAT(group_page, HasSubstr("href=\"/organization/users/" + std::to_string(plain.id)));

    const std::string remove = "/organization/memberships/" + std::to_string(m.id) + "/delete/";
    EXPECT_THAT(shown, HasSubstr("href=\"" + remove + "\""));
    auto ask = c.get(remove);
    EXPECT_EQ(ask.status, 200);
    EXPECT_THAT(ask.body, HasSubstr("Remove this role grant?"));
    EXPECT_TRUE(plain.memberships().exists()) << "a GET removes nothing";
    // Only the POST removes the grant. The GET before it shows the question, and the grant is
    // checked in between, so a link that a browser follows on its own cannot remove anything.
    r = post(c, remove, remove, {});
    ASSERT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), page);
    EXPECT_THAT(c.get(page).body, HasSubstr("The role grant was removed."));
    EXPECT_FALSE(plain.memberships().exists());
}

// A user without administrator rights sees his own group but not its parent, and each way of
// writing answers 403: the add page, a post straight to its address, the removal page and the API.
// Hiding the links would not be enough, so the tests address the targets directly.
TEST_F(OrgWebTest, PlainUsersSeeButCannotChange) {
    auto c = client();
    ASSERT_EQ(login(c, "plain").status, 302);
    auto list = c.get("/organization/groups/");
    EXPECT_THAT(list.body, HasSubstr(">north-1<"));
    EXPECT_THAT(list.body, Not(HasSubstr(">north<")));
    EXPECT_EQ(c.get("/organization/groups/add/").status, 403);
    // The token is taken from the list page, since the add page refuses this user and offers none.
    // With a proper token in the post, the refusal is about the user's rights and not about the
    // token.
    EXPECT_EQ(post(c, "/organization/groups/", "/organization/groups/add/",
                   {{"name", "mine"}, {"parent", std::to_string(north1.id)}})
                  .status,
              403);
    EXPECT_EQ(c.get("/organization/users/" + std::to_string(plain.id) + "/delete/").status, 403);
    auto api = c.request("POST", "/api/organization/groups/",
                         R"({"name": "api", "parent": )" + std::to_string(north1.id) + "}",
                         "application/json", {{"x-csrftoken", csrf(c)}});
    EXPECT_EQ(api.status, 403);
}

// The API must draw the same border as the pages, but answers in its own way: lists simply leave
// foreign rows out, a foreign id inside a body is a 400 for that field, and a foreign id in the
// address is a 404.
TEST_F(OrgWebTest, ApiNarrowsRowsAndRefusesOtherGroups) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    auto list = nlohmann::json::parse(c.get("/api/organization/groups/").body);
    std::vector<std::string> names;
    for (auto& g : list["results"]) names.push_back(g["name"]);
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("north", "north-1"));
    auto visible = nlohmann::json::parse(c.get("/visible/").body);
    // JSON arrays compare element by element, so the order counts: north comes before north-1.
    // Enterprise and south must both be missing, the one above the user's group and the other
    // beside it.
    EXPECT_EQ(visible["shared"], nlohmann::json({north.id, north1.id}));
    // The request's values name the user only: the visible groups and recorders are read
    // where a request uses them, never for every request.
    EXPECT_FALSE(visible["json"].contains("groups"));
    EXPECT_FALSE(visible["json"].contains("servers"));
    EXPECT_EQ(visible["json"]["user_id"], north_admin.id);
    auto users = nlohmann::json::parse(c.get("/api/organization/users/").body);
    for (auto& u : users["results"]) {
        EXPECT_NE(u["username"], "suser");
        EXPECT_FALSE(u.contains("password"));
    }
    const std::string token = csrf(c);
    // The body names a group that exists but lies outside the user's part. The final count of
    // "intruder" rows, after the requests below, confirms that the 400 was no mere message beside
    // a finished insert.
    auto r = c.request("POST", "/api/organization/users/",
                       R"({"username": "intruder", "group": )" + std::to_string(south.id) + "}",
                       "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_THAT(r.body, HasSubstr("Select a group from your part of the tree."));
    r = c.request("POST", "/api/organization/users/",
                  R"({"username": ")" + std::string(300, 'u') + R"(", "group": )" +
                      std::to_string(north1.id) + "}",
                  "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 400);
    r = c.request("POST", "/api/organization/groups/",
                  R"({"name": "api-made", "parent": )" + std::to_string(north1.id) + "}",
                  "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 201) << r.body;
    auto made = fdb::objects<EnterpriseGroup>().get("name", Value("api-made"));
    // Levels count from the root: Enterprise is 0, north 1, north-1 2, so a group below north-1
    // has level 3. After the move to north further down, the same group must have level 2, which
    // shows that the move adjusts the level and not just the parent.
    EXPECT_EQ(made.level, 3);
    r = c.request("POST", "/api/organization/memberships/",
                  R"({"user": )" + std::to_string(south_user.id) + R"(, "group": )" +
                      std::to_string(north1.id) + R"(, "userRole": 2})",
                  "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username", Value("intruder")).count(), 0);

    // Moving through the API: only below a visible group, never below itself.
    const std::string path = "/api/organization/groups/" + std::to_string(made.id) + "/";
    r = c.request("PATCH", path, R"({"parent": )" + std::to_string(south.id) + "}",
                  "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 400) << r.body;
    // The new parent was made below north-1 a few steps earlier, so the request asks for a loop.
    // Both ids are visible to the user; the refusal rests on the subtree rule alone.
    r = c.request("PATCH", "/api/organization/groups/" + std::to_string(north1.id) + "/",
                  R"({"parent": )" + std::to_string(made.id) + "}", "application/json",
                  {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 400) << r.body;
    r = c.request("PATCH", path, R"({"parent": )" + std::to_string(north.id) + "}",
                  "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(fdb::objects<EnterpriseGroup>().get("id", Value(made.id)).level, 2);
    EXPECT_EQ(c.request("DELETE", "/api/organization/groups/" + std::to_string(south.id) + "/", "",
                        "application/json", {{"x-csrftoken", token}})
                  .status,
              404);
}

// The group's synchronisation switches, through the API and on the group's edit page alike:
// each is yes, no or empty (as the parent group), read back as set, refused when it is none of
// these, and changed only by those who may change the group's other fields.
TEST_F(OrgWebTest, TheGroupsSyncSwitchesAreSetThroughTheApiAndThePage) {
    auto admin = client();
    ASSERT_EQ(login(admin, "nadmin").status, 302);
    const std::string token = csrf(admin);
    const std::string id = std::to_string(north1.id);
    const std::string api_path = "/api/organization/groups/" + id + "/";
    const std::string edit = "/organization/groups/" + id + "/edit/";
    // Reads the row afresh at each call and turns an empty switch into JSON null. This keeps three
    // states apart, true, false and empty, where a plain conversion to bool would merge the last
    // two.
    auto stored = [&] {
        auto g = fdb::objects<EnterpriseGroup>().get("id", Value(north1.id));
        return nlohmann::json{
            {"autoSyncManaged",
             g.autoSyncManaged ? nlohmann::json(*g.autoSyncManaged) : nlohmann::json()},
            {"managedOnly", g.managedOnly ? nlohmann::json(*g.managedOnly) : nlohmann::json()}};
    };
    auto shown = nlohmann::json::parse(admin.get(api_path).body);
    // The key is tested before its value because reading a missing key of a non-const JSON object
    // inserts it as null. Without contains() first, an answer that lacks the switch would pass as
    // an empty one.
    EXPECT_TRUE(shown.contains("autoSyncManaged") && shown["autoSyncManaged"].is_null()) << shown;
    EXPECT_TRUE(shown.contains("managedOnly") && shown["managedOnly"].is_null()) << shown;

    // A browser posts all fields of a form, so each page case sends the whole set and varies just
    // the two switches. An empty text stands for the empty choice, in contrast to the API, where
    // JSON null does that.
    auto page_fields = [&](const std::string& auto_sync, const std::string& managed_only) {
        return std::vector<std::pair<std::string, std::string>>{
            {"name", "north-1"},           {"maxServerConfigs", "5"},
            {"maxRecurringConfigs", "5"},  {"maxAutoConfigs", "5"},
            {"eventRetentionInDays", "7"}, {"autoSyncManaged", auto_sync},
            {"managedOnly", managed_only}};
    };
    // The requests are stored as functions, so each one is sent when the loop reaches it and not
    // while the table is built. The cases form a chain: "after" is the state left by all steps so
    // far, and moving or removing a case changes what the later ones must expect.
    struct Case {
        const char* what;
        std::function<ht::ClientResponse()> send;
        int status;
        nlohmann::json after;  // the stored switches
    };
    const std::vector<Case> cases{
        {"the API sets one switch",
         [&] {
             return admin.request("PATCH", api_path, R"({"autoSyncManaged": true})",
                                  "application/json", {{"x-csrftoken", token}});
         },
         200,
         {{"autoSyncManaged", true}, {"managedOnly", nullptr}}},
        {"the API sets the other and empties the first",
         [&] {
             // Sets one switch to null and the other to false in one request. The stored row must
             // then hold null and false, which proves that "no" is kept as a value of its own and
             // not treated as empty.
             return admin.request("PATCH", api_path,
                                  R"({"autoSyncManaged": null, "managedOnly": false})",
                                  "application/json", {{"x-csrftoken", token}});
         },
         200,
         {{"autoSyncManaged", nullptr}, {"managedOnly", false}}},
        {"the API refuses a value that is no switch",
         [&] {
             // After a refusal the expected state equals that of the case before. Page and API
             // differ in the status for such input: the API answers 400, the page 200 with the
             // form shown again.
             return admin.request("PATCH", api_path, R"({"managedOnly": "sometimes"})",
                                  "application/json", {{"x-csrftoken", token}});
         },
         400,
         {{"autoSyncManaged", nullptr}, {"managedOnly", false}}},
        {"the page sets both",
         [&] { return post(admin, edit, edit, page_fields("True", "True")); },
         302,
         {{"autoSyncManaged", true}, {"managedOnly", true}}},
        {"the page empties one, keeps the other",
         [&] { return post(admin, edit, edit, page_fields("", "True")); },
         302,
         {{"autoSyncManaged", nullptr}, {"managedOnly", true}}},
        {"the page refuses a value that is no choice",
         [&] { return post(admin, edit, edit, page_fields("often", "True")); },
         200,
         {{"autoSyncManaged", nullptr}, {"managedOnly", true}}},
    };
    for (const auto& k : cases) {
        auto r = k.send();
        EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body.substr(0, 400);
        EXPECT_EQ(stored(), k.after) << k.what;
    }
    // The edit page offers each switch with its empty choice and says what it does.
    const std::string page = admin.get(edit).body;
    // The search text runs from the select element straight into its first option, so the empty
    // choice must exist and also come first in the list.
    for (const char* field : {"autoSyncManaged", "managedOnly"}) {
        EXPECT_THAT(page, HasSubstr(std::string("id=\"id_") + field + "\" name=\"" + field +
                                    "\"><option value=\"\""))
            << field;
    }
    EXPECT_THAT(page, HasSubstr("Automatically synchronise managed users"));
    EXPECT_THAT(page, HasSubstr("Empty: as the parent group."));
    EXPECT_THAT(admin.get("/organization/groups/" + id + "/").body,
                HasSubstr("Managed users only"));

    // A user who may not change the group changes neither switch, by either road.
    auto other = client();
    ASSERT_EQ(login(other, "plain").status, 302);
    const std::string other_token = csrf(other);
    EXPECT_EQ(other
                  .request("PATCH", api_path, R"({"managedOnly": false})", "application/json",
                           {{"x-csrftoken", other_token}})
                  .status,
              403);
    EXPECT_EQ(other.get(edit).status, 403);
    // Neither attempt of the plain user changed anything, so this is still the state after the
    // last case. The extra parentheses are needed because the macro would otherwise split its
    // arguments at the commas inside the braces.
    EXPECT_EQ(stored(), (nlohmann::json{{"autoSyncManaged", nullptr}, {"managedOnly", true}}));
}

TEST_F(OrgWebTest, LockoutForcedChangeAndUndo) {
    auto c = client();
    // Three wrong passwords reach the limit set in SetUp. The next attempt uses the right one and
    // must still fail, since otherwise the lock would tell a guesser which password was correct.
    for (int i = 0; i < 3; ++i) login(c, "plain", "wrong");
    auto r = login(c, "plain");  // the right password, but locked: the login page again
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body,
                HasSubstr("Account locked: too many login failures. Please try again later."));
    EXPECT_EQ(c.get("/organization/groups/").status, 302);

    // The lock holds the name from this address, not the address for every name.
    auto other = client();
    EXPECT_EQ(login(other, "nadmin").header("location"), "/");
    // Moves the recorded attempts two hours into the past instead of waiting for the lock to run
    // out. The login of plain further down needs this; with fresh attempts it would still be
    // refused.
    fdb::objects<AccessAttempt>().update(
        {{"attempt_time", Value(fdb::now() - std::chrono::hours(2))}});

    // Forced password change: every page leads to the change form until the password changed.
    auto admin = client();
    // The flag is set in the table and not through a page, so that nadmin's next login is the
    // first to meet it. The login itself still succeeds; it is the following request for a page
    // that is sent to the change form.
    fdb::objects<EnterpriseUser>()
        .filter("id", Value(north_admin.id))
        .update({{"force_password_change", Value(true)}});
    ASSERT_EQ(login(admin, "nadmin").status, 302);
    // The same user in another browser, and another user: only the first loses its session.
    auto elsewhere = client(), other_user = client();
    // This session must exist before the password is changed. Afterwards the browser that made the
    // change goes on working, this one is sent to the login page, and the session of plain is left
    // alone.
    ASSERT_EQ(login(elsewhere, "nadmin").status, 302);
    ASSERT_EQ(login(other_user, "plain").status, 302);
    auto g = admin.get("/organization/groups/");
    EXPECT_EQ(g.status, 302);
    EXPECT_EQ(g.header("location"), "/accounts/password_change/");
    // The two new passwords agree, so the refusal can come only from the password rules. The flag
    // must survive this attempt; the valid change after it is what opens the group pages again.
    r = post(admin, "/accounts/password_change/", "/accounts/password_change/",
             {{"old_password", kPassword}, {"new_password1", "weak"}, {"new_password2", "weak"}});
    EXPECT_THAT(r.body, HasSubstr("too short"));
    r = post(admin, "/accounts/password_change/", "/accounts/password_change/",
             {{"old_password", kPassword},
              {"new_password1", "Changed#Pass2"},
              {"new_password2", "Changed#Pass2"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(admin.get("/organization/groups/").status, 200);
    auto ended = elsewhere.get("/organization/groups/");
    EXPECT_EQ(ended.status, 302);
    EXPECT_THAT(ended.header("location"), HasSubstr("/accounts/login/"));
    EXPECT_EQ(other_user.get("/organization/groups/").status, 200);

    // Remove (soft) and undo, each confirmed by a POST.
    const std::string del = "/organization/users/" + std::to_string(plain.id) + "/delete/";
    EXPECT_EQ(admin.get(del).status, 200);  // the confirmation page changes nothing
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).removalDate);
    // Removal sets a date and keeps the row, which is why the user can still be read by id, shows
    // up in the list of removed users and comes back when undo clears the date.
    post(admin, del, del, {});
    EXPECT_TRUE(fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).removalDate);
    EXPECT_THAT(admin.get("/organization/users/?removed=1").body, HasSubstr(">plain<"));
    const std::string undo = "/organization/users/" + std::to_string(plain.id) + "/undo/";
    post(admin, undo, undo, {});
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).removalDate);
}

// The role list names each role's group, on the page and in its CSV file, and offers edit and
// remove links to administrators on the roles that may be edited at all (not the predefined
// ones); a plain user gets none.
TEST_F(OrgWebTest, RoleListShowsGroupsAndLinksForAdministrators) {
    user("root", ROOT_GROUP_ID, true);
    auto north1_role = role("north-1 ops", north1.id);
    auto south_role = role("south ops", south.id);
    const std::int64_t predefined = 1;
    struct Case {
        const char* who;
        std::set<std::int64_t> linked;
    };
    // The three viewers cover the three outcomes: root gets links for both new roles, nadmin just
    // for the one in his part, plain for none. The predefined role is in no set, so even root must
    // not be offered links for it.
    for (const auto& k : {Case{"root", {north1_role.id, south_role.id}},
                          Case{"nadmin", {north1_role.id}}, Case{"plain", {}}}) {
        auto c = client();
        ASSERT_EQ(login(c, k.who).status, 302) << k.who;
        auto page = c.get("/organization/roles/");
        ASSERT_EQ(page.status, 200) << k.who;
        for (auto id : {predefined, north1_role.id, south_role.id}) {
            const std::string at = "/organization/roles/" + std::to_string(id);
            const bool linked = k.linked.count(id) == 1;
            // Compares two yes-or-no values, so the test fails for a link that is missing and for
            // one that should not be there. The link title is part of the search, which ties the
            // match to the edit link of this one role.
            EXPECT_EQ(page.body.find(at + "/edit/\" title=\"Edit user role\"") != std::string::npos,
                      linked)
                << k.who << " " << id;
            EXPECT_EQ(
                page.body.find(at + "/delete/\" title=\"Delete User Role\"") != std::string::npos,
                linked)
                << k.who << " " << id;
        }
        EXPECT_THAT(page.body, HasSubstr(">north-1<")) << k.who;
    }
    auto c = client();
    ASSERT_EQ(login(c, "root").status, 302);
    auto csv = c.get("/organization/roles/?export=roles");
    ASSERT_EQ(csv.status, 200);
    // Reads the first line of the file up to its CRLF. The actions column stays in the header,
    // while the rows below have nothing after their last comma, because the links of the page are
    // not written out.
    EXPECT_EQ(csv.body.substr(0, csv.body.find("\r\n")), "Name,group name,actions");
    // The links are no text of the file.
    EXPECT_THAT(csv.body, HasSubstr("\r\nnorth-1 ops,north-1,\r\n"));
    EXPECT_THAT(csv.body, HasSubstr("\r\nsouth ops,south,\r\n"));
    EXPECT_THAT(csv.body, HasSubstr("\r\nFull Admin,Enterprise,\r\n"));
}

// Follows one role through its life: refused input, creation, display, a removal blocked by use,
// removal and undo. Along the way it separates 403, for a role that is visible but may not be
// edited, from 404, for a role of a foreign group.
TEST_F(OrgWebTest, RolesAreChangedOnlyWhereTheAdminMay) {
    UserRole south_role;
    south_role.name = "south ops";
    south_role.group_id = south.id;
    fdb::save(south_role);
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string add = "/organization/roles/add/";
    auto r = post(c, add, add, {{"name", "night shift"}, {"group", std::to_string(south.id)}});
    EXPECT_THAT(r.body, HasSubstr("Select a group from your part of the tree."));
    // A role name longer than its field is refused beside the field, never stored cut short.
    r = post(c, add, add, {{"name", std::string(129, 'r')}, {"group", std::to_string(north.id)}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_THAT(r.body, HasSubstr("Ensure this value has at most 128 characters (it has 129)."));
    // Searches by the beginning of the name, as a lookup of all 129 letters would miss a row that
    // had been stored with only 128 of them.
    EXPECT_FALSE(fdb::objects<UserRole>().filter("name__startswith", Value("rrrr")).exists());
    r = post(c, add, add,
             {{"name", "night shift"},
              {"group", std::to_string(north.id)},
              {"Live", "on"},
              {"Ptz", "on"},
              {"ptzPriority", "7"}});
    ASSERT_EQ(r.status, 302) << r.body;
    auto made = fdb::objects<UserRole>().get("name", Value("night shift"));
    // Search was not sent, as a browser leaves out an unset checkbox. It must be stored as off, so
    // the form may not treat a missing box as "unchanged" or as an error.
    EXPECT_TRUE(made.Live && made.Ptz && !made.Search);
    EXPECT_EQ(made.ptzPriority, 7);
    // The detail page lists the privileges that are on, by kind; the edit form has their labels.
    auto shown = c.get("/organization/roles/" + std::to_string(made.id) + "/").body;
    // Each text spans a heading and its complete list up to the closing tag, so an extra privilege
    // in a group fails the test as much as a missing one. Groups with nothing switched on have to
    // say "None".
    for (auto text :
         {"<h3 class=\"card-title\">Viewing</h3>\n<ul><li>Allow Ptz</li></ul>",
          "<h3 class=\"card-title\">Searching</h3>\n<ul><li>None</li></ul>",
          "<h3 class=\"card-title\">Configuration</h3>\n<ul><li>None</li></ul>",
          "<h3 class=\"card-title\">General</h3>\n<ul><li>Allow Live Viewing</li></ul>"})
        EXPECT_THAT(shown, HasSubstr(text));
    EXPECT_THAT(c.get("/organization/roles/" + std::to_string(made.id) + "/edit/").body,
                HasSubstr("Allow Ptz"));

    EXPECT_EQ(c.get("/organization/roles/1/edit/").status, 403);  // predefined
    EXPECT_EQ(c.get("/organization/roles/" + std::to_string(south_role.id) + "/edit/").status, 404);
    // In use: no removal. Unused: removed, then restored.
    Membership m{.user_id = plain.id, .group_id = north1.id, .userRole_id = made.id};
    // While this grant exists, even the confirmation page answers 403. Once it is taken away, the
    // same address accepts the removal, so the refusal depended on the use of the role and not on
    // the user's rights.
    fdb::save(m);
    const std::string del = "/organization/roles/" + std::to_string(made.id) + "/delete/";
    EXPECT_EQ(c.get(del).status, 403);
    fdb::remove(m);
    post(c, del, del, {});
    EXPECT_TRUE(fdb::objects<UserRole>().get("id", Value(made.id)).removalDate);
    EXPECT_THAT(c.get("/organization/roles/?removed=1").body, HasSubstr("night shift"));
    const std::string undo = "/organization/roles/" + std::to_string(made.id) + "/undo/";
    post(c, undo, undo, {});
    EXPECT_FALSE(fdb::objects<UserRole>().get("id", Value(made.id)).removalDate);
}

// Checks both sides of a failure. The caller gets a reference and no detail of the statement,
// while the log holds the same reference together with the cause, but with the bound values
// masked. The reference is therefore the only link between an answer and its log entry.
TEST_F(OrgWebTest, FailuresAnswerWithAReferenceAndLogNoSecrets) {
    // Everything the service logs goes to this file too.
    const auto log_file = dir_.path() / "service.log";
    logger_->sinks().push_back(
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), true));
    // At debug level the log is at its most talkative for this test, so the search for the hash
    // and the salt covers messages that a higher level would drop.
    logger_->set_level(spdlog::level::debug);
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string token = csrf(c);
    const std::string users = "/api/organization/users/";

    // A taken user name is the caller's mistake, named by its field.
    auto dup = c.request("POST", users,
                         R"({"username": "plain", "group": )" + std::to_string(north1.id) + "}",
                         "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(dup.status, 400) << dup.body;
    EXPECT_THAT(nlohmann::json::parse(dup.body)["username"][0].get<std::string>(),
                HasSubstr("already exists"));

    // A failing statement (every update of the user table refused) answers 500 with a
    // reference only; the statement lists the stored hash among its bound values.
    const std::string table = EnterpriseUser::meta().table;
    // The trigger aborts each update of the user table inside the database, which gives a real
    // engine failure with a known text. Reading and logging in as before are not its target; the
    // two edits below run into it.
    database_->execute("CREATE TRIGGER kn_fail BEFORE UPDATE ON " + table +
                       " BEGIN SELECT RAISE(ABORT, 'forced failure'); END");
    const std::string hash = fdb::objects<EnterpriseUser>().get("id", Value(plain.id)).password;
    ASSERT_EQ(hash.rfind("$argon2", 0), 0u);
    // Cuts the salt out of the stored hash, whose parts are divided by "$": first the last part is
    // dropped, then the text after the "$" before it is taken. For "$a$b$SALT$HASH" the cut leaves
    // "$a$b$SALT", and the piece after its last "$" is "SALT". Testing the salt separately catches
    // an answer or log that shows only a part of the hash.
    const std::string salt =
        hash.substr(0, hash.rfind('$')).substr(hash.rfind('$', hash.rfind('$') - 1) + 1);
    auto r = c.request("PATCH", users + std::to_string(plain.id) + "/", R"({"first_name": "Pat"})",
                       "application/json", {{"x-csrftoken", token}});
    EXPECT_EQ(r.status, 500);
    std::smatch m;
    const std::string detail = nlohmann::json::parse(r.body)["detail"];
    // The whole text must match, so nothing may stand before or after the reference. The match
    // refers into detail without copying it, so detail has to stay alive and unchanged until m[1]
    // is used for the log search at the end.
    ASSERT_TRUE(std::regex_match(detail, m,
                                 std::regex("Internal Server Error: reference ([0-9a-f]{12}) \\.")))
        << r.body;
    for (const std::string& secret : {hash, salt, std::string("UPDATE"), table})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    // The page answer is the same kind.
    auto page = post(c, "/organization/users/" + std::to_string(plain.id) + "/edit/",
                     "/organization/users/" + std::to_string(plain.id) + "/edit/",
                     {{"username", "plain"}, {"group", std::to_string(north1.id)}});
    EXPECT_EQ(page.status, 500);
    EXPECT_THAT(page.body, HasSubstr("Please try again, or contact the System Administrator."));
    EXPECT_THAT(page.body, HasSubstr("Reference: "));
    EXPECT_EQ(page.body.find(hash), std::string::npos);
    database_->execute("DROP TRIGGER kn_fail");

    // The file sink writes through a buffer. Without the flush the last messages might not be in
    // the file yet, and the searches for the reference and the cause could fail, while those for
    // secrets would pass without meaning anything.
    logger_->flush();
    std::ifstream in(log_file);
    std::stringstream logged;
    logged << in.rdbuf();
    const std::string log = logged.str();
    EXPECT_THAT(log, HasSubstr("reference " + m[1].str()));
    EXPECT_THAT(log, HasSubstr("forced failure"));
    EXPECT_THAT(log, HasSubstr("=***"));
    for (const std::string& secret : {hash, salt})
        EXPECT_EQ(log.find(secret), std::string::npos) << "the log holds " << secret;
}

TEST_F(OrgWebTest, PasswordSetByAnAdministratorEndsTheUsersSessions) {
    // Uses a page that needs a session as the probe: 200 means that the session still counts,
    // while a redirect to the login means that it has ended. The probe changes nothing, so it can
    // be repeated between the steps.
    auto logged_in = [](ht::Client& c) {
        return c.get("/accounts/password_change/").status == 200;
    };
    // Four browsers: two sessions of the user whose password will change, one of the administrator
    // who changes it and one of a person not involved. The last two show that the sessions are
    // ended by user and not all at once.
    auto first = client(), second = client(), admin = client(), bystander = client();
    ASSERT_EQ(login(first, "plain").status, 302);
    ASSERT_EQ(login(second, "plain").status, 302);
    ASSERT_EQ(login(bystander, "suser").status, 302);
    ASSERT_EQ(login(admin, "nadmin").status, 302);
    const std::string edit = "/organization/users/" + std::to_string(plain.id) + "/edit/";
    const std::string group = std::to_string(north1.id);

    // An edit that leaves the password alone leaves the sessions alone.
    auto r =
        post(admin, edit, edit, {{"username", "plain"}, {"first_name", "Pat"}, {"group", group}});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_TRUE(logged_in(first));
    EXPECT_TRUE(logged_in(second));
    // ... and the password: the page's empty password field is no new (empty) password.
    auto third = client();
    EXPECT_EQ(login(third, "plain").status, 302);

    // A new password: every session of the user ends, nobody else's.
    r = post(admin, edit, edit,
             {{"username", "plain"}, {"group", group}, {"password", "Fresh#Pass9"}});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_FALSE(logged_in(first));
    EXPECT_FALSE(logged_in(second));
    EXPECT_TRUE(logged_in(bystander));
    EXPECT_TRUE(logged_in(admin));
    // The old password must fail and the new one work. Together with the ended sessions this shows
    // that the new hash was really stored, and not just that the sessions were dropped.
    EXPECT_EQ(login(first, "plain", kPassword).status, 200);
    EXPECT_EQ(login(first, "plain", "Fresh#Pass9").status, 302);

    // An administrator setting his own password keeps the session he set it from.
    auto elsewhere = client();
    ASSERT_EQ(login(elsewhere, "nadmin").status, 302);
    const std::string self = "/organization/users/" + std::to_string(north_admin.id) + "/edit/";
    // The administrator box has to be sent along: a missing checkbox counts as off, and an
    // administrator who takes away his own rights is refused, so the password would not be changed
    // at all.
    r = post(admin, self, self,
             {{"username", "nadmin"},
              {"group", std::to_string(north.id)},
              {"is_superuser", "on"},
              {"password", "Other#Pass8"}});
    ASSERT_EQ(r.status, 302) << r.body;
    EXPECT_TRUE(logged_in(admin));
    EXPECT_FALSE(logged_in(elsewhere));
}

// Input the records cannot hold answers 400 (or the form again) with the field's refusal, and
// nothing is stored.
TEST_F(OrgWebTest, OversizedNumbersTextsAndRepeatedGrantsAreRefused) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string token = csrf(c);
    const std::string id = std::to_string(north1.id);
    const std::string group_api = "/api/organization/groups/" + id + "/";
    const std::string group_edit = "/organization/groups/" + id + "/edit/";
    auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
        return c.request(method, path, body, "application/json", {{"X-CSRFToken", token}});
    };
    const std::string grant = "/organization/memberships/add/?user=" + std::to_string(plain.id);
    const std::string user_page = "/organization/users/" + std::to_string(plain.id) + "/";
    const std::string grant_json =
        R"({"user": )" + std::to_string(plain.id) + R"(, "group": )" + id + R"(, "userRole": 2})";
    // The first grant must succeed, because the two repeat cases at the end of the table test
    // against it. The final count of one shows that neither of them added a second row.
    ASSERT_EQ(api("POST", "/api/organization/memberships/", grant_json).status, 201);
    const std::string long_text(70000, 'x');
    struct Case {
        const char* what;
        std::function<ht::ClientResponse()> send;
        int status;
        std::string says;
    };
    // Page and API are tried with the same kinds of input, but report in different ways: the API
    // answers 400, the page 200 with its form. The wording differs as well for the number, since
    // 1e400 fails in the JSON parser as too large for a double, while the form sees text that is
    // not a whole number.
    const std::vector<Case> cases{
        {"10 MB description through the API",
         [&] {
             return api("PATCH", group_api,
                        R"({"description": ")" + std::string(10'000'000, 'x') + R"("})");
         },
         400, "Ensure this field has no more than 65535 characters."},
        {"over-long description on the page",
         [&] {
             return post(c, group_edit, group_edit,
                         {{"name", "north-1"},
                          {"parent", std::to_string(north.id)},
                          {"description", long_text}});
         },
         200, "Ensure this value has at most 65535 characters (it has 70000)."},
        {"1e400 in a number field through the API",
         [&] { return api("PATCH", group_api, R"({"maxAutoConfigs": 1e400})"); }, 400,
         "JSON parse error - number overflow parsing '1e400'"},
        {"1e400 in a number field on the page",
         [&] {
             return post(c, group_edit, group_edit,
                         {{"name", "north-1"},
                          {"parent", std::to_string(north.id)},
                          {"maxAutoConfigs", "1e400"}});
         },
         200, "Enter a whole number."},
        {"the same grant again through the API",
         [&] { return api("POST", "/api/organization/memberships/", grant_json); }, 400,
         "This user already has this role in this group."},
        {"the same grant again on the page",
         [&] {
             return post(c, user_page, grant, {{"userRole", "2"}, {"group", id}});
         },
         200, "This user already has this role in this group."},
    };
    for (const auto& k : cases) {
        auto r = k.send();
        // Only the first 300 characters go into a failure message. An answer that repeated the
        // description of ten million characters would otherwise flood the test output.
        EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body.substr(0, 300);
        EXPECT_THAT(r.body, HasSubstr(k.says)) << k.what;
    }
    auto stored = fdb::objects<EnterpriseGroup>().get("id", Value(north1.id));
    EXPECT_TRUE(stored.description.empty());
    // The value 5 is the one the group had from the start. A number that was too large must
    // neither replace it nor be stored as some nearest value that fits.
    EXPECT_EQ(stored.maxAutoConfigs, 5);
    EXPECT_EQ(plain.memberships().count(), 1);
    // Within the bound a description is stored.
    EXPECT_EQ(
        api("PATCH", group_api, R"({"description": ")" + std::string(65535, 'y') + R"("})").status,
        200);
}

TEST_F(OrgWebTest, IllFormedTextIsRefusedAndStoredBytesStillList) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string token = csrf(c);
    const std::string edit = "/organization/users/" + std::to_string(plain.id) + "/edit/";
    struct Case {
        const char* what;
        std::function<ht::ClientResponse()> send;
        const char* says;
    };
    // Covers each road by which text comes in: form, query and JSON. The query value ends after
    // two bytes of a three-byte UTF-8 sequence, so it is cut off and not merely wrong. The last
    // two JSON cases are well-formed text whose escapes turn into control characters only after
    // parsing, so a check of the raw body would miss them.
    const std::vector<Case> cases{
        {"form field with a stray byte",
         [&] {
             // The byte 0xff never occurs in valid UTF-8. The escape can be followed directly by
             // "t", as that is no hexadecimal digit and ends the escape.
             return post(c, edit, edit,
                         {{"username", "plain"},
                          {"first_name", "Pa\xfft"},
                          {"group", std::to_string(north1.id)}});
         },
         "is not valid UTF-8 text"},
        {"query parameter with a truncated sequence",
         [&] { return c.get("/organization/users/?q=%E2%82"); }, "is not valid UTF-8 text"},
        {"JSON body with a stray byte",
         [&] {
             return c.request("PATCH", "/api/organization/users/" + std::to_string(plain.id) + "/",
                              "{\"first_name\": \"Pa\xfft\"}", "application/json",
                              {{"x-csrftoken", token}});
         },
         "JSON parse error"},
        {"JSON body with an escaped NUL",
         [&] {
             // In a raw string the backslash stays as it is, so the body carries the six
             // characters of the escape and the JSON parser makes the NUL from them.
             return c.request("PATCH", "/api/organization/users/" + std::to_string(plain.id) + "/",
                              R"({"first_name": "Pa\u0000t"})", "application/json",
                              {{"x-csrftoken", token}});
         },
         "Control characters are not allowed."},
        {"JSON body with a line break in a one-line field",
         [&] {
             return c.request("PATCH", "/api/organization/users/" + std::to_string(plain.id) + "/",
                              R"({"last_name": "Two\nLines"})", "application/json",
                              {{"x-csrftoken", token}});
         },
         "Control characters are not allowed."},
    };
    for (const auto& k : cases) {
        auto r = k.send();
        EXPECT_EQ(r.status, 400) << k.what << ": " << r.body;
        EXPECT_THAT(r.body, HasSubstr(k.says)) << k.what;
    }
    auto stored = fdb::objects<EnterpriseUser>().get("id", Value(plain.id));
    // Both names are compared with the copy from SetUp. No part of a refused request may be
    // stored, not even the valid letters before the bad byte.
    EXPECT_EQ(stored.first_name, plain.first_name);
    EXPECT_EQ(stored.last_name, plain.last_name);

    // A byte stored before the checks (by hand, here) no longer fails the lists.
    database_->execute(
        "UPDATE " + EnterpriseUser::meta().table +
        " SET first_name = CAST(X'50FF74' AS TEXT) WHERE id = " + std::to_string(plain.id));
    auto list = c.get("/api/organization/users/");
    ASSERT_EQ(list.status, 200) << list.body;
    // The three bytes are the UTF-8 form of the replacement character, standing between the P and
    // the t that were stored. The list must remain valid JSON with a single bad byte replaced,
    // instead of failing for all the users in it.
    EXPECT_THAT(list.body, HasSubstr("P\xef\xbf\xbdt"));  // U+FFFD in its place
}

TEST_F(OrgWebTest, ForcedChangeRemovedUsersAndForeignMemberships) {
    // A plain user sees no removed users, even asking for them.
    fdb::objects<EnterpriseUser>()
        .filter("id", Value(south_user.id))
        .update({{"removalDate", Value(fdb::now())}});
    // This user lies in the group of plain, so the tree does not hide him. His absence from the
    // list that plain asks for is due to the missing administrator rights alone, as the same
    // request by nadmin shows.
    auto removed = user("gone", north1.id, false);
    fdb::objects<EnterpriseUser>()
        .filter("id", Value(removed.id))
        .update({{"removalDate", Value(fdb::now())}});
    auto p = client();
    ASSERT_EQ(login(p, "plain").status, 302);
    auto list = nlohmann::json::parse(p.get("/api/organization/users/?removed=1").body);
    for (auto& u : list["results"]) EXPECT_NE(u["username"], "gone");
    auto a = client();
    ASSERT_EQ(login(a, "nadmin").status, 302);
    EXPECT_THAT(a.get("/api/organization/users/?removed=1").body, HasSubstr("\"gone\""));

    // The group page names only members the viewer may see.
    auto role = fdb::objects<UserRole>().first();
    ASSERT_TRUE(role);
    // Both users get the same role in the same group, so the only difference between them is
    // whether nadmin may see them. The group page must then leave out suser although his grant is
    // for a visible group.
    for (auto uid : {plain.id, south_user.id}) {
        Membership m;
        m.user_id = uid;
        m.group_id = north1.id;
        m.userRole_id = role->id;
        fdb::save(m);
    }
    auto page = a.get("/organization/groups/" + std::to_string(north1.id) + "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_THAT(page.body, Not(HasSubstr("suser")));

    // A forced password change holds the API too, with a clear answer.
    fdb::objects<EnterpriseUser>()
        .filter("id", Value(plain.id))
        .update({{"force_password_change", Value(true)}});
    // The session of plain began before the flag was set, so the flag has to be looked at on each
    // request and not just at login. An API client gets a 403 with a reason here, where a page
    // would redirect to the form.
    auto r = p.get("/api/organization/users/");
    EXPECT_EQ(r.status, 403);
    EXPECT_THAT(r.body, HasSubstr("Your password must be changed before the API can be used."));
}

// Who sees and may change what, for every page, list page and viewset of the organization, on a
// four-level tree (Enterprise > north > north-1 > north-1-a, and south): the root
// administrator, the administrator of "north" and a plain user of "north-1".
// V: visible, read-only; C: visible and changeable; -: outside the user's part (404).
TEST_F(OrgWebTest, EachRoleSeesAndChangesItsPartOfTheTree) {
    auto deep = group("north-1-a", north1.id);
    auto root = user("root", ROOT_GROUP_ID, true);
    auto north1_role = role("north-1 ops", north1.id);
    auto south_role = role("south ops", south.id);
    Membership north1_grant{
        .user_id = plain.id, .group_id = north1.id, .userRole_id = north1_role.id};
    Membership south_grant{
        .user_id = south_user.id, .group_id = south.id, .userRole_id = south_role.id};
    fdb::save(north1_grant);
    fdb::save(south_grant);

    // One row stands for one record and is tested through the API and, except for memberships,
    // through its pages. A null patch marks the kinds that the test does not try to change through
    // the API.
    struct Row {
        const char* kind;  // page and API path below "organization/"
        std::string name;  // as the list page shows it
        std::int64_t id;
        const char* patch;  // an API change of the row (none: read-only viewset)
    };
    // The order of these rows is the key to the marks below: five groups, four users, two roles
    // and two grants make thirteen letters for each viewer. A new row needs a letter at the same
    // place in all three strings. The patches change only descriptions and first names, so the
    // names searched for later stay the same.
    const std::vector<Row> rows = {
        {"groups", "Enterprise", ROOT_GROUP_ID, R"({"description":"x"})"},
        {"groups", "north", north.id, R"({"description":"x"})"},
        {"groups", "north-1", north1.id, R"({"description":"x"})"},
        {"groups", "north-1-a", deep.id, R"({"description":"x"})"},
        {"groups", "south", south.id, R"({"description":"x"})"},
        {"users", "root", root.id, R"({"first_name":"x"})"},
        {"users", "nadmin", north_admin.id, R"({"first_name":"x"})"},
        {"users", "plain", plain.id, R"({"first_name":"x"})"},
        {"users", "suser", south_user.id, R"({"first_name":"x"})"},
        {"roles", "north-1 ops", north1_role.id, nullptr},
        {"roles", "south ops", south_role.id, nullptr},
        {"memberships", "", north1_grant.id, nullptr},
        {"memberships", "", south_grant.id, nullptr},
    };
    // One letter per row, in the order above.
    const std::vector<std::pair<const char*, std::string>> expected = {
        {"root",
         "CCCCC"
         "CCCC"
         "CC"
         "VV"},
        {"nadmin",
         "-VCC-"
         "-CC-"
         "C-"
         "V-"},
        {"plain",
         "--VV-"
         "--V-"
         "V-"
         "V-"},
    };
    for (const auto& [who, marks] : expected) {
        auto c = client();
        ASSERT_EQ(login(c, who).status, 302) << who;
        const std::string token = csrf(c);
        std::map<std::string, std::string> lists;
        // The list pages are fetched once for each viewer, before the rows are changed, and
        // searched again and again below. Memberships have no entry, as they are checked through
        // the API alone.
        for (const char* kind : {"groups", "users", "roles"})
            lists[kind] = c.get(std::string("/organization/") + kind + "/").body;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Row& row = rows[i];
            // at() throws when a string of marks is shorter than the table, so a forgotten letter
            // ends the test instead of reading past the end.
            const char mark = marks.at(i);
            const std::string at = std::string(who) + " on " + row.kind + " " + row.name + " (" +
                                   std::to_string(row.id) + ")";
            const std::string id = std::to_string(row.id);
            const std::string api = std::string("/api/organization/") + row.kind + "/" + id + "/";
            EXPECT_EQ(c.get(api).status, mark == '-' ? 404 : 200) << at;
            if (row.patch) {
                auto r = c.request("PATCH", api, row.patch, "application/json",
                                   {{"X-CSRFToken", token}});
                // A user without any right to write is refused before the row is looked up.
                const bool writer = std::string(who) != "plain";
                // For nadmin a foreign group gives 404, as the row is looked up and not found. For
                // plain the same row gives 403, since his missing right is noticed first. A row
                // marked V gives 403 to both, and only C lets the change through.
                EXPECT_EQ(r.status, mark == 'C'                ? 200
                                    : (mark == 'V' || !writer) ? 403
                                                               : 404)
                    << at << r.body;
            }
            if (std::string(row.kind) == "memberships") continue;
            const std::string page = std::string("/organization/") + row.kind + "/" + id + "/";
            EXPECT_EQ(c.get(page).status, mark == '-' ? 404 : 200) << at;
            // The edit page is decided by the mark alone: plain gets 404 for a foreign row here,
            // where his PATCH of the same row got 403. The page looks for the record before it
            // asks for the right to change it.
            EXPECT_EQ(c.get(page + "edit/").status, mark == 'C'   ? 200
                                                    : mark == 'V' ? 403
                                                                  : 404)
                << at;
            EXPECT_EQ(lists[row.kind].find(">" + row.name + "<") != std::string::npos, mark != '-')
                << at;
        }
        // The API's lists hold exactly the visible rows.
        for (const char* kind : {"groups", "users", "roles", "memberships"}) {
            // Goes through the whole table for each kind and compares in both directions, so a
            // visible row missing from the list fails as well as a foreign row that appears in it.
            // Predefined roles may be listed too; they are not in the table and are not checked.
            auto listed =
                nlohmann::json::parse(c.get(std::string("/api/organization/") + kind + "/").body);
            std::set<std::int64_t> ids;
            for (const auto& item : listed["results"]) ids.insert(item["id"].get<std::int64_t>());
            for (std::size_t i = 0; i < rows.size(); ++i) {
                if (std::string(rows[i].kind) != kind) continue;
                EXPECT_EQ(ids.count(rows[i].id) == 1, marks.at(i) != '-')
                    << who << " lists " << kind << " " << rows[i].id;
            }
        }
    }
}

// The pages and the API follow one statement of each record rule: the same refusal comes back
// with the same text from both, and nothing is changed.
TEST_F(OrgWebTest, PageAndApiRefuseWithTheSameRuleText) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string token = csrf(c);
    auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
        return c.request(method, "/api/organization/" + path, body, "application/json",
                         {{"x-csrftoken", token}});
    };
    const std::string self = std::to_string(north_admin.id), n1 = std::to_string(north1.id);
    const std::string south_id = std::to_string(south.id), plain_id = std::to_string(plain.id);
    // Pairs one forbidden action on the page with the same action through the API. The status
    // codes may differ between the two, but the text may not. The key names the place of the text
    // in the JSON answer: a field, "non_field_errors" or "detail".
    struct Case {
        const char* what;
        std::function<ht::ClientResponse()> page, call;
        int page_status, api_status;
        const char* key;  // where the API answer holds the text
        std::string text;
    };
    const std::vector<Case> cases{
        {"user name taken",
         [&] {
             return post(c, "/organization/users/add/", "/organization/users/add/",
                         {{"username", "plain"}, {"group", n1}, {"password", "Fresh#Pass9"}});
         },
         [&] { return api("POST", "users/", R"({"username": "plain", "group": )" + n1 + "}"); },
         200, 400, "username", "A user with that username already exists."},
        {"user name taken in another case",
         [&] {
             // Page and API use different spellings of a name that is taken in small letters. Both
             // must be refused, so the comparison of user names may not depend on case.
             return post(c, "/organization/users/add/", "/organization/users/add/",
                         {{"username", "PLAIN"}, {"group", n1}, {"password", "Fresh#Pass9"}});
         },
         [&] { return api("POST", "users/", R"({"username": "Plain", "group": )" + n1 + "}"); },
         200, 400, "username", "A user with that username already exists."},
        {"renamed to another user's name in another case",
         [&] {
             const std::string edit = "/organization/users/" + plain_id + "/edit/";
             return post(c, edit, edit, {{"username", "NADMIN"}, {"group", n1}});
         },
         [&] { return api("PATCH", "users/" + plain_id + "/", R"({"username": "nAdmin"})"); }, 200,
         400, "username", "A user with that username already exists."},
        {"own administrator rights",
         [&] {
             // The form leaves out the administrator box, which is how a browser sends an unset
             // one. This is the page's counterpart of "is_superuser": false in the API call.
             const std::string edit = "/organization/users/" + self + "/edit/";
             return post(c, edit, edit,
                         {{"username", "nadmin"}, {"group", std::to_string(north.id)}});
         },
         [&] { return api("PATCH", "users/" + self + "/", R"({"is_superuser": false})"); }, 200,
         400, "non_field_errors",
         "You cannot remove your own administrator rights or move yourself."},
        {"removing oneself",
         [&] {
             const std::string del = "/organization/users/" + self + "/delete/";
             return post(c, del, del, {});
         },
         [&] { return api("DELETE", "users/" + self + "/", ""); }, 403, 403, "detail",
         "You cannot remove yourself."},
        {"changing one's own group",
         [&] { return c.get("/organization/groups/" + std::to_string(north.id) + "/edit/"); },
         [&] {
             return api("PATCH", "groups/" + std::to_string(north.id) + "/",
                        R"({"description": "mine"})");
         },
         403, 403, "detail", kNoRight},
        {"removing a group that has users",
         [&] {
             const std::string del = "/organization/groups/" + n1 + "/delete/";
             auto r = post(c, del, del, {});
             // The page reports this refusal by a redirect and a message on the next page, so the
             // redirect is followed before the text is searched. That is why the case expects 200
             // from the page, while the API answers 409.
             return r.status == 302 ? c.get(r.header("location")) : r;
         },
         [&] { return api("DELETE", "groups/" + n1 + "/", ""); }, 200, 409, "detail",
         "The group \"north-1\" still has users in it or below it. Move or remove them first."},
        // Keys to records outside the administrator's part of the tree, refused by the field.
        {"user in a group outside the tree",
         [&] {
             return post(
                 c, "/organization/users/add/", "/organization/users/add/",
                 {{"username", "newbie"}, {"group", south_id}, {"password", "Fresh#Pass9"}});
         },
         [&] {
             return api("POST", "users/", R"({"username": "newbie", "group": )" + south_id + "}");
         },
         200, 400, "group", kOutsideGroup},
        {"grant in a group outside the tree",
         [&] {
             return post(c, "/organization/users/" + plain_id + "/",
                         "/organization/memberships/add/?user=" + plain_id,
                         {{"userRole", "2"}, {"group", south_id}});
         },
         [&] {
             return api(
                 "POST", "memberships/",
                 R"({"userRole": 2, "user": )" + plain_id + R"(, "group": )" + south_id + "}");
         },
         200, 400, "group", kOutsideGroup},
        {"new group below a group outside the tree",
         [&] {
             return post(c, "/organization/groups/add/", "/organization/groups/add/",
                         {{"name", "sneaky"}, {"parent", south_id}});
         },
         [&] {
             return api("POST", "groups/", R"({"name": "sneaky", "parent": )" + south_id + "}");
         },
         200, 400, "parent", kOutsideParent},
    };
    for (const auto& k : cases) {
        auto page = k.page();
        EXPECT_EQ(page.status, k.page_status) << k.what << ": " << page.body;
        std::string shown = k.text;
        // Turns the quotes of the expected text into the form the page shows. The replacement
        // holds no quote itself, so the search, which goes on from the same position, finds the
        // next one and the loop ends. The API answer is compared with the unchanged text.
        for (std::size_t at = 0; (at = shown.find('"', at)) != std::string::npos;)
            shown.replace(at, 1, "&quot;");
        EXPECT_THAT(page.body, HasSubstr(shown)) << k.what;
        auto r = k.call();
        EXPECT_EQ(r.status, k.api_status) << k.what << ": " << r.body;
        auto body = nlohmann::json::parse(r.body);
        const auto& said = body[k.key];
        // Field errors come as a list of texts, of which the first is compared, while "detail" is
        // a single text. If the key is missing, the lookup gives null, which equals no text, so
        // the case fails with the body in its message.
        EXPECT_EQ(said.is_array() ? said[0] : said, k.text) << k.what << ": " << r.body;
    }
    auto me = fdb::objects<EnterpriseUser>().get("id", Value(north_admin.id));
    EXPECT_TRUE(me.is_superuser);
    EXPECT_FALSE(me.removalDate);
    EXPECT_TRUE(fdb::objects<EnterpriseGroup>().filter("id", Value(north1.id)).exists());
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username", Value("plain")).count(), 1);
    // The search without regard to case catches a second "PLAIN" or "Plain", which the exact count
    // above would not see. The same check for nadmin covers the refused renaming.
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username__iexact", Value("plain")).count(), 1);
    EXPECT_EQ(fdb::objects<EnterpriseUser>().filter("username__iexact", Value("nadmin")).count(),
              1);
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().filter("username", Value("newbie")).exists());
    EXPECT_FALSE(fdb::objects<EnterpriseGroup>().filter("name", Value("sneaky")).exists());
    EXPECT_FALSE(plain.memberships().exists());

    // Role names clash only among the group's live roles.
    const std::string add = "/organization/roles/add/";
    ASSERT_EQ(post(c, add, add, {{"name", "ops"}, {"group", n1}}).status, 302);
    auto again = post(c, add, add, {{"name", "ops"}, {"group", n1}});
    EXPECT_THAT(again.body, HasSubstr("A role with this name exists in this group already."));
    // The name that was just refused in north-1 is accepted in north, so a role name has to be
    // unique within its group only and not in the tree.
    ASSERT_EQ(post(c, add, add, {{"name", "ops"}, {"group", std::to_string(north.id)}}).status,
              302);
    auto ops = fdb::objects<UserRole>().filter("group", Value(north1.id)).get("name", Value("ops"));
    // With the first "ops" removed, its name is free and the same post that was refused above
    // succeeds. The order matters: the refusal has to come first to show that the removal made the
    // difference.
    fdb::remove(ops);
    EXPECT_EQ(post(c, add, add, {{"name", "ops"}, {"group", n1}}).status, 302);
}

TEST_F(OrgWebTest, TheUsersApiRefusesAPasswordItWouldNotSet) {
    auto c = client();
    ASSERT_EQ(login(c, "nadmin").status, 302);
    const std::string token = csrf(c);
    auto api = [&](const std::string& method, const std::string& path, const std::string& body) {
        return c.request(method, "/api/organization/" + path, body, "application/json",
                         {{"x-csrftoken", token}});
    };
    const std::string one = "users/" + std::to_string(plain.id) + "/";
    const std::string n1 = std::to_string(north1.id);
    // The bodies cover a password alone, one beside a valid change, an empty one and a full
    // replacement by PUT. All must be refused as a whole: silently skipping the password would let
    // the caller believe that it had been changed.
    const std::pair<std::string, std::string> refused[] = {
        {"PATCH", R"({"password": "Other#Pass7"})"},
        {"PATCH", R"({"password": "Other#Pass7", "first_name": "Pat"})"},
        {"PATCH", R"({"password": ""})"},
        {"PUT", R"({"username": "plain", "group": )" + n1 + R"(, "password": "Other#Pass7"})"},
    };
    for (const auto& [method, body] : refused) {
        auto r = api(method, one, body);
        ASSERT_EQ(r.status, 400) << method << " " << body << ": " << r.body;
        auto said = nlohmann::json::parse(r.body);
        ASSERT_TRUE(said.contains("password")) << r.body;
        EXPECT_EQ(said["password"][0],
                  "Passwords cannot be set through this API; use the user's password page.");
    }
    auto r = api("POST", "users/",
                 R"({"username": "newcomer", "group": )" + n1 + R"(, "password": "Other#Pass7"})");
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_TRUE(nlohmann::json::parse(r.body).contains("password")) << r.body;
    EXPECT_FALSE(fdb::objects<EnterpriseUser>().filter("username", Value("newcomer")).exists());

    // Nothing of a refused body was stored: the old password still signs in.
    const auto stored = fdb::objects<EnterpriseUser>().get("id", Value(plain.id));
    // Compares the stored hash with the one from SetUp. The first name must be empty too, as the
    // second body carried a valid one that may not be stored when its password is refused.
    EXPECT_EQ(stored.password, plain.password);
    EXPECT_TRUE(stored.first_name.empty());
    auto other = client();
    EXPECT_EQ(login(other, "plain").status, 302);
    // Without the password the same edits go through.
    EXPECT_EQ(api("PATCH", one, R"({"first_name": "Pat"})").status, 200);
    // The same new user as above, now without a password, is accepted. This shows that the earlier
    // 400 was caused by the password and not by the name or the group.
    EXPECT_EQ(api("POST", "users/", R"({"username": "newcomer", "group": )" + n1 + "}").status,
              201);
}

// The link works without a login: the client has no session, and the token in the address alone
// says whose password is set. It is used up by a successful change and not by a refused one, which
// the test shows by sending two refused attempts through the same link first.
TEST_F(OrgWebTest, PasswordChangeLinkSetsANewPasswordOnce) {
    auto c = client();
    auto bad = c.get("/accounts/password_change/not-a-token/");
    EXPECT_EQ(bad.status, 404);
    EXPECT_THAT(bad.body, HasSubstr("This password change link is invalid or has expired."));

    const std::string link =
        "/accounts/password_change/" + create_password_change_token(plain) + "/";
    // Each refusal is shown beside its field, and the link stays usable.
    auto r =
        post(c, link, link, {{"new_password1", "Other#Pass22"}, {"new_password2", "Other#Pass23"}});
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(
        r.body,
        HasSubstr("id=\"id_new_password2_error\">The two password fields didn&#x27;t match."));
    // The two entries agree this time, so the refusal must appear at the first field, where the
    // rules for the password itself are reported, and not at the second, which reports a
    // difference between the two.
    r = post(c, link, link, {{"new_password1", "weak"}, {"new_password2", "weak"}});
    EXPECT_THAT(r.body, HasSubstr("id=\"id_new_password1_error\">"));
    r = post(c, link, link, {{"new_password1", "Other#Pass22"}, {"new_password2", "Other#Pass22"}});
    EXPECT_EQ(r.status, 302) << r.body;
    EXPECT_EQ(r.header("location"), "/accounts/login/");
    // After the change the same address answers like the invented token at the top of the test.
    // Success leads to the login page, so the link sets a password but does not log the user in;
    // that takes the new password.
    EXPECT_EQ(c.get(link).status, 404) << "a spent link";
    EXPECT_EQ(login(c, "plain", "Other#Pass22").status, 302);
}

}  // namespace
}  // namespace kestrane::organization
