// The organization's pages below "organization/" and the password pages below "accounts/".
#pragma once

#include <string>

#include "framework/http/application.hpp"
#include "framework/views/password_pages.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// Adds every page below "organization/" to `app`. Needs the organization's scopes declared
// (declare_scopes).
void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url);

// The password pages of the local accounts: the signed-in user's account, the forced change
// (forced, or expired under `policy`) and the e-mailed links' tokens.
framework::views::PasswordPages password_pages(const PasswordPolicy& policy,
                                               const std::string& login_url);

}  // namespace kestrane::organization
