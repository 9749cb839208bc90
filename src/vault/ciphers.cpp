#include "vault/ciphers.hpp"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <memory>
#include <mutex>

namespace kestrane::vault {
namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

std::string run_cipher(const EVP_CIPHER* cipher, bool encrypt, std::string_view data,
                       std::string_view key, std::string_view iv, bool set_key_length) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw CipherError("cipher context could not be made");
    int enc = encrypt ? 1 : 0;
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, nullptr, nullptr, enc) != 1) {
        throw CipherError("cipher could not be initialised");
    }
    if (set_key_length &&
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1) {
        throw CipherError("cipher refused the key length");
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    if (EVP_CipherInit_ex(
            ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
            iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data()), enc) != 1) {
        throw CipherError("cipher refused the key");
    }
    std::string out(data.size() + 32, '\0');
    int n1 = 0;
    int n2 = 0;
    if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                         reinterpret_cast<const unsigned char*>(data.data()),
                         static_cast<int>(data.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) !=
            1) {
        throw CipherError("cipher operation failed");
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

void check_block_input(std::string_view data, std::string_view key, std::string_view iv) {
    if (key.size() != 16) throw CipherError("AES-128 needs a 16-byte key");
    if (iv.size() != 16) throw CipherError("AES-128-CBC needs a 16-byte initialisation vector");
    if (data.size() % 16 != 0) throw CipherError("data is not a multiple of the block size");
}

struct LegacyCipher {
    OSSL_LIB_CTX* libctx = nullptr;
    EVP_CIPHER* rc4 = nullptr;
};

const LegacyCipher& legacy() {
    static LegacyCipher lc;
    static std::once_flag once;
    std::call_once(once, [] {
        lc.libctx = OSSL_LIB_CTX_new();
        if (!lc.libctx) return;
        // Both providers stay loaded for the life of the process.
        if (!OSSL_PROVIDER_load(lc.libctx, "legacy") || !OSSL_PROVIDER_load(lc.libctx, "default")) {
            return;
        }
        lc.rc4 = EVP_CIPHER_fetch(lc.libctx, "RC4", nullptr);
    });
    return lc;
}

}  // namespace

std::string key16(std::string_view key) {
    std::string k(key.substr(0, 16));
    k.resize(16, '\0');
    return k;
}

std::string pkcs7_pad(std::string_view data) {
    size_t pad = 16 - data.size() % 16;
    std::string out(data);
    out.append(pad, static_cast<char>(pad));
    return out;
}

std::string pkcs7_unpad(std::string_view data) {
    if (data.empty() || data.size() % 16 != 0) throw PaddingError("Padding is incorrect.");
    unsigned pad = static_cast<unsigned char>(data.back());
    if (pad < 1 || pad > 16) throw PaddingError("Padding is incorrect.");
    for (size_t i = data.size() - pad; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) != pad) throw PaddingError("Padding is incorrect.");
    }
    return std::string(data.substr(0, data.size() - pad));
}

std::string aes128_cbc_encrypt(std::string_view data, std::string_view key, std::string_view iv) {
    check_block_input(data, key, iv);
    return run_cipher(EVP_aes_128_cbc(), true, data, key, iv, false);
}

std::string aes128_cbc_decrypt(std::string_view data, std::string_view key, std::string_view iv) {
    check_block_input(data, key, iv);
    return run_cipher(EVP_aes_128_cbc(), false, data, key, iv, false);
}

std::string rc4(std::string_view data, std::string_view key) {
    if (key.empty()) throw CipherError("RC4 needs a key of at least one byte");
    const LegacyCipher& lc = legacy();
    if (!lc.rc4) throw CipherError("RC4 is not available (OpenSSL legacy provider missing)");
    return run_cipher(lc.rc4, true, data, key, {}, true);
}

}  // namespace kestrane::vault
