#include "organization/setup.hpp"

#include "organization/static_data.hpp"

namespace kestrane::organization {

std::shared_ptr<db::Database> open_organization_database(const std::string& connection,
                                                         std::shared_ptr<spdlog::logger> logger) {
    auto sep = connection.find("://");
    if (sep == std::string::npos)
        throw std::invalid_argument("a database is named as backend://connection");
    db::DatabaseConfig cfg;
    cfg.backend = connection.substr(0, sep);
    cfg.connection_string = connection.substr(sep + 3);
    cfg.engine = db::engine_from_name(cfg.backend);
    auto database = std::make_shared<db::Database>(cfg, logger);
    db::Database::set_default(database);
    register_models();
    db::MigrationRegistry reg;
    add_migrations(reg);
    db::MigrationExecutor(*database, reg, logger).migrate_all();
    run_initial_data(logger, *database);
    return database;
}

}  // namespace kestrane::organization
