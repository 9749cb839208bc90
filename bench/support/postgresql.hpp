// The PostgreSQL database a benchmark runs against: KN_BENCH_PG, else KN_TEST_PG (a SOCI
// connection string in keyword form), with its log lines thrown away. In a smoke run (see
// smoke.hpp) the benchmark gets a database of its own on that server, created for the process
// and dropped when it exits, so that tests running at the same time never meet its tables.
#pragma once

#include <soci/soci.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "framework/db/connection.hpp"
#include "support/smoke.hpp"

namespace kestrane::bench {

// `connection` with its dbname replaced by (or, without one, extended with) `name`.
inline std::string with_dbname(const std::string& connection, const std::string& name) {
    auto at = connection.find("dbname=");
    if (at == std::string::npos) return connection + " dbname=" + name;
    auto end = connection.find(' ', at);
    return connection.substr(0, at) + "dbname=" + name +
           (end == std::string::npos ? "" : connection.substr(end));
}

// Drops (forcing out open sessions) and creates the database `name` on the server `connection`
// names. `name` is the benchmark's own identifier, never outside input. Throws soci errors.
inline void recreate_database(const std::string& connection, const std::string& name) {
    soci::session admin("postgresql", connection);
    admin << "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)";
    admin << "CREATE DATABASE " + name;
}

// A database created for this process, dropped at exit.
class ScratchDatabase {
  public:
    explicit ScratchDatabase(std::string server)
        : server_(std::move(server)), name_("kn_bench_" + std::to_string(::getpid())) {
        recreate_database(server_, name_);
    }
    ~ScratchDatabase() {
        try {
            soci::session admin("postgresql", server_);
            admin << "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
        } catch (const std::exception& e) {
            std::fprintf(stderr, "could not drop %s: %s\n", name_.c_str(), e.what());
        }
    }
    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;
    std::string connection() const { return with_dbname(server_, name_); }

  private:
    std::string server_, name_;
};

// The server's connection string as set (KN_BENCH_PG, else KN_TEST_PG); nothing, after saying
// what to set, when neither is.
inline std::optional<std::string> postgresql_server() {
    const char* cs = std::getenv("KN_BENCH_PG");
    if (!cs) cs = std::getenv("KN_TEST_PG");
    if (!cs) {
        std::fprintf(stderr, "set KN_BENCH_PG or KN_TEST_PG to a PostgreSQL connection string\n");
        return std::nullopt;
    }
    return std::string(cs);
}

// The connection string the benchmark uses: the server's as set, or in a smoke run that of a
// scratch database on it. Nothing (after saying what to set) when no server is set.
inline std::optional<std::string> postgresql_connection() {
    auto server = postgresql_server();
    if (!server) return std::nullopt;
    if (!smoke_run()) return server;
    static ScratchDatabase scratch(*server);
    return scratch.connection();
}

// Null, after saying what to set, when neither variable is set.
inline std::shared_ptr<framework::db::Database> open_postgresql() {
    auto cs = postgresql_connection();
    if (!cs) return nullptr;
    namespace db = framework::db;
    return std::make_shared<db::Database>(
        db::DatabaseConfig{"postgresql", *cs, db::Engine::PostgreSQL},
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
}

}  // namespace kestrane::bench
