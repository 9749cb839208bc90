// The credential vault: passwords kept as AES-128-CBC cipher text, and the vault text that holds
// a password, its Argon2i salt and its SPAKE2+ verifier as "password$salt$verifier".
//
// A CredentialsVault is cheap to make. Its const operations may be called from several threads
// at once; the part setters (store_vault_formatted, generate_vault_items, set_clear_password)
// need the caller to serialise access. Failures are logged and answered with empty results, as
// the callers expect; no operation throws for bad stored data.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "vault/vault_keys.hpp"

namespace kestrane::vault {

// Argon2i parameters of the password key that the verifier is made from.
inline constexpr unsigned kArgon2TimeCost = 2;
inline constexpr unsigned kArgon2MemoryKiB = 16384;
inline constexpr unsigned kArgon2Parallelism = 4;
inline constexpr std::size_t kArgon2KeySize = 64;
inline constexpr std::size_t kSaltSize = 32;

// The 64-byte Argon2i key of the password's UTF-8 bytes and the salt. Throws std::runtime_error
// when Argon2 fails.
std::string derive_password_key(std::string_view password, std::string_view salt);

class CredentialsVault {
  public:
    // A vault under the deployment's default key. A null logger means spdlog's default logger.
    CredentialsVault(const VaultKeys& keys, std::shared_ptr<spdlog::logger> logger);
    // A vault under its own key text (its bytes NUL-padded or cut to 16 bytes) and the
    // deployment's fixed IV.
    CredentialsVault(std::string_view key, const VaultKeys& keys,
                     std::shared_ptr<spdlog::logger> logger);

    // Base64 text of AES-128-CBC over the PKCS#7-padded bytes; empty text gives one block
    // (24 Base64 characters). On failure logs "Password encryption failed." (or the padding
    // variant) and returns empty text.
    std::string b64enc_from_clear(std::string_view clear) const;

    // The deciphered bytes; empty text gives empty bytes. On failure (invalid Base64, a wrong
    // length, a missing value) logs "Password decryption failed."; for invalid padding (the
    // usual sign of a wrong key) logs "Password decryption failed, resetting the password may
    // resolve the problem."; returns empty bytes in both cases.
    std::string clear_from_b64enc(std::string_view b64) const;
    std::string clear_from_b64enc(const std::string& b64) const {
        return clear_from_b64enc(std::string_view(b64));
    }
    std::string clear_from_b64enc(const char* b64) const {
        return clear_from_b64enc(std::string_view(b64));
    }
    std::string clear_from_b64enc(std::nullopt_t) const;
    // Like clear_from_b64enc, but a text that cannot be deciphered gives nothing (after the
    // same log line), so that callers can tell it from an empty password.
    std::optional<std::string> try_clear_from_b64enc(std::string_view b64) const;
    std::string clear_from_b64enc(const std::optional<std::string>& b64) const;

    // Makes the vault text of a password with a fresh 32-byte salt and the SPAKE2+ verifier of
    // its Argon2i key, stores the three parts in this vault and returns the text. An empty
    // password gives empty text; a failure logs "Failed to generate credentials" and gives
    // empty text. The parts are left unchanged in both cases.
    std::string generate_vault_items(std::string_view password);

    // Splits a vault text at "$" into the password, salt and verifier parts; missing parts are
    // empty, and an empty or missing text gives three empty parts.
    void store_vault_formatted(std::optional<std::string_view> text);

    // The three parts joined by "$".
    std::string construct_vault() const;

    // The deciphered password part (empty when the part is empty or does not decipher).
    std::string clear_password() const;
    // Enciphers the text into the password part; salt and verifier are kept.
    void set_clear_password(std::string_view password);
    // The decoded salt bytes (empty when the part is empty or not Base64).
    std::string clear_salt() const;
    // The deciphered verifier bytes.
    std::string clear_verifier() const;

    const std::string& password_part() const { return password_; }
    const std::string& salt_part() const { return salt_; }
    const std::string& verifier_part() const { return verifier_; }
    void set_parts(std::string password, std::string salt, std::string verifier);

  private:
    std::string key_;  // 16 bytes
    std::string iv_;   // 16 bytes
    std::shared_ptr<spdlog::logger> logger_;
    std::string password_;
    std::string salt_;
    std::string verifier_;
};

}  // namespace kestrane::vault
