/*
 * Carries out the OAuth client operations, each of which loads the provider afresh; those that
 * contact it then look up an endpoint in its discovery document and send one request. The three
 * token grants differ only in the form they build and share token_request for everything after it.
 * A browser login calls make_state and make_code_verifier first, then get_authorization_url, and
 * later exchange_code_for_tokens with that same verifier. The provider is loaded outside the try
 * blocks, so an exception from that step reaches the caller instead of becoming an error object.
 */
#include "oauth/token_handler.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <atomic>
#include <sstream>

#include "oauth/jwt.hpp"
#include "utils/logging.hpp"

namespace kestrane::oauth {

using nlohmann::json;

namespace {

json error_result(const char* text, const std::string& details) {
    return json{{"error", text}, {"details", details}};
}

// Unlike the results of error_result, this one has no "details", so a caller must check for that
// key before reading it.
json no_provider() {
    return json{{"error", ERROR_PROVIDER_NOT_FOUND}};
}

// Reads the scope word by word, so any run of spaces, tabs or line breaks becomes one space and
// the ends are trimmed: " openid   email " gives "openid email". Blank input gives an empty
// string, which get_client_credentials_token relies on to leave the parameter out.
std::string join_scope(const std::string& scope) {
    std::istringstream in(scope);
    std::string item, out;
    while (in >> item) out += (out.empty() ? "" : " ") + item;
    return out;
}

std::string random_bytes(std::size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success only with 1. Any other answer must throw, because the string
    // still holds its zero fill and would otherwise be used as a secret. The cast to int is fine
    // for the sizes asked for here, 32 and 128.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
        throw std::runtime_error("the random source failed");
    return out;
}

// The division takes the tick count as microseconds: 1,500,000 ticks give 1.5. Both "expires_at"
// and the time handed to check_claims come from here, so they share one scale and keep their
// fractions.
double epoch_seconds(framework::db::DateTime t) {
    return static_cast<double>(t.time_since_epoch().count()) / 1e6;
}

}  // namespace

std::shared_ptr<spdlog::logger> oauth_logger() {
    return utils::LOGGER_FACTORY().get_logger("oauth");
}

bool provider_verification(const OAuthProvider& provider) {
    static std::atomic<bool> warned{false};
    // The order of the two tests matters: exchange runs only when verification is off, so a
    // provider with verification on does not use up the one warning. Because exchange sets the
    // flag and returns its old value in one step, two threads arriving together still log once.
    if (!provider.ssl_verification && !warned.exchange(true))
        oauth_logger()->warn(
            "TLS certificate verification of the OAuth provider {} is turned off by its "
            "settings.",
            provider.issuer_url);
    return provider.ssl_verification;
}

std::string make_state() {
    return b64url_encode(random_bytes(32));
}

std::string make_code_verifier() {
    static constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::string out;
    out.reserve(96);
    // Rejection sampling keeps every character equally likely (66 does not divide 256).
    const std::size_t limit = 256 - 256 % alphabet.size();
    // One batch of 128 bytes may yield fewer than 96 characters once the rejected bytes are gone,
    // so batches are drawn until the length is reached.
    while (out.size() < 96) {
        for (unsigned char b : random_bytes(128)) {
            // With 66 characters the limit is 256 - 58 = 198, three full rounds of the alphabet.
            // Byte 197 maps to index 65, the last character, while 198 to 255 are dropped; keeping
            // them would favour the first 58 characters.
            if (b >= limit) continue;
            out += alphabet[b % alphabet.size()];
            if (out.size() == 96) break;
        }
    }
    return out;
}

std::string code_challenge(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    // Hashes the verifier's characters as they are sent, not any decoded form, since the provider
    // repeats this same calculation on the "code_verifier" it receives.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return b64url_encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
}

// A null database is allowed and is not resolved here: database() looks up the process default at
// each use. A database that is passed in is kept alive by the shared pointer.
OAuthTokenHandler::OAuthTokenHandler(ClientSettings settings,
                                     std::shared_ptr<framework::db::Database> database)
    : settings_(std::move(settings)), database_(std::move(database)) {}

framework::db::Database& OAuthTokenHandler::database() const {
    return database_ ? *database_ : framework::db::Database::get();
}

std::string OAuthTokenHandler::get_endpoint(OAuthProvider& provider, const std::string& key) const {
    const json config = provider.get_openid_config(settings_, database());
    // On a JSON value that is not an object, find returns end(), so a null document takes the same
    // path as a missing key. An entry that is not a string or is empty counts as missing too.
    auto it = config.find(key);
    if (it == config.end() || !it->is_string() || it->get<std::string>().empty())
        throw EndpointNotFoundError(key);
    return it->get<std::string>();
}

// Builds the URL without sending the login request itself; the browser does that. Only the
// challenge goes into the URL, so the caller must keep the verifier for exchange_code_for_tokens
// and the state to compare when the browser returns.
json OAuthTokenHandler::get_authorization_url(const std::string& redirect_uri,
                                              const std::string& state,
                                              const std::string& code_verifier) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    std::string endpoint;
    try {
        endpoint = get_endpoint(*provider, "authorization_endpoint");
    } catch (const EndpointNotFoundError& e) {
        oauth_logger()->error("{} {}", ERROR_AUTHORIZATION_ENDPOINT_NOT_FOUND, e.what());
        return error_result(ERROR_AUTHORIZATION_ENDPOINT_NOT_FOUND, e.what());
    }
    const std::string query =
        form_encode({{"response_type", "code"},
                     {"client_id", provider->private_client_id},
                     {"redirect_uri", redirect_uri},
                     {"scope", join_scope(provider->authorization_code_scope)},
                     {"state", state},
                     {"code_challenge", code_challenge(code_verifier)},
                     {"code_challenge_method", PKCE_CHALLENGE_METHOD}});
    // An endpoint may already carry a query: "/authorize" is continued with "?",
    // "/authorize?tenant=a" with "&", so its own parameters survive.
    const char sep = endpoint.find('?') == std::string::npos ? '?' : '&';
    return json{{"url", endpoint + sep + query}};
}

