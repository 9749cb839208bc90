// The desktop-client module's descriptor: app "qlf", after the directory and OpenID Connect
// modules, whose login backends its desktop-client logins use, with the site's password check
// and lockout.
#pragma once

#include <functional>

#include "framework/app/app.hpp"
#include "oauth/http_client.hpp"
#include "organization/passwords.hpp"

namespace kestrane::qlf {

struct QlfAppOptions {
    // What the provider requests of the OAuth login are made with (tests give their CA).
    oauth::ClientSettings oauth_settings;
    organization::PasswordPolicy policy;
    // Whether the site serves HTTPS (a desktop-client login over plain HTTP is then refused).
    std::function<bool()> https_configured;
};

framework::App app(QlfAppOptions options = {});

}  // namespace kestrane::qlf
