// The web service of the directory browser test: local logins and the directory pages over one
// database (--database). It holds a removed directory record whose identifier the add page takes
// over, two of its groups ("Staff" associated with the root group, with 7 recorders missing its
// users and 12 giving them another role; "Leavers" without association) and 30 members of
// "Staff". The root administrator "admin" and the administrator "branchadmin" of the subgroup
// "Branch" have the password _KN_ADMIN_PASSWORD. Same command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/user_records.hpp"
#include "server_fixture.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace server = kestrane::server;
namespace dom = kestrane::domain;
using fdb::Value;

namespace {

// Both administrators are superusers; what tells them apart is the group, root or Branch, in which
// they are placed.
org::EnterpriseUser user(const std::string& name, std::int64_t group, const char* password) {
    org::EnterpriseUser u;
    u.username = name;
    u.is_superuser = true;
    u.group_id = group;
    org::set_password(u, password);
    fdb::save(u);
    return u;
}

// Builds the schema in two passes. The first migrates report, event and organization, creates the
// tables that have no history and fills in the initial data. The second lists the same histories
// again and adds the domain one, so the domain migrations run over a database that already holds
// data.
void prepare(fdb::Database& d) {
    // Models have to be registered before the table creation and the seed calls that work on them.
    server::app().models();
    dom::register_models();
    fdb::MigrationRegistry histories;
    kestrane::report::add_migrations(histories);
    kestrane::event::add_migrations(histories);
    org::add_migrations(histories);
    fdb::MigrationExecutor(d, histories, nullptr).migrate_all();
    // Comes before the initial data calls, because those of the server and the other modules write
    // into these tables as well.
    fdb::create_model_tables(server::testing::tables_without_history());
    org::run_initial_data(nullptr);
    kestrane::options::run_initial_data(nullptr);
    kestrane::versioning::run_initial_data(nullptr);
    kestrane::failover::run_initial_data(nullptr);
    kestrane::event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
    fdb::MigrationRegistry domain;
    kestrane::report::add_migrations(domain);
    kestrane::event::add_migrations(domain);
    org::add_migrations(domain);
    dom::add_migrations(domain);
    fdb::MigrationExecutor(d, domain, nullptr).migrate_all();
}

void seed() {
    dom::Domain removed;
    removed.hostname = "old-dc.example.test";
    removed.username = "old@example.test";
    removed.servicePrincipalName = "HTTP/old.example.test";
    removed.removalDate = fdb::now();
    // Saved before the group helper runs, because the helper reads the id through its reference
    // capture.
    fdb::save(removed);
    auto group = [&](const std::string& name) {
        dom::DomainGroup g;
        g.domain_id = removed.id;
        g.name = name;
        g.distinguishedName = "cn=" + name + ",ou=groups,dc=example,dc=test";
        fdb::save(g);
        return g;
    };
    auto staff = group("Staff");
    group("Leavers");
    org::UserRole viewer;
    viewer.name = "Viewer";
    viewer.group_id = org::ROOT_GROUP_ID;
    fdb::save(viewer);
    // Ties Staff to the root group with the role Viewer; the recorder findings below refer to this
    // association and are measured against that role.
    dom::DomainGroupEnterpriseGroup a;
    a.domaingroup_id = staff.id;
    a.group_id = org::ROOT_GROUP_ID;
    a.userRole_id = viewer.id;
    fdb::save(a);
    for (int i = 0; i < 30; ++i) {
        org::EnterpriseUser u;
        u.username = "member" + std::to_string(i);
        u.first_name = "Member";
        // Last names run from No100 to No129, so sorting them as text equals sorting by number.
        // The user names do not behave that way: member10 sorts before member2.
        u.last_name = "No" + std::to_string(100 + i);
        fdb::save(u);
        dom::DomainGroupMembership m;
        m.user_id = u.id;
        m.association_id = a.id;
        fdb::save(m);
    }
    for (int i = 0; i < 19; ++i) {
        server::Server s;
        s.name = "NVR " + std::to_string(100 + i);
        s.address = "10.0.1." + std::to_string(10 + i);
        s.serverStatus_id = 3;
        s.group_id = org::ROOT_GROUP_ID;
        // The recorder is saved first, since the finding below stores its id.
        s.save();
        org::CorruptManagedServerDomainUser c;
        c.managed_by_id = a.id;
        c.server_id = s.id;
        c.missing = i < 7;
        if (i >= 7) c.userRoleName = "Operator";
        fdb::save(c);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Runs before any thread is started, because new threads inherit the signal mask. Otherwise a
    // stop signal could be delivered to a worker and end the process instead of reaching
    // wait_for_stop_signal().
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Assigned after parsing, so the directories fixed at build time apply whatever the
        // command line gave.
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-domain-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        // Needed before prepare(), whose initial data calls get no database and use the default.
        fdb::Database::set_default(database);
        prepare(*database);

        // The built-in password serves when the variable is not set. A variable that is set but
        // empty counts as set and is used as it is.
        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        if (!pass) pass = "Harbour#Lamp7";
        org::EnterpriseGroup branch;
        branch.name = "Branch";
        // Runs after prepare(), which creates the root group that Branch is placed under.
        org::insert_group(branch, org::ROOT_GROUP_ID);
        user("admin", org::ROOT_GROUP_ID, pass);
        user("branchadmin", branch.id, pass);
        seed();

        WebServer server(cl.options, logger);
        kestrane::framework::AppRegistry apps;
        kestrane::framework::rest::ApiRouter api{"api/"};
        // Clears scope state kept for the process before the apps below are added and installed.
        kestrane::framework::scope::reset_for_tests();
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(server::app());
        apps.add(dom::app());
        // The aliasing constructor with an empty owner gives a pointer that owns nothing and
        // deletes nothing. The server keeps the authenticator, so it has to outlive auth, api and
        // apps; it is declared before them and is therefore destroyed after them.
        std::shared_ptr<kestrane::framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                                       &server.authenticator());
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        // The apps add their endpoints to api here, so this has to come before api.install() puts
        // the collected routes on the server's router.
        apps.install_site(site);
        api.install(server.app().router());
        server.start();
        // Blocks the main thread until one of the signals held back at the start arrives; the
        // server is then stopped in order and the exit code is 0.
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        // A bad command line, a database error or a failed start ends up here, and exit code 1
        // tells the calling test that the site did not run.
        std::cerr << "kn_domain_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
