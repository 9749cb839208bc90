/*
 * Tests the WS-Discovery text functions: messages written and read back, a reply with several
 * matches, text that must be refused, and the splitting of transport addresses and MAC scopes.
 * kHello serves both as a valid message and as the base of the size limit and truncation cases,
 * while envelope() wraps hand-written bodies that the writer would not produce.
 */
#include <gtest/gtest.h>

#include <string>

#include "discovery/discovery_service.hpp"
#include "discovery/ws_discovery.hpp"

namespace kd = kestrane::discovery;
using Kind = kd::WSDiscoveryMessage::Kind;

namespace {

// The fields are kind, message_id, relates_to, endpoint, types, xaddrs and scopes, in that order.
// Lists are split at whitespace only, so the colons in the MAC scope and the IPv6 address must
// come back untouched.
const std::string kHello = kd::write_ws_discovery({Kind::Hello,
                                                   "urn:uuid:1",
                                                   "",
                                                   "urn:uuid:dev-1",
                                                   {"nvq:NetworkVideoRecorder"},
                                                   {"http://10.0.0.5:8080/x", "http://[fe80::1]/y"},
                                                   {"mac:00:1a:2b:3c:4d:5e", "name:a"}});

// The prolog lands before the root element, the one place where XML allows a document type
// declaration. The prefix s differs from the writer's soap, which the parser accepts because it
// compares local names.
std::string envelope(const std::string& prolog, const std::string& body) {
    return prolog +
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
           "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><s:Body>" +
           body + "</s:Body></s:Envelope>";
}

}  // namespace

TEST(WSDiscoveryMessages, WrittenMessagesReadBackWithEveryField) {
    auto hello = kd::parse_ws_discovery(kHello, 32768);
    ASSERT_EQ(hello.size(), 1u);
    EXPECT_EQ(hello[0].kind, Kind::Hello);
    EXPECT_EQ(hello[0].message_id, "urn:uuid:1");
    EXPECT_EQ(hello[0].endpoint, "urn:uuid:dev-1");
    EXPECT_EQ(hello[0].types, std::vector<std::string>{"nvq:NetworkVideoRecorder"});
    EXPECT_EQ(hello[0].xaddrs.size(), 2u);
    EXPECT_EQ(hello[0].scopes[0], "mac:00:1a:2b:3c:4d:5e");

    auto match = kd::parse_ws_discovery(kd::write_ws_discovery({Kind::ProbeMatch,
                                                                "urn:uuid:2",
                                                                "urn:uuid:probe",
                                                                "ep & <co>",
                                                                {"nvq:WebService"},
                                                                {},
                                                                {}}),
                                        32768);
    ASSERT_EQ(match.size(), 1u);
    EXPECT_EQ(match[0].kind, Kind::ProbeMatch);
    EXPECT_EQ(match[0].relates_to, "urn:uuid:probe");
    EXPECT_EQ(match[0].endpoint, "ep & <co>");  // escaped on the way out, read back whole
    EXPECT_TRUE(match[0].xaddrs.empty());

    // The writer fills in the empty message_id and leaves out the empty lists, which then read
    // back as empty vectors.
    auto bye = kd::parse_ws_discovery(
        kd::write_ws_discovery({Kind::Bye, "", "", "urn:e", {}, {}, {}}), 32768);
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_EQ(bye[0].kind, Kind::Bye);
    EXPECT_TRUE(bye[0].types.empty());
}

TEST(WSDiscoveryMessages, ProbeMatchesWithSeveralMatchesReadAsOneMessageEach) {
    // Each ProbeMatch becomes a message when it closes, the ProbeMatches wrapper adds none, and "a
    // b" splits into two types.
    auto text = envelope("",
                         "<d:ProbeMatches><d:ProbeMatch><d:Types>nvq:WebService</d:Types>"
                         "</d:ProbeMatch><d:ProbeMatch><d:Types>a b</d:Types></d:ProbeMatch>"
                         "</d:ProbeMatches>");
    auto messages = kd::parse_ws_discovery(text, 32768);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].types, (std::vector<std::string>{"a", "b"}));
}

