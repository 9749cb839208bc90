// The `scheduling` application: the shared scheduling page bases and the REST endpoint
// "schedules" of scheduled actions.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::scheduling {

// Declares the row scope of scheduled actions.
void declare_scopes();
framework::App app();

}  // namespace kestrane::scheduling
