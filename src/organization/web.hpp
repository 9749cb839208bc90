// The organization's pages and REST API, and the login pieces it adds to the web application:
// the local authentication backend, the login-failure lockout around the login page, the forced
// password change, and the password-change pages.
//
// Every page and endpoint works only on the part of the group tree the user sees; changes need
// an administrator (superuser). Install once at start-up, before the server starts; the object
// must outlive the serving (the API routes refer to it).
#pragma once

#include <spdlog/logger.h>

#include <memory>

#include "framework/http/application.hpp"
#include "framework/rest/router.hpp"
#include "organization/auth.hpp"
#include "organization/middleware.hpp"
#include "organization/passwords.hpp"
#include "organization/visibility.hpp"

namespace kestrane::organization {

namespace rest = kestrane::framework::rest;

struct OrgWebOptions {
    PasswordPolicy password;
    LockoutPolicy lockout;
    std::string login_url = "/accounts/login/";
};

class OrganizationWeb {
  public:
    OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger);
    OrganizationWeb(const OrganizationWeb&) = delete;
    OrganizationWeb& operator=(const OrganizationWeb&) = delete;

    // Adds the local backend to `auth`, the lockout and forced-password-change middleware to
    // `app` (after the authentication middleware), and the pages below "organization/", the
    // password pages below "accounts/" and the API below "api/organization/".
    // With `shared_api` the API's viewsets are registered with that router (installed by its
    // owner afterwards) instead of a router of this object's own.
    void install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                 rest::ApiRouter* shared_api = nullptr);
    // The same without the API (the app registry registers it with the site's router).
    void install_pages(http::Application& app, std::shared_ptr<http::Authenticator> auth);
    // Registers the groups, users, roles and memberships viewsets below "organization/".
    static void register_api(rest::ApiRouter& router);

    const LoginLockout& lockout() const { return lockout_; }

  private:
    OrgWebOptions options_;
    std::shared_ptr<spdlog::logger> logger_;
    LoginLockout lockout_;
    rest::ApiRouter api_{"api/"};
};

}  // namespace kestrane::organization
