// The test run's throwaway PostgreSQL server (scripts/start-test-db), stopped and started in
// place by tests that run alone. The server runs as the 'postgres' user.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kestrane::database::testing {

class PgServer {
  public:
    PgServer()
        : bin_(env("KN_TEST_PG_BIN")),
          data_(env("KN_TEST_PG_DATA")),
          port_(env("KN_TEST_PG_PORT")) {}
    bool available() const {
        return !bin_.empty() && !data_.empty() && !port_.empty() && !env("KN_TEST_PG").empty();
    }
    int stop() { return run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " -m fast -w stop"); }
    int start() {
        std::string dir = std::filesystem::path(data_).parent_path().string();
        return run(quote(bin_ + "/pg_ctl") + " -D " + quote(data_) + " -l " +
                   quote(dir + "/server.log") + " -w -t 30 -o " +
                   quote("-c listen_addresses=127.0.0.1 -p " + port_ + " -k " + dir +
                         " -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c "
                         "max_connections=300") +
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
    std::string bin_, data_, port_;
};

}  // namespace kestrane::database::testing
