// The process-wide memoised lookups of static rows (server models, platforms, products, product
// versions, camera makers and models) and StaticCache, the importer sub-cache that answers them
// under one lock.
//
// Each lookup gets or creates its row once per process and then answers from its memo without
// touching the database, even when the row has been deleted since; memos are never evicted. The
// memos themselves are safe to read and fill from any thread; two threads missing the same key
// at once may both run the lookup (inside the importer StaticCache's lock prevents that).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "camera/models.hpp"
#include "importerlibs/cache_base.hpp"
#include "server/models.hpp"
#include "versioning/models.hpp"

namespace kestrane::importerlibs {

// A memo keyed by the single argument (memoSingleInput) or by the tuple of all arguments
// (memoize): on a miss `make` runs once and its result is kept.
template <class Key, class Row>
class Memo {
  public:
    template <class Make>
    Row get(const Key& key, Make&& make) {
        {
            std::lock_guard<std::mutex> lk(m_);
            if (auto it = rows_.find(key); it != rows_.end()) return it->second;
        }
        Row row = make();
        std::lock_guard<std::mutex> lk(m_);
        return rows_.emplace(key, std::move(row)).first->second;
    }
    void clear() {
        std::lock_guard<std::mutex> lk(m_);
        rows_.clear();
    }
    std::size_t size() const {
        std::lock_guard<std::mutex> lk(m_);
        return rows_.size();
    }

  private:
    mutable std::mutex m_;
    std::map<Key, Row> rows_;
};

// The two memo shapes the lookups use.
template <class Row>
using memoSingleInput = Memo<std::string, Row>;
template <class Key, class Row>
using memoize = Memo<Key, Row>;

// The ServerModel named modelName.
server::ServerModel GetServerModel(const std::string& modelName);
// The Platform named by the display name of `platform` when it is a key of the platform name
// table, else by `platform` itself.
versioning::Platform GetPlatform(const std::string& platform);
versioning::Product GetProduct(const std::string& product);
// The ProductVersion named versionnumber of that platform and product row.
versioning::ProductVersion GetProductVersion(const std::string& versionnumber,
                                             const versioning::Platform& serverPlatform,
                                             const versioning::Product& serverProduct);
camera::CameraMfr GetCameraMfr(const std::string& typeName);
// The CameraModel named modelname of the maker GetCameraMfr(typeName).
camera::CameraModel GetCameraModel(const std::string& typeName, const std::string& modelname);

// Empties every memo of the lookups above; for tests that start a fresh database in one process.
void forget_memoised_static_rows();

class StaticCache : public CacheBase {
  public:
    using CacheBase::CacheBase;
    std::string class_name() const override { return "StaticCache"; }
    void memory_members(MemoryMembers& out) const override;

    // The module lookups of the same names, run through the cache's runner under the static
    // lock. A database failure of a miss raises to the caller.
    server::ServerModel GetServerModel(const std::string& modelName);
    versioning::Platform GetPlatform(const std::string& platform);
    versioning::Product GetProduct(const std::string& product);
    versioning::ProductVersion GetProductVersion(const std::string& versionnumber,
                                                 const versioning::Platform& serverPlatform,
                                                 const versioning::Product& serverProduct);
    camera::CameraMfr GetCameraMfr(const std::string& typeName);
    camera::CameraModel GetCameraModel(const std::string& typeName, const std::string& modelname);

  protected:
    void tick_work(std::int64_t importerId) override;

  private:
    template <class F>
    auto locked(F&& op);
    static std::recursive_mutex static_lock_;
};

}  // namespace kestrane::importerlibs
