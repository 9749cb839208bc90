/*
 * Keeps one e-mail sender at a time in charge of the queue by means of a single database row.
 * hold() reads the row while the claim is not held, creates it if needed, and then lets the
 * conditional UPDATE in try_take() decide; the count of changed rows is the answer. Callers repeat
 * hold() to keep the claim fresh, and release() empties the holder so that the next sender needn't
 * wait for the time-out.
 */
#include "zqemail/sender_claim.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "settings/environment.hpp"

namespace kestrane::zqemail {

namespace {

constexpr std::int64_t kClaimRowId = 1;

// Whole milliseconds, so that the stamp in the row and the limit it is compared with are plain
// integers.
std::int64_t epoch_ms(db::DateTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::chrono::seconds sender_claim_timeout() {
    return std::chrono::seconds(
        settings::env_whole_number("_KN_EMAIL_SENDER_CLAIM_SECONDS", 120, 1, 86400));
}

std::string new_sender_name() {
    char host[64] = {};
    // The buffer starts zeroed and its last byte is held back, so a host name cut to fit still
    // ends in a null. If the call fails, the name starts with the colon.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    std::random_device rd;
    std::uniform_int_distribution<unsigned> digit(0, 15);
    std::string tail;
    // The random tail tells apart senders with the same host name and process id, as can happen
    // with containers. It matters because a row carrying the sender's own name counts as its own
    // claim.
    for (int i = 0; i < 8; ++i) tail += "0123456789abcdef"[digit(rd)];
    std::string name =
        std::string(host).substr(0, 32) + ":" + std::to_string(::getpid()) + ":" + tail;
    return name;
}

SenderClaim::SenderClaim(RunDbQuery runner, db::Database& d, Clock clock, utils::Logger logger,
                         std::string holder, std::chrono::milliseconds timeout)
    : runner_(std::move(runner)),
      d_(d),
      clock_(clock ? std::move(clock) : db::now),
      logger_(std::move(logger)),
      holder_(std::move(holder)),
      timeout_(timeout) {}

// Returns the number of rows changed: 1 when the claim was taken or renewed, 0 when another holds
// it. With a time-out of 120000 ms and now_ms at 1000000, a foreign claim stamped 879999 is taken
// over, while one stamped 880000 still stands.
long long SenderClaim::try_take(std::int64_t now_ms) {
    const auto& q = d_.dialect();
    const std::string table = q.quote(kSenderClaimTable);
    // The renewal count changes the row on every take, so that every engine counts it as
    // changed (MariaDB counts only rows whose values change).
    return d_.execute("UPDATE " + table + " SET " + q.quote("holder") + " = :p1, " +
                          q.quote("claimed_ms") + " = :p2, " + q.quote("renewals") + " = " +
                          q.quote("renewals") + " + 1 WHERE " + q.quote("id") + " = :p3 AND (" +
                          q.quote("holder") + " IS NULL OR " + q.quote("holder") + " = :p4 OR " +
                          q.quote("claimed_ms") + " < :p5)",
                      {db::Value(holder_), db::Value(now_ms), db::Value(kClaimRowId),
                       db::Value(holder_), db::Value(now_ms - timeout_.count())});
}

// Empty only when the row is missing. A free row, whose holder is NULL, comes back with an empty
// name.
std::optional<std::pair<std::string, std::int64_t>> SenderClaim::current() {
    const auto& q = d_.dialect();
    auto rows = d_.query("SELECT " + q.quote("holder") + ", " + q.quote("claimed_ms") + " FROM " +
                             q.quote(kSenderClaimTable) + " WHERE " + q.quote("id") + " = :p1",
                         {db::Value(kClaimRowId)});
    if (rows.empty()) return std::nullopt;
    return std::make_pair(db::is_null(rows[0][0]) ? std::string() : db::value_to_string(rows[0][0]),
                          db::is_null(rows[0][1]) ? std::int64_t{0} : db::value_to_int(rows[0][1]));
}

bool SenderClaim::hold() {
    // Read once, outside the runner, so a retried operation uses the same time. Repeating the take
    // does no harm, because the row then already carries this sender's name.
    const std::int64_t now_ms = epoch_ms(clock_());
    std::optional<std::pair<std::string, std::int64_t>> before;
    long long taken = 0;
    runner_([&] {
        // The earlier holder is needed only for the log and to see whether the row exists, so a
        // plain renewal skips this read.
        if (!held_) before = current();
        if (!held_ && !before) {
            // A database whose row went: made again; a sender that makes it at the same moment
            // wins, and the take below decides between the two.
            try {
                const auto& q = d_.dialect();
                d_.execute("INSERT INTO " + q.quote(kSenderClaimTable) + " (" + q.quote("id") +
                               ", " + q.quote("renewals") + ") VALUES (:p1, 0)",
                           {db::Value(kClaimRowId)});
            } catch (const std::exception&) {
            }
        }
        taken = try_take(now_ms);
    });
    const bool was_held = held_;
    held_ = taken == 1;
    if (held_ && !was_held) {
        // Cleared on every new take, so that losing the queue later is logged again. The warning
        // is kept for a real takeover; a free row or this sender's own name gives just the debug
        // line.
        told_standby_ = false;
        if (before && !before->first.empty() && before->first != holder_)
            utils::warning(logger_,
                           "E-mail sender {holder} takes the e-mail queue over from {other}, "
                           "whose claim ran out.",
                           fmt::arg("holder", holder_), fmt::arg("other", before->first));
        else
            logger_->debug("E-mail sender {} holds the e-mail queue.", holder_);
    } else if (!held_ && !told_standby_) {
        told_standby_ = true;
        logger_->info("Another e-mail sender ({}) holds the e-mail queue; {} stands by.",
                      before ? before->first : std::string("?"), holder_);
    }
    return held_;
}

void SenderClaim::release() {
    if (!held_) return;
    // Cleared before the query, so a second call does nothing even if the update throws; the claim
    // then runs out by its time-out.
    held_ = false;
    // Once, straight on the connection: a sender gives the claim up as it stops, when its runner
    // already abandons every query; a claim left behind would keep the next sender out for the
    // whole claim time-out.
    const auto& q = d_.dialect();
    // The test on the holder keeps a late release from freeing a claim that another sender has
    // taken meanwhile. claimed_ms can stay as it is, since a NULL holder alone makes the row free.
    d_.execute("UPDATE " + q.quote(kSenderClaimTable) + " SET " + q.quote("holder") + " = NULL, " +
                   q.quote("renewals") + " = " + q.quote("renewals") + " + 1 WHERE " +
                   q.quote("id") + " = :p1 AND " + q.quote("holder") + " = :p2",
               {db::Value(kClaimRowId), db::Value(holder_)});
    logger_->info("E-mail sender {} gave the e-mail queue up.", holder_);
}

}  // namespace kestrane::zqemail
