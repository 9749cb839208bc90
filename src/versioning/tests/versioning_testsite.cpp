// The web service of the version pages' browser test: local logins and the catalogue pages
// reached from the main menu, over one database (--database) holding versions of every product,
// two recorders running one of them and an update scheduled to it. The root administrator
// "admin" and the plain user "viewer" have the password _KN_ADMIN_PASSWORD. Manifest requests
// are answered by a stand-in that reads nothing: "New installers are available", or the error
// text of an upload whose content is "broken". Same command line as kestranesvc.

#include <csignal>
#include <iostream>

#include "framework/scope/scope.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/static_data.hpp"
#include "organization/visibility.hpp"
#include "schedule/models.hpp"
#include "server/tests/server_fixture.hpp"
#include "versioning/api.hpp"
#include "versioning/app.hpp"
#include "versioning/models.hpp"
#include "versioning/tables.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace org = kestrane::organization;
namespace ver = kestrane::versioning;
using fdb::Value;

namespace {

void prepare_database(const std::shared_ptr<fdb::Database>& d, fdb::MigrationRegistry& registry) {
    fdb::Database::set_default(d);
    kestrane::server::app().models();
    kestrane::report::add_migrations(registry);
    kestrane::event::add_migrations(registry);
    org::add_migrations(registry);
    fdb::MigrationExecutor(*d, registry, nullptr).migrate_all();
    fdb::create_model_tables(kestrane::server::testing::tables_without_history());
    fdb::create_model_tables({&ver::AvailableUpdatesPreferences()});
    org::run_initial_data(nullptr);
    kestrane::options::run_initial_data(nullptr);
    ver::run_initial_data(nullptr);
    kestrane::failover::run_initial_data(nullptr);
    kestrane::event::run_initial_data(nullptr);
    kestrane::server::run_initial_data(nullptr);
    kestrane::schedule::run_initial_data(nullptr);
}

void add_user(const std::string& name, bool superuser, const std::string& password) {
    org::EnterpriseUser u;
    u.username = name;
    u.first_name = name;
    u.is_superuser = superuser;
    u.group_id = org::ROOT_GROUP_ID;
    org::set_password(u, password);
    fdb::save(u);
}

ver::ProductVersion add_version(const std::string& name, std::int64_t product,
                                const std::string& platform, bool recommended,
                                const std::string& link) {
    auto p = fdb::get_or_create<ver::Platform>({{"name", Value(platform)}}).first;
    ver::ProductVersion v;
    v.name = name;
    v.product_id = product;
    v.platform_id = p.id;
    v.recommended = recommended ? 1 : 0;
    v.downloadLink = link;
    v.buildDate = fdb::now();
    v.rbkDate = "2026-03-01";
    fdb::save(v);
    return v;
}

kestrane::server::Server add_server(const std::string& name, const ver::ProductVersion& v) {
    kestrane::server::Server s;
    s.name = name;
    s.address = name + ".example";
    s.serverStatus_id = 1;
    s.group_id = org::ROOT_GROUP_ID;
    s.save();
    kestrane::server::ServerProduct link;
    link.server_id = s.id;
    link.productVersion_id = v.id;
    fdb::save(link);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-versioning-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        prepare_database(database, registry);

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        const std::string password = pass ? pass : "Harbour#Lamp7";
        add_user("admin", true, password);
        add_user("viewer", false, password);
        auto running = add_version("26.1.7.0", ver::ZQ_SERVER, "Windows 64-bit", false,
                                   "https://dl.example/server-26.1.7.0.exe");
        add_version("26.2.0.0", ver::ZQ_SERVER, "Linux 64-bit", true,
                    "https://dl.example/server-26.2.0.0.deb");
        add_version("25.9.0.0", ver::ZQ_SERVER, "Linux 64-bit", false, "javascript:alert(1)");
        add_version("26.1.0.0", 4, "Windows 64-bit", true, "https://dl.example/client.exe");
        add_version("3.4.0.0", ver::ZQ_WEB, "Linux 64-bit", false, "");
        add_version("1.0.0.0", ver::CAMERA_FIRMWARE, "Linux 64-bit", false, "");
        auto harbour = add_server("Harbour NVR", running);
        add_server("Quay NVR", running);
        kestrane::server::ServerScheduledUpdate update;
        update.server_id = harbour.id;
        update.serverVersion_id = running.id;
        fdb::save(update);

        ver::set_manifest_request(
            [](kestrane::framework::http::Request& r) -> std::optional<std::string> {
                for (const auto& f : r.FILES)
                    if (f.field_name == "ini" && f.data == "broken")
                        return "Error processing manifest";
                return std::nullopt;
            });

        WebServer server(cl.options, logger);
        std::shared_ptr<kestrane::framework::http::Authenticator> auth(std::shared_ptr<void>{},
                                                                       &server.authenticator());
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(ver::app());
        kestrane::framework::rest::ApiRouter api("api/");
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        apps.install_site(site);
        api.install(server.app().router());
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_versioning_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
