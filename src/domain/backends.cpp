/*
 * Decides whether a password or a service ticket logs a user in, and keeps the local account in
 * step with the directory. A password login takes the directory path for a known domain user,
 * otherwise the local password, and last a login through directory groups. Both directory backends
 * and the ticket path meet in directory_user, which checks the entry, finds or creates the
 * account, copies names, fires the population signal and saves. The signal's handler sets group
 * and admin rights in memory, so it depends on that save. Login attempts against the directory
 * share a limited number of slots.
 */
#include "domain/backends.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>

#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "rurivuzozoz/spake2plus.hpp"
#include "utils/text.hpp"
#include "vantrel/vantrel.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::domain {

using db::Value;
namespace AUTH_TYPES = organization::AUTH_TYPES;

namespace {

// Text made only of white space gives an empty string. For " bob " the first kept index is 1 and
// the last 3, so substr(1, 3) returns "bob".
std::string trim(const std::string& s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string::npos) return "";
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}
bool ascii(const std::string& s) {
    // The parameter is unsigned char on purpose: where char is signed, a byte such as 0xC3 would
    // be negative and pass the comparison. An empty string counts as ASCII.
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x80; });
}
utils::Logger log_of(const utils::Logger& l) {
    return l ? l : spdlog::default_logger();
}
// Names from a login or a ticket go to the log one line each, whatever they hold.
std::string shown(std::string_view text) {
    return http::log_text(text);
}
// Directory attempts of logins run on the request's thread; a directory that accepts and never
// answers would hold one thread per attempt for the whole time-out, and soon every thread of the
// web service. So only a few attempts run at once: one that finds them all busy waits a moment
// and then gives up, as a failed login, leaving the other threads to everyone else.
class DirectorySlots {
  public:
    static DirectorySlots& get() {
        // The slot count is read once, when the first login asks for a slot; a later change of the
        // setting has no effect on the running process.
        static DirectorySlots slots(directory_login_slots());
        return slots;
    }
    bool enter(const utils::Logger& logger) {
        std::unique_lock lock(m_);
        // Returns at once when a slot is free and otherwise waits up to half a second. The lock is
        // held again when the wait ends, so testing busy_ and raising it are one step and two
        // threads cannot take the same slot.
        if (free_.wait_for(lock, std::chrono::milliseconds(500), [&] { return busy_ < slots_; })) {
            ++busy_;
            return true;
        }
        // Refusals are counted and reported at most once in ten seconds, so an outage does not
        // flood the log. With refusals at seconds 0, 3 and 12, the first warning reports 1, the
        // second refusal is only counted, and the warning at second 12 reports 2 and resets the
        // count.
        ++refused_;
        auto now = std::chrono::steady_clock::now();
        if (now - last_report_ >= std::chrono::seconds(10)) {
            last_report_ = now;
            log_of(logger)->warn(
                "the directory is slow or not answering: {} login(s) not tried against it, all "
                "{} directory slots busy",
                std::exchange(refused_, 0), slots_);
        }
        return false;
    }
    void leave() {
        {
            std::lock_guard lock(m_);
            --busy_;
        }
        // One slot came free, so waking one waiter is enough. The lock is already released, so the
        // woken thread does not have to wait for this one.
        free_.notify_one();
    }

  private:
    explicit DirectorySlots(int n) : slots_(n) {}
    const int slots_;
    int busy_ = 0;
    long refused_ = 0;
    std::mutex m_;
    std::condition_variable free_;
    std::chrono::steady_clock::time_point last_report_{};
};

// One directory attempt inside a slot; false when no slot came free.
class DirectorySlot {
  public:
    explicit DirectorySlot(const utils::Logger& logger)
        : in_(DirectorySlots::get().enter(logger)) {}
    // Gives the slot back on every way out of the scope, exceptions included, but only if one was
    // taken; otherwise busy_ would fall below the real number of attempts.
    ~DirectorySlot() {
        if (in_) DirectorySlots::get().leave();
    }
    // A copy would call leave a second time for a single enter.
    DirectorySlot(const DirectorySlot&) = delete;
    DirectorySlot& operator=(const DirectorySlot&) = delete;
    explicit operator bool() const { return in_; }

