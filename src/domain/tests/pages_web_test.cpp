// The directory pages through a running web service: the record's add page taking over a
// removed row, the edit page's new password and restarted synchronisation, removal refused while
// an association exists and its undo, the record actions, the directory group list and the
// group's page with its users and recorder notices, and the retry of those notices; each for a
// root administrator only, the bind password on no page.
#include <gmock/gmock.h>

#include <regex>

#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "domain/views.hpp"
#include "framework/http/request.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/user_records.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::domain::testing {
namespace {

namespace fdb = kestrane::framework::db;
namespace ht = kestrane::framework::http::testing;
namespace http = kestrane::framework::http;
using fdb::Value;
using nlohmann::json;
using organization::EnterpriseUser;
using ::testing::HasSubstr;
using ::testing::Not;

// Every account login_user() creates gets this password and client() types it in, so any user a
// test adds that way can sign in without more setup.
constexpr const char* kPassword = "Directory#Pass1";
// The pages are searched for this exact text, so it has to be a string that no template and no
// other test value contains; otherwise the checks that it is absent would fail for the wrong
// reason.
constexpr const char* kBindPassword = "Bind-Secret-77";

// Builds a urlencoded body, encoding names and values separately so that an "&" or "=" inside a
// value cannot split a field. {{"port", "389"}, {"security", "0"}} becomes "port=389&security=0".
// Order and duplicates are kept, and an empty list gives an empty string.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (auto& [k, v] : fields)
        out += (out.empty() ? "" : "&") + http::percent_encode(k) + "=" + http::percent_encode(v);
    return out;
}

// The settings shared by the add and edit forms, deliberately without a password field: the add
// page calls it "password" and the edit page "new_password", so each test appends its own. The add
// test also posts the list as it is to provoke the refusal.
std::vector<std::pair<std::string, std::string>> settings_form(const std::string& host) {
    return {{"hostname", host},
            {"username", "svc@example.test"},
            {"port", "389"},
            {"security", "0"},
            {"userSearchFilter", "(objectClass=person)"},
            {"usernameAttribute", "uid"},
            {"groupSearchFilter", "(objectClass=groupOfNames)"},
            {"userAttributeFirstName", "givenName"},
            {"userAttributeLastName", "sn"},
            {"userAttributeEmail", "mail"},
            {"schema", "ActiveDirectoryGroupType"},
            {"minutesBetweenQueries", "60"}};
}

// Runs a real web server inside the test process. Tests save rows directly through fdb, act over
// HTTP as a signed-in client and then read the rows again, so an assertion sees what was stored
// and not only what a page claims. Each test gets its own server, users and group; the three
// accounts differ so that a refusal can be traced to one missing right.
class DomainPagesTest : public server::testing::ServerDbTest {
  protected:
    // The migrations put into registry_ here are the ones build_schema() later runs, so a new
    // domain migration reaches these tests through add_migrations() without a change to the
    // fixture.
    void register_schema() override {
        register_models();
        add_migrations(registry_);
    }
    // The prefix keeps this schema's key apart from the base fixture's, since the tables built
    // here include the domain ones as well. The base key stays part of it, so whatever the base
    // distinguishes is still distinguished.
    std::string schema_key() override { return "domain pages " + ServerDbTest::schema_key(); }
    void build_schema() override {
        // The base tables come first because the domain tables build on them: associations point
        // at groups, memberships at users and conflicts at servers.
        ServerDbTest::build_schema();
        fdb::MigrationExecutor(*tdb_->db, registry_, ht::quiet_logger("domain-schema"))
            .migrate_all();
    }

