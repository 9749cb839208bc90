#include "vault/credentials.hpp"

#include <sodium.h>

#include <algorithm>
#include <stdexcept>

#include "rurivuzozoz/spake2plus.hpp"
#include "vault/base64.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::vault {
namespace {

std::string from_hex(const std::string& hex) {
    std::string out(hex.size() / 2 + 1, '\0');
    size_t len = 0;
    if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                       hex.size(), nullptr, &len, nullptr) != 0 ||
        len * 2 != hex.size()) {
        throw std::invalid_argument("credential record field is not hexadecimal");
    }
    out.resize(len);
    return out;
}

std::string to_hex(const std::string& bytes) {
    std::string hex(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    hex.pop_back();
    return hex;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

CredentialsVault stored_vault(const std::optional<std::string>& vault_text, const VaultKeys& keys,
                              std::shared_ptr<spdlog::logger> logger) {
    CredentialsVault vault(keys, std::move(logger));
    if (vault_text) {
        vault.store_vault_formatted(std::string_view(*vault_text));
    } else {
        vault.store_vault_formatted(std::nullopt);
    }
    return vault;
}

}  // namespace

std::string provide_credential_vault(const RecorderCredential& credential, const VaultKeys& keys,
                                     std::shared_ptr<spdlog::logger> logger) {
    CredentialsVault vault(keys, std::move(logger));
    if (const auto* record = std::get_if<CredentialRecord>(&credential)) {
        std::string verifier = vault.b64enc_from_clear(from_hex(record->verifier));
        vault.set_parts("", b64encode(from_hex(record->salt)), verifier);
    } else {
        vault.set_parts(vault.b64enc_from_clear(std::get<std::string>(credential)), "", "");
    }
    return vault.construct_vault();
}

std::pair<std::string, std::string> provide_clear_credentials(
    const RecorderCredential& credential, const std::optional<std::string>& vault_text,
    const VaultKeys& keys, std::shared_ptr<spdlog::logger> logger) {
    CredentialsVault vault = stored_vault(vault_text, keys, std::move(logger));
    if (std::holds_alternative<CredentialRecord>(credential)) {
        return {to_hex(vault.clear_verifier()), to_hex(vault.clear_salt())};
    }
    return {vault.clear_password(), {}};
}

bool do_credentials_match(const RecorderCredential& credential,
                          const std::optional<std::string>& vault_text, const VaultKeys& keys,
                          std::shared_ptr<spdlog::logger> logger) {
    CredentialsVault vault = stored_vault(vault_text, keys, std::move(logger));
    if (const auto* record = std::get_if<CredentialRecord>(&credential)) {
        std::string verifier = vault.clear_verifier();
        std::string salt = vault.clear_salt();
        if (verifier.empty() || salt.empty()) return false;
        return lower(record->hash) == rurivuzozoz::verifier_hash(verifier, salt);
    }
    return std::get<std::string>(credential) == vault.clear_password();
}

}  // namespace kestrane::vault
