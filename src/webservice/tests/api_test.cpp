// The gateways' REST API over loopback HTTP on SQLite and PostgreSQL, with the organization's
// logins: which gateways each user is shown, the answer's members and that no answer carries a
// password, the status table, and the change rules (passwords kept or enciphered, the
// administration pair, a changed address, the 404 list, refusals of non-administrators).
#include <Poco/Base64Encoder.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <sstream>

#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "gateway_addresses.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "webserver/web_server.hpp"
#include "webservice/app.hpp"
#include "webservice/models.hpp"
#include "webservice/serializers.hpp"

namespace kestrane::webservice {
namespace {

namespace fdb = framework::db;
namespace ht = framework::http::testing;
using fdb::Value;
using json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

// Names of two environment variables that SetUp fills before any gateway password is set and
// TearDown removes, so their values do not leak into other tests of the same process.
constexpr const char* kPasswordKeyVariable = "_KN_SECRET_SERVER_PASSWORD_KEY";
constexpr const char* kAdminKeyVariable = "_KN_SECRET_ADMIN_PASSWORD_KEY";
// One password for every account that make_user creates, so basic() can build a login from the
// user name alone.
constexpr const char* kLogin = "Gateway#Pass1";

// Builds the Authorization value from name, colon and kLogin. The encoder works in groups of three
// bytes, so close() is needed to write the last partial group and its padding: "north-plain" gives
// 11 + 1 + 13 = 25 bytes, thus 36 characters ending in "==". Poco breaks its output after 72
// characters by default, so a much longer name would put a line break into the header.
std::string basic(const std::string& user) {
    std::ostringstream out;
    Poco::Base64Encoder enc(out);
    enc << user << ':' << kLogin;
    enc.close();
    return "Basic " + out.str();
}

// The member names in the order the answer sent them. This depends on json being ordered_json
// here; the plain nlohmann type sorts its keys, and a comparison could then no longer check the
// order.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
}

// Each test gets a fresh fixture: a database on the engine under test, two sibling groups with
// their users, four gateways, and a running server with the organization and gateway apps on one
// API. Tests change rows over HTTP and read them back directly from the database.
class WebserviceApi : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ::setenv(kPasswordKeyVariable, "Gateway-Pass-K1", 1);
        ::setenv(kAdminKeyVariable, "Gateway-Admin-1", 1);
        // The base fixture has to run first, since everything below writes to its database and
        // tdb_ supplies the server's connection string.
        ServerDbTest::SetUp();
        // A skip inside the base SetUp ends only that function, so it is checked here too;
        // otherwise the rest would run without a usable database.
        if (IsSkipped()) return;
        schedule::run_initial_data(nullptr);
        run_initial_data(nullptr);

        // The two groups are siblings under the root group. A user of the north therefore must not
        // see the gateways of the south, while a user in the root group sees both.
        north_.name = "north";
        organization::insert_group(north_, organization::ROOT_GROUP_ID);
        south_.name = "south";
        organization::insert_group(south_, organization::ROOT_GROUP_ID);
        make_user("root", organization::ROOT_GROUP_ID, true);
        make_user("north-admin", north_.id, true);
        make_user("north-plain", north_.id, false);

        // Administered: both credentials stored, the gateway healthy.
        managed_ = gateway("https://managed.example:8443", "viewer");
        // The clear text goes through the setter, which leaves the enciphered form in the password
        // field; clearpassword() gives the clear text back for the assertions.
        managed_.set_clearpassword("old-server-pass");
        managed_.adminUsername = "gw-admin";
        managed_.set_clearadminpassword("old-admin-pass");
        // The healthy status differs from the one gateway() gives, so the address tests can tell a
        // gateway sent back to locating from one left alone.
        managed_.webserviceStatus_id = HEALTHY_WEBSERVICE_STATUS;
        fdb::save(managed_);
        // Two recorders of the north refer to this one gateway, so a list that followed the
        // recorders without removing duplicates would show it twice.
        refer(managed_, "n-1", north_.id);
        refer(managed_, "n-2", north_.id);
        // Not administered: no administrator credentials.
        bare_ = gateway("https://bare.example", "viewer");
        refer(bare_, "n-3", north_.id);
        southern_ = gateway("https://south.example", "viewer");
        refer(southern_, "s-1", south_.id);
        // Referred to only by a removed recorder of the north.
        orphan_ = gateway("https://orphan.example", "viewer");
        refer(orphan_, "n-gone", north_.id, true);

