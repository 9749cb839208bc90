// Runs tests/gateway/gateway_stub.py for a test: a web-service gateway stand-in answering the
// info page over HTTP and, when asked, over HTTPS with a certificate for 127.0.0.1 signed by a
// throwaway CA that openssl makes in a fresh folder. Ends the stub and removes the folder when
// destroyed. Throws std::runtime_error when openssl or the stub fails to start.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrane::testing {

class GatewayStub {
  public:
    struct Options {
        bool https = true;
        std::string info = R"({"name": "Test gateway"})";
    };

    GatewayStub(const std::string& script, Options options) {
        std::string pattern = (std::filesystem::temp_directory_path() / "gateway-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no folder for the stub");
        dir_ = pattern;
        std::vector<std::string> args = {
            "python3", script, "--port-file", (dir_ / "ports").string(), "--info", options.info};
        if (options.https) {
            make_certificates();
            args.insert(args.end(), {"--cert", (dir_ / "server.pem").string(), "--key",
                                     (dir_ / "server.key").string()});
        }
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start the gateway stub");
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir_ / "ports")) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error("the gateway stub did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(dir_ / "ports");
        std::string http, https;
        in >> http >> https;
        http_port_ = std::stoi(http.substr(5));
        https_port_ = std::stoi(https.substr(6));
    }
    ~GatewayStub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    GatewayStub(const GatewayStub&) = delete;
    GatewayStub& operator=(const GatewayStub&) = delete;

    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }  // 0 without HTTPS
    // The CA bundle that verifies the HTTPS listener's certificate.
    std::string ca_file() const { return (dir_ / "ca.pem").string(); }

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
    int http_port_ = 0;
    int https_port_ = 0;
};

}  // namespace kestrane::testing