  private:
    bool in_;
};

// Whether a directory group login of this name could take its user: never a local or OAuth
// account (get_or_build_user refuses those), so such names need no directory attempt.
bool directory_may_take(const std::string& username) {
    // Uses the same case-insensitive match and lowest id as get_or_build_user, so both judge the
    // same row. An unknown name passes, because a group login may create its user.
    auto first = db::objects<EnterpriseUser>()
                     .filter("username__iexact", Value(trim(username)))
                     .order_by({"id"})
                     .first();
    return !first || first->authType == AUTH_TYPES::Domain ||
           first->authType == AUTH_TYPES::DomainGroup;
}

// Gives null when the settings do not come from a directory record; the callers then treat the
// user as having no associations.
const DBConfiguredLDAPSettings* record_settings(const LDAPUser& u) {
    return dynamic_cast<const DBConfiguredLDAPSettings*>(&u.settings());
}

}  // namespace

bool _grant_access(const EnterpriseUser* user, bool allow_inactive) {
    // Removal outweighs allow_inactive: that flag lets a deactivated user through, but not one
    // with a removal date.
    if (!user || user->removalDate) return false;
    return user->is_active || allow_inactive;
}

bool _grant_access(const DomainGroupEnterpriseGroup* association, bool allow_inactive) {
    if (!association) return false;
    return association->is_active || allow_inactive;
}

// ---- LDAP user kinds ----

bool EnterpriseLDAPGroupUser::check_requirements() {
    // A group login counts only if at least one of the entry's directory groups is associated with
    // an enterprise group. directory_user asks this before get_or_build_user, so an entry without
    // such a group leaves no local account behind.
    auto* s = record_settings(*this);
    if (!s) return false;
    return !s->db_domain_details
                .get_associations_for_group_dns_in_list(group_dns(), s->allow_inactive)
                .empty();
}

std::vector<DomainGroupEnterpriseGroup> LdapUserService::associations(
    std::optional<bool> allow_inactive) {
    auto* s = record_settings(*user_);
    if (!s) return {};
    // An explicit argument wins; without one, the choice made when the settings were built
    // applies.
    return s->db_domain_details.get_associations_for_group_dns_in_list(
        user_->group_dns(), allow_inactive.value_or(s->allow_inactive));
}

// The service outlives the login call, so it shares ownership of the directory user. keep holds
// whatever else that user depends on, such as the backend authenticate_token creates locally.
void register_domain_user_service(AuthResult& result, std::shared_ptr<LDAPUser> ldap_user,
                                  std::shared_ptr<const void> keep) {
    result.ldap_user_service =
        std::make_shared<LdapUserService>(std::move(ldap_user), std::move(keep));
}

// ---- users ----

std::optional<std::pair<EnterpriseUser, bool>> AuthBackendBase::get_or_build_user(
    const std::string& username) {
    auto found = db::objects<EnterpriseUser>()
                     .filter("username__iexact", Value(username))
                     .order_by({"id"})
                     .all();
    // First login of this name: the account is created with a lower-case name, so "JSmith" is
    // stored as "jsmith", and takes the type of the backend that asked. The true in the pair tells
    // the caller it is new.
    if (found.empty()) {
        EnterpriseUser u;
        u.username = utils::ascii_lower(username);
        u.authType = AUTH_TYPE_ID();
        u.date_joined = db::now();
        db::save(u);
        return std::pair{std::move(u), true};
    }
    // Duplicates by name: the lowest identifier stays.
    if (found.size() > 1)
        db::objects<EnterpriseUser>()
            .filter("username__iexact", Value(username))
            .filter("id__gt", Value(found.front().id))
            .remove();
    EnterpriseUser u = std::move(found.front());
    if (u.authType != AUTH_TYPES::Domain && u.authType != AUTH_TYPES::DomainGroup) {
        // A directory entry of the same name must not take over a local or OAuth account.
        log_of(logger_)->info("directory login of {} refused: the user is not a directory user",
                              shown(u.username));
        return std::nullopt;
    }
    // A directory user who was removed, deactivated or last seen by the other directory backend is
    // brought back as an active user of this one. Only the three columns concerned are written,
    // and nothing is written when they already agree.
    if (!u.is_active || u.authType != AUTH_TYPE_ID() || u.removalDate) {
        u.removalDate.reset();
        u.authType = AUTH_TYPE_ID();
        u.is_active = true;
        db::save(u, {.update_fields = {"removalDate", "authType", "is_active"}});
    }
    return std::pair{std::move(u), false};
}

