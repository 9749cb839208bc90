// Our LDAP layer and the bind-account upkeep against a real slapd: TLS verification, paged
// search, object identifiers, the bind account found three ways, service principal names and
// the errors recorded on the directory record.
#include <gmock/gmock.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "directory_fixture.hpp"
#include "domain_fixture.hpp"

namespace kestrane::domain::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Each special character becomes a backslash and two lower-case hex digits, so "*)(" turns into
// "\2a\29\28", while ordinary text passes unchanged.
TEST(LdapFilterTest, EscapesFilterCharacters) {
    struct Case {
        std::string in, out;
    };
    // The value with the zero byte is built with an explicit length of 3, because a plain literal
    // would end at that byte and the case would test only "x".
    for (auto& c : std::vector<Case>{{"alice", "alice"},
                                     {"*)(", "\\2a\\29\\28"},
                                     {"a\\b", "a\\5cb"},
                                     {std::string("x\0y", 3), "x\\00y"},
                                     {"(cn=*)", "\\28cn=\\2a\\29"}})
        EXPECT_EQ(ldap::escape_filter_chars(c.in), c.out);
}

// Both identifier forms end as 32 upper-case hex digits: the binary value byte by byte in stored
// order, with no swapping of its leading fields, and the text value with its hyphens removed.
TEST(LdapObjectIdTest, IdentifierForms) {
    ldap::Entry e;
    e.dn = "cn=x";
    // The last byte, 0xff, checks that bytes above 0x7f are printed as two digits. Formatted
    // through a signed char it would widen to FFFFFFFF.
    e.attributes["objectGUID"] = {
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
                    "\x0d\x0e\x0f\xff",
                    16)};
    EXPECT_EQ(get_guid_for_entity(e), "0102030405060708090A0B0C0D0E0FFF");
    // The binary attribute is removed first, so the next result can only come from entryUUID.
    e.attributes.erase("objectGUID");
    e.attributes["entryUUID"] = {"6b1e0c2a-4d5e-4f10-9a7b-1c2d3e4f5a6b"};
    EXPECT_EQ(get_guid_for_entity(e), "6B1E0C2A4D5E4F109A7B1C2D3E4F5A6B");
    e.attributes.clear();
    EXPECT_EQ(get_guid_for_entity(e), std::nullopt);
    // A search result that is only a referral has no identifier, and that is reported as nullopt,
    // not as an empty string.
    ldap::Entry referral;
    referral.referrals = {"ldap://elsewhere/"};
    EXPECT_EQ(get_guid_for_entity(referral), std::nullopt);
}

// The directory is shared between tests, so a test that changes entries has to put them back. Log
// output goes to a string stream, where tests check both what was written and what was not.
class LdapServiceTest : public DomainDbTest {
  protected:
    void SetUp() override {
        DomainDbTest::SetUp();
        // A skip in the base SetUp only leaves that function. Without this check the directory
        // would be set up for a test that will not run.
        if (IsSkipped()) return;
        dir_ = &shared_directory();
        // This default applies to the whole process, not to one connection, which is why TearDown
        // sets it again.
        ldap::set_default_tls_ca_file(dir_->ca_file());
        logger_ = std::make_shared<spdlog::logger>(
            "ldap-test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        // Debug level brings the most detailed messages into log_ as well, so the checks that no
        // password is logged cover them too.
        logger_->set_level(spdlog::level::debug);
    }
    void TearDown() override {
        ldap::set_default_tls_ca_file("");
        DomainDbTest::TearDown();
    }
    // Works on its own copy and returns it after the save, so the caller gets the id that later
    // lookups use.
    Domain saved(Domain d) {
        fdb::save(d);
        return d;
    }
    // Reads the values with the ldapsearch tool and not through the LDAP layer under test, so an
    // error in that layer cannot confirm itself. The prefix "servicePrincipalName: " is 22
    // characters long, hence substr(22).
    std::vector<std::string> spns_of(const std::string& cn) {
        std::string out = dir_->Tool(
            "ldapsearch", "-LLL -b '" + dn_of(cn) + "' -s base servicePrincipalName entryCSN");
        std::vector<std::string> v;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("servicePrincipalName: ", 0) == 0) v.push_back(line.substr(22));
        return v;
    }
    // The server gives an entry a new entryCSN on each write, so equal results before and after a
    // call prove that nothing was written. The returned text includes the attribute name and is
    // meant for comparison only; it is empty if the attribute is not found.
    std::string csn_of(const std::string& cn) {
        std::string out = dir_->Tool("ldapsearch", "-LLL -b '" + dn_of(cn) + "' -s base entryCSN");
        auto p = out.find("entryCSN: ");
        return p == std::string::npos ? "" : out.substr(p, out.find('\n', p) - p);
    }

