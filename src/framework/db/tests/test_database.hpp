// Throwaway databases for tests: a fresh SQLite file, or a fresh database on the PostgreSQL and
// MariaDB servers that scripts/test starts (KN_TEST_PG, KN_TEST_MYSQL), dropped afterwards.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "framework/db/connection.hpp"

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

  private:
    EngineParam param_{};
    std::string name_;
    std::string admin_;
    std::string dir_;
};

}  // namespace kestrane::framework::db::testing
