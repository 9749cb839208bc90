// The organisation side of the importer cache: the enterprise group tree and the live users
// with their groups.
//
// Thread safety: each map is replaced whole under its own reentrant lock; readers take the lock
// for each lookup.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "importerlibs/cache_base.hpp"
#include "rules/tree_builder.hpp"

namespace kestrane::importerlibs {

class GroupHeirarchyCache : public CacheBase, public rules::GroupDescendantSource {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "GroupHeirarchyCache"; }
    void memory_members(MemoryMembers& out) const override;

    // The group (when include_self) and every group below it, each once, depth first.
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(std::int64_t group_id,
                                                                    bool include_self) const;
    std::vector<std::int64_t> get_descendant_group_ids_for_group_id(
        std::int64_t group_id) const override {
        return get_descendant_group_ids_for_group_id(group_id, true);
    }
    // The groups directly below a group.
    std::vector<std::int64_t> child_group_ids(std::int64_t group_id) const;

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    mutable std::recursive_mutex descendant_lock_;
    std::optional<std::map<std::int64_t, std::vector<std::int64_t>>> children_;
};

// Live user id to group id: the users without a removal date (a user without a group is left
// out). Through the runner, or directly when none is given.
std::map<std::int64_t, std::int64_t> get_user_id_to_user_group(
    const RunDbQuery& run_db_query = {}, db::Database& d = db::Database::get());

// Built from its context and the group tree, which gives a user's groups below its own.
class UserCache : public CacheBase {
  public:
    UserCache(const CacheContext& context, const GroupHeirarchyCache& groups)
        : CacheBase(context), groups_(groups) {}
    std::string class_name() const override { return "UserCache"; }
    void memory_members(MemoryMembers& out) const override;

    bool IsUserActive(std::int64_t userId) const;
    // The group of a live user; nothing for a user not live.
    std::optional<std::int64_t> group_of(std::int64_t user_id) const;
    // The user's group and every group below it; empty for a user not live.
    std::vector<std::int64_t> get_group_ids_for_user(std::int64_t user_id) const;
    // Reads the live users now, whatever the period (the rule trees do when the rules changed:
    // a rule may name users made just before it).
    void reload();

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    const GroupHeirarchyCache& groups_;
    mutable std::recursive_mutex lock_;
    std::map<std::int64_t, std::int64_t> users_;
};

}  // namespace kestrane::importerlibs
