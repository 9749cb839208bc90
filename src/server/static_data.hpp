// The fixed rows of the server tables (event types, statuses, connection types, dynamic-DNS
// states, the placeholder model), the sets derived from them, and the two maintenance routines
// of the server application: its seeding and its clean-up.
//
// The tables are built once and read-only afterwards (safe across threads). The routines catch
// no errors: database errors propagate to the caller.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "framework/db/static_data.hpp"
#include "options/models.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

using options::BRAIN_IMPORTER_ID;

const db::BunchMixin<db::StaticType>& ServerEventTypes();
const db::BunchMixin<db::Status>& ServerStatuses();
const db::BunchMixin<db::StaticType>& SERVER_DDNS_STATUS();
const db::BunchMixin<db::StaticType>& ConnectionTypes();

const std::map<std::int64_t, std::string>& SERVER_EVENT_TYPE_ID_TO_NAME_MAP();
// Types that a rule condition with a duration may not select.
const std::set<std::int64_t>& UNSUPPORTED_RULES_DURATION_EVENTS();
// The Connected status.
const db::Status& HealthyServerStatus();
// Statuses that are errors or detached: a server in one of them is not reachable.
const std::set<std::int64_t>& DISCONNECTED_SERVER_STATUS_IDS();

inline constexpr std::int64_t EVENT_FAN_ALARM_ID = 18;

// Row 1 "unknown" of ServerModel when there is no row 1; an existing row 1 is left alone.
void setup_unknown_server_model(db::Database& d = db::Database::get());
// On PostgreSQL moves the sequences of the model, status, event type and connection type tables
// to their largest identifiers; elsewhere it does nothing.
void set_sequences(db::Database& d = db::Database::get());
// The seeding: placeholder model, statuses and event types (logged), connection types and
// dynamic-DNS states (not logged), then the sequences.
void run_initial_data(const std::shared_ptr<spdlog::logger>& logger,
                      db::Database& d = db::Database::get());
// The clean-up: merges duplicate model names into their lowest row (servers follow, removed
// ones included), then closes the open fan alarms of live servers at their start time.
void clean(db::Database& d = db::Database::get());

}  // namespace kestrane::server