    void SetUp() override {
        ServerDbTest::SetUp();
        // A skip in the base SetUp() only ends that function, so it has to be asked about here.
        // Returning early leaves web_ null, which is why TearDown() tests it before stopping the
        // server.
        if (IsSkipped()) return;
        branch.name = "branch";
        // The insert has to precede the accounts, because branch.id is read just below for the
        // branch administrator.
        organization::insert_group(branch, organization::ROOT_GROUP_ID);
        // Each of the other two accounts lacks exactly one thing that root has: badmin is a
        // superuser but outside the root group, plain is in the root group but no superuser. A
        // page that checked only one of the two conditions would let one of them in.
        root = login_user("root", organization::ROOT_GROUP_ID, true);
        branch_admin = login_user("badmin", branch.id, true);
        plain = login_user("plain", organization::ROOT_GROUP_ID, false);

        logger_ = ht::quiet_logger("domain-pages");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the operating system pick a free port, so parallel runs do not collide.
        // client() therefore asks the running server for the port instead of using a constant.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = "sqlite3://db=" + (dir_.path() / "web.sqlite3").string();
        web_ = std::make_unique<webserver::WebServer>(o, logger_);
        // Counts the database statements issued while the rest of the chain handles a request and
        // reports them in a header. The counter has to be created before next(r) and read after
        // it, or the handler's statements would be missed. The statement-count test depends on
        // this header.
        web_->app().use([](http::Request& r, const http::Next& next) {
            fdb::StatementCounter counter;
            http::Response out = next(r);
            out.set_header("X-Statements", std::to_string(counter.count()));
            return out;
        });
        // Repeated in TearDown(), so scope state registered by the apps of one test does not carry
        // over into the next test in the same process.
        framework::scope::reset_for_tests();
        apps_.add(zqKestrane::settings_app());
        apps_.add(organization::app());
        apps_.add(server::app());
        apps_.add(domain::app());
        // An aliasing pointer with an empty owner: it points at the authenticator inside web_ but
        // neither owns nor deletes it. The copies in api_ and the site do not keep the server
        // alive, so nothing may use them after TearDown() resets web_.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &web_->authenticator());
        api_.settings().authenticator = auth;
        framework::SiteContext site{web_->app(), auth, api_, logger_, web_->session_store()};
        // All apps are installed before start(), so the first request already finds every route
        // and the counting middleware in place.
        apps_.install_site(site);
        web_->start();
    }
    void TearDown() override {
        if (web_) web_->stop();
        web_.reset();
        framework::scope::reset_for_tests();
        ServerDbTest::TearDown();
    }
    // Returns the user after the save, so the caller holds the id. The password has to be set
    // before the save, since set_password() changes only the object in memory.
    EnterpriseUser login_user(const std::string& name, std::int64_t group, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kPassword);
        fdb::save(u);
        return u;
    }
    // Signs in as a browser would: the GET yields the CSRF token that the POST must send back, and
    // the client returned carries the session for later requests. A correct login answers 302. The
    // check is an EXPECT because ASSERT macros cannot be used in a function that returns a value.
    ht::Client client(const std::string& name) {
        ht::Client c("127.0.0.1", *web_->http_port());
        auto login = c.get("/accounts/login/");
        auto r =
            c.post("/accounts/login/", form({{"username", name},
                                             {"password", kPassword},
                                             {"csrfmiddlewaretoken", ht::csrf_field(login.body)}}));
        EXPECT_EQ(r.status, 302) << name;
        return c;
    }
    // Posts `fields` with the CSRF token of the page at `page`.
    ht::ClientResponse post(ht::Client& c, const std::string& page, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> fields = {},
                            const std::map<std::string, std::string>& headers = {}) {
        // `page` must be one this client can open and that contains a form, as the token comes
        // from there. Tests of refused users often pass the login page, so that the request
        // carries a token and is refused for the user's rights.
        auto p = c.get(page);
        // `fields` is a copy, so the token never reaches the caller's list. That lets a test post
        // the same list again, and lets the edit test change its last entry knowing it is still
        // the password.
        fields.emplace_back("csrfmiddlewaretoken", ht::csrf_field(p.body));
        return c.post(path, form(fields), "application/x-www-form-urlencoded", headers);
    }
    // Cuts out only the message list, so a text found elsewhere on the page cannot satisfy a
    // check. Without a list the result is empty. If the closing tag were missing, substr() would
    // clamp the length and return the rest of the page.
    std::string messages(ht::Client& c, const std::string& page = "/domaingroups/") {
        auto body = c.get(page).body;
        auto start = body.find("id=\"messages\"");
        if (start == std::string::npos) return "";
        return body.substr(start, body.find("</ul>", start) - start);
    }
    // Leaves the stored form of the password in d.password, which tests compare with the row after
    // an edit and search for in pages, while clearpassword() gives back the readable one.
    Domain domain(const std::string& host = "dc.example.test") {
        Domain d;
        d.hostname = host;
        d.username = "svc@example.test";
        d.set_clearpassword(kBindPassword);
        fdb::save(d);
        return d;
    }
    // The distinguished name is derived from the short one: "Staff" gives
    // "cn=Staff,ou=groups,dc=example,dc=test". The list test relies on this to tell whether that
    // column is shown.
    DomainGroup dgroup(const Domain& d, const std::string& name, bool deleted = false) {
        DomainGroup g;
        g.domain_id = d.id;
        g.distinguishedName = "cn=" + name + ",ou=groups,dc=example,dc=test";
        g.name = name;
        g.deleted = deleted;
        fdb::save(g);
        return g;
    }
    // The defaults describe an active association without role or administrator right. Calling it
    // twice for one directory group gives that group two associations, which the list test uses.
    DomainGroupEnterpriseGroup assoc(const DomainGroup& g, std::int64_t group,
                                     std::optional<std::int64_t> role = std::nullopt,
                                     bool admin = false, bool active = true) {
        DomainGroupEnterpriseGroup a;
        a.domaingroup_id = g.id;
        a.group_id = group;
        a.userRole_id = role;
        a.isAdmin = admin;
        a.is_active = active;
        fdb::save(a);
        return a;
    }
    organization::UserRole role(const std::string& name) {
        organization::UserRole r;
        r.name = name;
        r.group_id = organization::ROOT_GROUP_ID;
        fdb::save(r);
        return r;
    }
    // `n` users holding the association `a`, in one batch.
    void members(const DomainGroupEnterpriseGroup& a, int n, const std::string& prefix) {
        fdb::atomic([&] {
            for (int i = 0; i < n; ++i) {
                EnterpriseUser u;
                u.username = prefix + std::to_string(i);
                // The offset keeps text order equal to number order. With plain numbers "l10"
                // would sort before "l2"; with 1000 added, up to 9000 users all get four digits,
                // so the first ten are l1000 to l1009.
                u.last_name = prefix + std::to_string(1000 + i);
                u.group_id = a.group_id;
                fdb::save(u);
                DomainGroupMembership m;
                m.user_id = u.id;
                m.association_id = a.id;
                fdb::save(m);
            }
        });
    }
    // An empty role_name leaves userRoleName unset instead of storing an empty text, so a conflict
    // created without one carries no role at all.
    organization::CorruptManagedServerDomainUser conflict(const DomainGroupEnterpriseGroup& a,
                                                          const server::Server& s, bool missing,
                                                          const std::string& role_name = "") {
        organization::CorruptManagedServerDomainUser c;
        c.managed_by_id = a.id;
        c.server_id = s.id;
        c.missing = missing;
        if (!role_name.empty()) c.userRoleName = role_name;
        fdb::save(c);
        return c;
    }
    std::string id(std::int64_t v) { return std::to_string(v); }

    organization::EnterpriseGroup branch;
    EnterpriseUser root, branch_admin, plain;
    http::testing::TempDir dir_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> web_;
    framework::AppRegistry apps_;
    framework::rest::ApiRouter api_{"api/"};
};

