// The sending loop of the e-mail service: every pass refreshes the caches, decides each queued
// instance e-mail once (sent at once, or held in its user's throttle batch), collects the batch
// and throttle batches that are complete, and sends what is due through the SMTP backend.
// Nothing leaves the queue before the SMTP server took its e-mail: a failed send keeps its rows
// (and a taken batch) for a later pass, after a delay that grows with each failure up to a cap.
//
// A SendEmailWorker is used by one thread (the sending thread of the service); its caches are
// safe to read from others.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "framework/mailer/sending.hpp"
#include "utils/logging.hpp"
#include "workers/shutdown_event.hpp"
#include "zqemail/caches.hpp"
#include "zqemail/sender_claim.hpp"

namespace kestrane::zqemail {

// The runner of the service: RunDatabaseQuery on `d` for this thread's session, asking
// `keep_trying` (empty: always) before each attempt, logging retries into `logger`.
RunDbQuery make_db_runner(db::Database& d, utils::Logger logger,
                          std::function<bool()> keep_trying = {});

struct SendEmailOptions {
    std::chrono::milliseconds pass_period{5000};
    // The wait after the first failed send; doubled with each further failure up to the cap.
    std::chrono::milliseconds first_retry_delay{5000};
    std::chrono::milliseconds max_retry_delay{std::chrono::minutes(5)};
    // Makes the backend of a pass; empty: ZqEmailBackend on the worker's database.
    std::function<std::unique_ptr<framework::mailer::EmailBackend>()> backend;
    // Page addresses (relative, such as "/server/abc/") for the e-mails' links, which are made
    // absolute with the settings row's link back; empty: no links.
    PagePath page_path;
    // The liveness tick after each pass; empty: none.
    std::function<void()> heart_beat;
    // How long a claim on the queue that its holder stopped renewing keeps other senders out;
    // empty: sender_claim_timeout().
    std::optional<std::chrono::milliseconds> claim_timeout;
    // This sender's name in the claim; empty: new_sender_name().
    std::string sender_name;
};

// Raised by a pass of a sender that held the queue and finds that another sender took it (its
// own claim ran out meanwhile): what it holds in memory may have been sent by the other, so it
// sends nothing more and its process starts afresh.
class SenderClaimLost : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What one pass did.
struct PassSummary {
    int instance_sent = 0;
    int throttled = 0;
    int batches_sent = 0;      // batch and throttle-batch e-mails
    int dropped = 0;           // rows of users who get nothing, deleted
    int failed = 0;            // sends that failed and wait for a later pass
    bool standing_by = false;  // another sender holds the queue: nothing was read or sent
};

class SendEmailWorker {
  public:
    SendEmailWorker(RunDbQuery runner, db::Database& d, Clock clock, utils::Logger logger,
                    SendEmailOptions options = {});
    SendEmailWorker(const SendEmailWorker&) = delete;
    SendEmailWorker& operator=(const SendEmailWorker&) = delete;

    // One pass: takes or renews the claim on the queue (without it the pass stands by and does
    // nothing else), refreshes the caches, decides the queued instance rows in
    // eventReceivedTime order, takes the ready batches and sends what is due; the claim is
    // renewed between sends once a quarter of its time-out passed. Raises the caches' refresh
    // error (nothing is decided then) and the database's errors; a failed send is not an error.
    // Raises SenderClaimLost when the claim this sender held went to another.
    PassSummary RunPass();
    // Passes every pass_period until `stop` is set, then gives the claim up; a failed pass is
    // logged and the next one runs as usual, but SenderClaimLost ends the loop (raised). The
    // heart beat follows every pass.
    void Run(const workers::ShutdownEvent& stop);
    const SenderClaim& claim() const { return *claim_; }

    CacheManager& caches() { return caches_; }
    // E-mails decided or taken and not yet sent (or sent and not yet cleaned up).
    std::size_t waiting() const { return outbox_.size(); }
    // The wait before the next try after the failures so far.
    std::chrono::milliseconds retry_delay() const;

  private:
    struct Outgoing {
        enum class Kind { Instance, Batch, ThrottleBatch } kind;
        std::int64_t user_id = 0;
        std::optional<EventEmail> row;                  // Instance
        std::shared_ptr<BatchCountTree> tree;           // Batch, ThrottleBatch
        std::optional<framework::mailer::Email> email;  // rendered and stored once
        bool sent = false;    // the SMTP server took it; only the clean-up is left
        bool deliver = true;  // false: its user gets nothing, only the clean-up is left
    };

    void decide_instance_rows(PassSummary& summary);
    void take_batches(PassSummary& summary);
    void flush(PassSummary& summary);
    // Whether the user exists, is live and has an address; warns once per user otherwise.
    bool deliverable(std::int64_t user_id, const organization::EnterpriseUser* user);
    bool throttled_flag(const organization::EnterpriseUser& user) const;
    void set_throttled(const organization::EnterpriseUser& user, bool on);
    framework::mailer::Email render(const Outgoing& item);
    void clean_up(const Outgoing& item);
    std::string link(const EmailServer* settings, const std::string& route,
                     const std::string& slug) const;

    RunDbQuery runner_;
    db::Database& d_;
    Clock clock_;
    utils::Logger logger_;
    SendEmailOptions options_;
    CacheManager caches_;
    std::unique_ptr<templates::Engine> engine_;
    std::deque<Outgoing> outbox_;
    // Instance rows decided and not yet deleted: they are never decided again.
    std::unordered_set<std::int64_t> decided_;
    std::map<std::int64_t, bool> throttled_;
    std::set<std::int64_t> warned_;
    int failures_ = 0;
    std::optional<db::DateTime> retry_at_;
    std::unique_ptr<SenderClaim> claim_;
    bool ever_held_ = false;
    db::DateTime claimed_at_{};
    void renew_claim_if_old();
};

}  // namespace kestrane::zqemail
