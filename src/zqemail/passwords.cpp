#include "zqemail/passwords.hpp"

#include <mutex>
#include <optional>

#include "zqemail/models.hpp"

namespace kestrane::zqemail {

namespace {
std::mutex keys_mutex;
std::optional<vault::VaultKeys> configured_keys;
}  // namespace

void set_vault_keys(vault::VaultKeys keys) {
    std::lock_guard lk(keys_mutex);
    configured_keys = std::move(keys);
}

vault::VaultKeys vault_keys() {
    {
        std::lock_guard lk(keys_mutex);
        if (configured_keys) return *configured_keys;
    }
    return vault::vault_keys_from_environment();
}

vault::CredentialsVault email_vault() {
    const std::string key = email_key();
    return vault::CredentialsVault(key, vault_keys(), email_logger());
}

}  // namespace kestrane::zqemail
