// The site names under which the fleet services' listeners record their addresses, and the
// names of their in-process queues: the one home of these names, which every sender and every
// listener reads. Three site names may be overridden by the environment (read once, at first
// use).
#pragma once

#include <string>
#include <vector>

#include "messaging/fleet_services.hpp"
#include "messaging/site_names.hpp"

namespace kestrane::fleethost {

inline constexpr const char* PROXY_SITE_NAME = messaging::PROXY_LISTENER_SITE_NAME;
// The names without an environment override, from the internal services' site table.
inline constexpr const char* DISCOVERY_SITE_NAME =
    messaging::default_site_name(messaging::InternalServiceSiteNames::discovery);
inline constexpr const char* BACKGROUND_TASKS_LISTENER_SITE_NAME =
    messaging::default_site_name(messaging::InternalServiceSiteNames::background_tasks_listener);
inline constexpr const char* WEB_WORKER_SITE_NAME =
    messaging::default_site_name(messaging::InternalServiceSiteNames::webworker);

// `_KN_CONNECTIVITY_SERVICE_DOMAIN`, default "knConnectivityService".
const std::string& CONNECTIVITY_SERVICE_DOMAIN();
// `_KN_DIAGNOSTICS_SERVICE_DOMAIN`, default "knDiagnosticsService".
const std::string& DIAGNOSTICS_SERVICE_DOMAIN();
// `_KN_STREAMING_SERVICE_DOMAIN`, default "knStreamingService"; the one the importers send to.
using messaging::STREAMING_SERVICE_DOMAIN;

// The queues each service's record holds.
const std::vector<std::string>& proxy_queue_names();
const std::vector<std::string>& discovery_queue_names();
const std::vector<std::string>& connectivity_queue_names();
const std::vector<std::string>& streaming_queue_names();

}  // namespace kestrane::fleethost
