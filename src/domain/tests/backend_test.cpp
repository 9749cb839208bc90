// The login backends against a real slapd: membership under the nine schemas, the decision
// between the directory user, local, promoted recorder user and group paths, the users that
// directory logins bring in, and the ticket login with tickets of a real MIT KDC.
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <set>
#include <sstream>

#include "../../vantrel/tests/test_realm.hpp"
#include "directory_fixture.hpp"
#include "domain/backends.hpp"
#include "domain_fixture.hpp"
#include "organization/auth.hpp"
#include "organization/passwords.hpp"
#include "vault/credentials_vault.hpp"

namespace kestrane::domain::testing {
namespace {

using fdb::Value;
using ::testing::HasSubstr;
namespace AUTH_TYPES = organization::AUTH_TYPES;

// Builds a group DN, e.g. gdn("staff") gives cn=staff,ou=groups,dc=example,dc=test; dn_of() alone
// would put the name under ou=people.
std::string gdn(const std::string& cn) {
    return dn_of(cn, kGroups);
}

// Runs one membership lookup per schema through LDAPUser and checks both sides: alice gets exactly
// the expected groups, and bob gets none of them. It needs no database, because the settings are
// built straight from an unsaved record.
TEST(GroupMembershipTest, NineSchemasOnTheDirectory) {
    struct Case {
        std::string schema;
        std::string filter;
        std::set<std::string> groups;
    };
    // A plain schema expects just the groups that list alice herself, and its nested twin adds the
    // groups that contain those. For NestedActiveDirectoryGroupType the walk is alice, staff,
    // all-staff, everyone, so it has to climb more than one level. The posix case has two sources:
    // posix-primary matches alice's gidNumber 5000 and posix-member names her uid in memberUid.
    const std::vector<Case> cases = {
        {"ActiveDirectoryGroupType", "(objectClass=group)", {gdn("staff")}},
        {"NestedActiveDirectoryGroupType",
         "(objectClass=group)",
         {gdn("staff"), gdn("all-staff"), gdn("everyone")}},
        {"GroupOfNamesType", "(objectClass=groupOfNames)", {gdn("gon-direct")}},
        {"NestedGroupOfNamesType",
         "(objectClass=groupOfNames)",
         {gdn("gon-direct"), gdn("gon-parent")}},
        {"GroupOfUniqueNamesType", "(objectClass=groupOfUniqueNames)", {gdn("gun-direct")}},
        {"NestedGroupOfUniqueNamesType",
         "(objectClass=groupOfUniqueNames)",
         {gdn("gun-direct"), gdn("gun-parent")}},
        {"OrganizationalRoleGroupType", "(objectClass=organizationalRole)", {gdn("role-direct")}},
        {"NestedOrganizationalRoleGroupType",
         "(objectClass=organizationalRole)",
         {gdn("role-direct"), gdn("role-parent")}},
        {"PosixGroupType", "(objectClass=posixGroup)", {gdn("posix-primary"), gdn("posix-member")}},
    };
    LDAPUserAuthBackend backend;
    for (auto& c : cases) {
        SCOPED_TRACE(c.schema);
        // A fresh record for each case, so the schema and filter of one case cannot leak into the
        // next.
        Domain d = directory_record();
        d.schema = c.schema;
        d.groupSearchFilter = c.filter;
        auto settings = std::make_shared<DBConfiguredLDAPSettings>(d);
        LDAPUser alice(backend, "alice@example.test", settings);
        EXPECT_EQ(alice.dn(), dn_of("alice"));
        auto& got = alice.group_dns();
        // Compared as sets, because the order in which the directory returns groups carries no
        // meaning.
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), c.groups);
        // Every returned DN is in lower case.
        for (auto& g : got)
            EXPECT_EQ(g.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
        // Bob belongs to groups of his own (others, gon-other, posix-other), so a lookup that
        // ignored the member and returned every group matching the filter would fail here.
        LDAPUser bob(backend, "bob@example.test", settings);
        for (auto& g : bob.group_dns()) EXPECT_EQ(c.groups.count(g), 0u) << g;
    }
    // Login names holding filter characters match nobody.
    auto settings = std::make_shared<DBConfiguredLDAPSettings>(directory_record());
    // Unescaped, "*" would match every entry and "alice*" would find alice, while the parentheses
    // would change the shape of the filter. The last name is a backslash followed by 2a, the
    // filter syntax's own escape for a star; its backslash has to be escaped too, or it would turn
    // back into a literal star.
    for (std::string name : {"*", "*)(", "alice*", "*)(userPrincipalName=*", "\\2a"}) {
        LDAPUser u(backend, name, settings);
        // A user who is not found is an empty DN and an empty group list, not an exception.
        EXPECT_EQ(u.dn(), "") << name;
        EXPECT_TRUE(u.group_dns().empty()) << name;
    }
}

TEST(LoginHelpersTest, ExtractSamAccountName) {
    struct Case {
        std::string in, out;
    };
    // The cases fix the rules: a principal name is cut at the at sign, a DN yields the value of
    // its first component with letter case and inner spaces kept, outer spaces are trimmed, and a
    // plain name passes through. The attribute name may be in either case, as "CN=Svc
    // Account,OU=x" shows.
    for (auto& c : std::vector<Case>{{"svc@example.test", "svc"},
                                     {"cn=svc,ou=people,dc=example,dc=test", "svc"},
                                     {"CN=Svc Account,OU=x", "Svc Account"},
                                     {"  svc  ", "svc"},
                                     {"svc", "svc"}})
        EXPECT_EQ(extract_sam_account_name(c.in), c.out) << c.in;
}

// Gives each test the tree root > Region > Site and one active association from the directory
// group "staff" to Site. Since staff holds alice and kerb, those two can enter by the group path,
// while bob cannot until a test adds an association for "others".
class BackendTest : public DomainDbTest {
  protected:
    void SetUp() override {
        DomainDbTest::SetUp();
        // GTEST_SKIP in the base SetUp() returns from that function alone, so the skip has to be
        // checked again here; otherwise the saves below would run without a database.
        if (IsSkipped()) return;
        shared_directory();
        // Log output goes to log_, so tests can look for messages in it. The level is lowered from
        // spdlog's default of info so that debug messages arrive there as well.
        logger_ = std::make_shared<spdlog::logger>(
            "backend-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_level(spdlog::level::debug);
        record_ = directory_record();
        record_.groupSearchFilter = "(objectClass=group)";
        // Saved before dgroup(), which copies the record's id into the group.
        fdb::save(record_);
        region_ = group("Region", organization::ROOT_GROUP_ID);
        site_ = group("Site", region_.id);
        staff_ = dgroup(record_, gdn("staff"), "staff");
        staff_assoc_ = assoc(staff_, site_.id);
        backend_ = std::make_unique<EnterpriseLDAPAuthBackend>(logger_);
    }
    // Users start in the root group, so a move to Site shows that a directory login took them
    // over. With an empty local_password no hash is set at all, which differs from a hash of the
    // empty string.
    EnterpriseUser user(const std::string& name, std::int32_t type,
                        const std::string& local_password = "") {
        EnterpriseUser u;
        u.username = name;
        u.authType = type;
        u.group_id = organization::ROOT_GROUP_ID;
        if (!local_password.empty()) organization::set_password(u, local_password);
        fdb::save(u);
        return u;
    }
    // Reads the row again, because the backend works on its own copy and the test's object does
    // not see what a login changed.
    static EnterpriseUser reload(std::int64_t id) {
        return fdb::objects<EnterpriseUser>().get("id", Value(id));
    }
    std::optional<AuthResult> login(const std::string& name, const std::string& password,
                                    bool allow_inactive = false) {
        return backend_->authenticate(name, password, allow_inactive);
    }

    // Declared before logger_ and backend_: members are destroyed in reverse order, and the sink
    // keeps a reference to this stream, so the stream has to go last.
    std::ostringstream log_;
    utils::Logger logger_;
    Domain record_;
    EnterpriseGroup region_, site_;
    DomainGroup staff_;
    DomainGroupEnterpriseGroup staff_assoc_;
    std::unique_ptr<EnterpriseLDAPAuthBackend> backend_;
};

// No user named alice exists at the start; a login whose password the directory accepts has to
// create her, place her in the group of the association and link her to it.
TEST_P(BackendTest, GroupPathBringsInTheDirectoryUser) {
    // One failure is recorded beforehand so that the check for zero access attempts below proves
    // that the login cleared it.
    organization::LoginLockout().record_failure("alice@example.test", "10.0.0.1");
    auto r = login("alice@example.test", kAlicePassword);
    ASSERT_TRUE(r);
    EnterpriseUser u = reload(r->user.id);
    EXPECT_EQ(u.username, "alice@example.test");
    EXPECT_EQ(u.authType, AUTH_TYPES::DomainGroup);
    // The group comes from the association (Site), not from a default such as the root group.
    EXPECT_EQ(u.group_id, site_.id);
    EXPECT_FALSE(u.is_superuser);
    EXPECT_EQ(u.first_name, "Alice");
    EXPECT_EQ(u.last_name, "Liddell");
    EXPECT_EQ(u.email, "alice@example.test");
    EXPECT_TRUE(u.password.empty());  // no local password that the local path could admit
    auto mine = user_domain_associations(u.id);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].id, staff_assoc_.id);
    ASSERT_TRUE(r->ldap_user_service);
    EXPECT_EQ(r->ldap_user_service->associations().size(), 1u);
    EXPECT_FALSE(organization::LoginLockout().is_locked("alice@example.test", "10.0.0.1"));
    EXPECT_EQ(fdb::objects<organization::AccessAttempt>().count(), 0);