    // Borrowed from shared_directory(); the fixture does not delete it. It stays null when SetUp
    // was skipped.
    TestDirectory* dir_ = nullptr;
    // Declared before logger_ because the logger's sink writes to this stream by reference.
    // Members are destroyed in reverse order, so the logger goes first.
    std::ostringstream log_;
    utils::Logger logger_;
};

TEST_P(LdapServiceTest, TlsAlwaysVerifiesAuthorityAndHostName) {
    struct Case {
        std::string host;
        int security;
        std::string ca;  // empty: the test authority
        bool ok;
    };
    // SSL and TLS each get the same three situations: right authority and name, wrong authority,
    // wrong name. Only the first may connect.
    const std::vector<Case> cases = {
        {"127.0.0.1", SECURITY::SSL, "", true},
        {"127.0.0.1", SECURITY::TLS, "", true},
        {"127.0.0.1", SECURITY::SSL, dir_->other_ca_file(), false},
        {"127.0.0.1", SECURITY::TLS, dir_->other_ca_file(), false},
        // The certificate names the address 127.0.0.1 only.
        {"localhost", SECURITY::SSL, "", false},
        {"localhost", SECURITY::TLS, "", false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.host + " security " + std::to_string(c.security) + " " + c.ca);
        DBConfiguredLDAPSettings s(directory_record("svc", c.security, c.host));
        s.CONNECTION_OPTIONS.ca_file = c.ca;
        if (c.ok) {
            std::unique_ptr<LDAPConnectionWithPaging> conn;
            // The exception is caught here so that its text appears in the failure and the
            // remaining cases still run.
            try {
                conn = get_poll_connection(s, logger_, 5);
            } catch (const ldap::LdapError& e) {
                ADD_FAILURE() << e.what();
                continue;
            }
            // The search shows that the connection can really be used, not just that it was
            // opened.
            EXPECT_FALSE(conn->raw().search(kPeople, ldap::Scope::Base, "(objectClass=*)").empty());
        } else {
            EXPECT_THROW(get_poll_connection(s, logger_, 5), ldap::LdapError);
        }
    }
    // This has to come before the plain connection below: log_ collects over the whole test, and
    // that connection writes the very warning excluded here.
    EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("travels in clear")));
    DBConfiguredLDAPSettings plain(directory_record());
    get_poll_connection(plain, logger_, 5);
    EXPECT_THAT(log_.str(),
                HasSubstr("without TLS (security \"None\"): the password travels in clear"));
    // Checked last, so it covers the log of all connections made above, encrypted or not.
    EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr(kBindPassword)));
}

