// The pages where a user of a local account sets a new password: "change my password" (the old
// password checked under the login lockout) and the page an e-mailed link opens, and the forced
// password change that holds a user on the first until the password is changed. The module
// states the account; the pages keep the texts, the redirects and the session handling.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"

namespace kestrane::framework::views {

// Stores a new password, or returns the texts of the password rules it breaks (nothing stored
// then). std::invalid_argument refuses it with its text above the form.
using StorePassword = std::function<std::vector<std::string>(const std::string& password)>;

// The signed-in user's account.
struct PasswordAccount {
    std::string username;  // counted by the lockout under this name
    bool local = true;     // false: its password is not kept here
    bool must_change = false;
    std::function<bool(const std::string& password)> check;  // the current password
    StorePassword store;
    // Ends every session of the user (the page's own goes on under a new key); unset: none.
    std::function<void()> end_sessions;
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

// "Change password" with the old password (counted by `auth`'s lockout when given); leads to
// the site root.
http::Response password_change_page(http::Request& request, const PasswordAccount& account,
                                    const http::Authenticator* auth);

// "Change password" from an e-mailed link whose token the caller checked; leads to `login_url`.
http::Response password_set_page(http::Request& request, const StorePassword& store,
                                 const std::string& login_url);

}  // namespace kestrane::framework::views
