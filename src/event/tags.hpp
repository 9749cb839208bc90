// The template tag libraries of event and alert tables: "alert_tags" (the dashboard's alert
// table with its chart, its refreshed partial and one alert row) and "event_tags" (an event
// table and one event row). Each tag fills the context of its fragment template from the page's
// values named after the device type ("server" or "camera") and the kind's routes; a route the
// site does not have yet gives an empty address.
//
// Libraries are built at start-up and then shared read-only by every rendering thread.
#pragma once

#include "framework/templates/engine.hpp"

namespace kestrane::event {

namespace templates = kestrane::framework::templates;

templates::Library alert_tags();
templates::Library event_tags();
// Registers both libraries with the page engine (start-up only).
void add_tag_libraries(templates::Engine& engine);

}  // namespace kestrane::event
