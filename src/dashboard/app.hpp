// The dashboard module's descriptor: the dashboard at the site root with its partial refresh
// pages and menu entry, and the dashboard alert selection of the event pages.
#pragma once

#include "framework/app/app.hpp"

namespace kestrane::dashboard {

// App "dashboard", after "server", "camera", "webservice", "options" and "event".
framework::App app();

}  // namespace kestrane::dashboard
