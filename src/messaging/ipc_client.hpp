// One request/reply exchange with a listener of another process of the system: a fresh request
// socket per exchange, the request as one JSON object, the reply as one JSON object.
//
// Wire format: a request is two frames, the installation secret and the JSON text; the reply is
// one frame of JSON text. A listener answers a request whose secret does not match with
// {"error": "unauthorized"}.
//
// An IPCMessagingClient is used from one thread at a time; make one per request.
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestrane::messaging {

inline constexpr int kDefaultWaitMs = 1000;

class IPCMessagingClient {
  public:
    // address: the listener's "tcp://127.0.0.1:<port>" (nothing when no listener registered).
    // secret: the installation secret. A null logger means spdlog's default logger.
    IPCMessagingClient(std::optional<std::string> address, nlohmann::json request,
                       std::string secret, std::shared_ptr<spdlog::logger> logger = nullptr);

    // Sends the request and waits up to wait_ms for the reply. Returns the reply, or an empty
    // object when no reply came in time, when there is no address (logged at info level) or
    // when sending or receiving failed (logged under "IPCMessagingClient"). The socket is
    // closed without lingering before it returns, in every case. Never throws.
    nlohmann::json run(int wait_ms = kDefaultWaitMs);

  private:
    std::optional<std::string> address_;
    nlohmann::json request_;
    std::string secret_;
    std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace kestrane::messaging
