/*
 * Brings a service process up in a fixed order, runs its body and turns the outcome into an exit
 * status; logging comes before environment, applications and database so that a failure in those
 * can be logged.
 */
#include "apps/service_program.hpp"

#include <spdlog/spdlog.h>

#include "apps/apps.hpp"
#include "framework/net/descriptors.hpp"
#include "settings/environment.hpp"

namespace kestrane::apps {

int run_service_program(const std::string& name, std::string_view level,
                        const std::function<int(const ServiceProgram&)>& body) {
    // The connections a service holds are budgeted against this limit.
    framework::net::raise_descriptor_limit();
    utils::LoggingConfig log_config;
    log_config.logs_dir = settings::site_root() / "logs";
    log_config.process_name = name;
    utils::LOGGER_FACTORY().initialize(log_config);
    auto logger = utils::LOGGER_FACTORY().get_logger(name, level, false, true);
    logger->flush_on(spdlog::level::info);
    try {
        settings::setup_environment();
        register_apps();
        ServiceProgram program{logger, open_default_database(logger), {}};
        // Done before body runs, so code that uses the default database and code that uses
        // program.database work on the same object.
        framework::db::Database::set_default(program.database);
        program.site = settings::site_root();
        int rc = body(program);
        utils::LOGGER_FACTORY().flush_all();
        return rc;
    } catch (const std::exception&) {
        utils::LogException(name, logger);
        utils::LOGGER_FACTORY().flush_all();
        return 1;
    }
}

}  // namespace kestrane::apps
