// DialInListener: the TCP socket on which recorders connect to the system by themselves. A
// thread of its own accepts them and hands each accepted socket with its peer address over a
// local channel (send_socket) to the importer that attaches it, which takes them with
// recv_socket; the listener keeps no copy.
//
// Threads: the accept thread is the listener's; the constructor, port() and the destructor
// belong to the owner. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "utils/logging.hpp"

namespace kestrane::importerlibs {

// The dial-in connections whose recorder has not said who it is yet, counted per peer address
// and in total: the listener admits them, the importer lets each go once it is identified or
// closed. Whoever connects cannot hold more than its share, nor all of them more than the
// process's descriptors allow beside its other connections. At its share, an address's oldest
// silent connection (one whose peer has sent nothing yet) is evicted to make room, as the web
// server does: so a client that keeps reopening silent connections cannot keep another client
// of its address out. Thread-safe.
class InboundAdmission {
  public:
    // Whether a counted connection is still silent, was heard from, or was evicted. The
    // importer that holds the connection says when its peer spoke (heard) and closes one that
    // the admission evicted; the admission evicts only silent ones. Thread-safe.
    class Silence {
      public:
        // The peer has spoken: the connection is no longer evictable. False when it was
        // evicted before (then it must be closed all the same).
        bool heard();
        bool evicted() const { return state_.load() == kEvicted; }
        // Evicts a silent connection; false when it was heard from or evicted already.
        bool evict();

      private:
        static constexpr int kSilent = 0, kHeard = 1, kEvicted = 2;
        std::atomic<int> state_{kSilent};
    };

    // At most `per_address` such connections from one address and `total` in all, less the
    // other connections (set_other_connections).
    InboundAdmission(int per_address, std::size_t total)
        : per_address_(per_address), total_(total) {}

    // Counts a connection from `address` and returns true; false, counting nothing, when there
    // is no room in all, or the address holds its share and none of its enlisted connections
    // is silent. At its share the address's oldest silent connection is evicted instead: it
    // gives its count back when its holder closes it, a moment later.
    bool admit(const std::string& address);
    // Counts one whatever the limits (a socket that another importer admitted and handed on).
    void enter(const std::string& address);
    // The holder of a counted connection of `address` lists it, in the order they came: the
    // admission may evict it while it is silent. The connection stays listed while the result
    // lives.
    std::shared_ptr<Silence> enlist(const std::string& address);
    // Lets one counted connection of `address` go.
    void leave(const std::string& address);
    // The process's connections that are not counted here (identified recorders, outbound
    // ones): they take descriptors from the same total.
    void set_other_connections(std::size_t n) { others_ = n; }
    std::size_t pending() const;

  private:
    struct Address {
        int count = 0;
        std::list<std::weak_ptr<Silence>> silent;  // oldest first
    };
    const int per_address_;
    const std::size_t total_;
    std::atomic<std::size_t> others_{0};
    mutable std::mutex mutex_;
    std::map<std::string, Address> addresses_;
    std::size_t pending_ = 0;
};

class DialInListener {
  public:
    // Binds and listens on address:port (port 0: any free port) and starts accepting. The
    // channel is a connected AF_UNIX socket that the caller keeps open while the listener
    // lives. With `admission`, a connection that it does not admit is closed at once, unread;
    // one it admits is counted there until the receiver lets it go (a socket that could not be
    // handed on is let go here). Throws std::system_error when the port cannot be bound.
    DialInListener(const std::string& address, int port, int channel, utils::Logger logger,
                   std::shared_ptr<InboundAdmission> admission = nullptr);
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
    std::string address_;
    utils::Logger logger_;
    std::shared_ptr<InboundAdmission> admission_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// HandOverListener: the local socket at which an importer takes the recorder sockets that
// another importer of this machine hands to it (a dial-in recorder whose row this importer
// serves). Each sender connects, sends one socket with its peer address (send_socket) and
// closes. Only processes of the same user are taken: the folder is owner-only, the socket file
// too, and every sender's credentials are checked.
//
// Threads: the accept thread is the listener's and calls `take` for every socket; the
// constructor and the destructor belong to the owner. Not copyable.
class HandOverListener {
  public:
    using Take = std::function<void(std::string peer_address, int descriptor)>;
    // Creates the folder (mode 0700) when missing, refuses one that another user owns or that
    // others may enter, replaces a stale socket file at `path` and starts accepting. Throws
    // std::system_error when the socket cannot be made.
    HandOverListener(const std::filesystem::path& path, Take take, utils::Logger logger);
    HandOverListener(const HandOverListener&) = delete;
    HandOverListener& operator=(const HandOverListener&) = delete;
    // Stops accepting, joins the thread and removes the socket file.
    ~HandOverListener();

    const std::filesystem::path& path() const { return path_; }

  private:
    void accept_loop();
    void take_from(int connection);

    std::filesystem::path path_;
    Take take_;
    utils::Logger logger_;
    int listen_fd_ = -1;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// Where importer `importer_id` takes handed-over sockets, inside `folder`.
std::filesystem::path hand_over_socket_path(const std::filesystem::path& folder,
                                            std::int64_t importer_id);
// A channel connected to the hand-over socket at `path` (send one socket on it, then close
// it), or -1 when nothing listens there; the reason is logged at warning.
int connect_hand_over(const std::filesystem::path& path, const utils::Logger& logger);

// "host:port" of a connected socket's peer, or empty text.
std::string peer_address_of(int descriptor);
// ("host", port) of such a text; nothing for empty or malformed text.
std::optional<std::pair<std::string, int>> parse_peer_address(const std::string& text);

}  // namespace kestrane::importerlibs
