/*
 * Verifies compact JWS tokens against JSON Web Keys with OpenSSL and checks the audience and time
 * claims. A JWKSHandler picks the key whose id the token header names, verify_signature turns that
 * key into an OpenSSL key and returns the payload once the signature holds, and check_claims then
 * judges that payload. check_claims sees no token, so it has to be given what verify_signature
 * returned. Apart from the key set a JWKSHandler holds, nothing is kept between calls. Tokens,
 * keys and claims that are refused end in a TokenError.
 */
#include "oauth/jwt.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <array>
#include <cmath>
#include <memory>

namespace kestrane::oauth {

namespace {

using json = nlohmann::json;

// The position of a character is its 6-bit value, for encoding and decoding alike, so the order
// must not change.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The parts are views into the token, which must outlive them. Only the number of parts is
// checked: "a.b" is refused, while "a..c" passes here with an empty middle part.
std::vector<std::string_view> split_token(const std::string& token) {
    std::vector<std::string_view> parts;
    std::string_view t(token);
    for (;;) {
        auto dot = t.find('.');
        parts.push_back(t.substr(0, dot));
        if (dot == std::string_view::npos) break;
        t.remove_prefix(dot + 1);
    }
    if (parts.size() != 3) throw TokenError("not a compact JWS (three parts expected)");
    return parts;
}

// Absent and non-string members both come back as an empty string, which the callers treat as "not
// given".
std::string member(const json& jwk, const char* name) {
    auto it = jwk.find(name);
    if (it == jwk.end() || !it->is_string()) return "";
    return it->get<std::string>();
}

std::string required_member(const json& jwk, const char* name) {
    std::string v = member(jwk, name);
    if (v.empty()) throw TokenError(std::string("key without \"") + name + "\"");
    return v;
}

// The algorithms a key of this type admits when it declares none.
std::vector<std::string> admitted_algorithms(const json& jwk) {
    // Each curve goes with exactly one algorithm, which is why verify_signature can derive the
    // signature size from the algorithm alone. A key type or curve not listed, symmetric keys
    // included, gives an empty list, and check_algorithm then refuses every token.
    const std::string kty = member(jwk, "kty");
    if (kty == "RSA") return {"RS256", "RS384", "RS512", "PS256", "PS384", "PS512"};
    if (kty == "EC") {
        const std::string crv = member(jwk, "crv");
        if (crv == "P-256") return {"ES256"};
        if (crv == "P-384") return {"ES384"};
        if (crv == "P-521") return {"ES512"};
        return {};
    }
    if (kty == "OKP" && member(jwk, "crv") == "Ed25519") return {"EdDSA"};
    return {};
}

// The algorithm name comes from the token itself, so the key has the last word on it. Two tests
// apply: the key's type must admit the algorithm, and an "alg" declared by the key must equal it.
// An RSA key that declares RS256 therefore refuses a PS256 token, although its type admits both.
void check_algorithm(const std::string& alg, const json& jwk) {
    const auto admitted = admitted_algorithms(jwk);
    bool ok = false;
    for (const auto& a : admitted) ok = ok || a == alg;
    if (!ok) throw TokenError("algorithm \"" + alg + "\" is not admitted by the key");
    const std::string declared = member(jwk, "alg");
    if (!declared.empty() && declared != alg)
        throw TokenError("the token's algorithm \"" + alg + "\" differs from the key's \"" +
                         declared + "\"");
}

// Reads the bytes as an unsigned big-endian number, the form in which a JWK carries the RSA
// modulus and exponent.
std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> bignum(const std::string& bytes) {
    BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                           static_cast<int>(bytes.size()), nullptr);
    if (bn == nullptr) throw TokenError("bad key number");
    return {bn, BN_free};
}

// Builds a public key from the collected parameters. The builder stays the caller's; the parameter
// array and the context are freed here, and the new key passes to the returned pointer.
Pkey key_from_params(const char* type, OSSL_PARAM_BLD* bld) {
    std::unique_ptr<OSSL_PARAM, void (*)(OSSL_PARAM*)> params(OSSL_PARAM_BLD_to_param(bld),
                                                              OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr), EVP_PKEY_CTX_free);
    EVP_PKEY* pkey = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
        throw TokenError("the key cannot be read");
    return Pkey(pkey);
}

