// Local logins: the authentication backend for enterprise users with a local password, and the
// login-failure lockout that counts failed attempts by user name and by address around the
// whole backend chain.
//
// LocalAuthBackend and LoginLockout are safe to use from several request threads.
#pragma once

#include <chrono>
#include <memory>

#include "framework/http/auth.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace http = kestrane::framework::http;

// The request-facing form of a user, as sessions and pages see it.
http::AuthUser to_auth_user(const EnterpriseUser& user, db::Database& d = db::Database::get());
// The same with the user's group already read (nullptr: the user has none).
http::AuthUser to_auth_user(const EnterpriseUser& user, const EnterpriseGroup* group);

// Enterprise users whose local password matches; removed, inactive and non-local users never
// pass. A successful login stores last_login.
class LocalAuthBackend : public http::AuthBackend {
  public:
    explicit LocalAuthBackend(std::shared_ptr<db::Database> d = nullptr) : db_(std::move(d)) {}
    std::string name() const override { return "local"; }
    std::optional<http::AuthUser> authenticate(http::Request& request, const std::string& username,
                                               const std::string& password) override;
    std::optional<http::AuthUser> get_user(const std::string& id) override;

  private:
    db::Database& database() const { return db_ ? *db_ : db::Database::get(); }
    std::shared_ptr<db::Database> db_;
};

struct LockoutPolicy {
    int failure_limit = 5;                                   // failures that lock (0: never lock)
    std::chrono::seconds cooloff{std::chrono::minutes(30)};  // how long failures count
};

// Failed attempts are rows (user name, address, time); a user name, or an address, with
// failure_limit failures inside the cool-off window is locked until the oldest of them leaves it.
class LoginLockout {
  public:
    explicit LoginLockout(LockoutPolicy policy = {}) : policy_(policy) {}
    const LockoutPolicy& policy() const { return policy_; }
    bool is_locked(const std::string& username, const std::string& address,
                   db::Database& d = db::Database::get()) const;
    void record_failure(const std::string& username, const std::string& address,
                        db::Database& d = db::Database::get()) const;
    // Forgets the failures of a user name (from every address) after a successful login.
    void reset(const std::string& username, db::Database& d = db::Database::get()) const;
    // Deletes attempts older than the cool-off window; returns how many.
    long long purge_expired(db::Database& d = db::Database::get()) const;

  private:
    LockoutPolicy policy_;
};

inline constexpr const char* kLockedOutMessage =
    "Account locked: too many login failures. Please try again later.";
inline constexpr const char* kInvalidLoginMessage =
    "Please enter a correct username and password. Note that both fields may be case-sensitive.";

enum class LoginOutcome { Success, Invalid, LockedOut };
struct LoginResult {
    LoginOutcome outcome = LoginOutcome::Invalid;
    std::optional<std::pair<http::AuthUser, std::string>> user;  // user and backend name
};

// The login decision around the backend chain: a locked user name or address is refused
// without asking the backends; a failure is counted for both; a success clears the user name's
// failures. Does not touch the session.
LoginResult authenticate_with_lockout(const http::Authenticator& auth, const LoginLockout& lockout,
                                      http::Request& request, const std::string& username,
                                      const std::string& password,
                                      db::Database& d = db::Database::get());

}  // namespace kestrane::organization
