// Starting another program of the system as a child process.
#pragma once

#include <spdlog/logger.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::workers {

// Appends "<time> Launching the following command <args>" to logs/logfile-launcher under the
// site folder and logs the same text at info level, then starts args[0] with the other
// arguments as its argument vector (no shell), with exactly the given environment, its
// standard output and error appended to that file, no other inherited file handles, and in a
// session of its own. Returns the child's pid without waiting, or -1 after logging the
// failure ("Popen '<args>' threw OSError with errno <n>").
pid_t launch_process(const std::shared_ptr<spdlog::logger>& logger,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& site_root);

// The calling process's environment as a map.
std::map<std::string, std::string> current_environment();

}  // namespace kestrane::workers
