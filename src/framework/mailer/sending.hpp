// Sending e-mail: a message rendered from a template row is kept as a row, handed to a backend,
// and every delivery attempt leaves one log row (status, time, error). Log rows and messages
// carry their dates, so that old ones can be rolled off by date.
//
// A backend is used by one thread at a time; the rows are plain values. The functions are safe
// from any thread with its own database connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/db/model.hpp"
#include "framework/mailer/templates.hpp"

namespace kestrane::framework::mailer {

// One message as a backend sends it: the text and HTML bodies go out as the two alternatives of
// one multipart message.
struct OutgoingEmail {
    std::string from;
    std::vector<std::string> to;
    std::string subject;
    std::string text;
    std::string html;
};

// Where messages leave the process. A backend opens one connection, sends any number of
// messages over it and closes it. Every failure is an exception whose text says what failed.
class EmailBackend {
  public:
    virtual ~EmailBackend() = default;
    // Connects (and logs in, where the backend does). Throws on failure, leaving it closed.
    virtual void open() = 0;
    // Sends one message over the open connection. Throws on failure (the message was not
    // accepted).
    virtual void send(const OutgoingEmail& message) = 0;
    // Ends the connection; never throws. Closing a closed backend does nothing.
    virtual void close() noexcept = 0;
};

// Delivery states of a message and of one attempt.
struct STATUS {
    static constexpr std::int32_t sent = 0;
    static constexpr std::int32_t failed = 1;
    static constexpr std::int32_t queued = 2;
};

// A message as it was rendered, with the state of its last attempt.
struct Email {
    std::int64_t id = 0;
    std::string from_email;
    std::string to;  // the recipients, comma-separated
    std::string subject;
    std::string message;       // plain-text body
    std::string html_message;  // HTML body
    std::optional<std::int64_t> template_id;
    std::int32_t status = STATUS::queued;
    db::DateTime created{};
    db::DateTime last_updated{};
    static const db::ModelMeta& meta();
    const std::string& str() const { return subject; }
};

// One delivery attempt of a message.
struct Log {
    std::int64_t id = 0;
    std::int64_t email_id = 0;
    db::DateTime date{};
    std::int32_t status = STATUS::sent;
    std::string message;  // the failure text; empty for a sent message
    static const db::ModelMeta& meta();
};

// Renders `t` with `vars` (render_email) and stores the message, queued, for `to` from `from`.
// Throws templates::TemplateError when the template does not render (nothing is stored) and
// the database's errors.
Email create_email(const EmailTemplate& t, const templates::Value& vars,
                   const templates::Engine& engine, const std::string& from,
                   const std::vector<std::string>& to, db::Database& d);

// One delivery attempt of a stored message through `backend`: opens it, sends, closes it, and
// writes one log row (sent, or failed with the error text), updating the message's status.
// Returns true when the message was sent. A backend failure is logged and answered false, never
// thrown; the database's errors are thrown.
bool send_email(Email& email, EmailBackend& backend, db::Database& d);

}  // namespace kestrane::framework::mailer
