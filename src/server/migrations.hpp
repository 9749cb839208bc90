// The schema history of the server application: recorders, their events and alerts,
// configurations and maps, scheduled server items, user roles and the list preferences of the
// server lists. Each step spells out the tables as they were at its point; none reads today's
// record metadata. The artifact view is made by raw SQL per engine.
//
// Registration happens once at start-up; the functions below are pure and thread-safe.
#pragma once

#include <string>
#include <vector>

#include "framework/db/migrations.hpp"

namespace kestrane::server {

namespace db = kestrane::framework::db;

void add_migrations(db::MigrationRegistry& r);

// The statements that create the artifact view (server_serverartifact) and drop it again, per
// engine. MySQL builds it from two helper views.
std::vector<std::string> artifact_view_create_sql(db::Engine engine);
std::vector<std::string> artifact_view_drop_sql(db::Engine engine);

// One constraint or index of server_server as SQL Server's catalog lists it, with its columns in
// the catalog's order.
struct CatalogConstraint {
    std::string name;
    std::vector<std::string> columns;
    bool unique = false;
};
// The statement that drops the uniqueness over (address, username, group_id) on SQL Server.
// Throws db::DatabaseError unless exactly one unique constraint spans those three columns.
std::string sqlserver_drop_server_uniqueness_sql(const std::vector<CatalogConstraint>& catalog);

// The SQL Server statements of one server migration's schema operations, for review and golden
// text: table creation (0001), the uniqueness removal (0008, from `catalog`), the view (0013)
// and the identity widenings (0034, 0036, with the names the catalog would give).
std::vector<std::string> sqlserver_migration_sql(
    const std::string& name, const std::vector<CatalogConstraint>& catalog = {});

}  // namespace kestrane::server
