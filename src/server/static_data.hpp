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
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/db/static_data.hpp"
#include "options/models.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

using options::BRAIN_IMPORTER_ID;

// One recorder status: its member name, the text its row holds, its id and its kind.
struct ServerStatusEntry {
    std::string_view key;
    std::string_view name;
    std::int64_t id;
    bool isError;
    bool isWarning;
    bool isDetached;
};

// The recorder statuses, each id beside its text: the status rows, ServerStatuses() and the
// named ids below read this one table.
inline constexpr ServerStatusEntry SERVER_STATUS_TABLE[] = {
    {"Bad", "Disconnected", -5000, true, false, false},
    {"Closed", "Closed Connection", -5001, true, false, false},
    {"Tx", "Error TX", -5002, true, false, false},
    {"Rx", "Error RX", -5003, true, false, false},
    {"Zqapi", "Zqapi Init", -5004, true, false, false},
    {"Listening", "Listening", -1, false, false, true},
    {"Locating", "Locating", 1, false, false, true},
    {"Discovering", "Discovering", 2, true, false, false},
    {"Connected", "Connected", 3, false, false, false},
    {"Warning", "Health Warning", 1000, false, true, false},
    {"UpdateInstalling", "Update Installing", 1001, false, true, false},
    {"UpdateDownloading", "Update Downloading", 1002, false, true, false},
    {"Restarting", "Restarting", 1003, false, true, false},
    {"LoginFailure", "Login Failure", 1004, true, false, false},
    {"Maintenance", "Maintenance", 1005, false, false, true},
};

// The id of the status of that member name; a name outside the table does not compile where a
// constant is needed (and throws std::out_of_range elsewhere).
constexpr std::int64_t server_status_id(std::string_view key) {
    for (const auto& s : SERVER_STATUS_TABLE)
        if (s.key == key) return s.id;
    throw std::out_of_range("no recorder status named " + std::string(key));
}

// The status ids by name, for code that compares or switches on them.
namespace ServerStatusIds {
inline constexpr std::int64_t Listening = server_status_id("Listening");
inline constexpr std::int64_t Locating = server_status_id("Locating");
inline constexpr std::int64_t Discovering = server_status_id("Discovering");
inline constexpr std::int64_t Connected = server_status_id("Connected");
inline constexpr std::int64_t Warning = server_status_id("Warning");
inline constexpr std::int64_t UpdateInstalling = server_status_id("UpdateInstalling");
inline constexpr std::int64_t UpdateDownloading = server_status_id("UpdateDownloading");
inline constexpr std::int64_t Restarting = server_status_id("Restarting");
inline constexpr std::int64_t LoginFailure = server_status_id("LoginFailure");
inline constexpr std::int64_t Maintenance = server_status_id("Maintenance");
inline constexpr std::int64_t Bad = server_status_id("Bad");
inline constexpr std::int64_t Closed = server_status_id("Closed");
inline constexpr std::int64_t Tx = server_status_id("Tx");
inline constexpr std::int64_t Rx = server_status_id("Rx");
inline constexpr std::int64_t Zqapi = server_status_id("Zqapi");
}  // namespace ServerStatusIds

const db::BunchMixin<db::StaticType>& ServerEventTypes();
// The rows of SERVER_STATUS_TABLE, in its order.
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
