#include "organization/auth.hpp"

#include <charconv>
#include <string_view>
#include <thread>
#include <utility>

#include <soci/soci.h>

#include "organization/passwords.hpp"

namespace kestrane::organization {

using db::Value;

http::AuthUser to_auth_user(EnterpriseUser user, const EnterpriseGroup* group) {
    http::AuthUser a;
    a.id = std::to_string(user.id);
    a.username = user.username;
    a.is_superuser = user.is_superuser;
    // EnterpriseUser::is_root_admin on the group at hand.
    a.is_root_admin =
        user.is_superuser && user.group_id && group && group->lft == 1 && !group->parent_id;
    a.is_active = user.is_active && !user.removalDate;
    // Built member by member: every logged-in request makes one, and a braced list would copy
    // each member once more.
    nlohmann::json& extra = a.extra;
    extra["full_name"] = user.get_full_name();
    extra["group_id"] = user.group_id ? nlohmann::json(*user.group_id) : nlohmann::json();
    extra["force_password_change"] = user.force_password_change;
    // The group's place in the tree, read with the user: the request's scopes narrow by it
    // without reading the group again.
    if (group && user.group_id && group->id == *user.group_id) {
        nlohmann::json bounds = nlohmann::json::array();
        bounds.push_back(group->id);
        bounds.push_back(group->tree_id);
        bounds.push_back(group->lft);
        bounds.push_back(group->rght);
        extra["group_bounds"] = std::move(bounds);
    }
    a.record = std::make_shared<const EnterpriseUser>(std::move(user));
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

std::optional<http::AuthUser> session_user(const std::string& id, db::Database& d) {
    // The whole text must be the number; "1; x" is no id.
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) return std::nullopt;
    // The user and its group in one statement: every logged-in request starts here.
    auto found = db::nondeleted<EnterpriseUser>(d)
                     .filter("id", Value(n))
                     .select_related({"group"})
                     .slice(0, 1)
                     .fetch();
    if (found.rows.empty() || !found.rows[0].is_active) return std::nullopt;
    EnterpriseUser& user = found.rows[0];
    const EnterpriseGroup* group = found.one<EnterpriseGroup>("group", user.group_id);
    return to_auth_user(std::move(user), group);
}

std::optional<http::AuthUser> LocalAuthBackend::get_user(const std::string& id) {
    if (!db_ && !db::Database::default_database()) return std::nullopt;
    return session_user(id, database());
}

LoginLockout::LoginLockout(LockoutPolicy policy, std::shared_ptr<db::Database> d)
    : policy_(std::move(policy)), db_(std::move(d)) {}

db::DateTime LoginLockout::now() const {
    return policy_.clock ? policy_.clock() : db::now();
}

db::Database* LoginLockout::database() const {
    if (db_) return db_.get();
    auto d = db::Database::default_database();
    return d ? d.get() : nullptr;
}

namespace {

// SQLite answers "database is locked" when its busy wait ran out; the lockout's own writes are
// tried again rather than failing a login that may be correct.
template <class F>
auto retry_locked(F&& fn) {
    for (int attempt = 1;; ++attempt) {
        try {
            return fn();
        } catch (const soci::soci_error& e) {
            const std::string_view what = e.what();
            bool locked = what.find("database is locked") != std::string_view::npos ||
                          what.find("database table is locked") != std::string_view::npos;
            if (!locked || attempt >= 5) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(20 * attempt));
        }
    }
}

db::DateTime window_start(const LockoutPolicy& p, db::DateTime now) {
    return now - std::chrono::duration_cast<std::chrono::microseconds>(p.cooloff);
}

std::string stored_name(const std::string& key) {
    return key.substr(0, 255);
}

std::string account_key(std::int64_t user_id) {
    return "id:" + std::to_string(user_id);
}

std::string name_key(const std::string& username) {
    return stored_name("name:" + http::normalise_login_name(username));
}

void remove_key(db::Database& d, const std::string& key) {
    retry_locked(
        [&] { db::objects<AccessAttempt>(d).filter("username", Value(key)).remove(true); });
}

std::string stored_address(const std::string& address) {
    return address.substr(0, 45);
}

long long failures(db::Database& d, const std::string& key, const std::string& address,
                   db::DateTime since) {
    return db::objects<AccessAttempt>(d)
        .filter("username", Value(key))
        .filter("ip_address", Value(stored_address(address)))
        .filter("attempt_time__gt", Value(since))
        .count();
}

}  // namespace