    // The same link read from the other side: the directory group finds its members through the
    // association.
    auto members = staff_.get_all_users();
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(members[0].id, u.id);
    // The synchroniser's view of the user: an LDAP user of the group kind on his record.
    auto wrapped = backend_->wrap_ldap_user(u);
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->dn(), dn_of("alice"));
    EXPECT_TRUE(wrapped->check_requirements());
    // "nobody" has a row in the database but no entry in the directory, so there is nothing to
    // wrap.
    EXPECT_FALSE(backend_->wrap_ldap_user(user("nobody", AUTH_TYPES::DomainGroup)));

    // Wrong password, unknown name, filter characters: nothing.
    for (auto [name, pw] :
         std::vector<std::pair<std::string, std::string>>{{"alice@example.test", "wrong"},
                                                          {"alice@example.test", ""},
                                                          {"nobody@example.test", kAlicePassword},
                                                          {"*", kAlicePassword},
                                                          {"*)(", kAlicePassword}}) {
        // The empty password matters because LDAP treats a simple bind with a DN and no password
        // as an unauthenticated bind, which a server may answer with success; a backend that
        // relied on the bind result would let alice in. By now alice also has a row of her own, so
        // these attempts run against an existing user.
        EXPECT_FALSE(login(name, pw)) << name;
    }
    EXPECT_THAT(log_.str(), HasSubstr("cannot authenticate user *)("));

    // An inactive association admits only with allow_inactive.
    staff_assoc_.is_active = false;
    // Saved so that the backend sees the change when it reads the association. The password in the
    // next two logins is correct, so the flag alone decides between them.
    fdb::save(staff_assoc_);
    EXPECT_FALSE(login("alice@example.test", kAlicePassword));
    EXPECT_TRUE(login("alice@example.test", kAlicePassword, true));
}

