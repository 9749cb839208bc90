/*
 * Runs the provider script as a child process whose certificates, log and ready file live in a
 * temporary directory that lasts as long as the object. The constructor returns once the child has
 * reported its port; from then on requests go over HTTPS to the address built from that port,
 * checked against the child's own CA. Minting a token is one more control request.
 */
#include "test_provider.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback_port.hpp"
#include "oauth/http_client.hpp"
#include "peer_process.hpp"

namespace kestrane::testing {

namespace fs = std::filesystem;

TestOidcProvider::TestOidcProvider() {
    std::string tmpl = (fs::temp_directory_path() / "kn-oidc-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own buffer.
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string ready = dir_ + "/ready";
    const int want = kn_test::free_loopback_port();
    std::vector<std::string> args = {
        KN_SYSTEM_PYTHON3, KN_OIDC_PROVIDER_SCRIPT, "--dir", dir_, "--ready-file", ready,
        "--port",          std::to_string(want)};
    const std::string log = dir_ + "/provider.log";
    pid_ = kn_test::start_peer(std::move(args), log, ready, std::chrono::seconds(20),
                               "the OpenID Connect test provider");
    // The port kept is the one the provider reports, not the one asked for; a file without a
    // leading number throws here.
    std::ifstream in(ready);
    if (!(in >> port_)) throw std::runtime_error("the test provider did not start; see " + log);
}

TestOidcProvider::~TestOidcProvider() {
    // Stopping waits for the child to end, so it no longer uses the directory when that is
    // removed. The error_code overload reports a failed removal without throwing from the
    // destructor.
    kn_test::stop_peer(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

std::string TestOidcProvider::issuer() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

nlohmann::json TestOidcProvider::control(const std::string& what,
                                         const nlohmann::json& body) const {
    // The control endpoints take their JSON in the form field "json".
    oauth::HttpRequest r;
    r.url = issuer() + "/control/" + what;
    r.method = "POST";
    // The default body is null and goes out as an empty object.
    r.form = {{"json", body.is_null() ? "{}" : body.dump()}};
    oauth::ClientSettings s;
    s.ca_file = ca_file();
    auto reply = oauth::send(r, s);
    if (reply.status != 200)
        throw std::runtime_error("control " + what + " answered " + std::to_string(reply.status) +
                                 ": " + reply.body);
    return nlohmann::json::parse(reply.body);
}

nlohmann::json TestOidcProvider::stats() const {
    oauth::HttpRequest r;
    r.url = issuer() + "/control/stats";
    oauth::ClientSettings s;
    s.ca_file = ca_file();
    return nlohmann::json::parse(oauth::send(r, s).body);
}

std::string TestOidcProvider::mint(const nlohmann::json& claims, const std::string& kid,
                                   const std::string& alg, const nlohmann::json& header) const {
    // With only claims given, kid is "rsa1", alg "RS256" and header {}. An answer without "token"
    // throws from at().
    return control("mint", {{"claims", claims},
                            {"kid", kid},
                            {"alg", alg},
                            {"header", header.is_null() ? nlohmann::json::object() : header}})
        .at("token")
        .get<std::string>();
}

}  // namespace kestrane::testing
