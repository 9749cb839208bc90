// Records of the directory (LDAP / Active Directory) half of the identity subsystem: the one
// directory server record with its connection, search and synchronisation settings, the mirrored
// directory groups and users, the association that admits a directory group's members into an
// enterprise group with a user role, the users' links to those associations and the list
// preferences of the directory-group list page.
//
// Model metadata is built once and read-only afterwards (safe across threads). Record structs are
// plain values used by one thread at a time; a Domain caches its DN-to-association map on itself.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/db/migrations.hpp"
#include "framework/db/query.hpp"
#include "framework/tables/tables.hpp"
#include "organization/models.hpp"
#include "vault/vault_keys.hpp"

namespace kestrane::domain {

namespace db = kestrane::framework::db;

// Security modes of a directory connection.
namespace SECURITY {
inline constexpr std::int32_t None = 0;
inline constexpr std::int32_t SSL = 1;  // the "ldaps" scheme
inline constexpr std::int32_t TLS = 2;  // StartTLS on the plain scheme
}  // namespace SECURITY
const std::vector<std::pair<std::int32_t, std::string>>& security_choices();

// The nine group membership schemas: (stored value, display text).
const std::vector<std::pair<std::string, std::string>>& schema_choices();
inline constexpr const char* DEFAULT_SCHEMA = "NestedActiveDirectoryGroupType";
inline constexpr const char* DEFAULT_USER_SEARCH_FILTER =
    "(&(objectCategory=person)(objectClass=user))";
inline constexpr const char* DEFAULT_GROUP_SEARCH_FILTER = "(objectClass=group)";

// The credential vault keys (fixed IV) under which bind passwords are kept. Start-up sets the
// installation's keys; until then the deployment secrets are read from the environment.
using vault::vault_keys;
// The directory record's own vault key: the "ldap_bind_password_key" secret (17 characters; the
// vault uses the first 16 bytes). Throws settings::SecretError when it is misconfigured.
std::string bind_password_key();

struct DomainGroup {
    std::int64_t id = 0;
    std::string distinguishedName;
    std::optional<std::int64_t> domain_id;
    std::optional<std::string> name;
    bool deleted = false;
    std::optional<std::string> uuid;

    static const db::ModelMeta& meta();
    std::string display_name() const;
    std::string str() const { return display_name(); }
    // The enterprise users holding an association of this directory group.
    std::vector<organization::EnterpriseUser> get_all_users(
        db::Database& d = db::Database::get()) const;
};

struct DomainGroupEnterpriseGroup {
    std::int64_t id = 0;
    std::int64_t group_id = 0;
    std::int64_t domaingroup_id = 0;
    bool isAdmin = false;
    std::optional<std::int64_t> userRole_id;
    bool is_active = true;

    static const db::ModelMeta& meta();
    std::string str() const { return "Group Association"; }
    std::string ktr_access_string() const;
    std::optional<DomainGroup> domaingroup(db::Database& d = db::Database::get()) const;
    // The directory group's object identifier.
    std::optional<std::string> server_name(db::Database& d = db::Database::get()) const;
    // Associations carry no vault text of their own.
    std::optional<std::string> serverPassword() const { return std::nullopt; }
    // The placeholder recorder password shared by every association: the per-installation
    // secret "ldap_clear_server_password".
    static std::string clear_server_password();
    // The model key of this association's conflict record kind on a recorder.
    static std::string corrupt_message_model() {
        return "organization.CorruptManagedServerDomainUser";
    }
};

// The directory server record. One row is used: readers take the first row by identifier.
struct Domain : db::UndoDeleteEnabledModel {
    std::int64_t id = 0;
    std::string hostname;
    std::string domainName;
    std::string username;
    std::string password;  // the vault form of the bind password
    std::int32_t port = 389;
    std::int32_t security = SECURITY::None;
    std::optional<std::string> additionalData;
    std::optional<db::DateTime> lastRefresh;
    std::optional<std::int64_t> lastRefreshDuration;  // microseconds
    std::optional<db::DateTime> manualRefresh;
    std::optional<std::string> userSearchBase;
    std::string userSearchFilter = DEFAULT_USER_SEARCH_FILTER;
    std::string usernameAttribute = "userPrincipalName";
    std::optional<std::string> groupSearchBase;
    std::string groupSearchFilter = DEFAULT_GROUP_SEARCH_FILTER;
    std::string userAttributeFirstName = "givenName";
    std::string userAttributeLastName = "sn";
    std::string userAttributeEmail = "mail";
    std::string schema = DEFAULT_SCHEMA;
    std::int32_t minutesBetweenQueries = 60;
    nlohmann::json errorMessage = nlohmann::json::object();
    std::string servicePrincipalName;
    std::optional<db::DateTime> setServicePrincipalName;
    std::int64_t highestCommittedUSN = 0;
    std::optional<std::string> invocationId;

