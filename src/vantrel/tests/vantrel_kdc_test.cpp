// Tickets from a real MIT KDC, validated through the module interface.
#include "test_realm.hpp"
#include "token_map.hpp"
#include "vantrel/vantrel.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <memory>

namespace kestrane::vantrel {
namespace {

using testing::MapToken;
using testing::TestRealm;
using testing::TokenMap;

const std::string kUser = "alice";
const std::string kUserPassword = "Alice-Pass-1";
const std::string kClient = "alice@KESTRANE.TEST";

struct Service {
    std::string name;
    std::string password;
    std::string enctype;       // the service's long-term key type
    std::string ticket_line;   // message for the ticket's enc-part
    std::string session_line;  // message for the authenticator
};

const std::vector<Service> kServices = {
    {"HTTP/aes256.kestrane.test", "Svc-aes256-pw", "aes256-cts-hmac-sha1-96",
     "Encryption type: aes-cts-256-sha1-96", "Encryption type: aes-cts-256-sha1-96"},
    {"HTTP/aes128.kestrane.test", "Svc-aes128-pw", "aes128-cts-hmac-sha1-96",
     "Encryption type: aes-cts-128-sha1-96", "Encryption type: aes-cts-128-sha1-96"},
    {"HTTP/rc4.kestrane.test", "Svc-rc4-pw", "arcfour-hmac", "Encryption type: arc4-hmac-md5",
     "Encryption type: arc4-hmac-md5"},
};

class KdcTest : public ::testing::Test {
  protected:
    void SetUp() override {
        realm_ = std::make_unique<TestRealm>();
        keytab_ = realm_->dir() + "/services.keytab";
        realm_->AddPrincipal(kUser, kUserPassword);
        for (const Service& s : kServices) {
            realm_->AddPrincipal(s.name, s.password, s.enctype + ":normal");
            // The session key (and so the authenticator) uses the service's own enctype.
            realm_->Admin("setstr " + s.name + " session_enctypes " + s.enctype);
            realm_->ExportKeys(s.name, keytab_);
        }
        realm_->Login(kUser, kUserPassword);
    }

    // A validator that takes the key from the test key table only.
    ValidatorOptions KeytabOnly() {
        ValidatorOptions o;
        o.keytab_path = keytab_;
        o.replay_cache = &cache_;
        return o;
    }
    // A validator that derives the key from the password (no key table).
    ValidatorOptions PasswordOnly() {
        ValidatorOptions o;
        o.keytab_path = realm_->dir() + "/absent.keytab";
        o.replay_cache = &cache_;
        return o;
    }

