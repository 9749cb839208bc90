#include "server/passwords.hpp"

#include "settings/secrets.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::server {

std::optional<ServerPasswordSecrets> server_password_secrets() {
    const auto name = settings::secret_names::server_password_key;
    // The placeholder would encipher every recorder password under a key anyone can read.
    if (settings::secret_source(name) == "default") return std::nullopt;
    // The IV recorder passwords were always written with: the deployment setting, not the
    // site's key file that the other vaults fall back to, so stored passwords still open.
    return ServerPasswordSecrets{settings::secret(name), vault::vault_keys_from_environment()};
}

std::optional<vault::CredentialsVault> server_password_vault() {
    auto secrets = server_password_secrets();
    if (!secrets) return std::nullopt;
    return vault::CredentialsVault(secrets->key, secrets->vault_keys, nullptr);
}

vault::CredentialsVault default_vault(std::shared_ptr<spdlog::logger> logger) {
    return vault::CredentialsVault(vault_keys(), std::move(logger));
}

}  // namespace kestrane::server
