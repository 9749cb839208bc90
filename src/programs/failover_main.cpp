// failover: the failover service process. The service host starts it when the optional feature
// "failover" is on and stops it with SIGTERM.
#include <spdlog/spdlog.h>

#include "apps/apps.hpp"
#include "failover/config_lock.hpp"
#include "failover/constants.hpp"
#include "failover/process.hpp"
#include "messaging/installation_secret.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"

namespace kf = kestrane::failover;
namespace ku = kestrane::utils;

int main() {
    ku::LoggingConfig log_config;
    log_config.logs_dir = kestrane::settings::site_root() / "logs";
    log_config.process_name = kf::FAILOVER_PROCESS_NAME;
    ku::LOGGER_FACTORY().initialize(log_config);
    auto logger = ku::LOGGER_FACTORY().get_logger(kf::FAILOVER_PROCESS_NAME,
                                                  kf::FAILOVER_LOG_LEVEL(), false, true);
    logger->flush_on(spdlog::level::info);
    try {
        kestrane::settings::setup_environment();
        kestrane::apps::register_apps();
        auto database = kestrane::apps::open_default_database(logger);
        kestrane::framework::db::Database::set_default(database);
        const auto site = kestrane::settings::site_root();
        auto lock = std::make_shared<kf::ServerConfigLock>(kf::server_config_lock_path(site));
        kf::FailoverProcess process(
            std::make_shared<kestrane::workers::ShutdownEvent>(), lock, logger,
            {.database = database, .secret = kestrane::messaging::installation_secret(site)});
        int rc = process.run();
        ku::LOGGER_FACTORY().flush_all();
        return rc;
    } catch (const std::exception&) {
        ku::LogException(kf::FAILOVER_PROCESS_NAME, logger);
        ku::LOGGER_FACTORY().flush_all();
        return 1;
    }
}
