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
#include "framework/http/session.hpp"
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
    // HTTP Basic credentials accepted on plain HTTP too (the API's own router only).
    bool basic_over_http = false;
    // The site's web sessions: a password change ends the user's other sessions there.
    std::shared_ptr<http::SessionStore> sessions;
};

class OrganizationWeb {
  public:
    OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger);
    OrganizationWeb(const OrganizationWeb&) = delete;
    OrganizationWeb& operator=(const OrganizationWeb&) = delete;

    // Adds the local backend and the one login lockout to `auth`, the forced-password-change
    // middleware to `app` (after the authentication middleware), and the pages below
    // "organization/", the password pages below "accounts/" and the API below "api/organization/".
    // With `shared_api` the API's viewsets are registered with that router (installed by its
    // owner afterwards) instead of a router of this object's own.
    void install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                 rest::ApiRouter* shared_api = nullptr);
    // The same without registering the API (the app registry registers it with the site's
    // router); `shared_api`, when given, gets the API's forced-password-change refusal.
    void install_pages(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                       rest::ApiRouter* shared_api = nullptr);
    // Registers the groups, users, roles and memberships viewsets below "organization/".
    static void register_api(rest::ApiRouter& router);

    const LoginLockout& lockout() const { return *lockout_; }

  private:
    OrgWebOptions options_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<LoginLockout> lockout_;
    std::shared_ptr<const http::Authenticator> auth_;
    rest::ApiRouter api_{"api/"};
};

}  // namespace kestrane::organization