std::optional<EnterpriseUser> AuthBackendBase::login(LDAPUser& ldap_user,
                                                     const std::string& password) {
    // The bind is the password check; when it fails, no local account is looked up, created or
    // changed.
    if (!ldap_user.bind(password)) return std::nullopt;
    return directory_user(ldap_user);
}

std::optional<EnterpriseUser> AuthBackendBase::directory_user(LDAPUser& ldap_user) {
    try {
        // Both calls may query the directory, so they sit inside the try: an LdapError becomes a
        // failed login. Other exceptions, such as those of the database, pass on to the caller.
        if (ldap_user.dn().empty() || !ldap_user.check_requirements()) return std::nullopt;
        auto built = get_or_build_user(ldap_user.username());
        if (!built) return std::nullopt;
        EnterpriseUser user = std::move(built->first);
        const auto& map = ldap_user.settings().USER_ATTR_MAP;
        // An unmapped attribute or one without values keeps what the account already had. The cut
        // applies either way and counts bytes: a first name of 200 bytes is stored with 150, a
        // shorter one unchanged.
        auto copy = [&](const char* field, std::string& into, std::size_t most) {
            auto it = map.find(field);
            if (it != map.end()) {
                auto& v = ldap_user.attrs().values(it->second);
                if (!v.empty()) into = v.front();
            }
            into = into.substr(0, most);
        };
        copy("first_name", user.first_name, 150);
        copy("last_name", user.last_name, 150);
        copy("email", user.email, 254);
        // Must come before the save: associate_user_with_ldap changes is_superuser and group_id
        // only on this object, and the save below is what stores them.
        populate_user_signal().send(this, &user, &ldap_user);
        db::save(user);
        return user;
    } catch (const ldap::LdapError& e) {
        log_of(logger_)->debug("LDAP user {} not populated: {}", shown(ldap_user.username()),
                               shown(e.what()));
        return std::nullopt;
    }
}

// Matches only accounts of type Domain. A DomainGroup account is not found here, so the callers
// send it on to the group path.
std::optional<EnterpriseUser> fetch_domain_user(const std::string& username) {
    return db::nondeleted<EnterpriseUser>()
        .filter("username__iexact", Value(username))
        .filter("authType", Value(std::int64_t{AUTH_TYPES::Domain}))
        .order_by({"id"})
        .first();
}

// ---- population ----

void associate_user_with_ldap(LDAPBackend* sender, EnterpriseUser& user, LDAPUser& ldap_user) {
    (void)sender;
    // Directory group memberships belong to DomainGroup users only. For another type, leftovers
    // are cleared, after a query that spares the clearing when there are none.
    if (user.authType != AUTH_TYPES::DomainGroup) {
        if (db::objects<DomainGroupMembership>().filter("user", Value(user.id)).exists())
            clear_user_domain_associations(user.id);
        return;
    }
    auto* s = record_settings(ldap_user);
    if (!s) return;
    auto found = s->db_domain_details.get_associations_for_group_dns_in_list(ldap_user.group_dns(),
                                                                             s->allow_inactive);
    // With nothing found, the user's groups and rights stay as they are. The test also protects
    // pick_best_association, which throws on an empty list.
    if (found.empty() || user.authType != ldap_user.backend().AUTH_TYPE_ID()) return;
    db::objects<organization::Membership>().filter("user", Value(user.id)).remove(true);
    // Settles on the association with the lowest id when a directory group has several, so
    // repeated logins give the same result.
    auto first_of = [](std::int64_t domaingroup_id) {
        return db::objects<DomainGroupEnterpriseGroup>()
            .filter("domaingroup", Value(domaingroup_id))
            .order_by({"id"})
            .first();
    };
    std::vector<std::int64_t> ids, seen_groups;
    // Keeps one association per directory group: found rows with directory groups 4, 4 and 9 give
    // two ids, the first for group 4 and the first for group 9.
    for (auto& a : found) {
        if (std::find(seen_groups.begin(), seen_groups.end(), a.domaingroup_id) !=
            seen_groups.end())
            continue;
        seen_groups.push_back(a.domaingroup_id);
        if (auto f = first_of(a.domaingroup_id)) ids.push_back(f->id);
    }
    set_user_domain_associations(user.id, ids);
    auto best = pick_best_association(found);
    // The best row only names the directory group; group and admin flag come from that group's
    // first association, which is the one stored above. Should that row have vanished in the
    // meantime, best itself is used.
    auto chosen = first_of(best.domaingroup_id).value_or(best);
    user.is_superuser = chosen.isAdmin;
    user.group_id = chosen.group_id;
}