TEST_P(DomainPagesTest, AddingTakesOverTheRemovedRecordAndOnlyRootAdministratorsMay) {
    auto c = client("root");
    // Without a record the record's page leads to the add page.
    auto none = c.get("/domain/");
    EXPECT_EQ(none.status, 302);
    EXPECT_EQ(none.header("location"), "/adddomain/");
    // A removed record with a registered name and synchronisation state.
    Domain old = domain("dc.example.test");
    old.servicePrincipalName = "HTTP/web.example.test";
    old.domainName = "EXAMPLE";
    // Set along with the other synchronisation state because it behaves differently: the take-over
    // clears the rest but is expected to keep this time.
    old.lastRefresh = fdb::now();
    old.highestCommittedUSN = 4711;
    old.invocationId = "inst-1";
    old.removalDate = fdb::now();
    fdb::save(old);

    auto page = c.get("/adddomain/");
    ASSERT_EQ(page.status, 200) << page.body;
    EXPECT_THAT(page.body, HasSubstr("type=\"password\""));
    EXPECT_THAT(page.body, HasSubstr("placeholder=\"e.g. OU=Users,DC=example,DC=com\""));
    EXPECT_THAT(page.body,
                HasSubstr("placeholder=\"username@domain or fully qualified distinguished name\""));
    EXPECT_THAT(page.body, HasSubstr("autocomplete=\"off\""));
    // A missing password is refused beside its field and nothing is stored.
    auto fields = settings_form("dc.example.test");
    auto refused = post(c, "/adddomain/", "/adddomain/", fields);
    // Status 200 means the form came back instead of a redirect. That the removal date is still
    // set shows the refused post did not revive the old row.
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(fdb::objects<Domain>().get("id", Value(old.id)).removalDate);

    fields.emplace_back("password", kBindPassword);
    auto saved = post(c, "/adddomain/", "/adddomain/", fields);
    ASSERT_EQ(saved.status, 302) << saved.body;
    EXPECT_EQ(saved.header("location"), "/domain/");
    // One row in total, found under the old id, proves that the removed record was reused and no
    // second one inserted.
    ASSERT_EQ(fdb::objects<Domain>().count(), 1);
    Domain now = fdb::objects<Domain>().get("id", Value(old.id));
    EXPECT_FALSE(now.removalDate);
    EXPECT_EQ(now.servicePrincipalName, "");
    EXPECT_EQ(now.domainName, "");
    EXPECT_EQ(now.highestCommittedUSN, 0);
    EXPECT_FALSE(now.invocationId);
    EXPECT_EQ(now.lastRefresh, old.lastRefresh);
    EXPECT_EQ(now.usernameAttribute, "uid");
    // The two checks belong together: the column must not hold the readable password, yet it must
    // be recoverable, because the service has to present it to the directory.
    EXPECT_NE(now.password, kBindPassword);
    EXPECT_EQ(now.clearpassword(), kBindPassword);

    // The record's page shows the settings and never the password, in either form.
    auto detail = c.get("/domain/");
    ASSERT_EQ(detail.status, 200);
    EXPECT_THAT(detail.body, HasSubstr("dc.example.test"));
    EXPECT_THAT(detail.body, HasSubstr("No Group Associations created"));
    EXPECT_THAT(detail.body, HasSubstr("id=\"add-association\" href=\"/addgroupassociation/\""));
    EXPECT_THAT(detail.body, Not(HasSubstr(kBindPassword)));
    EXPECT_THAT(detail.body, Not(HasSubstr(now.password)));

    // Anyone else is sent to the login page by the add page and sees no record.
    for (const char* who : {"badmin", "plain"}) {
        auto other = client(who);
        auto add = other.get("/adddomain/");
        EXPECT_EQ(add.status, 302) << who;
        EXPECT_THAT(add.header("location"), HasSubstr("/accounts/login/")) << who;
        // Only "not 200" is required here, which leaves open whether the page redirects or answers
        // with an error.
        EXPECT_NE(other.get("/domain/").status, 200) << who;
        EXPECT_NE(other.get("/editdomain/").status, 200) << who;
    }
}

