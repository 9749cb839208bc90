// The dashboard module's descriptor: it fills the dashboard alert selection of the event pages
// and registers the event and alert tag libraries with the page engine.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::dashboard {

// App "dashboard", after "server".
framework::App app();

}  // namespace kestrane::dashboard
