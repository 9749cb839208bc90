// A web service serving only the image page, for the browser test of that page. Same command
// line as kestranesvc.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>

#include "image/views.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (cl.options.template_dirs.empty()) cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        if (cl.options.static_dir.empty()) cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = std::make_shared<spdlog::logger>(
            "kestrane-image", std::make_shared<spdlog::sinks::stdout_sink_mt>());
        logger->flush_on(spdlog::level::trace);
        WebServer server(cl.options, logger);
        kestrane::image::install_pages(server.app());
        server.start();
        int sig = 0;
        sigwait(&stop_signals, &sig);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_image_site: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