        version_ =
            fdb::get_or_create<versioning::ProductVersion>(
                {{"name", Value("22.3.0.1")},
                 {"platform",
                  Value(fdb::get_or_create<versioning::Platform>({{"name", Value("windows")}})
                            .first.id)},
                 {"product", Value(versioning::ZQ_WEB)}})
                .first;
        // Links the managed gateway, and no other in the fixture, to the version. The
        // productVersions filter therefore has exactly one match.
        WebserviceProduct link;
        link.webservice_id = managed_.id;
        link.productVersion_id = version_.id;
        fdb::save(link);

        logger_ = ht::quiet_logger("webservice-api");
        webserver::WebServerOptions o;
        o.bind_address = "127.0.0.1";
        // Port 0 lets the system choose a free port, so parallel runs do not collide; call() asks
        // the server which one it got.
        o.http_port = 0;
        o.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        o.static_dir = KN_DEFAULT_STATIC_DIR;
        o.database = std::string(GetParam().backend) + "://" + tdb_->config.connection_string;
        server_ = std::make_unique<webserver::WebServer>(o, logger_);
        // The aliasing constructor with an empty owner gives a pointer that shares no ownership:
        // the authenticator belongs to server_ and is not deleted through this pointer. It is
        // valid only as long as server_ exists, so nothing may use it after the reset in TearDown.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &server_->authenticator());
        api_.settings().authenticator = auth;
        api_.settings().logger = logger_;
        // The tests send Basic logins over plain loopback HTTP, which this setting is there to
        // allow.
        api_.settings().basic_over_http = true;
        // Reset before the apps are installed and again in TearDown, so scope state from one test
        // does not carry over into the next.
        framework::scope::reset_for_tests();
        organization_site_ = std::make_unique<framework::AppSite>(organization::app(), logger_);
        // Both apps add to the same api_ through shared_api. Its routes reach the router in one
        // step below, after both apps have been installed and before the server starts.
        organization_site_->install(server_->app(), auth, {.shared_api = &api_});
        gateway_site_ = std::make_unique<framework::AppSite>(app(), logger_);
        gateway_site_->install(server_->app(), auth, {.shared_api = &api_});
        api_.install(server_->app().router());
        server_->start();
    }
    // GoogleTest calls this even when SetUp skipped or failed, so server_ may still be null. The
    // server stops before the base fixture tears down, so no request is still running against the
    // database by then.
    void TearDown() override {
        if (server_) server_->stop();
        server_.reset();
        framework::scope::reset_for_tests();
        ServerDbTest::TearDown();
        ::unsetenv(kPasswordKeyVariable);
        ::unsetenv(kAdminKeyVariable);
    }

    // The superuser flag is what the tests mean by an administrator: north-admin may change
    // gateways and north-plain may only read them, though both belong to the same group.
    void make_user(const std::string& name, std::int64_t group, bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = group;
        u.is_superuser = superuser;
        organization::set_password(u, kLogin);
        fdb::save(u);
    }
    // Stores a gateway that is still to be located and returns the saved copy, whose id refer()
    // needs. Address and username together must be unique, and the fixture uses "viewer"
    // throughout, so each call needs a different address.
    Webservice gateway(const std::string& address, const std::string& username) {
        Webservice w;
        w.address = address;
        w.username = username;
        w.webserviceStatus_id = LOCATING_STATUS;
        fdb::save(w);
        return w;
    }
    // Stores a recorder in the group that points at the gateway. Such a live reference is what
    // makes a gateway visible to the group's users; with removed set, the recorder gets a removal
    // date and no longer counts.
    void refer(const Webservice& w, const std::string& name, std::int64_t group,
               bool removed = false) {
        auto s = server(name, group);
        s.webservice_id = w.id;
        if (removed) s.removalDate = fdb::now();
        fdb::save(s);
    }
    // Reads the row as it is stored now. The fixture's own copies are not updated by requests, so
    // checks of a change have to go through here.
    Webservice reread(const Webservice& w) {
        return fdb::QuerySet<Webservice>().get("id", Value(w.id));
    }

    // Sends one request on a new client. An empty who sends no login at all, and a null body sends
    // neither text nor content type; json::object() is not null and goes out as "{}".
    ht::ClientResponse call(const std::string& method, const std::string& path,
                            const std::string& who, const json& body = nullptr) {
        ht::Client c("127.0.0.1", *server_->http_port());
        const std::string text = body.is_null() ? "" : body.dump();
        std::map<std::string, std::string> headers;
        if (!who.empty()) headers["Authorization"] = basic(who);
        return c.request(method, path, text, text.empty() ? "" : "application/json", headers);
    }
    // Only the slug is taken from w, so an outdated copy of the gateway still reaches the right
    // record.
    ht::ClientResponse patch(const Webservice& w, const json& body,
                             const std::string& who = "root") {
        return call("PATCH", "/api/webservices/" + w.slug + "/", who, body);
    }
    // The addresses in the order answered, so callers check ordering as well as content. The count
    // covers all matches while results holds one page, so the helper fits only lists that fit on a
    // single page.
    std::vector<std::string> listed(const std::string& who, const std::string& query = "") {
        auto r = call("GET", "/api/webservices/" + query, who);
        EXPECT_EQ(r.status, 200) << r.body;
        std::vector<std::string> out;
        const json page = json::parse(r.body);
        for (const auto& g : page["results"]) out.push_back(g["address"]);
        EXPECT_EQ(page["count"], out.size());
        return out;
    }
    // No answer shows a password, clear or enciphered.
    void expect_no_secret(const std::string& body) {
        // The quotes are part of the search, so it finds a member of exactly this name; text that
        // merely contains the word password does not fail the check.
        EXPECT_THAT(body, Not(HasSubstr("\"password\"")));
        EXPECT_THAT(body, Not(HasSubstr("\"adminPassword\"")));
        // Rereads both gateways, so the enciphered values looked for are those stored after the
        // request just made. Empty ones are left out because an empty string is found in every
        // text.
        for (const auto* w : {&managed_, &bare_})
            for (const auto& stored : {reread(*w).password, reread(*w).adminPassword})
                if (stored && !stored->empty()) {
                    EXPECT_THAT(body, Not(HasSubstr(*stored)));
                }
        // The fixture's clear passwords and the ones the tests send. A test that sends another
        // password has to add it here for the check to cover it.
        for (const char* clear : {"old-server-pass", "old-admin-pass", "new-pass", "fresh-admin"})
            EXPECT_THAT(body, Not(HasSubstr(clear)));
    }

    organization::EnterpriseGroup north_, south_;
    Webservice managed_, bare_, southern_, orphan_;
    versioning::ProductVersion version_;
    std::shared_ptr<spdlog::logger> logger_;
    std::unique_ptr<webserver::WebServer> server_;
    std::unique_ptr<framework::AppSite> organization_site_, gateway_site_;
    framework::rest::ApiRouter api_{"api/"};
};

