/*
 * Finds a user in the directory, checks his password and lists his groups. An LDAPUser searches
 * over one lazily opened connection under the bind account and keeps what it found, while the
 * password check uses a separate connection. The group lookup needs the user's entry first and
 * then goes to the group type chosen by the record's schema name. The helpers that open
 * connections and read the login limits are here too.
 */
#include "domain/ldap_auth.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "framework/http/request.hpp"
#include "settings/environment.hpp"
#include "utils/text.hpp"

namespace kestrane::domain {

using organization::EnterpriseUser;

namespace {

// Expects a name that is already escaped. The search goes on behind the inserted text, so that
// text is never scanned for the token: "(uid=%(user)s)" with "ann" gives "(uid=ann)".
std::string replace_user(const std::string& filter, const std::string& escaped) {
    std::string out = filter;
    static const std::string token = "%(user)s";
    for (auto p = out.find(token); p != std::string::npos; p = out.find(token, p + escaped.size()))
        out.replace(p, token.size(), escaped);
    return out;
}

// Both parts must already carry their own parentheses: "(a=1)" and "(b=2)" give "(&(a=1)(b=2))".
std::string and_filter(const std::string& a, const std::string& b) {
    return "(&" + a + b + ")";
}

// Groups whose member attribute holds the user's DN.
class MemberDNGroupType : public GroupType {
  public:
    explicit MemberDNGroupType(std::string attr) : attr_(std::move(attr)) {}
    std::vector<std::string> user_groups(const ldap::Entry& user, ldap::LdapConnection& c,
                                         const LDAPSearch& gs) const override {
        if (!user.dn) return {};
        // A DN may contain parentheses, asterisks or backslashes, which would change the meaning
        // of the filter if they were not escaped.
        std::string f =
            and_filter(gs.filterstr, "(" + attr_ + "=" + ldap::escape_filter_chars(*user.dn) + ")");
        std::vector<std::string> out;
        // Only the DNs are used, so a single attribute is requested instead of whole member lists.
        // The DNs are returned in lower case and have to be compared with lower-case ones.
        for (auto& e : c.search(gs.base, gs.scope, f, {name_attr}))
            if (e.dn) out.push_back(utils::ascii_lower(*e.dn));
        return out;
    }

