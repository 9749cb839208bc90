#include "messaging/ipc_client.hpp"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <typeinfo>
#include <utility>
#include <zmq.hpp>

#include "messaging/zmq_context.hpp"
#include "utils/logging.hpp"

namespace kestrane::messaging {

IPCMessagingClient::IPCMessagingClient(std::optional<std::string> address, nlohmann::json request,
                                       std::string secret, std::shared_ptr<spdlog::logger> logger)
    : address_(std::move(address)),
      request_(std::move(request)),
      secret_(std::move(secret)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()) {}

nlohmann::json IPCMessagingClient::run(int wait_ms) {
    if (!address_ || address_->empty()) {
        std::string shown = address_ ? *address_ : "None";
        logger_->info("IPC messaging client could not find listener address `{}` to bind to.",
                      shown);
        logger_->info("IPC messaging client has no socket to bind to. Listener address: {}", shown);
        return nlohmann::json::object();
    }
    try {
        zmq::socket_t socket(process_context(), zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(*address_);
        std::string body = request_.dump();
        socket.send(zmq::buffer(secret_), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(body), zmq::send_flags::none);

        zmq::pollitem_t items[] = {{socket.handle(), 0, ZMQ_POLLIN, 0}};
        // Poll until a reply or the full wait has passed: a poll may end early on a signal or
        // by the rounding of its millisecond clock.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
            try {
                if (zmq::poll(items, 1, left) > 0) break;
            } catch (const zmq::error_t& e) {
                if (e.num() != EINTR) throw;
            }
        }
        if ((items[0].revents & ZMQ_POLLIN) == 0) return nlohmann::json::object();
        zmq::message_t reply;
        if (!socket.recv(reply, zmq::recv_flags::dontwait)) return nlohmann::json::object();
        return nlohmann::json::parse(reply.to_string_view());
        // The socket closes here, and on every exception path, with linger 0.
    } catch (const std::exception&) {
        utils::LogException("IPCMessagingClient", logger_);
    }
    return nlohmann::json::object();
}

}  // namespace kestrane::messaging