// Common tail of the three grants. It returns either the provider's token object or an error
// object under error_text; an endpoint that cannot be found has its own text, so the two causes
// can be told apart.
json OAuthTokenHandler::token_request(OAuthProvider& provider,
                                      std::vector<std::pair<std::string, std::string>> form,
                                      const char* error_text) const {
    std::string endpoint;
    try {
        endpoint = get_endpoint(provider, "token_endpoint");
    } catch (const EndpointNotFoundError& e) {
        oauth_logger()->error("{} {}", ERROR_TOKEN_ENDPOINT_NOT_FOUND, e.what());
        return error_result(ERROR_TOKEN_ENDPOINT_NOT_FOUND, e.what());
    }
    HttpRequest r;
    r.url = endpoint;
    r.method = "POST";
    r.form = std::move(form);
    r.headers["Accept"] = "application/json";
    // The client identifies itself by HTTP Basic authentication, which is why the grant forms
    // carry no client id or secret; revoke_token puts both in its form instead.
    r.basic_auth = {provider.private_client_id, provider.clear_private_client_secret()};
    r.verify = provider_verification(provider);
    std::string details;
    try {
        // The clock is read before the request leaves, so "expires_at" errs early by the length of
        // the round trip. Sent at 1000 with "expires_in" 300, a token is marked as expiring at
        // 1300 even if the reply comes at 1002.
        const framework::db::DateTime received = settings_.now();
        HttpReply reply = send(r, settings_);
        // An error status is handled before any parsing, so a body that is not JSON, such as a
        // proxy's HTML page, still reaches "details" together with its status.
        if (reply.status >= 400) {
            details = "status " + std::to_string(reply.status) + ": " + reply.body;
        } else {
            json result = json::parse(reply.body);
            if (!result.is_object()) {
                details = "the token response is not a JSON object";
            } else if (result.contains("error")) {
                // A provider may report an error under a status below 400. The whole object is
                // kept as text so that fields beside "error" are not lost.
                details = result.dump();
            } else {
                // Only a JSON number counts: "expires_in" sent as the string "300" leaves the
                // result without "expires_at", so callers cannot take that field for granted.
                if (auto it = result.find("expires_in"); it != result.end() && it->is_number())
                    result["expires_at"] = epoch_seconds(received) + it->get<double>();
                return result;
            }
        }
    } catch (const TransportError& e) {
        details = e.what();
    } catch (const json::exception& e) {
        details = std::string("the token response is not JSON: ") + e.what();
    }
    oauth_logger()->error("{} {}", error_text, details);
    return error_result(error_text, details);
}

// OAuth requires the redirect URI to equal the one sent in the authorization request, so both
// steps must build it the same way.
json OAuthTokenHandler::exchange_code_for_tokens(const std::string& code,
                                                 const std::string& redirect_uri,
                                                 const std::string& code_verifier) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    std::vector<std::pair<std::string, std::string>> form = {
        {"grant_type", "authorization_code"}, {"code", code}, {"redirect_uri", redirect_uri}};
    if (!code_verifier.empty()) form.emplace_back("code_verifier", code_verifier);
    return token_request(*provider, std::move(form), ERROR_EXCHANGE_CODE_FAILED);
}

// The reply is returned as the provider sent it. OAuth lets a provider omit "refresh_token" from
// it, in which case the token passed in here stays the one to use.
json OAuthTokenHandler::refresh_token(const std::string& refresh_token) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    return token_request(*provider,
                         {{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}},
                         ERROR_REFRESH_TOKEN_FAILED);
}

json OAuthTokenHandler::get_client_credentials_token() const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "client_credentials"}};
    const std::string scope = join_scope(provider->client_credentials_scope.value_or(""));
    // A scope that is unset or blank is left out altogether rather than sent empty, which leaves
    // the choice of scope to the provider.
    if (!scope.empty()) form.emplace_back("scope", scope);
    return token_request(*provider, std::move(form), ERROR_CLIENT_CREDENTIALS_GRANT_FAILED);
}

