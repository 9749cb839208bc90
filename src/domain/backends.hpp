// The login decision for user name and password logins and for Kerberos ticket logins:
// a directory user binding as himself, a local password, a recorder user promoted into the
// system that still holds its recorder credentials, and a user admitted through a directory
// group association. Directory logins create and update the enterprise users they bring in.
//
// Backends hold no per-login state and are safe to call from several request threads; every
// call builds its own settings, LDAP user and connection.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/ldap_auth.hpp"
#include "domain/models.hpp"
#include "domain/services.hpp"
#include "framework/http/auth.hpp"

namespace kestrane::domain {

namespace http = kestrane::framework::http;
using organization::EnterpriseUser;

// The LDAP user kind whose requirement check refuses unless the record has an association for
// one of the user's group DNs (any association with allow_inactive, else active ones).
class EnterpriseLDAPGroupUser : public LDAPUser {
  public:
    using LDAPUser::LDAPUser;
    bool check_requirements() override;
};

// Wraps one LDAP user; `associations` gives the record's associations for his group DNs.
class LdapUserService {
  public:
    // `keep` holds whatever the LDAP user refers to (its backend) for as long as the service.
    explicit LdapUserService(std::shared_ptr<LDAPUser> user, std::shared_ptr<const void> keep = {})
        : keep_(std::move(keep)), user_(std::move(user)) {}
    std::vector<DomainGroupEnterpriseGroup> associations(std::optional<bool> allow_inactive = {});
    LDAPUser& ldap_user() { return *user_; }

  private:
    std::shared_ptr<const void> keep_;
    std::shared_ptr<LDAPUser> user_;
};

// The outcome of a directory backend: the user with, for group users, the service that the
// request may keep as the user's `ldap_user_service`.
struct AuthResult {
    EnterpriseUser user;
    std::shared_ptr<LdapUserService> ldap_user_service;
};

// Sets the result's `ldap_user_service` from the LDAP user that admitted it; `keep` holds what
// that LDAP user refers to.
void register_domain_user_service(AuthResult& result, std::shared_ptr<LDAPUser> ldap_user,
                                  std::shared_ptr<const void> keep = {});

class AuthBackendBase : public LDAPBackend {
  public:
    explicit AuthBackendBase(utils::Logger logger = nullptr) : logger_(std::move(logger)) {}
    utils::Logger logger() const override { return logger_; }
    // Binds as the directory user with the password, then gives its enterprise user as
    // `directory_user` does; nothing when the bind fails.
    std::optional<EnterpriseUser> login(LDAPUser& ldap_user, const std::string& password);
    // The enterprise user of a directory user found by its login name: the user's requirement
    // checked, the user taken over or created, its attributes copied, the population signal run
    // and the user saved. Nothing when a step refuses or the directory fails (logged at debug).
    std::optional<EnterpriseUser> directory_user(LDAPUser& ldap_user);
    // (user, created): takes over a directory-type user of that name (reviving a removed or
    // inactive one) or creates one; an Enterprise (local) or OAuth user of that name is never
    // taken over.
    std::optional<std::pair<EnterpriseUser, bool>> get_or_build_user(const std::string& username);

  protected:
    utils::Logger logger_;
};

// Access check for users and associations alike.
bool _grant_access(const EnterpriseUser* user, bool allow_inactive);
bool _grant_access(const DomainGroupEnterpriseGroup* association, bool allow_inactive);

class LDAPUserAuthBackend : public AuthBackendBase {
  public:
    using AuthBackendBase::AuthBackendBase;
    std::int32_t AUTH_TYPE_ID() const override { return organization::AUTH_TYPES::Domain; }
    std::optional<EnterpriseUser> authenticate(const std::string& username,
                                               const std::string& password,
                                               bool allow_inactive = false);
};

class LDAPGroupAuthBackend : public AuthBackendBase {
  public:
    using AuthBackendBase::AuthBackendBase;
    // A backend holding these settings (the ticket login's user lookup).
    LDAPGroupAuthBackend(utils::Logger logger, std::shared_ptr<DBConfiguredLDAPSettings> s)
        : AuthBackendBase(std::move(logger)), settings_(std::move(s)) {}
    std::int32_t AUTH_TYPE_ID() const override { return organization::AUTH_TYPES::DomainGroup; }
    std::optional<AuthResult> authenticate(const std::string& username, const std::string& password,
                                           bool allow_inactive = false);
    const std::shared_ptr<DBConfiguredLDAPSettings>& settings() const { return settings_; }

  private:
    std::shared_ptr<DBConfiguredLDAPSettings> settings_;
};

// The population hook: the user's associations, superuser flag and enterprise group from the
// directory groups he belongs to.
void associate_user_with_ldap(LDAPBackend* sender, EnterpriseUser& user, LDAPUser& ldap_user);
// Connects associate_user_with_ldap to the platform's population signal (once).
void connect_population_hook();

// The best of a non-empty list: an admin association beats a non-admin one, a shallower
// enterprise group beats a deeper one, walking the list in order.
DomainGroupEnterpriseGroup pick_best_association(
    const std::vector<DomainGroupEnterpriseGroup>& associations,
    db::Database& d = db::Database::get());
// The plain account name of a bind account given as a DN, a user principal name or a name.
std::string extract_sam_account_name(const std::string& text);
// (client principal, record) of the first record whose ticket parser accepts the ticket.
std::pair<std::optional<std::string>, std::optional<Domain>> get_upn_from_krb_token(
    const std::string& ticket, const std::vector<Domain>& records, const utils::Logger& logger);

// The first live enterprise user of auth type Domain whose name equals `username` ignoring
// case.
std::optional<EnterpriseUser> fetch_domain_user(const std::string& username);

// The chain's entry for directory, local and promoted-user logins, and the desktop client's
// ticket login. Directory attempts run a few at a time in the process (directory_login_slots);
// one that finds no slot free within half a second fails as a refused login, so that a directory
// that has stopped answering holds only those few request threads. A name whose user is a local
// or OAuth account is never tried against the directory (its group login could only refuse it).
class EnterpriseLDAPAuthBackend : public AuthBackendBase, public http::AuthBackend {
  public:
    explicit EnterpriseLDAPAuthBackend(utils::Logger logger = nullptr);
    std::int32_t AUTH_TYPE_ID() const override { return organization::AUTH_TYPES::Enterprise; }
    std::string name() const override { return "domain"; }

    // The web framework's entry: the login page's user name and password.
    std::optional<http::AuthUser> authenticate(http::Request& request, const std::string& username,
                                               const std::string& password) override;
    std::optional<http::AuthUser> get_user(const std::string& id) override;

    std::optional<AuthResult> authenticate(const std::string& username, const std::string& password,
                                           bool allow_inactive = false);
    std::optional<AuthResult> authenticate_token(const std::string& ticket,
                                                 bool allow_inactive = false);
    // When the user holds directory associations, an LDAP user of the group kind for the
    // record of the first association's directory group; nothing otherwise.
    std::shared_ptr<LDAPUser> wrap_ldap_user(const EnterpriseUser& user);

    // The local password path (with the promoted recorder user path behind it); an inactive
    // user passes only with allow_inactive (the desktop client's login).
    std::optional<EnterpriseUser> local_password_path(const std::string& username,
                                                      const std::string& password,
                                                      bool allow_inactive = false);
    std::optional<EnterpriseUser> promoted_user_path(const std::string& username,
                                                     const std::string& password);

  private:
    std::shared_ptr<LDAPUserAuthBackend> user_backend_;
    std::shared_ptr<LDAPGroupAuthBackend> group_backend_;
};

}  // namespace kestrane::domain
