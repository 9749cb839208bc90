#include "crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/provider.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <vector>

namespace kestrane::vantrel {

namespace detail {
void CipherCtxFree::operator()(EVP_CIPHER_CTX* c) const {
    EVP_CIPHER_CTX_free(c);
}
void MdCtxFree::operator()(EVP_MD_CTX* c) const {
    EVP_MD_CTX_free(c);
}
void MacCtxFree::operator()(EVP_MAC_CTX* c) const {
    EVP_MAC_CTX_free(c);
}
}  // namespace detail

namespace {

// The library context lives until the process ends: validators may run on any thread at any
// time, including during static destruction of other objects.
struct LibContext {
    OSSL_LIB_CTX* ctx = nullptr;
    std::string error;
};

LibContext& Context() {
    static LibContext lc = [] {
        LibContext c;
        c.ctx = OSSL_LIB_CTX_new();
        if (c.ctx == nullptr) {
            c.error = "cannot create an OpenSSL library context";
            return c;
        }
        if (OSSL_PROVIDER_load(c.ctx, "default") == nullptr) {
            c.error = "cannot load the OpenSSL default provider";
        } else if (OSSL_PROVIDER_load(c.ctx, "legacy") == nullptr) {
            c.error = "cannot load the OpenSSL legacy provider (needed for MD4 and RC4)";
        }
        return c;
    }();
    return lc;
}

struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
};
struct MdFree {
    void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};
struct MacFree {
    void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct KdfFree {
    void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* k) const { EVP_KDF_CTX_free(k); }
};

[[noreturn]] void Fail(const char* what) {
    throw std::runtime_error(std::string("OpenSSL: ") + what);
}

std::unique_ptr<EVP_CIPHER, CipherFree> FetchCipher(const char* name) {
    std::unique_ptr<EVP_CIPHER, CipherFree> c(EVP_CIPHER_fetch(CryptoContext(), name, nullptr));
    if (!c) Fail(name);
    return c;
}

std::unique_ptr<EVP_MD, MdFree> FetchMd(const char* name) {
    std::unique_ptr<EVP_MD, MdFree> m(EVP_MD_fetch(CryptoContext(), name, nullptr));
    if (!m) Fail(name);
    return m;
}

detail::MdCtxPtr NewDigest(const char* name) {
    auto md = FetchMd(name);
    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) != 1) Fail(name);
    return ctx;
}

void DigestUpdate(EVP_MD_CTX* ctx, const unsigned char* data, size_t len) {
    if (ctx == nullptr) Fail("digest used before it was started");
    if (len > 0 && EVP_DigestUpdate(ctx, data, len) != 1) Fail("digest update");
}

void DigestFinal(EVP_MD_CTX* ctx, unsigned char* out) {
    if (ctx == nullptr) Fail("digest used before it was started");
    if (EVP_DigestFinal_ex(ctx, out, nullptr) != 1) Fail("digest final");
}

void OneShotDigest(const char* name, const unsigned char* data, size_t len, unsigned char* out) {
    auto ctx = NewDigest(name);
    DigestUpdate(ctx.get(), data, len);
    DigestFinal(ctx.get(), out);
}

// An HMAC context keyed with `key` over the digest `digest`. OpenSSL replaces keys longer
// than the block size by their digest, as RFC 2104 asks.
detail::MacCtxPtr NewHmac(const char* digest, const unsigned char* key, size_t key_len) {
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(CryptoContext(), "HMAC", nullptr));
    if (!mac) Fail("HMAC");
    detail::MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) Fail("HMAC context");
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end()};
    // A zero-length key is legal for HMAC; OpenSSL wants a non-null pointer for it.
    static const unsigned char kEmpty = 0;
    if (EVP_MAC_init(ctx.get(), key_len ? key : &kEmpty, key_len, params) != 1) Fail("HMAC init");
    return ctx;
}

void MacUpdate(EVP_MAC_CTX* ctx, const unsigned char* data, size_t len) {
    if (ctx == nullptr) Fail("HMAC used before it was keyed");
    if (len > 0 && EVP_MAC_update(ctx, data, len) != 1) Fail("HMAC update");
}

size_t MacFinal(EVP_MAC_CTX* ctx, unsigned char* out, size_t out_size) {
    if (ctx == nullptr) Fail("HMAC used before it was keyed");
    size_t n = 0;
    if (EVP_MAC_final(ctx, out, &n, out_size) != 1) Fail("HMAC final");
    return n;
}

