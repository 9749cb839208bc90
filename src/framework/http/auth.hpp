#pragma once
// Authentication hooks: backends that check credentials and find users again by id, login and
// logout on the request's session, and the page guards (login_required, super_required,
// root_required).
//
// Thread safety: the Authenticator is filled at start-up and then used by every request thread;
// backends must be safe to call concurrently.

#include "framework/http/request.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// The limit on password guessing. Every check of a password said to belong to a user name asks
// admit() first, with the name as the client gave it and the client address; the lockout decides
// which names share a counter (letter case and blanks alone must not make a new one). A client
// chooses its other request headers freely, so nothing else is part of the key.
//
// Implementations are safe to call from every request thread at once.
class PasswordLockout {
  public:
    virtual ~PasswordLockout() = default;
    // In one indivisible step: when (username, address) already holds the limit of failures
    // inside the cool-off window, returns nullopt and records nothing (the password must then not
    // be checked); otherwise reserves one attempt now and returns its id. Parallel callers can
    // never have more attempts under way than the limit allows; an attempt still under way is no
    // failure, so a caller that would only be over the limit because of those may wait for them
    // to end instead of being refused. Throws on a database failure.
    virtual std::optional<std::int64_t> admit(const std::string& username,
                                              const std::string& address) = 0;
    // The admitted attempt `attempt` succeeded: withdraws it and forgets the failures, from every
    // address, counted against the account the name reached (and no other account's).
    virtual void succeeded(std::int64_t attempt, const std::string& username) = 0;
    // The admitted attempt `attempt` failed (a wrong password, or the check threw): it stays
    // counted as one failure. Every admitted attempt ends with exactly one of succeeded() or
    // failed().
    virtual void failed(std::int64_t attempt, const std::string& username) {
        (void)attempt;
        (void)username;
    }
};

// The key a user name is counted under: blanks at both ends dropped, ASCII letters in lower
// case, so " userB" and "USERB" share one counter.
std::string normalise_login_name(std::string_view username);

// The outcome of a guarded password check.
enum class PasswordCheck { Accepted, Refused, LockedOut };

// Shown when a locked-out name or address tries again.
inline constexpr const char* kLockedOutMessage =
    "Account locked: too many login failures. Please try again later.";

class Authenticator {
  public:
    // Backends are asked in the order they were added.
    void add_backend(std::shared_ptr<AuthBackend> backend) {
        backends_.push_back(std::move(backend));
    }
    // Puts every password check of this authenticator under `lockout` (none: unlimited).
    void set_lockout(std::shared_ptr<PasswordLockout> lockout) { lockout_ = std::move(lockout); }
    const std::shared_ptr<PasswordLockout>& lockout() const { return lockout_; }

    struct LoginAttempt {
        PasswordCheck outcome = PasswordCheck::Refused;
        std::optional<std::pair<AuthUser, std::string>> user;  // user and backend name
    };
    // A password login under the lockout: a locked (name, address) is refused before any backend
    // is asked; otherwise each backend in turn, the first active user found winning.
    LoginAttempt try_login(Request& request, const std::string& username,
                           const std::string& password) const;
    // try_login's user, or nullopt when refused or locked out.
    std::optional<std::pair<AuthUser, std::string>> authenticate(Request& request,
                                                                 const std::string& username,
                                                                 const std::string& password) const;
    // Runs `check` (which compares a password given for `username`) under the lockout, counted
    // like a login from the request's address; `check` is not called when locked out.
    PasswordCheck check_password(Request& request, const std::string& username,
                                 const std::function<bool()>& check) const;
    // The user that the named backend knows by `id`, or nullopt.
    std::optional<AuthUser> get_user(const std::string& backend, const std::string& id) const;

  private:
    std::vector<std::shared_ptr<AuthBackend>> backends_;
    std::shared_ptr<PasswordLockout> lockout_;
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
