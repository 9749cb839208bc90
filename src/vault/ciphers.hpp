// Cipher building blocks shared by the credential vault and the re-encryption helpers.
// Byte strings are held in std::string. Every function is safe to call from several threads.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrane::vault {

// A failure of the cipher itself (bad sizes, library errors).
class CipherError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Deciphered bytes whose PKCS#7 padding is not valid: the usual sign of a wrong key.
class PaddingError : public CipherError {
  public:
    using CipherError::CipherError;
};

// The key's bytes padded with NUL bytes to 16 bytes, or cut at 16.
std::string key16(std::string_view key);

// PKCS#7 padding to a multiple of 16 bytes (always at least one byte of padding).
std::string pkcs7_pad(std::string_view data);

// Removes PKCS#7 padding; throws PaddingError when the length is no positive multiple of 16
// or the padding bytes are not valid.
std::string pkcs7_unpad(std::string_view data);

// AES-128-CBC without padding; data must be a multiple of 16 bytes, key and iv 16 bytes each.
// Throws CipherError otherwise.
std::string aes128_cbc_encrypt(std::string_view data, std::string_view key, std::string_view iv);
std::string aes128_cbc_decrypt(std::string_view data, std::string_view key, std::string_view iv);

// RC4 keyed with all bytes of the key (encryption and decryption are the same operation).
// RC4 comes from OpenSSL's legacy provider, loaded into a library context of our own so the
// rest of the process keeps OpenSSL's default algorithm set. Throws CipherError for an empty
// key or when the legacy provider is missing.
std::string rc4(std::string_view data, std::string_view key);

}  // namespace kestrane::vault
