#include "oauth/session_tokens.hpp"

namespace kestrane::oauth {

void install_session_token_handler(ClientSettings settings) {
    zqapi::set_oauth_token_handler(std::make_shared<SessionTokenHandler>(
        std::make_shared<const oauth::OAuthTokenHandler>(std::move(settings))));
}

}  // namespace kestrane::oauth
