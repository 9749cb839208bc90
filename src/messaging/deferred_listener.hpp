// A request listener whose replies may come later and from other threads: the same wire
// format, address rules and secret check as IPCMessagingListener (clients are the same
// IPCMessagingClient), but a request that must wait for something does not hold up the
// requests behind it.
//
// The handler runs on the listener's own thread and must not block; it gets a Reply to call
// once, at once or later, from any thread. A Reply dropped without being called answers {} so
// that no client waits for nothing. A reply whose client gave up is discarded.
//
// serve() starts the listener's thread; stop() (or destruction) ends it. address() may be read
// from any thread.
#pragma once

#include <spdlog/logger.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <zmq.hpp>

namespace kestrane::messaging {

class DeferredListener {
  public:
    // Sends one reply; later calls of the same reply do nothing. Copyable, thread-safe.
    class Reply {
      public:
        // A reply that hands its answer to `send` (once); the listener makes one per request,
        // tests make their own.
        explicit Reply(std::function<void(const nlohmann::json&)> send);
        void operator()(nlohmann::json reply) const;

      private:
        struct State;
        std::shared_ptr<State> state_;
    };

    // Gets the request (a discarded value when the text is not JSON). An exception is logged
    // and answered with an empty object when the reply was not yet sent.
    using Handler = std::function<void(const nlohmann::json& request, Reply reply)>;

    // Binds 127.0.0.1 at a random port of 10000 or above; throws zmq::error_t when none binds.
    DeferredListener(std::string secret, Handler handler,
                     std::shared_ptr<spdlog::logger> logger = nullptr);
    DeferredListener(const DeferredListener&) = delete;
    DeferredListener& operator=(const DeferredListener&) = delete;
    ~DeferredListener();

    const std::string& address() const { return address_; }

    void serve();
    void stop();

    struct Outbox;

  private:
    void serve_pass();

    std::string secret_;
    Handler handler_;
    std::shared_ptr<spdlog::logger> logger_;
    zmq::socket_t socket_;
    std::string address_;
    std::shared_ptr<Outbox> outbox_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace kestrane::messaging
