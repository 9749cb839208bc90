// The pages where a user of a local account sets a new password: "change my password" (the old
// password checked under the login lockout) and the page an e-mailed link opens, and the forced
// password change that holds a user on the first until the password is changed. The module
// states the account and the link's token checks; the pages keep the texts, the redirects and
// the session handling.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "framework/app/app.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/session.hpp"

namespace kestrane::framework::views {

// Stores a new password, or returns the texts of the password rules it breaks (nothing stored
// then). std::invalid_argument refuses it with its text above the form.
using StorePassword = std::function<std::vector<std::string>(const std::string& password)>;

// The signed-in user's account.
struct PasswordAccount {
    std::string username;  // counted by the lockout under this name
    bool local = true;     // false: its password is not kept here
    std::function<bool(const std::string& password)> check;  // the current password
    StorePassword store;
    // Ends every session of the user in the site's store (the page's own goes on under a new
    // key); unset: none.
    std::function<void(http::SessionStore&)> end_sessions;
};

// Whether the request's signed-in user must set a new password before going on (a forced
// change, an expired password).
using MustChangePassword = std::function<bool(const http::Request&)>;

// Pages of a user who must change the password redirect to `change_url`; static files, the
// logout page, the change pages (below `change_url`) and the API are left alone.
http::Middleware forced_password_change(MustChangePassword must_change,
                                        std::string change_url = "/accounts/password_change/");
// The API's side: such a user's requests are refused with 403 and a text naming `change_url`
// (an ApiSettings::after_authentication hook).
std::function<void(http::Request&)> forced_password_change_refusal(
    MustChangePassword must_change, std::string change_url = "/accounts/password_change/");

// What a module states for the password pages of its accounts.
struct PasswordPages {
    // The request's signed-in account; nothing: the page is refused ("You must log in.").
    std::function<std::optional<PasswordAccount>(http::Request&)> account;
    // Set: such a user is held on the change page (pages and API, forced_password_change), and
    // the page says why.
    MustChangePassword must_change;
    // Whether an e-mailed link's token is unused and unexpired; a bad one gets 404.
    std::function<bool(const std::string& token)> token_valid;
    // Sets a new password with the link's token (spending it), as StorePassword does.
    std::function<std::vector<std::string>(const std::string& token, const std::string& password)>
        use_token;
    std::string login_url = "/accounts/login/";
};

// Adds "Change password" with the old password at "accounts/password_change/" (route
// "password_change", logged-in users; leads to the site root) and the page of an e-mailed link
// at "accounts/password_change/<token>/" ("password_change_token"; leads to the login page), and
// the forced change when `must_change` is set. The old password is checked under `site.auth`'s
// lockout; a changed password ends the user's other sessions in `site.sessions` (when given).
void install_password_pages(SiteContext& site, PasswordPages pages);

}  // namespace kestrane::framework::views
