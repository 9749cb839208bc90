// The organization's pages below "organization/" and the password pages below "accounts/".
#pragma once

#include <memory>
#include <string>

#include "framework/http/application.hpp"
#include "framework/http/session.hpp"
#include "framework/views/password_pages.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// Adds every page below "organization/" to `app`. Needs the organization's scopes declared
// (declare_scopes). A password an administrator sets on a user's page ends that user's sessions
// in `sessions` (when given), the administrator's own one going on under a new key.
void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url,
               std::shared_ptr<http::SessionStore> sessions = nullptr);

// The password pages of the local accounts: the signed-in user's account, the forced change
// (forced, or expired under `policy`) and the e-mailed links' tokens. A password set through a
// link ends the user's sessions in `sessions` (when given).
framework::views::PasswordPages password_pages(
    const PasswordPolicy& policy, const std::string& login_url,
    std::shared_ptr<http::SessionStore> sessions = nullptr);

}  // namespace kestrane::organization
