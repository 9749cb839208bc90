#include "domain/services.hpp"

#include <strings.h>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

#include "utils/helpers.hpp"

namespace kestrane::domain {

namespace {

std::string hex_upper(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string or_default(const std::optional<std::string>& v, const std::string& dflt) {
    return v && !v->empty() ? *v : dflt;
}
std::string or_default(const std::string& v, const std::string& dflt) {
    return v.empty() ? dflt : v;
}

nlohmann::json details_of(const std::optional<ldap::LdapError>& e) {
    return e ? e->details() : nlohmann::json("");
}

void log_ldap_error(const utils::Logger& logger, const char* context) {
    utils::LogException(context, logger);
}

}  // namespace

DBConfiguredLDAPSettings::DBConfiguredLDAPSettings(const Domain& record, bool allow)
    : db_domain_details(record) {
    allow_inactive = allow;
    if (record.is_ad()) CONNECTION_OPTIONS.referrals = false;
    BIND_DN = record.username;
    BIND_PASSWORD = record.clearpassword();
    SERVER_URI = record.ldap_uri();
    START_TLS = record.usetls();
    USER_SEARCH_BASE = or_default(record.userSearchBase, record.ldap_base());
    USER_SEARCH_FILTER = "(" + record.usernameAttribute + "=%(user)s)";
    ALL_USER_SEARCH_FILTER = or_default(record.userSearchFilter, DEFAULT_USER_SEARCH_FILTER);
    GROUP_SEARCH_BASE = or_default(record.groupSearchBase, record.ldap_base());
    GROUP_SEARCH_FILTER = or_default(record.groupSearchFilter, "(objectClass=*)");
    USER_ATTR_FIRST_NAME = or_default(record.userAttributeFirstName, "givenName");
    USER_ATTR_LAST_NAME = or_default(record.userAttributeLastName, "sn");
    USER_ATTR_EMAIL = or_default(record.userAttributeEmail, "mail");
    USER_ATTR_USER_NAME = or_default(record.usernameAttribute, LdapAttribute::UPN);
    SCHEMA_NAME = record.schema;
    USER_SEARCH = {USER_SEARCH_BASE, ldap::Scope::Subtree, USER_SEARCH_FILTER};
    GROUP_SEARCH = {GROUP_SEARCH_BASE, ldap::Scope::Subtree, GROUP_SEARCH_FILTER};
    GROUP_TYPE = group_type_for_schema(SCHEMA_NAME);
    if (!USER_ATTR_FIRST_NAME.empty()) USER_ATTR_MAP["first_name"] = USER_ATTR_FIRST_NAME;
    if (!USER_ATTR_LAST_NAME.empty()) USER_ATTR_MAP["last_name"] = USER_ATTR_LAST_NAME;
    if (!USER_ATTR_EMAIL.empty()) USER_ATTR_MAP["email"] = USER_ATTR_EMAIL;
}

std::unique_ptr<LDAPConnectionWithPaging> get_poll_connection(const LDAPSettings& settings,
                                                              const utils::Logger& logger,
                                                              double timeout) {
    return std::make_unique<LDAPConnectionWithPaging>(open_connection(settings, timeout, logger));
}

std::pair<ldap::SearchResult, std::optional<std::string>>
LDAPConnectionWithPaging::paged_search_ext_s(const std::string& base, ldap::Scope scope,
                                             const std::string& filter,
                                             const std::vector<std::string>& attributes,
                                             const std::string& cookie) {
    auto page = c_->paged_search(base, scope, filter, attributes, cookie, LDAP_RESULTS_PAGE_SIZE);
    return {std::move(page.entries), std::move(page.cookie)};
}

std::optional<std::string> LDAPConnectionWithPaging::get_rootdse_parameter(
    const std::string& name, const utils::Logger& logger) {
    try {
        auto r = c_->search("", ldap::Scope::Base, "(objectClass=*)", {name});
        for (auto& e : r) {
            auto& v = e.values(name);
            if (!v.empty()) return v.front();
        }
    } catch (const std::exception&) {
        log_ldap_error(logger, "get_rootdse_parameter");
    }
    return std::nullopt;
}

std::optional<std::string> LDAPConnectionWithPaging::get_service_object_parameter(
    const std::string& name, const utils::Logger& logger) {
    try {
        auto service = get_rootdse_parameter("dsServiceName", logger);
        if (!service || service->empty()) return std::nullopt;
        auto r = c_->search(*service, ldap::Scope::Base, "(objectClass=*)", {name});
        if (!r.empty()) {
            auto& v = r.front().values(name);
            if (!v.empty()) return v.front();
        }
    } catch (const std::exception&) {
        log_ldap_error(logger, "get_service_object_parameter");
    }
    return std::nullopt;
}

void get_user_ext(LDAPConnectionWithPaging& c, const std::string& base, const std::string& filter,
                  const std::vector<std::string>& attributes,
                  const std::function<void(const ldap::SearchResult&)>& callback) {
    std::string cookie;
    for (;;) {
        auto [entries, next] =
            c.paged_search_ext_s(base, ldap::Scope::Subtree, filter, attributes, cookie);
        callback(entries);
        if (!next) return;
        cookie = *next;
    }
}

std::int64_t get_highest_usn(LDAPConnectionWithPaging& c, const utils::Logger& logger) {
    auto v = c.get_rootdse_parameter("highestCommittedUSN", logger);
    if (!v) return 0;
    try {
        return std::stoll(*v);
    } catch (const std::exception&) {
        return 0;
    }
}

std::optional<std::string> get_invocation_id(LDAPConnectionWithPaging& c,
                                             const utils::Logger& logger) {
    auto v = c.get_service_object_parameter("invocationId", logger);
    if (!v || v->size() != 16) return std::nullopt;
    return hex_upper(*v);
}

std::optional<std::string> get_guid_for_entity(const ldap::Entry& entry) {
    if (!entry.dn) return std::nullopt;
    for (const char* attr : {"objectGUID", "entryUUID"}) {
        auto& v = entry.values(attr);
        if (v.empty()) continue;
        std::string bytes = v.front();
        if (bytes.size() != 16) {
            // entryUUID comes as its text form; its 32 digits are the stored bytes.
            std::string digits;
            for (char c : bytes)
                if (std::isxdigit(static_cast<unsigned char>(c)))
                    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (digits.size() == 32) return digits;
            return std::nullopt;
        }
        return hex_upper(bytes);
    }
    return std::nullopt;
}

std::string get_mac_address() {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::vector<fs::path> ifaces;
    for (auto& d : fs::directory_iterator("/sys/class/net", ec)) ifaces.push_back(d.path());
    std::sort(ifaces.begin(), ifaces.end());
    for (auto& p : ifaces) {
        std::ifstream in(p / "address");
        std::string mac;
        if (!(in >> mac) || mac.size() != 17 || mac == "00:00:00:00:00:00") continue;
        for (auto& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return mac;
    }
    return "";
}

std::vector<std::string> host_service_principal_names() {
    std::string host = utils::system_hostname();
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.empty()) {
        host = get_mac_address();
        for (auto& c : host) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (c == ':') c = '-';
        }
    }
    std::vector<std::string> out;
    for (auto& p : VALID_SPN_PREFIXES) out.push_back(p + "/" + host);
    return out;
}

// ---- DomainUserService ----

std::optional<ldap::LdapError> DomainUserService::connect(const Domain& record) {
    settings = std::make_shared<DBConfiguredLDAPSettings>(record);
    try {
        ldap_conn = get_poll_connection(*settings, logger, 2.0);
        return std::nullopt;
    } catch (const ldap::LdapError& e) {
        log_ldap_error(logger, "DomainUserService.connect");
        return e;
    }
}

std::pair<bool, std::optional<ldap::LdapError>> DomainUserService::search_for_user_by_bind_dn(
    const std::string& search, const std::vector<std::string>& attributes) {
    try {
        auto r =
            ldap_conn->raw().search(search, ldap::Scope::Subtree, "(objectClass=*)", attributes);
        std::vector<ldap::Entry> withdn;
        for (auto& e : r)
            if (e.dn) withdn.push_back(std::move(e));
        if (withdn.size() != 1) return {false, std::nullopt};
        dn = *withdn.front().dn;
        data = std::move(withdn.front().attributes);
        return {true, std::nullopt};
    } catch (const ldap::LdapError& e) {
        if (e.code() == ldap::INVALID_DN_SYNTAX) {
            if (logger) logger->info("invalid syntax for bind dn: {}", search);
        } else {
            log_ldap_error(logger, "search_for_user_by_bind_dn");
        }
        return {false, e};
    }
}

std::pair<bool, std::optional<ldap::LdapError>> DomainUserService::search_for_user_by_username(
    const std::string& name, const std::optional<std::string>& base,
    const std::vector<std::string>& attributes) {
    std::string safe = ldap::escape_filter_chars(name);
    std::string filter = "(|(userPrincipalName=" + safe + ")(sAMAccountName=" + safe + "))";
    try {
        auto r = ldap_conn->raw().search(base.value_or(settings->USER_SEARCH_BASE),
                                         ldap::Scope::Subtree, filter, attributes);
        std::vector<ldap::Entry> withdn;
        for (auto& e : r)
            if (e.dn) withdn.push_back(std::move(e));
        if (withdn.size() != 1) return {false, std::nullopt};
        dn = *withdn.front().dn;
        data = std::move(withdn.front().attributes);
        return {true, std::nullopt};
    } catch (const ldap::LdapError& e) {
        log_ldap_error(logger, "search_for_user_by_username");
        return {false, e};
    }
}

std::optional<std::string> DomainUserService::root_base_search() const {
    const std::string& base = settings->USER_SEARCH_BASE;
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto c = base.find(',', start);
        parts.push_back(base.substr(start, c - start));
        if (c == std::string::npos) break;
        start = c + 1;
    }
    if (parts.size() < 2) return std::nullopt;
    return parts[parts.size() - 2] + "," + parts.back();
}

