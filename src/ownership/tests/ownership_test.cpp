// Feature ownership: the installation's owner name, the uniqueness of owner and conflict rows,
// and the conflict page action through a running web application.
#include <gmock/gmock.h>

#include "framework/http/auth.hpp"
#include "framework/http/middleware.hpp"
#include "framework/http/server.hpp"
#include "framework/http/session.hpp"
#include "framework/scope/scope.hpp"
#include "framework/templates/engine.hpp"
#include "framework/views/menu_extras.hpp"
#include "organization/tree.hpp"
#include "ownership/app.hpp"
#include "ownership/models.hpp"
#include "ownership/views.hpp"
#include "server_fixture.hpp"
#include "test_support.hpp"
#include "zqKestrane/settings.hpp"

namespace kestrane::ownership {
namespace {

namespace fdb = kestrane::framework::db;
namespace fhttp = kestrane::framework::http;
namespace ht = kestrane::framework::http::testing;
using fdb::Value;
using ::testing::HasSubstr;

// Parameterised over the database engines: each test starts with the ownership tables, the
// settings table and the two feature type rows in place, and no kept owner name.
class OwnershipTest : public server::testing::ServerDbTest {
  protected:
    void SetUp() override {
        ServerDbTest::SetUp();
        // The base set-up can leave tdb_ null; there is then no database to create tables in, so
        // set-up ends here.
        if (!tdb_) return;
        register_models();
        auto tables = ownership_models();
        // The installation identifier lives in a settings row, so that table is needed besides the
        // ownership ones.
        tables.push_back(&zqKestrane::Settings::meta());
        fdb::create_model_tables(tables);
        run_initial_data(nullptr);
        // The owner name is kept for the whole process. Without this, a name made by an earlier
        // test would be returned here and this test's settings row would never be read.
        reset_ktr_ownership_guid_for_tests();
    }
    void TearDown() override {
        reset_ktr_ownership_guid_for_tests();
        ServerDbTest::TearDown();
    }
    void set_identifier(const std::string& value) {
        zqKestrane::Settings row;
        auto found = fdb::objects<zqKestrane::Settings>()
                         .filter("name", Value(INSTALLATION_IDENTIFIER_SETTING))
                         .first();
        // Starting from the stored row keeps its id, so a second call with another value updates
        // that row instead of adding one with the same name.
        if (found) row = *found;
        row.name = INSTALLATION_IDENTIFIER_SETTING;
        row.value = value;
        row.category = 2;
        fdb::save(row);
    }
    // Stores an unmarked conflict, with syncWithServer left empty. The returned object carries the
    // id given by the save, which the page tests put into the URL.
    CorruptFeatureOwnership conflict(const server::Server& s, std::int64_t feature) {
        CorruptFeatureOwnership c;
        c.server_id = s.id;
        c.featureType_id = feature;
        fdb::save(c);
        return c;
    }
};

// The order of the steps matters: the empty identifier has to be tried first, because after one
// successful call the store is not consulted again.
TEST_P(OwnershipTest, OwnerNameFromTheInstallationIdentifier) {
    set_identifier("");
    // A stored empty value differs from a missing row: the row exists, so no random identifier is
    // made for it and the call throws.
    EXPECT_THROW(get_ktr_ownership_guid(), OwnershipGuidError);
    EXPECT_EQ(KTR_OWNERSHIP_GUID(), "");  // nothing kept: the next call tries again

    set_identifier("abc123");
    EXPECT_EQ(get_ktr_ownership_guid(), "KTR-ABC123");
    // The modifier is added to the returned text only; the kept name stays without "-7", as the
    // next check shows.
    EXPECT_EQ(get_ktr_ownership_guid("7"), "KTR-ABC123-7");
    EXPECT_EQ(KTR_OWNERSHIP_GUID(), "KTR-ABC123");
    // Kept for the process: a changed store does not change the name.
    set_identifier("other");
    EXPECT_EQ(get_ktr_ownership_guid(), "KTR-ABC123");
}

TEST_P(OwnershipTest, IdentifierIsMadeOnceAndKept) {
    auto made = get_installation_identifier();
    EXPECT_EQ(made.size(), 36u);
    // The second call has to find the row the first one stored; the count of 1 shows that it added
    // none of its own.
    EXPECT_EQ(get_installation_identifier(), made);
    EXPECT_EQ(fdb::objects<zqKestrane::Settings>()
                  .filter("name", Value(INSTALLATION_IDENTIFIER_SETTING))
                  .count(),
              1);
    std::string upper = made;
    // The cast to unsigned char is needed because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(get_ktr_ownership_guid(), "KTR-" + upper);
    // The settings categories do not show it.
    zqKestrane::SettingsManager settings(nullptr, tdb_->db.get());
    EXPECT_FALSE(
        settings.get_optional_feature_settings().json().contains(INSTALLATION_IDENTIFIER_SETTING));
}

TEST_P(OwnershipTest, OneRowPerServerAndFeature) {
    auto s = server("R1");
    FeatureOwnership a;
    a.server_id = s.id;
    a.featureType_id = FAILOVER_FEATURE_ID;
    a.owner = "KTR-ABC";
    fdb::save(a);
    FeatureOwnership twin = a;
    // An id of 0 makes twin a new row. With the id copied from a, the save would address a's own
    // row and nothing could clash.
    twin.id = 0;
    // A different owner shows that the owner is no part of the unique key: recorder and feature
    // alone decide.
    twin.owner = "someone else";
    EXPECT_ANY_THROW(fdb::save(twin));
    FeatureOwnership users = twin;
    // Same recorder, other feature: the pair (s.id, 1) does not clash with the stored (s.id, 2).
    users.featureType_id = USER_MANAGEMENT_FEATURE_ID;
    EXPECT_NO_THROW(fdb::save(users));

    // The conflict table follows the same rule: the first row for this recorder and feature is
    // accepted, the second refused.
    conflict(s, FAILOVER_FEATURE_ID);
    CorruptFeatureOwnership again;
    again.server_id = s.id;
    again.featureType_id = FAILOVER_FEATURE_ID;
    EXPECT_ANY_THROW(fdb::save(again));

    // The ids are written as plain numbers on purpose of the check: it pins the stored values, so
    // renumbering the constants together with the rows would still fail here.
    EXPECT_EQ(fdb::objects<FeatureType>().get("id", Value(2)).name, "Failover");
    EXPECT_EQ(fdb::objects<FeatureType>().get("id", Value(1)).name, "User Management");
    EXPECT_EQ(
        ZQAPI_FEATURE_OWNERSHIP_ENUM_TO_FEATURE_TYPE_ID().at(ZQAPI_FeatureOwnership::Failover), 2);
    // Indicators is a valid recorder bit without a stored type, so looking it up with at() would
    // throw; test for the key first.
    EXPECT_FALSE(ZQAPI_FEATURE_OWNERSHIP_ENUM_TO_FEATURE_TYPE_ID().count(
        ZQAPI_FeatureOwnership::Indicators));
}

// The page action through the application's middleware (sessions, CSRF, logins).
class SyncPageTest : public OwnershipTest {
  protected:
    // Finds users in the test database and accepts one fixed password for all of them. A
    // successful authenticate ends in get_user, so both calls build the user from the same fields
    // of the row.
    class Users : public fhttp::AuthBackend {
      public:
        std::string name() const override { return "test"; }
        std::optional<fhttp::AuthUser> authenticate(fhttp::Request&, const std::string& u,
                                                    const std::string& p) override {
            if (p != "secret") return std::nullopt;
            auto row =
                fdb::objects<organization::EnterpriseUser>().filter("username", Value(u)).first();
            if (!row) return std::nullopt;
            return get_user(std::to_string(row->id));
        }
        std::optional<fhttp::AuthUser> get_user(const std::string& id) override {
            // The id is the row's key in decimal text, as authenticate writes it; std::stoll
            // throws on text that is not a number.
            auto row = fdb::objects<organization::EnterpriseUser>()
                           .filter("id", Value(std::stoll(id)))
                           .first();
            if (!row) return std::nullopt;
            return fhttp::AuthUser{id, row->username, row->is_superuser, false, true, {}};
        }
    };

