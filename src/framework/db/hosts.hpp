// Host names in addresses that fields hold (URLs, gateway addresses).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace kestrane::framework::db {

// A host name of dot-separated labels (letters, digits, inner hyphens; 63 characters a label,
// 253 in all), an IPv4 address, or an IPv6 address in brackets ("[fe80::1]").
bool is_url_host(std::string_view host);

// Hosts a deployment allows, from a setting's text such as
// "gw.example.com, *.branch.example, 10.20.0.0/16, [fd00::]/8": host names (any case, a trailing
// dot ignored), the names below a domain ("*.example.com", not the domain itself), IP addresses,
// and IP networks by prefix length (IPv6 with or without brackets). An IPv4 address written as
// IPv6 ("[::ffff:10.0.0.1]") is taken as the IPv4 address. A host name is matched as written:
// what it resolves to is not looked at.
//
// Thread safety: immutable once parsed; share it freely.
class HostList {
  public:
    // The empty list, which holds no host.
    HostList() = default;
    // The entries of `text`, separated by commas and/or white space. Throws
    // std::invalid_argument naming the first entry that is none of the forms above.
    static HostList parse(std::string_view text);

    bool empty() const { return names_.empty() && domains_.empty() && networks_.empty(); }
    // True when `host` (a host name, an IPv4 address or a bracketed IPv6 address, as
    // is_url_host takes it) is in the list.
    bool contains(std::string_view host) const;

  private:
    struct Network {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};
        int prefix = 0;
    };
    std::vector<std::string> names_;    // lower case, no trailing dot
    std::vector<std::string> domains_;  // ".example.com" of "*.example.com"
    std::vector<Network> networks_;
};

}  // namespace kestrane::framework::db
