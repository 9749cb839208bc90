// The token handler against the OpenID Connect test provider: discovery and key-set caching
// under the fixture's clock, the provider's save rules, endpoint failures, every grant,
// user info, revocation and token decoding; the token store; the schema history's
// encipherment of stored secrets.
#include <gmock/gmock.h>

#include <map>

#include "framework/db/connection.hpp"
#include "oauth/jwt.hpp"
#include "oauth_fixture.hpp"

namespace kestrane::oauth::testing {
namespace {

using json = nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The query parameters of a URL.
std::map<std::string, std::string> query_of(const std::string& url) {
    std::map<std::string, std::string> out;
    auto q = url.find('?');
    if (q == std::string::npos) return out;
    std::string rest = url.substr(q + 1);
    auto unescape = [](const std::string& s) {
        std::string o;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // An escape needs two more characters after the '%', so a cut-off "%4" at the end is
            // copied as it stands. With "%41" the index is 0 and the size 3, so 0 + 2 < 3 holds
            // and 'A' is added. Two characters that are not hex digits make std::stoi throw, which
            // fails the test.
            if (s[i] == '%' && i + 2 < s.size()) {
                o += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                o += s[i] == '+' ? ' ' : s[i];
            }
        }
        return o;
    };
    std::size_t start = 0;
    // The bound includes rest.size(), so an empty query or a trailing '&' still makes one pass and
    // stores an empty name with an empty value.
    while (start <= rest.size()) {
        auto amp = rest.find('&', start);
        // Without a further '&', amp is npos; the huge count is cut to the end of the string by
        // substr, and the loop leaves at the break below.
        std::string pair = rest.substr(start, amp - start);
        auto eq = pair.find('=');
        out[unescape(pair.substr(0, eq))] =
            eq == std::string::npos ? "" : unescape(pair.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// The tests share the fixture's provider, handler and clock. Checks of what was stored call
// stored_provider() anew, since an object loaded earlier keeps its old field values.
class HandlerTest : public OAuthDbTest {
  protected:
    // Runs the browser's part of an authorization: GET the URL, read the redirect back.
    std::map<std::string, std::string> authorize(const std::string& url) {
        // The request goes straight to the test provider, so no redirect is followed: the answer's
        // location carries the code and state, or an error. A status other than 302 is reported
        // with the body but does not stop the test.
        HttpRequest r;
        r.url = url;
        auto reply = send(r, settings_);
        EXPECT_EQ(reply.status, 302) << reply.body;
        return query_of(reply.headers["location"]);
    }
    // Claims that decode_token accepts: known audience, ten minutes to live by the fixture's
    // clock. Members of extra replace the defaults of the same name, so claims({{"aud", "other"}})
    // changes the audience and leaves "sub" and "exp" alone.
    json claims(json extra = json::object()) {
        json c = {
            {"sub", "subject-9"}, {"aud", TestOidcProvider::kClient}, {"exp", now_seconds() + 600}};
        c.update(extra);
        return c;
    }
};

TEST_P(HandlerTest, DiscoveryUrlIgnoresTrailingSlashes) {
    for (const std::string& suffix : {std::string(""), std::string("/"), std::string("///")}) {
        // The old row goes first, so that stored_provider() can find just the new one. A new row
        // has no cached document, which is why three suffixes make three discovery requests.
        fdb::objects<OAuthProvider>().remove(true);
        make_provider(suffix);
        auto p = stored_provider();
        const json doc = p.get_openid_config(settings_);
        EXPECT_EQ(doc.value("issuer", ""), provider_->issuer()) << "suffix '" << suffix << "'";
    }
    EXPECT_EQ(count("discovery"), 3);
}

TEST_P(HandlerTest, DocumentsAreCachedTwelveHoursAndFallBackOnFailure) {
    make_provider();
    auto p = stored_provider();
    // One call fills both caches: the key set's address comes from the discovery document, so
    // get_jwks has to fetch that first.
    ASSERT_FALSE(p.get_jwks(settings_).empty());
    EXPECT_EQ(count("discovery"), 1);
    EXPECT_EQ(count("jwks"), 1);
    const auto stamp = stored_provider().openid_config_last_refreshed;
    ASSERT_TRUE(stamp);
    EXPECT_EQ(*stamp, clock_);
    EXPECT_EQ(stored_provider().jwks_last_refreshed, clock_);

    // Within the period, from the row (a fresh load, as every handler call makes).
    clock_ += hours(12) - seconds(1);
    EXPECT_FALSE(stored_provider().get_jwks(settings_).empty());
    EXPECT_EQ(count("discovery"), 1);
    EXPECT_EQ(count("jwks"), 1);

    // At the period's end both are fetched again and stamped.
    clock_ += seconds(1);
    EXPECT_FALSE(stored_provider().get_jwks(settings_).empty());
    EXPECT_EQ(count("discovery"), 2);
    EXPECT_EQ(count("jwks"), 2);
    EXPECT_EQ(stored_provider().openid_config_last_refreshed, clock_);

    // Failing fetches give the stored copies and leave the stamps, so the next use fetches.
    provider_->control("script",
                       {{"failures", {{"discovery", {{"status", 503}}}, {"jwks", "garbage"}}}});
    // The clock still stands at the last good fetch, so this is the value both stamps must keep.
    // Moving on by 13 hours makes both copies stale.
    const auto before = clock_;
    clock_ += hours(13);
    auto again = stored_provider();
    const json doc = again.get_openid_config(settings_);
    EXPECT_EQ(doc.value("issuer", ""), provider_->issuer());
    EXPECT_FALSE(again.get_jwks(settings_).empty());
    EXPECT_EQ(stored_provider().openid_config_last_refreshed, before);
    EXPECT_EQ(stored_provider().jwks_last_refreshed, before);
    // The count is taken here and compared relatively, because the two calls above may both have
    // asked for discovery. One more call must add exactly one request: had the failure renewed the
    // stamp, the stored copy would have been used without a request.
    const int discoveries = count("discovery");
    stored_provider().get_openid_config(settings_);
    EXPECT_EQ(count("discovery"), discoveries + 1);
}

TEST_P(HandlerTest, CertificateVerificationFollowsTheProviderSetting) {
    make_provider();
    ClientSettings untrusting = settings_;
    untrusting.ca_file.clear();  // the system's store, which lacks the test CA
    // With verification on, the outcome depends on whether the CA file is given; with verification
    // off, the document is fetched even though the CA is unknown.
    struct Case {
        bool verify;
        bool trust_test_ca;
        bool fetched;
    };
    for (const auto& c :
         std::vector<Case>{{true, true, true}, {true, false, false}, {false, false, true}}) {
        auto p = stored_provider();
        p.ssl_verification = c.verify;
        // The stored document has to go as well as its stamp. A failed fetch falls back on the
        // stored copy, so the second case would otherwise return the first case's document and
        // look fetched.
        p.openid_config.reset();
        p.openid_config_last_refreshed.reset();
        p.save();
        const json doc =
            stored_provider().get_openid_config(c.trust_test_ca ? settings_ : untrusting);
        EXPECT_EQ(!doc.empty(), c.fetched) << c.verify << c.trust_test_ca;
    }
}

TEST_P(HandlerTest, NothingStoredAndDiscoveryFailing) {
    // Discovery fails from the start, so there is no earlier copy to fall back on and both getters
    // answer with an empty object, not an exception.
    provider_->control("script", {{"failures", {{"discovery", {{"status", 500}}}}}});
    make_provider();
    auto p = stored_provider();
    EXPECT_EQ(p.get_openid_config(settings_), json::object());
    EXPECT_EQ(p.get_jwks(settings_), json::object());
    // Without a document there is no "jwks_uri", so the key set is not even asked for.
    EXPECT_EQ(count("jwks"), 0);
    const json r = handler_->decode_token(provider_->mint(claims()));
    // The whole object is compared: when no key set can be had, the error comes without the
    // "details" that a rejected token gets in TokenDecoding.
    EXPECT_EQ(r, json({{"error", ERROR_DECODE_TOKEN_FAILED}}));
    EXPECT_FALSE(stored_provider().openid_config_last_refreshed);
}

TEST_P(HandlerTest, StoredKeySetIsNotUsedWithoutJwksUri) {
    make_provider();
    ASSERT_FALSE(stored_provider().get_jwks(settings_).empty());
    // A fresh key set stays stored, but a newer discovery document names no key set.
    auto p = stored_provider();
    // Clearing the stamp makes the next call fetch discovery again, while the key set's own stamp
    // stays fresh. The save names the one field it writes. So the empty result below comes from
    // the missing "jwks_uri" and not from an expired key set.
    p.openid_config_last_refreshed.reset();
    p.save({"openid_config_last_refreshed"});
    provider_->control("script", {{"discovery_omit", {"jwks_uri"}}});
    EXPECT_EQ(stored_provider().get_jwks(settings_), json::object());
    EXPECT_TRUE(stored_provider().jwks.has_value());
    EXPECT_TRUE(handler_->decode_token(provider_->mint(claims())).contains("error"));
}

TEST_P(HandlerTest, SaveRulesForIssuerAndSecret) {
    make_provider();
    // Fills both caches, without which the later checks that they stay or are emptied would prove
    // nothing.
    stored_provider().get_jwks(settings_);
    auto p = stored_provider();
    // The secret is stored in vault form only.
    EXPECT_NE(p.private_client_secret, TestOidcProvider::kSecret);
    EXPECT_THAT(p.private_client_secret, ::testing::EndsWith("$$"));
    EXPECT_EQ(p.clear_private_client_secret(), TestOidcProvider::kSecret);
    // Kept to compare the stored text itself. Reading back the clear secret would not show whether
    // a save had enciphered it afresh.
    const std::string cipher = p.private_client_secret;

    // Another field changes: caches and cipher text stay.
    p.authorization_code_scope = "openid groups";
    p.save();
    p = stored_provider();
    // All four fields must be present here; the negated "or" further down demands that all four
    // are gone.
    EXPECT_TRUE(p.openid_config && p.jwks && p.openid_config_last_refreshed &&
                p.jwks_last_refreshed);
    EXPECT_EQ(p.private_client_secret, cipher);

    // A new clear secret is enciphered; the issuer change empties both caches.
    p.private_client_secret = "another secret";
    // A trailing slash leads to the same discovery document, yet it counts as a changed issuer:
    // the rule compares the stored text, so both documents and both stamps are dropped.
    p.issuer_url = provider_->issuer() + "/";
    p.save();
    p = stored_provider();
    EXPECT_FALSE(p.openid_config || p.jwks || p.openid_config_last_refreshed ||
                 p.jwks_last_refreshed);
    EXPECT_NE(p.private_client_secret, "another secret");
    EXPECT_EQ(p.clear_private_client_secret(), "another secret");
}

TEST_P(HandlerTest, NoProviderGivesItsErrorEverywhere) {
    // No provider row is made in this test. The arguments are mere placeholders, since the lookup
    // fails before they matter, and full equality rules out any further member such as "details".
    const json expected = {{"error", ERROR_PROVIDER_NOT_FOUND}};
    EXPECT_EQ(handler_->get_authorization_url("https://site/cb", "s", "v"), expected);
    EXPECT_EQ(handler_->exchange_code_for_tokens("c", "https://site/cb"), expected);
    EXPECT_EQ(handler_->refresh_token("r"), expected);
    EXPECT_EQ(handler_->get_user_info("a"), expected);
    EXPECT_EQ(handler_->revoke_token("t"), expected);
    EXPECT_EQ(handler_->decode_token("t"), expected);
    EXPECT_EQ(handler_->get_client_credentials_token(), expected);
}

TEST_P(HandlerTest, MissingEndpointsGiveTheirErrors) {
    make_provider();
    // One member to leave out of the discovery document, the call that needs it and the error
    // expected. The three grants share "token_endpoint" and therefore one error code.
    struct Case {
        const char* key;
        std::function<json()> call;
        const char* error;
    };
    // The lambdas delay the calls until the loop has changed the document; called while the table
    // is built, they would still find the endpoints.
    const std::vector<Case> cases = {
        {"authorization_endpoint",
         [&] { return handler_->get_authorization_url("https://site/cb", "s", "v"); },
         ERROR_AUTHORIZATION_ENDPOINT_NOT_FOUND},
        {"token_endpoint", [&] { return handler_->exchange_code_for_tokens("c", "u"); },
         ERROR_TOKEN_ENDPOINT_NOT_FOUND},
        {"token_endpoint", [&] { return handler_->refresh_token("r"); },
         ERROR_TOKEN_ENDPOINT_NOT_FOUND},
        {"token_endpoint", [&] { return handler_->get_client_credentials_token(); },
         ERROR_TOKEN_ENDPOINT_NOT_FOUND},
        {"userinfo_endpoint", [&] { return handler_->get_user_info("a"); },
         ERROR_USERINFO_ENDPOINT_NOT_FOUND},
        {"revocation_endpoint", [&] { return handler_->revoke_token("t"); },
         ERROR_REVOCATION_ENDPOINT_NOT_FOUND},
    };
    for (const auto& c : cases) {
        provider_->control("script", {{"discovery_omit", {c.key}}});
        auto p = stored_provider();
        // Without this the handler would go on using the cached document, which still lists the
        // endpoint left out by the script.
        p.openid_config_last_refreshed.reset();
        p.save({"openid_config_last_refreshed"});
        const json r = c.call();
        EXPECT_EQ(r.value("error", ""), c.error) << c.key;
        // The details name the missing member, for example "Could not find token_endpoint."
        EXPECT_EQ(r.value("details", ""), std::string("Could not find ") + c.key + ".");
    }
}

TEST_P(HandlerTest, CodeExchangeWithPkce) {
    make_provider();
    const std::string redirect = "https://site.example/oauth/callback/";
    // The same verifier must serve both halves of the flow: its challenge goes out in the
    // authorization URL, the verifier itself not before the code is exchanged.
    const std::string verifier = make_code_verifier();
    const json url = handler_->get_authorization_url(redirect, "state-1", verifier);
    ASSERT_TRUE(url.contains("url")) << url.dump();
    auto q = query_of(url["url"]);
    EXPECT_EQ(q["response_type"], "code");
    EXPECT_EQ(q["client_id"], TestOidcProvider::kClient);
    EXPECT_EQ(q["redirect_uri"], redirect);
    EXPECT_EQ(q["scope"], "openid profile email");
    EXPECT_EQ(q["code_challenge"], code_challenge(verifier));
    EXPECT_EQ(q["code_challenge_method"], "S256");

    auto back = authorize(url["url"]);
    EXPECT_EQ(back["state"], "state-1");
    const json tokens = handler_->exchange_code_for_tokens(back["code"], redirect, verifier);
    ASSERT_TRUE(tokens.contains("access_token")) << tokens.dump();
    EXPECT_TRUE(tokens.contains("refresh_token"));
    EXPECT_EQ(tokens["token_type"], "Bearer");
    // The handler turns the provider's lifetime of 3600 seconds into an absolute time. The
    // equality can be exact because the fixture's clock does not move between the call and this
    // line.
    EXPECT_DOUBLE_EQ(tokens["expires_at"].get<double>(), now_seconds() + 3600);
    const json decoded = handler_->decode_token(tokens["access_token"]);
    // "subject-1" is the provider's own user, unlike the "subject-9" of tokens minted from
    // claims(), so this token really came from the exchange.
    EXPECT_EQ(decoded.value("sub", ""), "subject-1") << decoded.dump();

    // A wrong verifier, none at all, or a code used twice are refused by the provider.
    for (const std::string& v : {std::string("wrong"), std::string()}) {
        // A new code for each try, bound to the right verifier. Reusing the code spent above would
        // be refused for that reason alone and would not test the verifier.
        auto again = authorize(handler_->get_authorization_url(redirect, "s", verifier)["url"]);
        const json r = handler_->exchange_code_for_tokens(again["code"], redirect, v);
        EXPECT_EQ(r.value("error", ""), ERROR_EXCHANGE_CODE_FAILED) << v;
        // The provider's own error code must survive in the details beside the handler's general
        // one.
        EXPECT_THAT(r.value("details", ""), ::testing::HasSubstr("invalid_grant"));
    }
    // Redirect and verifier are the right ones here, so the second use of the code is the one
    // thing left to refuse.
    const json reused = handler_->exchange_code_for_tokens(back["code"], redirect, verifier);
    EXPECT_EQ(reused.value("error", ""), ERROR_EXCHANGE_CODE_FAILED);

    // The client authenticates with the stored secret; a wrong one fails at the provider.
    auto p = stored_provider();
    // Assigned in clear and enciphered by save(). This stays the last step, since no later
    // exchange in this test could authenticate.
    p.private_client_secret = "not the secret";
    p.save();
    auto code = authorize(handler_->get_authorization_url(redirect, "s", verifier)["url"]);
    EXPECT_EQ(
        handler_->exchange_code_for_tokens(code["code"], redirect, verifier).value("error", ""),
        ERROR_EXCHANGE_CODE_FAILED);
}

TEST_P(HandlerTest, RefreshAndClientCredentials) {
    make_provider();
    // The provider issues a refresh token on request, which saves going through the code flow. It
    // is good for one use: the second call with the same token below has to fail.
    const std::string rt = provider_->control("refresh_token")["refresh_token"];
    const json refreshed = handler_->refresh_token(rt);
    ASSERT_TRUE(refreshed.contains("access_token")) << refreshed.dump();
    EXPECT_TRUE(refreshed.contains("expires_at"));
    EXPECT_EQ(handler_->refresh_token(rt).value("error", ""), ERROR_REFRESH_TOKEN_FAILED);

    // Scope: none sent when empty; blanks collapse to one.
    struct Case {
        std::optional<std::string> scope;
        json sent;
    };
    // An unset, empty or blank scope must leave the parameter out, which the provider's statistics
    // show as null. In the last case two spaces and a tab each become one space, giving "recorders
    // read all".
    const std::vector<Case> cases = {{std::nullopt, nullptr},
                                     {std::string(""), nullptr},
                                     {std::string("  "), nullptr},
                                     {std::string("recorders  read\tall"), "recorders read all"}};
    for (const auto& c : cases) {
        auto p = stored_provider();
        p.client_credentials_scope = c.scope;
        p.save();
        const json t = handler_->get_client_credentials_token();
        ASSERT_TRUE(t.contains("access_token")) << t.dump();
        EXPECT_DOUBLE_EQ(t["expires_at"].get<double>(), now_seconds() + 3600);
        // The statistics keep a list over all requests, so the last entry belongs to the call just
        // made.
        EXPECT_EQ(provider_->stats()["client_credentials_scopes"].back(), c.sent);
    }

    // An answer without a lifetime gives no "expires_at" at all; the handler does not make one up.
    provider_->control("script", {{"expires_in", nullptr}});
    const json no_expiry = handler_->get_client_credentials_token();
    EXPECT_TRUE(no_expiry.contains("access_token"));
    EXPECT_FALSE(no_expiry.contains("expires_at"));

    // The failure is keyed by the grant as well as the endpoint.
    provider_->control("script", {{"failures", {{"token:client_credentials", {{"status", 400}}}}}});
    const json failed = handler_->get_client_credentials_token();
    EXPECT_EQ(failed.value("error", ""), ERROR_CLIENT_CREDENTIALS_GRANT_FAILED);
    EXPECT_TRUE(failed.contains("details"));
}

TEST_P(HandlerTest, UserInfoAndRevocation) {
    make_provider();
    const std::string token = provider_->mint(claims());
    const json info = handler_->get_user_info(token);
    EXPECT_EQ(info.value("sub", ""), "subject-9");
    EXPECT_EQ(info.value("preferred_username", ""), "alice");
    // The provider's error object is the answer as it is.
    EXPECT_EQ(handler_->get_user_info(""), json({{"error", "invalid_token"}}));
    provider_->control("script", {{"failures", {{"userinfo", "garbage"}}}});
    EXPECT_EQ(handler_->get_user_info(token).value("error", ""), ERROR_GET_USER_INFO_FAILED);

    EXPECT_EQ(handler_->revoke_token(token), json({{"success", true}}));
    provider_->control("script", {{"failures", {{"revoke", {{"status", 503}, {"body", "busy"}}}}}});
    const json r = handler_->revoke_token(token, "refresh_token");
    EXPECT_EQ(r.value("error", ""), ERROR_REVOKE_TOKEN_FAILED);
    EXPECT_EQ(r.value("status_code", 0), 503);
    // The quotation marks belong to the expected text: the body "busy" comes back as a JSON
    // string. The status of a failed revocation is reported separately as a number.
    EXPECT_EQ(r.value("details", ""), "\"busy\"");
}

TEST_P(HandlerTest, TokenDecoding) {
    make_provider();
    const double now = now_seconds();
    struct Case {
        std::string what;
        json claims;
        std::string kid;
        std::string alg;
        bool ok;
    };
    // Either client identifier is a valid audience, alone or in a list. "exp" must lie in the
    // future, while "nbf" may equal the present moment. A key that states an algorithm accepts
    // that one; the RSA key without one accepts RS256 and PS384. HMAC must fail with both, because
    // its key signs as well as checks and these keys are published.
    const std::vector<Case> cases = {
        {"RSA key by kid", claims(), "rsa1", "RS256", true},
        {"EC key by kid", claims(), "ec1", "ES256", true},
        {"public client in an audience list",
         claims({{"aud", {"other", TestOidcProvider::kPublicClient}}}), "rsa1", "RS256", true},
        {"audience of neither client", claims({{"aud", "other"}}), "rsa1", "RS256", false},
        {"expired", claims({{"exp", now - 1}}), "rsa1", "RS256", false},
        {"not yet valid", claims({{"nbf", now + 60}}), "rsa1", "RS256", false},
        {"valid from now on", claims({{"nbf", now}}), "rsa1", "RS256", true},
        {"encryption key", claims(), "enc1", "RS256", false},
        {"key without alg, RSA algorithm", claims(), "rsa-noalg", "RS256", true},
        {"key without alg, PSS", claims(), "rsa-noalg", "PS384", true},
        {"other algorithm than the key's", claims(), "rsa1", "RS512", false},
        {"HMAC keyed with the public key", claims(), "rsa1", "HS256", false},
        {"HMAC on a key without alg", claims(), "rsa-noalg", "HS256", false},
        {"unsigned", claims(), "rsa1", "none", false},
    };
    for (const auto& c : cases) {
        // Signed with the key and algorithm of the case, so a refusal has the named cause and not
        // a broken signature.
        const json r = handler_->decode_token(provider_->mint(c.claims, c.kid, c.alg));
        if (c.ok) {
            EXPECT_EQ(r.value("sub", ""), "subject-9") << c.what << ": " << r.dump();
        } else {
            EXPECT_EQ(r.value("error", ""), ERROR_DECODE_TOKEN_FAILED) << c.what;
            EXPECT_TRUE(r.contains("details")) << c.what;
        }
    }
    // A key named in the header that the set lacks, and a token signed by one key but naming
    // another.
    const json unknown =
        handler_->decode_token(provider_->mint(claims(), "rsa1", "RS256", {{"kid", "rotated"}}));
    EXPECT_EQ(unknown.value("details", ""), "Unable to find a signing key that matches rotated");
    // The header leads to a key that exists and allows RS256, so the signature check itself has to
    // refuse this token.
    EXPECT_TRUE(
        handler_->decode_token(provider_->mint(claims(), "rsa-noalg", "RS256", {{"kid", "rsa1"}}))
            .contains("error"));
    EXPECT_TRUE(handler_->decode_token("").contains("error"));
    // The key set was fetched once for all of these.
    EXPECT_EQ(count("jwks"), 1);
}

TEST_P(HandlerTest, TokenStore) {
    make_provider();
    OAuthUser u;
    u.oauth_subject = "subject-1";
    fdb::save(u);
    // No stored expiry, and the boundary at 60 seconds.
    EXPECT_TRUE(u.should_refresh_token(60, clock_));
    // With 61 seconds left and a margin of 60 the token is kept; with exactly 60 left it is due. A
    // token without a known expiry counts as due.
    u.access_token_expiration_time = clock_ + seconds(61);
    EXPECT_FALSE(u.should_refresh_token(60, clock_));
    u.access_token_expiration_time = clock_ + seconds(60);
    EXPECT_TRUE(u.should_refresh_token(60, clock_));

    // The expiry arrives as seconds with a fraction: 1,800,000,000.25 s must be stored as
    // 1,800,000,000,250,000 microseconds. A quarter has an exact binary form, so the comparison
    // below needs no tolerance.
    u.update_token_data(
        {{"access_token", "AT-1"}, {"refresh_token", "RT-1"}, {"expires_at", 1'800'000'000.25}});
    // Loaded again to check the row and not the object in memory. The fields hold the vault form;
    // the getters give the clear tokens.
    auto stored = fdb::objects<OAuthUser>().get("id", fdb::Value(u.id));
    EXPECT_NE(stored.access_token.value_or(""), "AT-1");
    EXPECT_NE(stored.refresh_token.value_or(""), "RT-1");
    EXPECT_EQ(stored.get_access_token(), "AT-1");
    EXPECT_EQ(stored.get_refresh_token(), "RT-1");
    EXPECT_EQ(stored.access_token_expiration_time->time_since_epoch(),
              std::chrono::microseconds(1'800'000'000'250'000));

    // An answer without a refresh token keeps the stored one.
    stored.update_token_data({{"access_token", "AT-2"}});
    stored = fdb::objects<OAuthUser>().get("id", fdb::Value(u.id));
    EXPECT_EQ(stored.get_access_token(), "AT-2");
    EXPECT_EQ(stored.get_refresh_token(), "RT-1");

    // Refresh: the provider does not know RT-1; a real refresh token gives new tokens.
    EXPECT_FALSE(stored.refresh_access_token(*handler_));
    // The field is set directly, so the value must be put into vault form here; update_token_data
    // does this itself.
    stored.refresh_token = to_vault_form(provider_->control("refresh_token")["refresh_token"]);
    ASSERT_TRUE(stored.refresh_access_token(*handler_));
    stored = fdb::objects<OAuthUser>().get("id", fdb::Value(u.id));
    // The new access token must be one the handler itself accepts, and the reload above shows that
    // the refresh was saved.
    EXPECT_FALSE(handler_->decode_token(*stored.get_access_token()).contains("error"));
    EXPECT_NE(stored.get_refresh_token(), "RT-1");
    // A user without a refresh token gets false, not an exception.
    OAuthUser empty;
    EXPECT_FALSE(empty.refresh_access_token(*handler_));
}

TEST_P(HandlerTest, SchemaHistoryEnciphersStoredSecrets) {
    fdb::MigrationExecutor ex(*tdb_->db, registry_, nullptr);
    // Brings the schema to the state just before the encipherment, so that the row can be written
    // as old data and then carried forward and back.
    ex.migrate({{"oauth", "0002_add_groups_claim_name"}});
    auto& d = *tdb_->db;
    // A row as the releases before the vault form wrote it: the secret in clear (the
    // framework's save, without the provider's rules).
    OAuthProvider old;
    old.private_client_id = "confidential";
    old.private_client_secret = "clear secret";
    old.public_client_id = "public";
    old.issuer_url = "https://idp.example";
    fdb::save(old);
    // The forward step must encipher rows that already exist, in a form the current provider class
    // can read.
    ex.migrate({{"oauth", "0003_encrypt_private_client_secret"}});
    auto p = stored_provider();
    EXPECT_NE(p.private_client_secret, "clear secret");
    EXPECT_EQ(p.clear_private_client_secret(), "clear secret");
    // The step back must restore the clear text. Plain SQL reads the column as it is stored, with
    // no model code in between.
    ex.migrate({{"oauth", "0002_add_groups_claim_name"}});
    auto rows = d.query("SELECT private_client_secret FROM oauth_provider");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), "clear secret");
}

// Runs all tests above once for each database engine and names them after it. GoogleTest does not
// run a TEST_P that has no such instantiation.
INSTANTIATE_TEST_SUITE_P(Engines, HandlerTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::oauth::testing