    void SetUp() override {
        OwnershipTest::SetUp();
        if (!tdb_) return;
        north_ = organization::EnterpriseGroup{};
        north_.name = "north";
        organization::insert_group(north_, organization::ROOT_GROUP_ID);
        auto admin = user("admin");
        admin.is_superuser = true;
        fdb::save(admin);
        // This user has the superuser flag but belongs to the north group, so the route lets the
        // request through while conflicts of recorders in the root group stay out of sight.
        auto north_admin = user("nadmin", north_.id);
        north_admin.is_superuser = true;
        fdb::save(north_admin);
        user("plain");

        auto engine = std::make_shared<framework::templates::Engine>(
            framework::templates::EngineOptions{.dirs = {KN_TEMPLATE_DIR}});
        framework::views::add_shell_libraries(*engine);
        app_ =
            std::make_unique<fhttp::Application>(fhttp::AppOptions{}, ht::quiet_logger(), engine);
        // Sessions go to a SQLite file of their own in the temporary directory, whichever engine
        // the test runs on.
        store_ = std::make_shared<fhttp::SqlSessionStore>(
            ht::per_thread_provider("sqlite3://db=" + (dir_.path() / "s.db").string()));
        store_->create_table();
        auto auth = std::make_shared<fhttp::Authenticator>();
        auth->add_backend(std::make_shared<Users>());
        app_->use(fhttp::session_middleware(store_));
        app_->use(fhttp::exception_middleware(ht::quiet_logger()));
        app_->use(fhttp::csrf_middleware());
        app_->use(fhttp::authentication_middleware(auth));
        // Scopes are declared before the pages are installed, because install_pages calls
        // scope::require for the conflict model.
        declare_scopes();
        install_pages(*app_);
        auto& r = app_->router();
        r.add(
            "", [](fhttp::Request&) { return fhttp::Response::text("home"); }, "home");
        r.add(
            "static/<path:path>", [](fhttp::Request&) { return fhttp::Response::text(""); },
            "static");
        // The page action reverses this route by name for its fallback redirect. Without it the
        // action would report REDIRECT_FAILED_MESSAGE and try the dashboard instead.
        r.add(
            "failover/groups/", [](fhttp::Request&) { return fhttp::Response::text("groups"); },
            "listfailovergroups");
        // Returns the session's waiting messages as plain text, one per line, so a test can check
        // what an action reported before it redirected.
        r.add(
            "messages/",
            [](fhttp::Request& q) {
                std::string out;
                for (auto& m : fhttp::consume_messages(q))
                    out += m["message"].get<std::string>() + "\n";
                return fhttp::Response::text(out);
            },
            "messages");
        // Gives the token as the whole body, so the client can post it without parsing a form.
        r.add(
            "token/",
            [](fhttp::Request& q) { return fhttp::Response::text(fhttp::get_csrf_token(q)); },
            "token");
        r.add(
            "accounts/logout/", [](fhttp::Request&) { return fhttp::Response::text(""); },
            "logout");
        r.add(
            "accounts/login/",
            [auth](fhttp::Request& q) {
                auto u = auth->authenticate(q, q.POST.get_or("username", ""),
                                            q.POST.get_or("password", ""));
                // A failed login answers with text and a good one with a redirect, which is how
                // login() below tells them apart by status.
                if (!u) return fhttp::Response::text("bad");
                fhttp::login(q, u->first, u->second);
                return fhttp::Response::redirect("/");
            },
            "login");
        fhttp::ServerOptions so;
        so.address = "127.0.0.1";
        // No port is set in the options; clients ask server_->port() for the one in use, so the
        // server must be started before login() is called.
        server_ = std::make_unique<fhttp::HttpServer>(app_->handler_factory(false), so);
        server_->start();
    }
    void TearDown() override {
        // The server is null when set-up ended early. It is stopped first so that no request still
        // runs while the scopes and the database are taken down.
        if (server_) server_->stop();
        framework::scope::reset_for_tests();
        OwnershipTest::TearDown();
    }

