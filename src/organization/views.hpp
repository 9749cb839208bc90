// The organization's pages below "organization/" and the password pages below "accounts/".
#pragma once

#include <string>

#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "framework/http/session.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// Adds every page to `app`. Needs the organization's scopes declared (declare_scopes).
// Password checks of the password-change page go through `auth` (its lockout counts them); a
// changed password ends the user's other sessions in `sessions` (when given).
void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url,
               std::shared_ptr<const http::Authenticator> auth,
               std::shared_ptr<http::SessionStore> sessions = nullptr);

}  // namespace kestrane::organization
