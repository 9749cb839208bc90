// The OAuth client-credentials token that a recorder session presents when it logs into a
// recorder with OAuth, seen from the session's side.
//
// The session module sits below the identity modules, so it declares the one operation it needs
// as a small interface and the process installs the real handler at start-up. Until a handler
// is installed, the process-wide handler is a FakeOAuthTokenHandler that knows no provider and
// answers every request with the "provider does not exist" error.
//
// Thread safety: set_oauth_token_handler and oauth_token_handler may be called from any thread.
// FakeOAuthTokenHandler is safe across threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrane::zqapi {

// The name under which the system's identity provider is written to recorders and which a
// session names when it logs in with OAuth.
inline constexpr std::string_view IDP_NAME = "idp01";

// The error text of a token request when no provider is configured.
inline constexpr std::string_view ERROR_PROVIDER_NOT_FOUND = "OAuth provider does not exist.";

class OAuthTokenHandler {
  public:
    virtual ~OAuthTokenHandler() = default;
    // A new client-credentials token. The result is a JSON object: the provider's token
    // response ("access_token", "expires_in", "expires_at" and whatever else the provider
    // sends) or an object with the key "error" (and maybe "details"). Never throws for a
    // provider or transport failure; those come back as "error".
    virtual nlohmann::json get_client_credentials_token() = 0;
};

// Installs the process-wide handler; null puts the fake without provider back.
void set_oauth_token_handler(std::shared_ptr<OAuthTokenHandler> handler);
// The process-wide handler (never null).
std::shared_ptr<OAuthTokenHandler> oauth_token_handler();

// A handler of our own: answers from a queue of prepared responses, then with the fallback
// response (by default the "provider does not exist" error). Counts the requests.
class FakeOAuthTokenHandler : public OAuthTokenHandler {
  public:
    FakeOAuthTokenHandler();
    nlohmann::json get_client_credentials_token() override;

    // Queues one response for the next request.
    void push_response(nlohmann::json response);
    // The response given once the queue is empty.
    void set_fallback(nlohmann::json response);
    // Requests answered so far.
    std::size_t requests() const;

  private:
    mutable std::mutex mu_;
    std::deque<nlohmann::json> queue_;
    nlohmann::json fallback_;
    std::size_t requests_ = 0;
};

}  // namespace kestrane::zqapi
