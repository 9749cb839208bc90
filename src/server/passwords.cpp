#include "server/passwords.hpp"

#include "settings/secrets.hpp"

namespace kestrane::server {

std::optional<ServerPasswordSecrets> server_password_secrets() {
    const auto name = settings::secret_names::server_password_key;
    // The placeholder would encipher every recorder password under a key anyone can read.
    if (settings::secret_source(name) == "default") return std::nullopt;
    return ServerPasswordSecrets{settings::secret(name), vault::vault_keys()};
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
