// A web service serving only the image page, for the browser test of that page. Same command
// line as kestranesvc.
#include <spdlog/spdlog.h>

#include <csignal>
#include <iostream>

#include "image/views.hpp"
#include "webserver/cli.hpp"
#include "webserver/web_server.hpp"

int main(int argc, char** argv) {
    using namespace kestrane::webserver;
    const sigset_t stop_signals = block_stop_signals();
    try {
        CommandLine cl = parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
        if (cl.options.template_dirs.empty()) cl.options.template_dirs = {KN_DEFAULT_TEMPLATE_DIR};
        if (cl.options.static_dir.empty()) cl.options.static_dir = KN_DEFAULT_STATIC_DIR;
        auto logger = console_logger("kestrane-image");
        WebServer server(cl.options, logger);
        kestrane::image::install_pages(server.app());
        server.start();
        wait_for_stop_signal(stop_signals);
        server.stop();
    } catch (const std::exception& e) {
        std::cerr << "kn_image_site: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
