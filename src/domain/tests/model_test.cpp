// The directory record's derived values, the association lookup by group DN, the bind password
// in vault form, and the schema history with the bind passwords' re-encipherment.
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "domain/backends.hpp"
#include "domain_fixture.hpp"
#include "framework/db/connection.hpp"
#include "framework/db/history.hpp"
#include "settings/secrets.hpp"
#include "vault/credentials_vault.hpp"
#include "vault/encryption_update.hpp"

namespace kestrane::domain::testing {
namespace {

using fdb::Value;

// A scheme written in the host name wins over the security setting, and a port written there wins
// over the port field. Otherwise the setting picks the scheme, and the port is appended unless it
// is 389.
TEST(DomainRecordTest, LdapUri) {
    struct Case {
        std::string hostname;
        int port;
        int security;
        std::string uri;
    };
    const std::vector<Case> cases = {
        {"dc.example.com", 389, 0, "ldap://dc.example.com"},
        {"dc.example.com", 389, 1, "ldaps://dc.example.com"},
        {"dc.example.com", 636, 1, "ldaps://dc.example.com:636"},
        {"dc.example.com", 3268, 2, "ldap://dc.example.com:3268"},
        {"ldaps://dc.example.com", 3269, 0, "ldaps://dc.example.com:3269"},
        {"ldaps://dc.example.com", 389, 1, "ldaps://dc.example.com"},
        {"ldap://dc.example.com:1389", 3269, 0, "ldap://dc.example.com:1389"},
        {"dc.example.com:1389", 636, 1, "dc.example.com:1389"},
    };
    for (auto& c : cases) {
        Domain d;
        d.hostname = c.hostname;
        d.port = c.port;
        d.security = c.security;
        EXPECT_EQ(d.ldap_uri(), c.uri) << c.hostname << " " << c.port << " " << c.security;
    }
}

// Each label of the host name becomes a DC part, the machine's own label included, so
// "dc1.corp.example" gives three parts. A name with a single label gets "DC=com" added.
TEST(DomainRecordTest, LdapBaseAndFlags) {
    struct Case {
        std::string hostname;
        std::string base;
    };
    for (auto& c : std::vector<Case>{{"server", "DC=server,DC=com"},
                                     {"example.org", "DC=example,DC=org"},
                                     {"dc1.corp.example", "DC=dc1,DC=corp,DC=example"}}) {
        Domain d;
        d.hostname = c.hostname;
        EXPECT_EQ(d.ldap_base(), c.base);
    }
    Domain d;
    // A record counts as set only once it has a host name, so a newly made one is false.
    EXPECT_FALSE(static_cast<bool>(d));
    d.hostname = "dc";
    EXPECT_TRUE(static_cast<bool>(d));
    EXPECT_EQ(d.str(), "dc");
    // Runs through all offered schemas, so a new choice without a display text, or one wrongly
    // taken for Active Directory, fails here.
    for (auto& [schema, text] : schema_choices()) {
        d.schema = schema;
        EXPECT_EQ(d.display_schema(), text);
        EXPECT_EQ(d.is_ad(), schema == "ActiveDirectoryGroupType" ||
                                 schema == "NestedActiveDirectoryGroupType");
    }
    // With TLS the protocol name stays "ldap", because encryption is started inside an ordinary
    // connection. Only SSL uses "ldaps".
    d.security = SECURITY::TLS;
    EXPECT_TRUE(d.usetls());
    EXPECT_FALSE(d.usessl());
    EXPECT_EQ(d.ldap_protocol(), "ldap");
    // A record that was never refreshed asks for a refresh, a finished refresh ends that, and a
    // manual request made afterwards asks again.
    EXPECT_TRUE(d.refresh_requested());
    d.lastRefresh = fdb::now();
    EXPECT_FALSE(d.refresh_requested());
    d.manualRefresh = fdb::now();
    EXPECT_TRUE(d.refresh_requested());
}

// The comparison covers what decides which users and groups are found. Port, security, notes and
// the results of earlier passes may differ without making the settings unequal.
TEST(DomainRecordTest, SettingsEquality) {
    Domain a;
    a.hostname = "dc";
    a.username = "svc";
    a.password = "stored";
    Domain b = a;
    b.port = 636;
    b.security = SECURITY::SSL;
    b.additionalData = "notes";
    b.lastRefresh = fdb::now();
    b.highestCommittedUSN = 77;
    b.errorMessage = {{"message", "unable to bind"}};
    EXPECT_TRUE(a.same_settings(b));
    // One change for each compared field. A field newly added to the comparison needs its own line
    // here, or its absence from the comparison would go unnoticed.
    std::vector<std::function<void(Domain&)>> changes = {
        [](Domain& d) { d.hostname = "dc2"; },
        [](Domain& d) { d.username = "other"; },
        [](Domain& d) { d.password = "other"; },
        [](Domain& d) { d.userSearchBase = "OU=x"; },
        [](Domain& d) { d.userSearchFilter = "(x=1)"; },
        [](Domain& d) { d.groupSearchBase = "OU=y"; },
        [](Domain& d) { d.groupSearchFilter = "(y=1)"; },
        [](Domain& d) { d.usernameAttribute = "sAMAccountName"; },
        [](Domain& d) { d.userAttributeFirstName = "fn"; },
        [](Domain& d) { d.userAttributeLastName = "ln"; },
        [](Domain& d) { d.userAttributeEmail = "em"; },
        [](Domain& d) { d.schema = "PosixGroupType"; },
        [](Domain& d) { d.minutesBetweenQueries = 5; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        // Starts from an unchanged copy each time, so one difference cannot hide that another is
        // ignored.
        Domain c = a;
        changes[i](c);
        EXPECT_FALSE(a.same_settings(c)) << "change " << i;
    }
}

// The record holds only the enciphered text; set_clearpassword and clearpassword convert on the
// way in and out.
TEST(DomainRecordTest, BindPasswordIsKeptInVaultFormOnly) {
    Domain d;
    d.set_clearpassword("Bind-Pass-1");
    EXPECT_NE(d.password, "Bind-Pass-1");
    EXPECT_EQ(d.clearpassword(), "Bind-Pass-1");
    // The directory key is not the vault's default key.
    vault::CredentialsVault default_vault(vault_keys(), nullptr);
    EXPECT_NE(default_vault.b64enc_from_clear("Bind-Pass-1"), d.password);
    // A stored value that cannot be deciphered gives an empty clear password and no exception. The
    // caller therefore cannot tell it from a record without a password, which gives the same
    // result below.
    d.password = "bm29POUfhuG1iOGygMN8lA==";
    EXPECT_EQ(d.clearpassword(), "");
    d.password = "";
    EXPECT_EQ(d.clearpassword(), "");
}

// The password is created on first use under the site root and read back from there afterwards, so
// it is stable within one site and differs between two.
TEST(DomainRecordTest, PlaceholderRecorderPasswordIsMadePerInstallation) {
    namespace fs = std::filesystem;
    // The process id in the name keeps test runs going on at the same time out of each other's
    // directories.
    auto base = fs::temp_directory_path() / ("kn-domain-site-" + std::to_string(::getpid()));
    std::vector<std::string> seen;
    for (const char* site : {"a", "b"}) {
        fs::create_directories(base / site);
        ::setenv("_KN_SITE_ROOT", (base / site).c_str(), 1);
        std::string first = DomainGroupEnterpriseGroup::clear_server_password();
        EXPECT_EQ(first.size(), 14u);
        // The second call must return the stored password. A new one on each call would no longer
        // match values already handed out.
        EXPECT_EQ(DomainGroupEnterpriseGroup::clear_server_password(), first);
        // The file may be readable by its owner only: no permission bit for group or others may be
        // set.
        auto perms = fs::status(base / site / "keys" / "ldap_clear_server_password").permissions();
        EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
        seen.push_back(first);
    }
    EXPECT_NE(seen[0], seen[1]);
    ::setenv("_KN_SECRET_LDAP_CLEAR_SERVER_PASSWORD", "configured pw!", 1);
    // The site root still points at site "b", whose file exists by now, so this also shows that a
    // configured value goes before the stored one.
    EXPECT_EQ(DomainGroupEnterpriseGroup::clear_server_password(), "configured pw!");
    ::unsetenv("_KN_SECRET_LDAP_CLEAR_SERVER_PASSWORD");
    ::unsetenv("_KN_SITE_ROOT");
    // Both environment variables are unset before this point, as they belong to the process and
    // would otherwise affect later tests.
    fs::remove_all(base);
}

TEST(DomainRecordTest, AssociationTexts) {
    DomainGroupEnterpriseGroup a;
    a.isAdmin = true;
    EXPECT_EQ(a.ktr_access_string(), "Yes / Admin");
    a.isAdmin = false;
    EXPECT_EQ(a.ktr_access_string(), "Yes / User");
    // An inactive association shows no role at all; the access text is replaced as a whole.
    a.is_active = false;
    EXPECT_EQ(a.ktr_access_string(), "(No Access)");
    EXPECT_EQ(a.str(), "Group Association");
    EXPECT_EQ(a.serverPassword(), std::nullopt);
    DomainGroup g;
    g.name = "Staff";
    EXPECT_EQ(g.display_name(), "Staff");
    g.deleted = true;
    EXPECT_EQ(g.str(), "Staff (inactive)");
    DomainUser u;
    u.username = "pat@example.test";
    EXPECT_EQ(u.str(), "pat@example.test");
    u.firstName = "Pat";
    // A first name alone is not enough: the user name is shown until both parts of the name are
    // present.
    EXPECT_EQ(u.str(), "pat@example.test");
    u.lastName = "Quinn";
    EXPECT_EQ(u.str(), "Pat Quinn");
}

// Replays the migration steps in memory, without a database, and compares the resulting layout
// with the record classes. A field added to a record without a matching step fails here.
TEST(DomainHistoryTest, FinalLayoutMatchesTheRecords) {
    register_models();
    fdb::MigrationRegistry reg;
    // The organization steps are registered too, so that the end state also holds the tables which
    // domain tables refer to.
    organization::add_migrations(reg);
    add_migrations(reg);
    // Every registered record whose table the histories create, field by field.
    const fdb::ProjectState end = fdb::history::end_state(reg);
    EXPECT_THAT(fdb::history::drift(end, {"domain"}), ::testing::IsEmpty());
    for (const fdb::ModelMeta* m :
         {&Domain::meta(), &DomainGroup::meta(), &DomainGroupEnterpriseGroup::meta(),
          &DomainGroupMembership::meta(), &DomainUser::meta(), &DomainGroupListPreferences::meta()})
        EXPECT_TRUE(end.tables.count(m->table)) << m->table;
    // Names the newest step, so whoever adds one has to update this line.
    EXPECT_EQ(reg.leaf("domain"), "0017_domainuser_username_index");
}

// ---- SQL Server text of the history ----

// The statements the executor sends to SQL Server for each domain step, worked out from the
// layouts before and after each operation as the executor does on engines that change columns
// in place: a new column added open, filled with its value for existing rows and closed; indexes
// and foreign keys around changed columns; foreign keys at the end of the step. Data steps send
// no schema text.
std::string sqlserver_history_text(const fdb::MigrationRegistry& reg) {
    // Only the dialect is created, with no connection, so the text can be produced where no SQL
    // Server is available.
    auto d = fdb::Dialect::create(fdb::Engine::SQLServer);
    auto run = [](std::ostringstream& out, const std::vector<std::string>& statements) {
        for (const auto& s : statements) out << s << ";\n";
    };
    // Finds the indexes a column takes part in, those over several columns included, because such
    // an index also stands in the way when one of its columns is dropped.
    auto indexes_of = [](const fdb::TableDef& t, const std::string& column) {
        std::vector<fdb::IndexDef> out;
        for (auto& ix : fdb::Dialect::all_indexes(t))
            if (std::find(ix.columns.begin(), ix.columns.end(), column) != ix.columns.end())
                out.push_back(ix);
        return out;
    };
    std::ostringstream out;
    fdb::ProjectState state;
    for (const fdb::Migration* m : reg.of("domain")) {
        out << "-- " << m->name << "\n";
        // Foreign keys collected over all operations of one migration. Writing them last lets a
        // table refer to another that is created later in the same step.
        std::vector<std::pair<std::string, fdb::ColumnDef>> keys;
        for (const auto& op : m->operations) {
            // A full copy, because state_forwards changes the state in place and the differences
            // are worked out by comparing the two.
            const fdb::ProjectState before = state;
            op->state_forwards(state);
            bool changed = false;
            for (const auto& [name, t] : state.tables) {
                auto was = before.tables.find(name);
                if (was == before.tables.end()) {
                    fdb::TableDef plain = t;
                    for (auto& c : plain.columns) {
                        // The column is remembered with its reference before the next line clears
                        // it. In the other order the foreign key would be lost.
                        if (!c.references.empty()) keys.emplace_back(name, c);
                        c.references.clear();
                    }
                    run(out, d->create_table(plain));
                    changed = true;
                    continue;
                }
                const fdb::TableDef& from = was->second;
                // Columns that disappear: foreign key first, then indexes, then the column,
                // because SQL Server refuses to drop a column that a constraint or index still
                // uses.
                for (const auto& c : from.columns) {
                    if (t.column(c.name)) continue;
                    if (!c.references.empty()) run(out, d->drop_foreign_key(name, c));
                    for (auto& ix : indexes_of(from, c.name)) run(out, d->drop_index(name, ix));
                    run(out, d->drop_column(name, c.name));
                    changed = true;
                }
                for (const auto& c : t.columns) {
                    const fdb::ColumnDef* old = from.column(c.name);
                    if (!old) {
                        // Existing rows get the step's value (bound) before the column closes.
                        fdb::ColumnDef loose = c;
                        // The column starts nullable and without an index, whatever its final
                        // form. Existing rows hold NULL at first, and a unique index on SQL Server
                        // accepts only one of those.
                        loose.null = true;
                        loose.unique = loose.index = false;
                        run(out, d->add_column(name, loose));
                        // A column that stays nullable needs neither the UPDATE nor the closing
                        // ALTER.
                        if (!c.null) {
                            out << "UPDATE " << d->quote(name) << " SET " << d->quote(c.name)
                                << " = " << d->bind_expr(c.kind, d->placeholder(1)) << ";\n";
                            run(out, d->alter_column(name, loose, c));
                        }
                        // Indexes come after the values are filled in and the column has its final
                        // type, so that a unique index meets the real contents.
                        for (auto& ix : indexes_of(t, c.name)) run(out, d->create_index(name, ix));
                        if (!c.references.empty()) keys.emplace_back(name, c);
                        changed = true;
                        continue;
                    }
                    if (*old == c) continue;
                    changed = true;
                    // A changed column goes through a fixed order: old foreign key, indexes no
                    // longer wanted, the column itself, new indexes, and the new foreign key with
                    // the others at the end. Indexes present on both sides are left alone.
                    const auto old_ix = indexes_of(from, c.name), new_ix = indexes_of(t, c.name);
                    if (old->references != c.references && !old->references.empty())
                        run(out, d->drop_foreign_key(name, *old));
                    for (auto& ix : old_ix)
                        if (std::find(new_ix.begin(), new_ix.end(), ix) == new_ix.end())
                            run(out, d->drop_index(name, ix));
                    // The column is altered only if its type, length or nullability changed. If a
                    // column merely gains an index, for example, just the CREATE INDEX is written.
                    if (!(old->kind == c.kind && old->max_length == c.max_length &&
                          old->null == c.null))
                        run(out, d->alter_column(name, *old, c));
                    for (auto& ix : new_ix)
                        if (std::find(old_ix.begin(), old_ix.end(), ix) == old_ix.end())
                            run(out, d->create_index(name, ix));
                    if (old->references != c.references && !c.references.empty())
                        keys.emplace_back(name, c);
                }
            }
            for (const auto& [name, t] : before.tables)
                if (!state.tables.count(name)) run(out, d->drop_table(name)), changed = true;
            // Operations that leave the layout as it was, such as data steps, still get a line, so
            // each operation of the history can be seen in the text.
            if (!changed) out << "-- " << op->describe() << ": no schema text\n";
        }
        for (const auto& [table, c] : keys) run(out, d->add_foreign_key(table, c));
    }
    return out.str();
}

// Reviewed once; a change to a step or to the SQL Server dialect shows here. KN_WRITE_GOLDEN=1
// writes the text anew for review.
TEST(DomainHistorySqlServer, StatementsMatchTheReviewedText) {
    fdb::MigrationRegistry reg;
    // Only the domain steps are registered, because the text covers this history alone.
    add_migrations(reg);
    const std::string text = sqlserver_history_text(reg);
    const std::string path = std::string(KN_DOMAIN_GOLDEN_DIR) + "/sqlserver_history.sql";
    // The variable only has to exist; its value is not looked at, so even "0" writes the file.
    if (std::getenv("KN_WRITE_GOLDEN")) {
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before the test reports it.
        std::ofstream(path) << text;
        // Ends as skipped and not as passed, so a run that has just overwritten the text does not
        // count as a comparison.
        GTEST_SKIP() << "written " << path;
    }
    std::ifstream in(path);
    ASSERT_TRUE(in) << "golden text missing: " << path;
    std::stringstream want;
    want << in.rdbuf();
    EXPECT_EQ(text, want.str());
}

// A type of its own, so that these tests have their own name and engine list.
class DomainModelTest : public DomainDbTest {};

// Follows the lookup from group DNs to associations: which spelling matches, when inactive ones
// are included, and what happens when one directory group has two.
TEST_P(DomainModelTest, AssociationsByGroupDn) {
    Domain d = domain();
    auto staff = dgroup(d, "CN=Staff,OU=Groups,DC=example,DC=test", "Staff");
    auto ops = dgroup(d, "CN=Ops,OU=Groups,DC=example,DC=test", "Ops");
    staff.uuid = "ABC";
    fdb::save(staff);
    auto g = group("Site A", organization::ROOT_GROUP_ID);
    // A record can be deleted only while none of its groups has an association.
    EXPECT_TRUE(d.is_deletable());
    auto a_staff = assoc(staff, g.id);
    auto a_ops = assoc(ops, g.id, false, /*active=*/false);
    EXPECT_FALSE(d.is_deletable());

    // The groups were saved with upper-case letters in their DNs, but the lookup compares against
    // a lower-case form.
    const std::string staff_dn = "cn=staff,ou=groups,dc=example,dc=test";
    const std::string ops_dn = "cn=ops,ou=groups,dc=example,dc=test";
    auto ids = [](const std::vector<DomainGroupEnterpriseGroup>& v) {
        std::vector<std::int64_t> out;
        for (auto& a : v) out.push_back(a.id);
        return out;
    };
    EXPECT_EQ(ids(d.get_associations_for_group_dns_in_list({staff_dn})),
              std::vector<std::int64_t>{a_staff.id});
    // Given DNs are compared as they come: only lower case finds the row.
    EXPECT_TRUE(d.get_associations_for_group_dns_in_list({staff.distinguishedName}).empty());
    // The association of Ops is inactive and therefore left out, unless the second argument asks
    // for such associations too, as in the next check.
    EXPECT_TRUE(d.get_associations_for_group_dns_in_list({ops_dn}).empty());
    // Ops comes first although its association was saved second, so the result is not in the order
    // of saving.
    EXPECT_EQ(ids(d.get_associations_for_group_dns_in_list({ops_dn, staff_dn}, true)),
              (std::vector<std::int64_t>{a_ops.id, a_staff.id}));

    // A later association of the same directory group replaces an earlier one in the map.
    auto g2 = group("Site B", organization::ROOT_GROUP_ID);
    auto a_staff2 = assoc(staff, g2.id);
    // Loaded anew, so that nothing d kept from the lookups above can supply the answer.
    Domain fresh = fdb::objects<Domain>().get("id", Value(d.id));
    EXPECT_EQ(ids(fresh.get_associations_for_group_dns_in_list({staff_dn})),
              std::vector<std::int64_t>{a_staff2.id});
    // "ABC" is the uuid given to the Staff group at the top; no group has "DEF".
    EXPECT_TRUE(is_unmanaged_domain_group("ABC"));
    EXPECT_FALSE(is_unmanaged_domain_group("DEF"));
}

// Two conditions must both hold, and each is missing once: north-admin is a superuser outside the
// root group, plain is in the root group without being a superuser. The removed record stays
// hidden even from root.
TEST_P(DomainModelTest, OnlyRootAdministratorsSeeTheDirectoryRecords) {
    Domain live = domain("live.example.test");
    Domain gone = domain("gone.example.test");
    fdb::remove(gone);
    auto north = group("North", organization::ROOT_GROUP_ID);
    auto person = [&](const std::string& name, std::int64_t g, bool superuser) {
        organization::EnterpriseUser u;
        u.username = name;
        u.group_id = g;
        u.is_superuser = superuser;
        fdb::save(u);
        return u;
    };
    EXPECT_EQ(get_visible_domains(person("root", organization::ROOT_GROUP_ID, true)).ids(),
              std::vector<std::int64_t>{live.id});
    EXPECT_TRUE(get_visible_domains(person("north-admin", north.id, true)).ids().empty());
    EXPECT_TRUE(
        get_visible_domains(person("plain", organization::ROOT_GROUP_ID, false)).ids().empty());
}

// Texts that are too long are cut to the column's length on saving and do not make the save fail:
// 300 characters become 255 in the host name, and 1100 become 1024 in the search base.
TEST_P(DomainModelTest, RecordRoundTripsWithTruncatedTexts) {
    Domain d = domain(std::string(300, 'h'));
    d.errorMessage = {{"message", "unable to bind"}, {"details", {{"desc", "Can't contact"}}}};
    // Above 2,147,483,647, the largest signed 32-bit number, so the value survives only in a
    // 64-bit column.
    d.highestCommittedUSN = 5'000'000'000LL;
    d.userSearchBase = std::string(1100, 'b');
    fdb::save(d);
    Domain back = fdb::objects<Domain>().get("id", Value(d.id));
    EXPECT_EQ(back.hostname.size(), 255u);
    EXPECT_EQ(back.userSearchBase->size(), 1024u);
    EXPECT_EQ(back.errorMessage, d.errorMessage);
    EXPECT_EQ(back.highestCommittedUSN, 5'000'000'000LL);
    EXPECT_EQ(back.clearpassword(), "Bind-Pass-1");
    EXPECT_EQ(back.minutesBetweenQueries, 60);
    EXPECT_EQ(first_domain()->id, d.id);
}

// Takes one row with an old-form password forward through step 0013 and back again, checking the
// stored text at both ends.
TEST_P(DomainModelTest, ReEnciphermentOfBindPasswordsBothWays) {
    fdb::MigrationExecutor ex(*tdb_->db, registry_, nullptr);
    // Goes back to a layout from before the password step, so that a row in the old form can be
    // put in.
    ex.migrate({{"domain", "0011_alter_domain_highestcommittedusn"}});
    const std::string key = bind_password_key();
    vault::EncryptionUpdate update(vault_keys());
    const std::string legacy = update.encrypt_arc4_password("Legacy-Pass-9", key);
    fdb::MigrationContext ctx(*tdb_->db, nullptr);
    auto& q = tdb_->db->dialect();
    // The insert needs the layout of that time. The Domain class describes the final one, so
    // fdb::save cannot be used here.
    auto state =
        ex.state_before(*registry_.find("domain", "0013_domain_password_encryptionupdate"));
    ctx.set_state(&state);
    ctx.insert("domain_domain", {{"hostname", Value("legacy.test")},
                                 {"username", Value("svc")},
                                 {"password", Value(legacy)},
                                 {"port", Value(std::int64_t{389})},
                                 {"security", Value(std::int64_t{0})},
                                 {"usernameAttribute", Value("userPrincipalName")},
                                 {"userSearchFilter", Value("(objectClass=user)")},
                                 {"groupSearchFilter", Value("(objectClass=group)")},
                                 {"userAttributeFirstName", Value("givenName")},
                                 {"userAttributeLastName", Value("sn")},
                                 {"userAttributeEmail", Value("mail")},
                                 {"schema", Value("GroupOfNamesType")},
                                 {"minutesBetweenQueries", Value(std::int64_t{60})},
                                 {"domainName", Value("")},
                                 {"errorMessage", Value("{}")},
                                 {"servicePrincipalName", Value("")},
                                 {"highestCommittedUSN", Value(std::int64_t{0})}});
    ex.migrate({{"domain", "0013_domain_password_encryptionupdate"}});
    // Reads the column directly, past the record class and its deciphering. The first row is the
    // right one because the table holds only the row inserted above.
    auto stored = [&] {
        return fdb::value_to_string(
            ctx.query("SELECT " + q.quote("password") + " FROM " + q.quote("domain_domain"))
                .at(0)
                .at(0));
    };
    EXPECT_NE(stored(), legacy);
    // The new form uses only the first 16 characters of the key, while the old one was made with
    // the whole key.
    EXPECT_EQ(update.decrypt_aes_password(stored(), key.substr(0, 16)), "Legacy-Pass-9");
    // The remaining steps must run before the record class is used again, because it reads the
    // columns of the final layout.
    ex.migrate_all();
    EXPECT_EQ(first_domain()->clearpassword(), "Legacy-Pass-9");
    ex.migrate({{"domain", "0011_alter_domain_highestcommittedusn"}});
    // The old cipher gives the same text for the same key and password, so the way back can be
    // compared exactly with the original.
    EXPECT_EQ(stored(), legacy);
    // The whole history goes back and forth.
    ex.migrate({{"domain", "zero"}});
    ex.migrate_all();
    EXPECT_TRUE(fdb::objects<Domain>().exists() == false);
}

// The directory backend decides every login of the full site, so every logged-in request starts
// with its session read: the user with its group in one statement, the root administrator told
// from a group's administrator by that group.
TEST_P(DomainModelTest, SessionReadsTheUserWithItsGroupInOneStatement) {
    auto site = group("Site", organization::ROOT_GROUP_ID);
    auto make = [](const std::string& name, std::int64_t group_id, bool superuser) {
        EnterpriseUser u;
        u.username = name;
        u.group_id = group_id;
        u.is_superuser = superuser;
        fdb::save(u);
        return u;
    };
    auto root = make("root", organization::ROOT_GROUP_ID, true);
    auto site_admin = make("site-admin", site.id, true);
    auto off = make("off", site.id, false);
    // The user is saved a second time as inactive; such a user must not be returned for a session.
    off.is_active = false;
    fdb::save(off);
    auto gone = make("gone", site.id, false);
    fdb::remove(gone);

    EnterpriseLDAPAuthBackend backend(std::make_shared<spdlog::logger>("session-read"));
    // The case refers to users and groups without copying them; they are local to the test and
    // outlive the loop.
    struct Case {
        const EnterpriseUser& user;
        bool root_admin;
        const EnterpriseGroup& group;
    };
    // Read after the Site group was created, because adding a child widens the bounds of its
    // parent in a nested-set tree. An earlier copy would hold an outdated rght.
    const auto root_group =
        fdb::objects<EnterpriseGroup>().get("id", Value(organization::ROOT_GROUP_ID));
    for (const Case& c : {Case{root, true, root_group}, Case{site_admin, false, site}}) {
        // Made inside the loop, directly before the call, so that each user is counted from zero
        // and the setup statements are left out.
        fdb::StatementCounter counter;
        auto u = backend.get_user(std::to_string(c.user.id));
        EXPECT_EQ(counter.count(), 1u) << c.user.username;
        ASSERT_TRUE(u) << c.user.username;
        EXPECT_EQ(u->username, c.user.username);
        EXPECT_EQ(u->is_root_admin, c.root_admin) << c.user.username;
        // The bounds are the group's id, tree and left and right positions. Having them in the
        // session lets later code test whether a group lies below this one without reading it
        // again.
        EXPECT_EQ(u->extra["group_bounds"],
                  nlohmann::json({c.group.id, c.group.tree_id, c.group.lft, c.group.rght}))
            << c.user.username;
    }
    // Inactive, removed and unknown users are refused, as is text that is not wholly a number. If
    // the root's id were 1, a parser that stops at the first non-digit would read "1; x" as 1 and
    // return the root administrator.
    for (const std::string& id :
         std::vector<std::string>{std::to_string(off.id), std::to_string(gone.id), "999999",
                                  std::to_string(root.id) + "; x", ""})
        EXPECT_FALSE(backend.get_user(id)) << id;
}

// These tests run once for each available engine, unlike the directory tests, which use only the
// first.
INSTANTIATE_TEST_SUITE_P(Engines, DomainModelTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
