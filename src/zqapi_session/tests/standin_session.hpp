#pragma once
// The stand-in library loaded the way the session module loads the recorder library, and its
// test hooks, once per test program.

#include <string>

#include "standin_hooks.hpp"
#include "zqapi_session/quorlen.hpp"

namespace kestrane::zqapi::testing {

inline zqapi_binding::testing::Hooks& StandInHooks() {
    static zqapi_binding::testing::Hooks hooks = [] {
        load_session_module(KN_STANDIN_DIR);
        zqapi_binding::testing::Hooks h;
        h.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
        return h;
    }();
    return hooks;
}

}  // namespace kestrane::zqapi::testing
