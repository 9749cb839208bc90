// The schema history of the domain application. Each step spells out the tables as they were at
// that point; none reads today's record metadata.
#include <spdlog/spdlog.h>

#include "domain/models.hpp"
#include "framework/db/history.hpp"
#include "vault/encryption_update.hpp"

namespace kestrane::domain {

namespace {

using db::ColumnDef;
using db::ColumnKind;
using db::Value;

// Table names are written out because each step must keep meaning the same tables. Renaming a
// table takes a new step; changing a constant here would rewrite the steps already applied.
constexpr const char* kDomain = "domain_domain";
constexpr const char* kGroup = "domain_domaingroup";
constexpr const char* kAssoc = "domain_domaingroupenterprisegroup";
constexpr const char* kUser = "domain_domainuser";
constexpr const char* kPrefs = "domain_domaingrouplistpreferences";
// Carries the organization prefix although step 0002 of this history creates it.
constexpr const char* kLink = "organization_domaingroupmembership";

using db::history::boolean;
using db::history::fk;
using db::history::id;
using db::history::integer;

// Text of at most `len` characters whose existing rows get `dflt` when the column is added.
ColumnDef chr(std::string n, int len, bool null = false, std::optional<Value> dflt = {},
              bool unique = false, bool index = false) {
    // Mind the order of the flags: this helper takes unique before index, the one it calls takes
    // index before unique. All are bool, so the compiler would accept a swap. chr("hostname", 255,
    // false, {}, true) gives a unique column, and {}, false, true at the end gives a plain index.
    ColumnDef c = db::history::chr(std::move(n), len, null, index, unique);
    c.default_value = std::move(dflt);
    return c;
}
// A column of any kind whose existing rows get `dflt` when the column is added.
ColumnDef col(std::string n, ColumnKind k, bool null = false, std::optional<Value> dflt = {}) {
    ColumnDef c = db::history::col(std::move(n), k, null);
    // Left empty, the column has no default. That suits a nullable column or a new table; a
    // required column added to a table with rows names one, as errorMessage does with "{}".
    c.default_value = std::move(dflt);
    return c;
}

// Re-enciphers every stored bind password from one form to the other. A value that does not
// decipher is left as it is (it reads as empty either way) and logged without its content.
void reencipher_passwords(db::MigrationContext& ctx, bool to_vault_form) {
    // Fetched once and used for all rows, whichever way the passwords are converted.
    const std::string key = bind_password_key();
    vault::EncryptionUpdate update(vault_keys());
    for (auto& row : ctx.rows(kDomain)) {
        std::int64_t row_id = 0;
        std::string stored;
        // Rows come as name and value pairs, so the two columns needed are picked out by name. A
        // password that is NULL or not text leaves `stored` empty, and the row is skipped below
        // like one without a password.
        for (auto& [name, v] : row) {
            if (name == "id") row_id = db::value_to_int(v);
            if (name == "password" && std::holds_alternative<std::string>(v))
                stored = std::get<std::string>(v);
        }
        if (stored.empty()) continue;
        try {
            std::string clear;
            std::string again;
            // Each direction deciphers with the old form and enciphers with the new. ARC4 takes
            // the whole key, AES its first 16 characters. Both branches must cut the key alike, or
            // going back could not read what going forward wrote.
            if (to_vault_form) {
                clear = update.decrypt_arc4_password(stored, key);
                again = update.encrypt_aes_password(clear, key.substr(0, 16));
            } else {
                clear = update.decrypt_aes_password(stored, key.substr(0, 16));
                again = update.encrypt_arc4_password(clear, key);
            }
            // Reached only when both conversions succeeded, so a failure in either leaves the
            // stored value untouched.
            ctx.update(kDomain, row_id, {{"password", Value(again)}});
        } catch (const std::exception& e) {
            // Logged and not rethrown: one unreadable password must not keep the remaining
            // directories from being converted.
            if (ctx.logger())
                ctx.logger()->error("bind password of directory record {} not re-enciphered: {}",
                                    row_id, e.what());
        }
    }
}

}  // namespace

// Registers the steps in the order they build on each other. A step that may have been applied is
// left alone, and a change to the tables becomes a new step at the end. The DEFAULT_ constants
// used below are defined outside this function, so a new value for one of them also changes the
// default these steps give to a fresh database.
void add_migrations(db::MigrationRegistry& r) {
    // Needs the first organization step because the tables refer to its enterprise groups and
    // users. `hostname` is unique, so one server has one record. The unique index on associations
    // allows a pair once: enterprise group 3 can be tied to directory groups 7 and 8, but not to 7
    // twice. Several columns take another shape further down, among them the password, the search
    // bases and the query interval.
    r.add({.app = "domain",
           .name = "0001_initial",
           .dependencies = {{"organization", "0001_initial"}},
           .operations = {
               db::CreateModel(
                   {.name = kDomain,
                    .columns = {id(), col("removalDate", ColumnKind::DateTime, true),
                                chr("hostname", 255, false, {}, true), chr("username", 256),
                                chr("password", 256), integer("port", 389), integer("security", 0),
                                col("additionalData", ColumnKind::Text, true),
                                col("lastRefresh", ColumnKind::DateTime, true),
                                chr("userSearchBase", 256, true),
                                chr("usernameAttribute", 64, false, Value("userPrincipalName")),
                                chr("groupSearchBase", 256, true),
                                chr("groupSearchFilter", 256, false, Value("(objectClass=group)")),
                                chr("userAttributeFirstName", 64, false, Value("givenName")),
                                chr("userAttributeLastName", 64, false, Value("sn")),
                                chr("userAttributeEmail", 64, false, Value("mail")),
                                chr("schema", 38, false, Value(DEFAULT_SCHEMA)),
                                integer("minutesBetweenQueries", 5)}}),
               db::CreateModel(
                   {.name = kGroup,
                    .columns = {id(), chr("distinguishedName", 384), fk("domain_id", kDomain, true),
                                chr("name", 256, true), boolean("deleted", false)}}),
               db::CreateModel({.name = kAssoc,
                                .columns = {id(), fk("group_id", "organization_enterprisegroup"),
                                            fk("domaingroup_id", kGroup), boolean("isAdmin", false),
                                            boolean("is_active", true)},
                                .indexes = {{.name = "domain_domaingroupenterprisegroup_uniq",
                                             .columns = {"group_id", "domaingroup_id"},
                                             .unique = true}}}),
               db::CreateModel(
                   {.name = kPrefs,
                    .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                chr("name", 255, false, Value("")),
                                chr("sort_field", 100, false, Value("")),
                                integer("results_per_page", 10), boolean("show_name", true),
                                boolean("show_distinguishedName", false),
                                boolean("show_groups_name", true), boolean("show_is_active", true),
                                chr("name_filter", 256, false, Value("")),
                                chr("distinguishedName_filter", 384, false, Value("")),
                                chr("groups_name_filter", 128, false, Value(""))}}),
           }});