std::pair<bool, std::optional<ldap::LdapError>> DomainUserService::initialize_user(
    const std::string& search, const std::vector<std::string>& attributes) {
    auto [found, err] = search_for_user_by_bind_dn(search, attributes);
    if (!err) return {found, std::nullopt};
    auto second = search_for_user_by_username(search, std::nullopt, attributes);
    if (second.first || second.second) return second;
    auto third = search_for_user_by_username(search, root_base_search(), attributes);
    if (third.first || third.second) return third;
    return {false, ldap::LdapError(0, {{"desc", "Retry with bind user's DN"}})};
}

bool DomainUserService::is_known_spn(const std::string& spn) const {
    auto it = data.find(SPN_ATTR);
    if (it == data.end()) {
        for (auto& [k, v] : data)
            if (strcasecmp(k.c_str(), SPN_ATTR) == 0)
                return std::find(v.begin(), v.end(), spn) != v.end();
        return false;
    }
    return std::find(it->second.begin(), it->second.end(), spn) != it->second.end();
}

namespace {
std::vector<std::string>& spn_values(ldap::Attributes& data) {
    for (auto& [k, v] : data)
        if (strcasecmp(k.c_str(), DomainUserService::SPN_ATTR) == 0) return v;
    return data[DomainUserService::SPN_ATTR];
}
}  // namespace

