#pragma once
// Reaches the stand-in library's test hooks in the copy that InitApi loaded.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "zqtest_hooks.h"

namespace kestrane::zqapi_binding::testing {

// Every test hook of the stand-in, once: the members below and their lookup follow it.
#define ZQ_TEST_HOOKS(X)          \
    X(zqtest_Reset)               \
    X(zqtest_FailNextInit)        \
    X(zqtest_FailNextSetCallback) \
    X(zqtest_CleanupCount)        \
    X(zqtest_LiveHandles)         \
    X(zqtest_Results)             \
    X(zqtest_Flags)               \
    X(zqtest_CallCount)           \
    X(zqtest_LastArg)             \
    X(zqtest_SetServerText)       \
    X(zqtest_SetDeviceText)       \
    X(zqtest_SetFrame)            \
    X(zqtest_SetNumbers)          \
    X(zqtest_SetBlob)             \
    X(zqtest_Raise)               \
    X(zqtest_RaiseBinaryData)     \
    X(zqtest_PeerFd)              \
    X(zqtest_SetOAuthRole)        \
    X(zqtest_SetAutoConnection)   \
    X(zqtest_CallingThreads)      \
    X(zqtest_ResetCallingThreads)

struct Hooks {
#define ZQ_HOOK(name) decltype(&::name) name = nullptr;
    ZQ_TEST_HOOKS(ZQ_HOOK)
#undef ZQ_HOOK

    // `file` is the path of the libzqAPI.so that InitApi loaded; dlopen returns that same copy.
    void Load(const std::string& file) {
        void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib) throw std::runtime_error("stand-in library not loaded: " + file);
#define ZQ_HOOK(name) name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));
        ZQ_TEST_HOOKS(ZQ_HOOK)
#undef ZQ_HOOK
        if (!zqtest_Reset || !zqtest_SetAutoConnection)
            throw std::runtime_error("stand-in hooks missing");
    }
};

}  // namespace kestrane::zqapi_binding::testing
