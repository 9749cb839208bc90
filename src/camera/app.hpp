// The descriptor of the `camera` application.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::camera {

// Declares the row scopes of the camera records the site serves: cameras by the camera
// visibility rule, camera events through their camera, camera alerts to their own user, event
// comments and history through their event, inspection records and comments through their
// camera.
void declare_scopes();

// Models, the camera visibility rule, the camera event type names, the scopes and (once the
// camera tables have their schema history) the seeding.
framework::App app();

}  // namespace kestrane::camera
