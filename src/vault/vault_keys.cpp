#include "vault/vault_keys.hpp"

#include "vault/local_secret.hpp"

namespace kestrane::vault {

std::string iv_from_hex(const std::string& hex) {
    if (hex.size() != 32) throw SecretError("the vault IV must be 32 hexadecimal digits");
    std::string out;
    for (size_t i = 0; i < 32; i += 2) {
        int v = 0;
        for (size_t k = i; k < i + 2; ++k) {
            char c = hex[k];
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) throw SecretError("the vault IV must be 32 hexadecimal digits");
            v = v * 16 + d;
        }
        out.push_back(static_cast<char>(v));
    }
    return out;
}

VaultKeys vault_keys_from_environment() {
    auto key = read_secret(kVaultDefaultKeyEnv, {});
    if (!key) throw SecretError(std::string(kVaultDefaultKeyEnv) + " is not set");
    auto iv = read_secret(kVaultIvEnv, {});
    if (!iv) throw SecretError(std::string(kVaultIvEnv) + " is not set");
    return {*key, iv_from_hex(*iv)};
}

VaultKeys vault_keys_from_environment(const std::filesystem::path& key_folder) {
    // 8 random bytes give a 16-character key text, the vault's key size.
    std::string key =
        read_or_create_secret(kVaultDefaultKeyEnv, key_folder / "vault_default_key", 8);
    std::string iv = read_or_create_secret(kVaultIvEnv, key_folder / "vault_fixed_iv", 16);
    return {key, iv_from_hex(iv)};
}

}  // namespace kestrane::vault