TEST_P(DomainPagesTest, EditingStoresANewPasswordAndStartsTheSynchronisationOver) {
    Domain d = domain();
    d.lastRefresh = fdb::now();
    d.highestCommittedUSN = 99;
    d.errorMessage = {{"bind", "refused"}};
    fdb::save(d);
    const std::string stored = d.password;
    auto c = client("root");
    auto page = c.get("/editdomain/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("placeholder=\"Leave blank to keep current password\""));
    EXPECT_THAT(page.body, Not(HasSubstr(stored)));

    // A blank new password keeps the stored one.
    auto fields = settings_form("dc2.example.test");
    fields.emplace_back("new_password", "");
    auto kept = post(c, "/editdomain/", "/editdomain/", fields);
    ASSERT_EQ(kept.status, 302) << kept.body;
    EXPECT_EQ(kept.header("location"), "/domain/");
    Domain after = fdb::objects<Domain>().get("id", Value(d.id));
    EXPECT_EQ(after.hostname, "dc2.example.test");
    EXPECT_EQ(after.password, stored);
    // The restart does not depend on a new password: this post left it blank, yet the refresh time
    // is cleared, the sequence number goes from 99 to 0 and the recorded bind error is emptied.
    EXPECT_FALSE(after.lastRefresh);
    EXPECT_EQ(after.highestCommittedUSN, 0);
    EXPECT_EQ(after.errorMessage, json::object());

    // The last entry is still new_password, as post() adds its token to a copy.
    fields.back().second = "New-Bind-Pass-2";
    ASSERT_EQ(post(c, "/editdomain/", "/editdomain/", fields).status, 302);
    after = fdb::objects<Domain>().get("id", Value(d.id));
    EXPECT_NE(after.password, "New-Bind-Pass-2");
    EXPECT_EQ(after.clearpassword(), "New-Bind-Pass-2");

    // Without a live record there is nothing to edit.
    after.removalDate = fdb::now();
    fdb::save(after);
    EXPECT_EQ(c.get("/editdomain/").status, 404);
}

