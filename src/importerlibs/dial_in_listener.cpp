#include "importerlibs/dial_in_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "workers/socket_passing.hpp"

namespace kestrane::importerlibs {

std::string peer_address_of(int descriptor) {
    sockaddr_storage addr{};
    socklen_t len = sizeof(addr);
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return {};
    char host[INET6_ADDRSTRLEN] = {};
    int port = 0;
    if (addr.ss_family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
        port = ntohs(in->sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
        port = ntohs(in6->sin6_port);
    } else {
        return {};
    }
    return std::string(host) + ":" + std::to_string(port);
}

std::optional<std::pair<std::string, int>> parse_peer_address(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    try {
        std::size_t used = 0;
        int port = std::stoi(text.substr(colon + 1), &used);
        if (used != text.size() - colon - 1 || port < 0 || port > 65535) return std::nullopt;
        return std::make_pair(text.substr(0, colon), port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

DialInListener::DialInListener(const std::string& address, int port, int channel,
                               utils::Logger logger)
    : channel_(channel), logger_(logger ? std::move(logger) : spdlog::default_logger()) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(listen_fd_);
        throw std::system_error(EINVAL, std::generic_category(), "dial-in address " + address);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        int err = errno;
        ::close(listen_fd_);
        throw std::system_error(err, std::generic_category(),
                                "dial-in port " + address + ":" + std::to_string(port));
    }
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    logger_->info("Listening for recorders dialling in at {}:{}", address, port_);
    thread_ = std::thread([this] { accept_loop(); });
}

DialInListener::~DialInListener() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

void DialInListener::accept_loop() {
    while (running_) {
        pollfd p{listen_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (ready <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
                logger_->warn("Accepting a dial-in recorder failed: {}",
                              std::system_category().message(errno));
            }
            continue;
        }
        const std::string peer = peer_address_of(fd);
        try {
            workers::send_socket(channel_, fd, peer);
            logger_->debug("Dial-in recorder {} handed to the importer", peer);
        } catch (const std::exception&) {
            utils::LogException("Handing over a dial-in recorder socket", logger_);
        }
        ::close(fd);
    }
}

}  // namespace kestrane::importerlibs
