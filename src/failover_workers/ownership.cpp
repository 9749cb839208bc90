/*
 * Decides from the shared cache whether this installation holds a recorder's failover feature,
 * then asks importers to take it or give it up and keeps the conflict rows in step. A pass
 * compares the cached owner reports with two names that are resolved on demand; while these are
 * unknown the test answers "not ours" and no request goes out. The outcome of a request is not
 * looked at here: a later pass sees the change once the cached report shows it. Conflict changes
 * go to the database first and then into the cached list, which keeps the next pass from repeating
 * them.
 */
#include "failover_workers/ownership.hpp"

#include <algorithm>

#include "ownership/models.hpp"
#include "settings/environment.hpp"
#include "utils/logging.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::failover {

namespace {

// Owner reports are JSON objects keyed by the feature id as text, hence the conversion.
const std::string FAILOVER_KEY = std::to_string(ownership::FAILOVER_FEATURE_ID);

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

FailoverOwnership::FailoverOwnership(
    std::shared_ptr<workers::ShutdownEvent> shutdown, std::chrono::milliseconds yield_time,
    std::shared_ptr<spdlog::logger> logger, std::shared_ptr<const DatabaseRunner> runner,
    FailoverCache& cache, std::shared_ptr<const FailoverOwnerNames> names, ImporterSender send,
    SteadyClock clock, std::chrono::seconds request_spacing)
    : FailoverWorker(kName, std::move(shutdown), yield_time, std::move(logger), std::move(runner)),
      cache_(cache),
      names_(std::move(names)),
      send_(std::move(send)),
      clock_(std::move(clock)),
      request_spacing_(request_spacing) {}

// The lock is held while the names are resolved, so threads that ask at the same time wait for one
// attempt instead of each starting their own. An instance built with fixed names has no resolver
// and skips that branch.
std::optional<OwnershipNames> FailoverOwnerNames::get(
    const std::shared_ptr<spdlog::logger>& logger) const {
    std::lock_guard<std::mutex> l(mutex_);
    if (!names_ && resolve_) {
        try {
            names_ = resolve_();
        } catch (const std::exception&) {
            utils::LogException("FailoverOwnerNames", logger ? logger : spdlog::default_logger());
        }
    }
    return names_;
}

// The first caller's process supplies the database runner; later calls get the same instance
// whatever process they pass. The resolver keeps its own shared pointer to the runner because it
// runs later, on the first get().
std::shared_ptr<const FailoverOwnerNames> failover_owner_names(FailoverProcess& process) {
    static std::mutex m;
    static std::shared_ptr<const FailoverOwnerNames> names;
    std::lock_guard<std::mutex> l(m);
    if (!names) {
        auto runner = process.database_runner();
        names = std::make_shared<FailoverOwnerNames>([runner] {
            OwnershipNames n;
            n.installation =
                (*runner)([](db::Database& d) { return ownership::get_ktr_ownership_guid("", d); });
            zqapi::load_session_module(settings::site_root().string());
            n.unmanaged = zqapi::UNMANAGED_OWNERHSHIP_NAME();
            return n;
        });
    }
    return names;
}

std::shared_ptr<FailoverOwnership> FailoverOwnership::from_instance(FailoverProcess& process) {
    const auto& runner = process.database_runner();
    return std::make_shared<FailoverOwnership>(
        process.shutdown_event(), process.yield_time(), process.logger(), runner, process.cache(),
        failover_owner_names(process), importer_sender(process.logger(), runner->database()),
        system_steady_clock(), OWNERSHIP_REQUEST_SPACING());
}

// The order of the tests matters: a report for the feature settles the answer, and the connection
// status and the stored owner count only without one. For example, a protected recorder that is
// offline but whose cached report names another owner is a conflict, not ours.
FailoverOwnershipState get_server_failover_ownership(const FailoverCache& cache,
                                                     const OwnershipNames& names,
                                                     std::int64_t server_id) {
    auto owners = cache.get_server_ownerships();
    auto entry = owners.find(server_id);
    if (entry != owners.end() && entry->second.is_object() &&
        entry->second.contains(FAILOVER_KEY)) {
        const auto& v = entry->second[FAILOVER_KEY];
        // An owner that is not a JSON string is compared by its JSON text, so the number 7 becomes
        // "7"; reading it as a string would throw.
        const std::string owner = v.is_string() ? v.get<std::string>() : v.dump();
        if (owner == names.installation) return {true, false};
        if (owner == names.unmanaged) return {false, false};
        return {false, true};
    }
    const auto [connected, since] = cache.get_server_connection_status(server_id);
    if (!connected && contains(cache.get_all_protected_server_ids(), server_id)) {
        // A recorder that cannot be asked counts as ours only when nothing says it belongs to
        // another installation.
        auto stored = cache.get_db_failover_owner(server_id);
        if (stored && !stored->empty() && *stored != names.installation &&
            *stored != names.unmanaged)
            return {false, false};
        return {true, false};
    }
    // A connected recorder without a report for the feature ends here, and for a member this
    // answer leads check_ownership to ask for the feature.
    return {false, false};
}

FailoverOwnershipState FailoverOwnership::get_server_failover_ownership(
    std::int64_t server_id) const {
    auto names = names_->get(logger());
    // Unknown names must not look like a conflict, or check_ownership would write conflict rows
    // for recorders it cannot judge.
    if (!names) return {false, false};
    return failover::get_server_failover_ownership(cache_, *names, server_id);
}

// With a spacing of 15 seconds and a request at second 0, a call at second 14 is refused and one
// at second 15 passes. A refused call does not move the stored time, so frequent calls cannot put
// off the next request for ever.
bool FailoverOwnership::can_send_config(std::int64_t server_id) {
    const auto now = clock_();
    auto it = last_ownership_attempt_.find(server_id);
    if (it != last_ownership_attempt_.end() && now - it->second < request_spacing_) return false;
    // Noted before the request is sent, so an attempt that fails to reach the importer uses up the
    // spacing too.
    last_ownership_attempt_[server_id] = now;
    return true;
}

void FailoverOwnership::send_ownership(std::int64_t server_id, int action, const char* log_text) {
    auto names = names_->get(logger());
    // The names are tested first: can_send_config notes the time, and a call without names would
    // otherwise block the next real request.
    if (!names || !can_send_config(server_id)) return;
    logger()->info("{} {}", log_text, server_id);
    send_(server_id, server_action("wrapped_update_zqapi_ownership",
                                   {{"server_id", server_id},
                                    {"owner_guid", names->installation},
                                    {"ownership_action", action},
                                    {"feature", ownership::FAILOVER_FEATURE_ID}}));
}

void FailoverOwnership::acquire_ownership(std::int64_t server_id) {
    send_ownership(server_id, static_cast<int>(ownership::OwnershipAction::Take),
                   "Acquiring failover ownership on server id");
}

void FailoverOwnership::relinquish_ownership(std::int64_t server_id) {
    send_ownership(server_id, static_cast<int>(ownership::OwnershipAction::Relinquish),
                   "Releasing failover ownership on server id");
}

// The cached list is tested first so that a lasting conflict does not cost a database call on each
// pass. It is updated only after the database work; if that throws, the recorder stays off the
// list and a later pass tries again.
void FailoverOwnership::create_corrupt_ownership(std::int64_t server_id) {
    auto cached = cache_.get_db_corrupt_ownership();
    if (contains(cached, server_id)) return;
    logger()->info("Add corrupt ownership to the database for server id {}", server_id);
    runner()([&](db::Database& d) {
        // One row per recorder and feature (a unique index): a row an administrator already
        // asked to resolve stands for the conflict too.
        auto rows = db::objects<ownership::CorruptFeatureOwnership>(d)
                        .filter("server", db::Value(server_id))
                        .filter("featureType", db::Value(ownership::FAILOVER_FEATURE_ID))
                        .order_by({"id"})
                        .all();
        // No row: insert one. One row: leave it as it is. Several, say ids 4, 7 and 9: keep 4, the
        // lowest because of the ordering, and delete 7 and 9.
        if (rows.empty()) {
            ownership::CorruptFeatureOwnership row;
            row.server_id = server_id;
            row.featureType_id = ownership::FAILOVER_FEATURE_ID;
            db::save(row, {}, d);
        } else if (rows.size() > 1) {
            db::objects<ownership::CorruptFeatureOwnership>(d)
                .filter("server", db::Value(server_id))
                .filter("featureType", db::Value(ownership::FAILOVER_FEATURE_ID))
                .filter("id__gt", db::Value(rows.front().id))
                .remove();
        }
        return 0;
    });
    logger()->info("Corrupt feature ownership record created for {}", server_id);
    cached.push_back(server_id);
    cache_.set_db_corrupt_ownership(std::move(cached));
}

// Mirrors create_corrupt_ownership: the cached list decides whether the database is touched, and
// it changes only after the delete went through. The filter is by recorder and feature, so
// duplicate rows go together.
void FailoverOwnership::remove_corrupt_ownership(std::int64_t server_id) {
    auto cached = cache_.get_db_corrupt_ownership();
    if (!contains(cached, server_id)) return;
    logger()->info("Removing corrupt ownership from database for server id {}", server_id);
    runner()([&](db::Database& d) {
        db::objects<ownership::CorruptFeatureOwnership>(d)
            .filter("server", db::Value(server_id))
            .filter("featureType", db::Value(ownership::FAILOVER_FEATURE_ID))
            .remove();
        return 0;
    });
    std::erase(cached, server_id);
    cache_.set_db_corrupt_ownership(std::move(cached));
}

// Both loops use the one member list taken at the start. Taking is asked for members only and
// giving up for non-members only, so a single pass never asks both of the same recorder.
void FailoverOwnership::check_ownership() {
    const auto members = cache_.get_all_failover_server_ids();
    for (std::int64_t id : members) {
        for_record("server id " + std::to_string(id), [&] {
            // An offline member is left alone: there is nobody to ask, and its conflict row, if it
            // has one, stays until a report settles it.
            if (!cache_.get_server_connection_status(id).first) return;
            const auto state = get_server_failover_ownership(id);
            if (state.ours) return;
            if (state.corrupt)
                create_corrupt_ownership(id);
            else
                acquire_ownership(id);
        });
    }
    // Walks the reports instead of the members, because a recorder that has left its last group is
    // found only here.
    for (const auto& [id, owners] : cache_.get_server_ownerships()) {
        for_record("ownership report of server id " + std::to_string(id), [&] {
            // Conflict rows are dropped only once the feature counts as ours; a report that names
            // nobody leaves the row in place.
            if (!get_server_failover_ownership(id).ours) return;
            remove_corrupt_ownership(id);
            // Repeated on later passes, as the spacing allows, until the report no longer names
            // this installation.
            if (!contains(members, id)) relinquish_ownership(id);
        });
    }
}

}  // namespace kestrane::failover
