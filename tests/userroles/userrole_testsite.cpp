// The web service of the role pages' browser test: local logins, the organization's pages, the
// server module's role pages and the role editor's resources over one database (--database). The
// root administrator "admin" has the password _KN_ADMIN_PASSWORD. The roles laid out here each show
// one behaviour of the pages: "Live Only" of the group "Branch" has no users, "Night Shift" only
// the grant of a removed user, "Dock Role" recorder users and no grants, "Busy Role" a user and 17
// recorders whose copy differs (12 of them miss it), "Found Role" was found on a recorder and is
// not managed. Same command line as kestranesvc.

#include <csignal>
#include <iostream>
#include <set>

#include "camera/tests/camera_fixture.hpp"
#include "failover/app.hpp"
#include "failover/models.hpp"
#include "framework/app/app.hpp"
#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "server/setup.hpp"
#include "server_fixture.hpp"
#include "userroles/api.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace server = kestrane::server;
namespace framework = kestrane::framework;

namespace {

// Builds the schema in two rounds. In each, the migrations run first, then further tables are
// created straight from their models, and the run_initial_data() calls follow because they need
// the tables to be there.
void prepare_database(fdb::Database& d, fdb::MigrationRegistry& registry) {
    server::app().models();
    kestrane::report::add_migrations(registry);
    kestrane::event::add_migrations(registry);
    org::add_migrations(registry);
    kestrane::failover::register_app(registry);
    fdb::MigrationExecutor(d, registry, nullptr).migrate_all();
    std::vector<const fdb::ModelMeta*> others;
    std::set<const fdb::ModelMeta*> own = {&server::ScheduledConfigChange::meta()};
    for (auto* m : server::config_models()) own.insert(m);
    for (auto* m : server::testing::tables_without_history())
        if (!m->table.starts_with("failover_") && !own.count(m)) others.push_back(m);
    fdb::create_model_tables(others);
    org::run_initial_data(nullptr);
    kestrane::options::run_initial_data(nullptr);
    kestrane::versioning::run_initial_data(nullptr);
    kestrane::failover::run_initial_data(nullptr);
    kestrane::event::run_initial_data(nullptr);
    server::run_initial_data(nullptr);
    // The device tables that the role editor's custom permissions write.
    namespace k = kestrane;
    k::camera::register_models();
    k::inspection::register_models();
    k::audio::register_models();
    k::serialport::register_models();
    k::softtrigger::register_models();
    // A second registry keeps this run to the image and inspection migrations; the first one has
    // already been carried out.
    fdb::MigrationRegistry histories;
    k::image::add_migrations(histories);
    k::inspection::add_migrations(histories);
    fdb::MigrationExecutor(d, histories, nullptr).migrate_all();
    std::vector<const fdb::ModelMeta*> tables = k::camera::camera_models();
    for (auto* m : k::camera::list_preference_models()) tables.push_back(m);
    for (auto* m : k::audio::audio_models()) tables.push_back(m);
    for (auto* m : k::serialport::serialport_models()) tables.push_back(m);
    for (auto* m : k::softtrigger::softtrigger_models()) tables.push_back(m);
    fdb::create_model_tables(tables);
    k::camera::run_initial_data(nullptr);
    k::image::run_initial_data(nullptr);
    k::inspection::run_initial_data(nullptr);
    k::inspection::register_display_service_factory();
}

// Saves a user and returns it with the id that grant() needs. The password is set before the save
// so that the stored row includes it.
org::EnterpriseUser user(const std::string& name, std::int64_t group, bool admin,
                         const char* password) {
    org::EnterpriseUser u;
    u.username = name;
    u.first_name = name;
    u.is_superuser = admin;
    u.group_id = group;
    org::set_password(u, password);
    fdb::save(u);
    return u;
}

server::Server recorder(const std::string& name, std::int64_t group) {
    server::Server s;
    s.name = name;
    s.address = "10.0.1." + std::to_string(fdb::objects<server::Server>().count() + 10);
    s.serverStatus_id = 3;  // Connected
    s.group_id = group;
    s.save();
    return s;
}

// Saves a role with Live switched on and no other permission touched. With std::nullopt it belongs
// to no group, as "Found Role" does.
org::UserRole role(const std::string& name, std::optional<std::int64_t> group) {
    org::UserRole r;
    r.name = name;
    r.group_id = group;
    r.Live = true;
    fdb::save(r);
    return r;
}

void grant(const org::EnterpriseUser& u, const org::UserRole& r) {
    org::Membership m;
    m.user_id = u.id;
    // The membership takes the user's group, not the role's: "operator" holds "Busy Role" of the
    // root group through a membership in "Branch". The user must have a group, since the optional
    // is dereferenced here.
    m.group_id = *u.group_id;
    m.userRole_id = r.id;
    fdb::save(m);
}

void recorder_user(const server::Server& s, const org::UserRole& r) {
    org::ServerUserRole link;
    link.server_id = s.id;
    link.userRole_id = r.id;
    fdb::save(link);
    org::UnmanagedServerUser u;
    u.server_id = s.id;
    u.name = "dockhand";
    u.userRoleName = r.name;
    u.userRole_id = r.id;
    fdb::save(u);
}

void seed(const char* pass) {
    org::EnterpriseGroup branch;
    branch.name = "Branch";
    org::insert_group(branch, org::ROOT_GROUP_ID);
    user("admin", org::ROOT_GROUP_ID, true, pass);
    std::vector<server::Server> nvrs;
    for (int i = 1; i <= 17; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "NVR %02d", i);
        // Odd numbers go to the root group and even ones to "Branch", which makes 9 and 8
        // recorders.
        nvrs.push_back(recorder(name, i % 2 ? org::ROOT_GROUP_ID : branch.id));
    }
    // The predefined "Live Only" of the root group may not be edited; this one may.
    role("Live Only", branch.id);
    auto night = role("Night Shift", branch.id);
    auto gone = user("former", branch.id, false, pass);
    grant(gone, night);
    // Removal has to wait until the grant is saved, because grant() needs the user's id and group.
    fdb::remove(gone);
    recorder_user(nvrs[0], role("Dock Role", org::ROOT_GROUP_ID));
    auto busy = role("Busy Role", org::ROOT_GROUP_ID);
    grant(user("operator", branch.id, false, pass), busy);
    for (int i = 0; i < 17; ++i) {
        org::CorruptUserRole c;
        c.server_id = nvrs[i].id;
        c.managed_by_id = busy.id;
        c.missing = i < 12;
        // For i = 0 to 11 the copy is missing and both flags are false. For i = 12 to 16, "NVR 13"
        // to "NVR 17", it exists with Ptz and Export on, which role() does not set, so these five
        // differ in their permissions.
        c.Ptz = c.Export = !c.missing;
        fdb::save(c);
    }
    auto found = role("Found Role", std::nullopt);
    org::ServerUserRole link;
    link.server_id = nvrs[1].id;
    link.userRole_id = found.id;
    fdb::save(link);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Done before the database or web server can start threads, because a thread inherits the
    // signal mask of its creator and a stop signal must be left for wait_for_stop_signal().
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        // Set after parsing, so these folders replace any that the command line gave.
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-userrole-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        // The helpers above save rows and create tables without naming a database, so the default
        // must be set before prepare_database() and seed() run.
        fdb::Database::set_default(database);
        fdb::MigrationRegistry registry;
        prepare_database(*database, registry);
        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        // Only an unset variable selects the fallback; one set to an empty string is used as it
        // is.
        if (!pass) pass = "Harbour#Lamp7";
        seed(pass);

        WebServer web(cl.options, logger);
        framework::scope::reset_for_tests();
        framework::AppRegistry apps;
        framework::rest::ApiRouter api{"api/"};
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(server::app());
        // An aliasing pointer without an owner: it points at the authenticator that web returns
        // and never deletes it. web is declared before auth, api and site, so it is destroyed
        // after them.
        std::shared_ptr<framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                             &web.authenticator());
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        framework::SiteContext site{web.app(), auth, api, logger, web.session_store()};
        apps.install_site(site);
        // The role editor's resources without the device modules' own pages.
        kestrane::camera::declare_scopes();
        kestrane::userroles::declare_scopes();
        kestrane::userroles::register_api(api);
        // Comes after install_site() and register_api(), which are both handed the api, and before
        // the server starts.
        api.install(web.app().router());
        web.start();
        wait_for_stop_signal(stop_signals);
        web.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_userrole_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
