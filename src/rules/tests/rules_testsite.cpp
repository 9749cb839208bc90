// The web service of the rules browser test: local logins, the rules pages, the rules API, the
// recorder and camera lists and the organization's pages over one throwaway database
// (--database), with two recorders and a camera each in the root group, more recorders than one
// page of the editor's pickers ("Dock NVR 01" to "Dock NVR 55") in its subgroup "Dock", and the
// users "admin", an administrator, and "alice", who is none, both with the password
// _KN_ADMIN_PASSWORD, beside more users than one page ("crew01" to "crew55", no password). One
// administrative event type is known, so that the editor offers one. Same command line as
// kestranesvc.

#include <csignal>
#include <iostream>

#include "camera/visibility.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/tree.hpp"
#include "rules/app.hpp"
#include "rules_fixture.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace org = kestrane::organization;
namespace rules = kestrane::rules;

namespace {

org::EnterpriseUser user(const std::string& name, bool superuser, const std::string& password) {
    org::EnterpriseUser u;
    u.username = name;
    u.slug = name;
    u.first_name = name == "alice" ? "Alice" : "";
    u.email = name + "@example.com";
    u.is_superuser = superuser;
    u.group_id = org::ROOT_GROUP_ID;
    org::set_password(u, password);
    fdb::save(u);
    return u;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-rules-site");
        auto database = std::make_shared<fdb::Database>(
            fdb::database_config_from_url(cl.options.database), logger);
        fdb::MigrationRegistry registry;
        rules::testing::prepare_rules_database(database, registry);
        kestrane::camera::register_camera_visibility();
        kestrane::event::set_admin_event_types({{"USER_CREATED", 60001}});

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        const std::string password = pass ? pass : "Harbour#Lamp7";
        user("admin", true, password);
        user("alice", false, password);
        std::int64_t guid = 0;
        for (const char* name : {"Harbour NVR", "Quay NVR"}) {
            kestrane::server::Server s;
            s.name = name;
            s.address =
                std::string(name == std::string("Harbour NVR") ? "harbour" : "quay") + ".example";
            s.serverStatus_id = 1;
            s.group_id = org::ROOT_GROUP_ID;
            s.save();
            kestrane::camera::Camera c;
            c.server_id = s.id;
            c.serverDeviceGuid = static_cast<std::int32_t>(++guid);
            c.name = guid == 1 ? "Gate" : "Quay side";
            c.save();
        }

        org::EnterpriseGroup dock;
        dock.name = "Dock";
        org::insert_group(dock, org::ROOT_GROUP_ID);
        std::vector<kestrane::server::Server> docks(55);
        for (std::size_t i = 0; i < docks.size(); ++i) {
            const std::string n = (i < 9 ? "0" : "") + std::to_string(i + 1);
            docks[i].name = "Dock NVR " + n;
            docks[i].address = "dock" + n + ".example";
            docks[i].serverStatus_id = 1;
            docks[i].group_id = dock.id;
            docks[i].save();
        }
        for (int i = 1; i <= 55; ++i) {
            org::EnterpriseUser u;
            u.username = u.slug = (i < 10 ? "crew0" : "crew") + std::to_string(i);
            u.email = u.username + "@example.com";
            u.group_id = org::ROOT_GROUP_ID;
            fdb::save(u);
        }

        WebServer server(cl.options, logger);
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &server.authenticator());
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        // The recorder and camera pages are not part of this site; their REST lists (which the
        // editor's pickers page through) are.
        apps.add(rules::testing::fleet_lists());
        apps.add(rules::app());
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
        std::cerr << "kn_rules_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
