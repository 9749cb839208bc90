#include "rurivuzozoz/spake2plus.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>
#include <sodium.h>

#include <cstdint>
#include <mutex>
#include <utility>

namespace kestrane::rurivuzozoz {
namespace {

// The edwards25519 points M and N of RFC 9382 / RFC 9383 (compressed encodings).
constexpr char kMHex[] = "d048032c6ea0b6d697ddc2e86bda85a33adac920f1bf18e1b0c6d166a5cecdaf";
constexpr char kNHex[] = "d3bfb518f44f3430f29d0c92af503865a1ed3281dc69b35dd868ba85f886c4ab";

using Point = std::array<unsigned char, kPointSize>;
using Scalar = std::array<unsigned char, kScalarSize>;

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw Spake2PlusError("libsodium could not be initialised");
    });
}

Point from_hex(const char* hex) {
    Point p{};
    size_t len = 0;
    if (sodium_hex2bin(p.data(), p.size(), hex, 64, nullptr, &len, nullptr) != 0 ||
        len != p.size()) {
        throw Spake2PlusError("bad built-in point");
    }
    return p;
}

const Point& point_m() {
    static const Point m = from_hex(kMHex);
    return m;
}
const Point& point_n() {
    static const Point n = from_hex(kNHex);
    return n;
}

std::string to_string(const unsigned char* p, size_t n) {
    return std::string(reinterpret_cast<const char*>(p), n);
}
const unsigned char* bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

Scalar reduce32(const unsigned char* half) {
    unsigned char wide[64] = {0};
    std::copy(half, half + 32, wide);
    Scalar s{};
    crypto_core_ed25519_scalar_reduce(s.data(), wide);
    sodium_memzero(wide, sizeof wide);
    return s;
}

Point to_point(std::string_view s, const char* what) {
    if (s.size() != kPointSize) throw Spake2PlusError(std::string(what) + " has the wrong size");
    Point p{};
    std::copy(bytes(s), bytes(s) + kPointSize, p.data());
    if (crypto_core_ed25519_is_valid_point(p.data()) != 1) {
        throw Spake2PlusError(std::string(what) + " is not a valid group element");
    }
    return p;
}

// n·P for a point of the prime-order subgroup; fails on an identity result.
Point mul(const unsigned char* scalar, const Point& p) {
    Point q{};
    if (crypto_scalarmult_ed25519_noclamp(q.data(), scalar, p.data()) != 0) {
        throw Spake2PlusError("scalar multiplication gave the identity");
    }
    return q;
}

Point mul_base(const unsigned char* scalar) {
    Point q{};
    if (crypto_scalarmult_ed25519_base_noclamp(q.data(), scalar) != 0) {
        throw Spake2PlusError("scalar multiplication gave the identity");
    }
    return q;
}

Point add(const Point& a, const Point& b) {
    Point r{};
    if (crypto_core_ed25519_add(r.data(), a.data(), b.data()) != 0) {
        throw Spake2PlusError("point addition failed");
    }
    return r;
}

Point sub(const Point& a, const Point& b) {
    Point r{};
    if (crypto_core_ed25519_sub(r.data(), a.data(), b.data()) != 0) {
        throw Spake2PlusError("point subtraction failed");
    }
    return r;
}

// h·s with the cofactor h = 8, as a scalar modulo the group order.
Scalar times_cofactor(const unsigned char* s) {
    Scalar h{};
    h[0] = 8;
    Scalar r{};
    crypto_core_ed25519_scalar_mul(r.data(), h.data(), s);
    return r;
}

void append_with_length(std::string& tt, std::string_view part) {
    std::uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) tt.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    tt.append(part);
}

std::string sha256(std::string_view data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(bytes(data), data.size(), out);
    return to_string(out, sizeof out);
}

std::string hkdf(std::string_view ikm, std::string_view info, size_t length) {
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (!kdf) throw Spake2PlusError("HKDF is not available");
    EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
    EVP_KDF_free(kdf);
    if (!ctx) throw Spake2PlusError("HKDF context could not be made");
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_KEY, const_cast<char*>(ikm.data()), ikm.size()),
                           OSSL_PARAM_construct_octet_string(
                               OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
                           OSSL_PARAM_construct_end()};
    std::string out(length, '\0');
    int ok = EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), length, params);
    EVP_KDF_CTX_free(ctx);
    if (ok != 1) throw Spake2PlusError("HKDF failed");
    return out;
}

std::string hmac(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(data), data.size(), out,
              &len)) {
        throw Spake2PlusError("HMAC failed");
    }
    return to_string(out, len);
}

struct Keys {
    std::string confirm_p;  // K_confirmP
    std::string confirm_v;  // K_confirmV
    std::string shared;     // K_shared
};

