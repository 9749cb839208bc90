#include "organization/setup.hpp"

#include "organization/static_data.hpp"

namespace kestrane::organization {

void register_app(db::MigrationRegistry& migrations, db::InitialDataRegistry& seeds) {
    register_models();
    if (migrations.find("organization", "0001_initial")) return;
    add_migrations(migrations);
    seeds.add("organization",
              [](db::Database& d, const std::shared_ptr<spdlog::logger>& logger) {
                  run_initial_data(logger, d);
              },
              {&PermissionType::meta()});
}

std::shared_ptr<db::Database> open_organization_database(const std::string& connection,
                                                         std::shared_ptr<spdlog::logger> logger) {
    auto database =
        std::make_shared<db::Database>(db::database_config_from_url(connection), logger);
    db::Database::set_default(database);
    register_models();
    db::MigrationRegistry reg;
    add_migrations(reg);
    db::MigrationExecutor(*database, reg, logger).migrate_all();
    run_initial_data(logger, *database);
    return database;
}

}  // namespace kestrane::organization
