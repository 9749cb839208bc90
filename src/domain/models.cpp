#include "domain/models.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "domain/tables.hpp"
#include "settings/environment.hpp"
#include "settings/secrets.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/local_secret.hpp"

namespace kestrane::domain {

using db::FieldKind;
using db::OnDelete;
using db::Value;
using organization::EnterpriseUser;

namespace {

bool is_whole_number(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

std::string bind_password_key() {
    return settings::secret(settings::secret_names::ldap_bind_password_key);
}

const std::vector<std::pair<std::int32_t, std::string>>& security_choices() {
    static const std::vector<std::pair<std::int32_t, std::string>> c = {
        {SECURITY::None, "None"}, {SECURITY::SSL, "SSL"}, {SECURITY::TLS, "TLS"}};
    return c;
}

const std::vector<std::pair<std::string, std::string>>& schema_choices() {
    static const std::vector<std::pair<std::string, std::string>> c = {
        {"ActiveDirectoryGroupType", "Active Directory"},
        {"NestedActiveDirectoryGroupType", "Active Directory (Nested)"},
        {"GroupOfNamesType", "GroupOfNames"},
        {"NestedGroupOfNamesType", "GroupOfNames (Nested)"},
        {"GroupOfUniqueNamesType", "GroupOfUniqueNames"},
        {"NestedGroupOfUniqueNamesType", "GroupOfUniqueNames (Nested)"},
        {"OrganizationalRoleGroupType", "OrganizationalRole"},
        {"NestedOrganizationalRoleGroupType", "OrganizationalRole (Nested)"},
        {"PosixGroupType", "Posix"}};
    return c;
}

// ---- Domain ----

const db::ModelMeta& Domain::meta() {
    static auto m = [] {
        db::ModelBuilder<Domain> b("domain", "Domain");
        b.field(&Domain::id, "id", FieldKind::AutoId);
        db::add_removal_date_field(b);
        b.truncating_char_field(&Domain::hostname, "hostname", 255,
                                {.unique = true, .verbose_name = "hostname or IP"});
        b.truncating_char_field(
            &Domain::domainName, "domainName", 255,
            {.blank = true, .verbose_name = "domain name", .default_value = Value("")});
        b.truncating_char_field(&Domain::username, "username", 256,
                                {.verbose_name = "binding username"});
        // Kept in its vault form and never shown: serializers neither show nor take it.
        b.field(&Domain::password, "password", FieldKind::Text,
                {.verbose_name = "binding password", .secret = true});
        b.field(&Domain::port, "port", FieldKind::Int32,
                {.verbose_name = "port", .default_value = Value(std::int64_t{389})});
        std::vector<std::pair<Value, std::string>> sec;
        for (auto& [v, t] : security_choices()) sec.emplace_back(Value(std::int64_t{v}), t);
        b.field(
            &Domain::security, "security", FieldKind::Int32,
            {.verbose_name = "security", .choices = sec, .default_value = Value(std::int64_t{0})});
        b.field(&Domain::additionalData, "additionalData", FieldKind::Text,
                {.null = true, .blank = true, .verbose_name = "additional data"});
        b.field(&Domain::lastRefresh, "lastRefresh", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&Domain::lastRefreshDuration, "lastRefreshDuration", FieldKind::Int64,
                {.null = true, .blank = true});
        b.field(&Domain::manualRefresh, "manualRefresh", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.truncating_char_field(
            &Domain::userSearchBase, "userSearchBase", 1024,
            {.null = true, .blank = true, .verbose_name = "user search base DN"});
        b.field(&Domain::userSearchFilter, "userSearchFilter", FieldKind::Text,
                {.verbose_name = "user search filter",
                 .default_value = Value(DEFAULT_USER_SEARCH_FILTER)});
        b.truncating_char_field(&Domain::usernameAttribute, "usernameAttribute", 64,
                                {.verbose_name = "attribute name for username",
                                 .default_value = Value("userPrincipalName")});
        b.truncating_char_field(
            &Domain::groupSearchBase, "groupSearchBase", 1024,
            {.null = true, .blank = true, .verbose_name = "group search base DN"});
        b.field(&Domain::groupSearchFilter, "groupSearchFilter", FieldKind::Text,
                {.verbose_name = "group search filter",
                 .default_value = Value(DEFAULT_GROUP_SEARCH_FILTER)});
        b.truncating_char_field(
            &Domain::userAttributeFirstName, "userAttributeFirstName", 64,
            {.verbose_name = "attribute name for first name", .default_value = Value("givenName")});
        b.truncating_char_field(
            &Domain::userAttributeLastName, "userAttributeLastName", 64,
            {.verbose_name = "attribute name for last name", .default_value = Value("sn")});
        b.truncating_char_field(
            &Domain::userAttributeEmail, "userAttributeEmail", 64,
            {.verbose_name = "attribute name for email address", .default_value = Value("mail")});
        std::vector<std::pair<Value, std::string>> schemas;
        for (auto& [v, t] : schema_choices()) schemas.emplace_back(Value(v), t);
        b.truncating_char_field(
            &Domain::schema, "schema", 38,
            {.verbose_name = "schema", .choices = schemas, .default_value = Value(DEFAULT_SCHEMA)});
        b.field(
            &Domain::minutesBetweenQueries, "minutesBetweenQueries", FieldKind::Int32,
            {.verbose_name = "minutes between queries", .default_value = Value(std::int64_t{60})});
        b.field(&Domain::errorMessage, "errorMessage", FieldKind::Json,
                {.blank = true, .default_factory = [] { return Value(std::string("{}")); }});
        b.truncating_char_field(
            &Domain::servicePrincipalName, "servicePrincipalName", 256,
            {.blank = true, .verbose_name = "service principal name", .default_value = Value("")});
        b.field(&Domain::setServicePrincipalName, "setServicePrincipalName", FieldKind::DateTime,
                {.null = true, .blank = true});
        b.field(&Domain::highestCommittedUSN, "highestCommittedUSN", FieldKind::Int64,
                {.verbose_name = "domain last sync id", .default_value = Value(std::int64_t{0})});
        b.truncating_char_field(
            &Domain::invocationId, "invocationId", 36,
            {.null = true, .blank = true, .verbose_name = "domain server instance id"});
        b.ordering({"id"});
        return b.build();
    }();
    return *m;
}

std::string Domain::display_schema() const {
    for (auto& [v, t] : schema_choices())
        if (v == schema) return t;
    return schema;
}

std::string Domain::ldap_uri() const {
    const bool default_port = port == 389;
    if (hostname.find(':') != std::string::npos) {
        std::string tail = hostname.substr(hostname.rfind(':') + 1);
        if (!default_port && !is_whole_number(tail)) return hostname + ":" + std::to_string(port);
        return hostname;
    }
    std::string uri = ldap_protocol() + "://" + hostname;
    if (!default_port) uri += ":" + std::to_string(port);
    return uri;
}

std::string Domain::ldap_base() const {
    std::vector<std::string> labels;
    std::size_t start = 0;
    for (;;) {
        auto dot = hostname.find('.', start);
        labels.push_back(hostname.substr(start, dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (labels.size() < 2) labels.push_back("com");
    std::string out;
    for (auto& l : labels) out += (out.empty() ? "" : ",") + ("DC=" + l);
    return out;
}

bool Domain::is_ad() const {
    static const std::string suffix = "ActiveDirectoryGroupType";
    return schema.size() >= suffix.size() &&
           schema.compare(schema.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Domain::is_deletable(db::Database& d) const {
    return !db::objects<DomainGroupEnterpriseGroup>(d).exists();
}

std::string Domain::clearpassword() const {
    if (password.empty()) return "";
    vault::CredentialsVault v(bind_password_key(), vault_keys(), nullptr);
    return v.clear_from_b64enc(password);
}

void Domain::set_clearpassword(const std::string& clear) {
    vault::CredentialsVault v(bind_password_key(), vault_keys(), nullptr);
    password = v.b64enc_from_clear(clear);
}

std::vector<DomainGroupEnterpriseGroup> Domain::get_associations_for_group_dns_in_list(
    const std::vector<std::string>& dns, bool allow_inactive, db::Database& d) const {
    if (!dn_map_) {
        std::map<std::string, DomainGroupEnterpriseGroup> m;
        auto groups = db::objects<DomainGroup>(d).filter("domain", Value(id)).all();
        std::map<std::int64_t, std::string> dn_of;
        std::vector<Value> ids;
        for (auto& g : groups) {
            dn_of[g.id] = lower(g.distinguishedName);
            ids.emplace_back(g.id);
        }
        if (!ids.empty()) {
            auto assocs = db::objects<DomainGroupEnterpriseGroup>(d)
                              .filter("domaingroup__in", ids)
                              .order_by({"id"})
                              .all();
            for (auto& a : assocs) m.insert_or_assign(dn_of[a.domaingroup_id], a);
        }
        dn_map_ = std::move(m);
    }
    std::vector<DomainGroupEnterpriseGroup> out;
    for (auto& dn : dns) {
        auto it = dn_map_->find(dn);
        if (it == dn_map_->end()) continue;
        if (!allow_inactive && !it->second.is_active) continue;
        out.push_back(it->second);
    }
    return out;
}

bool Domain::same_settings(const Domain& o) const {
    return hostname == o.hostname && username == o.username && password == o.password &&
           userSearchBase == o.userSearchBase && userSearchFilter == o.userSearchFilter &&
           groupSearchBase == o.groupSearchBase && groupSearchFilter == o.groupSearchFilter &&
           usernameAttribute == o.usernameAttribute &&
           userAttributeFirstName == o.userAttributeFirstName &&
           userAttributeLastName == o.userAttributeLastName &&
           userAttributeEmail == o.userAttributeEmail && schema == o.schema &&
           minutesBetweenQueries == o.minutesBetweenQueries;
}

std::optional<Domain> first_domain(bool live_only, db::Database& d) {
    auto qs = db::objects<Domain>(d).order_by({"id"});
    if (live_only) qs = qs.live();
    return qs.first();
}

db::QuerySet<Domain> get_visible_domains(const organization::EnterpriseUser& user,
                                         db::Database& d) {
    auto live = db::objects<Domain>(d).live();
    return user.is_root_admin(d) ? live : live.filter("id__isnull", db::Value(true));
}

// ---- DomainGroup ----

const db::ModelMeta& DomainGroup::meta() {
    static auto m = [] {
        db::ModelBuilder<DomainGroup> b("domain", "DomainGroup");
        b.field(&DomainGroup::id, "id", FieldKind::AutoId);
        b.truncating_char_field(&DomainGroup::distinguishedName, "distinguishedName", 384,
                                {.verbose_name = "distinguished name"});
        b.foreign_key(&DomainGroup::domain_id, "domain", "domain.Domain", OnDelete::Cascade,
                      {.null = true, .blank = true, .related_name = "domain_groups"});
        b.truncating_char_field(&DomainGroup::name, "name", 256, {.null = true, .blank = true});
        b.field(&DomainGroup::deleted, "deleted", FieldKind::Bool, {.default_value = Value(false)});
        b.truncating_char_field(&DomainGroup::uuid, "uuid", 36, {.null = true, .blank = true});
        return b.build();
    }();
    return *m;
}

std::string DomainGroup::display_name() const {
    std::string n = name.value_or("");
    if (deleted) n += " (inactive)";
    return n;
}

std::vector<EnterpriseUser> DomainGroup::get_all_users(db::Database& d) const {
    auto assoc_ids =
        db::objects<DomainGroupEnterpriseGroup>(d).filter("domaingroup", Value(id)).ids();
    if (assoc_ids.empty()) return {};
    std::vector<Value> a(assoc_ids.begin(), assoc_ids.end());
    std::vector<Value> users;
    for (auto& row :
         db::objects<DomainGroupMembership>(d).filter("association__in", a).values({"user"}))
        users.push_back(row.front().second);
    if (users.empty()) return {};
    return db::objects<EnterpriseUser>(d).filter("id__in", users).order_by({"id"}).all();
}

// ---- DomainGroupEnterpriseGroup ----

const db::ModelMeta& DomainGroupEnterpriseGroup::meta() {
    static auto m = [] {
        db::ModelBuilder<DomainGroupEnterpriseGroup> b("domain", "DomainGroupEnterpriseGroup");
        b.field(&DomainGroupEnterpriseGroup::id, "id", FieldKind::AutoId);
        b.foreign_key(&DomainGroupEnterpriseGroup::group_id, "group",
                      "organization.EnterpriseGroup", OnDelete::Cascade,
                      {.related_name = "domain_associations"});
        b.foreign_key(&DomainGroupEnterpriseGroup::domaingroup_id, "domaingroup",
                      "domain.DomainGroup", OnDelete::Cascade, {.related_name = "associations"});
        b.field(&DomainGroupEnterpriseGroup::isAdmin, "isAdmin", FieldKind::Bool,
                {.verbose_name = "is admin", .default_value = Value(false)});
        b.foreign_key(&DomainGroupEnterpriseGroup::userRole_id, "userRole", "server.UserRole",
                      OnDelete::SetNull, {.blank = true, .verbose_name = "user role"});
        b.field(&DomainGroupEnterpriseGroup::is_active, "is_active", FieldKind::Bool,
                {.verbose_name = "enterprise access", .default_value = Value(true)});
        return b.build();
    }();
    return *m;
}

std::string DomainGroupEnterpriseGroup::ktr_access_string() const {
    if (!is_active) return "(No Access)";
    return isAdmin ? "Yes / Admin" : "Yes / User";
}

std::optional<DomainGroup> DomainGroupEnterpriseGroup::domaingroup(db::Database& d) const {
    return db::objects<DomainGroup>(d).filter("id", Value(domaingroup_id)).first();
}

std::optional<std::string> DomainGroupEnterpriseGroup::server_name(db::Database& d) const {
    auto g = domaingroup(d);
    return g ? g->uuid : std::nullopt;
}

std::string DomainGroupEnterpriseGroup::clear_server_password() {
    // A configured value wins; otherwise each installation gets its own random one, so no
    // password is shared by every installation.
    const auto name = settings::secret_names::ldap_clear_server_password;
    if (settings::secret_source(name) != "default") return settings::secret(name);
    return vault::read_or_create_secret("", settings::site_root() / "keys" / std::string(name), 7);
}

// ---- DomainGroupMembership ----

const db::ModelMeta& DomainGroupMembership::meta() {
    static auto m = [] {
        db::ModelBuilder<DomainGroupMembership> b("organization", "DomainGroupMembership");
        b.field(&DomainGroupMembership::id, "id", FieldKind::AutoId);
        b.foreign_key(&DomainGroupMembership::user_id, "user", "organization.EnterpriseUser",
                      OnDelete::Cascade);
        b.foreign_key(&DomainGroupMembership::association_id, "association",
                      "domain.DomainGroupEnterpriseGroup", OnDelete::Cascade,
                      {.related_name = "enterprise_users"});
        b.ordering({"id"});
        return b.build();
    }();
    return *m;
}

std::vector<DomainGroupEnterpriseGroup> user_domain_associations(std::int64_t user_id,
                                                                 db::Database& d) {
    std::vector<DomainGroupEnterpriseGroup> out;
    auto links =
        db::objects<DomainGroupMembership>(d).filter("user", Value(user_id)).order_by({"id"}).all();
    for (auto& l : links)
        if (auto a = db::objects<DomainGroupEnterpriseGroup>(d)
                         .filter("id", Value(l.association_id))
                         .first())
            out.push_back(std::move(*a));
    return out;
}

void clear_user_domain_associations(std::int64_t user_id, db::Database& d) {
    db::objects<DomainGroupMembership>(d).filter("user", Value(user_id)).remove(true);
}

void set_user_domain_associations(std::int64_t user_id, const std::vector<std::int64_t>& ids,
                                  db::Database& d) {
    clear_user_domain_associations(user_id, d);
    for (auto a : ids) {
        DomainGroupMembership l;
        l.user_id = user_id;
        l.association_id = a;
        db::save(l, {}, d);
    }
}

// ---- DomainUser ----

const db::ModelMeta& DomainUser::meta() {
    static auto m = [] {
        db::ModelBuilder<DomainUser> b("domain", "DomainUser");
        b.field(&DomainUser::id, "id", FieldKind::AutoId);
        // Each page of a pass looks its users up by name.
        b.truncating_char_field(&DomainUser::username, "username", 255, {.index = true});
        b.foreign_key(&DomainUser::domain_id, "domain", "domain.Domain", OnDelete::Cascade,
                      {.null = true, .blank = true, .related_name = "domain_users"});
        b.truncating_char_field(&DomainUser::firstName, "firstName", 30,
                                {.null = true, .blank = true});
        b.truncating_char_field(&DomainUser::lastName, "lastName", 30,
                                {.null = true, .blank = true});
        b.char_field(&DomainUser::email, "email", 255, {.blank = true});
        b.truncating_char_field(&DomainUser::distinguishedName, "distinguishedName", 384);
        b.truncating_char_field(&DomainUser::uuid, "uuid", 36, {.null = true, .blank = true});
        b.field(&DomainUser::lastModified, "lastModified", FieldKind::DateTime, {.auto_now = true});
        return b.build();
    }();
    return *m;
}

std::string DomainUser::str() const {
    if (firstName && lastName && !firstName->empty() && !lastName->empty())
        return *firstName + " " + *lastName;
    return username;
}

// ---- DomainGroupListPreferences ----

const db::ModelMeta& DomainGroupListPreferences::meta() {
    static const auto prefs = [] {
        namespace tables = framework::tables;
        organization::register_models();  // the associated group's name sizes its filter
        auto t = std::make_shared<tables::Table>();
        t->path = "domain.tables.DomainGroupTable";
        t->model = &DomainGroup::meta();
        t->columns = domain_group_columns();
        t->default_off = {"distinguishedName"};
        return tables::declare_table(t, {.module_name = "DomainGroupListPreferences",
                                         .user_model = "organization.EnterpriseUser"});
    }();
    return prefs->meta();
}

bool is_unmanaged_domain_group(const std::string& uuid, db::Database& d) {
    return db::objects<DomainGroup>(d).filter("uuid", Value(uuid)).exists();
}

void register_models() {
    organization::register_models();
    Domain::meta();
    DomainGroup::meta();
    DomainGroupEnterpriseGroup::meta();
    DomainGroupMembership::meta();
    DomainUser::meta();
    DomainGroupListPreferences::meta();
}

}  // namespace kestrane::domain
