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

// Registers the groups, users, roles and memberships viewsets below "organization/".
void register_api(rest::ApiRouter& router);

class OrganizationWeb {
  public:
    OrganizationWeb(OrgWebOptions options, std::shared_ptr<spdlog::logger> logger);
    OrganizationWeb(const OrganizationWeb&) = delete;
    OrganizationWeb& operator=(const OrganizationWeb&) = delete;

    // Adds the local backend and the one login lockout to `auth`, the forced-password-change
    // middleware to `app` (after the authentication middleware), the pages below
    // "organization/" and the password pages below "accounts/"; `api` gets the API's
    // forced-password-change refusal (its owner registers the viewsets and installs it).
    void install_pages(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                       rest::ApiRouter& api);
    // install_pages, and the API below "api/organization/" registered with `shared_api` (which
    // its owner installs afterwards) or, without one, with a router of this object's own that
    // is installed at once.
    void install(http::Application& app, std::shared_ptr<http::Authenticator> auth,
                 rest::ApiRouter* shared_api = nullptr);

    const LoginLockout& lockout() const { return *lockout_; }

  private:
    OrgWebOptions options_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<LoginLockout> lockout_;
    rest::ApiRouter api_{"api/"};
};

}  // namespace kestrane::organization