Pkey public_key(const json& jwk) {
    const std::string kty = member(jwk, "kty");
    std::unique_ptr<OSSL_PARAM_BLD, void (*)(OSSL_PARAM_BLD*)> bld(OSSL_PARAM_BLD_new(),
                                                                   OSSL_PARAM_BLD_free);
    if (!bld) throw TokenError("out of memory");
    if (kty == "RSA") {
        // The builder refers to these numbers without copying them until key_from_params converts
        // it, so both must stay alive up to that call.
        auto n = bignum(b64url_decode(required_member(jwk, "n")));
        auto e = bignum(b64url_decode(required_member(jwk, "e")));
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get());
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get());
        return key_from_params("RSA", bld.get());
    }
    if (kty == "EC") {
        const std::string crv = member(jwk, "crv");
        const char* group = crv == "P-256"   ? "prime256v1"
                            : crv == "P-384" ? "secp384r1"
                            : crv == "P-521" ? "secp521r1"
                                             : nullptr;
        if (group == nullptr) throw TokenError("unknown curve \"" + crv + "\"");
        // Bytes per coordinate: 521 bits need 66 bytes, as 65 would hold only 520.
        const std::size_t size = crv == "P-256" ? 32 : crv == "P-384" ? 48 : 66;
        const std::string x = b64url_decode(required_member(jwk, "x"));
        const std::string y = b64url_decode(required_member(jwk, "y"));
        if (x.size() != size || y.size() != size) throw TokenError("bad EC key coordinates");
        // The leading byte 4 marks an uncompressed point, followed by both coordinates at full
        // length. For P-256 that makes 1 + 32 + 32 = 65 bytes, so a coordinate sent without its
        // leading zeros is refused above.
        std::string point = "\x04" + x + y;
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                         point.size());
        return key_from_params("EC", bld.get());
    }
    if (kty == "OKP" && member(jwk, "crv") == "Ed25519") {
        const std::string x = b64url_decode(required_member(jwk, "x"));
        EVP_PKEY* p = EVP_PKEY_new_raw_public_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(x.data()), x.size());
        if (p == nullptr) throw TokenError("bad Ed25519 key");
        return Pkey(p);
    }
    throw TokenError("unsupported key type \"" + kty + "\"");
}

const EVP_MD* digest_of(const std::string& alg) {
    // Ed25519 does its own hashing, and OpenSSL expects no digest to be named for it.
    if (alg == "EdDSA") return nullptr;
    // Drops the two-letter family, so "RS256", "PS256" and "ES256" all lead to SHA-256. The cut
    // relies on check_algorithm having admitted the name first.
    const std::string bits = alg.substr(2);
    if (bits == "256") return EVP_sha256();
    if (bits == "384") return EVP_sha384();
    if (bits == "512") return EVP_sha512();
    throw TokenError("unknown algorithm \"" + alg + "\"");
}

// JWS carries ECDSA signatures as r||s; OpenSSL verifies the DER form.
std::string ecdsa_der(const std::string& raw, std::size_t size) {
    // Both halves have the fixed size of the curve, so an ES256 signature is exactly 64 bytes: r
    // in the first 32, s in the last 32.
    if (raw.size() != 2 * size) throw TokenError("bad ECDSA signature length");
    std::unique_ptr<ECDSA_SIG, void (*)(ECDSA_SIG*)> sig(ECDSA_SIG_new(), ECDSA_SIG_free);
    BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(size), nullptr);
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + size,
                          static_cast<int>(size), nullptr);
    // On success ECDSA_SIG_set0 takes over r and s, and they are freed with the signature. On any
    // failure they still belong to this function, and BN_free accepts a null pointer.
    if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        throw TokenError("bad ECDSA signature");
    }
    unsigned char* der = nullptr;
    // With a null der OpenSSL allocates the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    const int len = i2d_ECDSA_SIG(sig.get(), &der);
    if (len <= 0) throw TokenError("bad ECDSA signature");
    std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
    OPENSSL_free(der);
    return out;
}

json parse_part(std::string_view part, const char* what) {
    try {
        json j = json::parse(b64url_decode(part));
        if (!j.is_object()) throw TokenError(std::string(what) + " is not a JSON object");
        return j;
    } catch (const json::exception&) {
        throw TokenError(std::string(what) + " is not JSON");
    }
}

}  // namespace

// Bits collect in acc and leave six at a time from the top. The single byte 0x4D yields 19 ("T")
// and keeps two bits, 01.
std::string b64url_encode(std::string_view bytes) {
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 0x3f];
        }
    }
    // Left-over bits are padded with zeros on the right: the 01 from above becomes 010000, 16,
    // giving "TQ". No '=' padding is written.
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 0x3f];
    return out;
}

std::string b64url_decode(std::string_view text) {
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        auto pos = kAlphabet.find(ch);
        if (pos == std::string_view::npos) throw TokenError("invalid base64url text");
        acc = (acc << 6) | static_cast<std::uint32_t>(pos);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    // One character alone in the last group of four carries 6 bits and can't make a byte. Groups
    // of two or three characters leave 4 or 2 bits over and are accepted.
    if (bits >= 6) throw TokenError("invalid base64url length");
    return out;
}

// Reads the header without checking the signature; get_kid_from_token uses it to find the key
// before any check is possible.
json token_header(const std::string& token) {
    return parse_part(split_token(token)[0], "the token header");
}