void OneShotHmac(const char* digest, const unsigned char* key, size_t key_len,
                 const unsigned char* data, size_t len, unsigned char* out, size_t out_size) {
    auto ctx = NewHmac(digest, key, key_len);
    MacUpdate(ctx.get(), data, len);
    MacFinal(ctx.get(), out, out_size);
}

template <typename Ctx>
int AesKey(const char* name, const unsigned char* key, uint32_t rounds, bool encrypt, Ctx& cx) {
    cx.rn = 0;
    auto cipher = FetchCipher(name);
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx ||
        EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
        return -1;
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    cx.evp = std::move(ctx);
    cx.rn = rounds;
    return 0;
}

template <typename Ctx>
int AesBlock(const unsigned char* in, unsigned char* out, const Ctx& cx) {
    if ((cx.rn != 10 && cx.rn != 12 && cx.rn != 14) || !cx.evp) return -1;
    unsigned char block[16];
    int n = 0;
    if (EVP_CipherUpdate(cx.evp.get(), block, &n, in, 16) != 1 || n != 16) return -1;
    std::memcpy(out, block, 16);
    return 0;
}

int NormaliseAesKeyLength(int key_len) {
    switch (key_len) {
        case 16:
        case 128:
            return 16;
        case 24:
        case 192:
            return 24;
        case 32:
        case 256:
            return 32;
        default:
            return -1;
    }
}

}  // namespace

OSSL_LIB_CTX* CryptoContext() {
    LibContext& lc = Context();
    if (!lc.error.empty()) throw std::runtime_error(lc.error);
    return lc.ctx;
}

// ---- AES -----------------------------------------------------------------------------------

int aes_encrypt_key128(const unsigned char* key, aes_encrypt_ctx& cx) {
    return AesKey("AES-128-ECB", key, 10, true, cx);
}
int aes_encrypt_key192(const unsigned char* key, aes_encrypt_ctx& cx) {
    return AesKey("AES-192-ECB", key, 12, true, cx);
}
int aes_encrypt_key256(const unsigned char* key, aes_encrypt_ctx& cx) {
    return AesKey("AES-256-ECB", key, 14, true, cx);
}
int aes_encrypt_key(const unsigned char* key, int key_len, aes_encrypt_ctx& cx) {
    switch (NormaliseAesKeyLength(key_len)) {
        case 16:
            return aes_encrypt_key128(key, cx);
        case 24:
            return aes_encrypt_key192(key, cx);
        case 32:
            return aes_encrypt_key256(key, cx);
        default:
            return -1;
    }
}
int aes_decrypt_key128(const unsigned char* key, aes_decrypt_ctx& cx) {
    return AesKey("AES-128-ECB", key, 10, false, cx);
}
int aes_decrypt_key192(const unsigned char* key, aes_decrypt_ctx& cx) {
    return AesKey("AES-192-ECB", key, 12, false, cx);
}
int aes_decrypt_key256(const unsigned char* key, aes_decrypt_ctx& cx) {
    return AesKey("AES-256-ECB", key, 14, false, cx);
}
int aes_decrypt_key(const unsigned char* key, int key_len, aes_decrypt_ctx& cx) {
    switch (NormaliseAesKeyLength(key_len)) {
        case 16:
            return aes_decrypt_key128(key, cx);
        case 24:
            return aes_decrypt_key192(key, cx);
        case 32:
            return aes_decrypt_key256(key, cx);
        default:
            return -1;
    }
}
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_encrypt_ctx& cx) {
    return AesBlock(in, out, cx);
}
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_decrypt_ctx& cx) {
    return AesBlock(in, out, cx);
}
void gen_tabs() {}

// ---- SHA-1 and HMAC-SHA1 ---------------------------------------------------------------------

void sha1_begin(sha1_ctx& ctx) {
    ctx.evp = NewDigest("SHA1");
}
void sha1_hash(const unsigned char* data, uint64_t len, sha1_ctx& ctx) {
    DigestUpdate(ctx.evp.get(), data, len);
}
void sha1_end(unsigned char hval[20], sha1_ctx& ctx) {
    DigestFinal(ctx.evp.get(), hval);
    ctx.evp.reset();
}
void sha1(unsigned char hval[20], const unsigned char* data, uint64_t len) {
    OneShotDigest("SHA1", data, len, hval);
}

void hmac_sha_begin(hmac_ctx& ctx) {
    ctx.key.clear();
    ctx.mac.reset();
    ctx.klen = 0;
}

int hmac_sha_key(const unsigned char* key, uint64_t key_len, hmac_ctx& ctx) {
    if (ctx.klen == hmac_ctx::kHmacDataStarted) return -1;
    ctx.key.append(reinterpret_cast<const char*>(key), key_len);
    ctx.klen += key_len;
    return 0;
}

