/*
 * Keeps an in-memory copy of the stored ownership rows and writes each recorder report into the
 * database and that copy together. One query serves both the periodic reload, which replaces the
 * whole map, and a joining server, which replaces only its own entry. An update first reloads when
 * due, then creates, deletes and changes rows in that order. The report is posted for the failover
 * service only after the lock's scope has ended.
 */
#include "importerlibs/ownership_cache.hpp"

#include <fmt/format.h>

#include "failover/listener.hpp"
#include "importerlibs/notice_sender.hpp"
#include "importerlibs/sizes.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;
using ownership::FeatureOwnership;

// Rows come in ascending id, so should two share a server and feature type, the higher id wins
// when the callers fill their maps.
std::optional<std::vector<FeatureOwnership>> ServerOwnershipCache::read_rows(
    std::optional<std::int64_t> server_id) {
    return run_query(runDbQuery_, [&] {
        auto q = db::objects<FeatureOwnership>(database())
                     .filter("server__removalDate__isnull", db::Value(true));
        if (server_id) q = q.filter("server", db::Value(*server_id));
        return q.order_by({"id"}).all();
    });
}

// Expects the caller to hold ownership_lock_, since it replaces the map without locking. When the
// query gives nothing, the empty map still replaces the old one.
void ServerOwnershipCache::reload_when_due() {
    if (!sliding_due("global_server_ownership_cache")) return;
    auto rows = read_rows(std::nullopt);
    OwnershipMap fresh;
    if (!rows)
        utils::warning(logger_, "{class_name}: unable to query for feature ownership",
                       fmt::arg("class_name", class_name()));
    else
        for (auto& row : *rows) fresh[row.server_id][row.featureType_id] = std::move(row);
    ownership_ = std::move(fresh);
}

OwnershipMap ServerOwnershipCache::get_server_ownership_cache() {
    Lock lk(ownership_lock_);
    reload_when_due();
    return ownership_;
}

// Reads before locking, so users of the map do not wait for the query. A failed read keeps the
// present entry; a server without rows gets an empty one.
void ServerOwnershipCache::join_work(const server::Server& server) {
    auto rows = read_rows(server.id);
    if (!rows) return;
    std::map<std::int64_t, FeatureOwnership> entry;
    for (auto& row : *rows) entry[row.featureType_id] = std::move(row);
    Lock lk(ownership_lock_);
    ownership_[server.id] = std::move(entry);
}

void ServerOwnershipCache::update_feature_ownership_for_server_id(std::int64_t server_id,
                                                                  const FeatureOwners& new_map) {
    {
        Lock lk(ownership_lock_);
        reload_when_due();
        db::Database& d = database();
        auto& known = ownership_[server_id];
        // With rows {1: A, 2: B} held and {1: empty, 3: C} reported, this loop creates 3, the next
        // deletes 2, and 1 keeps A.
        for (const auto& [feature, owner] : new_map) {
            if (known.count(feature) || owner.empty()) continue;
            runDbQuery_([&, feature = feature, owner = owner] {
                auto [row, created] = db::safe_get_or_create<FeatureOwnership>(
                    {{"server", db::Value(server_id)}, {"featureType", db::Value(feature)}}, d);
                // The row may exist in the database although the map lacks it, so the owner is
                // written only when it differs.
                if (row.owner != owner) {
                    row.owner = owner;
                    db::save(row, {}, d);
                }
                known[feature] = row;
            });
        }
        for (auto it = known.begin(); it != known.end();) {
            if (new_map.count(it->first)) {
                ++it;
                continue;
            }
            const std::int64_t id = it->second.id;
            runDbQuery_([&] { db::delete_records(FeatureOwnership::meta(), {id}, d); });
            it = known.erase(it);
        }
        for (auto& [feature, row] : known) {
            // at() finds each key here, because the loop before has removed the features that
            // new_map lacks.
            const std::string& owner = new_map.at(feature);
            if (owner.empty() || owner == row.owner) continue;
            // Works on a copy, so that an exception from the save leaves the held row with its old
            // owner.
            FeatureOwnership changed = row;
            changed.owner = owner;
            runDbQuery_([&] { db::save(changed, {.update_fields = {"owner"}}, d); });
            row = changed;
        }
        // Drops the entry that operator[] may have made above. known refers into it and must not
        // be used afterwards.
        if (known.empty()) ownership_.erase(server_id);
    }
    nlohmann::json owners = nlohmann::json::object();
    for (const auto& [feature, owner] : new_map) owners[std::to_string(feature)] = owner;
    notices().post("UpdateOwnership " + std::to_string(server_id),
                   [server_id, owners = std::move(owners), logger = logger_, &d = database()] {
                       failover::update_server_ownership(server_id, owners, logger, d);
                   });
}

void ServerOwnershipCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("global_server_ownership_cache", [this] {
        Lock lk(ownership_lock_);
        return utils::get_size(ownership_);
    });
}

}  // namespace kestrane::importerlibs
