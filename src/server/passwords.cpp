#include "server/passwords.hpp"

#include "settings/secrets.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::server {

std::optional<vault::CredentialsVault> server_password_vault() {
    const auto name = settings::secret_names::server_password_key;
    // The placeholder would encipher every recorder password under a key anyone can read.
    if (settings::secret_source(name) == "default") return std::nullopt;
    return vault::CredentialsVault(settings::secret(name), vault::vault_keys_from_environment(),
                                   nullptr);
}

}  // namespace kestrane::server
