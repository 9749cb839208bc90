#include "vault/vault_keys.hpp"

#include <mutex>
#include <optional>

#include "settings/secrets.hpp"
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
    namespace names = settings::secret_names;
    return {settings::secret(names::vault_default_key), settings::secret(names::vault_iv)};
}

VaultKeys vault_keys_from_environment(const std::filesystem::path& key_folder) {
    namespace names = settings::secret_names;
    auto configured = [](std::string_view name) {
        return settings::secret_source(name) != "default";
    };
    // A new key file holds 16 random bytes as "hex:" text, the whole 128 bits of the key; a key
    // file written before that holds 16 hexadecimal characters used as the key text itself.
    std::string key = configured(names::vault_default_key)
                          ? settings::secret(names::vault_default_key)
                          : read_or_create_secret("", key_folder / "vault_default_key", 16, true);
    if (key.rfind("hex:", 0) == 0) key = iv_from_hex(key.substr(4));
    std::string iv =
        configured(names::vault_iv)
            ? settings::secret(names::vault_iv)
            : iv_from_hex(read_or_create_secret("", key_folder / "vault_fixed_iv", 16));
    return {key, iv};
}

namespace {
std::mutex g_installation_keys_mutex;
std::optional<VaultKeys> g_installation_keys;
}  // namespace

void set_vault_keys(VaultKeys keys) {
    std::lock_guard lk(g_installation_keys_mutex);
    g_installation_keys = std::move(keys);
}

VaultKeys vault_keys() {
    {
        std::lock_guard lk(g_installation_keys_mutex);
        if (g_installation_keys) return *g_installation_keys;
    }
    return vault_keys_from_environment();
}

}  // namespace kestrane::vault