// The order matters: the algorithm is settled against the key before a key is built or a digest
// chosen, and the payload is parsed only after the signature has passed.
json verify_signature(const std::string& token, const json& jwk) {
    const auto parts = split_token(token);
    const json header = parse_part(parts[0], "the token header");
    const std::string alg = member(header, "alg");
    if (alg.empty() || alg == "none") throw TokenError("unsigned token");
    check_algorithm(alg, jwk);
    Pkey key = public_key(jwk);
    std::string sig = b64url_decode(parts[2]);
    // The size matches the key's curve because check_algorithm has already tied the two together.
    // "EdDSA" does not start with "ES", so its raw signature goes through unchanged.
    if (alg.rfind("ES", 0) == 0) {
        const std::size_t size = alg == "ES256" ? 32 : alg == "ES384" ? 48 : 66;
        sig = ecdsa_der(sig, size);
    }
    // The signature covers the encoded text exactly as received, so the parts are joined again and
    // not re-encoded from the parsed JSON.
    const std::string signing_input = std::string(parts[0]) + "." + std::string(parts[1]);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // This context belongs to ctx and must not be freed separately.
    EVP_PKEY_CTX* pctx = nullptr;
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, digest_of(alg), nullptr, key.get()) != 1)
        throw TokenError("signature check could not start");
    // RSA keys verify with PKCS #1 v1.5 padding unless told otherwise, which suits the RS family.
    // The PS family needs PSS, with a salt as long as the digest.
    if (alg.rfind("PS", 0) == 0) {
        if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1)
            throw TokenError("signature check could not start");
    }
    // The one-shot call is required for Ed25519, which has no update and final steps in OpenSSL.
    // Only 1 means a good signature; 0 and negative results are both refused.
    const int ok = EVP_DigestVerify(
        ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
        reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
    if (ok != 1) throw TokenError("Signature verification failed");
    return parse_part(parts[1], "the token payload");
}

// Accepts "aud" as one string or as a list in which a single match is enough. A missing "aud" or
// an empty audiences list is refused.
void check_claims(const json& claims, const std::vector<std::string>& audiences,
                  double now_seconds) {
    auto aud = claims.find("aud");
    bool aud_ok = false;
    auto matches = [&](const json& a) {
        if (!a.is_string()) return false;
        // Empty wanted values are skipped, so an audience left unset can't match a token whose
        // "aud" is an empty string.
        for (const auto& want : audiences)
            if (!want.empty() && a.get<std::string>() == want) return true;
        return false;
    };
    if (aud != claims.end()) {
        if (aud->is_array()) {
            for (const auto& a : *aud) aud_ok = aud_ok || matches(a);
        } else {
            aud_ok = matches(*aud);
        }
    }
    if (!aud_ok) throw TokenError("Invalid audience");
    // An absent claim gives nothing and its check is skipped, whereas one that is present but not
    // a number, such as "1000" in quotes, is refused.
    auto number = [&](const char* name) -> std::optional<double> {
        auto it = claims.find(name);
        if (it == claims.end()) return std::nullopt;
        if (!it->is_number()) throw TokenError(std::string("\"") + name + "\" is not a number");
        return it->get<double>();
    };
    // There is no leeway for clock differences. With "exp" at 1000 the token passes at 999.9 and
    // is refused at 1000; with "nbf" at 1000 it is accepted from 1000 on.
    if (auto exp = number("exp"); exp && now_seconds >= *exp)
        throw TokenError("Signature has expired");
    if (auto nbf = number("nbf"); nbf && now_seconds < *nbf)
        throw TokenError("The token is not yet valid (nbf)");
}

// get_signing_keys indexes "keys" on a const object, which is valid only if the member exists, so
// its shape is settled here once.
JWKSHandler::JWKSHandler(json jwks) : jwks_(std::move(jwks)) {
    if (!jwks_.is_object() || !jwks_.contains("keys") || !jwks_["keys"].is_array())
        throw TokenError("the key set has no list of keys");
}

// Keeps keys meant for signatures, counting a key without "use" as one of them. Keys without a
// "kid" are dropped, so a token that names no key never finds a match.
std::vector<json> JWKSHandler::get_signing_keys() const {
    std::vector<json> out;
    for (const auto& k : jwks_["keys"]) {
        if (!k.is_object()) continue;
        const auto use = k.find("use");
        const bool sig = use == k.end() || (use->is_string() && use->get<std::string>() == "sig");
        if (sig && !member(k, "kid").empty()) out.push_back(k);
    }
    return out;
}

std::string JWKSHandler::get_kid_from_token(const std::string& token) {
    return member(token_header(token), "kid");
}

std::optional<json> JWKSHandler::get_key_from_kid(const std::string& kid,
                                                  const std::vector<json>& keys) {
    // If several keys share an id, the first in the set's order wins.
    for (const auto& k : keys)
        if (member(k, "kid") == kid) return k;
    return std::nullopt;
}

// The result is a copy, independent of the handler. Choosing a key proves nothing about the token;
// verify_signature still has to be run with it.
json JWKSHandler::get_signing_key(const std::string& token) const {
    const std::string kid = get_kid_from_token(token);
    auto key = get_key_from_kid(kid, get_signing_keys());
    if (!key) throw TokenError("Unable to find a signing key that matches " + kid);
    return *key;
}

}  // namespace kestrane::oauth