// Alice has the type Domain and also a local hash, and she is in staff too. The test shows that
// the type settles the path: the directory password counts, the local one does not, and the group
// path does not change her type.
TEST_P(BackendTest, DomainUserPathOnly) {
    auto alice = user("alice@example.test", AUTH_TYPES::Domain, "Local-Pass-1");
    // The upper-case spelling has to find the existing row; the id check below would fail if a
    // second user were created for it.
    auto r = login("ALICE@example.test", kAlicePassword);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user.id, alice.id);
    EXPECT_EQ(reload(alice.id).authType, AUTH_TYPES::Domain);
    // The local password is never tried for a Domain user.
    EXPECT_FALSE(login("alice@example.test", "Local-Pass-1"));
    // Inactive: refused without a bind, unless allow_inactive, which also revives him.
    alice = reload(alice.id);
    // alice was read again just before this, so the edit starts from the row as the earlier logins
    // left it.
    alice.is_active = false;
    fdb::save(alice);
    // The password is right, so the refusal can come from the inactive flag alone.
    EXPECT_FALSE(login("alice@example.test", kAlicePassword));
    ASSERT_TRUE(login("alice@example.test", kAlicePassword, true));
    EXPECT_TRUE(reload(alice.id).is_active);
}

TEST_P(BackendTest, LocalUsersStayLocal) {
    // A local "bob" keeps his account when the directory has a "bob" of its own.
    auto others = dgroup(record_, gdn("others"), "others");
    // Makes bob eligible for the group path. Without this association his directory login would
    // fail anyway, and the refusal below would say nothing about the local account.
    assoc(others, site_.id);
    auto bob = user("bob@example.test", AUTH_TYPES::Enterprise, "Local-Bob-1");
    // This is bob's correct directory password. It is refused because the name already belongs to
    // a user of type Enterprise, whose type, group, associations and hash must stay as they were.
    EXPECT_FALSE(login("bob@example.test", "Bob-Dir-Pass-1"));
    EnterpriseUser after = reload(bob.id);
    EXPECT_EQ(after.authType, AUTH_TYPES::Enterprise);
    EXPECT_EQ(after.group_id, organization::ROOT_GROUP_ID);
    EXPECT_TRUE(user_domain_associations(bob.id).empty());
    EXPECT_TRUE(organization::check_password("Local-Bob-1", after.password));
    EXPECT_THAT(log_.str(), HasSubstr("cannot authenticate user bob@example.test"));
    auto r = login("bob@example.test", "Local-Bob-1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user.id, bob.id);

    // An OAuth user is not taken over either.
    auto oauth = user("kerb@kestrane.test", AUTH_TYPES::OAuth);
    // Kerb is in staff, which is associated with Site, and the password is his directory one, so
    // the existing OAuth row is what stops the login. The realm is in another letter case than in
    // the stored name, so the match has to ignore case.
    EXPECT_FALSE(login("kerb@KESTRANE.TEST", "Kerb-Dir-Pass-1"));
    EXPECT_EQ(reload(oauth.id).authType, AUTH_TYPES::OAuth);

    // A Domain Group user whose password matches his local hash becomes a local user.
    auto carol = user("carol", AUTH_TYPES::DomainGroup, "Carol-Local-1");
    // Carol has an association but no directory entry, so her local hash is the one thing that can
    // admit her. After the login her type is Enterprise and the association is gone, as a local
    // user holds none.
    set_user_domain_associations(carol.id, {staff_assoc_.id});
    ASSERT_TRUE(login("carol", "Carol-Local-1"));
    EXPECT_EQ(reload(carol.id).authType, AUTH_TYPES::Enterprise);
    EXPECT_TRUE(user_domain_associations(carol.id).empty());

    // A removed Domain Group user is revived by his next directory login.
    auto alice = user("alice@example.test", AUTH_TYPES::DomainGroup);
    // Removal marks the row with removalDate and keeps it, which is why the login can bring back
    // the same id instead of creating a second user.
    fdb::remove(alice);
    auto back = login("alice@example.test", kAlicePassword);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->user.id, alice.id);
    EXPECT_FALSE(reload(alice.id).removalDate.has_value());
}

