// The e-mail records of the `zqemail` application: the one SMTP settings row, the queued
// instance e-mails (one event for one user) and the queued batch counters (like events of one
// user within one time bucket). Writers elsewhere fill the queue; the e-mail service consumes it.
//
// Model metadata is built once and read-only afterwards (safe across threads). Records are plain
// values used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "framework/db/query.hpp"
#include "utils/logging.hpp"

namespace kestrane::organization {
struct EnterpriseUser;
}

namespace kestrane::zqemail {

namespace db = kestrane::framework::db;

inline constexpr const char* APP_LABEL = "zqemail";
// The one settings row that every queue row names.
inline constexpr std::int64_t DEFAULT_EMAIL_SERVER_ID = 1;
// The longest password text the older column could hold.
inline constexpr std::size_t MAX_EMAIL_SERVER_PASSWORD_LENGTH = 150;
// The logger of the e-mail code and of the e-mail server key's vault (with an error file).
inline constexpr const char* LOGGER_NAME = "sendemail";
// Administrative event type identifiers.
inline constexpr std::int64_t ADMIN_EVENT_ID_MIN = 60000;
inline constexpr std::int64_t ADMIN_EVENT_ID_MAX = 69999;
// The batch interval placed for a user whose own interval is not positive.
inline constexpr std::chrono::minutes FALLBACK_BATCH_INTERVAL{15};

// The seeded e-mail templates.
struct EMAIL_TEMPLATE {
    static constexpr std::int64_t InstanceEvent = 1;
    static constexpr std::int64_t BatchEvent = 2;
    static constexpr std::int64_t Confirmation = 3;
};

// The "sendemail" process logger.
utils::Logger email_logger();

// The e-mail server key (EMAIL_KEY) is a deployment secret ("email_server_key"); it is never a
// constant of the code. Thrown when reading or storing a password without one configured.
class EmailKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};
inline constexpr const char* NO_EMAIL_KEY_TEXT =
    "No e-mail server key is configured: set the deployment secret email_server_key (the key "
    "the stored e-mail server passwords were written with).";
// The configured key (15 characters). Throws EmailKeyError when the deployment configured none
// (the built-in placeholder does not count) and settings::SecretError for an unusable source.
std::string email_key();

// (host, port) of a host text; see EmailServer::get_host_and_port.
std::pair<std::string, std::optional<int>> split_host_and_port(const std::string& host);

struct EmailServer {
    std::int64_t id = 0;
    std::string host;
    std::string userName;
    std::string password;  // credential-vault text of the SMTP password, or empty
    std::string fromAddress;
    std::int32_t requiresTLS = 0;
    std::string urlBackToServer;
    static const db::ModelMeta& meta();
    const std::string& str() const { return host; }

    // The clear SMTP password. Empty for an empty column and for the vault text of an empty
    // value; empty, after the vault logged its failure line, for a text that does not decrypt.
    // Throws EmailKeyError without a configured key.
    std::string clearpassword() const;
    // Stores the vault text of the clear password (an empty one becomes the 24-character vault
    // text of the empty value). The row is not saved. Throws EmailKeyError without a configured
    // key, leaving the password unchanged.
    void set_clearpassword(const std::string& clear);

    // `host` split at its last colon when exactly one colon is present and the rest is a whole
    // number (blanks around it allowed): (host, port); "[address]:port" and "[address]" give the
    // bare address (and the port), so that IPv6 hosts can be named. Any other text is the whole
    // host with no port (the SMTP client then uses port 25).
    std::pair<std::string, std::optional<int>> get_host_and_port() const {
        return split_host_and_port(host);
    }
};

// The fields both queue rows share.
struct EventEmailBase {
    std::int64_t rule_id = 0;
    std::int64_t emailServer_id = DEFAULT_EMAIL_SERVER_ID;
    std::optional<std::string> toAddress;
    std::optional<std::int64_t> toUser_id;
    std::int64_t template_id = EMAIL_TEMPLATE::InstanceEvent;
    std::optional<std::int64_t> server_id;
    std::optional<std::int64_t> camera_id;
    std::int32_t eventType_id = 0;
    bool loggedForOpen = false;
    std::optional<nlohmann::json> key_changes;
    std::int32_t count = 0;

    bool loggedForClose() const { return !loggedForOpen; }
    // The display name of the row's event type: for an administrative id (60000 to 69999) the
    // type's name, or "Admin Event <id>" when it has none, with "_" as blanks and each run of
    // letters capitalised; else the camera or server type's name. Throws std::out_of_range for
    // an id no table knows.
    std::string eventTypeName() const;
};

// The display name of an event type id, as EventEmailBase::eventTypeName.
std::string event_type_name(std::int64_t id);
// Text with every run of letters starting in upper case and continuing in lower case.
std::string title_case(const std::string& text);

struct EventEmail : EventEmailBase {
    std::int64_t id = 0;
    std::optional<db::DateTime> eventStartTime;
    std::optional<db::DateTime> eventEndTime;
    db::DateTime eventReceivedTime{};
    std::string eventDetails;
    static const db::ModelMeta& meta();

    // The start of the user's throttle interval (emailThrottleMinuteCount minutes) that holds
    // eventReceivedTime. Without a user the row's recipient is loaded (DoesNotExist when it has
    // none). Throws std::invalid_argument for a throttle interval under one minute.
    // `d` null: the default database.
    db::DateTime GetUserBatchStartTime(const organization::EnterpriseUser* user = nullptr,
                                       db::Database* d = nullptr) const;
    static db::DateTime GetContainingUserBatchStartTime(const organization::EnterpriseUser& user,
                                                        db::DateTime t);
};

struct EventBatchEmail : EventEmailBase {
    std::int64_t id = 0;
    db::DateTime batchStartTime{};
    db::DateTime batchEndTime{};
    std::int32_t importer_id = 0;
    static const db::ModelMeta& meta();

    // The start of the user's batch interval (batchEmailFrequencyInMinutes minutes) that holds
    // batchStartTime. A user whose interval is 0 or less is placed as 15 minutes, with a warning
    // naming the user.
    // `d` null: the default database.
    db::DateTime GetUserBatchStartTime(const organization::EnterpriseUser* user = nullptr,
                                       db::Database* d = nullptr) const;
    // The end of the last of the user's batch intervals that the row's window (batchStartTime
    // up to, not including, batchEndTime) reaches into: a row's window need not fall inside
    // one interval (a quarter-hour row of a user with 1-minute intervals), and a batch e-mail
    // must name a period that holds every event it counts. A window that ends where it starts
    // reaches into its start's interval only.
    db::DateTime GetUserBatchEndTime(const organization::EnterpriseUser* user = nullptr,
                                     db::Database* d = nullptr) const;
    static db::DateTime GetContainingUserBatchStartTime(const organization::EnterpriseUser& user,
                                                        db::DateTime t);
    // The user's batch interval (15 minutes, with a warning, for one of 0 or less).
    static std::chrono::minutes UserBatchInterval(const organization::EnterpriseUser& user);
};

void register_models();
void add_migrations(db::MigrationRegistry& r);

}  // namespace kestrane::zqemail
