// Re-encryption helpers for data migrations that move stored passwords between the older RC4
// form and the vault's AES form. Stateless apart from the vault's fixed IV; safe to use from
// several threads.
#pragma once

#include <string>
#include <string_view>

#include "vault/vault_keys.hpp"

namespace kestrane::vault {

class EncryptionUpdate {
  public:
    explicit EncryptionUpdate(const VaultKeys& keys);

    // RC4 under all bytes of the key over the Base64-decoded text; returns the clear bytes.
    // Throws Base64Error for invalid Base64 and CipherError for an empty key.
    std::string decrypt_arc4_password(std::string_view stored, std::string_view key) const;

    // Base64 text of RC4 under all bytes of the key over the value.
    std::string encrypt_arc4_password(std::string_view value, std::string_view key) const;

    // Base64-decodes, appends zero bytes up to a multiple of 16 when needed, deciphers with
    // AES-128-CBC under the key NUL-padded or cut to 16 bytes and the vault's fixed IV and
    // removes the PKCS#7 padding. Throws Base64Error or PaddingError.
    std::string decrypt_aes_password(std::string_view stored, std::string_view key) const;

    // The vault form of the bytes under the key: PKCS#7, AES-128-CBC, fixed IV, Base64.
    std::string encrypt_aes_password(std::string_view value, std::string_view key) const;

  private:
    std::string iv_;
};

}  // namespace kestrane::vault
