/*
 * Fills the cache that the failover workers decide on. Each pass reloads the database side in
 * separate steps, and once per refresh period it asks importers for the live side: failover and
 * failback states and feature owners. The steps run in a fixed order, since the member list cached
 * by the first one selects the configurations to load and the recorders to ask. Results of
 * importer requests are not read here. The very first pass also asks for connection statuses,
 * which the state requests depend on.
 */
#include "failover_workers/poller.hpp"

#include <mutex>

#include "failover/models.hpp"
#include "ownership/models.hpp"
#include "server/configs.hpp"
#include "server/models.hpp"

namespace kestrane::failover {

Poller::Poller(std::shared_ptr<workers::ShutdownEvent> shutdown,
               std::chrono::milliseconds yield_time, std::shared_ptr<spdlog::logger> logger,
               std::shared_ptr<const DatabaseRunner> runner, FailoverCache& cache,
               std::shared_ptr<ServerConfigLock> server_config_lock, ImporterSender send,
               SteadyClock clock)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      lock_(std::move(server_config_lock)),
      send_(std::move(send)),
      clock_(std::move(clock)) {}

std::shared_ptr<Poller> Poller::from_instance(FailoverProcess& process) {
    const auto& runner = process.database_runner();
    return std::make_shared<Poller>(
        process.shutdown_event(), process.yield_time(), process.logger(), runner, process.cache(),
        process.server_config_mutex(), importer_sender(process.logger(), runner->database()));
}

// Each step has its own for_record, so a failing query leaves that part of the cache at its
// previous content while the other steps still run.
void Poller::poll_failover() {
    for_record("the failover groups, members and pairings", [&] {
        runner()([&](db::Database& d) {
            // The four tables are read before the call is made and handed over together, so a
            // failure in one of the queries replaces none of them. That keeps groups, members and
            // pairings from being mixed from different passes.
            cache_.set_db_failover_groups(
                to_records(db::objects<FailoverGroup>(d).order_by({"id"}).all()),
                to_records(db::objects<FailoverGroupSpare>(d)
                               .order_by({FailoverGroupSpare::meta().pk().name})
                               .all()),
                to_records(db::objects<FailoverGroupServer>(d).order_by({"id"}).all()),
                to_records(db::objects<FailedOverServer>(d).order_by({"id"}).all()));
            return 0;
        });
    });
    for_record("the failover owners and conflicts", [&] {
        runner()([&](db::Database& d) {
            std::vector<std::int64_t> corrupt;
            std::map<std::int64_t, std::string> owners;
            for (const auto& row :
                 db::objects<ownership::CorruptFeatureOwnership>(d)
                     .filter("featureType", db::Value(ownership::FAILOVER_FEATURE_ID))
                     .order_by({"id"})
                     .all())
                corrupt.push_back(row.server_id);
            for (const auto& row :
                 db::objects<ownership::FeatureOwnership>(d)
                     .filter("featureType", db::Value(ownership::FAILOVER_FEATURE_ID))
                     .all())
                owners[row.server_id] = row.owner;
            // Both containers are complete before either is stored; if the second query throws,
            // the cached conflicts and owners both stay as they were.
            cache_.set_db_corrupt_ownership(std::move(corrupt));
            cache_.set_db_failover_owners(std::move(owners));
            return 0;
        });
    });
    for_record("the current configurations", [&] {
        // Reads the members the first step has just stored, or those of an earlier pass if that
        // step failed.
        const auto ids = cache_.get_all_failover_server_ids();
        // Taken before the query and held until the new map is in the cache, so that no other
        // holder of this lock runs between reading the configurations and publishing them.
        std::lock_guard<ServerConfigLock> hold(*lock_);
        runner()([&](db::Database& d) {
            std::map<std::int64_t, Record> configs;
            // In id order, so that of two current rows the newer is kept.
            for (const auto& c :
                 db::nondeleted<server::ServerConfig>(d)
                     .filter("isCurrent", true)
                     .filter("server__in", std::vector<db::Value>(ids.begin(), ids.end()))
                     .order_by({"id"})
                     .all())
                configs[c.server_id] = to_record(c);
            cache_.set_db_server_config_map(std::move(configs));
            return 0;
        });
    });
    for_record("the spare compatibility issues", [&] {
        runner()([&](db::Database& d) {
            cache_.set_spare_server_issues(
                to_records(db::objects<SpareServerIssue>(d).order_by({"id"}).all()));
            return 0;
        });
    });
    for_record("the recorders", [&] {
        runner()([&](db::Database& d) {
            cache_.set_db_servers(
                to_records(db::nondeleted<server::Server>(d).order_by({"id"}).all()));
            return 0;
        });
    });
    // The id order has a reader: FailbackMonitor works with the first cached active log of a pair,
    // so of two active logs, say 31 and 40, the older one should come first.
    for_record("the active failover logs", [&] {
        runner()([&](db::Database& d) {
            cache_.set_active_logs(to_records(db::objects<FailoverLog>(d)
                                                  .filter("isActiveFailover", true)
                                                  .order_by({"id"})
                                                  .all()));
            return 0;
        });
    });
}

// Asks without looking at the cached connection status, because finding that status out is the
// purpose. It is called from the start-up branch of do_pass, after the members have been loaded.
void Poller::initialize_server_connection_status() {
    for (std::int64_t id : cache_.get_all_failover_server_ids())
        for_record("connection status of server id " + std::to_string(id), [&] {
            send_(id, server_action("get_server_connection_status", {{"server_id", id}}));
        });
}

void Poller::refresh_failover_failback_states() {
    for (std::int64_t id : cache_.get_all_failover_server_ids()) {
        // Recorders not known to be connected are skipped; they are asked at a later refresh once
        // their status has changed.
        if (!cache_.get_server_connection_status(id).first) continue;
        for_record("failover states of server id " + std::to_string(id), [&] {
            // The two requests share one for_record, so if the first throws, the second is left
            // out for this recorder and the loop goes on with the next.
            send_(id, server_action("get_failover_state", {{"server_id", id}}));
            send_(id, server_action("get_failback_state", {{"server_id", id}}));
        });
    }
}

// Unlike the state requests, these go to members whatever their connection status. The ownership
// test gives a report priority over the connection status, so an answer is useful in either case.
void Poller::refresh_failover_ownerships() {
    for (std::int64_t id : cache_.get_all_failover_server_ids())
        for_record("failover ownership of server id " + std::to_string(id), [&] {
            send_(id, server_action("get_failover_ownership", {{"server_id", id}}));
        });
}

void Poller::do_pass() {
    if (!started_) {
        // The member list has to be in the cache before the connection statuses are asked for;
        // with an empty list no request would be sent.
        poll_failover();
        initialize_server_connection_status();
        // Set last, so an exception that leaves this branch makes the next pass start it again.
        started_ = true;
    }
    poll_failover();
    const auto now = clock_();
    // An empty last_refresh_ makes the first pass refresh at once. After that the period must be
    // exceeded, not just reached.
    if (!last_refresh_ || now - *last_refresh_ > REFRESH_PERIOD) {
        logger()->debug("Poller is syncing with importers");
        refresh_failover_failback_states();
        refresh_failover_ownerships();
        // Stores the time read before the requests, so the time spent sending them counts towards
        // the next period.
        last_refresh_ = now;
    }
}

}  // namespace kestrane::failover
