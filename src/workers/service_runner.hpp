// Running a service program in the console: the loop runner that restarts a crashed run
// function, and the service-manager entry points that only exist on Windows.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "workers/process_handler.hpp"

namespace kestrane::workers {

// The Windows service commands of the service programs.
bool is_windows_service_command(const std::string& arg);

// On Windows this hosts the run function under the service control manager. This system runs
// on Linux, where a service is a console process under the service manager: when the first
// program argument is a Windows service command (install, update, remove, start, stop,
// restart, debug) it prints a message saying so on standard error and returns true (the
// caller then exits with status 2); otherwise returns false and the caller runs in the
// console.
bool HandleWindowsProcess(int argc, char** argv, const std::shared_ptr<spdlog::logger>& logger,
                          const std::string& service_name);

// Marks a Windows service to end its own process after a failure; nothing on Linux, where the
// service manager sees the exit status.
inline void setWindowsError() {}

struct RunLoopOptions {
    std::chrono::milliseconds sleep_time{5000};
    std::chrono::milliseconds stop_wait_time{20000};
    std::chrono::milliseconds crash_delay{10000};
    LivenessHooks liveness;
};

// Logs "Starting <name>", calls run with a fresh ProcessHandler, and returns after
// "Graceful shutdown requested. Exiting <name>." once run returned with a stop requested.
// When run returns without a stop it is called again at once; when it throws, the failure is
// logged as "<name> crashed. Restarting in 10 seconds..." and run is called again after the
// crash delay (sooner when a stop is requested meanwhile).
void run_loop_forever(const std::string& service_name,
                      const std::shared_ptr<spdlog::logger>& logger,
                      const std::function<void(ProcessHandler&)>& run, RunLoopOptions options = {});

}  // namespace kestrane::workers