// Visibility follows the recorders: a gateway is listed when a recorder that is not removed, in a
// group the user may see, refers to it, and it is listed once however many do.
TEST_P(WebserviceApi, EachUserIsShownTheGatewaysOfHisLiveRecordersOnce) {
    EXPECT_EQ(listed("north-plain"),
              (std::vector<std::string>{"https://managed.example:8443", "https://bare.example"}));
    // Even the root administrator does not get the orphan gateway, since its one recorder is
    // removed; three of the four stored gateways remain.
    EXPECT_EQ(listed("root"),
              (std::vector<std::string>{"https://managed.example:8443", "https://bare.example",
                                        "https://south.example"}));
    // A removed gateway stays listed while a live recorder refers to it.
    auto removed = reread(bare_);
    removed.removalDate = fdb::now();
    fdb::save(removed);
    EXPECT_EQ(listed("north-plain"),
              (std::vector<std::string>{"https://managed.example:8443", "https://bare.example"}));

    // Records outside the scope answer the framework's 404, reads included.
    for (const auto& [who, w] :
         {std::pair{"north-plain", &southern_}, std::pair{"root", &orphan_}}) {
        // A gateway of another group and one without a live recorder get the same answer, so a
        // reader cannot tell a hidden record from a missing one.
        auto r = call("GET", "/api/webservices/" + w->slug + "/", who);
        EXPECT_EQ(r.status, 404) << who << " " << w->address;
        EXPECT_EQ(json::parse(r.body), (json{{"detail", "Not found."}}));
    }
    // A request without a login is answered 403, not 401.
    EXPECT_EQ(call("GET", "/api/webservices/", "").status, 403);
}