void hmac_sha_data(const unsigned char* data, uint64_t data_len, hmac_ctx& ctx) {
    if (ctx.klen != hmac_ctx::kHmacDataStarted) {
        ctx.mac =
            NewHmac("SHA1", reinterpret_cast<const unsigned char*>(ctx.key.data()), ctx.key.size());
        OPENSSL_cleanse(ctx.key.data(), ctx.key.size());
        ctx.key.clear();
        ctx.klen = hmac_ctx::kHmacDataStarted;
    }
    MacUpdate(ctx.mac.get(), data, data_len);
}

void hmac_sha_end(unsigned char* mac, uint64_t mac_len, hmac_ctx& ctx) {
    if (ctx.klen != hmac_ctx::kHmacDataStarted) hmac_sha_data(nullptr, 0, ctx);
    unsigned char full[20];
    MacFinal(ctx.mac.get(), full, sizeof full);
    std::memcpy(mac, full, std::min<uint64_t>(mac_len, 20));
    ctx.mac.reset();
}

void hmac_sha(const unsigned char* key, uint64_t key_len, const unsigned char* data,
              uint64_t data_len, unsigned char* mac, uint64_t mac_len) {
    hmac_ctx ctx;
    hmac_sha_begin(ctx);
    hmac_sha_key(key, key_len, ctx);
    hmac_sha_data(data, data_len, ctx);
    hmac_sha_end(mac, mac_len, ctx);
}

void derive_key(const unsigned char* pwd, uint32_t pwd_len, const unsigned char* salt,
                uint32_t salt_len, uint32_t iter, unsigned char* key, uint32_t key_len) {
    if (key_len == 0) return;
    if (iter == 0) {
        std::memset(key, 0, key_len);
        return;
    }
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(CryptoContext(), "PBKDF2", nullptr));
    if (!kdf) Fail("PBKDF2");
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) Fail("PBKDF2 context");
    static unsigned char kEmpty = 0;
    int no_checks = 1;  // Kerberos salts and test iteration counts are below the SP 800-132 floor
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_PASSWORD, pwd_len ? const_cast<unsigned char*>(pwd) : &kEmpty, pwd_len),
        OSSL_PARAM_construct_octet_string(
            OSSL_KDF_PARAM_SALT, salt_len ? const_cast<unsigned char*>(salt) : &kEmpty, salt_len),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_ITER, &iter),
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &no_checks),
        OSSL_PARAM_construct_end()};
    if (EVP_KDF_derive(ctx.get(), key, key_len, params) != 1) Fail("PBKDF2 derive");
}

// ---- MD4 and HMAC-MD4 --------------------------------------------------------------------------

void md4_starts(md4_context& ctx) {
    ctx.mac.reset();
    ctx.evp = NewDigest("MD4");
}
void md4_update(md4_context& ctx, const unsigned char* input, int ilen) {
    if (ilen > 0) DigestUpdate(ctx.evp.get(), input, static_cast<size_t>(ilen));
}
void md4_finish(md4_context& ctx, unsigned char output[16]) {
    DigestFinal(ctx.evp.get(), output);
    ctx.evp.reset();
}
void md4(const unsigned char* input, int ilen, unsigned char output[16]) {
    OneShotDigest("MD4", input, ilen > 0 ? static_cast<size_t>(ilen) : 0, output);
}

int md4_file(const char* path, unsigned char output[16]) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path, "rb"), &std::fclose);
    if (!f) return 1;
    md4_context ctx;
    md4_starts(ctx);
    unsigned char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
        md4_update(ctx, buf, static_cast<int>(n));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    if (std::ferror(f.get())) {
        ctx.evp.reset();
        return 2;
    }
    md4_finish(ctx, output);
    return 0;
}

void md4_hmac_starts(md4_context& ctx, const unsigned char* key, int keylen) {
    ctx.evp.reset();
    ctx.mac = NewHmac("MD4", key, keylen > 0 ? static_cast<size_t>(keylen) : 0);
}
void md4_hmac_update(md4_context& ctx, const unsigned char* input, int ilen) {
    if (ilen > 0) MacUpdate(ctx.mac.get(), input, static_cast<size_t>(ilen));
}
void md4_hmac_finish(md4_context& ctx, unsigned char output[16]) {
    MacFinal(ctx.mac.get(), output, 16);
    ctx.mac.reset();
}
void md4_hmac(const unsigned char* key, int keylen, const unsigned char* input, int ilen,
              unsigned char output[16]) {
    OneShotHmac("MD4", key, keylen > 0 ? static_cast<size_t>(keylen) : 0, input,
                ilen > 0 ? static_cast<size_t>(ilen) : 0, output, 16);
}

