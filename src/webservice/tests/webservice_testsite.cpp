// The web service of the gateway browser test: local logins and the gateway pages reached from
// the main menu, over one database (--database) holding three gateways with their versions and
// recorders. The superuser "admin" and the plain user "viewer" have the password
// _KN_ADMIN_PASSWORD; the gateway password keys come from the environment. Same command line as
// kestranesvc.

#include <csignal>
#include <iostream>

#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "schedule/models.hpp"
#include "server/tests/server_fixture.hpp"
#include "versioning/app.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "webservice/app.hpp"
#include "webservice/models.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace ws = kestrane::webservice;
using fdb::Value;

namespace {

// Makes the database the default first, because the saves in this program name no database. Tables
// come next, from the migrations and then from the models without any, and the initial rows last,
// as they need the tables.
void prepare_database(const std::shared_ptr<fdb::Database>& d, fdb::MigrationRegistry& registry) {
    fdb::Database::set_default(d);
    kestrane::server::app().models();
    kestrane::report::add_migrations(registry);
    kestrane::event::add_migrations(registry);
    org::add_migrations(registry);
    fdb::MigrationExecutor(*d, registry, nullptr).migrate_all();
    fdb::create_model_tables(kestrane::server::testing::tables_without_history());
    org::run_initial_data(nullptr);
    kestrane::options::run_initial_data(nullptr);
    kestrane::versioning::run_initial_data(nullptr);
    kestrane::failover::run_initial_data(nullptr);
    kestrane::event::run_initial_data(nullptr);
    kestrane::server::run_initial_data(nullptr);
    kestrane::schedule::run_initial_data(nullptr);
    ws::run_initial_data(nullptr);
}

// Both logins go to the root group and differ only in the superuser flag. The password is set on
// the object before the save, so one write stores the complete user.
void add_user(const std::string& name, bool superuser, const std::string& password) {
    org::EnterpriseUser u;
    u.username = name;
    u.first_name = name;
    u.is_superuser = superuser;
    u.group_id = org::ROOT_GROUP_ID;
    org::set_password(u, password);
    fdb::save(u);
}

// Empty arguments leave parts out: without admin_user no admin login is stored, and without a
// version there is no version link and the platform is ignored.
ws::Webservice add_gateway(const std::string& address, std::int64_t status,
                           const std::string& version, const std::string& platform,
                           const std::string& admin_user) {
    ws::Webservice w;
    w.address = address;
    w.username = "viewer";
    w.set_clearpassword("Gateway#Viewer1");
    if (!admin_user.empty()) {
        w.adminUsername = admin_user;
        w.set_clearadminpassword("Gateway#Admin1");
    }
    w.webserviceStatus_id = status;
    fdb::save(w);
    if (!version.empty()) {
        // Gateways on the same platform share one row. The second value tells whether the row was
        // just made; it is not needed here, and the cast keeps the compiler from warning about it.
        auto [p, made] =
            fdb::get_or_create<kestrane::versioning::Platform>({{"name", Value(platform)}});
        (void)made;
        // Name, platform and product form the lookup key together, so the same version name on
        // another platform becomes a row of its own.
        auto [v, fresh] = fdb::get_or_create<kestrane::versioning::ProductVersion>(
            {{"name", Value(version)},
             {"platform", Value(p.id)},
             {"product", Value(kestrane::versioning::ZQ_WEB)}});
        (void)fresh;
        ws::WebserviceProduct link;
        link.webservice_id = w.id;
        link.productVersion_id = v.id;
        fdb::save(link);
    }
    return w;
}

// The gateway must have been saved before, since the recorder stores its id. Several recorders may
// point to one gateway, as the two at harbour do.
void add_server(const std::string& name, const ws::Webservice& w) {
    kestrane::server::Server s;
    s.name = name;
    s.address = name + ".example";
    s.serverStatus_id = 1;
    s.group_id = org::ROOT_GROUP_ID;
    s.webservice_id = w.id;
    s.save();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Comes before anything that may start a thread: new threads inherit the signal mask, so a
    // stop signal stays pending for the wait below instead of ending the process at once.
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Set after the parsing, so these directories replace whatever the command line gave for
        // them.
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-webservice-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        prepare_database(database, registry);

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        // The fallback applies only when the variable is not set; a variable set to an empty text
        // is taken as it is.
        const std::string password = pass ? pass : "Harbour#Lamp7";
        add_user("admin", true, password);
        add_user("viewer", false, password);
        // The three gateways differ in status and in what they carry: harbour has a version and an
        // admin login, quay a version only, dock neither.
        auto harbour = add_gateway("https://harbour-gw.example", 1, "22.3.0.1", "Windows", "chief");
        auto quay = add_gateway("https://quay-gw.example:8443", 3, "21.1.0.4", "Linux", "");
        auto dock = add_gateway("http://dock-gw.example", 4, "", "", "");
        add_server("Harbour NVR", harbour);
        add_server("Pier NVR", harbour);
        add_server("Quay NVR", quay);
        add_server("Dock NVR", dock);

        WebServer server(cl.options, logger);
        // Points to the server's authenticator without owning it, so nothing is deleted when the
        // last copy goes. It is valid only while server lives, which holds here because server is
        // declared earlier and destroyed later.
        std::shared_ptr<kestrane::framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                                       &server.authenticator());
        // A small app that only declares which recorders a user may see, by the organization's row
        // rule. It brings no pages of its own.
        kestrane::framework::App recorders;
        recorders.name = "webservice_test_servers";
        recorders.scopes = [] {
            kestrane::framework::scope::declare(kestrane::server::Server::meta(),
                                                org::visible_rows());
        };
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(kestrane::versioning::app());
        apps.add(ws::app());
        apps.add(recorders);
        kestrane::framework::rest::ApiRouter api("api/");
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        // The apps are installed first, as they receive the API router through site. Then the
        // router goes into the server, and only after that does the server start, so requests meet
        // the full set of routes.
        apps.install_site(site);
        api.install(server.app().router());
        server.start();
        // The main thread waits here for as long as the site runs; the stop below follows the
        // signal.
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        // A failure during setup, such as a bad option or an unreachable database, ends here with
        // one line and exit code 1.
        std::cerr << "kn_webservice_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