TEST_P(WebserviceApi, AGatewayIsShownInTheDeclaredOrderWithoutItsPasswords) {
    auto r = call("GET", "/api/webservices/" + managed_.slug + "/", "north-plain");
    ASSERT_EQ(r.status, 200) << r.body;
    const json g = json::parse(r.body);
    // Comparing the whole key list catches a missing member, a changed order and any member added
    // by accident, a password included.
    EXPECT_EQ(keys_of(g),
              (std::vector<std::string>{"slug", "username", "adminUsername", "address",
                                        "webserviceStatus", "productVersions", "additionalData"}));
    EXPECT_EQ(g["slug"], managed_.slug);
    EXPECT_EQ(g["adminUsername"], "gw-admin");
    EXPECT_EQ(g["webserviceStatus"], HEALTHY_WEBSERVICE_STATUS);
    EXPECT_EQ(g["productVersions"], json::array({version_.id}));
    expect_no_secret(r.body);
    expect_no_secret(call("GET", "/api/webservices/", "root").body);
}

TEST_P(WebserviceApi, ListFiltersAndOrdering) {
    // The filter text is upper case and the stored address lower case, so the match must ignore
    // case.
    EXPECT_EQ(listed("root", "?address__icontains=BARE"),
              (std::vector<std::string>{"https://bare.example"}));
    EXPECT_EQ(listed("root", "?productVersions=" + std::to_string(version_.id)),
              (std::vector<std::string>{"https://managed.example:8443"}));
    // Status 4 is Locating, which the bare and southern gateways have and the healthy one has not.
    // The orphan has it too but stays out of scope. The minus sign sorts descending, so south
    // comes before bare.
    EXPECT_EQ(listed("root", "?webserviceStatus=4&ordering=-address"),
              (std::vector<std::string>{"https://south.example", "https://bare.example"}));
    // A filter value that is not a number is refused rather than ignored, which would have
    // returned the unfiltered list.
    EXPECT_EQ(call("GET", "/api/webservices/?webserviceStatus=x", "root").status, 400);
}

TEST_P(WebserviceApi, StatusesAreTheFiveRowsNarrowedByFields) {
    auto r = call("GET", "/api/webservices/statuses/?fields=id,name", "north-plain");
    ASSERT_EQ(r.status, 200) << r.body;
    const json page = json::parse(r.body);
    EXPECT_EQ(page["count"], 5);
    std::vector<std::string> names;
    for (const auto& s : page["results"]) {
        // With fields given, the other members are left out of each row altogether instead of
        // being sent as null.
        EXPECT_EQ(keys_of(s), (std::vector<std::string>{"id", "name"}));
        names.push_back(s["name"]);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Running", "Health Warning", "Disconnected",
                                               "Locating", "Remote Restriction"}));

    const json whole = json::parse(call("GET", "/api/webservices/statuses/", "root").body);
    // Index 2 is the third row, Disconnected. Its isError is compared with the number 1, not with
    // true.
    EXPECT_EQ(keys_of(whole["results"][2]),
              (std::vector<std::string>{"id", "name", "isWarning", "isError"}));
    EXPECT_EQ(whole["results"][2]["isError"], 1);
    EXPECT_EQ(call("GET", "/api/webservices/statuses/", "").status, 403);
    // The table can be read but not extended through the API, not even by a root administrator.
    EXPECT_EQ(call("POST", "/api/webservices/statuses/", "root", json::object()).status, 405);
}

