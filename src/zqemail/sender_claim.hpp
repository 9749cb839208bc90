// The claim on the e-mail queue: of all the e-mail senders running on one database, only the one
// holding the claim reads and sends the queue, so that each queued e-mail goes out once however
// many senders a site starts. The claim is one row (zqemail_senderclaim, id 1) that a sender
// takes with a single conditional UPDATE, counting the rows it changed: the row is free, already
// the sender's own, or its holder has not renewed it for the claim time-out. That statement is
// atomic on SQLite, PostgreSQL and MariaDB alike, so two senders never both hold it.
//
// A SenderClaim belongs to the one thread of its sender; its database calls go through the
// runner given to it, which retries connection errors; other errors propagate.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/logging.hpp"
#include "zqemail/caches.hpp"

namespace kestrane::zqemail {

inline constexpr const char* kSenderClaimTable = "zqemail_senderclaim";

// _KN_EMAIL_SENDER_CLAIM_SECONDS, a whole number from 1 to 86400, default 120: how long a claim
// that its holder no longer renews keeps other senders out. Read at each call; a bad value
// throws std::invalid_argument.
std::chrono::seconds sender_claim_timeout();

// "<host>:<process id>:<random hex>", unique for each sender made.
std::string new_sender_name();

class SenderClaim {
  public:
    // `holder` names this sender in the claim row and the log; `clock` gives the times the claim
    // is stamped and judged with.
    SenderClaim(RunDbQuery runner, db::Database& d, Clock clock, utils::Logger logger,
                std::string holder, std::chrono::milliseconds timeout);
    SenderClaim(const SenderClaim&) = delete;
    SenderClaim& operator=(const SenderClaim&) = delete;

    // Takes or renews the claim; true while this sender holds it. Logs once when this sender
    // takes the queue (naming a holder whose claim had run out) and once when it finds the
    // queue held by another. Makes the claim row when it is missing.
    bool hold();
    // Gives the claim up when this sender holds it, so that another can take it at once.
    void release();
    // Whether the last hold() succeeded.
    bool held() const { return held_; }
    const std::string& holder() const { return holder_; }

  private:
    long long try_take(std::int64_t now_ms);
    std::optional<std::pair<std::string, std::int64_t>> current();

    RunDbQuery runner_;
    db::Database& d_;
    Clock clock_;
    utils::Logger logger_;
    std::string holder_;
    std::chrono::milliseconds timeout_;
    bool held_ = false;
    bool told_standby_ = false;
};

}  // namespace kestrane::zqemail
