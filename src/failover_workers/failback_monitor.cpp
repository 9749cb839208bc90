#include "failover_workers/failback_monitor.hpp"

#include <spdlog/spdlog.h>
#include <sys/random.h>

#include <stdexcept>

#include "failover/models.hpp"
#include "framework/db/query.hpp"

namespace kestrane::failover {

namespace {

namespace FS = RecorderFailbackState;

// Failback status ids of a log (the FailbackStatus rows).
constexpr std::int64_t kNone = 0, kPending = 1, kInitializing = 2, kAgentRunning = 3,
                       kAgentError = 4, kProcessing = 5, kStopped = 6, kCompleted = 8,
                       kCompletedError = 9, kAbandoned = 10, kAbandonedDone = 11, kRestart = 12;

std::optional<std::int64_t> opt_int(const Record& r, const char* name) {
    auto it = r.find(name);
    if (it == r.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::int64_t int_of(const Record& r, const char* name) {
    return opt_int(r, name).value_or(0);
}

bool is_set(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && !it->is_null();
}

std::optional<std::int64_t> status_of_log(const std::optional<Record>& log) {
    if (!log) return std::nullopt;
    return opt_int(*log, "failbackStatus_id");
}

bool status_in(std::optional<std::int64_t> status, std::initializer_list<std::int64_t> values) {
    if (!status) return false;
    for (auto v : values)
        if (*status == v) return true;
    return false;
}

// A cached time column as whole seconds since the epoch (UTC); 0 when unset or unreadable.
std::int64_t epoch_seconds(const Record& r, const char* name) {
    auto it = r.find(name);
    if (it == r.end() || !it->is_string()) return 0;
    try {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   db::parse_datetime(it->get<std::string>()).time_since_epoch())
            .count();
    } catch (const std::invalid_argument&) {
        return 0;
    }
}

// A time as the cache keeps it (see to_record).
std::string time_text(db::DateTime t) {
    std::string text = db::format_datetime(t);
    text[10] = 'T';
    return text + "+00:00";
}

bool is_live_server(const Records& servers, std::int64_t server_id) {
    return find_in_list("id", server_id, servers).has_value();
}

}  // namespace

std::string make_failback_token() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static constexpr unsigned kSize = sizeof kAlphabet - 1;
    // Bytes of 252 and above are drawn again: 252 is the largest multiple of 36 below 256, so
    // each character stays equally likely.
    static constexpr unsigned kLimit = 256 - 256 % kSize;
    std::string token;
    while (token.size() < 16) {
        unsigned char buf[32];
        if (::getrandom(buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf))
            throw std::runtime_error("no random bytes available for a failback token");
        for (unsigned char b : buf) {
            if (b >= kLimit) continue;
            token.push_back(kAlphabet[b % kSize]);
            if (token.size() == 16) break;
        }
    }
    return token;
}

FailbackMonitor::FailbackMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                 std::chrono::milliseconds yield_time,
                                 std::shared_ptr<spdlog::logger> logger,
                                 std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
                                 ImporterSender sender, SteadyClock clock,
                                 std::chrono::seconds retry_interval)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      sender_(std::move(sender)),
      clock_(clock ? std::move(clock) : system_steady_clock()),
      retry_interval_(retry_interval) {}

std::shared_ptr<workers::WorkerThread> FailbackMonitor::from_instance(FailoverProcess& process) {
    auto runner = process.database_runner();
    return make_worker(std::make_shared<FailbackMonitor>(
        process.shutdown_event(), process.yield_time(), process.logger(), runner, process.cache(),
        importer_sender(process.logger(), runner->database()), system_steady_clock(),
        FAILBACK_RETRY_INTERVAL()));
}

std::optional<Record> FailbackMonitor::current_log(std::int64_t spare_id,
                                                   std::optional<std::int64_t> protected_id) const {
    if (!protected_id) return std::nullopt;
    for (auto& log : cache_.get_active_logs())
        if (int_of(log, "spareServer_id") == spare_id &&
            int_of(log, "protectedServer_id") == *protected_id)
            return log;
    return std::nullopt;
}

