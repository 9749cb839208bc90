// The SMTP backend of the e-mail queue: one connection per open(), optionally upgraded with
// STARTTLS, logging in only when both a user name and a password are given.
//
// An SmtpBackend is used by one thread at a time; separate backends share nothing.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/mailer/sending.hpp"

namespace Poco::Net {
class SMTPClientSession;
}

namespace kestrane::framework::mailer {

// The values one connection is opened with.
struct SmtpSettings {
    std::string host = "localhost";
    int port = 25;
    std::string username;
    std::string password;
    bool use_tls = false;             // STARTTLS after the greeting
    std::chrono::seconds timeout{0};  // connecting and each reply; 0: none
};

class SmtpBackend : public EmailBackend {
  public:
    explicit SmtpBackend(SmtpSettings settings = {});
    ~SmtpBackend() override;
    SmtpBackend(const SmtpBackend&) = delete;
    SmtpBackend& operator=(const SmtpBackend&) = delete;

    // Connects to the settings' host and port, upgrades with STARTTLS when use_tls is set
    // (checking the server's certificate chain against the system trust store, which
    // SSL_CERT_FILE may replace, and its name against the host), and logs in when both user
    // name and password are non-empty. Throws std::runtime_error naming the host and what
    // failed (unreachable, time-out, no STARTTLS offered, certificate refused, login refused);
    // the backend is then closed.
    void open() override;
    // Sends one multipart message (text and HTML alternatives). Throws std::logic_error when
    // not open, std::runtime_error when the server refuses it.
    void send(const OutgoingEmail& message) override;
    void close() noexcept override;

  protected:
    SmtpSettings& settings() { return settings_; }

  private:
    SmtpSettings settings_;
    std::unique_ptr<Poco::Net::SMTPClientSession> session_;
};

}  // namespace kestrane::framework::mailer
