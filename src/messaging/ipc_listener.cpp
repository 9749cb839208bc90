#include "messaging/ipc_listener.hpp"

#include "utils/logging.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "messaging/ipc_client.hpp"
#include "messaging/zmq_context.hpp"

namespace kestrane::messaging {
namespace {

int port_of(const std::string& endpoint) {
    return std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
}

// The address the message came from, as the messaging library saw it.
std::string peer_of(zmq::message_t& message) {
    const char* peer = zmq_msg_gets(message.handle(), "Peer-Address");
    return peer && *peer ? std::string(peer) : std::string("an unknown peer");
}

}  // namespace

IPCMessagingListener::IPCMessagingListener(std::string secret, Handler handler,
                                           std::shared_ptr<spdlog::logger> logger)
    : secret_(std::move(secret)),
      handler_(std::move(handler)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      socket_(process_context(), zmq::socket_type::rep) {
    socket_.set(zmq::sockopt::linger, 0);
    std::random_device rd;
    std::uniform_int_distribution<int> pick(kMinListenerPort, 65535);
    for (int attempt = 0; attempt < 64 && address_.empty(); ++attempt) {
        std::string endpoint = "tcp://127.0.0.1:" + std::to_string(pick(rd));
        try {
            socket_.bind(endpoint);
            address_ = endpoint;
        } catch (const zmq::error_t& e) {
            if (e.num() != EADDRINUSE) throw;
        }
    }
    if (address_.empty()) {
        // Every pick was taken: let the system choose; its ephemeral range lies above 10000.
        socket_.bind("tcp://127.0.0.1:*");
        address_ = socket_.get(zmq::sockopt::last_endpoint);
        if (port_of(address_) < kMinListenerPort) {
            throw std::runtime_error("no free listener port of 10000 or above");
        }
    }
    port_ = port_of(address_);
}

IPCMessagingListener::~IPCMessagingListener() {
    stop();
}

nlohmann::json IPCMessagingListener::answer(zmq::message_t& secret, zmq::message_t* body) {
    bool authorised = body != nullptr && secret.size() == secret_.size() && !secret_.empty() &&
                      CRYPTO_memcmp(secret.data(), secret_.data(), secret_.size()) == 0;
    if (!authorised) {
        logger_->warn("IPC listener {} refused a request without the installation secret from {}",
                      address_, peer_of(secret));
        return {{"error", "unauthorized"}};
    }
    try {
        // Text that is not JSON reaches the handler as a discarded value, so that each
        // listener answers it in its own way.
        nlohmann::json request = nlohmann::json::parse(body->to_string_view(), nullptr, false);
        nlohmann::json reply = handler_(request);
        return reply.is_null() ? nlohmann::json::object() : reply;
    } catch (const std::exception&) {
        utils::LogException("IPC listener " + address_, logger_);
    }
    return nlohmann::json::object();
}

bool IPCMessagingListener::serve_one(std::chrono::milliseconds wait) {
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
    try {
        zmq::poll(items, 1, wait);
    } catch (const zmq::error_t& e) {
        if (e.num() == EINTR) return false;  // a signal: let the caller look at its stop flag
        throw;
    }
    if ((items[0].revents & ZMQ_POLLIN) == 0) return false;

    std::vector<zmq::message_t> frames;
    do {
        zmq::message_t frame;
        if (!socket_.recv(frame, zmq::recv_flags::dontwait)) break;
        frames.push_back(std::move(frame));
    } while (socket_.get(zmq::sockopt::rcvmore));
    if (frames.empty()) return false;

    nlohmann::json reply =
        frames.size() == 2 ? answer(frames[0], &frames[1]) : answer(frames[0], nullptr);
    std::string text = reply.dump();
    socket_.send(zmq::buffer(text), zmq::send_flags::none);
    return true;
}

void IPCMessagingListener::serve() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] {
        while (running_) {
            try {
                serve_one(std::chrono::milliseconds(100));
            } catch (const std::exception&) {
                utils::LogException("IPC listener " + address_, logger_);
            }
        }
    });
}

void IPCMessagingListener::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

}  // namespace kestrane::messaging