std::optional<std::int64_t> FailbackMonitor::status_of(std::int64_t server_id) const {
    auto states = cache_.get_server_failover_states();
    auto it = states.find(server_id);
    return it == states.end() ? std::nullopt : it->second;
}

void FailbackMonitor::monitor() {
    const auto protecteds = cache_.get_db_protected();
    for (const auto& pairing : cache_.get_db_pairings()) {
        const std::int64_t spare_id = int_of(pairing, "failoverGroupSpare_id");
        std::optional<std::int64_t> protected_id;
        if (auto m = find_in_list("id", int_of(pairing, "failoverGroupServer_id"), protecteds))
            protected_id = int_of(*m, "server_id");
        const auto log = current_log(spare_id, protected_id);
        // Status changes land in the cached record at once; each step reads the log afresh so
        // that it sees what the step before it set. A log created in step A is seen next pass.
        auto refreshed = [&]() -> std::optional<Record> {
            if (!log) return std::nullopt;
            for (auto& l : cache_.get_active_logs())
                if (l.value("id", Record()) == (*log)["id"]) return l;
            return log;
        };
        for_record("pairing of spare server id " + std::to_string(spare_id), [&] {
            start_stop_failback(pairing, spare_id, protected_id, log);
            transition_spare_failback(spare_id, refreshed());
            if (protected_id) transition_protected_failback(*protected_id, refreshed());
        });
    }
}

void FailbackMonitor::start_stop_failback(const Record& pairing, std::int64_t spare_id,
                                          std::optional<std::int64_t> protected_id,
                                          const std::optional<Record>& log) {
    const auto servers = cache_.get_db_servers();
    if (!protected_id || !is_live_server(servers, spare_id) ||
        !is_live_server(servers, *protected_id))
        return;
    const std::int64_t in_use = FAILOVER_STATUSES()["SpareLive"].id;
    if (!log && status_of(spare_id) == in_use) {
        create_failover_log(spare_id, *protected_id);
        return;
    }
    if (should_restart_failback(spare_id, *protected_id, log)) {
        logger()->info(
            "Restarting failback because either spare server id {} or protected server id {} "
            "disconnected",
            spare_id, *protected_id);
        set_spare_status(spare_id, kPending);
        stop_agent(spare_id);
        return;
    }
    std::optional<Record> cached_pairing = pairing;
    if (should_set_failover_complete(cached_pairing, *protected_id, log)) {
        complete_failover(spare_id, *protected_id);
        return;
    }
    if (status_in(status_of_log(log), {kCompleted, kAbandonedDone}))
        end_pairing(spare_id, *protected_id);
}

bool FailbackMonitor::should_restart_failback(std::int64_t spare_id, std::int64_t protected_id,
                                              const std::optional<Record>& log) {
    const auto status = status_of_log(log);
    if (!log || !status || status_in(status, {kNone, kPending, kCompleted, kAbandonedDone}))
        return false;
    if (*status == kCompletedError && should_retry_on_error(spare_id, protected_id)) {
        logger()->info("Retrying failed failback #{}", num_retries_[{spare_id, protected_id}]);
        return true;
    }
    // A server whose connection state was never reported counts as disconnected.
    return !cache_.get_server_connection_status(spare_id).first ||
           !cache_.get_server_connection_status(protected_id).first;
}

bool FailbackMonitor::should_retry_on_error(std::int64_t spare_id, std::int64_t protected_id) {
    const auto key = std::pair{spare_id, protected_id};
    const auto now = clock_();
    auto it = last_failback_retry_.find(key);
    if (it == last_failback_retry_.end()) {
        last_failback_retry_[key] = now;
        return false;
    }
    if (now - it->second < retry_interval_) return false;
    int& count = num_retries_[key];
    if (count >= MAX_RETRY_ON_ERROR_ATTEMPTS) return false;
    it->second = now;
    ++count;
    return true;
}

