// Administrative events of scheduled maintenance and of scheduled server actions (version
// updates, configuration changes and saves, maintenance mode, enhanced authentication): their
// scheduling, cancellation and progress. Handlers run in the saving thread and never make a
// save fail.
#pragma once

#include "framework/db/model.hpp"

namespace kestrane::admin_events {

// The entry point for child rows inserted in bulk (which send no after-save notification):
// raises SERVER_UPDATE_SCHEDULED for a created child row of a server-update action. `sender` is
// the child row's record type, `instance` the row. Returns nothing and raises nothing.
void handle_scheduled_action_created(const framework::db::ModelMeta& sender, const void* instance,
                                     bool created);

// Registers the handlers (called by the start-up step once).
void setup_schedule_event_signals();

}  // namespace kestrane::admin_events
