/*
 * Checks how registered apps turn into an order, a seeding list, a menu and an installed site,
 * using small apps built in memory and no database. Each test fills a registry, asks it for one
 * result and compares that with the exact expected list. Where the sequence of hooks matters, the
 * hooks append their names to a vector that outlives the call. The last test sends a real request
 * through the application, once with the registry and once with a single-app site, and expects the
 * same answer from both.
 */
#include <gtest/gtest.h>

#include <map>

#include "framework/app/app.hpp"

namespace fw = kestrane::framework;
namespace db = kestrane::framework::db;

namespace {

// Leaves every hook of the app empty, so a test sets just the parts it looks at; registering and
// ordering must therefore cope with apps that bring nothing but a name.
fw::App app(std::string name, std::vector<std::string> deps = {}) {
    fw::App a;
    a.name = std::move(name);
    a.depends_on = std::move(deps);
    return a;
}

class AppOrder : public ::testing::Test {
  protected:
    // Google Test builds a new fixture for each test, so apps added in one test are not seen by
    // the next, which they would be if the tests used AppRegistry::instance().
    fw::AppRegistry reg_;
};

TEST_F(AppOrder, DependenciesComeFirstAndIndependentAppsKeepTheirOrder) {
    // Added first, yet it must come fourth: its dependencies pull settings, then organization,
    // then server ahead of it. The dependencies are not registered at this point, so add has to
    // accept names it does not know yet.
    reg_.add(app("event", {"server", "organization"}));
    reg_.add(app("settings"));
    reg_.add(app("server", {"organization"}));
    reg_.add(app("organization", {"settings"}));
    reg_.add(app("image"));
    EXPECT_EQ(reg_.names(),
              (std::vector<std::string>{"settings", "organization", "server", "event", "image"}));
}

TEST_F(AppOrder, UnknownDependenciesAndCyclesAreRefusedByName) {
    // Adding succeeds although nothing called "missing" exists; the error is raised when the order
    // is asked for.
    reg_.add(app("a", {"missing"}));
    try {
        reg_.ordered();
        FAIL() << "no error";
    } catch (const fw::AppError& e) {
        // The whole text is compared, because it must name both the app and the dependency for a
        // developer to find the wrong declaration.
        EXPECT_STREQ(e.what(), "app \"a\" depends on \"missing\", which is not registered");
    }
    // Needs a registry of its own: reg_ still holds "a" with its unknown dependency, which throws
    // AppError too and would let the cycle check pass for the wrong reason.
    fw::AppRegistry cyclic;
    cyclic.add(app("x", {"y"}));
    cyclic.add(app("y", {"x"}));
    EXPECT_THROW(cyclic.ordered(), fw::AppError);
}

TEST_F(AppOrder, SeedingFollowsTheDependenciesNotTheRegistration) {
    std::vector<std::string> seeded;
    auto seeding = [&](std::string name, std::vector<std::string> deps) {
        fw::App a = app(name, std::move(deps));
        a.seed = [&seeded, name](db::Database&, const std::shared_ptr<spdlog::logger>&) {
            seeded.push_back(name);
        };
        return a;
    };
    // Registered in exactly the reverse of the dependency order, so a seeding list that merely
    // copied the registration order would fail.
    reg_.add(seeding("server", {"organization"}));
    reg_.add(seeding("organization", {"settings"}));
    reg_.add(seeding("settings", {}));
    // Local registries are passed instead of the default arguments, which are the process-wide
    // instances and would carry these entries into other tests.
    db::MigrationRegistry migrations;
    db::InitialDataRegistry seeds;
    // Belongs to no app of reg_ and is added before all the others. It still ends up last, because
    // entries whose name is not in the declared order follow those that are.
    seeds.add("late", [&](db::Database&, const std::shared_ptr<spdlog::logger>&) {
        seeded.push_back("late");
    });
    reg_.register_data(migrations, seeds);
    reg_.register_data(migrations, seeds);  // a second start-up path adds nothing twice
    EXPECT_EQ(seeds.seeding_order(),
              (std::vector<std::string>{"settings", "organization", "server", "late"}));
}

TEST_F(AppOrder, ASeedOfItsOwnTablesWaitsForTheAppsHistory) {
    auto seeding = [](std::string name, bool with_history) {
        fw::App a = app(name);
        a.seed = [](db::Database&, const std::shared_ptr<spdlog::logger>&) {};
        // Set for both apps, so the presence of a schema history is the only difference between
        // them.
        a.seed_needs_history = true;
        if (with_history)
            a.schema_history = [name](db::MigrationRegistry& r) {
                r.add({.app = name, .name = "0001_initial"});
            };
        return a;
    };
    reg_.add(seeding("versioning", false));
    reg_.add(seeding("failover", true));
    db::MigrationRegistry migrations;
    db::InitialDataRegistry seeds;
    reg_.register_data(migrations, seeds);
    // "versioning" was added first and has a seed, so its absence can only come from its missing
    // history.
    EXPECT_EQ(seeds.seeding_order(), (std::vector<std::string>{"failover"}));
}

TEST_F(AppOrder, MenuGroupsEntriesBySectionAndHidesAdminEntries) {
    fw::App org = app("organization");
    org.verbose_name = "Organization";
    // Declared as 20, 30, 10 to show that the order values decide: Groups comes before Users
    // below. None of the entries names a section, so they fall under the app's verbose name.
    org.menu = {{.label = "Users", .route = "user_list", .order = 20},
                {.label = "Roles", .route = "role_list", .order = 30, .admin_only = true},
                {.label = "Groups", .route = "group_list", .order = 10}};
    fw::App srv = app("server");
    // Order 5 is lower than any entry of the other app (10 at the least), so the "Recorders"
    // section comes first although its app was registered second.
    srv.menu = {{.section = "Recorders", .label = "Servers", .route = "server_list", .order = 5}};
    reg_.add(org);
    reg_.add(srv);
    auto plain = fw::menu_json(reg_.menu(), false);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain[0]["name"], "Recorders");
    EXPECT_EQ(plain[1]["name"], "Organization");
    EXPECT_EQ(plain[1]["id"], "section-organization");
    ASSERT_EQ(plain[1]["entries"].size(), 2u);
    EXPECT_EQ(plain[1]["entries"][0]["label"], "Groups");
    EXPECT_EQ(plain[1]["entries"][1]["label"], "Users");
    // Only the admin flag differs from the call above, and it brings "Roles" back as the third
    // entry.
    EXPECT_EQ(fw::menu_json(reg_.menu(), true)[1]["entries"].size(), 3u);
}

