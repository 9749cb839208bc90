// Directory users dropped by the directory, end to end on a site on PostgreSQL: the web service
// and the directory synchronisation run as the site's programs against a slapd directory. Two
// directory users log in through the login page; one is removed from the associated group, the
// other deleted from the directory. After the synchronisation's next pass each one's next request
// to the web service is sent to the login page.
#include <gmock/gmock.h>

#include "domain/models.hpp"
#include "framework/http/auth.hpp"
#include "importer_site.hpp"
#include "organization/models.hpp"
#include "test_directory.hpp"
#include "test_support.hpp"

namespace kestrane::tests {
namespace {

namespace ht = kestrane::framework::http;
namespace htt = kestrane::framework::http::testing;
using domain::testing::TestDirectory;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBase = TestDirectory::kSuffix;
const std::string kPeople = "ou=people," + kBase;
const std::string kGroups = "ou=groups," + kBase;
const std::string kOps = "cn=ops," + kGroups;
constexpr const char* kBindPassword = "Bind-Pass-1";
constexpr const char* kUserPassword = "Dir-User-Pass-1";

std::string user_entry(const std::string& cn, const std::string& upn) {
    return "dn: cn=" + cn + "," + kPeople + "\nobjectClass: user\ncn: " + cn + "\nsn: " + cn +
           "\nobjectCategory: person\nsAMAccountName: " + cn + "\nuserPrincipalName: " + upn +
           "\nuserPassword: " + (cn == "svc" ? kBindPassword : kUserPassword) +
           "\nuSNChanged: 1\n\n";
}

// The bind account; dave and carl, members of "ops"; Erin, with a principal name in mixed case.
std::string site_ldif() {
    std::string l = "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n\n";
    l += "dn: " + kGroups + "\nobjectClass: organizationalUnit\nou: groups\n\n";
    l += user_entry("svc", "svc@example.test");
    l += user_entry("dave", "dave@example.test");
    l += user_entry("carl", "carl@example.test");
    l += user_entry("erin", "Erin@Example.Test");
    l += "dn: " + kOps + "\nobjectClass: group\ncn: ops\nuSNChanged: 1\nmember: cn=dave," +
         kPeople + "\nmember: cn=carl," + kPeople + "\n\n";
    return l;
}

class DirectorySessionsSiteTest : public ImporterSiteTest {
  protected:
    void TearDown() override {
        stop_process(web_pid_, SIGKILL);
        stop_process(sync_pid_, SIGKILL);
        if (HasFailure() && !dir_.empty()) {
            std::cerr << "--- kestranesvc ---\n" << read(dir_ / "web.out");
            std::cerr << "--- ldapsync ---\n"
                      << read(dir_ / "ldapsync.out") << read(dir_ / "logs" / "logfile-ldapsync");
        }
        directory_.reset();
        ImporterSiteTest::TearDown();
    }
    std::optional<domain::Domain> record() {
        return fdb::objects<domain::Domain>().order_by({"id"}).first();
    }
    // A logged-in client of the web service; the login page's answer in `status`.
    htt::Client login(const std::string& name, int& status) {
        htt::Client c("127.0.0.1", static_cast<std::uint16_t>(port_));
        auto page = c.get("/accounts/login/");
        auto r = c.post("/accounts/login/", "username=" + ht::percent_encode(name) +
                                                "&password=" + ht::percent_encode(kUserPassword) +
                                                "&csrfmiddlewaretoken=" +
                                                ht::percent_encode(htt::csrf_field(page.body)));
        status = r.status;
        return c;
    }
    static bool sent_to_login(const htt::ClientResponse& r) {
        return r.status == 302 &&
               r.header("location").find("/accounts/login/") != std::string::npos;
    }
    // Asks for a pass now and waits until the synchronisation has stored its end.
    void next_pass() {
        const auto before = record()->lastRefresh;
        fdb::objects<domain::Domain>().update({{"manualRefresh", Value(fdb::now())}});
        ASSERT_TRUE(wait_until(
            [&] {
                auto r = record();
                return r->lastRefresh != before && !r->manualRefresh;
            },
            120s))
            << "no pass ended";
    }
    std::int64_t sessions_of(std::int64_t user_id) {
        std::int64_t n = 0;
        for (auto& row : db_->query("SELECT session_data FROM kn_session")) {
            auto data = nlohmann::json::parse(fdb::value_to_string(row.at(0)));
            if (data.value(ht::kSessionUserId, std::string()) == std::to_string(user_id)) ++n;
        }
        return n;
    }

