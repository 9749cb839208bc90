// The recorder session's client-credentials tokens from the installation's provider: the token
// handler seen through the session's small interface, for the programs that log into recorders
// to install in its slot (zqapi::set_oauth_token_handler).
//
// Safe across threads: every request loads the provider afresh.
#pragma once

#include <memory>

#include "oauth/token_handler.hpp"
#include "zqapi_session/oauth_token_handler.hpp"

namespace kestrane::oauth {

class SessionTokenHandler : public zqapi::OAuthTokenHandler {
  public:
    explicit SessionTokenHandler(std::shared_ptr<const oauth::OAuthTokenHandler> handler)
        : handler_(std::move(handler)) {}
    // The handler's client-credentials token result (or its error result).
    nlohmann::json get_client_credentials_token() override {
        return handler_->get_client_credentials_token();
    }

  private:
    std::shared_ptr<const oauth::OAuthTokenHandler> handler_;
};

// Puts a SessionTokenHandler over a handler with `settings` into the session's slot.
void install_session_token_handler(ClientSettings settings = {});

}  // namespace kestrane::oauth
