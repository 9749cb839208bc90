// The credential vault's deployment secrets: its default key and its fixed initialisation
// vector. They are never constants of the code and never appear in a log line.
#pragma once

#include <filesystem>
#include <string>

namespace kestrane::vault {

// Environment variables that hold the vault's secrets.
inline constexpr const char* kVaultDefaultKeyEnv = "_KN_VAULT_DEFAULT_KEY";  // text, UTF-8 bytes
inline constexpr const char* kVaultIvEnv = "_KN_VAULT_FIXED_IV";  // 32 hexadecimal digits (16 bytes)

struct VaultKeys {
    std::string default_key;  // key text; its bytes are NUL-padded or cut to 16 bytes
    std::string iv;           // exactly 16 raw bytes
};

// Reads both secrets from the environment variables above. Throws vault::SecretError naming
// the variable (never its value) when one is missing, or when the IV is not 32 hexadecimal
// digits.
VaultKeys vault_keys_from_environment();

// Like vault_keys_from_environment, but a variable that is not set is read from the key files
// "vault_default_key" and "vault_fixed_iv" in key_folder (owner-only), created with fresh random
// values on first use. For new installations that have no stored vault texts yet; an
// installation with stored passwords must set the values those passwords were written with.
VaultKeys vault_keys_from_environment(const std::filesystem::path& key_folder);

// The 16 bytes of a 32-digit hexadecimal text; throws vault::SecretError otherwise.
std::string iv_from_hex(const std::string& hex);

}  // namespace kestrane::vault
