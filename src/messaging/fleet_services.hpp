// What other processes use of the fleet services: the proxy service's request client and the
// streaming service's message type.
//
// Functions only; safe from any thread.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "messaging/site_registry.hpp"

namespace kestrane::messaging {

// The site name of the proxy service's request listener.
inline constexpr const char* PROXY_LISTENER_SITE_NAME = "proxy_listener";
// How long a proxy request waits for its reply by default.
inline constexpr int KTR_PROXY_TIMEOUT = 20000;

// The proxy service's reply "status" values.
struct ResponseStatuses {
    static constexpr const char* Success = "success";
    static constexpr const char* Error = "error";
};

// The message types the streaming service accepts (image requests and live frames), also the
// names of its in-process queues.
struct StreamingQueueType {
    static constexpr const char* SubscribeLiveQueue = "subscribe_live_queue";
    static constexpr const char* UpdateLiveFrame = "update_live_frame";
};

// The streaming service's site name: _KN_STREAMING_SERVICE_DOMAIN when set, else
// "knStreamingService" (read once per process).
const std::string& STREAMING_SERVICE_DOMAIN();
// How long the web side waits for a live image.
inline constexpr int kLiveImageWaitMs = 2000;

// Sends {"method", "data", "url_name", "url_kwargs"} to the listener registered under
// PROXY_LISTENER_SITE_NAME with `secret` and returns its reply: {"status", "body", "errors"}, or
// an empty object when no listener is registered or no reply came within `wait_ms`. Looking the
// listener up reads the site table through `db` (its errors propagate); sending never throws.
nlohmann::json make_request_to_proxy(const std::string& method, const nlohmann::json& data,
                                     const std::string& url_name, const nlohmann::json& url_kwargs,
                                     const SessionProvider& db, const std::string& secret,
                                     std::shared_ptr<spdlog::logger> logger = nullptr,
                                     int wait_ms = KTR_PROXY_TIMEOUT);

}  // namespace kestrane::messaging
