#include "failover_workers/automatic_failover.hpp"

#include <spdlog/spdlog.h>

#include "failover/models.hpp"

namespace kestrane::failover {

namespace {

using Clock = std::chrono::system_clock;

std::int64_t int_of(const Record& r, const char* name) {
    auto it = r.find(name);
    return it != r.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

bool spare_is_paired(const Records& pairings, std::int64_t spare_server_id) {
    return find_in_list("failoverGroupSpare_id", spare_server_id, pairings).has_value();
}

std::string time_text(Clock::time_point t) {
    return db::format_datetime(std::chrono::time_point_cast<std::chrono::microseconds>(t)) +
           "+00:00";
}

}  // namespace

AutomaticFailoverMonitor::AutomaticFailoverMonitor(std::shared_ptr<workers::ShutdownEvent> shutdown,
                                                   std::chrono::milliseconds yield_time,
                                                   std::shared_ptr<spdlog::logger> logger,
                                                   std::shared_ptr<const DatabaseRunner> runner,
                                                   FailoverCache& cache, OwnershipTest ownership,
                                                   WallClock clock)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      ownership_(std::move(ownership)),
      clock_(clock ? std::move(clock) : WallClock([] { return Clock::now(); })) {}

std::shared_ptr<workers::WorkerThread> AutomaticFailoverMonitor::from_instance(
    FailoverProcess& process) {
    return make_worker(std::make_shared<AutomaticFailoverMonitor>(
        process.shutdown_event(), process.yield_time(), process.logger(), process.database_runner(),
        process.cache(), process_ownership_test(process)));
}

void AutomaticFailoverMonitor::monitor() {
    const auto now = clock_();
    for (const auto& membership : cache_.get_db_protected()) {
        const std::int64_t server_id = int_of(membership, "server_id");
        for_record("protected server id " + std::to_string(server_id),
                   [&] { monitor_one(membership, server_id, now); });
    }
}

void AutomaticFailoverMonitor::monitor_one(const Record& membership, std::int64_t server_id,
                                           Clock::time_point now) {
    if (!ownership_(server_id).ours) {
        logger()->info("No failover ownership for server id {}", server_id);
        return;
    }
    auto [connected, since] = cache_.get_server_connection_status(server_id);
    if (connected) {
        first_seen_without_time_.erase(server_id);
        return;
    }
    Clock::time_point disconnected_at;
    if (since) {
        first_seen_without_time_.erase(server_id);
        try {
            disconnected_at = db::parse_datetime(*since);
        } catch (const std::invalid_argument&) {
            logger()->warn("Protected server id {} has an unreadable disconnect time {}", server_id,
                           *since);
            return;
        }
    } else {
        // Without a remembered time the time-out would restart on every pass and never run
        // out; the first pass that sees the server so starts it.
        auto [it, fresh] = first_seen_without_time_.emplace(server_id, now);
        if (fresh)
            logger()->info(
                "Protected server id {} is disconnected but no disconnect time. Setting "
                "disconnected time to now.",
                server_id);
        disconnected_at = it->second;
    }
    if (!should_failover(membership, disconnected_at)) return;
    auto spare = get_next_available_spare_for_protected(membership);
    if (!spare) {
        logger()->info("No spare available for disconnected protected server {}", server_id);
        return;
    }
    logger()->info("Found next available spare server id {}", *spare);
    create_failedover_entry(membership, *spare);
}

bool AutomaticFailoverMonitor::should_failover(const Record& membership,
                                               Clock::time_point disconnected_at) const {
    const std::int64_t member_id = int_of(membership, "id");
    if (find_in_list("failoverGroupServer_id", member_id, cache_.get_db_pairings())) return false;
    auto group =
        find_in_list("id", int_of(membership, "failoverGroup_id"), cache_.get_db_failover_groups());
    if (!group) return false;
    const std::int64_t timeout = int_of(*group, "timeoutInSeconds");
    const auto elapsed = clock_() - disconnected_at;
    const std::string at = time_text(disconnected_at);
    if (elapsed > std::chrono::seconds(timeout)) {
        logger()->info("Server disconnected at {}. Timeout complete", at);
        return true;
    }
    logger()->info("Server disconnected at {}. Failover timeout is {}", at, timeout);
    return false;
}

std::optional<std::int64_t> AutomaticFailoverMonitor::get_next_available_spare_for_protected(
    const Record& membership) const {
    const std::int64_t group_id = int_of(membership, "failoverGroup_id");
    const auto pairings = cache_.get_db_pairings();
    const auto states = cache_.get_server_failover_states();
    const std::int64_t standby = FAILOVER_STATUSES()["SpareStandby"].id;
    for (const auto& spare : cache_.get_db_spares()) {
        if (int_of(spare, "failoverGroup_id") != group_id) continue;
        const std::int64_t server_id = int_of(spare, "server_id");
        if (spare_is_paired(pairings, server_id)) continue;
        auto it = states.find(server_id);
        if (it != states.end() && it->second == standby) return server_id;
    }
    return std::nullopt;
}

bool AutomaticFailoverMonitor::create_failedover_entry(const Record& membership,
                                                       std::int64_t spare_server_id) {
    if (spare_is_paired(cache_.get_db_pairings(), spare_server_id)) {
        logger()->info("Cannot failover because spare server  {} is not in standby state",
                       spare_server_id);
        return false;
    }
    FailedOverServer pairing;
    pairing.failoverGroupServer_id = int_of(membership, "id");
    pairing.failoverGroupSpare_id = spare_server_id;
    try {
        runner()([&](db::Database& d) {
            db::save(pairing, {}, d);
            return 0;
        });
    } catch (const std::exception& e) {
        // Another process paired the spare or the protected member first; the next reload
        // brings the pairing that won.
        logger()->warn(
            "Cannot create failed over server record in the database for spare server id {}: {}",
            spare_server_id, e.what());
        return false;
    }
    cache_.append_db_pairing(to_record(pairing));
    logger()->info("Created failed over server {} for protected member {} and spare server {}",
                   pairing.id, pairing.failoverGroupServer_id, spare_server_id);
    return true;
}

}  // namespace kestrane::failover
