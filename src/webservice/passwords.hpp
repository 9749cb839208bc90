// The two keys of a gateway's stored credentials and the vaults that encipher under them: the
// server password under PASSWORD_KEY (the deployment secret "server_password_key", the key of
// recorder passwords) and the administrator password under ADMIN_PASSWORD_KEY (the secret
// "admin_password_key"). Both are deployment secrets, never constants of the code, never logged.
//
// Safe across threads: each call reads the configured secrets afresh.
#pragma once

#include <stdexcept>
#include <string>

#include "vault/credentials_vault.hpp"

namespace kestrane::webservice {

// Raised when a gateway password is read or written and its key is not configured.
class WebserviceKeyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The configured key texts. Throws WebserviceKeyError when the deployment left the key at its
// built-in placeholder (which would encipher every gateway password under a published key), and
// settings::SecretError when a configured source is unusable.
std::string PASSWORD_KEY();
std::string ADMIN_PASSWORD_KEY();

// Vaults under those keys and the deployment's fixed IV, logging to the "webservice" logger.
// Throw as the key functions above.
vault::CredentialsVault password_vault();
vault::CredentialsVault admin_password_vault();

}  // namespace kestrane::webservice