json OAuthTokenHandler::get_user_info(const std::string& access_token) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    std::string endpoint;
    try {
        endpoint = get_endpoint(*provider, "userinfo_endpoint");
    } catch (const EndpointNotFoundError& e) {
        oauth_logger()->error("{} {}", ERROR_USERINFO_ENDPOINT_NOT_FOUND, e.what());
        return error_result(ERROR_USERINFO_ENDPOINT_NOT_FOUND, e.what());
    }
    HttpRequest r;
    r.url = endpoint;
    r.headers["Authorization"] = "Bearer " + access_token;
    r.headers["Accept"] = "application/json";
    r.verify = provider_verification(*provider);
    std::string details;
    try {
        HttpReply reply = send(r, settings_);
        // The status is not looked at: a 401 with a JSON body is returned as that body, while one
        // with an HTML body fails to parse and becomes an error below.
        return json::parse(reply.body);
    } catch (const TransportError& e) {
        details = e.what();
    } catch (const json::exception& e) {
        details = std::string("the user-info answer is not JSON: ") + e.what();
    }
    oauth_logger()->error("{} {}", ERROR_GET_USER_INFO_FAILED, details);
    return error_result(ERROR_GET_USER_INFO_FAILED, details);
}

json OAuthTokenHandler::revoke_token(const std::string& token,
                                     const std::string& token_type_hint) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    std::string endpoint;
    try {
        endpoint = get_endpoint(*provider, "revocation_endpoint");
    } catch (const EndpointNotFoundError& e) {
        oauth_logger()->error("{} {}", ERROR_REVOCATION_ENDPOINT_NOT_FOUND, e.what());
        return error_result(ERROR_REVOCATION_ENDPOINT_NOT_FOUND, e.what());
    }
    HttpRequest r;
    r.url = endpoint;
    r.method = "POST";
    r.form = {{"token", token},
              {"token_type_hint", token_type_hint},
              {"client_id", provider->private_client_id},
              {"client_secret", provider->clear_private_client_secret()}};
    r.verify = provider_verification(*provider);
    try {
        HttpReply reply = send(r, settings_);
        // Any status but these two is an error, and its body is passed on unparsed as text.
        // "status_code" exists only when the provider answered; a transport failure has "details"
        // alone.
        if (reply.status == 200 || reply.status == 204) return json{{"success", true}};
        oauth_logger()->error("{} status {}", ERROR_REVOKE_TOKEN_FAILED, reply.status);
        return json{{"error", ERROR_REVOKE_TOKEN_FAILED},
                    {"details", reply.body},
                    {"status_code", reply.status}};
    } catch (const TransportError& e) {
        oauth_logger()->error("{} {}", ERROR_REVOKE_TOKEN_FAILED, e.what());
        return error_result(ERROR_REVOKE_TOKEN_FAILED, e.what());
    }
}

json OAuthTokenHandler::decode_token(const std::string& token) const {
    auto provider = get_provider(database());
    if (!provider) return no_provider();
    const json jwks = provider->get_jwks(settings_, database());
    // An absent or empty key set ends here, before the token is read, with an error that has no
    // "details".
    if (!jwks.is_object() || jwks.empty()) {
        oauth_logger()->error(ERROR_DECODE_TOKEN_FAILED);
        return json{{"error", ERROR_DECODE_TOKEN_FAILED}};
    }
    try {
        JWKSHandler keys(jwks);
        // The key id comes from the token before anything in it is verified. It serves only to
        // pick one of the provider's own keys, and the signature must then match that key.
        const std::string kid = JWKSHandler::get_kid_from_token(token);
        auto key = JWKSHandler::get_key_from_kid(kid, keys.get_signing_keys());
        if (!key) {
            oauth_logger()->error("Unable to find a signing key that matches {}", kid);
            // Thrown to reach the handler below, which builds the error object, so an unknown key
            // id is logged twice.
            throw TokenError("Unable to find a signing key that matches " + kid);
        }
        // The signature comes before the claims, so check_claims judges only content the provider
        // signed. Claims are returned only if neither call throws.
        json claims = verify_signature(token, *key);
        check_claims(claims, {provider->public_client_id, provider->private_client_id},
                     epoch_seconds(settings_.now()));
        return claims;
    } catch (const TokenError& e) {
        oauth_logger()->error("{} {}", ERROR_DECODE_TOKEN_FAILED, e.what());
        return error_result(ERROR_DECODE_TOKEN_FAILED, e.what());
    } catch (const json::exception& e) {
        oauth_logger()->error("{} {}", ERROR_DECODE_TOKEN_FAILED, e.what());
        return error_result(ERROR_DECODE_TOKEN_FAILED, e.what());
    }
}

}  // namespace kestrane::oauth
