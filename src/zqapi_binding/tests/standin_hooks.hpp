#pragma once
// Reaches the stand-in library's test hooks in the copy that InitApi loaded.

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "zqtest_hooks.h"

namespace kestrane::zqapi_binding::testing {

struct Hooks {
#define ZQ_HOOK(name) decltype(&::name) name = nullptr;
    ZQ_HOOK(zqtest_Reset)
    ZQ_HOOK(zqtest_FailNextInit)
    ZQ_HOOK(zqtest_FailNextSetCallback)
    ZQ_HOOK(zqtest_CleanupCount)
    ZQ_HOOK(zqtest_LiveHandles)
    ZQ_HOOK(zqtest_Results)
    ZQ_HOOK(zqtest_Flags)
    ZQ_HOOK(zqtest_CallCount)
    ZQ_HOOK(zqtest_LastArg)
    ZQ_HOOK(zqtest_SetServerText)
    ZQ_HOOK(zqtest_SetDeviceText)
    ZQ_HOOK(zqtest_SetFrame)
    ZQ_HOOK(zqtest_SetNumbers)
    ZQ_HOOK(zqtest_SetBlob)
    ZQ_HOOK(zqtest_Raise)
    ZQ_HOOK(zqtest_RaiseBinaryData)
    ZQ_HOOK(zqtest_PeerFd)
    ZQ_HOOK(zqtest_SetOAuthRole)
    ZQ_HOOK(zqtest_SetAutoConnection)
#undef ZQ_HOOK

    // `file` is the path of the libzqAPI.so that InitApi loaded; dlopen returns that same copy.
    void Load(const std::string& file) {
        void* lib = dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (!lib) throw std::runtime_error("stand-in library not loaded: " + file);
#define ZQ_HOOK(name) name = reinterpret_cast<decltype(name)>(dlsym(lib, #name));
        ZQ_HOOK(zqtest_Reset)
        ZQ_HOOK(zqtest_FailNextInit)
        ZQ_HOOK(zqtest_FailNextSetCallback)
        ZQ_HOOK(zqtest_CleanupCount)
        ZQ_HOOK(zqtest_LiveHandles)
        ZQ_HOOK(zqtest_Results)
        ZQ_HOOK(zqtest_Flags)
        ZQ_HOOK(zqtest_CallCount)
        ZQ_HOOK(zqtest_LastArg)
        ZQ_HOOK(zqtest_SetServerText)
        ZQ_HOOK(zqtest_SetDeviceText)
        ZQ_HOOK(zqtest_SetFrame)
        ZQ_HOOK(zqtest_SetNumbers)
        ZQ_HOOK(zqtest_SetBlob)
        ZQ_HOOK(zqtest_Raise)
        ZQ_HOOK(zqtest_RaiseBinaryData)
        ZQ_HOOK(zqtest_PeerFd)
        ZQ_HOOK(zqtest_SetOAuthRole)
        ZQ_HOOK(zqtest_SetAutoConnection)
#undef ZQ_HOOK
        if (!zqtest_Reset || !zqtest_SetAutoConnection)
            throw std::runtime_error("stand-in hooks missing");
    }
};

}  // namespace kestrane::zqapi_binding::testing