    std::unique_ptr<TestRealm> realm_;
    std::string keytab_;
    ReplayCache cache_;
};

TEST_F(KdcTest, RealTicketsValidateForEveryProfileAndKeySource) {
    for (const Service& s : kServices) {
        SCOPED_TRACE(s.name);
        for (bool from_keytab : {true, false}) {
            SCOPED_TRACE(from_keytab ? "key table" : "password");
            const std::vector<uint8_t> token = realm_->Token(s.name);
            const std::vector<uint8_t> original = token;
            Vantrel v(s.name, s.name, from_keytab ? "" : s.password, MAX_CLOCK_SKEW,
                      from_keytab ? KeytabOnly() : PasswordOnly());
            EXPECT_TRUE(v.parse(token));
            EXPECT_EQ(v.client_name(), kClient);
            EXPECT_EQ(v.messages(), (std::vector<std::string>{s.ticket_line, s.session_line}));
            EXPECT_EQ(token, original);
        }
    }
}

struct Tamper {
    const char* what;
    std::function<void(std::vector<uint8_t>&, const TokenMap&)> change;
    std::string last_message;
};

TEST_F(KdcTest, TamperedTokensAreRefusedWithTheirReason) {
    const std::vector<Tamper> cases = {
        {"flipped byte in the ticket cipher",
         [](auto& t, const TokenMap& m) { t[m.ticket_cipher.offset + 40] ^= 0x01; },
         "Checksum does not match"},
        {"flipped byte in the ticket checksum",
         [](auto& t, const TokenMap& m) {
             t[m.ticket_cipher.offset + m.ticket_cipher.length - 1] ^= 0x80;
         },
         "Checksum does not match"},
        {"flipped byte in the authenticator",
         [](auto& t, const TokenMap& m) { t[m.auth_cipher.offset + 20] ^= 0x10; },
         "Checksum does not match"},
        {"wrong key version",
         [](auto& t, const TokenMap& m) {
             t[m.ticket_kvno.offset + m.ticket_kvno.length - 1] += 1;
         },
         "Password is empty"},
        {"ticket realm altered", [](auto& t, const TokenMap& m) { t[m.realm.offset] = 'X'; },
         "Password is empty"},
        {"truncated token", [](auto& t, const TokenMap&) { t.resize(t.size() / 2); },
         "GSS token not found"},
        {"over-long AP-REQ length",
         [](auto& t, const TokenMap& m) {
             // The AP-REQ's length is in long form; make it claim far more than there is.
             const size_t l = m.ap_req_header + 1;
             ASSERT_GT(t[l], 0x80);
             for (size_t i = 0; i < size_t(t[l] & 0x7F); ++i) t[l + 1 + i] = 0xFF;
         },
         "GSS message not found"},
        {"over-long cipher length",
         [](auto& t, const TokenMap& m) {
             // The OCTET STRING header right before the ticket cipher: 0x82 hi lo.
             ASSERT_EQ(t[m.ticket_cipher.offset - 3], 0x82);
             t[m.ticket_cipher.offset - 2] = 0x7F;
         },
         "Untagged element in sequence"},
    };
    const std::vector<uint8_t> token = realm_->Token(kServices[0].name);
    const TokenMap map = MapToken(token);
    for (const Tamper& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> bad = token;
        c.change(bad, map);
        const std::vector<uint8_t> before = bad;
        Vantrel v(kServices[0].name, kServices[0].name, "", MAX_CLOCK_SKEW, KeytabOnly());
        EXPECT_FALSE(v.parse(bad));
        ASSERT_FALSE(v.messages().empty());
        EXPECT_EQ(v.messages().back(), c.last_message);
        EXPECT_EQ(bad, before);
    }
    // The untouched token still validates: every refusal above came from the change alone.
    Vantrel v(kServices[0].name, kServices[0].name, "", MAX_CLOCK_SKEW, KeytabOnly());
    EXPECT_TRUE(v.parse(token));
}

TEST_F(KdcTest, TicketsOutsideTheirLifetimeOrForAnotherServiceAreRefused) {
    const Service& aes256 = kServices[0];
    const Service& aes128 = kServices[1];
    const std::vector<uint8_t> token = realm_->Token(aes256.name);
    const int64_t now = std::time(nullptr);
    struct Case {
        const char* what;
        std::string service;
        std::string password;
        bool keytab;
        int64_t clock_offset;
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        // The ticket lives 10 hours; an hour past that (beyond the skew) it has expired.
        {"expired", aes256.name, "", true, 11 * 3600, {aes256.ticket_line, "Ticket has expired"}},
        {"not yet valid",
         aes256.name,
         "",
         true,
         -3600,
         {aes256.ticket_line, "Ticket timestamp is not valid"}},
        {"other service, its key from the key table",
         aes128.name,
         "",
         true,
         0,
         {"Password is empty"}},
        {"other service, its password",
         aes128.name,
         aes128.password,
         false,
         0,
         {aes256.ticket_line, "Checksum does not match"}},
        {"service name differing in case",
         "http/aes256.kestrane.test",
         "",
         true,
         0,
         {aes256.ticket_line, "Service name does not match"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ValidatorOptions o = c.keytab ? KeytabOnly() : PasswordOnly();
        o.clock = [t = now + c.clock_offset] { return t; };
        Vantrel v(c.service, c.service, c.password, MAX_CLOCK_SKEW, std::move(o));
        EXPECT_FALSE(v.parse(token));
        EXPECT_EQ(v.messages(), c.messages);
    }
}

TEST_F(KdcTest, AnAcceptedTokenIsNotAcceptedTwice) {
    const Service& s = kServices[2];
    const std::vector<uint8_t> token = realm_->Token(s.name);
    Vantrel first(s.name, s.name, "", MAX_CLOCK_SKEW, KeytabOnly());
    ASSERT_TRUE(first.parse(token));
    Vantrel again(s.name, s.name, "", MAX_CLOCK_SKEW, KeytabOnly());
    EXPECT_FALSE(again.parse(token));
    EXPECT_EQ(again.messages(), (std::vector<std::string>{s.ticket_line, s.session_line,
                                                          "Authenticator replay detected"}));
    // A fresh token from the same client is accepted.
    Vantrel fresh(s.name, s.name, "", MAX_CLOCK_SKEW, KeytabOnly());
    EXPECT_TRUE(fresh.parse(realm_->Token(s.name)));
    EXPECT_EQ(fresh.client_name(), kClient);
}

}  // namespace
}  // namespace kestrane::vantrel
