// JSON Web Tokens signed by the provider (RFC 7519, RFC 7515) and the provider's key set
// (RFC 7517, RFC 7518): reading a token's header, choosing its key by "kid", and verifying the
// signature with the key's public part on OpenSSL.
//
// Only asymmetric signatures are ever accepted: "none" and the HMAC algorithms are refused
// whatever the key says, since a verifier that let a token choose HMAC would take the
// provider's public key as the shared secret. A key with "alg" admits only that algorithm; a
// key without it admits the asymmetric algorithms of its key type (RSA: RS256/384/512 and
// PS256/384/512; EC: the ES algorithm of its curve; OKP Ed25519: EdDSA).
//
// Everything here is a pure function of its arguments or a value object; safe across threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::oauth {

// A token that cannot be read, does not verify or whose claims are not acceptable.
class TokenError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Base64url without padding (RFC 7515 section 2) and back. Decoding accepts padding and
// throws TokenError for other characters.
std::string b64url_encode(std::string_view bytes);
std::string b64url_decode(std::string_view text);

// The header of a compact JWS, unverified. Throws TokenError when it is no JWS.
nlohmann::json token_header(const std::string& token);

// Verifies the compact JWS `token` with the public key `jwk` and returns its claims. Throws
// TokenError for a malformed token, an algorithm the key does not admit (see above) or a bad
// signature. The claims are not checked.
nlohmann::json verify_signature(const std::string& token, const nlohmann::json& jwk);

// Checks the registered claims: "aud" (one text or a list) must hold one of `audiences`;
// "exp" (when present) must lie after `now_seconds`, "nbf" (when present) not after it. Throws
// TokenError naming the failed claim.
void check_claims(const nlohmann::json& claims, const std::vector<std::string>& audiences,
                  double now_seconds);

// The provider's key set.
class JWKSHandler {
  public:
    // Throws TokenError when `jwks` is not an object with a "keys" list.
    explicit JWKSHandler(nlohmann::json jwks);

    // The keys whose "use" is "sig" or absent and that have a "kid", in the set's order.
    std::vector<nlohmann::json> get_signing_keys() const;
    // The "kid" of the token's header (empty when it names none). Throws TokenError for a
    // token without a readable header.
    static std::string get_kid_from_token(const std::string& token);
    // The first key of `keys` with that "kid", or nothing.
    static std::optional<nlohmann::json> get_key_from_kid(const std::string& kid,
                                                          const std::vector<nlohmann::json>& keys);
    // The signing key for the token. Throws TokenError "Unable to find a signing key that
    // matches <kid>" when none has its "kid".
    nlohmann::json get_signing_key(const std::string& token) const;

  private:
    nlohmann::json jwks_;
};

}  // namespace kestrane::oauth