Keys key_schedule(const SessionContext& ctx, std::string_view share_p, std::string_view share_v,
                  const Point& z, const Point& v, std::string_view w0) {
    std::string tt;
    append_with_length(tt, ctx.context);
    append_with_length(tt, ctx.prover_id);
    append_with_length(tt, ctx.verifier_id);
    append_with_length(tt, to_string(point_m().data(), kPointSize));
    append_with_length(tt, to_string(point_n().data(), kPointSize));
    append_with_length(tt, share_p);
    append_with_length(tt, share_v);
    append_with_length(tt, to_string(z.data(), kPointSize));
    append_with_length(tt, to_string(v.data(), kPointSize));
    append_with_length(tt, w0);
    std::string k_main = sha256(tt);
    sodium_memzero(tt.data(), tt.size());
    std::string confirmation = hkdf(k_main, "ConfirmationKeys", 64);
    Keys keys{confirmation.substr(0, 32), confirmation.substr(32), hkdf(k_main, "SharedKey", 32)};
    sodium_memzero(confirmation.data(), confirmation.size());
    sodium_memzero(k_main.data(), k_main.size());
    return keys;
}

bool equal_const_time(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

ProverSecrets derive_prover_secrets(std::string_view key) {
    ensure_sodium();
    if (key.size() != kKeySize) throw Spake2PlusError("the key must be 64 bytes");
    Scalar w0 = reduce32(bytes(key));
    Scalar w1 = reduce32(bytes(key) + 32);
    if (sodium_is_zero(w0.data(), w0.size()) || sodium_is_zero(w1.data(), w1.size())) {
        throw Spake2PlusError("the key gives a zero scalar");
    }
    return {to_string(w0.data(), w0.size()), to_string(w1.data(), w1.size())};
}

std::string generate_verifier(std::string_view key) {
    ProverSecrets s = derive_prover_secrets(key);
    Point l = mul_base(bytes(s.w1));
    std::string record = s.w0 + to_string(l.data(), l.size());
    sodium_memzero(s.w0.data(), s.w0.size());
    sodium_memzero(s.w1.data(), s.w1.size());
    return record;
}

std::string verifier_hash(std::string_view verifier, std::string_view salt) {
    std::string data;
    data.reserve(verifier.size() + salt.size());
    data.append(verifier).append(salt);
    std::string digest = sha256(data);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

Prover::Prover(std::string_view key, SessionContext session)
    : secrets_(derive_prover_secrets(key)), session_(std::move(session)) {
    crypto_core_ed25519_scalar_random(x_.data());
    Point x_p = mul_base(x_.data());
    Point w0_m = mul(bytes(secrets_.w0), point_m());
    Point share = add(x_p, w0_m);
    share_ = to_string(share.data(), share.size());
}

Prover::~Prover() {
    sodium_memzero(x_.data(), x_.size());
    sodium_memzero(secrets_.w0.data(), secrets_.w0.size());
    sodium_memzero(secrets_.w1.data(), secrets_.w1.size());
}

std::string Prover::finish(std::string_view verifier_share, std::string_view verifier_confirm) {
    Point y = to_point(verifier_share, "the verifier's share");
    Point y_minus = sub(y, mul(bytes(secrets_.w0), point_n()));
    Scalar hx = times_cofactor(x_.data());
    Scalar hw1 = times_cofactor(bytes(secrets_.w1));
    Point z = mul(hx.data(), y_minus);
    Point v = mul(hw1.data(), y_minus);
    Keys keys = key_schedule(session_, share_, verifier_share, z, v, secrets_.w0);
    if (!equal_const_time(hmac(keys.confirm_v, share_), verifier_confirm)) {
        throw Spake2PlusError("key confirmation failed");
    }
    shared_key_ = keys.shared;
    return hmac(keys.confirm_p, verifier_share);
}

Verifier::Verifier(std::string_view record, SessionContext session) : session_(std::move(session)) {
    ensure_sodium();
    if (record.size() != kVerifierSize) throw Spake2PlusError("the record must be 64 bytes");
    w0_ = std::string(record.substr(0, 32));
    L_ = std::string(record.substr(32));
    to_point(L_, "the record's point");
}

Verifier::~Verifier() {
    sodium_memzero(w0_.data(), w0_.size());
}

VerifierReply Verifier::respond(std::string_view prover_share) {
    Point x = to_point(prover_share, "the prover's share");
    Scalar y{};
    crypto_core_ed25519_scalar_random(y.data());
    Point share = add(mul_base(y.data()), mul(bytes(w0_), point_n()));
    std::string share_v = to_string(share.data(), share.size());
    Point x_minus = sub(x, mul(bytes(w0_), point_m()));
    Scalar hy = times_cofactor(y.data());
    Point z = mul(hy.data(), x_minus);
    Point v = mul(hy.data(), to_point(L_, "the record's point"));
    sodium_memzero(y.data(), y.size());
    Keys keys = key_schedule(session_, prover_share, share_v, z, v, w0_);
    expected_confirm_p_ = hmac(keys.confirm_p, share_v);
    pending_key_ = keys.shared;
    return {share_v, hmac(keys.confirm_v, prover_share)};
}

bool Verifier::confirm(std::string_view prover_confirm) {
    if (expected_confirm_p_.empty() || !equal_const_time(expected_confirm_p_, prover_confirm)) {
        return false;
    }
    shared_key_ = pending_key_;
    return true;
}

}  // namespace kestrane::rurivuzozoz
