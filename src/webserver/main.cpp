// kestranesvc: the web service program. Runs in the console until SIGTERM or SIGINT.

#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    // Block the stop signals before any thread starts, so that only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    CommandLine cl;
    try {
        cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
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

    auto logger = std::make_shared<spdlog::logger>(
        "webserver", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    logger->set_level(spdlog::level::from_str(cl.log_level));
    logger->flush_on(spdlog::level::trace);

    try {
        WebServer server(cl.options, logger);
        server.start();
        logger->info("Web service started");
        int sig = 0;
        sigwait(&stop_signals, &sig);
        logger->info("Stopping web service (signal {})", sig);
        server.stop();
        logger->info("Web service stopped");
    } catch (const std::exception& e) {
        logger->critical("Web service failed to start: {}", e.what());
        return 1;
    }
    return 0;
}
