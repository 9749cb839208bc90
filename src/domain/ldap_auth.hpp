// The LDAP authentication backend platform: settings of one directory, the group types behind
// the nine membership schemas, and the per-login LDAP user object that finds a user's DN, binds
// as him, collects his group DNs, and gets or creates the enterprise user.
//
// Settings and group types are immutable once built and may be shared; an LDAPUser belongs to
// one login on one thread and holds its own connection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/ldap_client.hpp"
#include "framework/db/model.hpp"
#include "organization/models.hpp"
#include "utils/logging.hpp"

namespace kestrane::domain {

namespace db = kestrane::framework::db;

class LDAPUser;

// A search of the directory; `filterstr` may hold "%(user)s", the escaped login name.
struct LDAPSearch {
    std::string base;
    ldap::Scope scope = ldap::Scope::Subtree;
    std::string filterstr = "(objectClass=*)";
};

// How a schema stores membership. Every type names a group by its first "cn" value.
class GroupType {
  public:
    virtual ~GroupType() = default;
    // The DNs (lower case) of the groups the user belongs to, found with the group search over
    // the bound connection. Throws ldap::LdapError.
    virtual std::vector<std::string> user_groups(const ldap::Entry& user, ldap::LdapConnection& c,
                                                 const LDAPSearch& group_search) const = 0;
    std::string name_attr = "cn";
};
// The group type for a stored schema value; nothing for an unknown one.
std::shared_ptr<const GroupType> group_type_for_schema(const std::string& schema);

// The time-out, in seconds, of the connections and operations of logins against the directory:
// the setting "_KN_LDAP_LOGIN_TIMEOUT" (default 5; values below 0.1 are taken as 0.1). A login
// waits on a directory that has stopped answering, so it is short.
double directory_login_timeout();

// How many directory attempts of logins may run at once in the process: the setting
// "_KN_LDAP_LOGIN_SLOTS" (1 to 64), by default a quarter of the processors (at least 1): the web
// service answers each connection on one of its threads (one per processor), and an attempt
// waiting on the directory holds its thread.
int directory_login_slots();

// The settings the platform reads. Defaults are the platform's own.
struct LDAPSettings {
    virtual ~LDAPSettings() = default;
    std::string SERVER_URI = "ldap://localhost";
    ldap::ConnectionOptions CONNECTION_OPTIONS;
    bool START_TLS = false;
    std::string BIND_DN;
    std::string BIND_PASSWORD;
    LDAPSearch USER_SEARCH;
    LDAPSearch GROUP_SEARCH;
    std::shared_ptr<const GroupType> GROUP_TYPE;
    // Enterprise user field -> directory attribute (first_name, last_name, email, username).
    std::map<std::string, std::string> USER_ATTR_MAP;
    // Operation and connect time-out of login connections, seconds (directory_login_timeout).
    double TIMEOUT = directory_login_timeout();
    bool allow_inactive = false;
};

// Opens a connection with the settings' options and time-out, runs StartTLS when asked and binds
// with the bind account (anonymously when none). A bind without TLS logs a warning that the
// password travels in clear. Throws ldap::LdapError.
std::unique_ptr<ldap::LdapConnection> open_connection(const LDAPSettings& s, double timeout,
                                                      const utils::Logger& logger = nullptr);
// The clear-bind warning of open_connection, for a bind as `dn`.
void warn_if_clear(const LDAPSettings& s, const std::string& dn, const utils::Logger& logger);

// What a directory login stands for: the auth type of the users it creates, and its logger.
class LDAPBackend {
  public:
    virtual ~LDAPBackend() = default;
    virtual std::int32_t AUTH_TYPE_ID() const = 0;
    virtual utils::Logger logger() const { return nullptr; }
};

// Sent after the user's attributes are copied and before the user is saved: (backend, user,
// LDAP user).
db::Signal<LDAPBackend*, organization::EnterpriseUser*, LDAPUser*>& populate_user_signal();

class LDAPUser {
  public:
    // For a login name.
    LDAPUser(LDAPBackend& backend, std::string username, std::shared_ptr<const LDAPSettings> s);
    // Attached to an existing enterprise user (its name is the login name).
    LDAPUser(LDAPBackend& backend, const organization::EnterpriseUser& user,
             std::shared_ptr<const LDAPSettings> s);
    virtual ~LDAPUser() = default;
    LDAPUser(const LDAPUser&) = delete;
    LDAPUser& operator=(const LDAPUser&) = delete;

    const LDAPSettings& settings() const { return *settings_; }
    std::shared_ptr<const LDAPSettings> settings_ptr() const { return settings_; }
    LDAPBackend& backend() const { return backend_; }
    const std::string& username() const { return username_; }

    // The user's DN from the user search; empty when not exactly one entry matches.
    const std::string& dn();
    // The user's entry (attributes) from the user search.
    const ldap::Entry& attrs();
    // The DNs of the user's groups (lower case) under the schema and group search.
    const std::vector<std::string>& group_dns();

    // Finds the DN and binds as it with the password on a connection of its own; false on any
    // failure (logged at debug level), an empty password or no single matching entry.
    bool bind(const std::string& password);

    // Whether the login may go on once the user is bound; the plain user always may.
    virtual bool check_requirements() { return true; }

  protected:
    ldap::LdapConnection& connection();

  private:
    void load_user();

    LDAPBackend& backend_;
    std::string username_;
    std::shared_ptr<const LDAPSettings> settings_;
    std::unique_ptr<ldap::LdapConnection> conn_;
    bool searched_ = false;
    std::string dn_;
    ldap::Entry entry_;
    std::optional<std::vector<std::string>> group_dns_;
};

}  // namespace kestrane::domain
