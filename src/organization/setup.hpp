// Start-up of the organization data for a program: open the database, apply the schema history
// and seed the fixed rows.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>

#include "framework/db/commands.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

// Registers the organization's schema history and its seeding ("organization") with the
// process registries; calling it again does nothing.
void register_app(db::MigrationRegistry& migrations = db::MigrationRegistry::instance(),
                  db::InitialDataRegistry& seeds = db::InitialDataRegistry::instance());

// Opens a SOCI connection string ("sqlite3://db=file", "postgresql://..."), makes it the
// default database, migrates the organization history and seeds it. Returns the database.
std::shared_ptr<db::Database> open_organization_database(const std::string& connection,
                                                         std::shared_ptr<spdlog::logger> logger);

}  // namespace kestrane::organization