    std::unique_ptr<TestDirectory> directory_;
    int port_ = 0;
    pid_t web_pid_ = -1;
    pid_t sync_pid_ = -1;
};

TEST_F(DirectorySessionsSiteTest, DroppedUsersNextRequestIsSentToTheLoginPage) {
    directory_ = std::make_unique<TestDirectory>(site_ldif());
    domain::Domain d;
    d.hostname = "127.0.0.1";
    d.port = directory_->ldap_port();
    d.username = "cn=svc," + kPeople;
    d.set_clearpassword(kBindPassword);
    d.userSearchBase = kPeople;
    d.groupSearchBase = kGroups;
    d.groupSearchFilter = "(objectClass=group)";
    d.schema = "ActiveDirectoryGroupType";
    fdb::save(d);
    // Erin is a directory user of her own; dave and carl come in through their group.
    organization::EnterpriseUser erin;
    erin.username = "erin@example.test";
    erin.authType = organization::AUTH_TYPES::Domain;
    erin.group_id = organization::ROOT_GROUP_ID;
    fdb::save(erin);

    spawn_program(sync_pid_, {KN_LDAPSYNC_PROGRAM}, "ldapsync.out");
    ASSERT_TRUE(wait_until([&] { return record()->lastRefresh.has_value(); }, 120s))
        << "the first pass did not end";
    auto ops = fdb::objects<domain::DomainGroup>().filter("distinguishedName", Value(kOps)).first();
    ASSERT_TRUE(ops);
    domain::DomainGroupEnterpriseGroup a;
    a.domaingroup_id = ops->id;
    a.group_id = organization::ROOT_GROUP_ID;
    fdb::save(a);

    port_ = free_port();
    program_setting("KN_WEB_HTTP_PORT", std::to_string(port_));
    program_setting("KN_WEB_BIND", "127.0.0.1");
    spawn_program(web_pid_, {KN_KESTRANESVC, "-c"}, "web.out");
    htt::Client probe("127.0.0.1", static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(wait_until(
        [&] {
            try {
                return probe.get("/accounts/login/").status == 200;
            } catch (const std::exception&) {
                return false;
            }
        },
        60s));

    int status = 0;
    auto dave = login("dave@example.test", status);
    ASSERT_EQ(status, 302) << "dave's login";
    auto carl = login("carl@example.test", status);
    ASSERT_EQ(status, 302) << "carl's login";
    auto erin_client = login("Erin@example.test", status);
    ASSERT_EQ(status, 302) << "erin's login";
    for (auto* c : {&dave, &carl, &erin_client}) ASSERT_FALSE(sent_to_login(c->get("/")));
    const auto dave_id =
        fdb::objects<organization::EnterpriseUser>().get("username", Value("dave@example.test")).id;
    EXPECT_EQ(sessions_of(dave_id), 1);
    EXPECT_EQ(sessions_of(erin.id), 1);

    // A pass with nothing changed keeps every session.
    next_pass();
    for (auto* c : {&dave, &carl, &erin_client}) EXPECT_FALSE(sent_to_login(c->get("/")));

    directory_->Tool(
        "ldapmodify", "",
        "dn: " + kOps + "\nchangetype: modify\ndelete: member\nmember: cn=dave," + kPeople + "\n");
    directory_->Tool("ldapdelete", "'cn=erin," + kPeople + "'");
    next_pass();
    EXPECT_FALSE(fdb::objects<organization::EnterpriseUser>().get("id", Value(dave_id)).is_active);
    EXPECT_EQ(sessions_of(dave_id), 0);
    EXPECT_EQ(sessions_of(erin.id), 0);
    EXPECT_FALSE(fdb::objects<domain::DomainUser>()
                     .filter("distinguishedName", Value("cn=erin," + kPeople))
                     .exists());

    // The web service may answer from its session cache for the length of its window only.
    for (auto* c : {&dave, &erin_client})
        EXPECT_TRUE(wait_until([&] { return sent_to_login(c->get("/")); }, 30s));
    EXPECT_FALSE(sent_to_login(carl.get("/"))) << "carl is still a member";
    EXPECT_EQ(stop_process(sync_pid_, SIGTERM), 0);
    EXPECT_EQ(stop_process(web_pid_, SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests
