/*
 * Runs a Python SMTP sink as a child process and reads back what it took. The constructor makes a
 * private folder and calls start(), which passes the script its paths and learns two ports from
 * the ready file, one for SMTP and one for control. count() asks the running process over the
 * control port, while messages() reads the spool folder and so needs no running sink.
 */
#include "test_sink.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "../peer_process.hpp"

namespace kestrane::testing {

namespace fs = std::filesystem;

TestSmtpSink::TestSmtpSink(SinkOptions options) : options_(std::move(options)) {
    // mkdtemp() overwrites the six X's in place, so the pattern has to be a writable string.
    std::string tmpl = (fs::temp_directory_path() / "kn-smtp-sink-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    start();
}

TestSmtpSink::~TestSmtpSink() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TestSmtpSink::start() {
    if (pid_ > 0) return;
    const std::string ready = dir_ + "/ready";
    // A ready file left by an earlier run would be taken for the new one's and give its old ports.
    fs::remove(ready);
    // port_ is 0 on the first start; later starts pass the port read below, which keeps the
    // address stable for clients.
    std::vector<std::string> args = {KN_SYSTEM_PYTHON3, KN_SMTP_SINK_SCRIPT,  "--spool",
                                     dir_ + "/spool",   "--ready-file",       ready,
                                     "--port",          std::to_string(port_)};
    if (options_.tls)
        args.insert(args.end(), {"--tls", dir_ + "/tls", "--tls-name", options_.tls_name});
    if (!options_.auth.empty()) args.insert(args.end(), {"--auth", options_.auth});
    if (options_.silent) args.push_back("--silent");
    const std::string log = dir_ + "/sink.log";
    pid_ =
        kn_test::start_peer(std::move(args), log, ready, std::chrono::seconds(10), "the SMTP sink");
    std::ifstream in(ready);
    if (!(in >> port_ >> control_port_))
        throw std::runtime_error("the SMTP sink did not start; see " + log);
}

void TestSmtpSink::stop() {
    kn_test::stop_peer(pid_);
}

int TestSmtpSink::count() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(control_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        throw std::runtime_error("the SMTP sink's control port does not answer");
    }
    const char q[] = "count\n";
    if (write(fd, q, sizeof q - 1) != static_cast<ssize_t>(sizeof q - 1)) {
        ::close(fd);
        throw std::runtime_error("writing to the SMTP sink failed");
    }
    // The answer ends where the sink closes the connection, since one read() may return only part
    // of it. An empty answer makes stoi() throw std::invalid_argument.
    std::string answer;
    char buf[64];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return std::stoi(answer);
}

std::vector<nlohmann::json> TestSmtpSink::messages() const {
    std::vector<fs::path> files;
    if (fs::exists(dir_ + "/spool"))
        for (const auto& e : fs::directory_iterator(dir_ + "/spool"))
            if (e.path().extension() == ".json") files.push_back(e.path());
    // directory_iterator gives no fixed order, so the order comes from the file names.
    std::sort(files.begin(), files.end());
    std::vector<nlohmann::json> out;
    for (const auto& f : files) {
        std::ifstream in(f);
        out.push_back(nlohmann::json::parse(in));
    }
    return out;
}

}  // namespace kestrane::testing