    // The users' side of the associations: the link table of their directory associations.
    r.add({.app = "domain",
           .name = "0002_enterpriseuser_domainassociations",
           .operations = {
               db::CreateModel({.name = kLink,
                                .columns = {id(), fk("user_id", "organization_enterpriseuser"),
                                            fk("association_id", kAssoc)}})}});

    // The privilege link of an association and its list column. The privilege table belongs to
    // the server history, which lists this step among its dependants; the column therefore
    // carries no reference of its own here.
    r.add({.app = "domain",
           .name = "0003_auto_20160906_1235",
           .later_dependencies = {{"server", "0001_initial"}},
           .operations = {
               db::AddField(kAssoc, col("managedServerPrivilege_id", ColumnKind::Int32, true)),
               db::AddField(kPrefs, boolean("show_managedServerPrivilege", true)),
           }});

    // Adds the table of directory users, whose `domain_id` may be NULL. Its required columns need
    // no default, as the table starts empty. The directory table already has rows: the new user
    // filter therefore brings a default, while the refresh duration and manual refresh time are
    // nullable and start as NULL.
    r.add({.app = "domain",
           .name = "0005_domainuser_refresh",
           .operations = {
               db::CreateModel(
                   {.name = kUser,
                    .columns = {id(), chr("username", 255), fk("domain_id", kDomain, true),
                                chr("firstName", 30, true), chr("lastName", 30, true),
                                chr("email", 255), chr("distinguishedName", 384),
                                col("lastModified", ColumnKind::DateTime)}}),
               // Only the default moves to 60; existing rows keep their interval.
               db::AlterField(kDomain, integer("minutesBetweenQueries", 60)),
               db::AddField(kDomain, col("lastRefreshDuration", ColumnKind::Int64, true)),
               db::AddField(kDomain, col("manualRefresh", ColumnKind::DateTime, true)),
               db::AddField(kDomain,
                            chr("userSearchFilter", 256, false, Value(DEFAULT_USER_SEARCH_FILTER))),
           }});

    // The required columns get a value that reads as "nothing yet": an empty string, or an empty
    // JSON object for `errorMessage`, so existing rows still parse. `setServicePrincipalName` is a
    // nullable date and time, not a flag, in spite of its name.
    r.add({.app = "domain",
           .name = "0006_domain_bind_account",
           .operations = {
               db::AddField(kDomain, chr("domainName", 255, false, Value(""))),
               db::AddField(kDomain, col("errorMessage", ColumnKind::Json, false, Value("{}"))),
               db::AddField(kDomain, chr("servicePrincipalName", 256, false, Value(""))),
               db::AddField(kDomain, col("setServicePrincipalName", ColumnKind::DateTime, true)),
           }});

