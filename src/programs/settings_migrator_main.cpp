// settings_migrator: the settings migration as a program of its own. It prepares the process
// environment as the installer does, chooses the folder (in a development run a scratch folder
// under the build's media folder holding the checkout's default settings, else the site folder)
// and migrates that folder's settings files into the settings store. Exit status 0 on success,
// 1 when the migration failed or no folder could be chosen.
#include <sys/stat.h>

#include <exception>
#include <iostream>

#include "apps/apps.hpp"
#include "framework/db/connection.hpp"
#include "installer/settings_migrator.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

int main() {
    ::umask(S_IRWXG | S_IRWXO);
    namespace ki = kestrane::installer;
    try {
        kestrane::settings::setup_environment();
        auto logger = kestrane::utils::LOGGER_FACTORY().get_logger(
            "installer", "INFO", kestrane::settings::is_development(), true);
        const auto dir = ki::_get_default_settings_install_dir(KN_SETTINGS_MEDIA_DIR,
                                                               KN_BUILD_SETTINGS_FILE, logger);
        if (!dir) return 1;
        kestrane::apps::register_apps();
        auto database = kestrane::apps::open_default_database(logger);
        kestrane::framework::db::Database::set_default(database);
        return ki::get_settings_command(*dir, logger, database.get());
    } catch (const std::exception& e) {
        std::cerr << "settings_migrator: " << e.what() << "\n";
        return 1;
    }
}
