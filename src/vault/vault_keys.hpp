// The credential vault's deployment secrets: its default key and its fixed initialisation
// vector. They are never constants of the code and never appear in a log line.
#pragma once

#include <filesystem>
#include <string>

namespace kestrane::vault {

struct VaultKeys {
    std::string default_key;  // key text; its bytes are NUL-padded or cut to 16 bytes
    std::string iv;           // exactly 16 raw bytes
};

// Both secrets as the deployment-secret settings hold them ("vault_default_key" and "vault_iv":
// environment variable, owner-only key file or the installation default). Throws
// settings::SecretError naming the secret (never its value) when a source is unusable.
VaultKeys vault_keys_from_environment();

// Like vault_keys_from_environment, but a secret that is configured nowhere is read from the key
// files "vault_default_key" and "vault_fixed_iv" in key_folder (owner-only), created with fresh
// random values on first use, instead of the installation default. For new installations that
// have no stored vault texts yet; an installation with stored passwords must configure the
// values those passwords were written with.
VaultKeys vault_keys_from_environment(const std::filesystem::path& key_folder);

// The installation's vault keys, the one source of the default key and the fixed IV that every
// module's vault (recorder, e-mail server and directory passwords, sealed settings) is built
// with. Start-up sets the keys it read for the site (set_vault_keys); until then, and in a
// process that sets none, vault_keys() reads vault_keys_from_environment() on every call. Both
// are safe across threads; vault_keys() throws as vault_keys_from_environment does.
void set_vault_keys(VaultKeys keys);
VaultKeys vault_keys();

// The 16 bytes of a 32-digit hexadecimal text; throws vault::SecretError otherwise.
std::string iv_from_hex(const std::string& hex);

}  // namespace kestrane::vault
