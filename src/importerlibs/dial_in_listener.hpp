// DialInListener: the TCP socket on which recorders connect to the system by themselves. A
// thread of its own accepts them and hands each accepted socket with its peer address over a
// local channel (send_socket) to the importer that attaches it, which takes them with
// recv_socket; the listener keeps no copy.
//
// Threads: the accept thread is the listener's; the constructor, port() and the destructor
// belong to the owner. Not copyable.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "utils/logging.hpp"

namespace kestrane::importerlibs {

class DialInListener {
  public:
    // Binds and listens on address:port (port 0: any free port) and starts accepting. The
    // channel is a connected AF_UNIX socket that the caller keeps open while the listener
    // lives. Throws std::system_error when the port cannot be bound.
    DialInListener(const std::string& address, int port, int channel, utils::Logger logger);
    DialInListener(const DialInListener&) = delete;
    DialInListener& operator=(const DialInListener&) = delete;
    // Stops accepting, joins the thread and closes the listening socket.
    ~DialInListener();

    int port() const { return port_; }

  private:
    void accept_loop();

    int listen_fd_ = -1;
    int port_ = 0;
    int channel_;
    utils::Logger logger_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// "host:port" of a connected socket's peer, or empty text.
std::string peer_address_of(int descriptor);
// ("host", port) of such a text; nothing for empty or malformed text.
std::optional<std::pair<std::string, int>> parse_peer_address(const std::string& text);

}  // namespace kestrane::importerlibs
