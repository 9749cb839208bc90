// Local logins: the authentication backend for enterprise users with a local password, and the
// login-failure lockout that the authenticator puts around every password check.
//
// LocalAuthBackend and LoginLockout are safe to use from several request threads.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "framework/http/auth.hpp"
#include "organization/models.hpp"

namespace kestrane::organization {

namespace http = kestrane::framework::http;

// The request-facing form of a user, as sessions and pages see it.
http::AuthUser to_auth_user(const EnterpriseUser& user, db::Database& d = db::Database::get());
// The same with the user's group already read (nullptr: the user has none); `user` becomes the
// request's record (move it in when it is not needed after).
http::AuthUser to_auth_user(EnterpriseUser user, const EnterpriseGroup* group);

// The user a session names by `id` (the user's id, the whole text a number), read with its group
// in one statement on `d`, in the request-facing form. Empty when the text is no id or the user
// is unknown, removed or inactive. Throws what the data layer throws.
std::optional<http::AuthUser> session_user(const std::string& id, db::Database& d);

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
    int failure_limit = 5;                                  // failures that lock (0: never lock)
    std::chrono::seconds cooloff{std::chrono::minutes(3)};  // how long failures count
    // The time attempts are stamped and judged by (empty: the database clock, db::now()).
    std::function<db::DateTime()> clock;
};

// The password lockout of the site: failed attempts are rows (counter, address, time); a
// (counter, address) pair with failure_limit failures inside the cool-off window is locked until
// the oldest of them leaves it. The counter is the account a login name reaches (counter_key), so
// a success forgets only the failures counted against its own account. Admission is one step per
// pair: a lock inside the process, and on PostgreSQL a transaction-scoped advisory lock for other
// processes of the site. An admitted attempt is a row from the start (so a process that ends in
// the middle of a check leaves a failure behind), but while its check is under way in this
// process it is no failure: an admission that finds the limit reached only through attempts
// under way here waits until one of them ends, then judges again; it is refused only by
// failures. At most failure_limit attempts of a pair are under way at once. Attempts under way
// in another process of the site count as failures there until they end. Without a database (a
// site that has none) every check is admitted and nothing is counted. Its writes are tried again
// when SQLite reports the database locked.
class LoginLockout : public http::PasswordLockout {
  public:
    // `d` empty: the data layer's default database at the time of each call.
    explicit LoginLockout(LockoutPolicy policy = {}, std::shared_ptr<db::Database> d = nullptr);
    const LockoutPolicy& policy() const { return policy_; }

    std::optional<std::int64_t> admit(const std::string& username,
                                      const std::string& address) override;
    std::optional<std::int64_t> admit_const(const std::string& username,
                                            const std::string& address) const;
    void succeeded(std::int64_t attempt, const std::string& username) override;
    void failed(std::int64_t attempt, const std::string& username) override;
    // What succeeded does: forgets the admitted attempt's counter and the counter the name
    // reaches now (they differ when the login brought the account in), from every address, and
    // ends the attempt.
    void forget(std::int64_t attempt, const std::string& username) const;
    // What failed does: the attempt stays one failure (recorded again when a success of the same
    // account forgot it while it was under way) and ends.
    void fail(std::int64_t attempt) const;
    // How many admissions in this process wait now for attempts under way to end.
    int waiting() const;

    // The counter a login name is kept under: "id:" and the user's id when the name reaches an
    // account the way a login does (a directory user of that name ignoring case first, then the
    // user of exactly that name, blanks at the ends dropped, then the oldest user of that name
    // ignoring case); otherwise "name:" and the name in lower case, as a directory compares it.
    // Names that reach one account share its counter; two accounts never share one.
    std::string counter_key(const std::string& username) const;

    // Whether (user name, address) is locked now.
    bool is_locked(const std::string& username, const std::string& address) const;
    // Records one failure of (user name, address) now, outside any admission.
    void record_failure(const std::string& username, const std::string& address) const;
    // Forgets the failures, from every address, of the counter the name reaches.
    void reset(const std::string& username) const;
    // Forgets the failures of the user's account from every address, and with `username` those
    // counted under that name before it reached any account (a login backend that succeeded
    // outside the authenticator's guard, and may have brought the account in, calls this).
    void reset_user(std::int64_t user_id, const std::string& username = {}) const;
    // Deletes attempts older than the cool-off window; returns how many.
    long long purge_expired() const;

  private:
    db::DateTime now() const;
    db::Database* database() const;

    struct UnderWay {
        std::string key;  // the counter and the stored address
        std::string address;
    };
    // Ends an admitted attempt: it is no longer under way, and waiting admissions judge again.
    void end(std::int64_t attempt) const;
    // Ends the attempt when it goes out of scope, whatever the database answered meanwhile.
    struct Ending {
        const LoginLockout& lockout;
        std::int64_t attempt;
        ~Ending() { lockout.end(attempt); }
    };

    LockoutPolicy policy_;
    std::shared_ptr<db::Database> db_;
    mutable std::array<std::mutex, 64> stripes_;
    // Attempts under way in this process: by id, and how many per (counter, address).
    mutable std::mutex under_way_mutex_;
    mutable std::condition_variable attempt_ended_;
    mutable std::map<std::int64_t, UnderWay> under_way_;
    mutable std::map<std::string, int> under_way_per_pair_;
    mutable std::uint64_t endings_ = 0;
    mutable int waiting_ = 0;
};

enum class LoginOutcome { Success, Invalid, LockedOut };
struct LoginResult {
    LoginOutcome outcome = LoginOutcome::Invalid;
    std::optional<std::pair<http::AuthUser, std::string>> user;  // user and backend name
};

// A login through `auth`'s backends under `lockout` (when `auth` already has that lockout, its
// own guarded login). Does not touch the session.
LoginResult authenticate_with_lockout(const http::Authenticator& auth, const LoginLockout& lockout,
                                      http::Request& request, const std::string& username,
                                      const std::string& password);

inline constexpr const char* kLockedOutMessage = http::kLockedOutMessage;
inline constexpr const char* kInvalidLoginMessage =
    "Please enter a correct username and password. Note that both fields may be case-sensitive.";

}  // namespace kestrane::organization
