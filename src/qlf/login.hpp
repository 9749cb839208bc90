// The desktop client's login: a form posted to the site root with "format" = "qlf", answered
// with one enciphered file of client settings lines and the server list of the recorders the
// user may see, with the user's credentials where the user has an account.
//
// Three logins: a Kerberos ticket ("token"), a provider access token ("access_token"), or a user
// name and password, the last one counted by the site's login-failure lockout like the login
// page. Failures answer 403 with an empty body; a user who must change the password gets a JSON
// body naming the user. The form and the reply are never logged.
//
// install_qlf_logins runs once at start-up; the handlers are safe from every request thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "domain/backends.hpp"
#include "framework/http/application.hpp"
#include "framework/http/auth.hpp"
#include "oauth/backends.hpp"
#include "organization/models.hpp"
#include "organization/passwords.hpp"
#include "server/serverlist_file.hpp"
#include "utils/logging.hpp"

namespace kestrane::qlf {

namespace http = kestrane::framework::http;
using organization::EnterpriseUser;
using server::QlfUserAuthInfo;

inline constexpr const char* CLIENT_MANIFEST_FILE_NAME = "zqFileInfo.txt";
// Where the installers page serves the installers folder.
inline constexpr const char* INSTALLERS_URL_PATH = "/servers/installers/";

// What the logins are made with.
struct QlfLogins {
    // The site's password check with its lockout (the login page's); none: unlimited.
    std::shared_ptr<const http::Authenticator> auth;
    std::shared_ptr<domain::EnterpriseLDAPAuthBackend> ldap;
    std::shared_ptr<oauth::OAuthAuthBackend> oauth;
    organization::PasswordPolicy policy;
    // True when the site serves HTTPS: a login over plain HTTP is then refused (403), since it
    // carries a password or token and is answered with recorder credentials. The web server
    // also marks such requests itself (the request attribute "https_available").
    std::function<bool()> https_configured;
    utils::Logger logger;
};

// Sets the logins of this process (replacing earlier ones).
void install_qlf_logins(std::shared_ptr<const QlfLogins> logins);
// The logins in force; nothing before install_qlf_logins.
std::shared_ptr<const QlfLogins> qlf_logins();

// The desktop-client login of a POST to the site root whose "format" is "qlf": the token login
// for a non-empty "token", else the OAuth login for a non-empty "access_token", else the user
// name and password login. Before install_qlf_logins every login answers 403.
http::Response qlf_login(http::Request& request);

// "username" and "password" under the lockout (a locked-out request gets the login page, 403);
// 400 for an empty field; 403 for no user; 403 {"error": "password_change_required", "slug"}
// for a user who must change the password; else the reply with the typed password. Inactive
// users are admitted.
http::Response qlf_login_username_password(http::Request& request);
// "token": the base64 text of a Kerberos GSS-API token (400 when it is not base64); 403 for no
// user; else the reply without a password. Inactive users are admitted.
http::Response qlf_login_token(http::Request& request);
// "access_token" of the identity provider; inactive users are refused; 403 for no user; else the
// reply without a password.
http::Response qlf_login_oauth_access_token(http::Request& request);

// The reply for an authenticated user: status 200, "text/ini", attachment "<group name>.ini",
// the enciphered client settings lines and server list. `directory` is the directory service
// the login attached to a directory-group user (required for one: raises
// std::invalid_argument without it).
http::Response generate_qlf_response(http::Request& request, const EnterpriseUser& user,
                                     const std::string& password = "",
                                     std::shared_ptr<domain::LdapUserService> directory = nullptr);
// The deciphered text of that reply.
std::string qlf_reply_text(http::Request& request, const EnterpriseUser& user,
                           const std::string& password = "",
                           std::shared_ptr<domain::LdapUserService> directory = nullptr);

}  // namespace kestrane::qlf
