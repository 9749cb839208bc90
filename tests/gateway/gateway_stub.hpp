// Runs tests/gateway/gateway_stub.py for a test: a web-service gateway stand-in answering the
// info page over HTTP and, when asked, over HTTPS with a certificate for 127.0.0.1 signed by a
// throwaway CA that openssl makes in a fresh folder. Ends the stub and removes the folder when
// destroyed. Throws std::runtime_error when openssl or the stub fails to start.
#pragma once

#include <string>
#include <vector>

#include "stub_process.hpp"

namespace kestrane::testing {

class GatewayStub {
  public:
    struct Options {
        bool https = true;
        std::string info = R"({"name": "Test gateway"})";
    };

    GatewayStub(const std::string& script, Options options) : stub_("gateway", options.https) {
        std::vector<std::string> args = {"--port-file", stub_.path("ports"), "--info",
                                         options.info};
        if (options.https)
            args.insert(args.end(),
                        {"--cert", stub_.path("server.pem"), "--key", stub_.path("server.key")});
        auto words = stub_.start(script, std::move(args), "ports");
        http_port_ = StubProcess::port_of(words.at(0));
        https_port_ = words.size() > 1 ? StubProcess::port_of(words[1]) : 0;
    }

    int http_port() const { return http_port_; }
    int https_port() const { return https_port_; }  // 0 without HTTPS
    // The CA bundle that verifies the HTTPS listener's certificate.
    std::string ca_file() const { return stub_.ca_file(); }

  private:
    StubProcess stub_;
    int http_port_ = 0;
    int https_port_ = 0;
};

}  // namespace kestrane::testing