// What a PATCH leaves stored: each case starts from the fixture's gateways.
TEST_P(WebserviceApi, ChangesKeepOrEncipherThePasswordsAndGuardTheAdministrationPair) {
    struct Case {
        const char* name;
        bool administered;  // the gateway with both administrator credentials, else the bare one
        json body;
        int status;
        // An empty string in the three expected values means nothing is stored. Cases with status
        // 400 do not use them; there the row is compared with its earlier state.
        std::string server_password;  // clear, as stored afterwards
        std::string admin_user;
        std::string admin_password;
    };
    // The pair is judged on what would be stored after the change, not on the body alone: "ops"
    // without a password passes where one is already stored and fails on the bare gateway. An
    // empty password counts as not given, so it neither erases a stored one nor completes the
    // pair.
    const std::vector<Case> cases = {
        {"server password alone",
         true,
         {{"password", "new-pass"}},
         200,
         "new-pass",
         "gw-admin",
         "old-admin-pass"},
        {"empty server password keeps it",
         true,
         {{"password", ""}},
         200,
         "old-server-pass",
         "gw-admin",
         "old-admin-pass"},
        {"administrator user alone where both are stored",
         true,
         {{"adminUsername", "ops"}},
         200,
         "old-server-pass",
         "ops",
         "old-admin-pass"},
        {"empty administrator password keeps it",
         true,
         {{"adminPassword", ""}},
         200,
         "old-server-pass",
         "gw-admin",
         "old-admin-pass"},
        {"administrator user alone", false, {{"adminUsername", "ops"}}, 400, "", "", ""},
        {"administrator password alone",
         false,
         {{"adminPassword", "fresh-admin"}},
         400,
         "",
         "",
         ""},
        {"user with an empty password",
         false,
         {{"adminUsername", "ops"}, {"adminPassword", ""}},
         400,
         "",
         "",
         ""},
        {"both",
         false,
         {{"adminUsername", "ops"}, {"adminPassword", "fresh-admin"}},
         200,
         "",
         "ops",
         "fresh-admin"},
        {"neither", false, {{"additionalData", "rack 4"}}, 200, "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = reread(c.administered ? managed_ : bare_);
        // A full copy of the row, used both to compare with and to put the gateway back at the end
        // of the case.
        auto before = target;
        auto r = patch(target, c.body);
        ASSERT_EQ(r.status, c.status) << r.body;
        expect_no_secret(r.body);
        const auto after = reread(target);
        if (c.status == 400) {
            // The error concerns two fields together, so it is reported under non_field_errors and
            // not under either field.
            EXPECT_EQ(json::parse(r.body),
                      (json{{"non_field_errors", {BOTH_ADMIN_CREDENTIALS_TEXT}}}));
            EXPECT_EQ(after.adminUsername, before.adminUsername);
            EXPECT_EQ(after.adminPassword, before.adminPassword);
            EXPECT_EQ(after.additionalData, before.additionalData);
            continue;
        }
        EXPECT_EQ(after.clearpassword(), c.server_password);
        EXPECT_EQ(after.adminUsername.value_or(""), c.admin_user);
        EXPECT_EQ(after.clearadminpassword(), c.admin_password);
        // Stored enciphered, never as given.
        if (!c.server_password.empty()) {
            // An optional without a value also differs from any string, so this check means
            // something only after the clear text comparison above has shown that a password is
            // stored.
            EXPECT_NE(after.password, c.server_password);
        }
        if (!c.admin_password.empty()) {
            EXPECT_NE(after.adminPassword, c.admin_password);
        }
        EXPECT_EQ(after.address, before.address);
        EXPECT_EQ(after.webserviceStatus_id, before.webserviceStatus_id);
        // Put back for the next case.
        fdb::save(before);
    }
}

// A new address makes the next health pass look for the gateway, and the old host's
// administrator password does not go to the new host.
TEST_P(WebserviceApi, AChangedAddressLocatesAgainAndDropsTheStoredAdministratorPassword) {
    struct Case {
        const char* name;
        json body;
        std::string address;
        // The status expected afterwards: it stays healthy for an unchanged address and becomes
        // locating for any other.
        std::int64_t status;
        std::string admin_password;
    };
    // A new address drops the stored administrator password unless the same request brings one.
    // "moved.example/" shows that the text is stored with its trailing slash and without a scheme.
    const std::vector<Case> cases = {
        {"same address",
         {{"address", "https://managed.example:8443"}},
         "https://managed.example:8443",
         HEALTHY_WEBSERVICE_STATUS,
         "old-admin-pass"},
        {"new host",
         {{"address", "https://moved.example"}},
         "https://moved.example",
         LOCATING_STATUS,
         ""},
        {"new host with its password",
         {{"address", "https://moved.example"}, {"adminPassword", "fresh-admin"}},
         "https://moved.example",
         LOCATING_STATUS,
         "fresh-admin"},
        // Stored as given: the API does not apply the edit page's address rule.
        {"not normalised", {{"address", "moved.example/"}}, "moved.example/", LOCATING_STATUS, ""},
        {"may be empty", {{"address", ""}}, "", LOCATING_STATUS, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto before = reread(managed_);
        auto r = patch(before, c.body);
        ASSERT_EQ(r.status, 200) << r.body;
        const auto after = reread(managed_);
        EXPECT_EQ(after.address, c.address);
        EXPECT_EQ(json::parse(r.body)["address"], c.address);
        EXPECT_EQ(after.webserviceStatus_id, c.status);
        EXPECT_EQ(after.clearadminpassword(), c.admin_password);
        // Only the administrator password is dropped with the old address; the administrator's
        // name and the server password stay.
        EXPECT_EQ(after.adminUsername, before.adminUsername);
        EXPECT_EQ(after.clearpassword(), "old-server-pass");
        fdb::save(before);
    }

    // PUT takes the whole form; an unchanged address there changes nothing either.
    auto r = call("PUT", "/api/webservices/" + managed_.slug + "/", "root",
                  {{"address", "https://managed.example:8443"},
                   {"username", "viewer"},
                   {"adminUsername", "gw-admin"},
                   {"additionalData", "rack 7"}});
    ASSERT_EQ(r.status, 200) << r.body;
    const auto after = reread(managed_);
    EXPECT_EQ(after.additionalData, "rack 7");
    EXPECT_EQ(after.webserviceStatus_id, HEALTHY_WEBSERVICE_STATUS);
    // The PUT body left out both passwords, and that does not clear them: the stored administrator
    // password is still there.
    EXPECT_EQ(after.clearadminpassword(), "old-admin-pass");
    expect_no_secret(r.body);
}

// A write to a gateway the user cannot see gets its own 404 answer, different from the one for
// reads. The three pairs are a slug that does not exist, a gateway of another group and one
// without a live recorder, and they must be answered alike.
TEST_P(WebserviceApi, WritesOfAGatewayNotVisibleAnswerTheListAndOthersAreRefused) {
    const auto before = reread(managed_);
    for (const auto& [who, slug] : {std::pair<std::string, std::string>{"root", "no-such-slug"},
                                    {"north-admin", southern_.slug},
                                    {"root", orphan_.slug}})
        for (const char* method : {"PATCH", "PUT"}) {
            SCOPED_TRACE(who + " " + method + " " + slug);
            auto r = call(method, "/api/webservices/" + slug + "/", who, {{"additionalData", "x"}});
            EXPECT_EQ(r.status, 404);
            // The body is a list holding one string that starts with "detail: ", not an object
            // with a detail member.
            EXPECT_EQ(json::parse(r.body), json::array({"detail: web service matching this slug (" +
                                                        slug + ") does not exist"}));
        }

    // A user who is not an administrator reads but does not write; nobody creates or deletes.
    for (const char* method : {"PATCH", "PUT"}) {
        // This user can read the same gateway, so the refusal comes from the missing administrator
        // right and not from visibility.
        auto r = call(method, "/api/webservices/" + managed_.slug + "/", "north-plain",
                      {{"password", "new-pass"}, {"additionalData", "x"}});
        EXPECT_EQ(r.status, 403) << method << " " << r.body;
        EXPECT_EQ(
            call(method, "/api/webservices/" + managed_.slug + "/", "", {{"additionalData", "x"}})
                .status,
            403);
    }
    EXPECT_EQ(
        call("POST", "/api/webservices/", "root", {{"address", "https://new.example"}}).status,
        405);
    EXPECT_EQ(call("DELETE", "/api/webservices/" + managed_.slug + "/", "root").status, 405);
    const auto after = reread(managed_);
    // The enciphered values are compared, so a refused request must not even have stored the same
    // password anew in another form.
    EXPECT_EQ(after.password, before.password);
    EXPECT_EQ(after.additionalData, before.additionalData);
    // The four gateways of the fixture: the refused POST added none and the refused DELETE took
    // none away.
    EXPECT_EQ(fdb::QuerySet<Webservice>().count(), 4);
}

TEST_P(WebserviceApi, AnAddressIsAHostAndPortWithAnOptionalSchemeAndNothingElse) {
    const auto before = reread(bare_);
    for (const auto& address : kestrane::webservice::testing::accepted_gateway_addresses()) {
        SCOPED_TRACE(address);
        auto r = patch(bare_, {{"address", address}});
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(reread(bare_).address, address);
        // save() is given a copy because before is const and has to stay unchanged for the next
        // address.
        Webservice restore = before;
        fdb::save(restore);
    }
    for (const auto& address : kestrane::webservice::testing::refused_gateway_addresses()) {
        SCOPED_TRACE(address);
        for (const char* method : {"PATCH", "PUT"}) {
            // The second member is valid by itself; that it is not stored shows that one bad field
            // refuses the whole request.
            auto r = call(method, "/api/webservices/" + bare_.slug + "/", "root",
                          {{"address", address}, {"additionalData", "not stored"}});
            EXPECT_EQ(r.status, 400) << method << " " << r.body;
            EXPECT_EQ(json::parse(r.body), (json{{"address", {std::string(GATEWAY_ADDRESS_TEXT)}}}))
                << method;
            const auto after = reread(bare_);
            EXPECT_EQ(after.address, before.address);
            EXPECT_EQ(after.additionalData, before.additionalData);
        }
    }
}

// With the deployment's list of gateway hosts, a branch administrator's address must name one
// of them (else the address field's error, and nothing is stored); a root administrator's need
// not, and without a list any host passes, as before.
TEST_P(WebserviceApi, ABranchAdministratorNamesOnlyTheDeploymentsGatewayHosts) {
    // The list of hosts is shared by the whole process. The destructor drops it however the test
    // ends, so a failure or an exception cannot leave a restriction behind for other tests.
    struct Restore {
        ~Restore() { set_branch_gateway_hosts(std::nullopt); }
    } restore;
    const json host_refused = {{"address", {std::string(GATEWAY_HOST_NOT_ALLOWED_TEXT)}}};
    const json address_refused = {{"address", {std::string(GATEWAY_ADDRESS_TEXT)}}};
    struct Case {
        const char* list;
        const char* who;
        std::string address;
        json refusal;  // null: stored
    };
    // One entry of each form: a wildcard, a plain name, an IPv4 range and an IPv6 range in
    // brackets.
    const char* kList = "*.branch.example, gw.example.com, 10.20.0.0/16, [fd00::]/8";
    const std::vector<Case> cases = {
        {kList, "north-admin", "https://gw.branch.example:8443", nullptr},
        {kList, "north-admin", "GW.Example.com", nullptr},
        {kList, "north-admin", "http://10.20.1.2:80", nullptr},
        {kList, "north-admin", "https://[fd00::7]:8443", nullptr},
        {kList, "north-admin", "https://branch.example", host_refused},
        {kList, "north-admin", "https://other.example", host_refused},
        {kList, "north-admin", "http://10.21.0.1:80", host_refused},
        {kList, "north-admin", "[::1]:8443", host_refused},
        {kList, "north-admin", "127.0.0.1:8080", host_refused},
        {kList, "north-admin", "http://gw.branch.example/path?x=", address_refused},
        {kList, "root", "https://other.example", nullptr},
        {kList, "root", "127.0.0.1:8080", nullptr},
        {"", "north-admin", "https://other.example", nullptr},
        {"", "north-admin", "127.0.0.1:8080", nullptr},
    };
    for (const auto& k : cases) {
        set_branch_gateway_hosts(fdb::HostList::parse(k.list));
        const std::string what = std::string(k.who) + " " + k.address + " [" + k.list + "]";
        const auto before = reread(bare_);
        std::vector<const char*> methods = {"PATCH"};
        // An accepted address is tried with PATCH alone, a refused one with both methods.
        if (!k.refusal.is_null()) methods.push_back("PUT");
        for (const char* method : methods) {
            auto r = call(method, "/api/webservices/" + bare_.slug + "/", k.who,
                          {{"address", k.address}, {"additionalData", "x"}});
            const auto after = reread(bare_);
            if (k.refusal.is_null()) {
                EXPECT_EQ(r.status, 200) << what << " " << method << " " << r.body;
                EXPECT_EQ(after.address, k.address) << what;
            } else {
                EXPECT_EQ(r.status, 400) << what << " " << method;
                // Parsing without exceptions turns an unreadable answer into a discarded value
                // that equals nothing, so the check fails with its message and the remaining cases
                // still run.
                EXPECT_EQ(json::parse(r.body, nullptr, false), k.refusal) << what << " " << method;
                EXPECT_EQ(after.address, before.address) << what;
                EXPECT_EQ(after.additionalData, before.additionalData) << what;
            }
            Webservice back = before;
            fdb::save(back);
        }
    }

    // The list is the deployment's setting, read when first asked for.
    ::setenv(BRANCH_GATEWAY_HOSTS_SETTING, "gw.example.com 10.0.0.0/8", 1);
    // Passing no list forgets the current one, so the next branch_gateway_hosts() reads the
    // variable again; changing the variable alone would not be noticed.
    set_branch_gateway_hosts(std::nullopt);
    EXPECT_TRUE(branch_gateway_hosts()->contains("gw.example.com"));
    EXPECT_TRUE(branch_gateway_hosts()->contains("10.1.2.3"));
    EXPECT_FALSE(branch_gateway_hosts()->contains("other.example"));
    ::setenv(BRANCH_GATEWAY_HOSTS_SETTING, "gw.example.com, http://x", 1);
    set_branch_gateway_hosts(std::nullopt);
    try {
        // A bad entry shows up when the list is first read, not when it is reset. The exception
        // names both the setting and the entry, so an operator can find the mistake.
        branch_gateway_hosts();
        ADD_FAILURE() << "a setting naming no host was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(std::string(e.what()), HasSubstr(BRANCH_GATEWAY_HOSTS_SETTING));
        EXPECT_THAT(std::string(e.what()), HasSubstr("http://x"));
    }
    ::unsetenv(BRANCH_GATEWAY_HOSTS_SETTING);
    // Forgets the list once more now that the variable is gone. An absent setting gives an empty
    // list, which restricts nobody.
    set_branch_gateway_hosts(std::nullopt);
    EXPECT_TRUE(branch_gateway_hosts()->empty());
}

TEST_P(WebserviceApi, AnAddressAndUserPairTakenByAnotherGatewayIsRefused) {
    // Both gateways have the username "viewer", so taking over the other's address alone is enough
    // to repeat the pair.
    auto r = patch(bare_, {{"address", "https://managed.example:8443"}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(json::parse(r.body),
              (json{{"address", {"The fields address, username must make a unique set."}}}));
    EXPECT_EQ(reread(bare_).address, "https://bare.example");
    EXPECT_EQ(reread(bare_).webserviceStatus_id, LOCATING_STATUS);
}

// The statements of a list page and of a change do not grow with the gateways, their recorders
// or their versions.
TEST_P(WebserviceApi, StatementsDoNotGrowWithTheFleet) {
    // Takes the difference of a running total. The server runs in this process, so its statements
    // are counted too, and nothing else may use the database during the request.
    auto statements_of = [](const std::function<void()>& request) {
        const auto before = fdb::statements_sent_total();
        request();
        return fdb::statements_sent_total() - before;
    };
    auto list = [&] {
        // A limit of 100 keeps all 22 gateways of the later measurement on one page, so the cost
        // of every row is included.
        auto r = call("GET", "/api/webservices/?limit=100", "north-plain");
        ASSERT_EQ(r.status, 200) << r.body;
    };
    auto change = [&] {
        auto r = patch(managed_, {{"password", "new-pass"}, {"additionalData", "rack 2"}});
        ASSERT_EQ(r.status, 200) << r.body;
    };
    // Both baselines are taken while the user sees two gateways, before the fleet grows.
    const auto small_list = statements_of(list);
    const auto small_change = statements_of(change);
    // Every added gateway has two recorders and a version link, so a query repeated per gateway,
    // per recorder or per version would raise the count.
    for (int i = 0; i < 20; ++i) {
        auto w = gateway("https://extra-" + std::to_string(i) + ".example", "viewer");
        refer(w, "x-" + std::to_string(i) + "-a", north_.id);
        refer(w, "x-" + std::to_string(i) + "-b", north_.id);
        WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = version_.id;
        fdb::save(link);
    }
    // The 20 new gateways and the 2 from the fixture. This makes sure that the added ones are
    // visible; if they were not, equal statement counts would prove nothing.
    EXPECT_EQ(listed("north-plain").size(), 22u);
    EXPECT_EQ(statements_of(list), small_list);
    EXPECT_EQ(statements_of(change), small_change);
}

// The API document comes from the same declarations: the change form takes the passwords, the
// answer form never shows them, and the filters are offered.
TEST_P(WebserviceApi, TheApiDocumentDescribesBothFormsAndTheFilters) {
    auto r = call("GET", "/api/schema/", "root");
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const json doc = json::parse(r.body);
    const json& schemas = doc["components"]["schemas"];
    // The answer and the change are described by two separate schemas, the latter with the suffix
    // Request. This lets the passwords be accepted without ever being described as part of an
    // answer.
    const json& answer = schemas["WebserviceUpdateSerializer"]["properties"];
    const json& change = schemas["WebserviceUpdateSerializerRequest"]["properties"];
    for (const char* secret : {"password", "adminPassword"}) {
        EXPECT_FALSE(answer.contains(secret)) << answer.dump();
        EXPECT_TRUE(change.contains(secret)) << change.dump();
    }
    EXPECT_TRUE(answer["slug"].value("readOnly", false));
    // Passes when the required list is missing as well as when it is present but empty.
    EXPECT_FALSE(schemas["WebserviceUpdateSerializerRequest"].contains("required") &&
                 !schemas["WebserviceUpdateSerializerRequest"]["required"].empty())
        << "every member of a change is optional";
    EXPECT_TRUE(doc["paths"].contains("/api/webservices/statuses/")) << doc["paths"].dump();
    std::vector<std::string> parameters;
    for (const auto& p : doc["paths"]["/api/webservices/"]["get"]["parameters"])
        parameters.push_back(p["name"]);
    // Checks that these filters are among the parameters; further ones may be added without
    // breaking the test.
    EXPECT_THAT(parameters, ::testing::IsSupersetOf({"address__icontains", "productVersions__in",
                                                     "webserviceStatus", "ordering"}));
}

// Runs each test above once per engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, WebserviceApi, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::webservice