std::optional<std::int64_t> LoginLockout::admit(const std::string& username,
                                                const std::string& address) {
    return admit_const(username, address);
}

std::optional<std::int64_t> LoginLockout::admit_const(const std::string& username,
                                                      const std::string& address) const {
    db::Database* d = database();
    if (policy_.failure_limit <= 0 || !d) return 0;
    const std::string key = counter_key(username);
    const std::string at = stored_address(address);
    const std::string pair = key + '\n' + at;
    // One admission at a time per pair in this process; the advisory lock covers the others.
    std::size_t stripe = std::hash<std::string>{}(pair) % stripes_.size();
    enum class Verdict { Admitted, Locked, Full };
    for (;;) {
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(stripes_[stripe]);
            long long mine = 0;
            {
                std::lock_guard state(under_way_mutex_);
                seen = endings_;
                auto it = under_way_per_pair_.find(pair);
                if (it != under_way_per_pair_.end()) mine = it->second;
            }
            std::int64_t id = 0;
            const Verdict verdict = retry_locked([&] {
                return db::atomic(
                    [&] {
                        if (d->engine() == db::Engine::PostgreSQL)
                            d->execute("SELECT pg_advisory_xact_lock(hashtext(:p1))",
                                       {Value("kn-login:" + pair)});
                        const db::DateTime t = now();
                        const long long rows = failures(*d, key, address, window_start(policy_, t));
                        // The rows of attempts under way here are no failures yet.
                        if (rows - mine >= policy_.failure_limit) return Verdict::Locked;
                        if (rows >= policy_.failure_limit || mine >= policy_.failure_limit)
                            return Verdict::Full;
                        AccessAttempt a;
                        a.username = key;
                        a.ip_address = at;
                        a.attempt_time = t;
                        db::save(a, {}, *d);
                        id = a.id;
                        return Verdict::Admitted;
                    },
                    *d);
            });
            if (verdict == Verdict::Locked) return std::nullopt;
            if (verdict == Verdict::Admitted) {
                std::lock_guard state(under_way_mutex_);
                under_way_[id] = UnderWay{key, at};
                ++under_way_per_pair_[pair];
                return id;
            }
        }
        // Full only through attempts under way here: judge again once one of them has ended.
        std::unique_lock state(under_way_mutex_);
        ++waiting_;
        attempt_ended_.wait(state, [&] { return endings_ != seen; });
        --waiting_;
    }
}

void LoginLockout::end(std::int64_t attempt) const {
    {
        std::lock_guard state(under_way_mutex_);
        auto it = under_way_.find(attempt);
        if (it == under_way_.end()) return;
        const std::string pair = it->second.key + '\n' + it->second.address;
        under_way_.erase(it);
        auto n = under_way_per_pair_.find(pair);
        if (n != under_way_per_pair_.end() && --n->second <= 0) under_way_per_pair_.erase(n);
        ++endings_;
    }
    attempt_ended_.notify_all();
}

int LoginLockout::waiting() const {
    std::lock_guard state(under_way_mutex_);
    return waiting_;
}

void LoginLockout::succeeded(std::int64_t attempt, const std::string& username) {
    forget(attempt, username);
}

void LoginLockout::failed(std::int64_t attempt, const std::string&) {
    fail(attempt);
}

void LoginLockout::forget(std::int64_t attempt, const std::string& username) const {
    // The attempt ends whatever the database answers: waiting admissions must never hang on it.
    const Ending ending{*this, attempt};
    db::Database* d = database();
    if (policy_.failure_limit <= 0 || !d) return;
    // The counter the attempt was admitted under, and the one the name reaches now: a directory
    // login may have brought the account in between.
    const std::string now_key = counter_key(username);
    auto row = retry_locked(
        [&] { return db::objects<AccessAttempt>(*d).filter("id", Value(attempt)).first(); });
    if (row && row->username != now_key) remove_key(*d, row->username);
    remove_key(*d, now_key);
}

