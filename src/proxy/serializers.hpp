// The broker-address resource's representation and the push of a new broker address to the
// running proxy service.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/rest/serializers.hpp"

namespace kestrane::proxy {

// The text every refused address gets.
inline constexpr const char* INVALID_URL_MESSAGE = "Enter a valid URL.";

// Whether `text` is an absolute http, https, ftp or ftps address with a host name (dotted, with
// a top-level name), "localhost", an IPv4 address or a bracketed IPv6 address, an optional port
// up to 65535 and an optional path, query or fragment; at most 2048 characters, no blanks.
bool is_valid_url(const std::string& text);

// How the endpoint reaches the proxy service. Empty members take the defaults: the
// installation secret of the site folder, the "api" logger and KTR_PROXY_TIMEOUT.
struct ProxyServiceChannel {
    std::function<std::string()> secret;
    std::shared_ptr<spdlog::logger> logger;
    int wait_ms = 0;
};
// Replaces the channel (tests); safe from any thread.
void set_proxy_service_channel(ProxyServiceChannel channel);

// Sends the broker address (none: the request names none) and this system's own site address
// ("" without a current site row) to the proxy listener's "zqproxy_address_list" route and logs
// an empty reply as a time-out and an error reply with its errors. Never throws: a failing
// site-table read is logged too.
void send_zqproxy_address_to_ktr_proxy(const std::optional<std::string>& address);

// {"id", "name" (read-only), "domain"} of a broker-address row. Its check of a write refuses a
// given "domain" that is no valid URL with {"detail": INVALID_URL_MESSAGE} and otherwise pushes
// the write's domain (none when the body has none) to the proxy service before the save.
// Shared, read-only, by every request thread.
std::shared_ptr<const framework::rest::ModelSerializer> ProxySerializer();

}  // namespace kestrane::proxy
