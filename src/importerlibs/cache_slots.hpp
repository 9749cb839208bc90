// The sub-caches of the composite whose maps belong to other parts of the importer (dial-in
// servers, failover logs, configurations, ownership, rules, users, e-mail, the group tree and
// live-stream sizes). Each takes its place in both chains and keeps its tick expiry; what each
// holds is added beside it as those parts arrive. The dial-in id list, which the shake tick
// needs, is here already.
//
// Thread safety as their maps say: every map has its own reentrant lock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "importerlibs/cache_base.hpp"

namespace kestrane::importerlibs {

class ListeningCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ListeningCache"; }
    void memory_members(MemoryMembers& out) const override;

    // The ids of the live dial-in servers (connection type Outbound) of the main importer,
    // maintenance ones included; reloaded when the period of the id map has passed.
    std::vector<std::int64_t> get_all_server_ids_listening();

  protected:
    // Records the importer id at the first tick.
    void tick_work(std::int64_t importerId) override;

  private:
    std::optional<std::int64_t> importer_id_;
    mutable std::recursive_mutex id_lock_;
    std::map<std::int64_t, std::shared_ptr<server::Server>> listening_servers_;
};

class ServerFailoverRelationCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerFailoverRelationCache"; }

  protected:
    void tick_work(std::int64_t importerId) override;
};

class ServerConfigCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerConfigCache"; }
};

class ServerOwnershipCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "ServerOwnershipCache"; }
};

class RulesCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "RulesCache"; }
};

class UserCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "UserCache"; }

  protected:
    void tick_work(std::int64_t importerId) override;
};

class EmailCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "EmailCache"; }

  protected:
    void tick_work(std::int64_t importerId) override;
};

class GroupHeirarchyCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "GroupHeirarchyCache"; }

  protected:
    void tick_work(std::int64_t importerId) override;
};

class CameraResolutionCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "CameraResolutionCache"; }
};

}  // namespace kestrane::importerlibs