    // A client together with the token for its session; post() sends that token, while tests of a
    // missing token use the client directly.
    struct Session {
        ht::Client client;
        std::string token;
        ht::ClientResponse post(const std::string& p,
                                const std::map<std::string, std::string>& headers = {}) {
            return client.post(p, "csrfmiddlewaretoken=" + token,
                               "application/x-www-form-urlencoded", headers);
        }
    };
    Session login(const std::string& who) {
        Session s{ht::Client("127.0.0.1", server_->port()), ""};
        // The login form is itself a POST under the CSRF check, so a token is fetched before
        // anyone is logged in.
        s.token = s.client.get("/token/").body;
        EXPECT_EQ(s.client
                      .post("/accounts/login/",
                            "username=" + who + "&password=secret&csrfmiddlewaretoken=" + s.token)
                      .status,
                  302);
        // Fetched again so that later posts carry the token valid after the login, not the one
        // from before it.
        s.token = s.client.get("/token/").body;
        return s;
    }
    // Reads the row anew: the server changes the database, not the object a test got from
    // conflict().
    std::optional<fdb::DateTime> marked(std::int64_t id) {
        return fdb::objects<CorruptFeatureOwnership>().get("id", Value(id)).syncWithServer;
    }

    organization::EnterpriseGroup north_;
    ht::TempDir dir_;
    std::unique_ptr<fhttp::Application> app_;
    std::shared_ptr<fhttp::SqlSessionStore> store_;
    std::unique_ptr<fhttp::HttpServer> server_;
};

TEST_P(SyncPageTest, SuperuserMarksAVisibleConflictOnPostOnly) {
    auto s = server("R1");
    auto c = conflict(s, FAILOVER_FEATURE_ID);
    const std::string path = "/ownership/syncfeature/" + std::to_string(c.id);
    auto admin = login("admin");

    // GET asks first and changes nothing; the confirmation posts to itself and carries the
    // referring page on, which its Cancel link leads back to.
    auto ask = admin.client.get(path, {{"Referer", "/servers/?page=2"}});
    ASSERT_EQ(ask.status, 200) << ask.body;
    EXPECT_THAT(ask.body, HasSubstr("R1-Failover-None"));
    EXPECT_THAT(ask.body, HasSubstr("action=\"" + path + "\""));
    EXPECT_THAT(ask.body, HasSubstr("name=\"next\" value=\"/servers/?page=2\""));
    EXPECT_THAT(ask.body, HasSubstr("href=\"/servers/?page=2\" id=\"cancel\""));
    EXPECT_FALSE(marked(c.id));

    // POST without the token is refused.
    EXPECT_EQ(admin.client.post(path, "").status, 403);
    EXPECT_FALSE(marked(c.id));

    // The handler takes its own time between these two readings. If they are 10:00:00 and
    // 10:00:01, the stored value must lie from 10:00:30 to 10:00:31.
    auto before = fdb::now();
    auto done = admin.client.post(
        path, "csrfmiddlewaretoken=" + admin.token + "&next=%2Fservers%2F%3Fpage%3D2",
        "application/x-www-form-urlencoded");
    auto after = fdb::now();
    ASSERT_EQ(done.status, 302);
    EXPECT_EQ(done.header("location"), "/servers/?page=2");
    auto first = marked(c.id);
    ASSERT_TRUE(first);
    EXPECT_GE(*first, before + std::chrono::seconds(30));
    EXPECT_LE(*first, after + std::chrono::seconds(30));
    EXPECT_THAT(admin.client.get("/messages/").body, HasSubstr(SYNC_SUCCESS_MESSAGE));

    // Marking again stores the new time; a referrer on another site is not followed.
    auto again = admin.post(path, {{"Referer", "https://evil.example/x"}});
    EXPECT_EQ(again.header("location"), "/failover/groups/");
    // Both marks add the same 30 seconds, so the values differ only by the time between the two
    // posts; the column must keep fractions of a second.
    EXPECT_GT(*marked(c.id), *first);
}

// Covers two separate refusals: the plain user is stopped by super_required before the handler
// runs, the north administrator by the scoped lookup inside it.
TEST_P(SyncPageTest, OthersAndInvisibleConflictsChangeNothing) {
    auto s = server("R1");  // in the root group: not visible to the north administrator
    auto c = conflict(s, FAILOVER_FEATURE_ID);
    const std::string path = "/ownership/syncfeature/" + std::to_string(c.id);

    auto plain = login("plain");
    auto sent = plain.post(path);
    EXPECT_EQ(sent.status, 302);
    EXPECT_THAT(sent.header("location"), HasSubstr("/accounts/login/"));
    EXPECT_FALSE(marked(c.id));

    auto north = login("nadmin");
    // A hidden conflict and an id that has no row must get the same answer, so the reply does not
    // tell the user which ids exist.
    for (const std::string& p : {path, std::string("/ownership/syncfeature/999999")}) {
        auto refused = north.post(p);
        EXPECT_EQ(refused.status, 302) << p;
        EXPECT_EQ(refused.header("location"), "/failover/groups/") << p;
        EXPECT_THAT(north.client.get("/messages/").body, HasSubstr(INVALID_CONFLICT_MESSAGE));
    }
    EXPECT_FALSE(marked(c.id));
    // The lookup comes before the method check, so a GET is redirected too and no confirmation
    // page shows the hidden recorder's name.
    auto page = north.client.get(path);
    EXPECT_EQ(page.status, 302);
    EXPECT_FALSE(marked(c.id));
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnershipTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);
// Parameters are bound to a suite by name, so SyncPageTest needs its own instantiation although it
// derives from OwnershipTest.
INSTANTIATE_TEST_SUITE_P(Engines, SyncPageTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::ownership
