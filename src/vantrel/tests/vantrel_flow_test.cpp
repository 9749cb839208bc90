// The validation flow on tokens built to order: framing, names, times, key choice and the
// decryption profiles' refusals.
#include "token_builder.hpp"
#include "vantrel/vantrel.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

namespace kestrane::vantrel {
namespace {

using namespace testing;
using Messages = std::vector<std::string>;

constexpr int64_t kNow = 1'800'000'000;
const std::string kService = "HTTP/svc.example.test";
const char* kAes256 = "Encryption type: aes-cts-256-sha1-96";
const char* kAes128 = "Encryption type: aes-cts-128-sha1-96";
const char* kRc4 = "Encryption type: arc4-hmac-md5";

class FlowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kn-vantrel-flow.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        keytab_ = dir_ + "/krb5.keytab";
        service_key_ = Random(32);
        WriteFile(keytab_, KeytabBytes({{.type = 18, .key = service_key_}}));
        spec_.service_key = service_key_;
        spec_.session_key = Random(32);
        spec_.authtime = kNow - 60;
        spec_.endtime = kNow + 3600;
        spec_.ctime = kNow;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    struct Result {
        bool ok;
        Messages messages;
        std::string client;
    };

    Result Validate(const Bytes& token, const std::string& password = "", int32_t skew = 300,
                    const std::string& service = kService) {
        ValidatorOptions o;
        o.keytab_path = keytab_;
        o.replay_cache = nullptr;
        o.clock = [] { return kNow; };
        CVantrel v(service, "svc", password, skew, std::move(o));
        const bool ok = v.Parse(U(token), static_cast<uint32_t>(token.size()));
        return {ok, v.Messages(), v.ClientName()};
    }
    Result Validate(const TokenSpec& spec) { return Validate(BuildToken(spec)); }

    std::string dir_, keytab_;
    Bytes service_key_;
    TokenSpec spec_;
};

TEST_F(FlowTest, AValidTokenYieldsTheClientAndTwoEncryptionLines) {
    spec_.cname = spec_.auth_cname = {"alice", "admin"};
    const Result r = Validate(spec_);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.client, "alice/admin@EXAMPLE.TEST");
    EXPECT_EQ(r.messages, (Messages{kAes256, kAes256}));
}

