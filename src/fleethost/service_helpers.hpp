// What the service programs share in setting themselves up: their settings read from the
// environment and a session provider over one connection of the data layer.
//
// Functions only; safe from any thread (the environment is read, never written).
#pragma once

#include <soci/soci.h>

#include <string>
#include <utility>

#include "framework/db/connection.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::fleethost {

// The variable's text; `fallback` when it is unset or empty.
std::string env_text(const char* name, std::string fallback);

// The variable as a whole number from `low` to `high`; `fallback` when it is unset or empty.
// Throws std::invalid_argument "<name> must be a whole number from <low> to <high>" for any
// other text or a number outside the range.
long env_number(const char* name, long fallback, long low, long high);

// Runs `fn` with a session provider over one connection leased from `d` for the call, and
// returns what it returns.
template <class F>
auto with_sessions(framework::db::Database& d, F&& fn) {
    framework::db::Database::Lease lease(d);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    return std::forward<F>(fn)(sessions);
}

}  // namespace kestrane::fleethost
