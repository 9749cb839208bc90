// Runs tests/proxy/broker_stub.py for a test: the outside proxy broker over HTTPS with a
// certificate for 127.0.0.1 signed by a throwaway CA that openssl makes in a fresh folder, with
// a control file the test rewrites and the stub's request log read back. Ends the stub and
// removes the folder when destroyed. Throws std::runtime_error when openssl or the stub fails.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrane::testing {

class BrokerStub {
  public:
    explicit BrokerStub(const std::string& script) {
        std::string pattern = (std::filesystem::temp_directory_path() / "broker-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no folder for the stub");
        dir_ = pattern;
        make_certificates();
        control(nlohmann::json::object());
        std::vector<std::string> args = {"python3",     script,
                                         "--port-file", (dir_ / "port").string(),
                                         "--control",   (dir_ / "control.json").string(),
                                         "--log",       (dir_ / "requests.log").string(),
                                         "--cert",      (dir_ / "server.pem").string(),
                                         "--key",       (dir_ / "server.key").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the broker stub");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "port")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the broker stub did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(dir_ / "port");
        std::string text;
        in >> text;
        port_ = std::stoi(text.substr(5));
    }
    ~BrokerStub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    BrokerStub(const BrokerStub&) = delete;
    BrokerStub& operator=(const BrokerStub&) = delete;

    int port() const { return port_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    // The CA bundle that verifies the stub's certificate.
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }

    // Replaces the control file (see broker_stub.py); the next request reads it.
    void control(const nlohmann::json& value) {
        const auto tmp = dir_ / "control.json.tmp";
        std::ofstream(tmp) << value.dump();
        std::filesystem::rename(tmp, dir_ / "control.json");
    }
    // Every request answered so far, in order.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / "requests.log");
        std::string line;
        while (std::getline(in, line))
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

  private:
    void run(const std::string& command) {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void make_certificates() {
        const std::string d = dir_.string();
        run("cd " + d +
            " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=Broker Test CA'"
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

}  // namespace kestrane::testing