bool FailbackMonitor::should_set_failover_complete(const std::optional<Record>& pairing,
                                                   std::int64_t protected_id,
                                                   const std::optional<Record>& log) const {
    if (!log || is_set(*log, "endTime") || !pairing) return false;
    const std::int64_t available = FAILOVER_STATUSES()["Available"].id;
    if (is_set(*pairing, "manualFailover"))
        return is_set(*pairing, "manualFailback") && status_of(protected_id) == available;
    return cache_.get_server_connection_status(protected_id).first &&
           status_of(protected_id) == available;
}

void FailbackMonitor::create_failover_log(std::int64_t spare_id, std::int64_t protected_id) {
    auto pairing = find_in_list("failoverGroupSpare_id", spare_id, cache_.get_db_pairings());
    auto membership = find_in_list("server_id", spare_id, cache_.get_db_spares());
    if (!pairing || !membership) return;
    FailoverLog log;
    log.spareServer_id = spare_id;
    log.protectedServer_id = protected_id;
    log.failoverOptions_id = is_set(*pairing, "manualFailover") ? 1 : 2;
    log.failbackOptions_id = 1;
    log.failbackStatus_id = kNone;
    log.startTime = db::now();
    log.failbackAgentToken = make_failback_token();
    log.failoverGroup_id = int_of(*membership, "failoverGroup_id");
    log.isActiveFailover = true;
    runner()([&](db::Database& d) {
        db::save(log, {}, d);
        return 0;
    });
    cache_.append_active_log(to_record(log));
    logger()->info("Created failover log {} for spare server id {} and protected server id {}",
                   log.id, spare_id, protected_id);
}

void FailbackMonitor::complete_failover(std::int64_t spare_id, std::int64_t protected_id) {
    const auto servers = cache_.get_db_servers();
    auto supported = [&](std::int64_t id) {
        auto row = find_in_list("id", id, servers);
        return row && row->value("failbackSupported", false);
    };
    const bool spare_ok = supported(spare_id), protected_ok = supported(protected_id);
    logger()->info("Failback is {}supported on spare server id {}", spare_ok ? "" : "not ",
                   spare_id);
    logger()->info("Failback is {}supported on protected server id {}", protected_ok ? "" : "not ",
                   protected_id);
    const auto end = db::now();
    const std::int64_t pending = kPending;
    runner()([&](db::Database& d) {
        return db::atomic(
            [&] {
                auto logs = db::objects<FailoverLog>(d)
                                .filter("spareServer", db::Value(spare_id))
                                .filter("protectedServer", db::Value(protected_id))
                                .filter("isActiveFailover", true)
                                .all();
                for (auto& log : logs) {
                    log.endTime = end;
                    if (spare_ok && protected_ok) {
                        log.failbackStatus_id = pending;
                        db::save(log, {.update_fields = {"endTime", "failbackStatus"}}, d);
                    } else {
                        // Nothing will be restored: the failover ends here, and a log left
                        // active would be taken up by the pair's next failover.
                        log.isActiveFailover = false;
                        db::save(log, {.update_fields = {"endTime", "isActiveFailover"}}, d);
                    }
                }
                if (!(spare_ok && protected_ok))
                    db::objects<FailedOverServer>(d)
                        .filter("failoverGroupSpare", db::Value(spare_id))
                        .remove();
                return 0;
            },
            d);
    });
    // Until the next reload the cached log must show the end, or the next pass would end the
    // failover again.
    auto logs = cache_.get_active_logs();
    Records kept;
    for (auto& log : logs) {
        if (int_of(log, "spareServer_id") == spare_id &&
            int_of(log, "protectedServer_id") == protected_id) {
            if (!(spare_ok && protected_ok)) continue;
            log["endTime"] = time_text(end);
            log["failbackStatus_id"] = pending;
        }
        kept.push_back(std::move(log));
    }
    cache_.set_active_logs(std::move(kept));
}

