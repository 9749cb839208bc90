// update_postgres_conf against the throwaway PostgreSQL server's own configuration file.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "installer/maintenance.hpp"

TEST(PostgresConf, RaisesTheServersMaxConnectionsOnce) {
    const char* cs = std::getenv("KN_TEST_PG");
    if (!cs || !*cs) GTEST_SKIP() << "KN_TEST_PG is not set (scripts/test sets it)";
    soci::session s("postgresql", cs);
    auto log = kestrane::utils::make_null_logger();
    kestrane::installer::execute_update_postgres_conf(s, log);  // 1 on a fresh cluster, else 0
    EXPECT_FALSE(kestrane::installer::execute_update_postgres_conf(s, log))
        << "a second run changes nothing";
    std::string path;
    s << "SHOW config_file", soci::into(path);
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str().find("max_connections = 100\t"), std::string::npos);
    EXPECT_NE(ss.str().find("max_connections = 500"), std::string::npos);
}