std::optional<ldap::LdapError> DomainUserService::add_spn(const std::string& spn) {
    if (is_known_spn(spn)) return std::nullopt;
    if (logger) logger->info("adding spn: {}: to: {}", spn, dn);
    try {
        auto values = spn_values(data);
        values.push_back(spn);
        ldap_conn->raw().replace_values(dn, SPN_ATTR, values);
        spn_values(data).push_back(spn);
        return std::nullopt;
    } catch (const ldap::LdapError& e) {
        log_ldap_error(logger, "DomainUserService.add_spn");
        return e;
    }
}

std::optional<bool> DomainUserService::remove_spn(const std::string& spn) {
    if (!is_known_spn(spn)) return true;
    if (logger) logger->info("removing spn: {}: from: {}", spn, dn);
    try {
        auto values = spn_values(data);
        values.erase(std::remove(values.begin(), values.end(), spn), values.end());
        ldap_conn->raw().replace_values(dn, SPN_ATTR, values);
        spn_values(data) = values;
        return true;
    } catch (const ldap::LdapError& e) {
        log_ldap_error(logger, "DomainUserService.remove_spn");
        return std::nullopt;
    }
}

std::string get_domain_name(const DomainUserService& service, const utils::Logger& logger) {
    std::vector<std::string> upns;
    for (auto& [k, v] : service.data)
        if (strcasecmp(k.c_str(), DomainUserService::UPN_ATTR) == 0) upns = v;
    if (upns.size() == 1) {
        auto at = upns[0].find('@');
        if (at != std::string::npos && upns[0].find('@', at + 1) == std::string::npos)
            return upns[0].substr(at + 1);
    }
    std::string shown;
    for (auto& u : upns) shown += (shown.empty() ? "" : ", ") + u;
    if (logger) logger->warn("Unexpected UPN format for bind user: {}", shown);
    return "";
}

