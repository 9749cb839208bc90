#include "vault/credentials_vault.hpp"

#include <argon2.h>
#include <sodium.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <utility>

#include "rurivuzozoz/spake2plus.hpp"
#include "vault/base64.hpp"
#include "vault/ciphers.hpp"

namespace kestrane::vault {
namespace {

std::shared_ptr<spdlog::logger> or_default(std::shared_ptr<spdlog::logger> logger) {
    return logger ? std::move(logger) : spdlog::default_logger();
}

std::string checked_iv(const VaultKeys& keys) {
    if (keys.iv.size() != 16) throw std::invalid_argument("the vault IV must be 16 bytes");
    return keys.iv;
}

}  // namespace

std::string derive_password_key(std::string_view password, std::string_view salt) {
    std::string key(kArgon2KeySize, '\0');
    int rc =
        argon2i_hash_raw(kArgon2TimeCost, kArgon2MemoryKiB, kArgon2Parallelism, password.data(),
                         password.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) throw std::runtime_error(argon2_error_message(rc));
    return key;
}

CredentialsVault::CredentialsVault(const VaultKeys& keys, std::shared_ptr<spdlog::logger> logger)
    : CredentialsVault(keys.default_key, keys, std::move(logger)) {}

CredentialsVault::CredentialsVault(std::string_view key, const VaultKeys& keys,
                                   std::shared_ptr<spdlog::logger> logger)
    : key_(key16(key)), iv_(checked_iv(keys)), logger_(or_default(std::move(logger))) {}

std::string CredentialsVault::b64enc_from_clear(std::string_view clear) const {
    try {
        return b64encode(aes128_cbc_encrypt(pkcs7_pad(clear), key_, iv_));
    } catch (const PaddingError&) {
        logger_->error(
            "Password encryption failed, resetting the password may resolve the problem.");
    } catch (const std::exception&) {
        logger_->error("Password encryption failed.");
    }
    return {};
}

std::string CredentialsVault::clear_from_b64enc(std::string_view b64) const {
    return try_clear_from_b64enc(b64).value_or(std::string());
}

std::optional<std::string> CredentialsVault::try_clear_from_b64enc(std::string_view b64) const {
    if (b64.empty()) return std::string();
    try {
        std::string cipher = b64decode(b64);
        if (cipher.empty() || cipher.size() % 16 != 0) {
            throw CipherError("cipher text is not a whole number of blocks");
        }
        return pkcs7_unpad(aes128_cbc_decrypt(cipher, key_, iv_));
    } catch (const PaddingError&) {
        logger_->error(
            "Password decryption failed, resetting the password may resolve the problem.");
    } catch (const std::exception&) {
        logger_->error("Password decryption failed.");
    }
    return std::nullopt;
}

std::string CredentialsVault::clear_from_b64enc(std::nullopt_t) const {
    logger_->error("Password decryption failed.");
    return {};
}

std::string CredentialsVault::clear_from_b64enc(const std::optional<std::string>& b64) const {
    if (!b64) return clear_from_b64enc(std::nullopt);
    return clear_from_b64enc(std::string_view(*b64));
}

std::string CredentialsVault::generate_vault_items(std::string_view password) {
    if (password.empty()) return {};
    try {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
        std::string salt(kSaltSize, '\0');
        randombytes_buf(salt.data(), salt.size());
        std::string key = derive_password_key(password, salt);
        std::string verifier = rurivuzozoz::generate_verifier(key);
        sodium_memzero(key.data(), key.size());
        std::string password_part = b64enc_from_clear(password);
        std::string verifier_part = b64enc_from_clear(verifier);
        if (password_part.empty() || verifier_part.empty()) {
            throw std::runtime_error("encryption failed");
        }
        set_parts(std::move(password_part), b64encode(salt), std::move(verifier_part));
        return construct_vault();
    } catch (const std::exception&) {
        logger_->error("Failed to generate credentials");
    }
    return {};
}

void CredentialsVault::store_vault_formatted(std::optional<std::string_view> text) {
    std::string parts[3];
    if (text && !text->empty()) {
        std::string_view rest = *text;
        for (int i = 0; i < 3; ++i) {
            size_t pos = rest.find('$');
            parts[i] = std::string(rest.substr(0, pos));
            if (pos == std::string_view::npos) break;
            rest.remove_prefix(pos + 1);
        }
    }
    set_parts(std::move(parts[0]), std::move(parts[1]), std::move(parts[2]));
}

std::string CredentialsVault::construct_vault() const {
    return password_ + "$" + salt_ + "$" + verifier_;
}

std::string CredentialsVault::clear_password() const {
    return clear_from_b64enc(password_);
}

void CredentialsVault::set_clear_password(std::string_view password) {
    password_ = b64enc_from_clear(password);
}

std::string CredentialsVault::clear_salt() const {
    if (salt_.empty()) return {};
    try {
        return b64decode(salt_);
    } catch (const std::exception&) {
        logger_->error("Password decryption failed.");
    }
    return {};
}

std::string CredentialsVault::clear_verifier() const {
    return clear_from_b64enc(verifier_);
}

void CredentialsVault::set_parts(std::string password, std::string salt, std::string verifier) {
    password_ = std::move(password);
    salt_ = std::move(salt);
    verifier_ = std::move(verifier);
}

}  // namespace kestrane::vault
