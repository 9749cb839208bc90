// The OAuth 2.0 / OpenID Connect client operations that every other part of the identity
// feature calls, against the provider in use (loaded from the database at each call; nothing
// is kept between calls): the browser login's authorization URL with PKCE, the code exchange,
// the refresh, the user-info read, revocation, the check of a JWT access token against the
// provider's key set, and the client-credentials token of recorder logins.
//
// Results are JSON objects. A failure is an object with "error" (one of the texts below) and,
// where a cause exists, "details"; callers test only for "error". Token results are the
// provider's token response with "expires_at" (receipt time plus "expires_in", seconds since
// the epoch) added whenever "expires_in" is present.
//
// An OAuthTokenHandler holds only its settings; one object may serve every thread at once.
// Logs go to the "oauth" logger.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "oauth/http_client.hpp"
#include "oauth/models.hpp"

namespace kestrane::oauth {

inline constexpr const char* ERROR_PROVIDER_NOT_FOUND = "OAuth provider does not exist.";
inline constexpr const char* ERROR_EXCHANGE_CODE_FAILED =
    "Failed to get token using authorization code.";
inline constexpr const char* ERROR_REFRESH_TOKEN_FAILED = "Failed to refresh token.";
inline constexpr const char* ERROR_GET_USER_INFO_FAILED = "Failed to get user info.";
inline constexpr const char* ERROR_REVOKE_TOKEN_FAILED = "Failed to revoke token.";
inline constexpr const char* ERROR_AUTHORIZATION_ENDPOINT_NOT_FOUND =
    "Failed to get authorization endpoint.";
inline constexpr const char* ERROR_TOKEN_ENDPOINT_NOT_FOUND = "Failed to get token endpoint.";
inline constexpr const char* ERROR_USERINFO_ENDPOINT_NOT_FOUND = "Failed to get userinfo endpoint.";
inline constexpr const char* ERROR_REVOCATION_ENDPOINT_NOT_FOUND =
    "Failed to get revocation endpoint.";
inline constexpr const char* ERROR_DECODE_TOKEN_FAILED = "Failed to decode token.";
inline constexpr const char* ERROR_CLIENT_CREDENTIALS_GRANT_FAILED =
    "Failed to get token using client credentials grant.";

inline constexpr const char* PKCE_CHALLENGE_METHOD = "S256";

// The "oauth" logger.
std::shared_ptr<spdlog::logger> oauth_logger();

// Whether requests to this provider verify its certificate. Verification off is the
// administrator's choice; it is logged as a warning once per process.
bool provider_verification(const OAuthProvider& provider);

// A discovery document without the endpoint asked for: "Could not find <key>."
class EndpointNotFoundError : public std::runtime_error {
  public:
    explicit EndpointNotFoundError(const std::string& key)
        : std::runtime_error("Could not find " + key + ".") {}
};

// The login secrets of one browser login, from a secure random source. Throws
// std::runtime_error when the random source fails.
// state: 32 random bytes as base64url without padding (43 characters).
std::string make_state();
// code verifier: 96 characters of the RFC 7636 verifier alphabet.
std::string make_code_verifier();
// The "S256" challenge of a verifier: base64url without padding of its SHA-256.
std::string code_challenge(const std::string& verifier);

class OAuthTokenHandler {
  public:
    explicit OAuthTokenHandler(ClientSettings settings = {},
                               std::shared_ptr<framework::db::Database> database = nullptr);

    // The endpoint under `key` of the provider's discovery document. Throws
    // EndpointNotFoundError when it has none (no document counts as none).
    std::string get_endpoint(OAuthProvider& provider, const std::string& key) const;

    // {"url": the authorization request URL with PKCE "S256"} or an error.
    nlohmann::json get_authorization_url(const std::string& redirect_uri, const std::string& state,
                                         const std::string& code_verifier) const;
    // The token result of the authorization code grant; "code_verifier" is sent when given.
    nlohmann::json exchange_code_for_tokens(const std::string& code,
                                            const std::string& redirect_uri,
                                            const std::string& code_verifier = "") const;
    nlohmann::json refresh_token(const std::string& refresh_token) const;
    // The provider's user-info object as it answers it (an error object of the provider is
    // passed on unchanged), or an error.
    nlohmann::json get_user_info(const std::string& access_token) const;
    // {"success": true} for status 200 or 204, else an error with "details" and "status_code".
    nlohmann::json revoke_token(const std::string& token,
                                const std::string& token_type_hint = "access_token") const;
    // The claims of a verified access token, or an error.
    nlohmann::json decode_token(const std::string& token) const;
    nlohmann::json get_client_credentials_token() const;

    const ClientSettings& settings() const { return settings_; }
    framework::db::Database& database() const;

  private:
    nlohmann::json token_request(OAuthProvider& provider,
                                 std::vector<std::pair<std::string, std::string>> form,
                                 const char* error_text) const;

    ClientSettings settings_;
    std::shared_ptr<framework::db::Database> database_;
};

}  // namespace kestrane::oauth
