// The server password key (PASSWORD_KEY) and the credential vault that enciphers recorder
// passwords under it. The key is a deployment secret ("server_password_key", see
// settings/secrets.hpp); it is never a constant of the code and never logged.
#pragma once

#include <optional>

#include "vault/credentials_vault.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::server {

inline constexpr const char* NO_SERVER_PASSWORD_KEY_TEXT =
    "No server password key is configured: set the deployment secret server_password_key "
    "(the key the stored recorder passwords were written with).";

// The configured server password key with the vault keys (their fixed IV) that recorder
// passwords are enciphered under, or nothing when the deployment configured no key (the
// built-in placeholder does not count). Raises settings::SecretError when a configured source
// is unusable.
struct ServerPasswordSecrets {
    std::string key;
    vault::VaultKeys vault_keys;
};
std::optional<ServerPasswordSecrets> server_password_secrets();

// The vault under the configured server password key, or nothing as above.
std::optional<vault::CredentialsVault> server_password_vault();

// The installation's vault keys (default key and fixed IV) that recorder passwords and the
// reviewer passwords of scheduled enhanced authentication are enciphered with.
using vault::vault_keys;
// The vault under the default key, logging to `logger` (null: the default logger).
vault::CredentialsVault default_vault(std::shared_ptr<spdlog::logger> logger = nullptr);

}  // namespace kestrane::server
