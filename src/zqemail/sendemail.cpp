/*
 * Drains the queue of event e-mails pass by pass. A pass takes or renews the claim, refreshes the
 * caches, turns new rows into instance e-mails or throttled ones, adds the batches that are ready
 * and then works through outbox_. Items stay in outbox_ across passes, and their email and sent
 * fields record how far each one got, so a pass cut short by an exception can be taken up again by
 * the next. decided_ keeps rows that are still in the database from being queued a second time.
 */
#include "zqemail/sendemail.hpp"

#include <algorithm>

#include "database/database_runner.hpp"
#include "framework/db/helpers.hpp"
#include "zqemail/backend.hpp"

namespace kestrane::zqemail {

using db::Value;
namespace mailer = kestrane::framework::mailer;
namespace org = kestrane::organization;

// The returned runner keeps a reference to `d`, so the database must outlive it. An operation may
// run more than once when it is retried; callers therefore assign their results inside it instead
// of appending to them.
RunDbQuery make_db_runner(db::Database& d, utils::Logger logger,
                          std::function<bool()> keep_trying) {
    return [&d, logger = std::move(logger),
            keep_trying = std::move(keep_trying)](const std::function<void()>& op) {
        database::RunDatabaseQuery(
            d, [&](db::Database&) { op(); }, logger, keep_trying);
    };
}

namespace {

// Joins with exactly one slash at the seam: base "a//" and path "b/" give "a/b/". An empty base or
// path gives an empty string, which stands for no link.
std::string join_link(const std::string& base, const std::string& path) {
    if (base.empty() || path.empty()) return "";
    std::string b = base;
    while (!b.empty() && b.back() == '/') b.pop_back();
    return b + (path.front() == '/' ? path : "/" + path);
}

}  // namespace

// Members are initialized in the order of their declaration, so caches_ gets copies of the
// finished runner_ and clock_, not of the parameters, which are moved from by then. The link
// callback keeps `this` and reads caches_ itself; it must not be called before that member is
// built.
SendEmailWorker::SendEmailWorker(RunDbQuery runner, db::Database& d, Clock clock,
                                 utils::Logger logger, SendEmailOptions options)
    : runner_(std::move(runner)),
      d_(d),
      clock_(clock ? std::move(clock) : db::now),
      logger_(std::move(logger)),
      options_(std::move(options)),
      caches_(runner_, d_, clock_,
              [this](const std::string& route, const std::string& slug) {
                  auto settings = caches_.emailServerCache.get(DEFAULT_EMAIL_SERVER_ID);
                  return link(settings.get(), route, slug);
              }),
      engine_(make_email_engine()) {
    claim_ = std::make_unique<SenderClaim>(
        runner_, d_, clock_, logger_,
        options_.sender_name.empty() ? new_sender_name() : options_.sender_name,
        options_.claim_timeout ? *options_.claim_timeout
                               : std::chrono::milliseconds(sender_claim_timeout()));
    // The default factory holds a plain pointer to the database, so the database has to outlive
    // the worker.
    if (!options_.backend) {
        db::Database* db = &d_;
        options_.backend = [db] { return std::make_unique<ZqEmailBackend>(db); };
    }
}

std::string SendEmailWorker::link(const EmailServer* settings, const std::string& route,
                                  const std::string& slug) const {
    if (!settings || !options_.page_path) return "";
    return join_link(settings->urlBackToServer, options_.page_path(route, slug));
}

// Doubles the first delay once for each failure after the first. With the default options,
// failures 1, 2 and 3 wait 5, 10 and 20 s; the seventh would reach 320 s and is cut to the cap of
// 300 s. The loop stops doubling at the cap, so a long outage can't overflow the value.
std::chrono::milliseconds SendEmailWorker::retry_delay() const {
    if (failures_ <= 0) return std::chrono::milliseconds(0);
    auto delay = options_.first_retry_delay;
    for (int i = 1; i < failures_ && delay < options_.max_retry_delay; ++i) delay *= 2;
    return std::min(delay, options_.max_retry_delay);
}

// What this worker last wrote wins over the cached user, whose flag may date from before that
// write.
bool SendEmailWorker::throttled_flag(const org::EnterpriseUser& user) const {
    auto it = throttled_.find(user.id);
    return it != throttled_.end() ? it->second : user.isThrottled();
}

// Works on a copy because the cached user is shared and const. The copy first gets the flag as
// this worker knows it, so that the change starts from the current state and not from a stale
// cache entry. throttled_ is updated after the write, so a failed write leaves the old flag in
// force.
void SendEmailWorker::set_throttled(const org::EnterpriseUser& user, bool on) {
    org::EnterpriseUser copy = user;
    copy.emailThrottleReached = throttled_flag(user) ? 1 : 0;
    runner_([&] {
        if (on)
            copy.throttleEmails(true, d_);
        else
            copy.unthrottleEmails(true, d_);
    });
    throttled_[user.id] = on;
}

bool SendEmailWorker::deliverable(std::int64_t user_id, const org::EnterpriseUser* user) {
    if (user && !user->removalDate && !user->email.empty()) return true;
    // The insert fails for an id that was already warned about, which keeps the log to one line
    // per user however many rows they have. Id 0 stands for rows without a recipient.
    if (!warned_.insert(user_id).second) return false;
    if (user_id == 0)
        utils::warning(logger_, "Queued e-mails without a recipient user are deleted unsent.");
    else
        utils::warning(logger_,
                       "User {user} is removed or has no e-mail address: its queued e-mails are "
                       "deleted unsent.",
                       fmt::arg("user", user ? user->username : std::to_string(user_id)));
    return false;
}

// Goes through the rows in order of arrival, because the throttle is judged from each row's own
// time against the user's recent e-mails. A row ends up in the outbox, in the throttle batch or in
// the drop list, or is left for a later pass.
void SendEmailWorker::decide_instance_rows(PassSummary& summary) {
    std::vector<EventEmail> rows;
    runner_([&] {
        rows = db::objects<EventEmail>(d_).order_by({"eventReceivedTime", "id"}).all();
    });
    std::vector<std::int64_t> drop;
    for (auto& row : rows) {
        // Throttled rows and unsent instance rows are still in the table, so each pass reads them
        // again; this skips them.
        if (decided_.count(row.id)) continue;
        std::shared_ptr<const org::EnterpriseUser> user;
        if (row.toUser_id) user = caches_.enterpriseUserCache.get(*row.toUser_id);
        if (row.toUser_id && !user) continue;  // a user made since the refresh: next pass
        // A true result also proves that `user` is not null, which the dereferences below rely on.
        if (!deliverable(row.toUser_id.value_or(0), user.get())) {
            drop.push_back(row.id);
            continue;
        }
        decided_.insert(row.id);
        const bool throttle = caches_.recentUserEmailCache.ShouldUserBeThrottledWithNewEmail(
            *user, row.eventReceivedTime);
        if (throttle) {
            caches_.throttledEmailBatchCache.AddInstanceEmail(row);
            // The flag is written only when it changes, so a burst of throttled rows costs one
            // update for the user.
            if (!throttled_flag(*user)) set_throttled(*user, true);
            ++summary.throttled;
            continue;
        }
        // The first row that passes the limit ends the throttle: the user's open batch is closed
        // before the flag is cleared, and this row goes out on its own.
        if (throttled_flag(*user)) {
            caches_.throttledEmailBatchCache.CloseBatchForUser(user->id);
            set_throttled(*user, false);
        }
        Outgoing item{Outgoing::Kind::Instance, user->id, row, nullptr, std::nullopt};
        outbox_.push_back(std::move(item));
    }
    // Dropped rows are deleted together after the loop and counted once the delete went through.
    // They are not in decided_, so if the delete fails the next pass finds and drops them again.
    if (!drop.empty()) {
        std::vector<Value> ids(drop.begin(), drop.end());
        runner_([&] { db::objects<EventEmail>(d_).filter(db::Q("id__in", ids)).remove(true); });
        summary.dropped += static_cast<int>(drop.size());
    }
}

void SendEmailWorker::take_batches(PassSummary& summary) {
    auto queue = [&](Outgoing::Kind kind, std::vector<UserBatch> batches) {
        for (auto& [user_id, tree] : batches) {
            Outgoing item{kind, user_id, std::nullopt, tree, std::nullopt};
            auto user = caches_.enterpriseUserCache.get(user_id);
            // A batch for a user who can't receive it is queued all the same: flush skips the
            // sending and runs clean_up, which disposes of its data.
            item.deliver = deliverable(user_id, user.get());
            if (!item.deliver) ++summary.dropped;
            outbox_.push_back(std::move(item));
        }
    };
    queue(Outgoing::Kind::ThrottleBatch,
          caches_.throttledEmailBatchCache.GetAndClearBatchesReadyToSend());
    queue(Outgoing::Kind::Batch, caches_.batchEmailCache.GetAndClearBatchesReadyToSend());
}

// Builds the e-mail from the cached settings, user and template. Missing settings or a missing
// template raise a runtime_error that flush does not catch: the pass ends there and the item keeps
// its place in the outbox for the next one.
mailer::Email SendEmailWorker::render(const Outgoing& item) {
    auto settings = caches_.emailServerCache.get(DEFAULT_EMAIL_SERVER_ID);
    if (!settings)
        throw std::runtime_error("No e-mail server settings (EmailServer row 1) to send with.");
    auto user = caches_.enterpriseUserCache[item.user_id];
    const bool instance = item.kind == Outgoing::Kind::Instance;
    const std::int64_t template_id =
        instance ? EMAIL_TEMPLATE::InstanceEvent : EMAIL_TEMPLATE::BatchEvent;
    auto t = caches_.emailTemplateCache.get(template_id);
    if (!t)
        throw std::runtime_error("E-mail template " + std::to_string(template_id) + " is missing.");
    templates::Value vars;
    if (instance) {
        const EventEmail& row = *item.row;
        InstanceEmailPeers peers;
        peers.url_back = settings->urlBackToServer;
        peers.recipient = user->get_full_name();
        // Server and camera are optional: a row without an id, or with an id the cache doesn't
        // know, is rendered without that link.
        if (row.server_id)
            if (auto s = caches_.serverCache.get(*row.server_id))
                peers.server =
                    NamedLink{s->id, s->name, link(settings.get(), "serverdetail", s->slug)};
        if (row.camera_id)
            if (auto c = caches_.cameraCache.get(*row.camera_id))
                peers.camera =
                    NamedLink{c->id, c->name, link(settings.get(), "cameradetail", c->slug)};
        vars = instance_email_context(row, peers);
    } else {
        const std::string stamp = templates::format_date(
            db::format_datetime(item.tree->batchStartTime), engine_->options().datetime_format,
            engine_->options().time_zone);
        vars = batch_email_context(item.tree->to_value(), stamp, settings->urlBackToServer);
    }
    mailer::Email email;
    runner_([&] {
        email = mailer::create_email(*t, vars, *engine_, settings->fromAddress, {user->email}, d_);
    });
    return email;
}

// Removes the stored data behind an item. Ids leave decided_ only after the deletion: the other
// way round, a failed delete would leave a row that the next pass decides and sends again.
void SendEmailWorker::clean_up(const Outgoing& item) {
    switch (item.kind) {
        case Outgoing::Kind::Instance: {
            const std::int64_t id = item.row->id;
            runner_([&] { db::objects<EventEmail>(d_).filter("id", Value(id)).remove(true); });
            decided_.erase(id);
            break;
        }
        case Outgoing::Kind::ThrottleBatch:
            caches_.throttledEmailBatchCache.CleanOldBatchData(item.user_id, *item.tree);
            for (auto id : item.tree->rowIds()) decided_.erase(id);
            break;
        case Outgoing::Kind::Batch:
            caches_.batchEmailCache.CleanOldBatchData(item.user_id, *item.tree);
            break;
    }
}

// Works through the outbox from the front. Items that are already sent or not deliverable need
// only their clean-up, which goes on even while sending is backing off.
void SendEmailWorker::flush(PassSummary& summary) {
    const bool backing_off = retry_at_ && clock_() < *retry_at_;
    std::unique_ptr<mailer::EmailBackend> backend;
    bool smtp_down = backing_off;
    for (auto it = outbox_.begin(); it != outbox_.end();) {
        Outgoing& item = *it;
        if (item.deliver && !item.sent) {
            if (smtp_down) {
                ++it;
                continue;
            }
            // An e-mail rendered for a failed try is kept in the item and reused, so later tries
            // don't create it again.
            if (!item.email) {
                try {
                    item.email = render(item);
                } catch (const std::out_of_range&) {
                    // A row no table can name: it stays queued and blocks nothing else.
                    utils::LogException("rendering an e-mail", logger_);
                    it = outbox_.erase(it);
                    continue;
                } catch (const templates::TemplateError&) {
                    // The row stays queued (a restart tries it again); it blocks nothing else.
                    utils::LogException("rendering an e-mail", logger_);
                    it = outbox_.erase(it);
                    continue;
                }
            }
            // Checked before each send because a long outbox can take longer than the claim lasts.
            // If the claim is lost, the exception leaves before this item is sent.
            renew_claim_if_old();
            // Made at the first send and shared by the rest of the pass; a pass with nothing to
            // send makes none.
            if (!backend) backend = options_.backend();
            bool ok = false;
            runner_([&] { ok = mailer::send_email(*item.email, *backend, d_); });
            if (!ok) {
                ++failures_;
                ++summary.failed;
                retry_at_ =
                    clock_() + std::chrono::duration_cast<std::chrono::microseconds>(retry_delay());
                utils::warning(logger_,
                               "Sending e-mail failed; {waiting} e-mails wait for the next try "
                               "in {delay} s.",
                               fmt::arg("waiting", outbox_.size()),
                               fmt::arg("delay", retry_delay().count() / 1000.0));
                // One failure stops the sending for this pass, so an unreachable server adds one
                // to failures_ per pass and not one per waiting e-mail.
                smtp_down = true;
                ++it;
                continue;
            }
            failures_ = 0;
            retry_at_.reset();
            // Set before the clean-up: if that throws, the item stays queued as sent, and the next
            // pass repeats only the clean-up.
            item.sent = true;
            if (item.kind == Outgoing::Kind::Instance)
                ++summary.instance_sent;
            else
                ++summary.batches_sent;
        }
        clean_up(item);
        it = outbox_.erase(it);
    }
}

void SendEmailWorker::renew_claim_if_old() {
    const auto timeout = options_.claim_timeout ? *options_.claim_timeout
                                                : std::chrono::milliseconds(sender_claim_timeout());
    // With a time-out of 120 s the claim is renewed once 30 s have passed, which leaves most of
    // the time-out for a slow send.
    if (clock_() - claimed_at_ < timeout / 4) return;
    if (!claim_->hold())
        throw SenderClaimLost("Another e-mail sender took the e-mail queue from " +
                              claim_->holder() + "; it sends nothing more and starts again.");
    claimed_at_ = clock_();
}

PassSummary SendEmailWorker::RunPass() {
    PassSummary summary;
    if (!claim_->hold()) {
        // A sender that never held the queue has nothing in memory that could be sent twice, so it
        // just stands by; one that did must stop.
        if (ever_held_)
            throw SenderClaimLost("Another e-mail sender took the e-mail queue from " +
                                  claim_->holder() + "; it sends nothing more and starts again.");
        summary.standing_by = true;
        return summary;
    }
    ever_held_ = true;
    claimed_at_ = clock_();
    caches_.UpdateCache();
    decide_instance_rows(summary);
    take_batches(summary);
    flush(summary);
    return summary;
}

void SendEmailWorker::Run(const workers::ShutdownEvent& stop) {
    while (!stop.is_set()) {
        try {
            RunPass();
        } catch (const SenderClaimLost&) {
            // SenderClaimLost is a std::exception too, so it needs its own handler ahead of the
            // general one. It also leaves without release(), since the claim is no longer this
            // sender's.
            throw;
        } catch (const std::exception&) {
            utils::LogException("e-mail pass", logger_);
        }
        if (options_.heart_beat) {
            try {
                options_.heart_beat();
            } catch (const std::exception&) {
                utils::LogException("e-mail service heart beat", logger_);
            }
        }
        stop.wait_for(options_.pass_period);
    }
    try {
        claim_->release();
    } catch (const std::exception&) {
        utils::LogException("e-mail queue claim", logger_);
    }
}

}  // namespace kestrane::zqemail
