// The system's applications put together. Every program calls register_apps() once at
// start-up, before it opens the data layer or runs a command; the registries it fills (schema
// histories, static data, installer commands) are then complete for the whole process.
#pragma once

#include <memory>

#include "framework/db/commands.hpp"
#include "framework/db/connection.hpp"
#include "utils/logging.hpp"

namespace kestrane::apps {

// Adds every application's descriptor to the app registry (framework/app) and registers their
// schema histories and seeding in dependency order. Calling it again does nothing. This is the
// one place that names the system's applications.
void register_apps();

// The data layer of the configured default database (KestraneSvc.ini of the site folder,
// through setup_environment), with the settings store's secrets sealed by the installation's
// credential vault (keys from the deployment secrets, else generated key files in the site's
// "keys" folder). Raises settings::ConfigError when the configuration file cannot
// be read and database::DatabaseConfigError when its database section is unusable.
std::shared_ptr<framework::db::Database> open_default_database(const utils::Logger& logger);

// This build's migration manifest: every registered application with its newest migration.
framework::db::Manifest build_manifest();

// Adds the schema commands (new_migrations, update_migrations, downgrade_migrations,
// compare_manifests, transition_south_check) to the installer's command table. Each opens the
// default database when it runs.
void register_installer_commands();

}  // namespace kestrane::apps
