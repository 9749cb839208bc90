/*
 * Supplies the behaviour and database descriptions of the SMTP settings row and the two e-mail
 * queue rows. Passwords pass through email_vault(), which takes its key from email_key() here, so
 * a missing key surfaces as EmailKeyError on the first vault use. The batch time methods take a
 * user, or load the row's recipient, then place a time in that user's own interval through
 * containing(). Each meta() builds its description once, and both queue rows take their shared
 * columns from add_base_fields().
 */
#include "zqemail/models.hpp"

#include <cctype>
#include <climits>

#include "event/bases.hpp"
#include "organization/models.hpp"
#include "settings/secrets.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"
#include "zqemail/intervals.hpp"
#include "zqemail/passwords.hpp"

namespace kestrane::zqemail {

using db::FieldKind;
using db::OnDelete;
using db::Value;

// Asks the factory by the shared name on each call, so the interval warnings below and the
// password vault write to the same logger.
utils::Logger email_logger() {
    return utils::LOGGER_FACTORY().get_logger(LOGGER_NAME, "INFO", false, true);
}

// Checks where the secret comes from before reading it. A placeholder key would work without
// complaint, so the source is the only thing that tells it from a configured one.
std::string email_key() {
    const auto name = settings::secret_names::email_server_key;
    // The placeholder would encipher every SMTP password under a key anyone can read.
    if (settings::secret_source(name) == "default") throw EmailKeyError(NO_EMAIL_KEY_TEXT);
    return settings::secret(name);
}

namespace {

// The casts to unsigned char matter: the character tests are undefined for negative values, which
// bytes above 127 can be. Text of blanks alone gives an empty string.
std::string strip(const std::string& s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A whole number with an optional sign and blanks around it, within int range.
std::optional<int> parse_int(const std::string& text) {
    const std::string s = strip(text);
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here, so a second sign or a blank after it fails the digit test below.
    // " +587 " gives 587, "+ 587" gives nothing.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    // Empty text and a lone sign hold no number; without this they would come out as 0.
    if (i == s.size()) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        v = v * 10 + (s[i] - '0');
        // Testing after each digit keeps v far below the long long limit however long the text is.
        // The test ignores the sign, so the lowest accepted value is -INT_MAX.
        if (v > INT_MAX) return std::nullopt;
    }
    return static_cast<int>(negative ? -v : v);
}

}  // namespace

std::pair<std::string, std::optional<int>> split_host_and_port(const std::string& host) {
    // A bracketed address ("[2001:db8::1]" or "[2001:db8::1]:587"), the usual way of naming an
    // IPv6 host together with a port.
    if (!host.empty() && host.front() == '[') {
        // An opening bracket settles the form: text that then fails to parse is returned whole
        // below and never reaches the single-colon rule.
        const auto close = host.find(']');
        if (close != std::string::npos) {
            const std::string address = host.substr(1, close - 1);
            const std::string rest = host.substr(close + 1);
            if (rest.empty()) return {address, std::nullopt};
            // The remainder must be one colon and a number. "[::1]:587" gives "::1" and 587, while
            // "[::1]:5:6" and "[::1]:x" stay whole, brackets included.
            if (rest.front() == ':' && rest.find(':', 1) == std::string::npos)
                if (auto port = parse_int(rest.substr(1))) return {address, port};
        }
        return {host, std::nullopt};
    }
    const auto colon = host.rfind(':');
    // First and last colon being the same means there is exactly one. A bare "fe80::1" has two and
    // stays whole, instead of being cut into "fe80:" and port 1.
    if (colon == std::string::npos || host.find(':') != colon) return {host, std::nullopt};
    // "mail:587" gives "mail" and 587. For "mail:" or "mail:smtp" the number fails to parse and
    // the full text, colon included, remains the host.
    if (auto port = parse_int(host.substr(colon + 1))) return {host.substr(0, colon), port};
    return {host, std::nullopt};
}

// An empty column is answered before any vault is built, so a server without a password can be
// read with no key configured.
std::string EmailServer::clearpassword() const {
    if (password.empty()) return "";
    return email_vault().clear_from_b64enc(password);
}

void EmailServer::set_clearpassword(const std::string& clear) {
    // email_vault() throws before the assignment takes place, which is what leaves the old
    // password intact when no key is configured.
    password = email_vault().b64enc_from_clear(clear);
}

// Any character that is not a letter ends the run, digits and apostrophes included: "h264 vIDEO"
// becomes "H264 Video" and "a1b" becomes "A1B".
std::string title_case(const std::string& text) {
    std::string out;
    bool in_word = false;
    for (unsigned char c : text) {
        if (std::isalpha(c)) {
            out += static_cast<char>(in_word ? std::tolower(c) : std::toupper(c));
            in_word = true;
        } else {
            out += static_cast<char>(c);
            in_word = false;
        }
    }
    return out;
}

std::string event_type_name(std::int64_t id) {
    const auto names = event::EventTypeIdToNameMap();
    const auto it = names.find(id);
    // The administrative range is tested before the missing-name case, so an unnamed id such as
    // 60001 yields "Admin Event 60001" instead of throwing. Only names in this range are reshaped,
    // "DISK_FULL" to "Disk Full"; others are returned as the map holds them.
    if (id >= ADMIN_EVENT_ID_MIN && id <= ADMIN_EVENT_ID_MAX) {
        std::string name = it != names.end() ? it->second : "Admin Event " + std::to_string(id);
        for (char& c : name)
            if (c == '_') c = ' ';
        return title_case(name);
    }
    if (it == names.end()) throw std::out_of_range("no event type " + std::to_string(id));
    return it->second;
}

std::string EventEmailBase::eventTypeName() const {
    return event_type_name(eventType_id);
}

namespace {

// The missing id is reported before the database is touched, with the same exception type a failed
// lookup uses, so callers handle one kind of error.
organization::EnterpriseUser recipient(const EventEmailBase& row, db::Database* d) {
    if (!row.toUser_id) throw db::DoesNotExist("the queued e-mail has no recipient user");
    return db::objects<organization::EnterpriseUser>(d ? *d : db::Database::get())
        .get("id", Value(*row.toUser_id));
}

// Widens the minutes to microseconds for the interval function. It applies no fallback for zero or
// negative intervals, so callers that need one must substitute it first.
db::DateTime containing(std::chrono::minutes interval, db::DateTime t) {
    return getLastTimeIntervalFromSunday(std::chrono::microseconds(interval), t);
}

}  // namespace

db::DateTime EventEmail::GetContainingUserBatchStartTime(const organization::EnterpriseUser& user,
                                                         db::DateTime t) {
    // The throttle interval goes in unchanged; unlike the batch interval below, it has no fallback
    // value.
    return containing(user.emailThrottleTimeDelta(), t);
}

db::DateTime EventEmail::GetUserBatchStartTime(const organization::EnterpriseUser* user,
                                               db::Database* d) const {
    // Passing a user the caller already holds saves a database query per row, but that user's
    // interval is then used without comparing it to toUser_id.
    if (user) return GetContainingUserBatchStartTime(*user, eventReceivedTime);
    return GetContainingUserBatchStartTime(recipient(*this, d), eventReceivedTime);
}

// Both batch calculations take their interval from here, so start and end agree on the same length
// even for a user with a setting of 0 or less.
std::chrono::minutes EventBatchEmail::UserBatchInterval(const organization::EnterpriseUser& user) {
    auto interval = user.emailBatchTimeDelta();
    if (interval.count() <= 0) {
        email_logger()->warn(
            "user {} (id {}) has a batch e-mail interval of {} minutes; placing the batch in {} "
            "minute intervals",
            user.username, user.id, interval.count(), FALLBACK_BATCH_INTERVAL.count());
        interval = FALLBACK_BATCH_INTERVAL;
    }
    return interval;
}

db::DateTime EventBatchEmail::GetContainingUserBatchStartTime(
    const organization::EnterpriseUser& user, db::DateTime t) {
    return containing(UserBatchInterval(user), t);
}

db::DateTime EventBatchEmail::GetUserBatchStartTime(const organization::EnterpriseUser* user,
                                                    db::Database* d) const {
    // The row's own slot start is the input, not an event time: the result is the start of the
    // user's interval around that slot and can lie before batchStartTime.
    if (user) return GetContainingUserBatchStartTime(*user, batchStartTime);
    return GetContainingUserBatchStartTime(recipient(*this, d), batchStartTime);
}

db::DateTime EventBatchEmail::GetUserBatchEndTime(const organization::EnterpriseUser* user,
                                                  db::Database* d) const {
    // Keeps one copy of the user, so a missing argument costs a single query, and the interval is
    // worked out once and any warning logged once.
    const organization::EnterpriseUser loaded = user ? *user : recipient(*this, d);
    const auto interval = UserBatchInterval(loaded);
    // The window's last instant: its end belongs to the next window.
    const db::DateTime last = batchEndTime > batchStartTime
                                  ? batchEndTime - std::chrono::microseconds(1)
                                  : batchStartTime;
    // With 1-minute intervals and a row from 10:00 to 10:15, the last instant lies in the interval
    // starting 10:14, so the result is 10:15. Using batchEndTime itself would pick the interval
    // starting at 10:15 and give 10:16.
    return containing(interval, last) + interval;
}

// ---- metadata ----

namespace {

// A template because the builder is typed by the concrete row while the members belong to the
// base. The related name differs per row type, which keeps the two reverse relations on the same
// target apart. Every foreign key cascades, so deleting a rule, user, server or camera also
// removes its queued e-mails.
template <class T>
void add_base_fields(db::ModelBuilder<T>& b, const char* related) {
    const std::string rel = related;
    b.foreign_key(&EventEmailBase::rule_id, "rule", "rules.Rule", OnDelete::Cascade,
                  {.related_name = rel});
    b.foreign_key(&EventEmailBase::emailServer_id, "emailServer", "zqemail.EmailServer",
                  OnDelete::Cascade, {.related_name = rel});
    b.truncating_char_field(&EventEmailBase::toAddress, "toAddress", 150,
                            {.null = true, .blank = true, .verbose_name = "to address"});
    b.foreign_key(&EventEmailBase::toUser_id, "toUser", "organization.EnterpriseUser",
                  OnDelete::Cascade, {.null = true, .blank = true, .related_name = rel});
    b.foreign_key(&EventEmailBase::template_id, "template", "mailer.EmailTemplate",
                  OnDelete::Cascade, {.related_name = rel});
    b.foreign_key(&EventEmailBase::server_id, "server", "server.Server", OnDelete::Cascade,
                  {.null = true, .blank = true, .related_name = rel});
    b.foreign_key(&EventEmailBase::camera_id, "camera", "camera.Camera", OnDelete::Cascade,
                  {.null = true, .blank = true, .related_name = rel});
    b.field(&EventEmailBase::eventType_id, "eventType_id", FieldKind::Int32,
            {.verbose_name = "event type"});
    b.field(&EventEmailBase::loggedForOpen, "loggedForOpen", FieldKind::Bool,
            {.verbose_name = "logged for open", .default_value = Value(false)});
    b.field(&EventEmailBase::key_changes, "key_changes", FieldKind::Json,
            {.null = true, .blank = true, .verbose_name = "key changes"});
    b.field(&EventEmailBase::count, "count", FieldKind::Int32,
            {.verbose_name = "count", .default_value = Value(0)});
}

}  // namespace

const db::ModelMeta& EmailServer::meta() {
    // A function-local static is initialised once even when threads arrive together, and it lives
    // until the program ends, so the returned reference stays valid.
    static const auto m = [] {
        db::ModelBuilder<EmailServer> b(APP_LABEL, "EmailServer");
        b.field(&EmailServer::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&EmailServer::host, "host", 150, {.verbose_name = "host"});
        b.truncating_char_field(&EmailServer::userName, "userName", 150,
                                {.blank = true, .verbose_name = "username"});
        // Holds vault text, which is longer than the clear password: an empty one already takes 24
        // characters. Blank is allowed because clearpassword() reads an empty column as no
        // password.
        b.field(&EmailServer::password, "password", FieldKind::Text,
                {.blank = true, .verbose_name = "password", .secret = true});
        b.char_field(&EmailServer::fromAddress, "fromAddress", 150,
                     {.verbose_name = "from address", .validators = {db::email_address()}});
        b.field(&EmailServer::requiresTLS, "requiresTLS", FieldKind::Int32,
                {.verbose_name = "use TLS", .default_value = Value(0)});
        b.truncating_char_field(
            &EmailServer::urlBackToServer, "urlBackToServer", 150,
            {.blank = true, .verbose_name = "KTR url", .validators = {db::web_address()}});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& EventEmail::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventEmail> b(APP_LABEL, "EventEmail");
        b.field(&EventEmail::id, "id", FieldKind::AutoId);
        add_base_fields(b, "eventemails");
        b.field(&EventEmail::eventStartTime, "eventStartTime", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "event start time"});
        b.field(&EventEmail::eventEndTime, "eventEndTime", FieldKind::DateTime,
                {.null = true, .blank = true, .verbose_name = "event end time"});
        b.field(&EventEmail::eventReceivedTime, "eventReceivedTime", FieldKind::DateTime,
                {.verbose_name = "event received time"});
        b.truncating_char_field(&EventEmail::eventDetails, "eventDetails", 128,
                                {.blank = true, .verbose_name = "event details"});
        // Default order is by time of receipt, oldest first; the batch row below declares no
        // order, so queries that depend on one must ask for it.
        b.ordering({"eventReceivedTime"});
        return b.build();
    }();
    return *m;
}

const db::ModelMeta& EventBatchEmail::meta() {
    static const auto m = [] {
        db::ModelBuilder<EventBatchEmail> b(APP_LABEL, "EventBatchEmail");
        b.field(&EventBatchEmail::id, "id", FieldKind::AutoId);
        add_base_fields(b, "eventbatchemails");
        b.field(&EventBatchEmail::batchStartTime, "batchStartTime", FieldKind::DateTime,
                {.verbose_name = "batch start time"});
        b.field(&EventBatchEmail::batchEndTime, "batchEndTime", FieldKind::DateTime,
                {.verbose_name = "batch end time"});
        b.field(&EventBatchEmail::importer_id, "importer_id", FieldKind::Int32,
                {.verbose_name = "importer id"});
        return b.build();
    }();
    return *m;
}

// Called for the side effect of building all three descriptions at a chosen moment instead of at
// first use; the returned references are dropped.
void register_models() {
    EmailServer::meta();
    EventEmail::meta();
    EventBatchEmail::meta();
}

}  // namespace kestrane::zqemail
