#include "framework/mailer/smtp.hpp"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SSLManager.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Net/StringPartSource.h>
#include <Poco/Net/X509Certificate.h>
#include <fmt/format.h>

#include <mutex>
#include <stdexcept>

namespace kestrane::framework::mailer {

namespace net = Poco::Net;

namespace {

void ensure_ssl() {
    static std::once_flag once;
    std::call_once(once, [] { net::initializeSSL(); });
}

std::string poco_text(const Poco::Exception& e) {
    return e.displayText();
}

// A session that can switch its own connection to TLS, checking the peer against the host name
// it was told to reach (the stock secure session checks against what its constructor got, which
// is nothing when it is built on a socket connected with a time-out).
class Session : public net::SMTPClientSession {
  public:
    using net::SMTPClientSession::SMTPClientSession;
    void start_tls(const std::string& host, net::Context::Ptr context) {
        net::SecureStreamSocket secure = net::SecureStreamSocket::attach(socket(), host, context);
        // The chain is checked during the handshake; the name is checked here, so that a
        // certificate some trusted CA issued for another host is refused too.
        secure.completeHandshake();
        if (!secure.havePeerCertificate())
            throw net::CertificateValidationException("the server showed no certificate");
        if (!secure.peerCertificate().verify(host))
            throw net::CertificateValidationException("the server's certificate is not valid for " +
                                                      host);
        socket() = secure;
    }
};

bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

}  // namespace

SmtpBackend::SmtpBackend(SmtpSettings settings) : settings_(std::move(settings)) {}

SmtpBackend::~SmtpBackend() {
    close();
}

void SmtpBackend::open() {
    close();
    const SmtpSettings& s = settings_;
    const std::string where = fmt::format("{}:{}", s.host, s.port);
    std::string step = "connecting to";
    try {
        const Poco::Timespan timeout(static_cast<long>(s.timeout.count()), 0);
        net::SocketAddress address(s.host, static_cast<Poco::UInt16>(s.port));
        net::StreamSocket socket;
        if (s.timeout.count() > 0)
            socket.connect(address, timeout);
        else
            socket.connect(address);
        auto session = std::make_unique<Session>(socket);
        if (s.timeout.count() > 0) session->setTimeout(timeout);
        step = "greeting";
        session->login();
        if (s.use_tls) {
            step = "STARTTLS with";
            std::string response;
            int status = session->sendCommand("STARTTLS", response);
            if (status / 100 != 2)
                throw std::runtime_error(
                    fmt::format("the SMTP server {} refused STARTTLS: {}", where, response));
            ensure_ssl();
            // The system trust store (SSL_CERT_FILE/SSL_CERT_DIR may name another); the
            // peer's name is checked against the host we were told to reach.
            net::Context::Ptr context(new net::Context(net::Context::TLS_CLIENT_USE, "", "", "",
                                                       net::Context::VERIFY_RELAXED, 9, true));
            session->start_tls(s.host, context);
            step = "greeting over TLS";
            session->login();
        }
        if (!s.username.empty() && !s.password.empty()) {
            step = "logging in to";
            session->login(net::SMTPClientSession::AUTH_PLAIN, s.username, s.password);
        }
        session_ = std::move(session);
    } catch (const Poco::TimeoutException& e) {
        throw std::runtime_error(
            fmt::format("SMTP {} {}: timed out ({})", step, where, poco_text(e)));
    } catch (const Poco::Exception& e) {
        throw std::runtime_error(fmt::format("SMTP {} {} failed: {}", step, where, poco_text(e)));
    }
}

void SmtpBackend::send(const OutgoingEmail& message) {
    if (!session_) throw std::logic_error("the SMTP backend is not open");
    net::MailMessage mail;
    mail.setSender(message.from);
    for (const std::string& to : message.to)
        mail.addRecipient(net::MailRecipient(net::MailRecipient::PRIMARY_RECIPIENT, to));
    mail.setSubject(is_ascii(message.subject) ? message.subject
                                              : net::MailMessage::encodeWord(message.subject));
    mail.setContentType("multipart/alternative");
    // The message takes ownership of its part sources.
    mail.addPart("",
                 std::make_unique<net::StringPartSource>(message.text, "text/plain; charset=utf-8")
                     .release(),
                 net::MailMessage::CONTENT_INLINE, net::MailMessage::ENCODING_QUOTED_PRINTABLE);
    mail.addPart(
        "",
        std::make_unique<net::StringPartSource>(message.html, "text/html; charset=utf-8").release(),
        net::MailMessage::CONTENT_INLINE, net::MailMessage::ENCODING_QUOTED_PRINTABLE);
    try {
        session_->sendMessage(mail);
    } catch (const Poco::Exception& e) {
        throw std::runtime_error(fmt::format("SMTP sending to {}:{} failed: {}", settings_.host,
                                             settings_.port, poco_text(e)));
    }
}

void SmtpBackend::close() noexcept {
    if (!session_) return;
    try {
        session_->close();
    } catch (...) {
        // The connection is going away either way.
    }
    session_.reset();
}

}  // namespace kestrane::framework::mailer