TEST_F(FlowTest, FramingIsCheckedBeforeAnythingElse) {
    const Bytes oid = spec_.mech_oid;
    const Bytes good = BuildToken(spec_);
    auto framed = [&](const Bytes& content) { return Der(0x60, content); };
    struct Case {
        const char* what;
        Bytes token;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty token", "", "GSS token not found"},
        {"outer length beyond the buffer", good.substr(0, good.size() - 1), "GSS token not found"},
        {"outer element with empty content", Bytes("\x60\x00", 2), "GSS mech type not found"},
        {"mechanism header runs past the outer element", framed(Bytes("\x06\x09\x2a", 3)),
         "GSS mech type not found"},
        {"other vendor's Kerberos OID",
         framed(Der(6, Bytes("\x2a\x86\x48\x82\xf7\x12\x01\x02\x02", 9)) + "\x01"),
         "Unexpected GSS mech"},
        {"empty OID", framed(Der(6, "") + "\x01\x00"), "Unexpected GSS mech"},
        {"prefix of the Kerberos OID", framed(Der(6, oid.substr(0, 8)) + "\x01\x00"),
         "Unexpected GSS mech"},
        {"token ends after the mechanism", framed(Der(6, oid)), "GSS message not found"},
        {"token ends after the token identifier", framed(Der(6, oid) + Bytes("\x01\x00", 2)),
         "GSS message not found"},
        {"AP-REQ longer than the buffer", framed(Der(6, oid) + Bytes("\x01\x00\x6e\x05\x30", 5)),
         "GSS message not found"},
        {"AP-REQ without a sequence", framed(Der(6, oid) + Bytes("\x01\x00\x6e\x00", 4)),
         "Unable to decode message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Result r = Validate(c.token);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages, Messages{c.message});
    }
    // Neither the outer tag nor the token identifier is a reason for refusal.
    spec_.outer_tag = 0x30;
    spec_.token_id = Bytes("\x02\x00", 2);
    EXPECT_TRUE(Validate(spec_).ok);
}

TEST_F(FlowTest, TicketAndAuthenticatorTimesAreCheckedAgainstTheSkew) {
    struct Case {
        const char* what;
        std::function<void(TokenSpec&)> change;
        int32_t skew;
        std::string refusal;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"starttime 300 s ahead", [](TokenSpec& s) { s.starttime = kNow + 300; }, 300, ""},
        {"starttime 301 s ahead", [](TokenSpec& s) { s.starttime = kNow + 301; }, 300,
         "Ticket timestamp is not valid"},
        {"no starttime, authtime 301 s ahead", [](TokenSpec& s) { s.authtime = kNow + 301; }, 300,
         "Ticket timestamp is not valid"},
        {"starttime in the past wins over a future authtime",
         [](TokenSpec& s) {
             s.authtime = kNow + 1000;
             s.starttime = kNow - 10;
         },
         300, ""},
        {"endtime 300 s ago", [](TokenSpec& s) { s.endtime = kNow - 300; }, 300, ""},
        {"endtime 301 s ago", [](TokenSpec& s) { s.endtime = kNow - 301; }, 300,
         "Ticket has expired"},
        {"ctime 300 s ago", [](TokenSpec& s) { s.ctime = kNow - 300; }, 300, ""},
        {"ctime 301 s ago", [](TokenSpec& s) { s.ctime = kNow - 301; }, 300, "Clock skew detected"},
        {"ctime 301 s ahead", [](TokenSpec& s) { s.ctime = kNow + 301; }, 300,
         "Clock skew detected"},
        {"skew 0 demands the same second", [](TokenSpec& s) { s.ctime = kNow - 1; }, 0,
         "Clock skew detected"},
        {"skew 0, same second", [](TokenSpec&) {}, 0, ""},
        // A skew of 0 or less does not switch the lifetime check off.
        {"skew 0, expired ticket", [](TokenSpec& s) { s.endtime = kNow - 1; }, 0,
         "Ticket has expired"},
        {"negative skew refuses every token", [](TokenSpec&) {}, -1, "Clock skew detected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenSpec s = spec_;
        c.change(s);
        const Result r = Validate(BuildToken(s), "", c.skew);
        Messages expected{kAes256};
        if (c.refusal == "Ticket timestamp is not valid" || c.refusal == "Ticket has expired") {
            expected.push_back(c.refusal);
        } else {
            expected.push_back(kAes256);
            if (!c.refusal.empty()) expected.push_back(c.refusal);
        }
        EXPECT_EQ(r.ok, c.refusal.empty());
        EXPECT_EQ(r.messages, expected);
    }
}

TEST_F(FlowTest, NamesAndRealmsMustAgree) {
    struct Case {
        const char* what;
        std::function<void(TokenSpec&)> change;
        std::string service;
        Messages messages;
        std::string client;  // expected ClientName when accepted
    };
    const std::vector<Case> cases = {
        {"authenticator names another client",
         [](TokenSpec& s) { s.auth_cname = {"mallory"}; },
         kService,
         {kAes256, kAes256, "Client name mismatch"},
         ""},
        {"authenticator names another client realm",
         [](TokenSpec& s) { s.auth_crealm = "OTHER.TEST"; },
         kService,
         {kAes256, kAes256, "Client name mismatch"},
         ""},
        {"service name differs in letter case only",
         [](TokenSpec&) {},
         "http/svc.example.test",
         {kAes256, "Service name does not match"},
         ""},
        {"ticket for another service under a key this service shares",
         [](TokenSpec& s) {
             s.sname = {"HTTP", "other.example.test"};
         },
         kService,
         {kAes256, "Service name does not match"},
         ""},
        // The client's own realm is reported, not the realm of the service's ticket.
        {"client from a trusted realm",
         [](TokenSpec& s) { s.crealm = s.auth_crealm = "CHILD.EXAMPLE.TEST"; },
         kService,
         {kAes256, kAes256},
         "alice@CHILD.EXAMPLE.TEST"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenSpec s = spec_;
        c.change(s);
        const Result r = Validate(BuildToken(s), "", 300, c.service);
        EXPECT_EQ(r.ok, !c.client.empty());
        EXPECT_EQ(r.messages, c.messages);
        if (!c.client.empty()) {
            EXPECT_EQ(r.client, c.client);
        }
    }
}

TEST_F(FlowTest, KeyChoiceAndProfileRefusals) {
    const std::string password = "Service-Password-1";
    std::string aes128_key, aes256_key;
    ASSERT_TRUE(StringToKey(aes128_key, password, "EXAMPLE.TEST", "svc", 17, 4096));
    ASSERT_TRUE(StringToKey(aes256_key, password, "EXAMPLE.TEST", "svc", 18, 4096));
    struct Case {
        const char* what;
        std::function<void(TokenSpec&)> change;
        std::vector<KeytabEntry> keytab;
        std::string password;
        Messages messages;
    };
    const std::vector<Case> cases = {
        {"AES-128 ticket while the key table holds only AES-256: the password opens it",
         [&](TokenSpec& s) {
             s.etype = 17;
             s.service_key = aes128_key;
         },
         {{.type = 18, .key = service_key_}},
         password,
         {kAes128, kAes256}},
        {"wrong password",
         [&](TokenSpec& s) { s.service_key = aes256_key; },
         {},
         "wrong",
         {kAes256, "Checksum does not match"}},
        {"no key and no password", [](TokenSpec&) {}, {}, "", {"Password is empty"}},
        {"key of the wrong size under AES-256",
         [](TokenSpec&) {},
         {{.type = 18, .key = Bytes(16, 'k')}},
         "",
         {kAes256, "Key size is not 256-bits"}},
        {"key of the wrong size under AES-128",
         [](TokenSpec& s) { s.etype = 17; },
         {{.type = 17, .key = Bytes(32, 'k')}},
         "",
         {kAes128, "Key size is not 128-bits"}},
        {"ticket without key version finds only version 1",
         [](TokenSpec& s) { s.kvno.reset(); },
         {{.kvno = 2, .type = 18, .key = Bytes(32, 'x')}},
         "",
         {"Password is empty"}},
        {"ticket without key version opens with a version-1 entry",
         [](TokenSpec& s) { s.kvno.reset(); },
         {{.kvno = 1, .type = 18, .key = Bytes(32, 'x')}},
         "",
         {kAes256, kAes256}},
        {"ticket of another realm does not get this realm's key",
         [](TokenSpec& s) { s.realm = "OTHER.TEST"; },
         {{.type = 18, .key = Bytes(32, 'x')}},
         "",
         {"Password is empty"}},
        {"RC4 authenticator under an AES-256 session key",
         [](TokenSpec& s) { s.session_etype = 23; },
         {{.type = 18, .key = Bytes(32, 'x')}},
         "",
         {kAes256, kRc4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenSpec s = spec_;
        c.change(s);
        std::vector<KeytabEntry> entries = c.keytab;
        // Entries standing for "the service's real key" carry the key the ticket uses.
        for (KeytabEntry& e : entries)
            if (e.key == Bytes(32, 'x')) e.key = s.service_key;
        WriteFile(keytab_, KeytabBytes(entries));
        const Result r = Validate(BuildToken(s), c.password);
        EXPECT_EQ(r.messages, c.messages);
        EXPECT_EQ(r.ok, c.messages.size() == 2 && c.messages[1].starts_with("Encryption"));
    }
}

TEST_F(FlowTest, UnknownEtypesAndUndecodablePlaintexts) {
    // etype 16 with a password but no key table entry; with a matching entry.
    TokenSpec s = spec_;
    const Bytes token = BuildToken(s);
    auto with_etype = [&](int32_t etype) {
        // Rewrite the ticket's etype INTEGER (the first EncryptedData's [0] field).
        Bytes t = token;
        const Bytes needle = Bytes("\xa0\x03\x02\x01\x12", 5);
        const size_t at = t.find(needle);
        EXPECT_NE(at, Bytes::npos);
        t[at + 4] = static_cast<char>(etype);
        return t;
    };
    WriteFile(keytab_, KeytabBytes({}));
    EXPECT_EQ(Validate(with_etype(16), "pw").messages, Messages{"Unsupported encryption type"});
    WriteFile(keytab_, KeytabBytes({{.type = 16, .key = Bytes(24, 'k')}}));
    EXPECT_EQ(Validate(with_etype(16), "pw").messages, Messages{"Unsuported encryption type"});

    // An empty etype takes any key table entry of the service, then no profile exists for it.
    TokenSpec e = spec_;
    WriteFile(keytab_, KeytabBytes({{.type = 18, .key = service_key_}}));
    e.enc_ticket_plain = EncTicketPart(e);
    const Bytes ticket = App(
        1, Seq({Ctx(0, Int(5)), Ctx(1, GenStr(e.realm)), Ctx(2, Principal(e.sname)),
                Ctx(3, Seq({Ctx(0, Der(TAG_integer, "")), Ctx(1, Int(1)),
                            Ctx(2, Octets(Encrypt(18, service_key_, 2, *e.enc_ticket_plain)))}))}));
    const Bytes ap_req = App(14, Seq({Ctx(0, Int(5)), Ctx(1, Int(14)), Ctx(2, Bits()),
                                      Ctx(3, ticket), Ctx(4, EncryptedData(18, 1, "x"))}));
    EXPECT_EQ(Validate(Der(0x60, Der(6, e.mech_oid) + e.token_id + ap_req)).messages,
              Messages{"Unsuported encryption type"});

    // Empty or unreadable plaintexts and ciphers too short for their profile.
    struct Case {
        const char* what;
        int32_t etype;
        Bytes cipher;
        Messages messages;
    };
    const std::vector<Case> cases = {
        {"AES, 28 bytes: valid checksum over an empty plaintext",
         18,
         Encrypt(18, service_key_, 2, ""),
         {kAes256, "Unable to decode encrypted element"}},
        {"AES, 27 bytes", 18, Bytes(27, 'c'), {kAes256, "Unable to decode encrypted element"}},
        {"AES, plaintext that is no element",
         18,
         Encrypt(18, service_key_, 2, "\x30"),
         {kAes256, "Unable to decode encrypted element"}},
        {"RC4, 24 bytes: valid checksum over an empty plaintext",
         23,
         Encrypt(23, Bytes(16, 'r'), 2, ""),
         {kRc4, "Unable to decode encrypted element"}},
        {"RC4, 23 bytes", 23, Bytes(23, 'c'), {kRc4, "Unable to decode encrypted element"}},
        {"AES, one bit flipped in the checksum",
         18,
         [&] {
             Bytes c = Encrypt(18, service_key_, 2, EncTicketPart(spec_));
             c.back() ^= 1;
             return c;
         }(),
         {kAes256, "Checksum does not match"}},
    };
    WriteFile(keytab_, KeytabBytes({{.type = 18, .key = service_key_},
                                    {.type = 23, .key = Bytes(16, 'r')}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes t = App(1, Seq({Ctx(0, Int(5)), Ctx(1, GenStr("EXAMPLE.TEST")),
                                    Ctx(2, Principal({"HTTP", "svc.example.test"})),
                                    Ctx(3, EncryptedData(c.etype, 1, c.cipher))}));
        const Bytes ap = App(14, Seq({Ctx(0, Int(5)), Ctx(1, Int(14)), Ctx(2, Bits()), Ctx(3, t),
                                      Ctx(4, EncryptedData(18, 1, "x"))}));
        EXPECT_EQ(Validate(Der(0x60, Der(6, e.mech_oid) + e.token_id + ap)).messages, c.messages);
    }
}

TEST_F(FlowTest, MalformedFieldsAreNamed) {
    struct Case {
        const char* what;
        std::function<void(TokenSpec&)> change;
        Messages messages;
    };
    const std::vector<Case> cases = {
        {"authenticator without ctime",
         [](TokenSpec& s) {
             s.authenticator_plain = App(2, Seq({Ctx(0, Int(5)), Ctx(1, GenStr(s.auth_crealm)),
                                                 Ctx(2, Principal(s.auth_cname)), Ctx(4, Int(1))}));
         },
         {kAes256, kAes256, "Field \"ctime\" not found"}},
        {"encrypted ticket part with a wrong inner tag",
         [](TokenSpec& s) {
             Bytes p = EncTicketPart(s);
             // crealm as an OCTET STRING instead of a GeneralString.
             const size_t at = p.find(Bytes("\xa2\x0e\x1b", 3));
             p[at + 2] = 0x04;
             s.enc_ticket_plain = p;
         },
         {kAes256, "Incorrect tag for field \"crealm\""}},
        {"encrypted ticket part that is not a sequence",
         [](TokenSpec& s) { s.enc_ticket_plain = App(3, ""); },
         {kAes256, "Unable to decode encrypted ticket"}},
        {"authenticator with an untagged field",
         [](TokenSpec& s) { s.authenticator_plain = App(2, Seq({Int(5)})); },
         {kAes256, kAes256, "Untagged element in sequence"}},
        {"authenticator that is not a sequence",
         [](TokenSpec& s) { s.authenticator_plain = App(2, ""); },
         {kAes256, kAes256, "Unable to decode encrypted authenticator"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TokenSpec s = spec_;
        c.change(s);
        const Result r = Validate(s);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.messages, c.messages);
    }
}

TEST_F(FlowTest, TheCallersTokenIsNeverChanged) {
    for (bool valid : {true, false}) {
        TokenSpec s = spec_;
        if (!valid) s.ctime = kNow - 1000;
        const Bytes token = BuildToken(s);
        const Bytes copy = token;
        EXPECT_EQ(Validate(token).ok, valid);
        EXPECT_EQ(token, copy);
        // So the same bytes give the same verdict to a second validator.
        EXPECT_EQ(Validate(token).ok, valid);
    }
}

TEST_F(FlowTest, AcceptedAuthenticatorsAreRememberedUntilTheyExpire) {
    const Bytes token = BuildToken(spec_);
    ReplayCache cache;
    int64_t now = kNow;
    auto validate = [&] {
        ValidatorOptions o;
        o.keytab_path = keytab_;
        o.replay_cache = &cache;
        o.clock = [&now] { return now; };
        CVantrel v(kService, "svc", "", 300, std::move(o));
        const bool ok = v.Parse(U(token), static_cast<uint32_t>(token.size()));
        return std::make_pair(ok, v.Messages().back());
    };
    EXPECT_EQ(validate(), std::make_pair(true, std::string(kAes256)));
    EXPECT_EQ(validate(), std::make_pair(false, std::string("Authenticator replay detected")));
    // Once the authenticator's time is out of the skew window the entry is dropped, and the
    // token is refused for its age instead.
    now = kNow + 301;
    EXPECT_EQ(validate(), std::make_pair(false, std::string("Clock skew detected")));
    EXPECT_TRUE(cache.Insert("other", now + 10, now + 1));
    EXPECT_EQ(cache.Size(), 1u);
}

// ---- the module interface ----------------------------------------------------------------------

TEST(VantrelInterface, ArgumentConversions) {
    EXPECT_THROW(Vantrel("s", "u", "p", int64_t{1} << 31), OverflowError);
    EXPECT_THROW(Vantrel("s", "u", "p", -(int64_t{1} << 31) - 1), OverflowError);
    EXPECT_THROW(Vantrel("s", "u", "p", 1e10), OverflowError);
    EXPECT_THROW(Vantrel("s", "u", "p", std::nan("")), TypeError);
    EXPECT_EQ(Skew(300.9).value(), 300);
    EXPECT_EQ(Skew(-2.5).value(), -2);
    EXPECT_EQ(Skew(uint64_t{300}).value(), 300);

    EXPECT_EQ(ByteString(u8"é").bytes(), "\xc3\xa9");
    EXPECT_EQ(ByteString(std::u16string(u"\xd83d\xde00")).bytes(), "\xf0\x9f\x98\x80");
    EXPECT_THROW(ByteString(std::u16string(1, char16_t(0xd800))), EncodingError);
    EXPECT_THROW(ByteString(std::u32string(1, char32_t(0x110000))), EncodingError);
    const std::vector<uint8_t> raw{1, 2, 3};
    EXPECT_EQ(ByteString(raw).bytes(), "\x01\x02\x03");
}

TEST(VantrelInterface, FreshAndRefusedObjects) {
    ValidatorOptions o;
    o.keytab_path = "/nonexistent/kn-vantrel.keytab";
    Vantrel v("HTTP/h", "svc", "", 300, o);
    EXPECT_EQ(v.client_name(), "@");
    EXPECT_FALSE(v.parse(""));
    EXPECT_EQ(v.messages(), Messages{"GSS token not found"});
    // Text is validated as its UTF-8 bytes: two characters, four bytes, no element.
    Vantrel w("HTTP/h", "svc", "", 300, o);
    EXPECT_FALSE(w.parse(std::u8string_view(u8"éé")));
    EXPECT_EQ(w.messages(), Messages{"GSS token not found"});
}

TEST_F(FlowTest, ClientNamesThatAreNotUtf8RaiseADecodingError) {
    spec_.cname = spec_.auth_cname = {"\xff\xfe"};
    const Bytes token = BuildToken(spec_);
    ValidatorOptions o;
    o.keytab_path = keytab_;
    o.replay_cache = nullptr;
    o.clock = [] { return kNow; };
    Vantrel v(kService, "svc", "", 300, std::move(o));
    ASSERT_TRUE(v.parse(token));
    EXPECT_THROW(v.client_name(), DecodingError);
    EXPECT_EQ(v.messages().size(), 2u);
}

}  // namespace
}  // namespace kestrane::vantrel
