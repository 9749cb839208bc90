#include "organization/auth.hpp"

#include <charconv>

#include "organization/passwords.hpp"

namespace kestrane::organization {

using db::Value;

http::AuthUser to_auth_user(const EnterpriseUser& user, const EnterpriseGroup* group) {
    http::AuthUser a;
    a.id = std::to_string(user.id);
    a.username = user.username;
    a.is_superuser = user.is_superuser;
    // EnterpriseUser::is_root_admin on the group at hand.
    a.is_root_admin =
        user.is_superuser && user.group_id && group && group->lft == 1 && !group->parent_id;
    a.is_active = user.is_active && !user.removalDate;
    a.extra = {{"full_name", user.get_full_name()},
               {"group_id", user.group_id ? nlohmann::json(*user.group_id) : nlohmann::json()},
               {"force_password_change", user.force_password_change}};
    a.record = std::make_shared<const EnterpriseUser>(user);
    return a;
}

http::AuthUser to_auth_user(const EnterpriseUser& user, db::Database& d) {
    std::optional<EnterpriseGroup> g;
    if (user.is_superuser && user.group_id) g = user.group(d);
    return to_auth_user(user, g ? &*g : nullptr);
}

std::optional<http::AuthUser> LocalAuthBackend::authenticate(http::Request&,
                                                             const std::string& username,
                                                             const std::string& password) {
    if (username.empty() || password.empty() || username.size() > 255) return std::nullopt;
    if (!db_ && !db::Database::default_database()) return std::nullopt;  // no local users here
    db::Database& d = database();
    auto user = db::nondeleted<EnterpriseUser>(d).filter("username", Value(username)).first();
    // An unknown name costs the same hash work as a wrong password.
    static const std::string dummy = hash_password("not a password of anyone");
    if (!user || user->authType != AUTH_TYPES::Enterprise || user->password.empty()) {
        check_password(password, dummy);
        return std::nullopt;
    }
    // A promoted recorder user's stored vault text is not a password anyone may type in.
    if (!user->serverPassword.empty() && password == user->serverPassword) {
        check_password(password, dummy);
        return std::nullopt;
    }
    if (!check_password(password, user->password) || !user->is_active) return std::nullopt;
    user->last_login = db::now();
    db::save(*user, {.update_fields = {"last_login"}}, d);
    return to_auth_user(*user, d);
}

std::optional<http::AuthUser> LocalAuthBackend::get_user(const std::string& id) {
    // The whole text must be the number; "1; x" is no id.
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    if (!db_ && !db::Database::default_database()) return std::nullopt;
    db::Database& d = database();
    // The user and its group in one statement: every logged-in request starts here.
    auto found = db::nondeleted<EnterpriseUser>(d)
                     .filter("id", Value(n))
                     .select_related({"group"})
                     .slice(0, 1)
                     .fetch();
    if (found.rows.empty() || !found.rows[0].is_active) return std::nullopt;
    const EnterpriseUser& user = found.rows[0];
    return to_auth_user(user, found.one<EnterpriseGroup>("group", user.group_id));
}

namespace {
db::DateTime window_start(const LockoutPolicy& p) {
    return db::now() - std::chrono::duration_cast<std::chrono::microseconds>(p.cooloff);
}
}  // namespace

bool LoginLockout::is_locked(const std::string& username, const std::string& address,
                             db::Database& d) const {
    if (policy_.failure_limit <= 0) return false;
    auto recent =
        db::objects<AccessAttempt>(d).filter("attempt_time__gt", Value(window_start(policy_)));
    if (!username.empty() &&
        recent.filter("username", Value(username)).count() >= policy_.failure_limit)
        return true;
    return !address.empty() &&
           recent.filter("ip_address", Value(address)).count() >= policy_.failure_limit;
}

void LoginLockout::record_failure(const std::string& username, const std::string& address,
                                  db::Database& d) const {
    AccessAttempt a;
    a.username = username.substr(0, 255);
    a.ip_address = address.substr(0, 45);
    db::save(a, {}, d);
}

void LoginLockout::reset(const std::string& username, db::Database& d) const {
    db::objects<AccessAttempt>(d).filter("username", Value(username)).remove(true);
}

long long LoginLockout::purge_expired(db::Database& d) const {
    return db::objects<AccessAttempt>(d)
        .filter("attempt_time__lte", Value(window_start(policy_)))
        .remove(true)
        .count;
}

LoginResult authenticate_with_lockout(const http::Authenticator& auth, const LoginLockout& lockout,
                                      http::Request& request, const std::string& username,
                                      const std::string& password, db::Database& d) {
    LoginResult r;
    if (lockout.is_locked(username, request.remote_addr, d)) {
        r.outcome = LoginOutcome::LockedOut;
        return r;
    }
    auto found = auth.authenticate(request, username, password);
    if (!found) {
        lockout.record_failure(username, request.remote_addr, d);
        r.outcome = lockout.is_locked(username, request.remote_addr, d) ? LoginOutcome::LockedOut
                                                                        : LoginOutcome::Invalid;
        return r;
    }
    lockout.reset(username, d);
    r.outcome = LoginOutcome::Success;
    r.user = std::move(found);
    return r;
}

}  // namespace kestrane::organization
