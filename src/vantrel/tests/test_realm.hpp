// A throwaway Kerberos realm served by the MIT KDC for tests: its own configuration files in a
// temporary folder, a KDC on a free loopback port, principals, key tables, and GSS-API initial
// context tokens made by the MIT GSS-API library exactly as a client makes them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrane::vantrel::testing {

class TestRealm {
  public:
    static constexpr const char* kRealm = "KESTRANE.TEST";

    // Creates the realm database and starts the KDC. Throws std::runtime_error on failure.
    TestRealm();
    // Stops the KDC and removes the folder.
    ~TestRealm();
    TestRealm(const TestRealm&) = delete;
    TestRealm& operator=(const TestRealm&) = delete;

    const std::string& dir() const { return dir_; }

    // kadmin.local query; throws when it fails.
    void Admin(const std::string& query);
    void AddPrincipal(const std::string& name, const std::string& password,
                      const std::string& enctypes = "");
    // Exports the current keys of `principal` (without changing them) into `keytab`.
    void ExportKeys(const std::string& principal, const std::string& keytab);
    // Obtains a ticket-granting ticket for `user` into the test credential cache.
    void Login(const std::string& user, const std::string& password,
               const std::string& lifetime = "");
    // The GSS-API initial context token for `service` (a principal name without realm).
    std::vector<uint8_t> Token(const std::string& service);

  private:
    std::string dir_;
    pid_t kdc_pid_ = -1;
    int port_ = 0;
};

}  // namespace kestrane::vantrel::testing