void LoginLockout::fail(std::int64_t attempt) const {
    const Ending ending{*this, attempt};
    db::Database* d = database();
    if (policy_.failure_limit <= 0 || !d) return;
    std::optional<UnderWay> was;
    {
        std::lock_guard state(under_way_mutex_);
        auto it = under_way_.find(attempt);
        if (it != under_way_.end()) was = it->second;
    }
    if (!was) return;
    // A success of the same account forgets the failures it knows of; this one ended after it.
    bool kept = retry_locked(
        [&] { return db::objects<AccessAttempt>(*d).filter("id", Value(attempt)).exists(); });
    if (kept) return;
    AccessAttempt a;
    a.username = was->key;
    a.ip_address = was->address;
    a.attempt_time = now();
    retry_locked([&] { db::save(a, {}, *d); });
}

void LoginLockout::record_failure(const std::string& username, const std::string& address) const {
    db::Database* d = database();
    if (!d) return;
    AccessAttempt a;
    a.username = counter_key(username);
    a.ip_address = stored_address(address);
    a.attempt_time = now();
    retry_locked([&] { db::save(a, {}, *d); });
}

void LoginLockout::reset(const std::string& username) const {
    db::Database* d = database();
    if (!d) return;
    remove_key(*d, counter_key(username));
}

void LoginLockout::reset_user(std::int64_t user_id, const std::string& username) const {
    db::Database* d = database();
    if (!d) return;
    remove_key(*d, account_key(user_id));
    if (!username.empty()) remove_key(*d, name_key(username));
}

std::string LoginLockout::counter_key(const std::string& username) const {
    const std::string name = http::normalise_login_name(username);
    db::Database* d = database();
    if (d && !name.empty() && username.size() <= 255) {
        // Trimmed as written: the local check compares exactly, the directory ignoring case.
        auto b = username.find_first_not_of(" \t\r\n");
        auto e = username.find_last_not_of(" \t\r\n");
        const std::string written = username.substr(b, e - b + 1);
        auto users = retry_locked([&] {
            return db::objects<EnterpriseUser>(*d)
                .filter("username__iexact", Value(written))
                .order_by({"id"})
                .slice(0, 32)
                .all();
        });
        const EnterpriseUser* hit = nullptr;
        // The same order as the login decision: a directory user matches ignoring case and
        // goes first, then the account of exactly that name, then any of that name.
        for (const auto& u : users)
            if (!hit && u.authType == AUTH_TYPES::Domain && !u.removalDate) hit = &u;
        for (const auto& u : users)
            if (!hit && u.username == written) hit = &u;
        if (!hit && !users.empty()) hit = &users.front();
        if (hit) return account_key(hit->id);
    }
    // No account: the name itself, letter case aside, as a directory compares it.
    return name_key(username);
}

LoginResult authenticate_with_lockout(const http::Authenticator& auth, const LoginLockout& lockout,
                                      http::Request& request, const std::string& username,
                                      const std::string& password) {
    LoginResult r;
    if (auth.lockout().get() == &lockout) {
        auto a = auth.try_login(request, username, password);
        r.user = std::move(a.user);
        r.outcome = a.outcome == http::PasswordCheck::Accepted    ? LoginOutcome::Success
                    : a.outcome == http::PasswordCheck::LockedOut ? LoginOutcome::LockedOut
                                                                  : LoginOutcome::Invalid;
        return r;
    }
    auto attempt = lockout.admit_const(username, request.remote_addr);
    if (!attempt) {
        r.outcome = LoginOutcome::LockedOut;
        return r;
    }
    try {
        r.user = auth.authenticate(request, username, password);
    } catch (...) {
        lockout.fail(*attempt);
        throw;
    }
    if (!r.user) {
        lockout.fail(*attempt);
        return r;
    }
    lockout.forget(*attempt, username);
    r.outcome = LoginOutcome::Success;
    return r;
}

bool LoginLockout::is_locked(const std::string& username, const std::string& address) const {
    db::Database* d = database();
    if (policy_.failure_limit <= 0 || !d) return false;
    return failures(*d, counter_key(username), address, window_start(policy_, now())) >=
           policy_.failure_limit;
}

long long LoginLockout::purge_expired() const {
    db::Database* d = database();
    if (!d) return 0;
    return retry_locked([&] {
        return db::objects<AccessAttempt>(*d)
            .filter("attempt_time__lte", Value(window_start(policy_, now())))
            .remove(true)
            .count;
    });
}

}  // namespace kestrane::organization