// The two names differ only in letter case, and neither equals the name typed at login, so an
// exact match cannot favour one of them. The row saved first wins, and the other is marked as
// removed.
TEST_P(BackendTest, DuplicateNamesKeepTheOldestUser) {
    auto first = user("Alice@example.test", AUTH_TYPES::DomainGroup);
    auto second = user("alice@EXAMPLE.test", AUTH_TYPES::DomainGroup);
    auto r = login("alice@example.test", kAlicePassword);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->user.id, first.id);
    EXPECT_TRUE(reload(second.id).removalDate.has_value());
    EXPECT_FALSE(reload(first.id).removalDate.has_value());
}

// Follows a user whose serverPassword is a vault text, from refused attempts to the first good
// login and the state it leaves behind.
TEST_P(BackendTest, PromotedRecorderUser) {
    vault::CredentialsVault v(vault_keys(), nullptr);
    const std::string vault_text = v.generate_vault_items("Rec-Pass-1");
    // The local hash is made from the vault text, not from "Rec-Pass-1". The clear password can
    // therefore be confirmed only through the vault until a login replaces the hash.
    EnterpriseUser rec = user("rec", AUTH_TYPES::Enterprise, vault_text);
    rec.serverPassword = vault_text;
    fdb::save(rec);
    // The vault text read from the database is not a password, whatever the hash says.
    EXPECT_FALSE(login("rec", vault_text));
    EXPECT_FALSE(login("rec", "Rec-Pass-2"));
    // Refused attempts must leave the stored vault text exactly as it was.
    EXPECT_EQ(reload(rec.id).serverPassword, vault_text);
    auto r = login("rec", "Rec-Pass-1");
    ASSERT_TRUE(r);
    EnterpriseUser after = reload(rec.id);
    EXPECT_TRUE(organization::check_password("Rec-Pass-1", after.password));
    vault::CredentialsVault kept(vault_keys(), nullptr);
    // The stored text is loaded into a second vault with the same keys. Its salt and verifier have
    // to equal those of the first one, so a login may write the text anew but must not derive new
    // values.
    kept.store_vault_formatted(after.serverPassword);
    EXPECT_EQ(kept.clear_password(), "Rec-Pass-1");
    EXPECT_EQ(kept.salt_part(), v.salt_part());
    EXPECT_EQ(kept.verifier_part(), v.verifier_part());
    EXPECT_EQ(after.authType, AUTH_TYPES::Enterprise);
    // From now on the entered password is the local one.
    EXPECT_TRUE(login("rec", "Rec-Pass-1"));
    // A vault text without salt and verifier admits nobody.
    EnterpriseUser bare = user("bare", AUTH_TYPES::Enterprise);
    bare.serverPassword = v.b64enc_from_clear("Bare-1");
    // The hash is made from the stored text, as for "rec", so the missing salt and verifier are
    // what sets the two users apart.
    organization::set_password(bare, bare.serverPassword);
    fdb::save(bare);
    EXPECT_FALSE(login("bare", "Bare-1"));
}

