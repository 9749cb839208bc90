/*
 * Gives the failover process its tunable settings, each environment value held in a function-local
 * static, so that the first call fixes it for the rest of the process and a later change of the
 * variable has no effect. Numbers pass through a range check before they become durations, while
 * the site name comes from the messaging names.
 */
#include "failover/constants.hpp"

#include <cstdlib>

#include "messaging/site_names.hpp"
#include "settings/environment.hpp"

namespace kestrane::failover {

namespace {
std::string from_environment(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to an empty text counts as unset.
    return v && *v ? std::string(v) : std::string(fallback);
}
// A value past the bounds would stall the process or make it spin: it keeps the default, as a
// text that is no whole number does.
long long bounded_from_environment(const char* name, long long fallback, long long low,
                                   long long high) {
    const long long v = settings::env_int(name, fallback);
    // Both bounds belong to the range, and a value outside is not moved to the nearest one: for 1
    // to 86400 with default 60, 86400 stays, but 0 and 86401 both give 60.
    return v < low || v > high ? fallback : v;
}
}  // namespace

const std::string& FAILOVER_SERVICE_DOMAIN() {
    return messaging::site_name(messaging::InternalServiceSiteNames::failover);
}

const std::string& FAILOVER_LOG_LEVEL() {
    static const std::string v = from_environment("_KN_FAILOVER_LOG_LEVEL", "INFO");
    return v;
}

std::chrono::milliseconds FAILOVER_YIELD_TIME() {
    static const std::chrono::milliseconds v(
        bounded_from_environment("_KN_FAILOVER_YIELD_MS", 5000, 10, 3600000));
    return v;
}

std::chrono::seconds FAILBACK_RETRY_INTERVAL() {
    static const std::chrono::seconds v(
        bounded_from_environment("_KN_FAILBACK_RETRY_SECONDS", 60, 1, 86400));
    return v;
}

std::chrono::seconds OWNERSHIP_REQUEST_SPACING() {
    static const std::chrono::seconds v(
        bounded_from_environment("_KN_FAILOVER_OWNERSHIP_SPACING_SECONDS", 15, 0, 3600));
    return v;
}

std::chrono::seconds FAILURE_LOG_INTERVAL() {
    static const std::chrono::seconds v(
        bounded_from_environment("_KN_FAILOVER_FAILURE_LOG_SECONDS", 600, 1, 86400));
    return v;
}

}  // namespace kestrane::failover
