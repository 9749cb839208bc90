#pragma once
// A zqsim process for tests and benchmarks: started with a port file in a temporary folder,
// driven over its control socket, stopped (SIGTERM, then SIGKILL) when the object goes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace kestrane::zqsim::testing {

using nlohmann::json;

class SimProcess {
  public:
    explicit SimProcess(const std::string& program, std::vector<std::string> args = {}) {
        // A fresh folder each time: one named after the process id may be left from an earlier
        // test process that was killed, and its stale port file would be read before ours exists.
        std::string pattern = (std::filesystem::temp_directory_path() / "zqsim-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a folder for zqsim");
        dir_ = pattern;
        std::string portFile = (dir_ / "port").string();
        std::vector<std::string> all = {program, "--port-file", portFile, "--quiet",
                                        "--exit-with-parent"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + program);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(portFile)) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("zqsim ended at start");
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("zqsim did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream(portFile) >> port_;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            throw std::runtime_error("cannot reach the control socket");
    }
    ~SimProcess() {
        if (fd_ >= 0) ::close(fd_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            for (int i = 0; i < 200; ++i) {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    pid_t Pid() const { return pid_; }

    // One raw control line; the answer line as text.
    std::string RawLine(const std::string& line) {
        std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            throw std::runtime_error("control socket write failed");
        for (;;) {
            auto nl = buf_.find('\n');
            if (nl != std::string::npos) {
                std::string ans = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return ans;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20000) != 1) throw std::runtime_error("control socket timed out");
            char b[65536];
            ssize_t n = ::recv(fd_, b, sizeof b, 0);
            if (n <= 0) throw std::runtime_error("control socket closed");
            buf_.append(b, static_cast<size_t>(n));
        }
    }
    json Control(const json& request) { return json::parse(RawLine(request.dump())); }
    // Control that must succeed.
    json Must(const json& request) {
        json a = Control(request);
        if (!a.value("ok", false))
            throw std::runtime_error("control failed: " + request.dump() + " -> " + a.dump());
        return a;
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    int fd_ = -1;
    std::string buf_;
};

// Processor time (user and system) that process `pid` has used so far, in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string tok;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> tok; ++i) {
        if (i == 14) utime = std::stol(tok);
        if (i == 15) stime = std::stol(tok);
    }
    return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// Lifts this process's open-file limit to its hard limit, for fleets of connections.
inline void RaiseOpenFileLimit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
}

// Seconds on the steady clock.
inline double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kestrane::zqsim::testing