    static const db::ModelMeta& meta();

    bool usessl() const { return security == SECURITY::SSL; }
    bool usetls() const { return security == SECURITY::TLS; }
    std::string ldap_protocol() const { return usessl() ? "ldaps" : "ldap"; }
    std::string display_schema() const;
    std::string ldap_uri() const;
    std::string ldap_base() const;
    bool is_ad() const;
    bool refresh_requested() const { return !lastRefresh || manualRefresh.has_value(); }
    bool is_deletable(db::Database& d = db::Database::get()) const;
    // The clear bind password; empty when none is stored or it does not decipher (the vault
    // logs the failure).
    std::string clearpassword() const;
    // Stores the vault form of the clear text.
    void set_clearpassword(const std::string& clear);

    // The associations whose directory group DN, in lower case, equals one of `dns` (expected in
    // lower case), in the order of `dns`; only active ones unless allow_inactive. The lookup map
    // is built on first use and kept on this object.
    std::vector<DomainGroupEnterpriseGroup> get_associations_for_group_dns_in_list(
        const std::vector<std::string>& dns, bool allow_inactive = false,
        db::Database& d = db::Database::get()) const;

    const std::string& str() const { return hostname; }
    explicit operator bool() const { return !hostname.empty(); }
    // Equality of the settings that decide what a synchronisation reads.
    bool same_settings(const Domain& other) const;

  private:
    mutable std::optional<std::map<std::string, DomainGroupEnterpriseGroup>> dn_map_;
};

// The first directory record by identifier, removed ones included (live only when asked).
std::optional<Domain> first_domain(bool live_only = false, db::Database& d = db::Database::get());
// The directory records a user may see: the live ones for a root administrator, none for anyone
// else.
db::QuerySet<Domain> get_visible_domains(const organization::EnterpriseUser& user,
                                         db::Database& d = db::Database::get());

// A user's link to a directory group association (the users' `domainAssociations`).
struct DomainGroupMembership {
    std::int64_t id = 0;
    std::int64_t user_id = 0;
    std::int64_t association_id = 0;
    static const db::ModelMeta& meta();
};

// The associations a user holds, in link order.
std::vector<DomainGroupEnterpriseGroup> user_domain_associations(
    std::int64_t user_id, db::Database& d = db::Database::get());
// Replaces the user's associations with these (in this order).
void set_user_domain_associations(std::int64_t user_id, const std::vector<std::int64_t>& ids,
                                  db::Database& d = db::Database::get());
void clear_user_domain_associations(std::int64_t user_id, db::Database& d = db::Database::get());

struct DomainUser {
    std::int64_t id = 0;
    std::string username;
    std::optional<std::int64_t> domain_id;
    std::optional<std::string> firstName;
    std::optional<std::string> lastName;
    std::string email;
    std::string distinguishedName;
    std::optional<std::string> uuid;
    db::DateTime lastModified{};

    static const db::ModelMeta& meta();
    std::string str() const;
};

// The per-user preferences of the directory group list: the record generated from that list's
// table (the domain groups' name, distinguished name, associated group, user role and enterprise
// access columns).
struct DomainGroupListPreferences : framework::tables::PreferenceRecord {
    static const db::ModelMeta& meta();
};

// Whether a directory group with that object identifier exists.
bool is_unmanaged_domain_group(const std::string& uuid, db::Database& d = db::Database::get());

void register_models();

// Adds the `domain` schema history to a registry.
void add_migrations(db::MigrationRegistry& registry);

}  // namespace kestrane::domain
