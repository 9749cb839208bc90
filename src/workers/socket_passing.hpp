// Hand-over of an accepted network socket to another process of the system: the descriptor
// travels as ancillary data (SCM_RIGHTS) over a local stream or packet socket, optionally with
// the peer's address text beside it. The receiver owns a new descriptor of the same socket; the
// sender may close its own copy once send_socket has returned.
//
// The functions are safe from any thread; two threads must not send or receive on the same
// channel at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrane::workers {

// A socket taken from a channel: the peer address as the sender gave it (empty when it gave
// none) and the new descriptor, which the receiver must close.
struct ReceivedSocket {
    std::string peer_address;
    int descriptor = -1;
};

// The longest peer address text a hand-over carries.
inline constexpr std::size_t kMaxPeerAddressLength = 255;

// Sends `descriptor` (and `peer_address`, at most kMaxPeerAddressLength bytes) as one message
// over `channel`, a connected AF_UNIX socket. Throws std::system_error when the channel refuses
// it (a bad descriptor, a closed peer) and std::invalid_argument for a longer address.
void send_socket(int channel, int descriptor, std::string_view peer_address = {});

// Waits for one message on `channel` and returns the socket it carried. Nothing when the
// channel was closed by its peer. Throws std::system_error on a failed read and
// std::runtime_error for a message without a descriptor.
std::optional<ReceivedSocket> recv_socket(int channel);

}  // namespace kestrane::workers