    // Existing directories start with sequence number 0 and no invocation id. Step 0011 redefines
    // the number's column.
    r.add({.app = "domain",
           .name = "0007_domain_update_sequence",
           .operations = {
               db::AddField(kDomain, integer("highestCommittedUSN", 0)),
               db::AddField(kDomain, chr("invocationId", 36, true)),
           }});

    // The role is nullable, so existing associations stay valid without one. From here until step
    // 0009 an association has both the old privilege column and the role column, which leaves room
    // to carry values from one to the other.
    r.add({.app = "domain",
           .name = "0008_domaingroupenterprisegroup_userrole",
           .dependencies = {{"organization", "0017_userroles"}},
           .later_dependencies = {{"server", "0024_userrole"}},
           .operations = {
               db::AddField(kAssoc, fk("userRole_id", "server_userrole", true)),
           }});

    // Dropping the column discards its values, so whatever still reads `managedServerPrivilege_id`
    // has to run before this step. The list preference is not carried over: `show_userRole` starts
    // as true for everyone, also for users who had hidden the privilege column.
    r.add({.app = "domain",
           .name = "0009_remove_priv_field",
           .later_dependencies = {{"server", "0025_data_migrate_privileges_to_userroles"}},
           .operations = {
               db::RemoveField(kAssoc, "managedServerPrivilege_id"),
               db::RemoveField(kPrefs, "show_managedServerPrivilege"),
               db::AddField(kPrefs, boolean("show_userRole", true)),
           }});

    // Nullable because rows stored earlier have no identifier yet. 36 characters fit the usual
    // text form of a UUID: 32 hexadecimal digits and 4 hyphens. Neither column is unique or
    // indexed.
    r.add({.app = "domain",
           .name = "0010_directory_object_identifiers",
           .operations = {
               db::AddField(kGroup, chr("uuid", 36, true)),
               db::AddField(kUser, chr("uuid", 36, true)),
           }});

    // Active Directory's update sequence numbers are 64-bit and can pass 2147483647, the most a
    // signed 32-bit column holds. The column stays required with 0 as its default.
    r.add({.app = "domain",
           .name = "0011_alter_domain_highestcommittedusn",
           .operations = {
               db::AlterField(kDomain, col("highestCommittedUSN", ColumnKind::Int64, false,
                                           Value(std::int64_t{0}))),
           }});

    // Changes stored data and no column. The first function runs when the step is applied and
    // moves the passwords from ARC4 to AES; the second runs when it is undone and moves them back.
    r.add({.app = "domain",
           .name = "0013_domain_password_encryptionupdate",
           .operations = {
               db::RunCode([](db::MigrationContext& ctx) { reencipher_passwords(ctx, true); },
                           [](db::MigrationContext& ctx) { reencipher_passwords(ctx, false); })}});

    // Lifts the 256-character limit of the first step, since enciphered text is longer than the
    // password it holds. The column stays required and has no default.
    r.add({.app = "domain",
           .name = "0014_alter_domain_password",
           .operations = {db::AlterField(kDomain, col("password", ColumnKind::Text))}});

    // Raises the limit from 256 to 1024 characters, as the DN of a deeply nested search base can
    // be long. An AlterField states the whole column anew: without the `true` the bases would no
    // longer accept NULL.
    r.add({.app = "domain",
           .name = "0015_alter_domain_search_bases",
           .operations = {
               db::AlterField(kDomain, chr("userSearchBase", 1024, true)),
               db::AlterField(kDomain, chr("groupSearchBase", 1024, true)),
           }});

    // Filters lose their 256-character limit. The user filter keeps the default of step 0005,
    // while the group filter's default moves from the literal of the first step to the shared
    // constant. Both defaults are repeated because the new definition replaces the old one
    // entirely.
    r.add({.app = "domain",
           .name = "0016_alter_domain_search_filters",
           .operations = {
               db::AlterField(kDomain, col("userSearchFilter", ColumnKind::Text, false,
                                           Value(DEFAULT_USER_SEARCH_FILTER))),
               db::AlterField(kDomain, col("groupSearchFilter", ColumnKind::Text, false,
                                           Value(DEFAULT_GROUP_SEARCH_FILTER))),
           }});

    // A pass looks up each page of users by name: without an index every page reads the whole
    // table, and a pass grows with the square of the directory.
    r.add({.app = "domain",
           .name = "0017_domainuser_username_index",
           .operations = {db::AlterField(kUser, chr("username", 255, false, {}, false, true))}});
}

}  // namespace kestrane::domain