TEST_F(AppOrder, MenuShowsRootAdministratorEntriesOnlyToRootAdministrators) {
    fw::App org = app("organization");
    org.menu = {{.label = "Users", .route = "user_list", .order = 20},
                {.label = "Roles", .route = "role_list", .order = 30, .admin_only = true},
                {.label = "Provider",
                 .route = "provider",
                 .order = 40,
                 .admin_only = true,
                 .root_admin_only = true}};
    reg_.add(org);
    struct Case {
        bool admin, root_admin;
        std::vector<std::string> labels;
    };
    // The root-only entry is also an administrator's one: it needs both.
    for (const auto& c : std::vector<Case>{{false, false, {"Users"}},
                                           {true, false, {"Users", "Roles"}},
                                           {false, true, {"Users"}},
                                           {true, true, {"Users", "Roles", "Provider"}}}) {
        const auto menu = fw::menu_json(reg_.menu(), c.admin, c.root_admin);
        std::vector<std::string> labels;
        // The app sets neither a section nor a verbose name, but its entries still share one
        // section, so menu[0] holds all that this user may see.
        for (const auto& e : menu[0]["entries"]) labels.push_back(e["label"]);
        EXPECT_EQ(labels, c.labels) << c.admin << c.root_admin;
    }
}

TEST_F(AppOrder, APageMarksTheMenuEntryOfItsModule) {
    fw::App org = app("organization");
    org.menu = {{.label = "Groups", .route = "group_list"},
                {.label = "Users", .route = "user_list"}};
    fw::App srv = app("server");
    srv.menu = {{.label = "User roles", .route = "role_list", .covers = {"/organization/roles/"}},
                {.label = "Unmanaged user roles", .route = "unmanaged_list"}};
    fw::App rules = app("rules");
    rules.menu = {{.label = "Rules", .route = "rule_list"}};
    reg_.add(org);
    reg_.add(srv);
    reg_.add(rules);
    reg_.add(app("camera"));
    // Stands in for the router's route names. The lookup uses at(), so a menu entry whose route is
    // not listed here throws instead of silently matching an empty address.
    const std::map<std::string, std::string> addresses{{"group_list", "/organization/groups/"},
                                                       {"user_list", "/organization/users/"},
                                                       {"role_list", "/userroles/"},
                                                       {"unmanaged_list", "/unmanageduserroles/"},
                                                       {"rule_list", "/listrules/"}};
    // Kept in one vector for the whole test: active_entry returns a pointer to an element of it,
    // and menu_json recognises the active entry as that same element.
    const auto entries = reg_.menu();
    auto address_of = [&](const fw::MenuEntry& e) { return addresses.at(e.route); };
    struct Case {
        const char* app;
        const char* path;
        const char* marked;  // label; empty: none
    };
    // For "/unmanageduserrolerefresh/" the shared leading part is 18 characters with
    // "/unmanageduserroles/" but 2 with "/userroles/", so the longer match wins.
    // "/edituserrole/x/" shares just the first slash with both, a tie that goes to the entry
    // declared first.
    const Case cases[] = {
        {"organization", "/organization/groups/", "Groups"},
        {"organization", "/organization/users/7/edit/", "Users"},
        {"organization", "/organization/groups/3/move/", "Groups"},
        // Another module's pages of the same table mark the table's one entry.
        {"organization", "/organization/roles/4/", "User roles"},
        // Flat addresses of a module of one entry mark that entry.
        {"rules", "/addrule/", "Rules"},
        {"rules", "/listrules/", "Rules"},
        // Of a module's entries, the one sharing the most of the address; the first on a tie.
        {"server", "/unmanageduserrolerefresh/", "Unmanaged user roles"},
        {"server", "/undounmanageuserrole/x/", "Unmanaged user roles"},
        {"server", "/edituserrole/x/", "User roles"},
        {"server", "/userrolelistrefresh/", "User roles"},
        // A module without entries, or a page of no module, marks none.
        {"camera", "/cameras/", ""},
        {"", "/accounts/login/", ""},
    };
    for (const auto& c : cases) {
        const fw::MenuEntry* marked = fw::active_entry(entries, {c.app, c.path}, address_of);
        EXPECT_EQ(marked ? marked->label : "", c.marked) << c.path;
        // The menu sent to the page marks that entry alone.
        int active = 0;
        // Both administrator flags are on, so no entry can be left out and hide a wrong mark.
        for (const auto& section : fw::menu_json(entries, true, true, marked))
            for (const auto& e : section["entries"])
                if (e["active"] == true) {
                    ++active;
                    EXPECT_EQ(e["label"], c.marked) << c.path;
                }
        EXPECT_EQ(active, marked ? 1 : 0) << c.path;
    }
}

