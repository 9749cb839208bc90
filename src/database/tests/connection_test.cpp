#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <map>

#include "database/connection.hpp"

namespace d = kestrane::database;

namespace {

std::map<std::string, std::string> libpq_parse(const std::string& conninfo) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
    if (!opts) {
        std::string e = err ? err : "?";
        PQfreemem(err);
        throw std::runtime_error(e);
    }
    std::map<std::string, std::string> out;
    for (auto* o = opts; o->keyword; ++o)
        if (o->val) out[o->keyword] = o->val;
    PQconninfoFree(opts);
    return out;
}

kestrane::settings::KtrConfig config(
    std::initializer_list<std::pair<const char*, const char*>> kv) {
    kestrane::settings::KtrConfig c;
    for (auto& [k, v] : kv) c.set(k, v);
    return c;
}

TEST(Connection, EngineChosenByDefaultEngine) {
    struct Case {
        const char* id;
        d::Engine engine;
        const char* backend;
    } cases[] = {
        {"mssql", d::Engine::mssql, "odbc"},
        {"kestrane.db.backends.postgresql", d::Engine::postgresql, "postgresql"},
        {"other.backends.postgresql", d::Engine::postgresql, "postgresql"},
        {"postgres", d::Engine::postgresql, "postgresql"},
        {"kestrane.db.backends.mysql", d::Engine::mysql, "mysql"},
        {"kestrane.db.backends.sqlite3", d::Engine::sqlite, "sqlite3"},
        {"", d::Engine::sqlite, "sqlite3"},
    };
    for (const auto& c : cases) {
        auto cfg = d::database_config_from(config({{"DefaultEngine", c.id}}), "/site");
        EXPECT_EQ(cfg.engine, c.engine) << c.id;
        EXPECT_EQ(cfg.backend(), c.backend) << c.id;
    }
    EXPECT_EQ(d::engine_from_identifier("sqlserver_ado", true), d::Engine::mssql);
    EXPECT_THROW(d::database_config_from(config({}), "/site", "other"), d::DatabaseConfigError);
}

TEST(Connection, ExtraParamsAreTyped) {
    auto s = d::parse_extra_params(
        "sslmode=require;connect_timeout=10;;  keepalives = TRUE ; ratio=1.5;x=;t=a b");
    std::vector<d::ConnectionSetting> expect = {{"sslmode", std::string("require")},
                                                {"connect_timeout", 10LL},
                                                {"keepalives", true},
                                                {"ratio", 1.5},
                                                {"x", std::string("")},
                                                {"t", std::string("a b")}};
    EXPECT_EQ(s, expect);
    EXPECT_TRUE(d::parse_extra_params("").empty());
    EXPECT_THROW(d::parse_extra_params("sslmode=require;oops"), d::DatabaseConfigError);
    // A PostgreSQL file with a bad item fails when it is read, that is at start-up.
    EXPECT_THROW(d::database_config_from(
                     config({{"DefaultEngine", "postgresql"}, {"extra_params", "oops"}}), "/s"),
                 d::DatabaseConfigError);
}

TEST(Connection, PostgresqlValuesCannotAddParameters) {
    auto cfg =
        d::database_config_from(config({{"DefaultEngine", "kestrane.db.backends.postgresql"},
                                        {"DefaultName", "kestrane"},
                                        {"DefaultUser", "app"},
                                        {"DefaultPass", "pa ss' host=evil.example \\"},
                                        {"DefaultHost", "127.0.0.1"},
                                        {"DefaultPort", "5432"},
                                        {"extra_params", "sslmode=require;connect_timeout=10"}}),
                                "/site");
    auto kv = libpq_parse(cfg.connection_string(3));
    EXPECT_EQ(kv["host"], "127.0.0.1");
    EXPECT_EQ(kv["password"], "pa ss' host=evil.example \\");
    EXPECT_EQ(kv["sslmode"], "require");
    EXPECT_EQ(kv["connect_timeout"], "10") << "the file's own timeout wins";
    EXPECT_EQ(kv["dbname"], "kestrane");
    std::string masked = cfg.masked_connection_string();
    EXPECT_EQ(masked.find("evil"), std::string::npos) << masked;
    EXPECT_EQ(cfg.scrub("failed for pa ss' host=evil.example \\ here"), "failed for **** here");
}

TEST(Connection, SqlServerAndSqliteStrings) {
    auto ms = d::database_config_from(config({{"DefaultEngine", "mssql"},
                                              {"DefaultName", "kn"},
                                              {"DefaultUser", "sa"},
                                              {"DefaultPass", "a;b}c"},
                                              {"DefaultHost", "db1"},
                                              {"DefaultPort", "1433"},
                                              {"extra_params", "Encrypt=yes;"}}),
                                      "/site");
    EXPECT_EQ(ms.connection_string(),
              "DRIVER={ODBC Driver 17 for SQL Server};SERVER={db1,1433};DATABASE={kn};UID={sa};"
              "PWD={a;b}}c};DataTypeCompatibility=80;MARS_Connection=yes;Encrypt=yes;");
    EXPECT_EQ(ms.masked_connection_string().find("a;b"), std::string::npos);
    auto legacy =
        d::database_config_from(config({{"LegacyEngine", "sqlserver_ado"}}), "/site", "legacy");
    EXPECT_EQ(legacy.connection_string().rfind("DRIVER={SQL Server Native Client 10.0};", 0), 0u);

    auto lite = d::database_config_from(config({}), "/site");
    EXPECT_EQ(lite.sqlite_file, "/site/kestrane.sqlite3");
    auto named = d::database_config_from(config({{"DefaultName", "data/x.db"}}), "/site");
    EXPECT_EQ(named.sqlite_file, "/site/data/x.db");
}

TEST(Connection, SqliteSessionOpensInTheSiteFolder) {
    auto dir =
        std::filesystem::temp_directory_path() / ("kn-db it's-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto cfg = d::database_config_from(config({}), dir);
    {
        auto s = d::open_session(cfg);
        *s << "CREATE TABLE t (id INTEGER)";
        *s << "INSERT INTO t VALUES (1)";
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "kestrane.sqlite3"));
    d::SessionHandle h(cfg);
    int n = 0;
    h.session() << "SELECT COUNT(*) FROM t", soci::into(n);
    EXPECT_EQ(n, 1);
    h.reopen();
    h.session() << "SELECT COUNT(*) FROM t", soci::into(n);
    EXPECT_EQ(n, 1);
    std::filesystem::remove_all(dir);
}

}  // namespace
