#include "server/passwords.hpp"

#include <mutex>

#include "settings/secrets.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::server {

std::optional<ServerPasswordSecrets> server_password_secrets() {
    const auto name = settings::secret_names::server_password_key;
    // The placeholder would encipher every recorder password under a key anyone can read.
    if (settings::secret_source(name) == "default") return std::nullopt;
    return ServerPasswordSecrets{settings::secret(name), vault::vault_keys_from_environment()};
}

std::optional<vault::CredentialsVault> server_password_vault() {
    auto secrets = server_password_secrets();
    if (!secrets) return std::nullopt;
    return vault::CredentialsVault(secrets->key, secrets->vault_keys, nullptr);
}

namespace {
std::mutex g_keys_mutex;
std::optional<vault::VaultKeys> g_keys;
}  // namespace

void set_vault_keys(vault::VaultKeys keys) {
    std::lock_guard lk(g_keys_mutex);
    g_keys = std::move(keys);
}

vault::VaultKeys vault_keys() {
    {
        std::lock_guard lk(g_keys_mutex);
        if (g_keys) return *g_keys;
    }
    return vault::vault_keys_from_environment();
}

vault::CredentialsVault default_vault(std::shared_ptr<spdlog::logger> logger) {
    return vault::CredentialsVault(vault_keys(), std::move(logger));
}

}  // namespace kestrane::server
