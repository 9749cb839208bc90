// The dashboard module's descriptor: it fills the dashboard alert selection of the event pages.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::dashboard {

// App "dashboard", after "server" and "event".
framework::App app();

}  // namespace kestrane::dashboard