// With 1000 entries to a page, 1001 devices give pages of 1000 and 1, and item1000 is the one
// alone on the second page.
TEST_P(LdapServiceTest, PagedSearchHandsOnTheEmptyLastPage) {
    DBConfiguredLDAPSettings s(directory_record());
    auto conn = get_poll_connection(s, logger_, 10);
    std::vector<std::size_t> pages;
    get_user_ext(*conn, "ou=bulk," + kBase, "(objectClass=device)", {"cn"},
                 [&](const ldap::SearchResult& r) { pages.push_back(r.size()); });
    EXPECT_THAT(pages, ElementsAre(1000u, 1u));
    // The entry that made the server promise a second page goes away meanwhile: that page
    // comes back empty and is still handed on.
    const std::string last = "cn=item1000,ou=bulk," + kBase;
    pages.clear();
    get_user_ext(*conn, "ou=bulk," + kBase, "(objectClass=device)", {"cn"},
                 [&](const ldap::SearchResult& r) {
                     // The page list is empty only during the first callback, because the size is
                     // pushed after this line. The deletion therefore happens once, before the
                     // second page is fetched.
                     if (pages.empty()) dir_->Tool("ldapdelete", "'" + last + "'");
                     pages.push_back(r.size());
                 });
    // Puts the entry back, since other tests use the same directory.
    dir_->Tool("ldapadd", "", "dn: " + last + "\nobjectClass: device\ncn: item1000\n");
    EXPECT_THAT(pages, ElementsAre(1000u, 0u));
    pages.clear();
    get_user_ext(*conn, kBase, "(objectClass=*)", {"cn"},
                 [&](const ldap::SearchResult& r) { pages.push_back(r.size()); });
    // An ASSERT, because the two lines below index into the list.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0], 1000u);
    EXPECT_GT(pages[1], 10u);
    // A directory without the update sequence attributes forces full synchronisations.
    EXPECT_EQ(get_highest_usn(*conn, logger_), 0);
    EXPECT_EQ(get_invocation_id(*conn, logger_), std::nullopt);
    auto alice = conn->raw().search(dn_of("alice"), ldap::Scope::Base, "(objectClass=*)",
                                    {"objectGUID", "entryUUID"});
    ASSERT_EQ(alice.size(), 1u);
    // The identifier of alice is a known value. That of bob is not known beforehand, so only its
    // length and digits are checked.
    EXPECT_EQ(get_guid_for_entity(alice[0]), "0123456789ABCDEF1032547698BADCFE");
    auto bob = conn->raw().search(dn_of("bob"), ldap::Scope::Base, "(objectClass=*)",
                                  {"objectGUID", "entryUUID"});
    auto id = get_guid_for_entity(bob.at(0));
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_EQ(id->find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

// One account is reached by DN, principal name, account name and an upper-case principal name. A
// new service for each spelling keeps a result of the former round from answering.
TEST_P(LdapServiceTest, BindAccountFoundByDnPrincipalNameAndAccountName) {
    for (const std::string& name : {dn_of("svc"), std::string("svc@example.test"),
                                    std::string("svc"), std::string("SVC@EXAMPLE.TEST")}) {
        SCOPED_TRACE(name);
        DomainUserService s(logger_);
        ASSERT_EQ(s.connect(directory_record()), std::nullopt);
        auto [found, err] = s.initialize_user(name, {"userPrincipalName", "servicePrincipalName"});
        EXPECT_TRUE(found);
        EXPECT_EQ(err, std::nullopt);
        EXPECT_EQ(s.dn, dn_of("svc"));
        EXPECT_EQ(get_domain_name(s, logger_), "example.test");
    }
    EXPECT_THAT(log_.str(), HasSubstr("invalid syntax for bind dn: svc"));
    DomainUserService s(logger_);
    ASSERT_EQ(s.connect(directory_record()), std::nullopt);
    // A name nobody has: all three searches run and come back empty.
    auto [found, err] = s.initialize_user("nobody@example.test", {});
    EXPECT_FALSE(found);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->details()["desc"], "Retry with bind user's DN");
    // A filter-shaped name matches nobody.
    auto [f2, e2] = s.initialize_user("*)(", {});
    EXPECT_FALSE(f2);
    EXPECT_TRUE(e2);
    EXPECT_EQ(s.root_base_search(), "dc=example,dc=test");
    Domain one = directory_record();
    // A base with a single component yields no root base, unlike the two components just above.
    // The searches that follow on s use this record.
    one.userSearchBase = "dc=test";
    s.connect(one);
    EXPECT_EQ(s.root_base_search(), std::nullopt);
    // A DN that names no entry is an error, so the name searches run as well.
    auto [f3, e3] = s.initialize_user("cn=nobody," + kPeople, {});
    EXPECT_FALSE(f3);
    EXPECT_TRUE(e3);
}

// The time in setServicePrincipalName acts as a pending request: the pass adds the name, stores it
// on the record and clears the time. The record is read back from the database to show that the
// changes were saved.
TEST_P(LdapServiceTest, SyncBindUserAddsKtrNameAndRecordsDomainName) {
    auto host = host_service_principal_names();
    Domain d = saved(directory_record("svc"));
    d.setServicePrincipalName = fdb::now();
    fdb::save(d);
    EXPECT_TRUE(sync_bind_user(d, nullptr, logger_));
    EXPECT_THAT(spns_of("svc"), ElementsAre(host[0]));
    Domain back = fdb::objects<Domain>().get("id", fdb::Value(d.id));
    EXPECT_EQ(back.servicePrincipalName, host[0]);
    EXPECT_EQ(back.setServicePrincipalName, std::nullopt);
    EXPECT_EQ(back.domainName, "example.test");
    EXPECT_EQ(back.errorMessage, nlohmann::json::object());
    EXPECT_THAT(log_.str(), HasSubstr("adding spn: " + host[0] + ": to: " + dn_of("svc")));

    // Add and remove keep the other values and the cache in step.
    DomainUserService s(logger_);
    ASSERT_EQ(s.connect(d), std::nullopt);
    ASSERT_TRUE(s.initialize_user(d.username, {"servicePrincipalName"}).first);
    EXPECT_EQ(s.add_spn("KTR/other.example.test"), std::nullopt);
    EXPECT_THAT(spns_of("svc"), ElementsAre(host[0], "KTR/other.example.test"));
    EXPECT_EQ(s.remove_spn(host[0]), true);
    EXPECT_THAT(spns_of("svc"), ElementsAre("KTR/other.example.test"));
    // Removing a name the account does not have also counts as success.
    EXPECT_EQ(s.remove_spn("KTR/never.example.test"), true);
    EXPECT_TRUE(s.is_known_spn("KTR/other.example.test"));
    EXPECT_FALSE(s.is_known_spn(host[0]));
    // Leaves svc without names, as it was at the start. The exact list expected after the sync
    // depends on that.
    s.remove_spn("KTR/other.example.test");
    EXPECT_TRUE(spns_of("svc").empty());
}

// This account already carries the second host name, so the pass only records it: the request is
// cleared, but the entry's change number stays the same.
TEST_P(LdapServiceTest, SyncBindUserKeepsKaltNameWithoutWriting) {
    auto host = host_service_principal_names();
    Domain d = saved(directory_record("kalt"));
    d.setServicePrincipalName = fdb::now();
    fdb::save(d);
    std::string before = csn_of("kalt");
    EXPECT_TRUE(sync_bind_user(d, nullptr, logger_)) << log_.str();
    EXPECT_EQ(csn_of("kalt"), before) << log_.str();
    Domain back = fdb::objects<Domain>().get("id", fdb::Value(d.id));
    EXPECT_EQ(back.servicePrincipalName, host[1]);
    EXPECT_EQ(back.setServicePrincipalName, std::nullopt);
    EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("adding spn")));
}

