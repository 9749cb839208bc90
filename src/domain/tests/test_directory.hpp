// A throwaway directory served by Debian's slapd for tests: its own configuration, a small
// schema with the directory-style classes and attributes (user, group, objectCategory,
// sAMAccountName, userPrincipalName, servicePrincipalName, objectGUID, the update sequence
// numbers and the directory service object with its instance id), a test certificate
// authority with a server certificate for the address 127.0.0.1, an LDIF fixture loaded before
// start-up, and the server on free loopback ports for ldap and ldaps.
#pragma once

#include <sys/types.h>

#include <string>

namespace kestrane::domain::testing {

class TestDirectory {
  public:
    static constexpr const char* kSuffix = "dc=example,dc=test";
    static constexpr const char* kRootDn = "cn=admin,dc=example,dc=test";
    static constexpr const char* kRootPassword = "Root-Pass-1";

    // Loads `ldif` (entries below kSuffix; the suffix entry itself is added here) and starts
    // slapd; `root_dse` (LDIF attribute lines) adds attributes to the root DSE. Throws
    // std::runtime_error on failure.
    explicit TestDirectory(const std::string& ldif, const std::string& root_dse = "");
    ~TestDirectory();
    TestDirectory(const TestDirectory&) = delete;
    TestDirectory& operator=(const TestDirectory&) = delete;

    int ldap_port() const { return ldap_port_; }
    int ldaps_port() const { return ldaps_port_; }
    const std::string& dir() const { return dir_; }
    // The test authority's certificate, and that of an authority the server does not use.
    std::string ca_file() const { return dir_ + "/ca.pem"; }
    std::string other_ca_file() const { return dir_ + "/other-ca.pem"; }
    // Runs an ldap tool (ldapmodify, ldapsearch, ...) as the root DN against the plain port with
    // the given input; returns its output. Throws when it fails.
    std::string Tool(const std::string& tool, const std::string& args,
                     const std::string& input = "") const;

  private:
    std::string dir_;
    int ldap_port_ = 0;
    int ldaps_port_ = 0;
    pid_t pid_ = -1;
};

// Base64 of bytes, for LDIF "attr:: value" lines.
std::string ldif_base64(const std::string& bytes);

}  // namespace kestrane::domain::testing
