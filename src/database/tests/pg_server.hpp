// A PostgreSQL server of the test's own, for tests that stop and start their server: a new
// cluster in a folder of its own on a free loopback port, made with the binaries of the test
// run's server (KN_TEST_PG_BIN), so that such tests run beside every other test. While it lives,
// KN_TEST_PG, KN_TEST_PG_PORT and KN_TEST_PG_DATA of this process name it (and name the test
// run's server again afterwards). It runs as the 'postgres' user, which PostgreSQL requires of
// a root caller. Not safe across threads; one per test.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "loopback_port.hpp"

namespace kestrane::database::testing {

class PgServer {
  public:
    // Makes and starts the cluster when the test run has a PostgreSQL server; available() is
    // false otherwise, or when the cluster could not be made (then nothing is left behind).
    PgServer() : bin_(env("KN_TEST_PG_BIN")) {
        if (bin_.empty() || env("KN_TEST_PG").empty()) return;
        std::string base = env("KN_TEST_DB_DIR");
        if (base.empty()) base = std::filesystem::temp_directory_path().string();
        std::string tmpl = base + "/own-pg-XXXXXX";
        if (!::mkdtemp(tmpl.data())) return;
        dir_ = tmpl;
        data_ = dir_ + "/data";
        port_ = std::to_string(kn_test::free_loopback_port());
        if (std::system(("chown postgres:postgres " + quote(dir_)).c_str()) != 0 ||
            run(quote(bin_ + "/initdb") + " -D " + quote(data_) +
                " -U postgres -A trust -E UTF8 --no-locale --no-sync") != 0 ||
            start() != 0 ||
            run(quote(bin_ + "/psql") + " -h 127.0.0.1 -p " + port_ +
                " -U postgres -qAt -c \"CREATE ROLE kestrane LOGIN SUPERUSER PASSWORD "
                "'kestrane'\" -c \"CREATE DATABASE kestrane OWNER kestrane\"") != 0) {
            remove();
            return;
        }
        for (const char* name : {"KN_TEST_PG", "KN_TEST_PG_PORT", "KN_TEST_PG_DATA"})
            saved_.emplace_back(name, env(name));
        ::setenv(
            "KN_TEST_PG",
            ("host=127.0.0.1 port=" + port_ + " dbname=kestrane user=kestrane password=kestrane")
                .c_str(),
            1);
        ::setenv("KN_TEST_PG_PORT", port_.c_str(), 1);
        ::setenv("KN_TEST_PG_DATA", data_.c_str(), 1);
    }
    ~PgServer() {
        for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
        remove();
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    bool available() const { return !saved_.empty(); }
    // These return pg_ctl's exit status: 0 when done.
    int stop() { return run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " -m fast -w stop"); }
    int start() {
        return run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " -l " +
                   quote(dir_ + "/server.log") + " -w -t 30 -o " +
                   quote("-c listen_addresses=127.0.0.1 -p " + port_ + " -k " + dir_ +
                         " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c "
                         "max_connections=100") +
                   " start");
    }
    bool running() { return run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " status") == 0; }

  private:
    static std::string env(const char* n) {
        const char* v = std::getenv(n);
        return v ? v : "";
    }
    static std::string quote(const std::string& s) { return "'" + s + "'"; }
    static int run(const std::string& cmd) {
        std::string full = "runuser -u postgres -- " + cmd + " >/dev/null 2>&1";
        return std::system(full.c_str());
    }
    void remove() {
        if (dir_.empty()) return;
        if (!data_.empty())
            run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " -m immediate -w stop");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }

    std::string bin_, dir_, data_, port_;
    std::vector<std::pair<std::string, std::string>> saved_;
};

}  // namespace kestrane::database::testing
