/*
 * Finds or creates the small reference rows that other records point to, such as models,
 * platforms, products and versions, and remembers them for the whole process. The free functions
 * do the work: each looks in its memo and goes to the database only for a key the memo lacks. The
 * StaticCache methods wrap those functions, running each under one shared lock and through the
 * cache's database runner. The memos are emptied only by forget_memoised_static_rows, not by the
 * tick.
 */
#include "importerlibs/static_cache.hpp"

#include "utils/sizes.hpp"
#include "versioning/platforms.hpp"

namespace kestrane::importerlibs {

namespace {

using V = db::Value;

// A function-local static is built on first call, so no memo depends on the order in which source
// files are initialised; the reference lets every caller share the one object.
memoSingleInput<server::ServerModel>& server_models() {
    static memoSingleInput<server::ServerModel> m;
    return m;
}
memoSingleInput<versioning::Platform>& platforms() {
    static memoSingleInput<versioning::Platform> m;
    return m;
}
memoSingleInput<versioning::Product>& products() {
    static memoSingleInput<versioning::Product> m;
    return m;
}
// Keyed by version text, platform id and product id, so the same version text on two platforms is
// two entries and two rows.
memoize<std::tuple<std::string, std::int64_t, std::int64_t>, versioning::ProductVersion>&
product_versions() {
    static memoize<std::tuple<std::string, std::int64_t, std::int64_t>, versioning::ProductVersion>
        m;
    return m;
}
memoSingleInput<camera::CameraMfr>& camera_mfrs() {
    static memoSingleInput<camera::CameraMfr> m;
    return m;
}
memoize<std::pair<std::string, std::string>, camera::CameraModel>& camera_models() {
    static memoize<std::pair<std::string, std::string>, camera::CameraModel> m;
    return m;
}

}  // namespace

server::ServerModel GetServerModel(const std::string& modelName) {
    return server_models().get(modelName, [&] {
        return db::safe_get_or_create<server::ServerModel>({{"name", V(modelName)}}).first;
    });
}

versioning::Platform GetPlatform(const std::string& platform) {
    return platforms().get(platform, [&] {
        // A platform without a print name gives null here and is stored under the text as given.
        // The memo key is the raw text, so two spellings with one print name take two entries but
        // lead to the same row.
        const std::string* print = versioning::platform_print_name(platform);
        const std::string name = print ? *print : platform;
        return db::safe_get_or_create<versioning::Platform>({{"name", V(name)}}).first;
    });
}

versioning::Product GetProduct(const std::string& product) {
    return products().get(product, [&] {
        return db::safe_get_or_create<versioning::Product>({{"name", V(product)}}).first;
    });
}

versioning::ProductVersion GetProductVersion(const std::string& versionnumber,
                                             const versioning::Platform& serverPlatform,
                                             const versioning::Product& serverProduct) {
    // Both rows must already be saved, since their ids are part of the memo key and of the stored
    // row.
    return product_versions().get({versionnumber, serverPlatform.id, serverProduct.id}, [&] {
        return db::safe_get_or_create<versioning::ProductVersion>(
                   {{"name", V(versionnumber)},
                    {"platform", V(serverPlatform.id)},
                    {"product", V(serverProduct.id)}})
            .first;
    });
}

camera::CameraMfr GetCameraMfr(const std::string& typeName) {
    return camera_mfrs().get(typeName, [&] {
        return db::safe_get_or_create<camera::CameraMfr>({{"name", V(typeName)}}).first;
    });
}

camera::CameraModel GetCameraModel(const std::string& typeName, const std::string& modelname) {
    // The key holds the manufacturer's name rather than its id, so a remembered model needs no
    // manufacturer lookup. On a miss the manufacturer is found or created first, because the model
    // row needs its id.
    return camera_models().get({typeName, modelname}, [&] {
        const camera::CameraMfr mfr = GetCameraMfr(typeName);
        return db::safe_get_or_create<camera::CameraModel>(
                   {{"name", V(modelname)}, {"cameraMfr", V(mfr.id)}})
            .first;
    });
}

void forget_memoised_static_rows() {
    server_models().clear();
    platforms().clear();
    products().clear();
    product_versions().clear();
    camera_mfrs().clear();
    camera_models().clear();
}

// Static, so all StaticCache objects share it, as they share the memos.
std::recursive_mutex StaticCache::static_lock_;

// The lock is held across the database call, so a second thread wanting the same row waits for the
// first. The return type is deduced, which is why this definition must stand above the methods
// that call it.
template <class F>
auto StaticCache::locked(F&& op) {
    std::lock_guard<std::recursive_mutex> lk(static_lock_);
    auto row = run_query(runDbQuery_, op);
    // The runner may come back without a result; raising here means callers get a real row or an
    // exception, never an empty one.
    if (!row) throw db::DatabaseError("static row lookup gave no result");
    return std::move(*row);
}

server::ServerModel StaticCache::GetServerModel(const std::string& modelName) {
    // The namespace prefix is needed: without it the name would resolve to this method instead of
    // the free function.
    return locked([&] { return importerlibs::GetServerModel(modelName); });
}
versioning::Platform StaticCache::GetPlatform(const std::string& platform) {
    return locked([&] { return importerlibs::GetPlatform(platform); });
}
versioning::Product StaticCache::GetProduct(const std::string& product) {
    return locked([&] { return importerlibs::GetProduct(product); });
}
versioning::ProductVersion StaticCache::GetProductVersion(
    const std::string& versionnumber, const versioning::Platform& serverPlatform,
    const versioning::Product& serverProduct) {
    return locked([&] {
        return importerlibs::GetProductVersion(versionnumber, serverPlatform, serverProduct);
    });
}
camera::CameraMfr StaticCache::GetCameraMfr(const std::string& typeName) {
    return locked([&] { return importerlibs::GetCameraMfr(typeName); });
}
camera::CameraModel StaticCache::GetCameraModel(const std::string& typeName,
                                                const std::string& modelname) {
    return locked([&] { return importerlibs::GetCameraModel(typeName, modelname); });
}

void StaticCache::tick_work(std::int64_t) {
    // The answer is not used, and no remembered row is dropped or read again here.
    non_sliding_due("static_cache_update_frequency");
}

void StaticCache::memory_members(MemoryMembers& out) const {
    // Needs no captured object, as the lock is static; the remembered rows are not counted.
    out.emplace_back("_static_lock", [] { return utils::get_size(static_lock_); });
}

}  // namespace kestrane::importerlibs
