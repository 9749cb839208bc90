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
#include <string>
#include <unordered_set>

#include "framework/mailer/sending.hpp"
#include "utils/logging.hpp"
#include "workers/shutdown_event.hpp"
#include "zqemail/caches.hpp"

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
};

// What one pass did.
struct PassSummary {
    int instance_sent = 0;
    int throttled = 0;
    int batches_sent = 0;  // batch and throttle-batch e-mails
    int dropped = 0;       // rows of users who get nothing, deleted
    int failed = 0;        // sends that failed and wait for a later pass
};

class SendEmailWorker {
  public:
    SendEmailWorker(RunDbQuery runner, db::Database& d, Clock clock, utils::Logger logger,
                    SendEmailOptions options = {});
    SendEmailWorker(const SendEmailWorker&) = delete;
    SendEmailWorker& operator=(const SendEmailWorker&) = delete;

    // One pass: refreshes the caches, decides the queued instance rows in eventReceivedTime
    // order, takes the ready batches and sends what is due. Raises the caches' refresh error
    // (nothing is decided then) and the database's errors; a failed send is not an error.
    PassSummary RunPass();
    // Passes every pass_period until `stop` is set; a failed pass is logged and the next one
    // runs as usual. The heart beat follows every pass.
    void Run(const workers::ShutdownEvent& stop);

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
};

}  // namespace kestrane::zqemail
