// The client's address as the listeners hand it over in a request's `remote_addr`: a bare IPv4
// or IPv6 address, "a.b.c.d:port", or "[v6]:port" (a bracketed address with or without a port).
//
// Functions only; safe from any thread.
#pragma once

#include <optional>
#include <string>

namespace kestrane::framework::http {

// The address alone ("192.0.2.1", "2001:db8::5"), the port dropped; nothing for a text that
// holds no IPv4 or IPv6 address in one of the forms above.
std::optional<std::string> client_address(const std::string& remote_addr);

// Whether an address (as client_address gives it) is a loopback one: 127.0.0.0/8, ::1, or an
// IPv4-mapped 127.0.0.0/8. Anything that is not an address is not a loopback.
bool is_loopback_address(const std::string& address);

}  // namespace kestrane::framework::http