// Checks the backends as a chain with the lockout counter outside it, where a refusal by one
// backend could still be overturned by the next.
TEST_P(BackendTest, ChainWithLockoutAroundIt) {
    // The web service's chain: the directory backend first, the local one behind it.
    http::Authenticator auth;
    auth.add_backend(std::make_shared<EnterpriseLDAPAuthBackend>(logger_));
    auth.add_backend(std::make_shared<organization::LocalAuthBackend>());
    organization::LoginLockout lockout;
    http::Request request;
    request.remote_addr = "10.0.0.9";
    auto ok = organization::authenticate_with_lockout(auth, lockout, request, "alice@example.test",
                                                      kAlicePassword);
    EXPECT_EQ(ok.outcome, organization::LoginOutcome::Success);
    ASSERT_TRUE(ok.user);
    // The second half of the pair tells which backend let the user in; here it has to be the
    // directory one.
    EXPECT_EQ(ok.user->second, "domain");
    vault::CredentialsVault v(vault_keys(), nullptr);
    const std::string vault_text = v.generate_vault_items("Rec-Pass-1");
    EnterpriseUser rec = user("rec", AUTH_TYPES::Enterprise, vault_text);
    rec.serverPassword = vault_text;
    fdb::save(rec);
    // rec's hash was made from this very text, so a plain hash comparison in the local backend
    // would succeed. The chain as a whole has to answer Invalid.
    auto typed = organization::authenticate_with_lockout(auth, lockout, request, "rec", vault_text);
    EXPECT_EQ(typed.outcome, organization::LoginOutcome::Invalid);
    // Two backends stand in the chain, yet one failed login counts once. The attempt is stored
    // under counter_key("rec"), so a query by the raw name could miss it.
    EXPECT_EQ(fdb::objects<organization::AccessAttempt>()
                  .filter("username", Value(lockout.counter_key("rec")))
                  .count(),
              1);
}

