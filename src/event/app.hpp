// The event module's descriptor for the application registry.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::event {

// App "event", after "report" (whose identifier tables its history builds on) and "server" (events
// are about recorders): its models, schema history and display types.
framework::App app();

}  // namespace kestrane::event