void FailbackMonitor::end_pairing(std::int64_t spare_id, std::int64_t protected_id) {
    runner()([&](db::Database& d) {
        return db::atomic(
            [&] {
                db::objects<FailedOverServer>(d)
                    .filter("failoverGroupSpare", db::Value(spare_id))
                    .remove();
                for (auto& log : db::objects<FailoverLog>(d)
                                     .filter("spareServer", db::Value(spare_id))
                                     .filter("protectedServer", db::Value(protected_id))
                                     .filter("isActiveFailover", true)
                                     .all()) {
                    log.isActiveFailover = false;
                    db::save(log, {.update_fields = {"isActiveFailover"}}, d);
                }
                return 0;
            },
            d);
    });
    logger()->info("Ended failover of spare server id {} and protected server id {}", spare_id,
                   protected_id);
}

void FailbackMonitor::set_spare_status(std::int64_t spare_id, std::int64_t status_id) {
    update_failback_state_for_spare_server(cache_, runner(), spare_id, status_id);
}

void FailbackMonitor::set_protected_status(std::int64_t protected_id, std::int64_t status_id) {
    update_failback_state_for_protected_server(cache_, runner(), protected_id, status_id);
}

void FailbackMonitor::start_agent(std::int64_t spare_id, const Record& log) {
    sender_(spare_id, server_action("start_stop_failback_agent",
                                    {{"server_id", spare_id},
                                     {"token", log.value("failbackAgentToken", "")},
                                     {"start_time", epoch_seconds(log, "startTime")},
                                     {"end_time", epoch_seconds(log, "endTime")},
                                     {"start", true}}));
}

void FailbackMonitor::stop_agent(std::int64_t spare_id) {
    sender_(spare_id, server_action("start_stop_failback_agent", {{"server_id", spare_id},
                                                                  {"token", ""},
                                                                  {"start_time", 0},
                                                                  {"end_time", 0},
                                                                  {"start", false}}));
}

void FailbackMonitor::start_transfer(std::int64_t protected_id, std::int64_t spare_id,
                                     const Record& log) {
    auto spare = find_in_list("id", spare_id, cache_.get_db_servers());
    if (!spare) return;
    sender_(protected_id,
            server_action("start_stop_failback", {{"server_id", protected_id},
                                                  {"token", log.value("failbackAgentToken", "")},
                                                  {"host", spare->value("address", "")},
                                                  {"port", int_of(log, "failbackAgentPort")},
                                                  {"start", true}}));
}

void FailbackMonitor::stop_transfer(std::int64_t protected_id) {
    sender_(protected_id, server_action("start_stop_failback", {{"server_id", protected_id},
                                                                {"token", ""},
                                                                {"host", ""},
                                                                {"port", ""},
                                                                {"start", false}}));
}

void FailbackMonitor::reset_spare(std::int64_t spare_id, const Record& log) {
    start_agent_attempts_.erase(spare_id);
    sender_(spare_id,
            server_action("pinned_spare_reset", {{"server_id", spare_id},
                                                 {"start_time", epoch_seconds(log, "startTime")},
                                                 {"end_time", epoch_seconds(log, "endTime")}}));
}

