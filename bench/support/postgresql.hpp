// The PostgreSQL database a benchmark runs against: KN_BENCH_PG, else KN_TEST_PG (a SOCI
// connection string), with its log lines thrown away.
#pragma once

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "framework/db/connection.hpp"

namespace kestrane::bench {

// Null, after saying what to set, when neither variable is set.
inline std::shared_ptr<framework::db::Database> open_postgresql() {
    const char* cs = std::getenv("KN_BENCH_PG");
    if (!cs) cs = std::getenv("KN_TEST_PG");
    if (!cs) {
        std::fprintf(stderr, "set KN_BENCH_PG or KN_TEST_PG to a PostgreSQL connection string\n");
        return nullptr;
    }
    namespace db = framework::db;
    return std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", cs, db::Engine::PostgreSQL},
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

}  // namespace kestrane::bench
