// The organization's part of the web site, declared on its app descriptor: the local
// authentication backend and the one login-failure lockout of the site, the password pages with
// the forced password change, what the logged-in user may see (read once per request), the
// pages and the REST API.
//
// Every page and endpoint works only on the part of the group tree the user sees; changes need
// an administrator (superuser).
#pragma once

#include <string>

#include "framework/app/app.hpp"
#include "framework/rest/router.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"

namespace kestrane::organization {

namespace rest = kestrane::framework::rest;

struct OrgWebOptions {
    PasswordPolicy password;
    LockoutPolicy lockout;
    std::string login_url = "/accounts/login/";
};

// Registers the groups, users, roles and memberships viewsets below "organization/".
void register_api(rest::ApiRouter& router);
// How the users resource (and the search's user hits) show a user: every field but the
// password and the change stamps, the slug read-only, and "full_name".
std::shared_ptr<const rest::ModelSerializer> EnterpriseUserSerializer();

// Fills the web part of the organization's descriptor `app`.
void declare_web(framework::App& app, OrgWebOptions options = {});

}  // namespace kestrane::organization
