// Cryptographic primitives of the ticket validator: AES single blocks and CBC with ciphertext
// stealing, SHA-1 and HMAC-SHA1, PBKDF2-HMAC-SHA1, MD4 and HMAC-MD4, MD5 and HMAC-MD5, RC4.
//
// Every routine is a thin procedural wrapper over OpenSSL 3 EVP. MD4 and RC4 live in OpenSSL's
// legacy provider; the module loads it into a library context of its own (see CryptoContext)
// and never touches the process-wide OpenSSL configuration.
//
// Thread safety: all routines are reentrant. Their state is the caller's context record; the
// shared library context is created once and only read afterwards.
//
// Return convention of the integer-valued functions: 0 for success, -1 for failure (a key of
// an unsupported length, an unkeyed context, or an OpenSSL failure).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <openssl/types.h>

namespace kestrane::vantrel {

// The module's own OpenSSL library context with the default and the legacy providers loaded.
// Created on first use; throws std::runtime_error when a provider cannot be loaded.
OSSL_LIB_CTX* CryptoContext();

namespace detail {
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* c) const;
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const;
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* c) const;
};
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;
}  // namespace detail

// ---- AES (FIPS 197) ------------------------------------------------------------------------

// Keyed AES block cipher for one direction. `rn` is the number of rounds (10, 12 or 14) once a
// key was set, 0 before. The round keys themselves are held by OpenSSL inside `evp`.
struct aes_encrypt_ctx {
    detail::CipherCtxPtr evp;
    uint32_t rn = 0;
};
struct aes_decrypt_ctx {
    detail::CipherCtxPtr evp;
    uint32_t rn = 0;
};

int aes_encrypt_key128(const unsigned char* key, aes_encrypt_ctx& cx);
int aes_encrypt_key192(const unsigned char* key, aes_encrypt_ctx& cx);
int aes_encrypt_key256(const unsigned char* key, aes_encrypt_ctx& cx);
// key_len is 16, 24 or 32 bytes, or 128, 192 or 256 bits; any other value returns -1.
int aes_encrypt_key(const unsigned char* key, int key_len, aes_encrypt_ctx& cx);
int aes_decrypt_key128(const unsigned char* key, aes_decrypt_ctx& cx);
int aes_decrypt_key192(const unsigned char* key, aes_decrypt_ctx& cx);
int aes_decrypt_key256(const unsigned char* key, aes_decrypt_ctx& cx);
int aes_decrypt_key(const unsigned char* key, int key_len, aes_decrypt_ctx& cx);
// One 16-byte block; `in` and `out` may be the same buffer. -1 when the context holds no key.
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_encrypt_ctx& cx);
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_decrypt_ctx& cx);
// Kept for callers of the table-driven form: OpenSSL needs no table generation.
void gen_tabs();

// ---- SHA-1 (FIPS 180-4) and HMAC-SHA1 (RFC 2104) --------------------------------------------

struct sha1_ctx {
    detail::MdCtxPtr evp;
};
void sha1_begin(sha1_ctx& ctx);
void sha1_hash(const unsigned char* data, uint64_t len, sha1_ctx& ctx);
void sha1_end(unsigned char hval[20], sha1_ctx& ctx);
void sha1(unsigned char hval[20], const unsigned char* data, uint64_t len);

// HMAC-SHA1 state. `key` collects the key bytes given so far; `klen` counts them and becomes
// kHmacDataStarted once data has been added (further key bytes are then refused).
struct hmac_ctx {
    static constexpr uint64_t kHmacDataStarted = 0xFFFFFFFFu;
    std::string key;
    detail::MacCtxPtr mac;
    uint64_t klen = 0;
};
void hmac_sha_begin(hmac_ctx& ctx);
int hmac_sha_key(const unsigned char* key, uint64_t key_len, hmac_ctx& ctx);
void hmac_sha_data(const unsigned char* data, uint64_t data_len, hmac_ctx& ctx);
// Writes the first mac_len (at most 20) bytes of the MAC.
void hmac_sha_end(unsigned char* mac, uint64_t mac_len, hmac_ctx& ctx);
void hmac_sha(const unsigned char* key, uint64_t key_len, const unsigned char* data,
              uint64_t data_len, unsigned char* mac, uint64_t mac_len);

// PBKDF2 with HMAC-SHA1 (RFC 8018). An iteration count of 0 fills the key with zero bytes.
void derive_key(const unsigned char* pwd, uint32_t pwd_len, const unsigned char* salt,
                uint32_t salt_len, uint32_t iter, unsigned char* key, uint32_t key_len);

// ---- MD4 (RFC 1320) and HMAC-MD4 ---------------------------------------------------------------

struct md4_context {
    detail::MdCtxPtr evp;
    detail::MacCtxPtr mac;
};
void md4_starts(md4_context& ctx);
void md4_update(md4_context& ctx, const unsigned char* input, int ilen);
void md4_finish(md4_context& ctx, unsigned char output[16]);
void md4(const unsigned char* input, int ilen, unsigned char output[16]);
// 0 on success, 1 when the file cannot be opened, 2 on a read error.
int md4_file(const char* path, unsigned char output[16]);
void md4_hmac_starts(md4_context& ctx, const unsigned char* key, int keylen);
void md4_hmac_update(md4_context& ctx, const unsigned char* input, int ilen);
void md4_hmac_finish(md4_context& ctx, unsigned char output[16]);
void md4_hmac(const unsigned char* key, int keylen, const unsigned char* input, int ilen,
              unsigned char output[16]);

// ---- MD5 (RFC 1321) and HMAC-MD5 ---------------------------------------------------------------

struct md5_state_t {
    detail::MdCtxPtr evp;
};
void md5_init(md5_state_t& pms);
void md5_append(md5_state_t& pms, const unsigned char* data, int nbytes);
void md5_finish(md5_state_t& pms, unsigned char digest[16]);
void hmac_md5(unsigned char out[16], const unsigned char* in, uint32_t in_len,
              const unsigned char* key, uint32_t key_len);

// ---- RC4 -----------------------------------------------------------------------------------

// Keys RC4 afresh and XORs the key stream over `in` into `out` (may be the same buffer); the
// same call encrypts. Returns -1 for an empty key.
int arc4_decrypt(unsigned char* out, const unsigned char* in, uint32_t len,
                 const unsigned char* key, uint32_t key_len);

// ---- Kerberos helpers (RFC 3961, RFC 3962) ---------------------------------------------------

// n-fold of RFC 3961: `in_len` bytes folded to `out_len` bytes.
void nfold(const unsigned char* in, size_t in_len, unsigned char* out, size_t out_len);
// n-fold of a 40-bit constant to 128 bits.
void fold5to16(const unsigned char in[5], unsigned char out[16]);

// AES-CBC decryption with ciphertext stealing and a zero IV, as Kerberos uses it (the last two
// cipher blocks swapped, the last one possibly partial). keysize 16 selects AES-128, anything
// else AES-256 with a 32-byte key. `out` may equal `in`. size must be at least 16; smaller
// sizes return -1 and write nothing.
int aes_cts_decrypt(unsigned char* out, const unsigned char* in, uint32_t size,
                    const unsigned char* key, uint32_t keysize);

}  // namespace kestrane::vantrel
