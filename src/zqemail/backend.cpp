/*
 * Opens SMTP connections from the stored settings row. Each open fetches the row through a
 * short-lived cache, copies its values into the base class's settings and only then lets the base
 * class connect. A malformed time-out counts as none, while a missing row or a login without TLS
 * stops the open with an exception.
 */
#include "zqemail/backend.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

#include "zqemail/passwords.hpp"

namespace kestrane::zqemail {

namespace {

const std::string kServerKey = std::to_string(DEFAULT_EMAIL_SERVER_ID);

}  // namespace

std::chrono::seconds email_server_timeout() {
    const char* text = std::getenv(EMAIL_SERVER_TIMEOUT_VARIABLE);
    if (!text || !*text) return std::chrono::seconds{0};
    try {
        std::size_t used = 0;
        long long n = std::stoll(text, &used);
        // "30" gives 30 seconds; "30s" stops after two of three characters and gives 0, as does
        // "-5".
        if (used != std::string(text).size() || n < 0) return std::chrono::seconds{0};
        return std::chrono::seconds{n};
    } catch (const std::exception&) {
        // std::stoll throws on text without a leading number and on a number too large for long
        // long.
        return std::chrono::seconds{0};
    }
}

std::optional<EmailServer> ZqEmailBackend::get_email_server() {
    utils::MemoryCache& cache = get_cache();
    if (auto cached = cache.get<EmailServer>(kServerKey)) return cached;
    db::Database& d = d_ ? *d_ : db::Database::get();
    auto row = db::objects<EmailServer>(d).filter("id", db::Value(DEFAULT_EMAIL_SERVER_ID)).first();
    if (row) cache.set(kServerKey, *row, EMAIL_SERVER_CACHE_TIMEOUT);
    return row;
}

void ZqEmailBackend::open() {
    auto row = get_email_server();
    if (!row)
        throw std::runtime_error("No e-mail server settings (EmailServer row " +
                                 std::to_string(DEFAULT_EMAIL_SERVER_ID) +
                                 "): set up the e-mail server before sending e-mail.");
    framework::mailer::SmtpSettings& s = settings();
    auto [host, port] = row->get_host_and_port();
    s.host = host;
    s.port = port.value_or(25);
    s.username = row->userName;
    // Cleared first, so that a password from an earlier open does not remain when the row now has
    // none or it does not decrypt.
    s.password.clear();
    if (!row->password.empty()) {
        if (auto clear = email_vault().try_clear_from_b64enc(row->password))
            s.password = *clear;
        else
            email_logger()->warn(
                "The stored password of e-mail server {} (id {}) does not decrypt; sending "
                "without logging in.",
                row->host, row->id);
    }
    s.use_tls = row->requiresTLS != 0;
    s.timeout = email_server_timeout();
    // A password that did not decrypt is empty here, so the open goes on without a login.
    if (!s.username.empty() && !s.password.empty() && !s.use_tls)
        throw std::runtime_error(
            "The e-mail server " + row->host +
            " has a user name and password but \"use TLS\" is off: the credentials are not sent "
            "over an unencrypted connection. Turn on \"use TLS\".");
    SmtpBackend::open();
}

}  // namespace kestrane::zqemail