void connect_population_hook() {
    static std::once_flag once;
    // The constructor calls this for each backend object; a second connection would run the
    // handler twice for every login.
    std::call_once(once, [] {
        populate_user_signal().connect([](LDAPBackend* b, EnterpriseUser* u, LDAPUser* l) {
            associate_user_with_ldap(b, *u, *l);
        });
    });
}

DomainGroupEnterpriseGroup pick_best_association(
    const std::vector<DomainGroupEnterpriseGroup>& associations, db::Database& d) {
    // An association whose enterprise group no longer exists gets the largest level, so its level
    // cannot beat that of another.
    auto level = [&](const DomainGroupEnterpriseGroup& a) {
        auto g =
            db::objects<organization::EnterpriseGroup>(d).filter("id", Value(a.group_id)).first();
        return g ? g->level : std::numeric_limits<std::int32_t>::max();
    };
    // The list must not be empty: at(0) throws std::out_of_range then.
    DomainGroupEnterpriseGroup best = associations.at(0);
    auto best_level = level(best);
    for (std::size_t i = 1; i < associations.size(); ++i) {
        const auto& c = associations[i];
        auto l = level(c);
        // A candidate wins by bringing admin rights the current best lacks, or by a strictly
        // smaller level. A plain row of level 2 followed by an admin row of level 5 gives the
        // admin row; on a tie the earlier row stays.
        if ((c.isAdmin && !best.isAdmin) || l < best_level) {
            best = c;
            best_level = l;
        }
    }
    return best;
}

// Reduces the ways a bind account may be written to its bare name: "CN=svc,OU=x" and "svc@corp"
// both give "svc". Without a comma or an at sign, find returns npos and substr keeps the whole
// text.
std::string extract_sam_account_name(const std::string& text) {
    std::string t = trim(text);
    if (t.size() >= 3 && utils::ascii_lower(t.substr(0, 3)) == "cn=") {
        auto rest = t.substr(3);
        return rest.substr(0, rest.find(','));
    }
    return t.substr(0, t.find('@'));
}

std::pair<std::optional<std::string>, std::optional<Domain>> get_upn_from_krb_token(
    const std::string& ticket, const std::vector<Domain>& records, const utils::Logger& logger) {
    // The records are tried in the given order and the first that accepts the ticket is returned
    // with the client name. A record that refuses it, throws or holds non-ASCII values is logged
    // and skipped, so one misconfigured record does not block the others.
    for (const auto& record : records) {
        const std::string spn = record.servicePrincipalName;
        const std::string account = extract_sam_account_name(record.username);
        const std::string password = record.clearpassword();
        if (!ascii(spn) || !ascii(account) || !ascii(password)) {
            log_of(logger)->warn(
                "directory record {} cannot validate tickets: its service "
                "principal name, bind account or bind password is not ASCII",
                record.hostname);
            continue;
        }
        try {
            vantrel::Vantrel parser(spn, account, password, 300);
            if (parser.parse(ticket)) return {parser.client_name(), record};
            std::string joined;
            for (auto& m : parser.messages()) joined += (joined.empty() ? "" : "\n") + m;
            log_of(logger)->warn("{}", joined);
        } catch (const std::exception& e) {
            log_of(logger)->warn("{}", e.what());
        }
    }
    return {std::nullopt, std::nullopt};
}

// ---- directory backends ----

