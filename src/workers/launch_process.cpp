#include "workers/launch_process.hpp"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace kestrane::workers {
namespace {

// The argument list written as a list literal: ['prog', 'arg'].
std::string list_text(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) out += ", ";
        out += "'" + args[i] + "'";
    }
    return out + "]";
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
    return out;
}

}  // namespace

std::map<std::string, std::string> current_environment() {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

pid_t launch_process(const std::shared_ptr<spdlog::logger>& logger_in,
                     const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& environment,
                     const std::filesystem::path& site_root) {
    auto logger = logger_in ? logger_in : spdlog::default_logger();
    std::filesystem::path log_file = site_root / "logs" / "logfile-launcher";
    std::string line = "Launching the following command " + list_text(args);
    {
        std::error_code ec;
        std::filesystem::create_directories(log_file.parent_path(), ec);
        std::ofstream out(log_file, std::ios::app);
        out << fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::localtime(std::time(nullptr))) << " "
            << line << "\n";
    }
    logger->info("{}", line);
    if (args.empty()) return -1;

    std::vector<std::string> env_store;
    for (const auto& [k, v] : environment) env_store.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_store) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_store = args;
    std::vector<char*> argv;
    for (auto& s : argv_store) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0640);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_setflags(&attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        if (rc == ENOMEM) {
            logger->error("Popen '{}' ran out of memory", joined(args));
        } else {
            logger->error("Popen '{}' threw OSError with errno {}\n{}", joined(args), rc,
                          std::strerror(rc));
        }
        return -1;
    }
    return pid;
}

}  // namespace kestrane::workers