TEST_P(BackendTest, BestAssociationOrder) {
    // With the root group at level 0, Region is level 1, Site level 2 and Deep level 3; a smaller
    // level is nearer the root.
    auto deep = group("Deep", site_.id);  // level 3
    auto g_admin = dgroup(record_, "cn=a", "a");
    auto g_user = dgroup(record_, "cn=b", "b");
    auto admin_deep = assoc(g_admin, site_.id, true);  // level 2
    auto user_shallow = assoc(g_user, region_.id);     // level 1
    auto user_deep = assoc(g_user, deep.id);
    auto root = assoc(g_user, organization::ROOT_GROUP_ID);
    struct Case {
        std::vector<DomainGroupEnterpriseGroup> list;
        std::int64_t best;
    };
    // The results fit a pass from left to right in which a later entry replaces the pick if it is
    // nearer the root, or if it is an admin association and the pick is not. So {admin_deep,
    // user_shallow} gives user_shallow (level 1 against 2), but the reverse order gives
    // admin_deep. In {user_deep, root, admin_deep} root first replaces level 3, then the admin
    // entry replaces root. The order of the list is part of the contract.
    for (auto& c : std::vector<Case>{{{admin_deep, user_shallow}, user_shallow.id},
                                     {{user_shallow, admin_deep}, admin_deep.id},
                                     {{user_deep, user_shallow}, user_shallow.id},
                                     {{user_shallow, user_deep}, user_shallow.id},
                                     {{user_deep, root, admin_deep}, admin_deep.id},
                                     {{user_deep}, user_deep.id}})
        EXPECT_EQ(pick_best_association(c.list).id, c.best);
}

