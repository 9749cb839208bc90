// The web service of the OpenID Connect browser test: local logins, the organization's pages,
// the directory, OpenID Connect and audit log apps with their pages and API, over one throwaway
// database
// (--database), and the OpenID Connect test provider started beside it. The root administrator
// "admin" and "regional", administrator of the group "Region" below the root, have the
// password _KN_ADMIN_PASSWORD; the provider group "viewers" maps to the root
// group, so the provider's user "alice" can sign in once the provider settings are saved (none
// are stored at start). Prints "OIDC issuer <url>" once the provider is up, before the web
// service listens. Same command line as kestranesvc.
#include <csignal>
#include <iostream>

#include "auditlogger/app.hpp"
#include "auditlogger/auditor.hpp"
#include "auditlogger/models.hpp"
#include "domain/models.hpp"
#include "domain/setup.hpp"
#include "framework/app/app.hpp"
#include "oauth/models.hpp"
#include "oauth/setup.hpp"
#include "organization/app.hpp"
#include "organization/passwords.hpp"
#include "organization/setup.hpp"
#include "organization/tree.hpp"
#include "test_provider.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"
#include "zqKestrane/settings.hpp"

namespace fdb = kestrane::framework::db;
namespace http = kestrane::framework::http;
namespace oauth = kestrane::oauth;
namespace org = kestrane::organization;

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kn-oauth-site");
        auto database = org::open_organization_database(cl.options.database, logger);
        oauth::register_models();
        kestrane::domain::register_models();
        fdb::MigrationRegistry registry;
        org::add_migrations(registry);
        kestrane::domain::add_migrations(registry);
        oauth::add_migrations(registry);
        kestrane::auditlogger::register_models();
        kestrane::auditlogger::add_migrations(registry);
        fdb::MigrationExecutor(*database, registry, logger).migrate_all();
        kestrane::auditlogger::run_initial_data(logger);

        const char* pass = std::getenv("_KN_ADMIN_PASSWORD");
        org::EnterpriseGroup region;
        region.name = "Region";
        org::insert_group(region, org::ROOT_GROUP_ID);
        for (const auto& [name, group] :
             {std::pair<std::string, std::int64_t>{"admin", org::ROOT_GROUP_ID},
              {"regional", region.id}}) {
            org::EnterpriseUser u;
            u.username = name;
            u.slug = name;
            u.is_superuser = true;
            u.group_id = group;
            org::set_password(u, pass ? pass : "Harbour#Lamp7");
            fdb::save(u);
        }
        oauth::OAuthGroupAssociation viewers;
        viewers.oauth_group = "viewers";
        viewers.group_id = org::ROOT_GROUP_ID;
        fdb::save(viewers);

        kestrane::testing::TestOidcProvider provider;
        std::cout << "OIDC issuer " << provider.issuer() << std::endl;
        oauth::ClientSettings settings;
        settings.ca_file = provider.ca_file();

        WebServer server(cl.options, logger);
        // The server owns the authenticator and outlives the apps' use of it.
        std::shared_ptr<http::Authenticator> auth(std::shared_ptr<void>{}, &server.authenticator());
        kestrane::framework::AppRegistry apps;
        apps.add(kestrane::zqKestrane::settings_app());
        apps.add(org::app());
        apps.add(kestrane::domain::app());
        apps.add(oauth::app(settings));
        apps.add(kestrane::auditlogger::app());
        // The audit log's ready step: the audited models are all registered by now.
        kestrane::auditlogger::auditor().set_up();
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
        std::cerr << "kn_oauth_testsite: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
