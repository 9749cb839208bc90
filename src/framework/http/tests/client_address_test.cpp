// The client address of a request: every form the listeners hand over, and which addresses
// count as loopback.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "framework/http/client_address.hpp"

namespace kestrane::framework::http {
namespace {

TEST(ClientAddressTest, EachFormGivesTheAddressWithoutPortOrBrackets) {
    struct Case {
        std::string remote;
        std::optional<std::string> address;
    };
    const std::vector<Case> cases{
        // IPv4, bare and with a port
        {"192.0.2.10", "192.0.2.10"},
        {"192.0.2.10:50000", "192.0.2.10"},
        {"127.0.0.1:8000", "127.0.0.1"},
        // IPv6, bare and bracketed with or without a port
        {"2001:db8::5", "2001:db8::5"},
        {"::1", "::1"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"[2001:db8::5]:443", "2001:db8::5"},
        {"[::1]:50000", "::1"},
        {"[2001:db8::5]", "2001:db8::5"},
        {"[192.0.2.10]:50000", "192.0.2.10"},
        // a bare IPv6 address ends in a group, never read as address and port
        {"2001:db8::5:80", "2001:db8::5:80"},
        // not addresses
        {"", std::nullopt},
        {"not an address", std::nullopt},
        {"client.example:80", std::nullopt},
        {"[2001:db8::5", std::nullopt},
        {"[not v6]:80", std::nullopt},
        {"192.0.2.300", std::nullopt},
        {"192.0.2.10:", "192.0.2.10"},
        {"192.0.2:80", std::nullopt},
        {" 192.0.2.10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(client_address(c.remote), c.address) << c.remote;
}

TEST(ClientAddressTest, LoopbackIsTheWholeLoopbackNetInEitherFamily) {
    struct Case {
        std::string address;
        bool loopback;
    };
    const std::vector<Case> cases{
        {"127.0.0.1", true},
        {"127.8.9.1", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:127.3.2.1", true},
        {"192.0.2.10", false},
        {"128.0.0.1", false},
        {"::ffff:192.0.2.1", false},
        {"2001:db8::1", false},
        {"::2", false},
        {"localhost", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_address(c.address), c.loopback) << c.address;
}

}  // namespace
}  // namespace kestrane::framework::http
