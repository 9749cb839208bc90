// Real errors of each engine land in the right retry class.
#include <gtest/gtest.h>

#include <cstdlib>

#include "database/retry.hpp"

namespace d = kestrane::database;

namespace {

struct EngineCase {
    d::Engine engine;
    const char* env;  // nullptr: SQLite in a temporary file
    d::ErrorClass syntax_error;
};

void PrintTo(const EngineCase& c, std::ostream* os) {
    *os << d::engine_name(c.engine);
}

d::DatabaseConfig config_from_env(d::Engine engine, const std::string& cs) {
    // Split "key=value key=value" (no quoting in the test strings).
    d::DatabaseConfig c;
    c.engine = engine;
    std::istringstream in(cs);
    for (std::string kv; in >> kv;) {
        auto eq = kv.find('=');
        std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
        if (k == "host") c.host = v;
        if (k == "port") c.port = v;
        if (k == "dbname" || k == "db") c.name = v;
        if (k == "user") c.user = v;
        if (k == "password") c.password = v;
    }
    return c;
}

class EngineErrors : public ::testing::TestWithParam<EngineCase> {
  protected:
    void SetUp() override {
        if (GetParam().env) {
            const char* cs = std::getenv(GetParam().env);
            if (!cs || !*cs) GTEST_SKIP() << GetParam().env << " is not set (scripts/test sets it)";
            cfg_ = config_from_env(GetParam().engine, cs);
        } else {
            cfg_.engine = d::Engine::sqlite;
            cfg_.sqlite_file = std::filesystem::temp_directory_path() /
                               ("kn-engine-errors-" + std::to_string(::getpid()) + ".sqlite3");
        }
    }
    void TearDown() override {
        if (!GetParam().env) std::filesystem::remove(cfg_.sqlite_file);
    }
    d::ErrorClass class_of(const std::function<void(soci::session&)>& f, soci::session& s) {
        try {
            f(s);
        } catch (const soci::soci_error& e) {
            return d::classify_error(GetParam().engine, d::describe_db_error(e));
        }
        ADD_FAILURE() << "no error";
        return d::ErrorClass::fatal;
    }
    d::DatabaseConfig cfg_;
};

TEST_P(EngineErrors, RealErrorsAreClassified) {
    auto s = d::open_session(cfg_, 5);
    *s << "DROP TABLE IF EXISTS kn_retry_probe";
    *s << "CREATE TABLE kn_retry_probe (id INTEGER PRIMARY KEY)";
    *s << "INSERT INTO kn_retry_probe (id) VALUES (1)";
    EXPECT_EQ(
        class_of([](soci::session& x) { x << "INSERT INTO kn_retry_probe (id) VALUES (1)"; }, *s),
        d::ErrorClass::integrity);
    EXPECT_EQ(class_of([](soci::session& x) { x << "SELEC nonsense FROM"; }, *s),
              GetParam().syntax_error);
    *s << "DROP TABLE kn_retry_probe";

    if (GetParam().env) {
        d::DatabaseConfig wrong = cfg_;
        wrong.port = "1";  // nothing listens there
        try {
            d::open_session(wrong, 2);
            ADD_FAILURE() << "connected to port 1";
        } catch (const soci::soci_error& e) {
            EXPECT_EQ(d::classify_error(GetParam().engine, d::describe_db_error(e)),
                      d::ErrorClass::retry);
        }
        // The data layer opens its sessions with the driver itself, so it meets the driver's
        // own failure text, not the wrapped one above.
        try {
            soci::session direct(wrong.backend(), wrong.connection_string(2));
            ADD_FAILURE() << "connected to port 1";
        } catch (const soci::soci_error& e) {
            EXPECT_EQ(d::classify_error(GetParam().engine, d::describe_db_error(e)),
                      d::ErrorClass::retry)
                << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    All, EngineErrors,
    ::testing::Values(EngineCase{d::Engine::sqlite, nullptr, d::ErrorClass::fatal},
                      EngineCase{d::Engine::postgresql, "KN_TEST_PG", d::ErrorClass::retry},
                      EngineCase{d::Engine::mysql, "KN_TEST_MYSQL", d::ErrorClass::fatal}),
    [](const auto& i) { return std::string(d::engine_name(i.param.engine)); });

}  // namespace
