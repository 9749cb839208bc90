// The web service in its site: options from the site's configuration file and the system's
// applications installed into the web application. Used by the kestranesvc program.
#pragma once

#include <memory>

#include "framework/db/connection.hpp"
#include "utils/logging.hpp"
#include "webserver/web_server.hpp"

namespace kestrane::webserver {

struct SiteSetup {
    WebServerOptions options;
    // The system database, set as the data layer's default; null without a configuration file.
    std::shared_ptr<framework::db::Database> database;
};

// When the site folder holds "KestraneSvc.ini": the web ports (WebServiceHttpPort,
// WebServiceHttpsPort), the host name as an allowed host, and the sessions in the system
// database. Without a configuration file: the defaults, with a warning. Raises
// settings::ConfigError for a configuration file that cannot be read, and
// database::DatabaseConfigError for an unusable database section.
SiteSetup site_setup(const utils::Logger& logger);

// Installs the applications' pages and the REST API under "api/" into the server.
void install_applications(WebServer& server, const utils::Logger& logger);

}  // namespace kestrane::webserver
