#include "workers/service_runner.hpp"

#include <spdlog/spdlog.h>

#include <iostream>
#include <thread>
#include <typeinfo>

#include "workers/stop_signals.hpp"

namespace kestrane::workers {

bool is_windows_service_command(const std::string& arg) {
    for (const char* c : {"install", "update", "remove", "start", "stop", "restart", "debug"}) {
        if (arg == c) return true;
    }
    return false;
}

bool HandleWindowsProcess(int argc, char** argv, const std::shared_ptr<spdlog::logger>& logger,
                          const std::string& service_name) {
    if (argc < 2 || !is_windows_service_command(argv[1])) return false;
    std::string command = argv[1];
    std::cerr << "'" << command << "' is a Windows service command and is not available on "
              << "Linux. Here " << service_name << " runs as a console process under the "
              << "system's service manager; use it instead, for example: systemctl " << command
              << " " << service_name << std::endl;
    if (logger) logger->warn("Windows service command '{}' refused on Linux", command);
    return true;
}

void run_loop_forever(const std::string& service_name,
                      const std::shared_ptr<spdlog::logger>& logger_in,
                      const std::function<void(ProcessHandler&)>& run, RunLoopOptions options) {
    auto logger = logger_in ? logger_in : spdlog::default_logger();
    install_stop_signal_handlers();
    logger->info("Starting {}", service_name);
    if (options.liveness.on_start) {
        try {
            options.liveness.on_start();
        } catch (const std::exception& e) {
            logger->error("{} liveness\n{}: {}", service_name, typeid(e).name(), e.what());
        }
    }
    for (;;) {
        ProcessHandler handler(options.sleep_time, options.stop_wait_time, options.liveness);
        try {
            run(handler);
            if (!handler.continueRunning()) {
                logger->info("Graceful shutdown requested. Exiting {}.", service_name);
                return;
            }
        } catch (const std::exception& e) {
            logger->error("{} crashed. Restarting in 10 seconds...\n{}: {}", service_name,
                          typeid(e).name(), e.what());
            auto until = std::chrono::steady_clock::now() + options.crash_delay;
            while (std::chrono::steady_clock::now() < until && !stop_requested()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
    }
}

}  // namespace kestrane::workers
