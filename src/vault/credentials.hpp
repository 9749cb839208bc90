// Recorder credentials against stored vault texts: a recorder that keeps secure passwords gives
// a credential record (hash, salt, verifier) instead of a clear password. Thread-safe.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "vault/vault_keys.hpp"

namespace kestrane::vault {

// A recorder's secure-password record; salt and verifier as hexadecimal text.
struct CredentialRecord {
    std::string hash;
    std::string salt;
    std::string verifier;
};

// Either a credential record or a clear password.
using RecorderCredential = std::variant<CredentialRecord, std::string>;

// The vault text for a recorder credential: for a record, an empty password part with the
// record's salt and verifier; for a clear password, its enciphered form with empty salt and
// verifier. Throws std::invalid_argument when the record's salt or verifier is not
// hexadecimal.
std::string provide_credential_vault(const RecorderCredential& credential, const VaultKeys& keys,
                                     std::shared_ptr<spdlog::logger> logger);

// For a record: the stored vault text's (verifier, salt) as lower-case hexadecimal texts. For
// a clear password: the vault text's clear password (in .first; .second empty).
std::pair<std::string, std::string> provide_clear_credentials(
    const RecorderCredential& credential, const std::optional<std::string>& vault_text,
    const VaultKeys& keys, std::shared_ptr<spdlog::logger> logger);

// For a record: whether its hash equals the verifier hash of the stored verifier and salt
// (hexadecimal, letter case ignored). For a clear password: whether it equals the stored clear
// password. An empty or missing vault text has an empty clear password.
bool do_credentials_match(const RecorderCredential& credential,
                          const std::optional<std::string>& vault_text, const VaultKeys& keys,
                          std::shared_ptr<spdlog::logger> logger);

}  // namespace kestrane::vault
