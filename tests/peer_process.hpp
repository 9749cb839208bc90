// A peer program a test runs beside the system (a small server of its own in Python): started
// with its error output appended to a log file, ready once it has written its ready file, and
// stopped with SIGTERM (SIGKILL when it does not end within 5 s).
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kn_test {

inline void stop_peer(pid_t& pid);

// Runs `args` (the first a program's path) and waits up to `wait` for `ready` to exist; returns
// the peer's pid, the caller then reads the ready file. Raises, naming `what` and the log, when
// the peer cannot start, ends first or is not ready in time (it is stopped then: a peer left
// running would hold the test's output open, and the test run would wait for it).
inline pid_t start_peer(std::vector<std::string> args, const std::string& log,
                        const std::string& ready, std::chrono::milliseconds wait,
                        const std::string& what) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(log.c_str(), "a", stderr);
        FILE* o = std::freopen(log.c_str(), "a", stdout);
        (void)f;
        (void)o;
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) throw std::runtime_error("fork failed");
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            throw std::runtime_error(what + " exited; see " + log);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!std::filesystem::exists(ready)) {
        pid_t started = pid;
        stop_peer(started);
        throw std::runtime_error(
            what + " was not ready within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
            " s; see " + log);
    }
    return pid;
}

// Stops the peer `pid` names, if any, and sets it to -1.
inline void stop_peer(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = waitpid(pid, &status, WNOHANG) == pid;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!gone) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
}

}  // namespace kn_test
