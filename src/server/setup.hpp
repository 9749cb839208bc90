// Start-up of the server module and of the applications whose records it needs (event,
// report, failover, versioning, options, webservice): their models, schema histories, seeding,
// the organization's recorder visibility and the event type names.
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "framework/app/app.hpp"
#include "framework/db/commands.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

// Registers the models and hooks, the `event` and `report` histories and the seeding of every
// application whose tables a registered history creates (the others have nothing to seed into
// yet). Calling it again does nothing.
void register_app(db::MigrationRegistry& migrations = db::MigrationRegistry::instance(),
                  db::InitialDataRegistry& seeds = db::InitialDataRegistry::instance());

// The server module's descriptor (app "server", after "organization"): the histories and
// seeding of the applications it registers (register_app).
framework::App app();

// The installer's clean-up of the server application (after the histories created its tables).
void run_clean(db::Database& d, const std::shared_ptr<spdlog::logger>& logger);

}  // namespace kestrane::server
