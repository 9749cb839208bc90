#pragma once
// Loading the recorder library once per process. After InitApi has succeeded the export table is
// only read, from any thread; InitApi itself is meant to run once, at start-up, on one thread.

#include <string>

#include "zq_exports.h"

namespace kestrane::zqapi_binding {

// Name of the library file on this platform.
#if defined(__linux__)
inline constexpr const char* kLibraryFile = "libzqAPI.so";
#elif defined(__APPLE__)
inline constexpr const char* kLibraryFile = "libzqAPI.dylib";
#elif defined(_WIN32)
inline constexpr const char* kLibraryFile = "zqAPI.dll";
#else
#error "unsupported API platform"
#endif

// Loads the library from the folder `pathLib` (empty: the loader's own search path) and looks up
// every export. Returns at once if a library is already loaded, whatever the folder. A library
// that cannot be loaded fails with std::runtime_error "API library not found" and leaves nothing
// loaded, so a later call may try again. A missing export is no failure here: the method that
// wraps it fails with MissingFunction when called.
void InitApi(const std::string& pathLib = "");

// True once InitApi has succeeded.
bool ApiLoaded();

// The number of exports of the function table that the loaded library offers (0 if none loaded).
size_t ExportsFound();

namespace detail {
struct Exports {
#define ZQ_EXPORT_MEMBER(ret, name, params, is_static) ret(*name) params = nullptr;
    ZQ_EXPORT_LIST(ZQ_EXPORT_MEMBER)
#undef ZQ_EXPORT_MEMBER
};
// The export table of the loaded library, or null before InitApi has succeeded.
const Exports* LoadedExports();
}  // namespace detail

}  // namespace kestrane::zqapi_binding
