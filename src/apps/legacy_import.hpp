// The one-time import of the older product's database (the "legacy" connection: its systems,
// events and acknowledgements) into this system's servers, server and camera events and event
// comments, and the ordered fill of every application's initial data that it runs first.
//
// The import runs on the installer's single thread; the legacy database is only read.
#pragma once

#include <soci/soci.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include "framework/db/commands.hpp"
#include "framework/db/migrations.hpp"
#include "framework/db/model.hpp"
#include "organization/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::apps {

// Rows of legacy events read per window, and rows of one kind per bulk insert.
inline constexpr int LEGACY_EVENT_WINDOW = 100000;
inline constexpr int LEGACY_BULK_SIZE = 5000;

// Runs the data layer's migrate operation for `app` up to `target` (every application's newest
// step when `app` is empty; "zero" undoes all of the application's steps) with `options`,
// collecting what it reports and logging that as one information line when it ends, also when
// it fails. Returns the number of steps taken; passes on the operation's error.
std::size_t run_migration_command(const utils::Logger& logger, framework::db::Database& d,
                                  const framework::db::MigrationRegistry& registry,
                                  const std::string& app, const std::string& target,
                                  framework::db::MigrationExecutor::Options options = {});

// Applies every migration of `registry` on `d`, then checks that each target the manifest names
// (its local and third-party applications) is among the applied steps' names. Throws
// std::runtime_error "Applied and south manifest migrations do not match: " followed by a line
// feed, a blank and the missing names, one a line, when some are not applied.
void check_manifest_migrations(framework::db::Database& d,
                               const framework::db::MigrationRegistry& registry,
                               const framework::db::Manifest& manifest);

// Fills every application's initial data in the seeding order of the registered apps (the
// settings store first); each fill may run again. Logs "Initializing database." with a logger.
// In a development run (the development switch, this system's debug mode) it first runs
// check_manifest_migrations with the process's registry and this build's manifest.
void FillAll(framework::db::Database& d, const utils::Logger& logger = nullptr);

// 0 while no live server exists (or the server table does not exist yet), -1 once one does.
int AlreadyMigrated(framework::db::Database& d);

// The checks before an import, printed to `out`: -3 when the system database does not answer,
// -1 when the import ran already, -2 when the legacy database does not answer, else 0. Needs
// the prepared environment.
// `system_db` gives the system database once it answered.
int TestForMigration(std::ostream& out, const utils::Logger& logger,
                     const std::function<framework::db::Database&()>& system_db);

// The import user ("migration", inactive, no usable password), also among removed users.
organization::EnterpriseUser legacy_import_user(framework::db::Database& d);

// The servers of the legacy systems; a system repeating an earlier address and user name is
// skipped with an audit row.
void SyncServersFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                           framework::db::Database& d, std::ostream& out);
// The legacy events, newest first, in windows of LEGACY_EVENT_WINDOW rows; returns the count.
long long SyncEventsFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                               framework::db::Database& d, std::ostream& out);
// The acknowledgements as comments on their events; an acknowledgement whose event is missing
// is skipped with an audit row. Returns the count of comments made.
long long SyncAcksFromLegacy(const organization::EnterpriseUser& user, soci::session& legacy,
                             framework::db::Database& d, std::ostream& out);

// The import: -1 when it ran already; else FillAll, the import user, the servers and, when
// `onlyServers` is 0, the events and acknowledgements; 0 when done. Errors are passed on (the
// rows inserted before them stay).
int MigrateLegacy(int onlyServers, soci::session& legacy, framework::db::Database& d,
                  std::ostream& out, const utils::Logger& logger);

}  // namespace kestrane::apps
