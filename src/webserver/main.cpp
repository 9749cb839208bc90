// kestranesvc: the web service program. Runs in the console until SIGTERM or SIGINT.

#include "framework/net/descriptors.hpp"
#include "settings/environment.hpp"
#include "settings/secrets.hpp"
#include "utils/logging.hpp"
#include "webserver/cli.hpp"
#include "webserver/site.hpp"
#include "webserver/web_server.hpp"

#include <spdlog/spdlog.h>

#include <sys/stat.h>
#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    // Whatever the shell's umask, what this program creates (configuration, database, logs,
    // media, keys) is its owner's only.
    ::umask(S_IRWXG | S_IRWXO);
    // The listeners budget their connections against this limit.
    kestrane::framework::net::raise_descriptor_limit();
    using namespace kestrane::webserver;
    // Block the stop signals before any thread starts, so that only the wait below receives them.
    const sigset_t stop_signals = block_stop_signals();
    std::signal(SIGPIPE, SIG_IGN);

    // The process logger: logs/logfile-webservice in the site folder, and the console.
    kestrane::utils::LoggingConfig log_config;
    log_config.logs_dir = kestrane::settings::site_root() / "logs";
    log_config.process_name = "webservice";
    kestrane::utils::LOGGER_FACTORY().initialize(log_config);
    auto logger = kestrane::utils::LOGGER_FACTORY().get_logger("webservice", "INFO", true, true);
    logger->flush_on(spdlog::level::info);
    // Names only, never values: the operator learns what to replace.
    for (const auto& name : kestrane::settings::placeholder_secrets())
        logger->warn(
            "The deployment secret {} still has its built-in placeholder value; give this "
            "installation its own ('installer generate_secrets' makes them for a new one).",
            name);

    SiteSetup site;
    try {
        site = site_setup(logger);
    } catch (const std::exception& e) {
        logger->critical("Web service cannot read its site configuration: {}", e.what());
        return 1;
    }

    CommandLine cl;
    try {
        cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc), site.options);
    } catch (const std::exception& e) {
        std::cerr << "kestranesvc: " << e.what() << "\n" << usage();
        return 2;
    }
    if (cl.help) {
        std::cout << usage();
        return 0;
    }
    if (cl.options.template_dirs.empty())
        cl.options.template_dirs.emplace_back(KN_DEFAULT_TEMPLATE_DIR);
    if (cl.options.static_dir.empty()) cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
    logger->set_level(spdlog::level::from_str(cl.log_level));

    try {
        WebServer server(cl.options, logger);
        install_applications(server, logger);
        server.start();
        logger->info("Web service started");
        const int sig = wait_for_stop_signal(stop_signals);
        logger->info("Stopping web service (signal {})", sig);
        server.stop();
        logger->info("Web service stopped");
    } catch (const std::exception& e) {
        logger->critical("Web service failed to start: {}", e.what());
        return 1;
    }
    return 0;
}
