// The OpenID Connect provider for tests (oidc_provider.py beside this file, on Debian's
// python3-cryptography) as a child process on loopback HTTPS under a test CA made at start.
// Its clients are "confidential" (secret kSecret) and "public"; tests script its answers and
// read its counts over its control endpoints.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

namespace kestrane::testing {

class TestOidcProvider {
  public:
    static constexpr const char* kClient = "confidential";
    static constexpr const char* kSecret = "s3cret-Of-the-client";
    static constexpr const char* kPublicClient = "public";

    // Starts the provider on a free port. Throws std::runtime_error when it does not come up.
    TestOidcProvider();
    ~TestOidcProvider();
    TestOidcProvider(const TestOidcProvider&) = delete;
    TestOidcProvider& operator=(const TestOidcProvider&) = delete;

    int port() const { return port_; }
    // "https://127.0.0.1:<port>", the issuer it names in its discovery document.
    std::string issuer() const;
    // The test CA's certificate, for the client's CA bundle.
    std::string ca_file() const { return dir_ + "/tls/ca.pem"; }

    // POSTs `body` to /control/<what> and returns the answer ("reset", "script", "mint",
    // "refresh_token"). Throws std::runtime_error when the provider does not answer 200.
    nlohmann::json control(const std::string& what, const nlohmann::json& body = {}) const;
    // The counts per endpoint ("discovery", "jwks", "token", "token:<grant>",
    // "issued:<grant>", "userinfo", "revoke", "authorize") and "client_credentials_scopes".
    nlohmann::json stats() const;
    // A token signed as the provider's key `kid` would sign it with `alg` (also "none" and
    // "HS256", the latter keyed with that key's public PEM).
    std::string mint(const nlohmann::json& claims, const std::string& kid = "rsa1",
                     const std::string& alg = "RS256", const nlohmann::json& header = {}) const;

  private:
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kestrane::testing
