// The test database servers that scripts/test starts answer through every SOCI backend the
// system uses, with bound parameters and transactions.
#include <gtest/gtest.h>
#include <soci/soci.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Engine {
    const char* backend;
    const char* env;  // connection string from the environment; nullptr means in-memory SQLite
};

void PrintTo(const Engine& e, std::ostream* os) { *os << e.backend; }

class EngineTest : public ::testing::TestWithParam<Engine> {
protected:
    std::string connect_string() {
        if (GetParam().env == nullptr) return ":memory:";
        const char* v = std::getenv(GetParam().env);
        return v ? v : "";
    }
};

TEST_P(EngineTest, BoundValuesRoundTripAndRollbackUndoes) {
    std::string cs = connect_string();
    if (cs.empty()) GTEST_SKIP() << GetParam().env << " is not set (scripts/test sets it)";
    soci::session s(GetParam().backend, cs);
    s << "DROP TABLE IF EXISTS kn_engine_probe";
    s << "CREATE TABLE kn_engine_probe (id INTEGER PRIMARY KEY, name VARCHAR(50))";
    std::string hostile = "x'); DROP TABLE kn_engine_probe; --";
    int id = 1;
    s << "INSERT INTO kn_engine_probe (id, name) VALUES (:id, :name)", soci::use(id),
        soci::use(hostile);
    {
        soci::transaction tr(s);
        s << "INSERT INTO kn_engine_probe (id, name) VALUES (2, 'gone')";
        tr.rollback();
    }
    int count = 0;
    s << "SELECT COUNT(*) FROM kn_engine_probe", soci::into(count);
    EXPECT_EQ(count, 1);
    std::string back;
    s << "SELECT name FROM kn_engine_probe WHERE id = 1", soci::into(back);
    EXPECT_EQ(back, hostile);
    s << "DROP TABLE kn_engine_probe";
}

INSTANTIATE_TEST_SUITE_P(All, EngineTest,
                         ::testing::Values(Engine{"sqlite3", nullptr},
                                           Engine{"postgresql", "KN_TEST_PG"},
                                           Engine{"mysql", "KN_TEST_MYSQL"}),
                         [](const auto& info) { return std::string(info.param.backend); });

}  // namespace
