// Administrative events of the failover records: the failover log of one failover and its data
// restore, manual failover and failback requests, and the configuration of failover groups.
// The handlers run in the saving thread (the web service or the failover service) and never
// make a save fail.
#pragma once

namespace kestrane::admin_events {

// Registers the handlers (called by the start-up step once).
void setup_failover_event_signals();

}  // namespace kestrane::admin_events