INSTANTIATE_TEST_SUITE_P(Engines, BackendTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

// Ticket logins with tickets from the MIT KDC test realm, for a service principal keyed from
// the bind password (an RC4 key, which takes no salt).
class TicketLoginTest : public DomainDbTest {
  protected:
    // The same name goes to the KDC as a principal and into the directory record as
    // servicePrincipalName; the two have to agree for a ticket to be accepted.
    static constexpr const char* kSpn = "KTR/kestrane-host.kestrane.test";
    void SetUp() override {
        DomainDbTest::SetUp();
        if (IsSkipped()) return;
        shared_directory();
        realm_ = std::make_unique<vantrel::testing::TestRealm>();
        realm_->AddPrincipal("kerb", "Kerb-Pass-1");
        realm_->AddPrincipal(kSpn, kBindPassword, "arcfour-hmac:normal");
        // Limits the session keys the KDC issues for this service to RC4, matching the type of its
        // long-term key.
        realm_->Admin(std::string("setstr ") + kSpn + " session_enctypes arcfour-hmac");
        // Needs the principal added above. The login leaves kerb's credentials in the realm, and
        // token() uses them to ask for service tickets.
        realm_->Login("kerb", "Kerb-Pass-1");
        logger_ = std::make_shared<spdlog::logger>(
            "ticket-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        logger_->set_level(spdlog::level::debug);
    }
    // A token is binary, so the string is built from iterators, which keeps zero bytes that a C
    // string would cut off at.
    std::string token() {
        auto t = realm_->Token(kSpn);
        return std::string(t.begin(), t.end());
    }
    // The port is fixed at 389, while the shared directory listens on its own ldap_port(); a test
    // that needs a connection passes a whole URI with the port as host. The password decides
    // whether tickets can be decrypted, because the service key derives from kBindPassword.
    Domain record(const std::string& username_attribute, const std::string& host,
                  const std::string& password = kBindPassword) {
        Domain d = directory_record();
        d.hostname = host;
        d.port = 389;
        d.usernameAttribute = username_attribute;
        d.servicePrincipalName = kSpn;
        d.set_clearpassword(password);
        fdb::save(d);
        return d;
    }
    std::unique_ptr<vantrel::testing::TestRealm> realm_;
    // Has to stay above logger_, whose sink refers to it and is destroyed first.
    std::ostringstream log_;
    utils::Logger logger_;
};

TEST_P(TicketLoginTest, ByPrincipalNameAndByAccountName) {
    const std::string uri = "ldap://127.0.0.1:" + std::to_string(shared_directory().ldap_port());
    Domain d = record("userPrincipalName", uri);
    auto site = group("Site", organization::ROOT_GROUP_ID);
    auto staff = dgroup(d, gdn("staff"), "staff");
    assoc(staff, site.id);
    EnterpriseLDAPAuthBackend backend(logger_);

    // By principal name: the whole principal is the login name.
    auto r = backend.authenticate_token(token());
    ASSERT_TRUE(r) << log_.str();
    // The realm arrives in upper case from the ticket, but the user name is stored in lower case.
    EXPECT_EQ(r->user.username, "kerb@kestrane.test");
    EXPECT_EQ(r->user.authType, AUTH_TYPES::DomainGroup);
    EXPECT_EQ(r->user.group_id, site.id);
    EXPECT_TRUE(r->ldap_user_service);
    EXPECT_THAT(
        log_.str(),
        HasSubstr("token authentication extracted upn, domain = kerb@KESTRANE.TEST, " + uri));

    // By account name: the name before the at sign, found as a Domain user.
    d.usernameAttribute = "sAMAccountName";
    // The backend object stays the same, so it has to pick up the changed attribute from the saved
    // record.
    fdb::save(d);
    EnterpriseUser kerb;
    kerb.username = "kerb";
    kerb.authType = AUTH_TYPES::Domain;
    fdb::save(kerb);
    auto r2 = backend.authenticate_token(token());
    ASSERT_TRUE(r2) << log_.str();
    EXPECT_EQ(r2->user.id, kerb.id);
    EXPECT_THAT(log_.str(), HasSubstr("token authentication found enterprise user kerb for token "
                                      "username kerb"));
    kerb.is_active = false;
    fdb::save(kerb);
    EXPECT_FALSE(backend.authenticate_token(token()));
    EXPECT_TRUE(backend.authenticate_token(token(), true));
}

TEST_P(TicketLoginTest, TicketNoRecordAcceptsWarnsOncePerRecord) {
    // Both records carry the right service name but a password that yields a different key, so
    // neither can decrypt the ticket.
    record("userPrincipalName", "one.example.test", "Wrong-Pass-1");
    record("userPrincipalName", "two.example.test", "Wrong-Pass-2");
    EnterpriseLDAPAuthBackend backend(logger_);
    EXPECT_FALSE(backend.authenticate_token(token()));
    std::string text = log_.str();
    std::size_t warnings = 0;
    // Counts the level tag that spdlog's default pattern writes on each line. Searching from p + 1
    // moves past the last hit, so two records that each warn once give 2.
    for (auto p = text.find("[warning]"); p != std::string::npos; p = text.find("[warning]", p + 1))
        ++warnings;
    EXPECT_EQ(warnings, 2u) << text;
    EXPECT_THAT(text, HasSubstr("token authentication domain or upn not found upn=None, "
                                "domain=None"));
    // Both wrong passwords begin with this text, so one search shows that neither reached the log.
    EXPECT_THAT(text, ::testing::Not(HasSubstr("Wrong-Pass")));
}

// Runs on the first engine of the list alone; front() requires that the list is not empty.
INSTANTIATE_TEST_SUITE_P(Engines, TicketLoginTest,
                         ::testing::Values(fdb::testing::all_engines().front()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