// ---- MD5 and HMAC-MD5 --------------------------------------------------------------------------

void md5_init(md5_state_t& pms) {
    pms.evp = NewDigest("MD5");
}
void md5_append(md5_state_t& pms, const unsigned char* data, int nbytes) {
    if (nbytes > 0) DigestUpdate(pms.evp.get(), data, static_cast<size_t>(nbytes));
}
void md5_finish(md5_state_t& pms, unsigned char digest[16]) {
    DigestFinal(pms.evp.get(), digest);
    pms.evp.reset();
}
void hmac_md5(unsigned char out[16], const unsigned char* in, uint32_t in_len,
              const unsigned char* key, uint32_t key_len) {
    OneShotHmac("MD5", key, key_len, in, in_len, out, 16);
}

// ---- RC4 -------------------------------------------------------------------------------------

int arc4_decrypt(unsigned char* out, const unsigned char* in, uint32_t len,
                 const unsigned char* key, uint32_t key_len) {
    if (key_len == 0 || len > 0x7FFFFFFFu) return -1;
    if (len == 0) return 0;
    auto cipher = FetchCipher("RC4");
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return -1;
    size_t klen = key_len;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_CIPHER_PARAM_KEYLEN, &klen),
                           OSSL_PARAM_construct_end()};
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, 1, params) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, key, nullptr, 1, nullptr) != 1) {
        return -1;
    }
    int n = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(len)) != 1 ||
        static_cast<uint32_t>(n) != len) {
        return -1;
    }
    return 0;
}

// ---- Kerberos helpers --------------------------------------------------------------------------

void nfold(const unsigned char* in, size_t in_len, unsigned char* out, size_t out_len) {
    if (in_len == 0 || out_len == 0) return;
    const size_t in_bits = in_len * 8;
    const size_t total_bytes = std::lcm(in_len, out_len);
    const size_t copies = total_bytes / in_len;
    // The input repeated, copy k rotated right by 13 * k bits.
    std::vector<unsigned char> stream(total_bytes, 0);
    for (size_t k = 0; k < copies; ++k) {
        const size_t rot = (13 * k) % in_bits;
        for (size_t j = 0; j < in_bits; ++j) {
            const size_t src = (j + in_bits - rot) % in_bits;
            if ((in[src / 8] >> (7 - src % 8)) & 1) {
                const size_t dst = k * in_bits + j;
                stream[dst / 8] |= static_cast<unsigned char>(0x80 >> (dst % 8));
            }
        }
    }
    // Sum the out_len-byte pieces as big-endian numbers with end-around carry.
    std::vector<unsigned> acc(out_len, 0);
    for (size_t piece = 0; piece < total_bytes / out_len; ++piece) {
        for (size_t i = 0; i < out_len; ++i) acc[i] += stream[piece * out_len + i];
    }
    bool carry = true;
    while (carry) {
        carry = false;
        unsigned c = 0;
        for (size_t i = out_len; i-- > 0;) {
            acc[i] += c;
            c = acc[i] >> 8;
            acc[i] &= 0xFF;
        }
        if (c) {
            carry = true;
            acc[out_len - 1] += c;
        }
    }
    for (size_t i = 0; i < out_len; ++i) out[i] = static_cast<unsigned char>(acc[i]);
}

void fold5to16(const unsigned char in[5], unsigned char out[16]) {
    nfold(in, 5, out, 16);
}

int aes_cts_decrypt(unsigned char* out, const unsigned char* in, uint32_t size,
                    const unsigned char* key, uint32_t keysize) {
    if (size < 16 || size > 0x7FFFFFFFu) return -1;
    const unsigned char zero_iv[16] = {};
    detail::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return -1;
    int n = 0;
    if (size == 16) {
        // One block: plain CBC with a zero IV, which is a single block decryption.
        auto cipher = FetchCipher(keysize == 16 ? "AES-128-CBC" : "AES-256-CBC");
        if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, zero_iv, 0, nullptr) != 1) return -1;
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    } else {
        auto cipher = FetchCipher(keysize == 16 ? "AES-128-CBC-CTS" : "AES-256-CBC-CTS");
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_CIPHER_PARAM_CTS_MODE,
                                                                const_cast<char*>("CS3"), 0),
                               OSSL_PARAM_construct_end()};
        if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), key, zero_iv, 0, params) != 1) return -1;
    }
    if (EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) != 1 ||
        static_cast<uint32_t>(n) != size) {
        return -1;
    }
    return 0;
}

}  // namespace kestrane::vantrel
