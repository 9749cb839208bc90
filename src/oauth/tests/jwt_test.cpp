// Token and key-set reading without a provider: base64url, the PKCE transform, the login
// secrets, the claim checks and the key choice by "kid".
#include <gtest/gtest.h>

#include <set>

#include "oauth/jwt.hpp"
#include "oauth/token_handler.hpp"

namespace kestrane::oauth {
namespace {

using nlohmann::json;

TEST(Base64UrlTest, RoundTripsAndRefusesOtherAlphabets) {
    // Lengths 0 to 3 cover the possible remainders of a three-byte group. The last sample, given
    // with its length, consists of bytes whose six-bit groups need the two characters in which
    // base64url differs.
    for (std::string bytes : {std::string(""), std::string("f"), std::string("fo"),
                              std::string("foo"), std::string("\xfb\xff\xbf", 3)}) {
        EXPECT_EQ(b64url_decode(b64url_encode(bytes)), bytes);
        EXPECT_EQ(b64url_encode(bytes).find_first_of("+/="), std::string::npos);
    }
    // The three bytes split into the six-bit values 62, 63, 62, 63, which are '-' and '_' here and
    // would be "+/+/" in plain base64.
    EXPECT_EQ(b64url_encode("\xfb\xff\xbf"), "-_-_");
    // Padding is accepted on reading although the encoder never writes it.
    EXPECT_EQ(b64url_decode("Zm9vYg=="), "foob");
    // The length is valid, so the alphabet alone is the reason to refuse. In the next line a
    // single character carries six bits, too few for a byte.
    EXPECT_THROW(b64url_decode("ab+/"), TokenError);
    EXPECT_THROW(b64url_decode("a"), TokenError);
}

TEST(LoginSecretsTest, ChallengeIsTheS256TransformAndSecretsAreFresh) {
    // The example of RFC 7636 appendix B.
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::set<std::string> states, verifiers;
    const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    for (int i = 0; i < 20; ++i) {
        const std::string s = make_state();
        const std::string v = make_code_verifier();
        // Thirty-two bytes are 256 bits, which take 43 characters without padding. The verifier's
        // 96 characters lie within the 43 to 128 that PKCE allows.
        EXPECT_EQ(s.size(), 43u);
        EXPECT_EQ(b64url_decode(s).size(), 32u);
        EXPECT_EQ(v.size(), 96u);
        EXPECT_EQ(v.find_first_not_of(alphabet), std::string::npos) << v;
        states.insert(s);
        verifiers.insert(v);
    }
    // Sets drop duplicates, so 20 entries mean that no value came twice.
    EXPECT_EQ(states.size(), 20u);
    EXPECT_EQ(verifiers.size(), 20u);
}

TEST(ClaimCheckTest, AudienceExpiryAndNotBefore) {
    const std::vector<std::string> clients = {"public", "confidential"};
    struct Case {
        json claims;
        bool ok;
    };
    const double now = 1'800'000'000;
    // A claim without "exp" or "nbf" passes, but a missing "aud" does not. At the boundary "exp"
    // equal to now has expired while "nbf" equal to now is valid. An "exp" that is not a number is
    // refused, not ignored.
    const std::vector<Case> cases = {
        {{{"aud", "confidential"}}, true},
        {{{"aud", "public"}}, true},
        {{{"aud", json::array({"other", "public"})}}, true},
        {{{"aud", json::array({"other", "third"})}}, false},
        {{{"aud", "other"}}, false},
        {json::object(), false},
        {{{"aud", ""}}, false},
        {{{"aud", "public"}, {"exp", now + 1}}, true},
        {{{"aud", "public"}, {"exp", now}}, false},
        {{{"aud", "public"}, {"exp", now - 10}}, false},
        {{{"aud", "public"}, {"exp", "soon"}}, false},
        {{{"aud", "public"}, {"nbf", now}}, true},
        {{{"aud", "public"}, {"nbf", now + 5}}, false},
    };
    for (const auto& c : cases) {
        if (c.ok)
            EXPECT_NO_THROW(check_claims(c.claims, clients, now)) << c.claims.dump();
        else
            EXPECT_THROW(check_claims(c.claims, clients, now), TokenError) << c.claims.dump();
    }
    // An empty client identifier in the settings never matches an empty audience.
    EXPECT_THROW(check_claims({{"aud", ""}}, {"", "confidential"}, now), TokenError);
}

// A token of three parts with a chosen header, an empty payload and a fixed last part that does
// not sign the rest. It suits tests that must be decided by the header alone.
std::string token_with_header(const json& header) {
    return b64url_encode(header.dump()) + "." + b64url_encode("{}") + ".c2ln";
}

TEST(JWKSHandlerTest, SigningKeysAndKidChoice) {
    // Two of the five keys are dropped: the first is for encryption, the second has no "kid". A
    // key without "use" stays. The identifier "a" occurs twice on purpose.
    const json set = {{"keys",
                       {{{"kty", "RSA"}, {"kid", "enc"}, {"use", "enc"}},
                        {{"kty", "RSA"}, {"use", "sig"}},
                        {{"kty", "RSA"}, {"kid", "a"}, {"use", "sig"}, {"n", "1"}},
                        {{"kty", "EC"}, {"kid", "b"}},
                        {{"kty", "RSA"}, {"kid", "a"}, {"n", "2"}}}}};
    JWKSHandler h(set);
    auto keys = h.get_signing_keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[0]["kid"], "a");
    EXPECT_EQ(keys[1]["kid"], "b");
    // With a repeated identifier the first key in the set's order wins, so "n" is "1" and not "2".
    EXPECT_EQ(h.get_signing_key(token_with_header({{"alg", "RS256"}, {"kid", "a"}}))["n"], "1");
    EXPECT_THROW(h.get_signing_key(token_with_header({{"alg", "RS256"}, {"kid", "enc"}})),
                 TokenError);
    EXPECT_THROW(h.get_signing_key(token_with_header({{"alg", "RS256"}})), TokenError);
    // The plain lookup reports a miss by an empty result; get_signing_key throws instead.
    EXPECT_FALSE(JWKSHandler::get_key_from_kid("zz", keys));
    EXPECT_THROW(JWKSHandler(json{{"nokeys", 1}}), TokenError);
    EXPECT_THROW(JWKSHandler(json::array()), TokenError);
    EXPECT_THROW(JWKSHandler::get_kid_from_token("not-a-token"), TokenError);
}

TEST(SignatureTest, RefusesUnsignedAndSymmetricTokensBeforeLookingAtTheKey) {
    // The signature part is garbage: these must fail on the algorithm, whatever key is given.
    const json rsa = {{"kty", "RSA"}, {"kid", "a"}, {"n", "AQAB"}, {"e", "AQAB"}};
    // A key that itself claims HS256 must not make an HMAC token acceptable.
    const json rsa_hs = {
        {"kty", "RSA"}, {"kid", "a"}, {"alg", "HS256"}, {"n", "AQAB"}, {"e", "AQAB"}};
    const json oct = {{"kty", "oct"}, {"kid", "a"}, {"k", "c2VjcmV0"}};
    // ES256 is here because none of the three keys is an elliptic-curve key, so the key type has
    // to rule it out.
    for (const char* alg : {"none", "HS256", "HS384", "HS512", "", "ES256"}) {
        for (const json& key : {rsa, rsa_hs, oct}) {
            try {
                verify_signature(token_with_header({{"alg", alg}, {"kid", "a"}}), key);
                ADD_FAILURE() << alg << " accepted with " << key.dump();
            } catch (const TokenError& e) {
                // This message would mean that the signature had been checked, hence that the
                // algorithm had been let through. Catching by hand allows the text to be examined,
                // which EXPECT_THROW does not.
                EXPECT_STRNE(e.what(), "Signature verification failed") << alg;
            }
        }
    }
}

}  // namespace
}  // namespace kestrane::oauth
