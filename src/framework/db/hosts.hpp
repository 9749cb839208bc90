// Host names in addresses that fields hold (URLs, gateway addresses).
#pragma once

#include <string_view>

namespace kestrane::framework::db {

// A host name of dot-separated labels (letters, digits, inner hyphens; 63 characters a label,
// 253 in all), an IPv4 address, or an IPv6 address in brackets ("[fe80::1]").
bool is_url_host(std::string_view host);

}  // namespace kestrane::framework::db
