/*
 * Keeps two maps in memory, group parent to children and live user to group, and answers lookups
 * from them. A tick that finds its period due reads the rows first and takes the lock only to put
 * the new map in place, so a reader sees the old map or the new one and does not wait for the
 * query. The groups of a user join the two: the user's own group is looked up first, then the tree
 * is walked down from it.
 */
#include "importerlibs/group_cache.hpp"

#include <fmt/format.h>

#include "importerlibs/sizes.hpp"
#include "organization/models.hpp"

namespace kestrane::importerlibs {

using Lock = std::lock_guard<std::recursive_mutex>;

void GroupHeirarchyCache::tick_work(std::int64_t) {
    if (!non_sliding_due("group_hierarchy_cache_update_frequency")) return;
    auto groups = run_query(runDbQuery_, [&] {
        return db::objects<organization::EnterpriseGroup>(database())
            .order_by({"id"})
            .values({"id", "parent"});
    });
    // A failed read leaves the former tree in place, so lookups go on with the older groups.
    if (!groups) {
        utils::warning(logger_, "{class_name}: unable to query for groups",
                       fmt::arg("class_name", class_name()));
        return;
    }
    // Rows (2, parent 1), (3, parent 1) and (4, parent 2) give {1: [2, 3], 2: [4]}. A group
    // without children gets no entry, and the order by id keeps each list ascending.
    std::map<std::int64_t, std::vector<std::int64_t>> children;
    for (const auto& row : *groups) {
        const db::Value& parent = row.at(1).second;
        if (db::is_null(parent)) continue;
        children[db::value_to_int(parent)].push_back(db::value_to_int(row.at(0).second));
    }
    Lock lk(descendant_lock_);
    children_ = std::move(children);
}

std::vector<std::int64_t> GroupHeirarchyCache::get_descendant_group_ids_for_group_id(
    std::int64_t group_id, bool include_self) const {
    Lock lk(descendant_lock_);
    std::vector<std::int64_t> out;
    if (include_self) out.push_back(group_id);
    if (!children_) return out;
    // With {1: [2, 3], 2: [4]} and group 1, the walk writes 2 and 3, pops 3, which has no entry,
    // then pops 2 and writes 4.
    std::vector<std::int64_t> stack{group_id};
    while (!stack.empty()) {
        const std::int64_t id = stack.back();
        stack.pop_back();
        auto it = children_->find(id);
        if (it == children_->end()) continue;
        for (auto child : it->second) {
            out.push_back(child);
            stack.push_back(child);
        }
    }
    return out;
}

std::vector<std::int64_t> GroupHeirarchyCache::child_group_ids(std::int64_t group_id) const {
    Lock lk(descendant_lock_);
    if (!children_) return {};
    auto it = children_->find(group_id);
    return it == children_->end() ? std::vector<std::int64_t>{} : it->second;
}

void GroupHeirarchyCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("_parent_id_to_child_ids", [this] {
        Lock lk(descendant_lock_);
        return utils::get_size(children_);
    });
}

std::map<std::int64_t, std::int64_t> get_user_id_to_user_group(const RunDbQuery& run_db_query,
                                                               db::Database& d) {
    std::map<std::int64_t, std::int64_t> out;
    auto op = [&] {
        // Starting from empty lets a runner repeat the operation without entries of an earlier
        // attempt staying behind.
        out.clear();
        for (const auto& row :
             db::nondeleted<organization::EnterpriseUser>(d).values({"id", "group"})) {
            const db::Value& group = row.at(1).second;
            if (!db::is_null(group))
                out[db::value_to_int(row.at(0).second)] = db::value_to_int(group);
        }
    };
    if (run_db_query)
        run_db_query(op);
    else
        op();
    return out;
}

void UserCache::tick_work(std::int64_t) {
    if (!non_sliding_due("user_cache_update_frequency")) return;
    reload();
}

void UserCache::reload() {
    // Read before the lock is taken; if the query throws, the former users stay.
    auto users = get_user_id_to_user_group(runDbQuery_, database());
    Lock lk(lock_);
    users_ = std::move(users);
}

bool UserCache::IsUserActive(std::int64_t userId) const {
    Lock lk(lock_);
    return users_.count(userId) != 0;
}

std::optional<std::int64_t> UserCache::group_of(std::int64_t user_id) const {
    Lock lk(lock_);
    if (auto it = users_.find(user_id); it != users_.end()) return it->second;
    return std::nullopt;
}

std::vector<std::int64_t> UserCache::get_group_ids_for_user(std::int64_t user_id) const {
    const auto group = group_of(user_id);
    // group_of has released the user lock by now, so it is not held while the group tree is
    // locked.
    if (!group) return {};
    return groups_.get_descendant_group_ids_for_group_id(*group, true);
}

void UserCache::memory_members(MemoryMembers& out) const {
    out.emplace_back("_user_id_to_group_id", [this] {
        Lock lk(lock_);
        return utils::get_size(users_);
    });
}

}  // namespace kestrane::importerlibs
