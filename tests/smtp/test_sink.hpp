// The SMTP sink for tests (smtp_sink.py beside this file, on Debian's aiosmtpd) as a child
// process on loopback: plain or with STARTTLS under a test CA made at start, with or without
// AUTH, or silent. Messages are recorded in a spool folder that survives stop() and start(), so
// a test can stop the sink midway and count what it took over both runs.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kestrane::testing {

struct SinkOptions {
    bool tls = false;
    std::string tls_name = "localhost";  // the name the server certificate is made for
    std::string auth;                    // "user:password" to offer AUTH; empty: none
    bool silent = false;                 // accept and never answer
};

class TestSmtpSink {
  public:
    // Starts the sink on a free port. Throws std::runtime_error when it does not come up.
    explicit TestSmtpSink(SinkOptions options = {});
    ~TestSmtpSink();
    TestSmtpSink(const TestSmtpSink&) = delete;
    TestSmtpSink& operator=(const TestSmtpSink&) = delete;

    int port() const { return port_; }
    // The test CA's certificate (with tls), for SSL_CERT_FILE.
    std::string ca_file() const { return dir_ + "/tls/ca.pem"; }
    // Stops the sink (SIGTERM, then waits); start() brings it back on the same port.
    void stop();
    void start();
    // The number of messages recorded so far, as the sink's control port answers it.
    int count() const;
    // The recorded messages in arrival order: objects with "mail_from", "rcpt_tos", "data",
    // "auth_login" (null without AUTH) and "tls".
    std::vector<nlohmann::json> messages() const;

  private:
    SinkOptions options_;
    std::string dir_;
    int port_ = 0;
    int control_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kestrane::testing
