// Runs tests/ddns/ddns_stub.py for a test: the hosted dynamic-DNS service over HTTPS with a
// certificate for 127.0.0.1 signed by a throwaway CA that openssl makes in a fresh folder, a
// control file the test rewrites (replies, statuses, delays, per name) and the stub's request
// log read back. Ends the stub and removes the folder when destroyed. Throws
// std::runtime_error when openssl or the stub fails.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stub_process.hpp"

namespace kestrane::testing {

class DdnsStub {
  public:
    explicit DdnsStub(const std::string& script) : stub_("ddns", true, "DDNS Test CA") {
        control(nlohmann::json::object());
        auto words =
            stub_.start(script,
                        {"--port-file", stub_.path("port"), "--control", stub_.path("control.json"),
                         "--log", stub_.path("requests.log"), "--cert", stub_.path("server.pem"),
                         "--key", stub_.path("server.key")},
                        "port");
        port_ = StubProcess::port_of(words.at(0));
    }

    int port() const { return port_; }
    // "127.0.0.1:<port>", the service host setting that points the client here.
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    // The CA bundle that verifies the stub's certificate.
    std::string ca_file() const { return stub_.ca_file(); }

    // Replaces the control file (see ddns_stub.py); the next request reads it.
    void control(const nlohmann::json& value) { stub_.write_json("control.json", value); }
    // Every request answered so far, in order.
    std::vector<nlohmann::json> requests() const { return stub_.json_lines("requests.log"); }

  private:
    StubProcess stub_;
    int port_ = 0;
};

}  // namespace kestrane::testing
