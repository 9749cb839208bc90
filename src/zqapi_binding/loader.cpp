#include "loader.hpp"

#include <dlfcn.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace kestrane::zqapi_binding {

namespace {
std::atomic<const detail::Exports*> g_exports{nullptr};
std::atomic<size_t> g_found{0};
std::mutex g_load;
}  // namespace

void InitApi(const std::string& pathLib) {
    std::lock_guard<std::mutex> lock(g_load);
    if (g_exports.load()) return;
    std::string file = pathLib.empty() ? std::string(kLibraryFile) : pathLib + "/" + kLibraryFile;
    void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) throw std::runtime_error("API library not found");
    // Never unloaded: the library stays for the life of the process.
    static std::unique_ptr<detail::Exports> table;
    table = std::make_unique<detail::Exports>();
    size_t found = 0;
#define ZQ_EXPORT_LOOKUP(ret, name, params, is_static)              \
    if (void* sym = dlsym(lib, "ZQAPI_" #name)) {                   \
        table->name = reinterpret_cast<decltype(table->name)>(sym); \
        ++found;                                                    \
    }
    ZQ_EXPORT_LIST(ZQ_EXPORT_LOOKUP)
#undef ZQ_EXPORT_LOOKUP
    g_found = found;
    g_exports = table.get();
}

bool ApiLoaded() {
    return g_exports.load() != nullptr;
}

size_t ExportsFound() {
    return g_found.load();
}

const detail::Exports* detail::LoadedExports() {
    return g_exports.load();
}

}  // namespace kestrane::zqapi_binding