std::optional<EnterpriseUser> LDAPUserAuthBackend::authenticate(const std::string& username,
                                                                const std::string& password,
                                                                bool allow_inactive) {
    // An empty password must stop here: in LDAP a simple bind with a name and no password is an
    // unauthenticated bind, which a server may accept without checking anything.
    if (username.empty() || password.empty()) return std::nullopt;
    auto record = first_domain();
    if (!record) return std::nullopt;
    auto settings = std::make_shared<DBConfiguredLDAPSettings>(*record, allow_inactive);
    LDAPUser u(*this, trim(username), settings);
    auto user = login(u, password);
    if (user && _grant_access(&*user, allow_inactive)) return user;
    return std::nullopt;
}

std::optional<AuthResult> LDAPGroupAuthBackend::authenticate(const std::string& username,
                                                             const std::string& password,
                                                             bool allow_inactive) {
    if (username.empty() || password.empty()) return std::nullopt;
    auto record = first_domain();
    if (!record) return std::nullopt;
    auto settings = std::make_shared<DBConfiguredLDAPSettings>(*record, allow_inactive);
    // Shared instead of local, because the service registered below keeps using the directory user
    // after this call returns.
    auto u = std::make_shared<EnterpriseLDAPGroupUser>(*this, trim(username), settings);
    auto user = login(*u, password);
    if (!user) return std::nullopt;
    // Read from the database because the population handler rewrote the memberships during login.
    // The first one decides access; an account left without any is refused even though its
    // password was right.
    auto assocs = user_domain_associations(user->id);
    if (assocs.empty() || !_grant_access(&assocs.front(), allow_inactive)) return std::nullopt;
    AuthResult result{std::move(*user), nullptr};
    register_domain_user_service(result, u);
    return result;
}

// ---- the chain's entry ----

EnterpriseLDAPAuthBackend::EnterpriseLDAPAuthBackend(utils::Logger logger)
    : AuthBackendBase(logger),
      user_backend_(std::make_shared<LDAPUserAuthBackend>(logger)),
      group_backend_(std::make_shared<LDAPGroupAuthBackend>(logger)) {
    connect_population_hook();
}

std::optional<EnterpriseUser> EnterpriseLDAPAuthBackend::local_password_path(
    const std::string& username, const std::string& password, bool allow_inactive) {
    auto user = db::objects<EnterpriseUser>().filter("username", Value(username)).first();
    // The stored vault text is not a password anyone types: refused, whatever the hash says.
    bool matches = user && !user->password.empty() &&
                   !(!user->serverPassword.empty() && password == user->serverPassword) &&
                   organization::check_password(password, user->password);
    // Covers an unknown name as well as a wrong password; promoted_user_path looks the user up
    // again and applies its own conditions.
    if (!matches) return promoted_user_path(username, password);
    if (!_grant_access(&*user, allow_inactive)) return std::nullopt;
    bool has_assocs = db::objects<DomainGroupMembership>().filter("user", Value(user->id)).exists();
    // Logging in with a local password makes the account an Enterprise one and cuts its directory
    // associations. An account already in that state is not written again.
    if (user->authType != AUTH_TYPES::Enterprise || has_assocs) {
        user->authType = AUTH_TYPES::Enterprise;
        clear_user_domain_associations(user->id);
        db::save(*user, {.update_fields = {"authType"}});
    }
    return user;
}

