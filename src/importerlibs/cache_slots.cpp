/*
 * Gives several sub-caches their tick step and answers which dial-in servers are live. Four of the
 * ticks just move an expiry forward once it has passed and load nothing. The listening servers are
 * instead reloaded by their reader when the sliding expiry has passed, into a map whose lock the
 * memory profile takes too.
 */
#include "importerlibs/cache_slots.hpp"

#include "importerlibs/cache.hpp"
#include "importerlibs/sizes.hpp"
#include "server/static_data.hpp"

namespace kestrane::importerlibs {

void ListeningCache::tick_work(std::int64_t importerId) {
    if (!importer_id_) importer_id_ = importerId;
}

std::vector<std::int64_t> ListeningCache::get_all_server_ids_listening() {
    std::lock_guard<std::recursive_mutex> lk(id_lock_);
    // The claim is a temporary and ends with this test, so it is id_lock_, held through the query,
    // that makes a second reader wait for the new rows.
    if (sliding_due("global_listening_servers_cache")) {
        auto rows = run_query(runDbQuery_, [&] {
            return server::ServerManager(cache_.database())
                .live()
                .filter("importer", db::Value(server::BRAIN_IMPORTER_ID))
                .filter("connectionType", db::Value(std::int64_t{2}))
                .all();
        });
        // The old rows stay, and as the expiry has already moved on, the next attempt waits for
        // another period.
        if (!rows) {
            utils::warning(logger_, "{class_name}: unable to query for listening servers",
                           fmt::arg("class_name", class_name()));
        } else {
            listening_servers_.clear();
            for (auto& row : *rows)
                listening_servers_[row.id] = std::make_shared<server::Server>(std::move(row));
        }
    }
    std::vector<std::int64_t> ids;
    for (const auto& [id, row] : listening_servers_) ids.push_back(id);
    return ids;
}

void ListeningCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("global_listening_servers_cache", [this] {
        std::lock_guard<std::recursive_mutex> lk(id_lock_);
        return utils::get_size(listening_servers_);
    });
}

void ServerFailoverRelationCache::tick_work(std::int64_t) {
    non_sliding_due("server_failover_relation_cache_update_frequency");
}

void UserCache::tick_work(std::int64_t) {
    non_sliding_due("user_cache_update_frequency");
}

void EmailCache::tick_work(std::int64_t) {
    non_sliding_due("email_cache_update_frequency");
}

void GroupHeirarchyCache::tick_work(std::int64_t) {
    non_sliding_due("group_hierarchy_cache_update_frequency");
}

}  // namespace kestrane::importerlibs
