/*
 * Connects the site folder's configuration and the registered applications to the web server.
 * site_setup runs first and yields the options and the database; install_applications then fills a
 * server built from those options. The two share the process-wide application registry and the
 * default database.
 */
#include "webserver/site.hpp"

#include <filesystem>

#include "api/api.hpp"
#include "apps/apps.hpp"
#include "framework/app/app.hpp"
#include "settings/config.hpp"
#include "settings/environment.hpp"

namespace kestrane::webserver {

namespace db = framework::db;

namespace {

// Empty text means not set. Unlike on the command line, 0 and words such as "off" are refused
// here, with an error that names the configuration file and the key.
std::optional<std::uint16_t> port_setting(const std::string& key, const std::string& text) {
    if (text.empty()) return std::nullopt;
    try {
        size_t used = 0;
        long p = std::stol(text, &used);
        if (used == text.size() && p > 0 && p <= 65535) return static_cast<std::uint16_t>(p);
    } catch (const std::exception&) {
    }
    throw settings::ConfigError(std::string(settings::CONFIG_FILE_NAME) + ": " + key +
                                " is not a port number: " + text);
}

}  // namespace

SiteSetup site_setup(const utils::Logger& logger) {
    SiteSetup setup;
    const auto root = settings::site_root();
    if (!std::filesystem::exists(root / settings::CONFIG_FILE_NAME)) {
        logger->warn("No {} in {}: serving with the built-in defaults", settings::CONFIG_FILE_NAME,
                     root.string());
        // Returns before the applications are registered and the database is opened, so
        // setup.database stays empty.
        return setup;
    }
    const auto& project = settings::setup_environment();
    const auto& config = project.config;
    // The two ports differ: an empty HTTP setting keeps the default port, while an empty HTTPS
    // setting clears it.
    if (auto p = port_setting("WebServiceHttpPort", config.get("WebServiceHttpPort")))
        setup.options.http_port = p;
    setup.options.https_port =
        port_setting("WebServiceHttpsPort", config.get("WebServiceHttpsPort"));
    const std::string host = config.get("WebServiceHostname");
    if (!host.empty()) setup.options.allowed_hosts.push_back(host);
    setup.options.time_zone = project.time_zone.empty() ? "UTC" : project.time_zone;

    apps::register_apps();
    setup.database = apps::open_default_database(logger);
    db::Database::set_default(setup.database);
    // The function is stored in the options, which get copied. A weak pointer keeps those copies
    // from holding the database open, and once it is gone a caller gets a DatabaseError.
    std::weak_ptr<db::Database> weak = setup.database;
    setup.options.connections = [weak]() -> soci::session& {
        auto database = weak.lock();
        if (!database) throw db::DatabaseError("the system database is closed");
        db::Database::Lease lease(*database);
        return lease.session();
    };
    return setup;
}

void install_applications(WebServer& server, const utils::Logger& logger) {
    // Every registered application's scopes, middleware, pages and viewsets, then the API.
    static bool installed = false;
    // The registered applications are installed for the first server of the process; later calls
    // skip to the steps below. register_apps is called here too because site_setup returns before
    // its own call when there is no configuration file.
    if (!installed) {
        installed = true;
        apps::register_apps();
        framework::SiteContext site{server.app(), server.shared_authenticator(), api::current_api(),
                                    logger, server.session_store()};
        framework::AppRegistry::instance().install_site(site);
    }
    server.app().use(api::user_agent_middleware());
    server.add_housekeeping([] { framework::AppRegistry::instance().housekeeping(); });
    api::install_api(server.app(), server.shared_authenticator(), logger);
    // current_api() is shared by the process, so the latest call's option applies.
    api::current_api().settings().basic_over_http = server.options().basic_auth_over_http;
}

}  // namespace kestrane::webserver
