#include "messaging/deferred_listener.hpp"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "messaging/ipc_listener.hpp"
#include "messaging/zmq_context.hpp"
#include "utils/logging.hpp"

namespace kestrane::messaging {

// Replies made on any thread, waiting for the listener's thread to send them: a ZeroMQ socket
// belongs to one thread.
struct DeferredListener::Outbox {
    std::mutex mutex;
    std::deque<std::pair<std::string, std::string>> replies;  // (routing id, JSON text)
    bool open = true;
};

struct DeferredListener::Reply::State {
    std::function<void(const nlohmann::json&)> fn;
    std::atomic<bool> sent{false};
    ~State() {
        // Whoever held the reply let go of it without answering.
        if (!sent) send(nlohmann::json::object());
    }
    void send(const nlohmann::json& reply) {
        if (sent.exchange(true)) return;
        try {
            fn(reply);
        } catch (const std::exception&) {
            utils::LogException("IPC listener reply");
        }
    }
};

DeferredListener::Reply::Reply(std::function<void(const nlohmann::json&)> send)
    : state_(std::make_shared<State>()) {
    state_->fn = std::move(send);
}

void DeferredListener::Reply::operator()(nlohmann::json reply) const {
    state_->send(reply.is_null() ? nlohmann::json::object() : reply);
}

DeferredListener::DeferredListener(std::string secret, Handler handler,
                                   std::shared_ptr<spdlog::logger> logger)
    : secret_(std::move(secret)),
      handler_(std::move(handler)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      socket_(process_context(), zmq::socket_type::router),
      outbox_(std::make_shared<Outbox>()) {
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
    if (address_.empty()) throw std::runtime_error("no free listener port of 10000 or above");
}

DeferredListener::~DeferredListener() {
    stop();
    std::lock_guard<std::mutex> lock(outbox_->mutex);
    outbox_->open = false;
    outbox_->replies.clear();
}

void DeferredListener::serve_pass() {
    zmq::pollitem_t items[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
    try {
        zmq::poll(items, 1, std::chrono::milliseconds(5));
    } catch (const zmq::error_t& e) {
        if (e.num() != EINTR) throw;
    }
    while (items[0].revents & ZMQ_POLLIN) {
        // A request socket's message arrives as: routing id, empty delimiter, secret, JSON.
        std::vector<zmq::message_t> frames;
        do {
            zmq::message_t frame;
            if (!socket_.recv(frame, zmq::recv_flags::dontwait)) break;
            frames.push_back(std::move(frame));
        } while (socket_.get(zmq::sockopt::rcvmore));
        if (frames.empty()) break;
        Reply reply([outbox = outbox_, id = frames[0].to_string()](const nlohmann::json& r) {
            std::lock_guard<std::mutex> lock(outbox->mutex);
            if (outbox->open) outbox->replies.emplace_back(id, r.dump());
        });
        const bool authorised =
            frames.size() == 4 && frames[1].size() == 0 && frames[2].size() == secret_.size() &&
            !secret_.empty() &&
            CRYPTO_memcmp(frames[2].data(), secret_.data(), secret_.size()) == 0;
        if (!authorised) {
            logger_->warn("IPC listener {} refused a request without the installation secret",
                          address_);
            reply({{"error", "unauthorized"}});
        } else {
            try {
                handler_(nlohmann::json::parse(frames[3].to_string_view(), nullptr, false), reply);
            } catch (const std::exception&) {
                utils::LogException("IPC listener " + address_, logger_);
                reply(nlohmann::json::object());
            }
        }
        zmq::pollitem_t again[] = {{socket_.handle(), 0, ZMQ_POLLIN, 0}};
        zmq::poll(again, 1, std::chrono::milliseconds(0));
        items[0].revents = again[0].revents;
    }
    std::deque<std::pair<std::string, std::string>> out;
    {
        std::lock_guard<std::mutex> lock(outbox_->mutex);
        out.swap(outbox_->replies);
    }
    for (auto& [id, text] : out) {
        try {
            socket_.send(zmq::buffer(id), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            socket_.send(zmq::const_buffer(), zmq::send_flags::sndmore | zmq::send_flags::dontwait);
            socket_.send(zmq::buffer(text), zmq::send_flags::dontwait);
        } catch (const zmq::error_t& e) {
            if (e.num() != EHOSTUNREACH && e.num() != EAGAIN) throw;  // the client is gone
        }
    }
}

void DeferredListener::serve() {
    if (running_.exchange(true)) return;
    thread_ = std::thread([this] {
        while (running_) {
            try {
                serve_pass();
            } catch (const std::exception&) {
                utils::LogException("IPC listener " + address_, logger_);
            }
        }
    });
}

void DeferredListener::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

}  // namespace kestrane::messaging
