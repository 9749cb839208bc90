#pragma once
// Authentication hooks: backends that check credentials and find users again by id, login and
// logout on the request's session, and the page guards (login_required, super_required,
// root_required).
//
// Thread safety: the Authenticator is filled at start-up and then used by every request thread;
// backends must be safe to call concurrently.

#include "framework/http/request.hpp"

#include <memory>
#include <string>
#include <vector>

namespace kestrane::framework::http {

class AuthBackend {
  public:
    virtual ~AuthBackend() = default;
    // A name unique among the backends; stored in the session to find the user again.
    virtual std::string name() const = 0;
    // The user for these credentials, or nullopt when this backend does not accept them.
    virtual std::optional<AuthUser> authenticate(Request& request, const std::string& username,
                                                 const std::string& password) = 0;
    // The user with this id as stored at login, or nullopt when gone or inactive.
    virtual std::optional<AuthUser> get_user(const std::string& id) = 0;
};

class Authenticator {
  public:
    // Backends are asked in the order they were added.
    void add_backend(std::shared_ptr<AuthBackend> backend) {
        backends_.push_back(std::move(backend));
    }
    // Asks each backend in turn; returns the first user found together with the backend's name.
    std::optional<std::pair<AuthUser, std::string>> authenticate(Request& request,
                                                                 const std::string& username,
                                                                 const std::string& password) const;
    // The user that the named backend knows by `id`, or nullopt.
    std::optional<AuthUser> get_user(const std::string& backend, const std::string& id) const;

  private:
    std::vector<std::shared_ptr<AuthBackend>> backends_;
};

// Session keys used by login.
inline constexpr const char* kSessionUserId = "_auth_user_id";
inline constexpr const char* kSessionUserBackend = "_auth_user_backend";

// Records the user in the request's session under a new session key and a new CSRF secret, and
// sets request.user. Throws std::logic_error when the request has no session.
void login(Request& request, const AuthUser& user, const std::string& backend);
// Drops the session's data and key and clears request.user.
void logout(Request& request);

// Middleware that sets request.user from the session (after the session middleware).
Middleware authentication_middleware(std::shared_ptr<const Authenticator> auth);

// The login page address with "?next=" and the request's path and query.
std::string redirect_to_login_url(const Request& request, const std::string& login_url);

// Guards: anonymous users are sent to the login page with the page as the next address.
Handler login_required(Handler h, std::string login_url = "/accounts/login/");
// Superusers pass; every other user goes to the login page.
Handler super_required(Handler h, std::string login_url = "/accounts/login/");
// Only superusers of the root group pass; others go to the login page.
Handler root_required(Handler h, std::string login_url = "/accounts/login/");

}  // namespace kestrane::framework::http
