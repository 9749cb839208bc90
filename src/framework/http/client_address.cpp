/*
 * Turns the peer text into a bare address by trying its forms in turn, with inet_pton as the judge
 * of what counts as IPv4 or IPv6. No names are resolved, so a host name such as "localhost" gives
 * nothing.
 */
#include "framework/http/client_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace kestrane::framework::http {

namespace {

bool is_v4(const std::string& text) {
    in_addr v4{};
    return ::inet_pton(AF_INET, text.c_str(), &v4) == 1;
}

bool is_v6(const std::string& text) {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

}  // namespace

std::optional<std::string> client_address(const std::string& remote_addr) {
    if (!remote_addr.empty() && remote_addr.front() == '[') {
        // "[v6]" or "[v6]:port"
        const auto close = remote_addr.find(']');
        if (close == std::string::npos) return std::nullopt;
        std::string inside = remote_addr.substr(1, close - 1);
        if (is_v4(inside) || is_v6(inside)) return inside;
        return std::nullopt;
    }
    // The whole text is tried before any colon is cut, since the colons of a bare IPv6 address are
    // part of it.
    if (is_v4(remote_addr) || is_v6(remote_addr)) return remote_addr;
    // "a.b.c.d:port"
    if (const auto colon = remote_addr.rfind(':'); colon != std::string::npos) {
        std::string host = remote_addr.substr(0, colon);
        if (is_v4(host)) return host;
    }
    return std::nullopt;
}

bool is_loopback_address(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, address.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}

}  // namespace kestrane::framework::http
