// Constants of the failover process and the vocabulary of its listener. The environment values
// are read once, on first use.
#pragma once

#include <chrono>
#include <string>

namespace kestrane::failover {

// Site name under which the failover listener records its address
// (_KN_FAILOVER_SERVICE_DOMAIN, default "knFailoverServiceDomain").
const std::string& FAILOVER_SERVICE_DOMAIN();
// Log level of the failover process (_KN_FAILOVER_LOG_LEVEL, default "INFO").
const std::string& FAILOVER_LOG_LEVEL();

inline constexpr const char* FAILOVER_PROCESS_NAME = "FailoverProcess";
// Period of the process's worker management and every worker's sleep between passes
// (_KN_FAILOVER_YIELD_MS, whole milliseconds from 10 to 3600000, default 5000).
std::chrono::milliseconds FAILOVER_YIELD_TIME();
// How long after a restore ended with failed files it is tried again, and the least time
// between two such tries (_KN_FAILBACK_RETRY_SECONDS, 1 to 86400, default 60).
std::chrono::seconds FAILBACK_RETRY_INTERVAL();
// The least time between two failover ownership requests to one recorder
// (_KN_FAILOVER_OWNERSHIP_SPACING_SECONDS, 0 to 3600, default 15).
std::chrono::seconds OWNERSHIP_REQUEST_SPACING();
// How often a worker logs the failure of one record that keeps failing pass after pass: its first
// failure at once, then again at most once per this period while it fails
// (_KN_FAILOVER_FAILURE_LOG_SECONDS, 1 to 86400, default 600).
std::chrono::seconds FAILURE_LOG_INTERVAL();
// Reply wait of every request between the failover process and the importers.
inline constexpr int REQUEST_TIMEOUT = 5000;
// How long the listener waits for one request before looking at the shutdown event again.
inline constexpr std::chrono::milliseconds LISTENER_POLL_TIME{1000};

// The "type" values of requests to the failover listener. The three Get names have no handler.
namespace FailoverEventType {
inline constexpr const char* UpdateOwnership = "UpdateOwnership";
inline constexpr const char* UpdateFailoverState = "UpdateFailoverState";
inline constexpr const char* UpdateFailbackState = "UpdateFailbackState";
inline constexpr const char* UpdateConnectionState = "UpdateConnectionState";
inline constexpr const char* GetOwnership = "GetOwnership";
inline constexpr const char* GetFailoverState = "GetFailoverState";
inline constexpr const char* GetFailbackState = "GetFailbackState";
}  // namespace FailoverEventType

// Recorder failback-state values (ZQAPI_FailbackState) the listener looks at.
inline constexpr int FAILBACK_STATE_NOTHING = 200;

}  // namespace kestrane::failover
