// Runs tests/gateway/protocol_stub.py for a test: one port answering plain HTTP and HTTPS (a
// certificate for 127.0.0.1 from a throwaway CA made with openssl in a fresh folder), each
// switchable, with scripted replies and a log of the requests it answered. Ends the stub and
// removes the folder when destroyed.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrane::webservice::testing {

class ProtocolStub {
  public:
    explicit ProtocolStub(const std::string& script) {
        std::string pattern = (std::filesystem::temp_directory_path() / "wsproto-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder");
        dir_ = pattern;
        make_certificates();
        set("both", nlohmann::json::object());
        std::vector<std::string> args = {"python3",     script,
                                         "--port-file", (dir_ / "port").string(),
                                         "--control",   (dir_ / "control.json").string(),
                                         "--log",       (dir_ / "log").string(),
                                         "--cert",      (dir_ / "server.pem").string(),
                                         "--key",       (dir_ / "server.key").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the protocol stub");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "port")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the protocol stub did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(dir_ / "port");
        std::string line;
        in >> line;
        port_ = std::stoi(line.substr(5));
    }
    ~ProtocolStub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    ProtocolStub(const ProtocolStub&) = delete;
    ProtocolStub& operator=(const ProtocolStub&) = delete;

    int port() const { return port_; }
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }
    // mode: "both", "https", "http" or "down"; routes: {"<METHOD> <path>": {status, body,
    // headers}}.
    void set(const std::string& mode, const nlohmann::json& routes) {
        const auto tmp = dir_ / "control.tmp";
        std::ofstream(tmp) << nlohmann::json{{"mode", mode}, {"routes", routes}}.dump();
        std::filesystem::rename(tmp, dir_ / "control.json");
    }
    // The requests answered so far, oldest first.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "log");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    void clear_log() { std::ofstream(dir_ / "log", std::ios::trunc); }

  private:
    void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void make_certificates() {
        const std::string d = dir_.string();
        run("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Test CA'"
            " -keyout ca.key -out ca.pem >/dev/null 2>&1");
        run("cd " + d +
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key"
            " -out server.csr >/dev/null 2>&1 && openssl x509 -req -in server.csr -CA ca.pem"
            " -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem"
            " >/dev/null 2>&1");
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace kestrane::webservice::testing
