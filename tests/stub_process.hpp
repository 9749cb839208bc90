// A stand-in written in Python that a test runs as a child process: a fresh folder of its own
// (holding, when asked, a throwaway CA and a certificate for 127.0.0.1 signed by it, made with
// openssl), the script started with python3 and the caller's arguments, and the port file the
// script writes once it listens. Ends the script and removes the folder when destroyed.
// Not thread-safe; one owner. Throws std::runtime_error when the folder, openssl or the script
// fails, or when no port file appears within 20 s.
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
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kestrane::testing {

class StubProcess {
  public:
    // Makes the folder (named after `prefix`) and, with `certificates`, the CA ("ca.pem") and
    // the server's certificate and key ("server.pem", "server.key") in it.
    explicit StubProcess(const std::string& prefix, bool certificates,
                         const std::string& ca_name = "Test CA") {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("no folder for the stub");
        dir_ = pattern;
        if (certificates) make_certificates(ca_name);
    }
    ~StubProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    StubProcess(const StubProcess&) = delete;
    StubProcess& operator=(const StubProcess&) = delete;

    // Runs `python3 script args...` and waits for the file `port_file` of the folder; returns
    // its blank-separated words (such as "http:8080 https:8443").
    std::vector<std::string> start(const std::string& script, std::vector<std::string> args,
                                   const std::string& port_file) {
        args.insert(args.begin(), {"python3", script});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("cannot start " + script);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(path(port_file))) {
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error(script + " did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::ifstream in(path(port_file));
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        return words;
    }

    // A file of the folder.
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // The CA bundle that verifies the stub's certificate.
    std::string ca_file() const { return path("ca.pem"); }

    // Replaces the folder's file `name` with `value` in one step, so the script never reads
    // half of it.
    void write_json(const std::string& name, const nlohmann::json& value) const {
        const auto tmp = dir_ / (name + ".tmp");
        std::ofstream(tmp) << value.dump();
        std::filesystem::rename(tmp, dir_ / name);
    }
    // The JSON lines of the folder's file `name`, in order (none when it does not exist).
    std::vector<nlohmann::json> json_lines(const std::string& name) const {
        std::vector<nlohmann::json> out;
        std::ifstream in(dir_ / name);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // The number after the first '=' or ':' of a port-file word ("https=8443" gives 8443).
    static int port_of(const std::string& word) {
        return std::stoi(word.substr(word.find_first_of("=:") + 1));
    }

  private:
    void run(const std::string& command) const {
        if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    }
    void make_certificates(const std::string& ca_name) const {
        const std::string d = dir_.string();
        run("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" +
            ca_name + "' -keyout ca.key -out ca.pem >/dev/null 2>&1");
        run("cd " + d +
            " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf && "
            "openssl req -newkey rsa:2048 -nodes -subj '/CN=127.0.0.1' -keyout server.key"
            " -out server.csr >/dev/null 2>&1 && openssl x509 -req -in server.csr -CA ca.pem"
            " -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf -out server.pem"
            " >/dev/null 2>&1");
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

}  // namespace kestrane::testing