void FailbackMonitor::transition_spare_failback(std::int64_t spare_id,
                                                const std::optional<Record>& log) {
    if (!log || !is_set(*log, "endTime")) return;
    auto states = cache_.get_server_failback_states();
    auto f_it = states.find(spare_id);
    if (f_it == states.end() || !f_it->second || *f_it->second == 0) return;
    const std::int64_t f = *f_it->second;
    const auto failover_status = status_of(spare_id);
    if (failover_status != FAILOVER_STATUSES()["SparePinned"].id) return;
    const auto status = status_of_log(log);
    if (status == kNone) return;
    logger()->info("Spare server {} current_failback_state {} current_Failover_state {}", spare_id,
                   f, *failover_status);
    switch (f) {
        case FS::Nothing:
            if (status == kPending) {
                int& attempts = start_agent_attempts_[spare_id];
                if (attempts >= MAX_RETRY_ON_ERROR_ATTEMPTS) {
                    logger()->error("Spare server {} exceeded max failback agent start attempts",
                                    spare_id);
                    set_spare_status(spare_id, kAgentError);
                } else {
                    ++attempts;
                    logger()->info("Spare server {} is pinned, failback not started", spare_id);
                    set_spare_status(spare_id, kInitializing);
                    start_agent(spare_id, *log);
                }
            } else if (status_in(status, {kAgentRunning, kProcessing})) {
                logger()->info("Spare server {} resetting running failback state", spare_id);
                set_spare_status(spare_id, kPending);
                stop_agent(spare_id);
            }
            break;
        case FS::Pending:
            logger()->info("Spare server {} failback agent is starting", spare_id);
            break;
        case FS::Ready:
            if (status_in(status, {kStopped, kAgentError, kCompletedError, kAbandoned})) {
                logger()->info(
                    "Spare server {} stopping failback agent because failback is stopped or "
                    "error",
                    spare_id);
                stop_agent(spare_id);
            } else if (status == kCompleted) {
                logger()->info("Spare server {} failback complete", spare_id);
                stop_agent(spare_id);
            } else if (status == kRestart) {
                logger()->info("Spare server {} restarting failback", spare_id);
                set_spare_status(spare_id, kPending);
                stop_agent(spare_id);
            } else if (status == kInitializing) {
                logger()->info("Spare server {} agent is running", spare_id);
                start_agent_attempts_.erase(spare_id);
                set_spare_status(spare_id, kAgentRunning);
            }
            break;
        case FS::Error:
            if (status != kAgentError) {
                logger()->info("Spare server {} failback agent error", spare_id);
                set_spare_status(spare_id, kAgentError);
                stop_agent(spare_id);
            }
            break;
        default:
            break;
    }
    const auto now_status =
        status_of_log(current_log(spare_id, int_of(*log, "protectedServer_id")));
    if (now_status == kAbandoned) reset_spare(spare_id, *log);
}

std::int64_t FailbackMonitor::stored_error_count(const Record& log) const {
    // The importer writes the count into the row just before the protected server's report
    // reaches this process, so the cached row, reloaded on its own period, may still hold the
    // count of an earlier transfer and call a restore with failed files complete.
    const std::int64_t id = int_of(log, "id");
    return runner()([&](db::Database& d) -> std::int64_t {
        auto row = db::objects<FailoverLog>(d).filter("id", db::Value(id)).first();
        return row ? row->failbackErrorCount : int_of(log, "failbackErrorCount");
    });
}

void FailbackMonitor::transition_protected_failback(std::int64_t protected_id,
                                                    const std::optional<Record>& log) {
    if (!log) return;
    auto states = cache_.get_server_failback_states();
    auto g_it = states.find(protected_id);
    if (g_it == states.end() || !g_it->second) return;
    const std::int64_t g = *g_it->second;
    const auto status = status_of_log(log);
    const std::int64_t spare_id = int_of(*log, "spareServer_id");
    switch (g) {
        case FS::Nothing:
            if (status == kAgentRunning) {
                logger()->info("Protected server {} starting data transfer", protected_id);
                start_transfer(protected_id, spare_id, *log);
            } else {
                logger()->info("Protected server {} waiting for failback agent to start",
                               protected_id);
            }
            break;
        case FS::InProgress:
            if (status_in(status, {kAbandoned, kCompletedError, kStopped, kRestart, kAgentError})) {
                logger()->info("Protected server {} stopping data transfer", protected_id);
                stop_transfer(protected_id);
            } else if (status != kProcessing) {
                logger()->info("Protected server {} data transfer in progress", protected_id);
                set_protected_status(protected_id, kProcessing);
            }
            break;
        case FS::Complete:
        case FS::Error:
            if (status == kAgentRunning) {
                start_transfer(protected_id, spare_id, *log);
                set_protected_status(protected_id, kProcessing);
                logger()->info("Protected server id {} starting data transfer", protected_id);
            } else if (status == kProcessing) {
                const std::int64_t failed = stored_error_count(*log);
                logger()->info("Protected server {} data transfer complete with {} errors",
                               protected_id, failed);
                set_protected_status(
                    protected_id, g == FS::Complete && failed == 0 ? kCompleted : kCompletedError);
            }
            break;
        default:
            break;
    }
}

}  // namespace kestrane::failover
