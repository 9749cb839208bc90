// The pages where a user of a local account sets a new password: "change my password" (the old
// password checked under the login lockout) and the page an e-mailed link opens. The module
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

// "Change password" with the old password (counted by `auth`'s lockout when given); leads to
// the site root.
http::Response password_change_page(http::Request& request, const PasswordAccount& account,
                                    const http::Authenticator* auth);

// "Change password" from an e-mailed link whose token the caller checked; leads to `login_url`.
http::Response password_set_page(http::Request& request, const StorePassword& store,
                                 const std::string& login_url);

}  // namespace kestrane::framework::views