TEST_F(AppOrder, SiteInstallsScopesAndDependantsLoginBackendsBeforeAnyPages) {
    std::vector<std::string> steps;
    auto part = [&](std::string name, std::vector<std::string> deps) {
        fw::App a = app(name, std::move(deps));
        a.scopes = [&steps, name] { steps.push_back("scopes " + name); };
        a.login_backends = [&steps, name](fw::SiteContext&) { steps.push_back("login " + name); };
        a.pages = [&steps, name](fw::SiteContext&) { steps.push_back("pages " + name); };
        a.api = [&steps, name](fw::rest::ApiRouter&) { steps.push_back("api " + name); };
        return a;
    };
    // Added before the app it depends on, so the expected list also shows that installation sorts
    // the apps.
    reg_.add(part("domain", {"organization"}));
    reg_.add(part("organization", {}));
    auto engine = std::make_shared<kestrane::framework::templates::Engine>();
    fw::http::Application application({}, nullptr, engine);
    fw::rest::ApiRouter api("api/");
    fw::SiteContext site{application, std::make_shared<fw::http::Authenticator>(), api, nullptr,
                         nullptr};
    reg_.install_site(site);
    // Three passes are visible: scopes for all apps, login backends with the dependent app first,
    // then pages and API app by app. That is why "api organization" comes before "pages domain".
    EXPECT_EQ(steps,
              (std::vector<std::string>{"scopes organization", "scopes domain", "login domain",
                                        "login organization", "pages organization",
                                        "api organization", "pages domain", "api domain"}));
}

