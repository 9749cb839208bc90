// The web service with the organization's pages, API and local logins, put together from its app
// descriptor. Same command line as
// kestranesvc; the organization data lives in KN_ORG_DATABASE (a SOCI connection string; by
// default the web database). On a database without an administrator the first one is created
// from _KN_ADMIN_USER / _KN_ADMIN_PASSWORD, or with a generated password printed once.
#include <spdlog/spdlog.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "framework/net/descriptors.hpp"
#include "organization/admin.hpp"
#include "organization/app.hpp"
#include "organization/setup.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace org = kestrane::organization;
namespace http = kestrane::framework::http;

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    kestrane::framework::net::raise_descriptor_limit();
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (cl.options.template_dirs.empty()) cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        if (cl.options.static_dir.empty()) cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kestrane-org");
        const char* org_db = std::getenv("KN_ORG_DATABASE");
        auto database = org::open_organization_database(
            org_db && *org_db ? org_db : cl.options.database, logger);
        auto admin = org::db::objects<org::EnterpriseUser>()
                         .filter("id", org::db::Value(std::int64_t{1}))
                         .first();
        if (!admin || admin->password.empty()) {
            const char* name = std::getenv("_KN_ADMIN_USER");
            const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
            std::optional<std::string> password;
            if (pass && *pass) password = pass;
            auto made = org::create_admin(name && *name ? name : "admin", password);
            std::cout << "Created administrator '" << made.user.username << "'" << std::endl;
            if (made.generated_password)
                std::cout << "Password (shown once, change it at the first login): "
                          << *made.generated_password << std::endl;
        }
        WebServer server(cl.options, logger);
        // The server owns the authenticator and outlives the apps' use of it.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &server.authenticator());
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        kestrane::framework::rest::ApiRouter api("api/");
        api.settings().authenticator = auth;
        api.settings().logger = logger;
        kestrane::framework::SiteContext site{server.app(), auth, api, logger,
                                              server.session_store()};
        apps.install_site(site);
        api.install(server.app().router());
        server.add_housekeeping([&apps] { apps.housekeeping(); });
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_org_site: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
