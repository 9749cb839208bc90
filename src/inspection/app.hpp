// The descriptor of the `inspection` application.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::inspection {

// Declares the row scope of the cameras' inspection settings: through their camera.
void declare_scopes();

// The inspection statuses (model, history, seeding) and the cameras' inspection display
// service.
framework::App app();
// Declares the row scope of the cameras' inspection settings: through their camera.
void declare_scopes();

}  // namespace kestrane::inspection