// What an app brings to every request of the site: its lockout on the site's password checks and
// its middleware (after the middleware its pages added); through the registry and through a site
// of the app alone.
TEST_F(AppOrder, SiteTakesTheAppsLockoutAndMiddleware) {
    namespace http = fw::http;
    struct Unlimited : http::PasswordLockout {
        std::optional<std::int64_t> admit(const std::string&, const std::string&) override {
            return 1;
        }
        void succeeded(std::int64_t, const std::string&) override {}
    };
    auto lockout = std::make_shared<Unlimited>();
    // Calls the inner handlers first and then puts its name in front, so the header reads from the
    // outermost middleware inwards. With "pages" outside "app", the inner one sets "app " and the
    // outer one makes it "pages app ", trailing space included.
    auto mark = [](std::string name) -> http::Middleware {
        return [name](http::Request& r, const http::Next& next) {
            auto out = next(r);
            out.set_header("X-Steps", name + " " + out.header("X-Steps"));
            return out;
        };
    };
    fw::App a = app("accounts");
    a.password_lockout = lockout;
    a.pages = [mark](fw::SiteContext& site) {
        site.app.use(mark("pages"));
        site.app.router().add("who/", [](http::Request&) { return http::Response::text("page"); });
    };
    a.middleware = {mark("app")};
    auto call = [](http::Application& application) {
        http::Request r;
        r.method = "GET";
        r.path = "/who/";
        r.host = "localhost";
        return application.handle(r);
    };
    auto engine = std::make_shared<kestrane::framework::templates::Engine>();
    {
        reg_.add(a);
        http::Application application({}, nullptr, engine);
        fw::rest::ApiRouter api("api/");
        fw::SiteContext site{application, std::make_shared<http::Authenticator>(), api, nullptr,
                             nullptr};
        reg_.install_site(site);
        // Compares pointers: the authenticator must hold the app's own lockout object, since a
        // copy would count attempts separately.
        EXPECT_EQ(site.auth->lockout(), lockout);
        auto out = call(application);
        EXPECT_EQ(out.body, "page");
        EXPECT_EQ(out.header("X-Steps"), "pages app ");
    }
    {
        // Declared before the application so that it is destroyed after it; the routes installed
        // there may refer to this object's router.
        fw::AppSite alone(a, nullptr);
        http::Application application({}, nullptr, engine);
        auto auth = std::make_shared<http::Authenticator>();
        alone.install(application, auth);
        EXPECT_EQ(auth->lockout(), lockout);
        auto out = call(application);
        EXPECT_EQ(out.body, "page");
        EXPECT_EQ(out.header("X-Steps"), "pages app ");
    }
}

}  // namespace
