// The descriptor of the system administration endpoints (app "diagnostics"): the settings
// store's REST resource, the system status endpoints and the older log bundle address.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::diagnostics {

inline constexpr const char* APP_LABEL = "diagnostics";

framework::App app();

}  // namespace kestrane::diagnostics
