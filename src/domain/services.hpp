// Directory connection and bind-account services: the LDAP settings built from the directory
// record, bound polling connections with paged search and root DSE reads, object identifiers,
// and the upkeep of the bind account (finding it, its service principal names and its domain
// name) with the results and bind errors stored on the record.
//
// Objects here belong to one thread (one synchronisation pass or one login).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "domain/ldap_auth.hpp"
#include "domain/models.hpp"

namespace kestrane::domain {

namespace LdapAttribute {
inline constexpr const char* UPN = "userPrincipalName";
}

// The platform's settings for one directory record (a new object per use).
struct DBConfiguredLDAPSettings : LDAPSettings {
    explicit DBConfiguredLDAPSettings(const Domain& record, bool allow_inactive = false);
    Domain db_domain_details;
    std::string USER_SEARCH_BASE;
    std::string USER_SEARCH_FILTER;
    std::string ALL_USER_SEARCH_FILTER;
    std::string GROUP_SEARCH_BASE;
    std::string GROUP_SEARCH_FILTER;
    std::string USER_ATTR_FIRST_NAME;
    std::string USER_ATTR_LAST_NAME;
    std::string USER_ATTR_EMAIL;
    std::string USER_ATTR_USER_NAME;
    std::string SCHEMA_NAME;
};

inline constexpr int LDAP_RESULTS_PAGE_SIZE = 1000;

// A bound connection with the paged search and root DSE reads.
class LDAPConnectionWithPaging {
  public:
    explicit LDAPConnectionWithPaging(std::unique_ptr<ldap::LdapConnection> c) : c_(std::move(c)) {}
    ldap::LdapConnection& raw() { return *c_; }
    // One page and the next page's cookie (nothing after the last page).
    std::pair<ldap::SearchResult, std::optional<std::string>> paged_search_ext_s(
        const std::string& base, ldap::Scope scope = ldap::Scope::Subtree,
        const std::string& filter = "(objectClass=*)",
        const std::vector<std::string>& attributes = {}, const std::string& cookie = "");
    // The first value of a root DSE attribute; nothing on absence or error (logged).
    std::optional<std::string> get_rootdse_parameter(const std::string& name,
                                                     const utils::Logger& logger);
    // The first value of an attribute of the directory service object named by the root DSE's
    // "dsServiceName"; nothing on absence or error (logged).
    std::optional<std::string> get_service_object_parameter(const std::string& name,
                                                            const utils::Logger& logger);

  private:
    std::unique_ptr<ldap::LdapConnection> c_;
};

// A bound connection with the settings' options and this time-out. Throws ldap::LdapError.
std::unique_ptr<LDAPConnectionWithPaging> get_poll_connection(const LDAPSettings& settings,
                                                              const utils::Logger& logger,
                                                              double timeout = 180.0);
// Runs a paged search to its end, handing every page (the empty last one too) to the callback.
void get_user_ext(LDAPConnectionWithPaging& c, const std::string& base, const std::string& filter,
                  const std::vector<std::string>& attributes,
                  const std::function<void(const ldap::SearchResult&)>& callback);
std::int64_t get_highest_usn(LDAPConnectionWithPaging& c, const utils::Logger& logger);
std::optional<std::string> get_invocation_id(LDAPConnectionWithPaging& c,
                                             const utils::Logger& logger);
// "objectGUID", else "entryUUID", as 32 upper-case hexadecimal digits in stored byte order.
std::optional<std::string> get_guid_for_entity(const ldap::Entry& entry);
// Six lower-case hexadecimal bytes joined by ":"; empty when the machine has none.
std::string get_mac_address();
// The service principal names of this host in prefix order.
inline const std::vector<std::string> VALID_SPN_PREFIXES = {"KTR", "KALT", "HOST"};
std::vector<std::string> host_service_principal_names();

// The bind account's service.
class DomainUserService {
  public:
    static constexpr const char* SPN_ATTR = "servicePrincipalName";
    static constexpr const char* UPN_ATTR = "userPrincipalName";
    explicit DomainUserService(utils::Logger logger) : logger(std::move(logger)) {}

    // Connects with a 2 s time-out; the LDAP error, or nothing.
    std::optional<ldap::LdapError> connect(const Domain& record);
    // (found, error) of the bind account search.
    std::pair<bool, std::optional<ldap::LdapError>> initialize_user(
        const std::string& search, const std::vector<std::string>& attributes);
    std::pair<bool, std::optional<ldap::LdapError>> search_for_user_by_bind_dn(
        const std::string& dn, const std::vector<std::string>& attributes);
    std::pair<bool, std::optional<ldap::LdapError>> search_for_user_by_username(
        const std::string& name, const std::optional<std::string>& base,
        const std::vector<std::string>& attributes);
    // The last two comma-separated parts of the user search base, or nothing.
    std::optional<std::string> root_base_search() const;
    bool is_known_spn(const std::string& spn) const;
    std::optional<ldap::LdapError> add_spn(const std::string& spn);
    std::optional<bool> remove_spn(const std::string& spn);

    utils::Logger logger;
    std::unique_ptr<LDAPConnectionWithPaging> ldap_conn;
    std::shared_ptr<DBConfiguredLDAPSettings> settings;
    std::string dn;
    ldap::Attributes data;
};

std::string get_domain_name(const DomainUserService& service, const utils::Logger& logger);

// Runs a database write, e.g. with retries; the default runs it directly.
using DatabaseRunner = std::function<void(const std::function<void()>&)>;

// The bind-account check: true when no connection or search error occurred. Records the error
// object and the changed fields on the record (only those fields are saved).
bool sync_bind_user(Domain& record, const DatabaseRunner& runner, const utils::Logger& logger,
                    DomainUserService* service = nullptr);
// (changed field names, error object).
std::pair<std::vector<std::string>, nlohmann::json> set_domain_details(Domain& record,
                                                                       DomainUserService& service,
                                                                       const utils::Logger& logger);

}  // namespace kestrane::domain
