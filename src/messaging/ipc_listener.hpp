// A request listener: a reply socket bound to 127.0.0.1 on a random free port of 10000 or
// above, answering one JSON request at a time through a handler. Only requests that carry the
// installation secret reach the handler; others are logged and answered with
// {"error": "unauthorized"}.
//
// The listener binds when it is made. serve() runs the receive loop on a thread of the
// listener's own until stop() or destruction; serve_one() lets a caller's loop do the same.
// address() may be read from any thread; the other methods belong to the owning thread.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace kestrane::messaging {

inline constexpr int kMinListenerPort = 10000;

class IPCMessagingListener {
  public:
    // Gets the request object (a discarded value when the text is not JSON), returns the reply
    // object. An exception is logged and answered with an empty object.
    using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

    // Binds the socket; throws zmq::error_t when no port could be bound.
    IPCMessagingListener(std::string secret, Handler handler,
                         std::shared_ptr<spdlog::logger> logger = nullptr);
    IPCMessagingListener(const IPCMessagingListener&) = delete;
    IPCMessagingListener& operator=(const IPCMessagingListener&) = delete;
    ~IPCMessagingListener();

    // "tcp://127.0.0.1:<port>", the text to record in the site table.
    const std::string& address() const { return address_; }
    int port() const { return port_; }

    // Waits up to `wait` for one request and answers it; returns whether one was answered.
    bool serve_one(std::chrono::milliseconds wait);

    // Starts the receive loop on the listener's own thread.
    void serve();
    // Ends the loop and joins its thread; the socket stays bound until destruction.
    void stop();

  private:
    nlohmann::json answer(zmq::message_t& secret, zmq::message_t* body);

    std::string secret_;
    Handler handler_;
    std::shared_ptr<spdlog::logger> logger_;
    zmq::socket_t socket_;
    std::string address_;
    int port_ = 0;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace kestrane::messaging