std::pair<std::vector<std::string>, nlohmann::json> set_domain_details(
    Domain& record, DomainUserService& service, const utils::Logger& logger) {
    std::vector<std::string> changed;
    nlohmann::json error = nlohmann::json::object();
    auto spns = host_service_principal_names();
    std::string use;
    for (auto& s : spns)
        if (service.is_known_spn(s)) {
            use = s;
            break;
        }
    if (use.empty() && record.setServicePrincipalName) {
        if (auto err = service.add_spn(spns.front())) {
            error = {{"message", err->code() == ldap::INSUFFICIENT_ACCESS
                                     ? "bind account does not have permission to set SPN"
                                     : "unidentified error when setting SPN"},
                     {"details", details_of(err)}};
        } else {
            use = spns.front();
        }
    }
    if (!use.empty() && record.setServicePrincipalName) {
        record.setServicePrincipalName.reset();
        changed.push_back("setServicePrincipalName");
    }
    if (use != record.servicePrincipalName) {
        record.servicePrincipalName = use;
        changed.push_back("servicePrincipalName");
    }
    std::string name = get_domain_name(service, logger);
    if (name != record.domainName) {
        record.domainName = name;
        changed.push_back("domainName");
    }
    return {changed, error};
}

bool sync_bind_user(Domain& record, const DatabaseRunner& runner, const utils::Logger& logger,
                    DomainUserService* service) {
    DomainUserService own(logger);
    DomainUserService& s = service ? *service : own;
    std::vector<std::string> changed;
    nlohmann::json error = nlohmann::json::object();
    bool ok = true;
    if (auto err = s.connect(record)) {
        error = {{"message", "unable to bind"}, {"details", details_of(err)}};
        ok = false;
    } else {
        auto [found, ferr] =
            s.initialize_user(record.username, {"userPrincipalName", "servicePrincipalName"});
        if (ferr) {
            error = {{"message", "unable to find bind user"}, {"details", details_of(ferr)}};
            ok = false;
        } else if (found) {
            std::tie(changed, error) = set_domain_details(record, s, logger);
        }
    }
    if (!error.empty() && logger) logger->error("{}", error.dump());
    if (error != record.errorMessage) {
        record.errorMessage = error;
        changed.push_back("errorMessage");
    }
    if (!changed.empty()) {
        auto write = [&] { db::save(record, {.update_fields = changed}); };
        if (runner)
            runner(write);
        else
            write();
    }
    return ok;
}

}  // namespace kestrane::domain
