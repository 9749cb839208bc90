// Throwaway databases for tests: a fresh SQLite file, or a fresh database on the PostgreSQL and
// MariaDB servers that scripts/test starts (KN_TEST_PG, KN_TEST_MYSQL), dropped afterwards.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"
#include "framework/db/migrations.hpp"

namespace kestrane::framework::db::testing {

struct EngineParam {
    Engine engine;
    const char* backend;
    const char* env;  // nullptr for SQLite
};
inline void PrintTo(const EngineParam& p, std::ostream* os) {
    *os << p.backend;
}
std::vector<EngineParam> all_engines();
std::string param_name(const EngineParam& p);
// Every application of the registry with its steps in history order, for naming a schema.
std::string history_names(const MigrationRegistry& registry);

class TestDatabase {
  public:
    // Creates the database; `skip` gets a reason and the result is null when the engine's
    // server is not configured.
    static std::unique_ptr<TestDatabase> create(
        const EngineParam& p, std::string& skip,
        std::chrono::milliseconds idle = std::chrono::seconds(30));
    ~TestDatabase();
    std::shared_ptr<Database> db;
    DatabaseConfig config;

    // Brings this database to the state `build` leaves it in. The first test of a test run
    // (scripts/test sets KN_TEST_DB_DIR) that asks for `key` on this engine runs `build` and
    // keeps a copy of the result; every later one, in any process of the same test program,
    // gets that copy instead (a template database on PostgreSQL, the tables copied on
    // MariaDB, the file on SQLite), which takes a fraction of the migrations' time. Outside
    // such a run it just runs `build`. `key` must name everything `build` depends on;
    // `build` must only change the database (whatever it leaves in the process's memory is
    // not there when the copy is used). Sessions of `db` are closed on the way; call it
    // before the test holds a lease or a transaction. Throws what `build` or the engine
    // throws; a failed build keeps nothing, so the next test builds again.
    void prepare(const std::string& key, const std::function<void()>& build);
    // Whether the last prepare() used a kept copy (false: it ran `build`).
    bool restored() const { return restored_; }

  private:
    EngineParam param_{};
    std::string name_;
    std::string admin_;
    std::string dir_;
    bool restored_ = false;
};

// Creates the PostgreSQL database `name` (dropping one of that name) on the server that the
// connection string `admin` names, in the state `build` leaves the new empty database in: for
// programs under test that lay their database out themselves. As with TestDatabase::prepare(),
// `build` runs once per test run, `key` and program, and later calls get a copy. Returns true
// when the database is such a copy. Throws what the engine or `build` throws.
bool create_postgresql_database(const std::string& admin, const std::string& name,
                                const std::string& key, const std::function<void()>& build);

}  // namespace kestrane::framework::db::testing