TEST_P(DomainPagesTest, RemovalIsRefusedWhileAnAssociationExistsAndCanBeUndone) {
    // The markup in the host name tests escaping: the message after removal must show it as
    // "dc&lt;b&gt;", while its own undo link stays a working link.
    Domain d = domain("dc<b>.example.test");
    auto g = dgroup(d, "Staff");
    auto a = assoc(g, branch.id);
    auto c = client("root");
    auto refused = post(c, "/removedomain/", "/removedomain/");
    EXPECT_EQ(refused.status, 302);
    EXPECT_EQ(refused.header("location"), "/domain/");
    EXPECT_THAT(messages(c, "/domain/"), HasSubstr("Cannot delete domain"));
    EXPECT_FALSE(fdb::objects<Domain>().get("id", Value(d.id)).removalDate);

    // The association was the only obstacle, so the same post that was just refused must now
    // succeed.
    fdb::objects<DomainGroupEnterpriseGroup>().filter("id", Value(a.id)).remove();
    auto removed = post(c, "/removedomain/", "/removedomain/");
    EXPECT_EQ(removed.status, 302);
    EXPECT_EQ(removed.header("location"), "/adddomain/");
    EXPECT_TRUE(fdb::objects<Domain>().get("id", Value(d.id)).removalDate);
    const std::string shown = messages(c, "/domaingroups/");
    EXPECT_THAT(shown, HasSubstr("Successfully deleted domain dc&lt;b&gt;.example.test ("));
    EXPECT_THAT(shown, HasSubstr("href=\"/undodeletedomain/" + id(d.id) + "\""));
    // Nobody else restores it; the root administrator does.
    auto other = client("badmin");
    EXPECT_NE(post(other, "/domaingroups/", "/undodeletedomain/" + id(d.id)).status, 302);
    EXPECT_TRUE(fdb::objects<Domain>().get("id", Value(d.id)).removalDate);
    auto undone = post(c, "/undodeletedomain/" + id(d.id), "/undodeletedomain/" + id(d.id));
    EXPECT_EQ(undone.status, 302);
    EXPECT_EQ(undone.header("location"), "/domain/");
    EXPECT_FALSE(fdb::objects<Domain>().get("id", Value(d.id)).removalDate);
}

TEST_P(DomainPagesTest, RecordActionsWriteOnlyTheirFieldAndGoBack) {
    Domain d = domain();
    auto c = client("root");
    struct Case {
        std::string path;
        std::function<bool(const Domain&)> done;
    };
    // The order matters: setspn leaves a value for cancelsetspn to clear. The other way round, the
    // cancel case would pass on a field that was empty anyway.
    const std::vector<Case> cases = {
        {"/manualsync/" + id(d.id), [](const Domain& x) { return x.manualRefresh.has_value(); }},
        {"/setspn/" + id(d.id),
         [](const Domain& x) { return x.setServicePrincipalName.has_value(); }},
        {"/cancelsetspn/" + id(d.id),
         [](const Domain& x) { return !x.setServicePrincipalName.has_value(); }}};
    for (const auto& k : cases) {
        // Another writer's change to a different field survives the action.
        fdb::objects<Domain>()
            .filter("id", Value(d.id))
            .update({{"servicePrincipalName", Value(std::string("HTTP/") + k.path)}});
        // The query string has to survive, so that the user returns to the same page of the list.
        auto r = post(c, "/domain/", k.path, {}, {{"Referer", "/domaingroups/?page=2"}});
        EXPECT_EQ(r.status, 302) << k.path;
        EXPECT_EQ(r.header("location"), "/domaingroups/?page=2") << k.path;
        Domain after = fdb::objects<Domain>().get("id", Value(d.id));
        EXPECT_TRUE(k.done(after)) << k.path;
        EXPECT_EQ(after.servicePrincipalName, "HTTP/" + k.path) << k.path;
    }
    // An address of another site is no way back; an unknown record is not found; a GET asks.
    auto away = post(c, "/domain/", "/manualsync/" + id(d.id), {},
                     {{"Referer", "http://elsewhere.example/x"}});
    EXPECT_EQ(away.header("location"), "/domain/");
    EXPECT_EQ(post(c, "/domain/", "/manualsync/" + id(d.id + 100)).status, 404);
    EXPECT_EQ(c.get("/manualsync/" + id(d.id)).status, 200);
    // Only superusers act: anyone else is sent to the login page.
    fdb::objects<Domain>().filter("id", Value(d.id)).update({{"setServicePrincipalName", Value()}});
    auto p = client("plain");
    auto refused = post(p, "/accounts/login/", "/setspn/" + id(d.id));
    EXPECT_THAT(refused.header("location"), HasSubstr("/accounts/login/"));
    EXPECT_FALSE(fdb::objects<Domain>().get("id", Value(d.id)).setServicePrincipalName);
}