TEST(WSDiscoveryMessages, DangerousOrBrokenTextIsRefusedWhole) {
    // A valid Hello, so in the external DTD case only the declaration can cause the refusal.
    const std::string hello_body = "<d:Hello><d:Types>nvq:NetworkVideoRecorder</d:Types></d:Hello>";
    struct Case {
        const char* name;
        std::string text;
        std::size_t limit;
    };
    // Cutting five bytes from kHello leaves its closing Envelope tag incomplete. The body with
    // d:Other is well-formed XML but yields no message, and the undeclared entity comes without a
    // doctype, so expat's own error refuses it rather than a Reader handler.
    const Case cases[] = {
        {"internal entity",
         envelope("<!DOCTYPE s:Envelope [<!ENTITY x \"nvq:WebService\">]>",
                  "<d:Hello><d:Types>&x;</d:Types></d:Hello>"),
         32768},
        {"entity expansion bomb",
         envelope("<!DOCTYPE s:Envelope [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>",
                  "<d:Hello><d:Types>&b;</d:Types></d:Hello>"),
         32768},
        {"external entity",
         envelope("<!DOCTYPE s:Envelope [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>",
                  "<d:Hello><d:Types>&x;</d:Types></d:Hello>"),
         32768},
        {"external DTD",
         envelope("<!DOCTYPE s:Envelope SYSTEM \"http://127.0.0.1:1/d.dtd\">", hello_body), 32768},
        {"over the size limit", kHello, kHello.size() - 1},
        {"not well formed", kHello.substr(0, kHello.size() - 5), 32768},
        {"not XML", "hello", 32768},
        {"no discovery element", envelope("", "<d:Other/>"), 32768},
        {"undeclared entity", envelope("", "<d:Hello><d:Types>&x;</d:Types></d:Hello>"), 32768},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(kd::parse_ws_discovery(c.text, c.limit), kd::RefusedMessage) << c.name;
    }
    // The parser refuses only sizes greater than the limit, so an equal size passes.
    EXPECT_NO_THROW(kd::parse_ws_discovery(kHello, kHello.size())) << "exactly at the limit";
}

TEST(DiscoveryAddresses, TransportAddressesSplitIntoHostAndPort) {
    using nlohmann::json;
    struct Case {
        std::string url;
        std::optional<std::pair<std::string, json>> want;
    };
    // A missing port is expected as JSON null, but one that is out of range (99999 is above 65535)
    // or not a number as 80. An IPv6 host loses its brackets, a user name is dropped, and an
    // address without scheme or host gives nullopt.
    const Case cases[] = {
        {"http://10.0.0.5:8080/onvif", std::make_pair(std::string("10.0.0.5"), json(8080))},
        {"http://10.0.0.5/onvif", std::make_pair(std::string("10.0.0.5"), json())},
        {"http://host.example:99999/", std::make_pair(std::string("host.example"), json(80))},
        {"http://host.example:abc", std::make_pair(std::string("host.example"), json(80))},
        {"http://[fe80::1]:81/x", std::make_pair(std::string("fe80::1"), json(81))},
        {"http://user@10.0.0.7:82", std::make_pair(std::string("10.0.0.7"), json(82))},
        {"10.0.0.5", std::nullopt},
        {"http:///path", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(kd::split_transport_address(c.url), c.want) << c.url;

    // The text up to the first colon goes, the hex digits become upper case and the remaining
    // colons become dashes; without a colon there is no result.
    EXPECT_EQ(kd::format_server_mac_addr("mac:00:1a:2b:3c:4d:5e"),
              std::optional<std::string>("00-1A-2B-3C-4D-5E"));
    EXPECT_EQ(kd::format_server_mac_addr("no-colon"), std::nullopt);
}
