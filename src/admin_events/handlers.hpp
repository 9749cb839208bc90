// The record handlers that raise administrative events from saves and deletions of watched
// records, and the start-up step that registers them and fills the hooks lower modules call.
//
// Handlers run in the saving thread and its transaction; none of them makes a save fail.
#pragma once

namespace kestrane::admin_events {

// Registers every handler once per process (later calls do nothing), hands
// safe_create_admin_event and get_instance_snapshot to the event module's hooks and logs
// "AdminEvent signal handlers initialized" (at debug level). A failure is logged as "Failed to
// setup admin_events signals: %s" and the process goes on without administrative events.
void setup_admin_event_signals();

}  // namespace kestrane::admin_events
