#include "database/database_runner.hpp"

namespace kestrane::database {

Engine runner_engine(framework::db::Engine e) {
    using framework::db::Engine;
    switch (e) {
        case Engine::SQLite:
            return database::Engine::sqlite;
        case Engine::PostgreSQL:
            return database::Engine::postgresql;
        case Engine::MySQL:
            return database::Engine::mysql;
        case Engine::SQLServer:
            return database::Engine::mssql;
    }
    return database::Engine::sqlite;
}

RetryPolicy retries_for(framework::db::Database& database, RetryPolicy policy) {
    if (database.in_transaction()) policy.max_attempts = 1;
    return policy;
}

}  // namespace kestrane::database
