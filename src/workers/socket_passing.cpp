#include "workers/socket_passing.hpp"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrane::workers {

namespace {

// Every message starts with this byte, so that an empty address still sends one byte of data
// (a stream socket carries no ancillary data on an empty message).
constexpr char kTag = 'S';

// One message of a hand-over: the data bytes and room for one descriptor.
struct HandOver {
    char data[1 + kMaxPeerAddressLength];
    iovec iov{data, sizeof(data)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};

    HandOver() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
    }
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;
};

}  // namespace

void send_socket(int channel, int descriptor, std::string_view peer_address) {
    if (peer_address.size() > kMaxPeerAddressLength) {
        throw std::invalid_argument("peer address too long for a socket hand-over");
    }
    HandOver h;
    h.data[0] = kTag;
    std::memcpy(h.data + 1, peer_address.data(), peer_address.size());
    h.iov.iov_len = 1 + peer_address.size();
    cmsghdr* cmsg = CMSG_FIRSTHDR(&h.msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(cmsg), &descriptor, sizeof(int));

    ssize_t sent;
    do {
        sent = ::sendmsg(channel, &h.msg, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) throw std::system_error(errno, std::generic_category(), "send_socket");
    if (static_cast<std::size_t>(sent) != h.iov.iov_len) {
        throw std::system_error(EIO, std::generic_category(), "send_socket: short message");
    }
}

std::optional<ReceivedSocket> recv_socket(int channel) {
    HandOver h;
    msghdr& msg = h.msg;
    const char* data = h.data;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &msg, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) throw std::system_error(errno, std::generic_category(), "recv_socket");
    if (got == 0) return std::nullopt;

    int descriptor = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS &&
            c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            std::memcpy(&descriptor, CMSG_DATA(c), sizeof(int));
        }
    }
    const bool cut = (msg.msg_flags & (MSG_CTRUNC | MSG_TRUNC)) != 0;
    if (descriptor < 0 || data[0] != kTag || cut) {
        if (descriptor >= 0) ::close(descriptor);
        throw std::runtime_error("recv_socket: message without a socket");
    }
    return ReceivedSocket{std::string(data + 1, static_cast<std::size_t>(got) - 1), descriptor};
}

}  // namespace kestrane::workers
