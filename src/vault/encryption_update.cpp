#include "vault/encryption_update.hpp"

#include <stdexcept>

#include "vault/base64.hpp"
#include "vault/ciphers.hpp"

namespace kestrane::vault {

EncryptionUpdate::EncryptionUpdate(const VaultKeys& keys) : iv_(keys.iv) {
    if (iv_.size() != 16) throw std::invalid_argument("the vault IV must be 16 bytes");
}

std::string EncryptionUpdate::decrypt_arc4_password(std::string_view stored,
                                                    std::string_view key) const {
    return rc4(b64decode(stored), key);
}

std::string EncryptionUpdate::encrypt_arc4_password(std::string_view value,
                                                    std::string_view key) const {
    return b64encode(rc4(value, key));
}

std::string EncryptionUpdate::decrypt_aes_password(std::string_view stored,
                                                   std::string_view key) const {
    std::string cipher = b64decode(stored);
    if (cipher.size() % 16 != 0) cipher.resize((cipher.size() / 16 + 1) * 16, '\0');
    return pkcs7_unpad(aes128_cbc_decrypt(cipher, key16(key), iv_));
}

std::string EncryptionUpdate::encrypt_aes_password(std::string_view value,
                                                   std::string_view key) const {
    return b64encode(aes128_cbc_encrypt(pkcs7_pad(value), key16(key), iv_));
}

}  // namespace kestrane::vault