  protected:
    // Goes into the filter unescaped, so it must be a plain attribute name.
    std::string attr_;
};

// Members of member groups count too, at any depth: the search widens by the groups found until
// no new group appears (a cycle ends it as well).
class NestedMemberDNGroupType : public MemberDNGroupType {
  public:
    using MemberDNGroupType::MemberDNGroupType;
    std::vector<std::string> user_groups(const ldap::Entry& user, ldap::LdapConnection& c,
                                         const LDAPSearch& gs) const override {
        if (!user.dn) return {};
        std::vector<std::string> out;
        std::set<std::string> seen;
        std::vector<std::string> frontier = {*user.dn};
        // Each round is one search for a whole level of nesting. If the user is in A, A is in B
        // and B is in A, the rounds find A, then B, then A again, which is already in `seen`, so
        // the frontier is empty and the loop ends.
        while (!frontier.empty()) {
            std::string any;
            for (auto& dn : frontier)
                any += "(" + attr_ + "=" + ldap::escape_filter_chars(dn) + ")";
            std::string f = and_filter(gs.filterstr, "(|" + any + ")");
            std::vector<std::string> next;
            for (auto& e : c.search(gs.base, gs.scope, f, {name_attr})) {
                if (!e.dn) continue;
                if (seen.insert(utils::ascii_lower(*e.dn)).second) {
                    out.push_back(utils::ascii_lower(*e.dn));
                    next.push_back(*e.dn);
                }
            }
            frontier = std::move(next);
        }
        return out;
    }
};

// posixGroup: the user's primary group by gidNumber, or membership by memberUid.
class PosixGroupType : public GroupType {
  public:
    std::vector<std::string> user_groups(const ldap::Entry& user, ldap::LdapConnection& c,
                                         const LDAPSearch& gs) const override {
        std::string any;
        auto& gid = user.values("gidNumber");
        if (!gid.empty()) any += "(gidNumber=" + ldap::escape_filter_chars(gid.front()) + ")";
        auto& uid = user.values("uid");
        if (!uid.empty()) any += "(memberUid=" + ldap::escape_filter_chars(uid.front()) + ")";
        // With neither attribute there is nothing to match on, and the "(|...)" part would be
        // empty, so no search is sent.
        if (any.empty()) return {};
        std::vector<std::string> out;
        for (auto& e :
             c.search(gs.base, gs.scope, and_filter(gs.filterstr, "(|" + any + ")"), {name_attr}))
            if (e.dn) out.push_back(utils::ascii_lower(*e.dn));
        return out;
    }
};

}  // namespace

// An unknown schema name gives null, which group_dns treats as a user without groups. The
// instances are shared by all callers, so a group type must not keep anything about a user.
std::shared_ptr<const GroupType> group_type_for_schema(const std::string& schema) {
    static const std::map<std::string, std::shared_ptr<const GroupType>> types = {
        {"ActiveDirectoryGroupType", std::make_shared<MemberDNGroupType>("member")},
        {"NestedActiveDirectoryGroupType", std::make_shared<NestedMemberDNGroupType>("member")},
        {"GroupOfNamesType", std::make_shared<MemberDNGroupType>("member")},
        {"NestedGroupOfNamesType", std::make_shared<NestedMemberDNGroupType>("member")},
        {"GroupOfUniqueNamesType", std::make_shared<MemberDNGroupType>("uniqueMember")},
        {"NestedGroupOfUniqueNamesType", std::make_shared<NestedMemberDNGroupType>("uniqueMember")},
        {"OrganizationalRoleGroupType", std::make_shared<MemberDNGroupType>("roleOccupant")},
        {"NestedOrganizationalRoleGroupType",
         std::make_shared<NestedMemberDNGroupType>("roleOccupant")},
        {"PosixGroupType", std::make_shared<PosixGroupType>()},
    };
    auto it = types.find(schema);
    return it == types.end() ? nullptr : it->second;
}

double directory_login_timeout() {
    // A setting of zero or below becomes 0.1, so the timeout is always positive.
    return std::max(0.1, settings::env_double("_KN_LDAP_LOGIN_TIMEOUT", 5.0));
}

int directory_login_slots() {
    // A quarter of the hardware threads, but at least one: 16 give 4, while 2, or 0 when the count
    // is unknown, give 1. The clamp below holds configured values to 1 through 64 as well.
    const long long fallback = std::max(1u, std::thread::hardware_concurrency() / 4);
    return static_cast<int>(
        std::clamp(settings::env_int("_KN_LDAP_LOGIN_SLOTS", fallback), 1LL, 64LL));
}

// Only warns; the bind goes ahead. An empty DN is passed over because open_connection does not
// bind without one.
void warn_if_clear(const LDAPSettings& s, const std::string& dn, const utils::Logger& logger) {
    if (s.START_TLS || s.SERVER_URI.rfind("ldaps:", 0) == 0 || dn.empty()) return;
    auto log = logger ? logger : spdlog::default_logger();
    log->warn(
        "simple bind of {} to {} without TLS (security \"None\"): the password travels in "
        "clear",
        dn, s.SERVER_URI);
}

std::unique_ptr<ldap::LdapConnection> open_connection(const LDAPSettings& s, double timeout,
                                                      const utils::Logger& logger) {
    warn_if_clear(s, s.BIND_DN, logger);
    ldap::ConnectionOptions o = s.CONNECTION_OPTIONS;
    o.timeout = timeout;
    auto c = std::make_unique<ldap::LdapConnection>(s.SERVER_URI, o);
    // TLS has to start before the bind, or the password would go out unencrypted. Without a bind
    // DN the connection is returned unbound.
    if (s.START_TLS) c->start_tls();
    if (!s.BIND_DN.empty()) c->simple_bind(s.BIND_DN, s.BIND_PASSWORD);
    return c;
}

db::Signal<LDAPBackend*, EnterpriseUser*, LDAPUser*>& populate_user_signal() {
    static db::Signal<LDAPBackend*, EnterpriseUser*, LDAPUser*> s;
    return s;
}

// The backend is kept by reference and must outlive this object.
LDAPUser::LDAPUser(LDAPBackend& backend, std::string username,
                   std::shared_ptr<const LDAPSettings> s)
    : backend_(backend), username_(std::move(username)), settings_(std::move(s)) {}

LDAPUser::LDAPUser(LDAPBackend& backend, const EnterpriseUser& user,
                   std::shared_ptr<const LDAPSettings> s)
    : backend_(backend), username_(user.username), settings_(std::move(s)) {}

ldap::LdapConnection& LDAPUser::connection() {
    // When opening throws, `conn_` stays empty and the next call tries again.
    if (!conn_) conn_ = open_connection(*settings_, settings_->TIMEOUT, backend_.logger());
    return *conn_;
}

void LDAPUser::load_user() {
    if (searched_) return;
    // Set before the search, so a search that throws is not repeated: the error reaches the first
    // caller, and later calls see an empty DN, as for an unknown user.
    searched_ = true;
    const auto& us = settings_->USER_SEARCH;
    // Escaping makes a typed "*" match only a literal asterisk instead of every user.
    std::string f = replace_user(us.filterstr, ldap::escape_filter_chars(username_));
    std::vector<ldap::Entry> found;
    for (auto& e : connection().search(us.base, us.scope, f))
        if (e.dn) found.push_back(std::move(e));
    // Exactly one entry must match. With two or more it is unclear who is logging in, so the DN
    // stays empty just as with none, and bind then refuses.
    if (found.size() == 1) {
        entry_ = std::move(found.front());
        dn_ = *entry_.dn;
    }
}

const std::string& LDAPUser::dn() {
    load_user();
    return dn_;
}

const ldap::Entry& LDAPUser::attrs() {
    load_user();
    return entry_;
}

const std::vector<std::string>& LDAPUser::group_dns() {
    if (!group_dns_) {
        std::vector<std::string> dns;
        // The dn() call also loads `entry_`, which the group type reads, so it has to come first.
        // An empty result is remembered too, but a search that throws leaves the list unset for
        // another try.
        if (settings_->GROUP_TYPE && !dn().empty())
            dns = settings_->GROUP_TYPE->user_groups(entry_, connection(), settings_->GROUP_SEARCH);
        group_dns_ = std::move(dns);
    }
    return *group_dns_;
}

bool LDAPUser::bind(const std::string& password) {
    auto log = backend_.logger();
    // The block also covers the user search behind dn(), so a directory that cannot be reached
    // counts as a failed login, like a wrong password. Exceptions other than LdapError pass to the
    // caller.
    try {
        // An empty password would be an unauthenticated bind, which servers accept.
        if (password.empty() || dn().empty()) return false;
        // The user's own bind runs on a connection of its own, so the searches keep the bind
        // account's rights.
        ldap::ConnectionOptions o = settings_->CONNECTION_OPTIONS;
        o.timeout = settings_->TIMEOUT;
        warn_if_clear(*settings_, dn_, log);
        ldap::LdapConnection mine(settings_->SERVER_URI, o);
        if (settings_->START_TLS) mine.start_tls();
        mine.simple_bind(dn_, password);
        return true;
    } catch (const ldap::LdapError& e) {
        if (log)
            log->debug("LDAP authentication of {} failed: {}", framework::http::log_text(username_),
                       framework::http::log_text(e.what()));
        return false;
    }
}

}  // namespace kestrane::domain
