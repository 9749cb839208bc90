// The desktop client's directory logins end to end: a directory user's name and password
// checked by a real slapd, and a Kerberos ticket of a real MIT KDC realm, each answered with the
// server list of the recorders the user's directory associations reach, under the system login.
#include "../../vantrel/tests/test_realm.hpp"
#include "directory_fixture.hpp"
#include "domain/models.hpp"
#include "qlf_fixture.hpp"

namespace kestrane::qlf::testing {
namespace {

namespace dt = kestrane::domain::testing;

class QlfDirectoryLoginTest : public QlfLoginTest {
  protected:
    void SetUp() override {
        QlfLoginTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        dt::shared_directory();
        record_ = dt::directory_record();
        record_.groupSearchFilter = "(objectClass=group)";
        record_.schema = "NestedActiveDirectoryGroupType";
        fdb::save(record_);
        // The staff reach Region with a role, and all staff (the staff among them) reach Group
        // without one: members of the staff see both, and have accounts only on Region's
        // recorders.
        with_role_ =
            association(directory_group("staff"), region.id, organization::UserRoles::FullAdmin);
        association(directory_group("all-staff"), other.id, std::nullopt);
        recorder("North", "10.2.0.1", 22609, region.id);
        recorder("East", "10.2.0.2", 5000, east.id);
        recorder("Away", "10.2.0.3", 22609, other.id);
        recorder("Hidden", "10.2.0.4", 22609, empty_group.id);
    }
    domain::DomainGroup directory_group(const std::string& cn) {
        domain::DomainGroup g;
        g.domain_id = record_.id;
        g.distinguishedName = dt::dn_of(cn, dt::kGroups);
        g.name = cn;
        fdb::save(g);
        return g;
    }
    static domain::DomainGroupEnterpriseGroup association(const domain::DomainGroup& g,
                                                          std::int64_t group_id,
                                                          std::optional<std::int64_t> role) {
        domain::DomainGroupEnterpriseGroup a;
        a.domaingroup_id = g.id;
        a.group_id = group_id;
        a.userRole_id = role;
        fdb::save(a);
        return a;
    }
    // The reply a directory user of the staff gets: the system login, never a password.
    static std::string expected(const std::string& user) {
        return "KTRUpdaterPath = \nKTRSync = 1\nKTRForcedUpdates = 1\n"
               "[Main/10.2.0.1]\nName = North\nUsername = " +
               user +
               "\nPassword = \nGroup = Region\nUseSystemLogin = 1\nSerial = SN-22609-10.2.0.1\n"
               "IsOutbound = false\n\n"
               "[Main/10.2.0.2\\:5000]\nName = East\nUsername = " +
               user +
               "\nPassword = \nGroup = Region/East\\\\Side\nUseSystemLogin = 1\n"
               "Serial = SN-5000-10.2.0.2\nIsOutbound = false\n\n"
               "[Main/10.2.0.3]\nName = Away\nUsername = \nPassword = \nGroup = Group\n"
               "UseSystemLogin = 1\nSerial = SN-22609-10.2.0.3\nIsOutbound = false\n\n";
    }

    domain::Domain record_;
    domain::DomainGroupEnterpriseGroup with_role_;
};

TEST_P(QlfDirectoryLoginTest, DirectoryPasswordLoginAgainstTheDirectory) {
    auto r = password_login("alice@example.test", dt::kAlicePassword);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto user = fdb::objects<EnterpriseUser>().get("username", Value("alice@example.test"));
    EXPECT_EQ(user.authType, organization::AUTH_TYPES::DomainGroup);
    EXPECT_EQ(deciphered(r), expected("alice@example.test"));
    EXPECT_THAT(deciphered(r), ::testing::Not(HasSubstr(dt::kAlicePassword)));

    // The directory decides the password; a wrong one is a counted failure.
    EXPECT_EQ(password_login("alice@example.test", "Wrong-Pass-9").status, 403);
    EXPECT_EQ(fdb::objects<organization::AccessAttempt>().count(), 1);

    // An association switched off still admits the user through the client's password form.
    with_role_.is_active = false;
    fdb::save(with_role_);
    auto inactive = password_login("alice@example.test", dt::kAlicePassword);
    ASSERT_EQ(inactive.status, 200);
    EXPECT_EQ(deciphered(inactive), expected("alice@example.test"));
}

INSTANTIATE_TEST_SUITE_P(Engines, QlfDirectoryLoginTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

// A ticket of the test realm for this system's service principal, whose key is the directory
// bind password's (an RC4 key, which takes no salt).
class QlfTicketLoginTest : public QlfDirectoryLoginTest {
  protected:
    static constexpr const char* kSpn = "KTR/kestrane-host.kestrane.test";
    static void SetUpTestSuite() {
        realm_ = std::make_unique<vantrel::testing::TestRealm>();
        realm_->AddPrincipal("kerb", "Kerb-Pass-1");
        realm_->AddPrincipal(kSpn, dt::kBindPassword, "arcfour-hmac:normal");
        realm_->Admin(std::string("setstr ") + kSpn + " session_enctypes arcfour-hmac");
        realm_->Login("kerb", "Kerb-Pass-1");
    }
    static void TearDownTestSuite() { realm_.reset(); }
    void SetUp() override {
        QlfDirectoryLoginTest::SetUp();
        if (IsSkipped() || !tdb_) return;
        record_.hostname = "ldap://127.0.0.1:" + std::to_string(dt::shared_directory().ldap_port());
        record_.port = 389;
        record_.usernameAttribute = "userPrincipalName";
        record_.servicePrincipalName = kSpn;
        fdb::save(record_);
    }
    static std::string ticket() {
        auto t = realm_->Token(kSpn);
        return utils::base64_encode(std::string(t.begin(), t.end()));
    }
    static std::unique_ptr<vantrel::testing::TestRealm> realm_;
};
std::unique_ptr<vantrel::testing::TestRealm> QlfTicketLoginTest::realm_;

TEST_P(QlfTicketLoginTest, KerberosTicketLogsInTheDirectoryUser) {
    auto r = login({{"format", "qlf"}, {"token", ticket()}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.content_type, "text/ini");
    const auto user = fdb::objects<EnterpriseUser>().get("username", Value("kerb@kestrane.test"));
    EXPECT_EQ(user.authType, organization::AUTH_TYPES::DomainGroup);
    EXPECT_EQ(deciphered(r), expected("kerb@kestrane.test"));

    // A ticket for the service is only good with the service's key.
    record_.set_clearpassword("Other-Pass-1");
    fdb::save(record_);
    auto refused = login({{"format", "qlf"}, {"token", ticket()}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, "");
}

INSTANTIATE_TEST_SUITE_P(Engines, QlfTicketLoginTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::qlf::testing
