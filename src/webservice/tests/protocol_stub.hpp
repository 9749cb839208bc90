// Runs tests/gateway/protocol_stub.py for a test: one port answering plain HTTP and HTTPS (a
// certificate for 127.0.0.1 from a throwaway CA made with openssl in a fresh folder), each
// switchable, with scripted replies and a log of the requests it answered. Ends the stub and
// removes the folder when destroyed.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "stub_process.hpp"

namespace kestrane::webservice::testing {

class ProtocolStub {
  public:
    explicit ProtocolStub(const std::string& script) : stub_("wsproto", true) {
        set("both", nlohmann::json::object());
        auto words = stub_.start(script,
                                 {"--port-file", stub_.path("port"), "--control",
                                  stub_.path("control.json"), "--log", stub_.path("log"), "--cert",
                                  stub_.path("server.pem"), "--key", stub_.path("server.key")},
                                 "port");
        port_ = kestrane::testing::StubProcess::port_of(words.at(0));
    }

    int port() const { return port_; }
    std::string ca_file() const { return stub_.ca_file(); }
    // mode: "both", "https", "http" or "down"; routes: {"<METHOD> <path>": {status, body,
    // headers}}.
    void set(const std::string& mode, const nlohmann::json& routes) {
        stub_.write_json("control.json", {{"mode", mode}, {"routes", routes}});
    }
    // The requests answered so far, oldest first.
    std::vector<nlohmann::json> requests() const { return stub_.json_lines("log"); }
    void clear_log() { std::ofstream(stub_.path("log"), std::ios::trunc); }

  private:
    kestrane::testing::StubProcess stub_;
    int port_ = 0;
};

}  // namespace kestrane::webservice::testing