TEST_P(DomainPagesTest, TheGroupListShowsLiveRecordsGroupsWithTheirAssociations) {
    Domain d = domain();
    Domain gone = domain("old.example.test");
    gone.removalDate = fdb::now();
    fdb::save(gone);
    auto viewer = role("Viewer");
    auto staff = dgroup(d, "Staff");
    auto left = dgroup(d, "Leavers", true);
    auto none = dgroup(d, "Unassociated");
    dgroup(gone, "Ghosts");
    // Two associations on one group, saved in this order, make the row mix them: "branch" and the
    // administrator access come from the first, the Viewer role from the second.
    assoc(staff, branch.id, std::nullopt, true, true);
    assoc(staff, organization::ROOT_GROUP_ID, viewer.id);
    assoc(left, branch.id, std::nullopt, false, false);
    auto c = client("root");
    auto page = c.get("/domaingroups/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, Not(HasSubstr("Ghosts")));
    EXPECT_THAT(page.body, HasSubstr("Leavers (inactive)"));
    // Returns one table row, from its key to the next closing tag, so that "(None)" or "Viewer" in
    // another group's row cannot satisfy a check.
    auto row = [&](const DomainGroup& g) {
        auto at = page.body.find("data-pk=\"" + id(g.id) + "\"");
        EXPECT_NE(at, std::string::npos) << g.name.value_or("");
        return page.body.substr(at, page.body.find("</tr>", at) - at);
    };
    // The first association's group and access, the last one's role.
    EXPECT_THAT(row(staff), HasSubstr(">branch</a>"));
    EXPECT_THAT(row(staff), HasSubstr(">Viewer</a>"));
    EXPECT_THAT(row(staff), HasSubstr("Yes / Admin"));
    EXPECT_THAT(row(left), HasSubstr("(No Server Access)"));
    EXPECT_THAT(row(left), HasSubstr("(No Access)"));
    EXPECT_THAT(row(none), HasSubstr("(None)"));
    // Names come in order; the distinguished name is off until shown.
    EXPECT_LT(page.body.find("Leavers"), page.body.find("Staff"));
    EXPECT_LT(page.body.find("Staff"), page.body.find("Unassociated"));
    EXPECT_THAT(page.body, Not(HasSubstr("cn=Staff,ou=groups")));
    // Sorted by the associated group's name and filtered on it.
    organization::EnterpriseGroup zone;
    zone.name = "zone";
    organization::insert_group(zone, organization::ROOT_GROUP_ID);
    assoc(dgroup(d, "Zoned"), zone.id);
    auto down = c.get("/domaingroups/?sort=-groups_name").body;
    EXPECT_LT(down.find("Zoned"), down.find("Staff"));
    auto up = c.get("/domaingroups/?sort=groups_name").body;
    EXPECT_LT(up.find("Staff"), up.find("Zoned"));
    // Upper case and cut short, so "BRAN" finds "branch" only if the filter ignores case and
    // matches parts. Leavers is found through an inactive association.
    auto filtered = c.get("/domaingroups/?groups_name_filter=BRAN").body;
    EXPECT_THAT(filtered, HasSubstr("Staff"));
    EXPECT_THAT(filtered, HasSubstr("Leavers"));
    EXPECT_THAT(filtered, Not(HasSubstr("Unassociated")));
    // Nobody but a root administrator sees a group.
    auto other = client("badmin");
    auto theirs = other.get("/domaingroups/");
    EXPECT_THAT(theirs.body, Not(HasSubstr("Staff")));
    EXPECT_EQ(other.get("/domaingroup/" + id(staff.id) + "/").status, 404);
}

TEST_P(DomainPagesTest, GroupPagesSendAsManyStatementsForTenAndTwoThousandUsers) {
    Domain d = domain();
    auto small = dgroup(d, "Small");
    auto large = dgroup(d, "Large");
    members(assoc(small, branch.id), 10, "s");
    members(assoc(large, branch.id), 2000, "l");
    // With Small and Large this makes 32 groups and 32 associations, more than one page of ten.
    for (int i = 0; i < 30; ++i) assoc(dgroup(d, "Extra" + std::to_string(i)), branch.id);
    auto c = client("root");
    c.get("/domaingroups/");  // the preference record exists from here on
    auto statements = [&](const std::string& path) {
        auto r = c.get(path);
        EXPECT_EQ(r.status, 200) << path;
        return r.header("x-statements");
    };
    EXPECT_EQ(statements("/domaingroup/" + id(small.id) + "/"),
              statements("/domaingroup/" + id(large.id) + "/"));
    const std::string list = statements("/domaingroups/");
    // Small grows from 10 to 2000 members, so a list that loaded or counted users group by group
    // would be likely to show it in the number of statements.
    members(
        *fdb::objects<DomainGroupEnterpriseGroup>().filter("domaingroup", Value(small.id)).first(),
        1990, "more");
    EXPECT_EQ(statements("/domaingroups/"), list);
    // The record's page pages its associations too: as many statements for 32 and 90.
    const std::string record = statements("/domain/");
    for (int i = 0; i < 58; ++i) assoc(dgroup(d, "Later" + std::to_string(i)), branch.id);
    EXPECT_EQ(statements("/domain/"), record);
    EXPECT_EQ(statements("/domaingroups/"), list);
    // The users come a page of ten at a time, by last name.
    auto page = c.get("/domaingroup/" + id(large.id) + "/").body;
    EXPECT_THAT(page, HasSubstr("1 to 10 of 2000"));
    EXPECT_THAT(page, HasSubstr("l1000"));
    EXPECT_THAT(page, Not(HasSubstr("l1010")));
}

TEST_P(DomainPagesTest, TheGroupPageShowsTenNoticesMissingOnesFirst) {
    Domain d = domain();
    auto viewer = role("Viewer");
    auto g = dgroup(d, "Staff");
    auto a = assoc(g, organization::ROOT_GROUP_ID, viewer.id);
    auto bare = dgroup(d, "Bare");
    std::vector<server::Server> servers;
    // Nineteen recorders, nvr100 to nvr118: the first seven get a missing user, the other twelve a
    // wrong role.
    for (int i = 0; i < 19; ++i) servers.push_back(server("nvr" + std::to_string(100 + i)));
    for (int i = 0; i < 7; ++i) conflict(a, servers[i], true);
    for (int i = 7; i < 19; ++i) conflict(a, servers[i], false, "Operator");
    // Marked for retry already: not shown.
    auto marked = conflict(a, server("marked"), true);
    marked.syncWithServer = fdb::now();
    fdb::save(marked);

    const json notices = domain_notice_context(root, a.id);
    EXPECT_EQ(notices["domain_missing_notices"].size(), 7u);
    EXPECT_EQ(notices["domain_bad_notices"].size(), 12u);
    EXPECT_EQ(notices["domain_missing_notices_to_display"].size(), 7u);
    // Ten notices are shown at most, and missing ones take the places first: 7 missing leave 3 for
    // the 12 bad ones. The full lists and the total still count all 19.
    EXPECT_EQ(notices["domain_bad_notices_to_display"].size(), 3u);
    EXPECT_EQ(notices["domain_total_notices"], 19);
    // The expected role is the association's, not the "Operator" recorded with the conflict.
    EXPECT_EQ(notices["domain_bad_notices"][0]["expectedRoleName"], "Viewer");
    EXPECT_EQ(notices["domain_bad_notices"][0]["managed_by__domaingroup__name"], "Staff");

    auto c = client("root");
    auto page = c.get("/domaingroup/" + id(g.id) + "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_THAT(page.body, HasSubstr("10 of 19 notices shown"));
    auto part = c.get("/domaingroupnotifications/" + id(g.id) + "/");
    ASSERT_EQ(part.status, 200);
    EXPECT_THAT(part.body, HasSubstr("10 of 19 notices shown"));
    // A group without association shows neither users nor notices.
    auto plain_page = c.get("/domaingroup/" + id(bare.id) + "/").body;
    EXPECT_THAT(plain_page, Not(HasSubstr("notices shown")));
    EXPECT_THAT(plain_page, Not(HasSubstr("id=\"domain-group-notices\"")));

    // Twelve missing ones: ten shown, none of the bad ones; an association without role
    // expects "(unknown)".
    fdb::objects<organization::CorruptManagedServerDomainUser>()
        .filter("managed_by", Value(a.id))
        .filter("missing", Value(false))
        .filter("server__name__in",
                std::vector<Value>{Value(std::string("nvr107")), Value(std::string("nvr108")),
                                   Value(std::string("nvr109")), Value(std::string("nvr110")),
                                   Value(std::string("nvr111"))})
        .update({{"missing", Value(true)}});
    fdb::objects<DomainGroupEnterpriseGroup>()
        .filter("id", Value(a.id))
        .update({{"userRole", Value()}});
    // Five conflicts changed sides, so there are 12 missing and 7 bad. The missing ones fill all
    // ten places, but the full bad list still has entries to read the role from.
    const json more = domain_notice_context(root, a.id);
    EXPECT_EQ(more["domain_missing_notices_to_display"].size(), 10u);
    EXPECT_EQ(more["domain_bad_notices_to_display"].size(), 0u);
    EXPECT_EQ(more["domain_bad_notices"][0]["expectedRoleName"], "(unknown)");
}

TEST_P(DomainPagesTest, RetryMarksTheAssociationsVisibleConflicts) {
    Domain d = domain();
    auto g = dgroup(d, "Staff");
    auto a = assoc(g, organization::ROOT_GROUP_ID);
    auto other = assoc(dgroup(d, "Other"), organization::ROOT_GROUP_ID);
    auto mine = conflict(a, server("nvr1"), true);
    auto hidden = conflict(a, server("nvr2", branch.id), true);
    auto theirs = conflict(other, server("nvr3"), true);
    auto c = client("root");
    // Taken before the request, so it is a lower bound for any time the server writes while
    // handling it.
    const auto before = fdb::now();
    auto r = post(c, "/domaingroups/", "/syncdomaingroupwithserver/" + id(a.id), {},
                  {{"Referer", "/domaingroup/" + id(g.id) + "/"}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.header("location"), "/domaingroup/" + id(g.id) + "/");
    auto marked = [](std::int64_t k) {
        return fdb::objects<organization::CorruptManagedServerDomainUser>()
            .get("id", Value(k))
            .syncWithServer;
    };
    ASSERT_TRUE(marked(mine.id));
    // The mark is a time about half a minute ahead, not the moment of the click; comparing with
    // `before` alone would not notice if that delay were lost.
    EXPECT_GE(*marked(mine.id), before + std::chrono::seconds(29));
    // The root administrator sees every recorder, the branch's too.
    EXPECT_TRUE(marked(hidden.id));
    EXPECT_FALSE(marked(theirs.id));

    // An association nobody has: the message and the association screen.
    auto missing = post(c, "/domaingroups/", "/syncdomaingroupwithserver/" + id(other.id + 50));
    EXPECT_EQ(missing.status, 302);
    EXPECT_EQ(missing.header("location"), "/addgroupassociation/");
    EXPECT_THAT(messages(c), HasSubstr("Invalid Domain Group Association"));
    // The branch administrator may not ask.
    auto b = client("badmin");
    // Here the refusal is a plain 403, unlike the record actions, which send the user to the login
    // page.
    EXPECT_EQ(post(b, "/accounts/login/", "/syncdomaingroupwithserver/" + id(other.id)).status,
              403);
    EXPECT_FALSE(marked(theirs.id));
}

TEST_P(DomainPagesTest, TheMenuOffersTheDirectoryPagesToRootAdministrators) {
    domain();
    auto c = client("root");
    auto home = c.get("/domaingroups/").body;
    EXPECT_THAT(home, HasSubstr("id=\"menu-domain\""));
    EXPECT_THAT(home, HasSubstr("id=\"menu-domain-groups\""));
    auto other = client("badmin");
    auto theirs = other.get("/domaingroups/").body;
    EXPECT_THAT(theirs, Not(HasSubstr("id=\"menu-domain\"")));
}

// Runs every test above once for each database engine, with the engine in the test name, so a
// failure tells which one it concerns.
INSTANTIATE_TEST_SUITE_P(Engines, DomainPagesTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::domain::testing
