// The data steps of the server schema history that carry stored rows across an upgrade or a
// downgrade: scheduled items of removed kinds, host-name site rows, the dynamic-DNS flag and
// status, and the stale list preferences.
//
// Every step works on the tables as its point of the history has them (the layout in
// MigrationContext::state()), sees every row including removed ones, and runs inside its
// migration's transaction. None of them runs the behaviour of today's records: no slugs, time
// stamps, events or search-index updates. Steps are called by the migration executor of one
// thread; the pure helpers below are safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fleethost/names.hpp"
#include "framework/db/migrations.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// The site table the host-name link of a recorder points at.
inline constexpr const char* kSiteTable = "django_site";
// Site rows of the system's own listeners, never taken as host-name sites.
inline const std::vector<std::string> kProtectedSiteNames = {
    fleethost::DISCOVERY_SITE_NAME, fleethost::WEB_WORKER_SITE_NAME, "zqKestrane"};
// Site rows are inserted this many at a time.
inline constexpr std::size_t kSiteBatchSize = 1000;

// Whether `text` is an IPv4 address in dotted form (four decimal parts of 0 to 255) or an IPv6
// address, either optionally followed by "/" and a prefix length (0 to 32, or 0 to 128). An
// empty text, a bare number and anything with spaces are not addresses.
bool is_ip_address_valid(const std::string& text);

// Makes sure the dynamic-DNS status row (id, name) exists, looking it up by both and inserting
// it with that id when missing. A row that holds the id under another name makes the insert
// fail on the duplicate id (soci::soci_error), which stops the migration.
void ensure_ddns_status(db::MigrationContext& ctx, std::int64_t id, const std::string& name);

// Deletes the rows of `table` with these identifiers for good, first the rows of every table
// of the current layout that refers to them (and so on down), as the cascade rules of the
// layout have it. Returns the number of rows deleted from `table` itself.
long long delete_for_good(db::MigrationContext& ctx, const std::string& table,
                          const std::vector<std::int64_t>& ids);

// Inserts `rows` (values in the order of `columns`) into `table` with one statement per
// `batch` rows. Returns nothing; throws what the engine raises.
void insert_in_batches(db::MigrationContext& ctx, const std::string& table,
                       const std::vector<std::string>& columns,
                       const std::vector<std::vector<db::Value>>& rows, std::size_t batch);

// Going back below the maintenance step: every scheduled action of the update type "Server
// Maintenance Mode" (6) is deleted for good with the scheduled items of those actions.
void remove_maintenance_from_scheduledaction(db::MigrationContext& ctx);

// Every recorder that is not removed, has no host-name link and is addressed by a host name
// (not by its serial, not by an IP address, not by an empty address) gets a site row with
// its address as domain and its MAC as name, and is linked to it. Of several recorders with
// the same (address, MAC) only the last one read (by id) is linked; each still adds a row.
void update_server_domain_name(db::MigrationContext& ctx);
// Before the uniqueness of (address, username, group) comes back: every recorder of a group
// of duplicates gets the user name "<name>-<group number>-<number in group>", groups numbered
// by their lowest id and recorders by id, both from 0. Others keep their user names.
void update_conflicting_servers(db::MigrationContext& ctx);

// The dynamic-DNS flag becomes a status: 3 "Pending" where it is set, 1 "Not Configured"
// where it is not, for every recorder in one statement.
void update_server_domain_status_to_dynamic(db::MigrationContext& ctx);
// Back: status 1 clears the flag, every other status sets it.
void update_server_domain_status_to_static(db::MigrationContext& ctx);

// Going back below the scheduled-save removal: every scheduled configuration save, then every
// scheduled action of the update type "Server Configuration Save" (8), deleted for good with
// what refers to them.
void remove_scheduled_config_saves(db::MigrationContext& ctx);

}  // namespace kestrane::server