TEST_P(LdapServiceTest, ErrorsAreRecordedOnTheRecord) {
    // No right to write the attribute: recorded, request kept pending, still a good pass.
    Domain d = saved(directory_record("noperm"));
    d.setServicePrincipalName = fdb::now();
    // A stale value is planted to show that the pass replaces it with what the account really has,
    // here nothing.
    d.servicePrincipalName = "KTR/stale";
    fdb::save(d);
    EXPECT_TRUE(sync_bind_user(d, nullptr, logger_));
    Domain back = fdb::objects<Domain>().get("id", fdb::Value(d.id));
    EXPECT_EQ(back.errorMessage["message"], "bind account does not have permission to set SPN");
    EXPECT_EQ(back.errorMessage["details"]["desc"], "Insufficient access");
    EXPECT_TRUE(back.setServicePrincipalName.has_value());
    EXPECT_EQ(back.servicePrincipalName, "");

    // A wrong bind password: "unable to bind", and the pass reports failure.
    Domain wrong = directory_record("svc", SECURITY::None, "localhost");
    wrong.set_clearpassword("not-the-password");
    wrong = saved(wrong);
    EXPECT_FALSE(sync_bind_user(wrong, nullptr, logger_));
    back = fdb::objects<Domain>().get("id", fdb::Value(wrong.id));
    EXPECT_EQ(back.errorMessage["message"], "unable to bind");
    EXPECT_EQ(back.errorMessage["details"]["desc"], "Invalid credentials");
    EXPECT_THAT(log_.str(), ::testing::Not(HasSubstr("not-the-password")));
    // Fixed settings clear the former error.
    wrong.set_clearpassword(kBindPassword);
    // The corrected password exists only in this object, not yet in the database, so the pass
    // works from the record it is given and saves the cleared error itself.
    EXPECT_TRUE(sync_bind_user(wrong, nullptr, logger_));
    back = fdb::objects<Domain>().get("id", fdb::Value(wrong.id));
    EXPECT_EQ(back.errorMessage, nlohmann::json::object());

    // A server that is down.
    Domain down = directory_record();
    // The host name brings its own port, 1, where nothing is expected to listen, so the value in
    // port plays no part.
    down.hostname = "ldap://127.0.0.1:1";
    down.port = 389;
    down = saved(down);
    EXPECT_FALSE(sync_bind_user(down, nullptr, logger_));
    EXPECT_EQ(down.errorMessage["message"], "unable to bind");

    // Two principal names: no domain name, and a warning.
    Domain two = directory_record("twoupn");
    two.hostname = "ldap://localhost:" + std::to_string(dir_->ldap_port());
    two.port = 389;
    two = saved(two);
    // The bind itself works, so the pass succeeds although no domain name can be derived.
    EXPECT_TRUE(sync_bind_user(two, nullptr, logger_));
    EXPECT_EQ(two.domainName, "");
    EXPECT_THAT(log_.str(), HasSubstr("Unexpected UPN format for bind user: a@example.test, "
                                      "b@example.test"));
}

// Only the first engine is used, so each test runs once against the shared directory.
INSTANTIATE_TEST_SUITE_P(Engines, LdapServiceTest,
                         ::testing::Values(fdb::testing::all_engines().front()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::domain::testing
