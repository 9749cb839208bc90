// The two steps of a browser login through the provider, hand-written pages with no record
// behind them: "oauthlogin/" sends the browser to the provider with a fresh state and PKCE
// verifier kept in its session; "oauth/callback/" takes the code back, checks the state,
// exchanges the code and logs the user in. Every failure ends on the login page with
// AUTHENTICATION_FAILED_MESSAGE; the reason is only in the log.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "framework/http/application.hpp"
#include "oauth/backends.hpp"

namespace kestrane::oauth {

// The session key of the pending login: {"state", "code_verifier"}.
inline constexpr const char* kPendingLoginKey = "oauth_pending_login";

// Whether the login page offers the provider's login: whether a provider is configured, from a
// copy the process keeps. A save or removal of the provider in this process is seen at the next
// call; one made by another process of the site once the copy is older than
// `_KN_OAUTH_PROVIDER_POLL_SECONDS` (decimal seconds, default 2; 0 reads at every call). A read
// costs at most two statements (the table's existence is kept by the data layer); a fresh copy
// none. Throws what the database throws; a failed read keeps nothing.
bool provider_login_offered(framework::db::Database& d = framework::db::Database::get());
// The clock the copy's age is taken from (tests; an empty function puts back the steady clock).
// Forgets the copy.
void set_provider_offer_clock(std::function<std::chrono::steady_clock::time_point()> now);

// Adds the routes "oauthlogin" and "oauth_callback" (both answer methods other than GET with
// 405 and need no login) and the administration pages of the single-page application
// ("idpsetup", "oauthrolemanager", "addoauthrole", "oauthroledetails"), for root
// administrators.
void install_pages(framework::http::Application& app, std::shared_ptr<OAuthAuthBackend> backend);

}  // namespace kestrane::oauth
