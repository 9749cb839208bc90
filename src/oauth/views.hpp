// The two steps of a browser login through the provider, hand-written pages with no record
// behind them: "oauthlogin/" sends the browser to the provider with a fresh state and PKCE
// verifier kept in its session; "oauth/callback/" takes the code back, checks the state,
// exchanges the code and logs the user in. Every failure ends on the login page with
// AUTHENTICATION_FAILED_MESSAGE; the reason is only in the log.
#pragma once

#include <memory>

#include "framework/http/application.hpp"
#include "oauth/backends.hpp"

namespace kestrane::oauth {

// The session key of the pending login: {"state", "code_verifier"}.
inline constexpr const char* kPendingLoginKey = "oauth_pending_login";

// Adds the routes "oauthlogin" and "oauth_callback" (both answer methods other than GET with
// 405 and need no login) and the administration pages of the single-page application
// ("idpsetup", "oauthrolemanager", "addoauthrole", "oauthroledetails"), for root
// administrators.
void install_pages(framework::http::Application& app, std::shared_ptr<OAuthAuthBackend> backend);

}  // namespace kestrane::oauth
