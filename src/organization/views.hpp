// The organization's pages below "organization/" and the password pages below "accounts/".
#pragma once

#include <string>

#include "framework/http/application.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization {

namespace http = framework::http;

// Adds every page to `app`. Needs the organization's scopes declared (declare_scopes).
void add_pages(http::Application& app, const PasswordPolicy& policy, const std::string& login_url);

}  // namespace kestrane::organization
