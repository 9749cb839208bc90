// The SMTP backend every e-mail of the system leaves through: it takes host, port, user name,
// password and the STARTTLS switch from settings row 1 each time it opens a connection (through
// a short per-process cache), so that a change of the row applies to the next e-mail without a
// restart.
//
// A backend is used by one thread at a time; the settings cache is shared by the process and
// safe across threads.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "framework/db/connection.hpp"
#include "framework/mailer/smtp.hpp"
#include "utils/memory_cache.hpp"
#include "zqemail/models.hpp"

namespace kestrane::zqemail {

inline constexpr const char* CACHE_ALIAS = "zqemail.servers";
inline constexpr std::chrono::seconds EMAIL_SERVER_CACHE_TIMEOUT{5};
// Seconds of the SMTP time-out (connecting and each reply); absent or 0: none.
inline constexpr const char* EMAIL_SERVER_TIMEOUT_VARIABLE = "_KTR_EMAIL_SERVER_TIMEOUT";

class ZqEmailBackend : public framework::mailer::SmtpBackend {
  public:
    // `d` null: the default database of the thread at each open.
    explicit ZqEmailBackend(db::Database* d = nullptr) : d_(d) {}

    // The process's cache of that name.
    static utils::MemoryCache& get_cache(const std::string& alias = CACHE_ALIAS) {
        return utils::MemoryCache::named(alias);
    }

    // Row 1 as cached; on a miss it is read and, when present, kept for 5 s. A missing row is
    // not remembered: every call then reads again. Throws the database's errors.
    std::optional<EmailServer> get_email_server();

    // Opens a connection with row 1's settings: host and port from get_host_and_port (25 when
    // it names none), the user name, the clear password (empty when none is stored or it does
    // not decrypt; the latter with a warning naming the row), STARTTLS when requiresTLS is
    // nonzero, the time-out of _KTR_EMAIL_SERVER_TIMEOUT. Logs in only with both user name and
    // password set. Throws std::runtime_error when there is no row 1, when the row has a user
    // name and password but "use TLS" off (credentials never cross a plain session), and for
    // every SMTP failure; EmailKeyError when a password is stored but no key is configured.
    void open() override;

  private:
    db::Database* d_;
};

// The time-out named by _KTR_EMAIL_SERVER_TIMEOUT (0 when absent, empty or not a whole number
// of seconds).
std::chrono::seconds email_server_timeout();

}  // namespace kestrane::zqemail
