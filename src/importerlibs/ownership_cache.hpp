// The recorders' feature ownership as the importer keeps it: who owns each feature of every
// live recorder, in step with what the recorders report, with every report passed on to the
// failover service.
//
// Thread safety: one reentrant ownership lock, held across the database writes of one update;
// the failover service is told after it is released.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "importerlibs/cache_base.hpp"
#include "ownership/models.hpp"

namespace kestrane::importerlibs {

// Feature type id to owner.
using FeatureOwners = std::map<std::int64_t, std::string>;
using OwnershipMap = std::map<std::int64_t, std::map<std::int64_t, ownership::FeatureOwnership>>;

class ServerOwnershipCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerOwnershipCache"; }
    void memory_members(MemoryMembers& out) const override;

    // Makes the stored rows of the server match the features the recorder reports as owned: a
    // reported feature with an owner gets its row (created or changed), a feature no longer
    // reported loses its row, an empty owner changes nothing. Then, every time, the report goes
    // to the failover service unchanged.
    void update_feature_ownership_for_server_id(std::int64_t server_id,
                                                const FeatureOwners& new_map);
    // Server id to (feature type id to row), reloaded when due.
    OwnershipMap get_server_ownership_cache();

  protected:
    void join_work(const server::Server& server) override;

  private:
    std::optional<std::vector<ownership::FeatureOwnership>> read_rows(
        std::optional<std::int64_t> server_id);
    void reload_when_due();

    mutable std::recursive_mutex ownership_lock_;
    OwnershipMap ownership_;
};

}  // namespace kestrane::importerlibs
