// The site-table names under which the internal services register their request listeners or
// addresses: the one definition every sender, listener and site-row keeper reads.
//
// The table is constant; site_name() reads the environment once per process and is safe from
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <vector>

namespace kestrane::messaging {

enum class InternalServiceSiteNames {
    discovery,
    webworker,
    connectivity_checker,
    proxy,
    streaming,
    diagnostics,
    failover,
    background_tasks_listener,
};

struct InternalServiceSite {
    InternalServiceSiteNames member;
    const char* default_name;
    // The variable that overrides the name when it is set and not empty; null: none.
    const char* environment;
};

inline constexpr std::array<InternalServiceSite, 8> INTERNAL_SERVICE_SITES{{
    {InternalServiceSiteNames::discovery, "ktrDWSDiscoveryService", nullptr},
    // The dynamic-DNS worker's listener.
    {InternalServiceSiteNames::webworker, "ktrExternalWebWorkerService", nullptr},
    {InternalServiceSiteNames::connectivity_checker, "knConnectivityService",
     "_KN_CONNECTIVITY_SERVICE_DOMAIN"},
    // The row that holds the outside proxy broker's address.
    {InternalServiceSiteNames::proxy, "zqProxy", "_KN_ZQ_PROXY_SITE_NAME"},
    {InternalServiceSiteNames::streaming, "knStreamingService", "_KN_STREAMING_SERVICE_DOMAIN"},
    {InternalServiceSiteNames::diagnostics, "knDiagnosticsService",
     "_KN_DIAGNOSTICS_SERVICE_DOMAIN"},
    {InternalServiceSiteNames::failover, "knFailoverServiceDomain", "_KN_FAILOVER_SERVICE_DOMAIN"},
    {InternalServiceSiteNames::background_tasks_listener, "BackgroundTasksListener", nullptr},
}};

static_assert(
    [] {
        for (std::size_t i = 0; i < INTERNAL_SERVICE_SITES.size(); ++i)
            if (static_cast<std::size_t>(INTERNAL_SERVICE_SITES[i].member) != i) return false;
        return true;
    }(),
    "the table lists the members in their order");

constexpr const InternalServiceSite& internal_service_site(InternalServiceSiteNames member) {
    return INTERNAL_SERVICE_SITES[static_cast<std::size_t>(member)];
}
// The name without any override: for the members that have no environment variable, the name.
constexpr const char* default_site_name(InternalServiceSiteNames member) {
    return internal_service_site(member).default_name;
}

// The name as the environment gives it now: its variable's value when set and not empty, else
// the default. Reads the environment at every call.
std::string site_name_from_environment(InternalServiceSiteNames member);
// The name this process uses: site_name_from_environment() at the first call, kept after.
const std::string& site_name(InternalServiceSiteNames member);
// Every member's name in use, in the table's order.
std::vector<std::string> internal_service_site_names();

}  // namespace kestrane::messaging