std::optional<EnterpriseUser> EnterpriseLDAPAuthBackend::promoted_user_path(
    const std::string& username, const std::string& password) {
    // Accepts a password that matches the verifier in the account's vault text even though the
    // local hash does not know it yet. Success stores a hash of the real password, so the next
    // login succeeds in local_password_path and the condition below no longer holds.
    auto user = db::objects<EnterpriseUser>().filter("username", Value(username)).first();
    if (!user || user->serverPassword.empty()) return std::nullopt;
    // Only while the local password is still the recorder's vault text.
    if (user->password.empty() ||
        !organization::check_password(user->serverPassword, user->password))
        return std::nullopt;
    vault::CredentialsVault v(vault_keys(), logger_);
    v.store_vault_formatted(user->serverPassword);
    const std::string salt = v.clear_salt();
    const std::string stored = v.clear_verifier();
    // Without both a salt and a verifier there is nothing to compare with, so the login fails
    // here.
    if (salt.empty() || stored.empty()) return std::nullopt;
    std::string mine;
    try {
        mine = rurivuzozoz::generate_verifier(vault::derive_password_key(password, salt));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // The sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both
    // buffers. Its running time does not depend on where they differ.
    if (mine.size() != stored.size() || CRYPTO_memcmp(mine.data(), stored.data(), mine.size()) != 0)
        return std::nullopt;
    // The hash, the rebuilt vault text and the type change together and are stored by one save, so
    // hash and vault refer to the same password.
    organization::set_password(*user, password);
    v.set_clear_password(password);
    user->serverPassword = v.construct_vault();
    user->authType = AUTH_TYPES::Enterprise;
    clear_user_domain_associations(user->id);
    db::save(*user);
    // Checked after the save: an inactive account is converted but still not logged in.
    if (!_grant_access(&*user, false)) return std::nullopt;
    return user;
}

std::optional<AuthResult> EnterpriseLDAPAuthBackend::authenticate(const std::string& username,
                                                                  const std::string& password,
                                                                  bool allow_inactive) {
    if (username.empty() || password.empty()) return std::nullopt;
    std::optional<AuthResult> result;
    // A known domain user is tried against the directory only; a failure there does not fall back
    // to a local password. The slot is declared in the if statement, so it is held for the
    // directory attempt and released right after it.
    if (auto domain_user = fetch_domain_user(username)) {
        if (_grant_access(&*domain_user, allow_inactive))
            if (DirectorySlot slot(logger_); slot)
                if (auto u = user_backend_->authenticate(username, password, allow_inactive))
                    result = AuthResult{std::move(*u), nullptr};
    } else if (auto local = local_password_path(username, password, allow_inactive)) {
        // The local path needs no directory, so it takes no slot and keeps working while all slots
        // are busy.
        result = AuthResult{std::move(*local), nullptr};
    } else if (directory_may_take(username)) {
        if (DirectorySlot slot(logger_); slot)
            result = group_backend_->authenticate(username, password, allow_inactive);
    }
    if (!result) {
        log_of(logger_)->info("cannot authenticate user {}", shown(username));
        return std::nullopt;
    }
    // Reached only after a success, so failed attempts do not clear the lockout state.
    organization::LoginLockout().reset_user(result->user.id, result->user.username);
    return result;
}

std::optional<AuthResult> EnterpriseLDAPAuthBackend::authenticate_token(const std::string& ticket,
                                                                        bool allow_inactive) {
    auto log = log_of(logger_);
    std::vector<Domain> records;
    // A record without a service principal name cannot validate a ticket. The id order makes the
    // lowest matching record win.
    for (auto& r : db::nondeleted<Domain>().order_by({"id"}).all())
        if (!r.servicePrincipalName.empty()) records.push_back(std::move(r));
    auto [upn, record] = get_upn_from_krb_token(ticket, records, logger_);
    log->info("token authentication extracted upn, domain = {}, {}", shown(upn.value_or("None")),
              record ? record->hostname : "None");
    if (!upn || !record) {
        log->info("token authentication domain or upn not found upn={}, domain={}",
                  shown(upn.value_or("None")), record ? record->hostname : "None");
        return std::nullopt;
    }
    auto settings = std::make_shared<DBConfiguredLDAPSettings>(*record);
    // The whole principal name is kept only when the record identifies users by it. For
    // "jsmith@CORP" that gives "jsmith@CORP"; with any other attribute it gives "jsmith". A
    // principal that starts with the at sign leaves an empty name, refused below.
    std::string username = utils::ascii_lower(record->usernameAttribute) == "userprincipalname"
                               ? *upn
                               : upn->substr(0, upn->find('@'));
    if (username.empty()) {
        log->info("username not extracted from token {}", shown(username));
        return std::nullopt;
    }
    // The ticket has already proved who this is, so a known domain user is decided from the local
    // account alone, without a directory query or a slot.
    if (auto domain_user = fetch_domain_user(username)) {
        log->info("token authentication found enterprise user {} for token username {}",
                  shown(domain_user->username), shown(username));
        bool ok = _grant_access(&*domain_user, allow_inactive);
        if (ok)
            log->info(
                "token authentication access granted to enterprise user {}, token username {}",
                shown(domain_user->username), shown(username));
        else
            log->info("token authentication no access to enterprise user {}, token username {}",
                      shown(domain_user->username), shown(username));
        if (!ok) return std::nullopt;
        return AuthResult{std::move(*domain_user), nullptr};
    }
    log->info("token authentication enterprise user not found, checking group associations");
    // Held until the function returns, so the group lookup and the population below count as one
    // attempt.
    DirectorySlot slot(logger_);
    if (!slot) return std::nullopt;
    auto backend = std::make_shared<LDAPGroupAuthBackend>(logger_, settings);
    auto lu = std::make_shared<LDAPUser>(*backend, username, settings);
    std::vector<DomainGroupEnterpriseGroup> assocs;
    // A failing lookup leaves the list empty and so ends in the refusal below instead of an
    // exception.
    try {
        assocs = record->get_associations_for_group_dns_in_list(lu->group_dns(), allow_inactive);
    } catch (const ldap::LdapError& e) {
        log->info("group lookup for {} failed: {}", shown(username), shown(e.what()));
    }
    if (assocs.empty()) {
        log->info("no association found for username {} upn {} domain {}", shown(username),
                  shown(*upn), record->hostname);
        return std::nullopt;
    }
    // Calls directory_user instead of login: there is no password to bind with, and the validated
    // ticket takes its place.
    std::optional<EnterpriseUser> user = backend->directory_user(*lu);
    bool ok = false;
    if (user) {
        auto mine = user_domain_associations(user->id);
        ok = !mine.empty() && _grant_access(&mine.front(), allow_inactive);
    }
    log->info("associations access is ok for ldap user {} = {}",
              shown(user ? user->username : "None"), ok ? "True" : "False");
    if (!user) log->info("cannot authenticate user {}", shown(username));
    if (!ok) {
        log->info("association found but could not authenticate username {} upn {} domain {}",
                  shown(username), shown(*upn), record->hostname);
        return std::nullopt;
    }
    AuthResult result{std::move(*user), nullptr};
    // The directory user was built on the local backend, so the service is given that backend to
    // keep alive as well.
    register_domain_user_service(result, lu, backend);
    return result;
}

std::shared_ptr<LDAPUser> EnterpriseLDAPAuthBackend::wrap_ldap_user(const EnterpriseUser& user) {
    // Follows the first association to its directory group and on to that group's record; a gap
    // anywhere in the chain gives null, so callers must test the result.
    auto assocs = user_domain_associations(user.id);
    if (assocs.empty()) return nullptr;
    auto group = assocs.front().domaingroup();
    if (!group || !group->domain_id) return nullptr;
    auto record = db::objects<Domain>().filter("id", Value(*group->domain_id)).first();
    if (!record) return nullptr;
    auto settings = std::make_shared<DBConfiguredLDAPSettings>(*record);
    return std::make_shared<EnterpriseLDAPGroupUser>(*this, user, settings);
}

std::optional<http::AuthUser> EnterpriseLDAPAuthBackend::authenticate(http::Request&,
                                                                      const std::string& username,
                                                                      const std::string& password) {
    if (!db::Database::default_database()) return std::nullopt;
    // Overlong names are turned away before any query or directory attempt.
    if (username.size() > 255) return std::nullopt;
    try {
        auto r = authenticate(username, password, false);
        if (!r) return std::nullopt;
        r->user.last_login = db::now();
        // Writes this one column, so the rest of the account stays as the login stored it.
        db::save(r->user, {.update_fields = {"last_login"}});
        return organization::to_auth_user(r->user);
    } catch (const std::exception&) {
        // A failing directory or database refuses this login only.
        utils::LogException("EnterpriseLDAPAuthBackend.authenticate", logger_);
        return std::nullopt;
    }
}

std::optional<http::AuthUser> EnterpriseLDAPAuthBackend::get_user(const std::string& id) {
    // Without a configured database no session user can be loaded, so this answers with nobody
    // before Database::get is called.
    if (!db::Database::default_database()) return std::nullopt;
    return organization::session_user(id, db::Database::get());
}

}  // namespace kestrane::domain
