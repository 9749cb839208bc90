/*
 * Accepts recorder connections on a TCP port and passes each socket on over a channel, and
 * separately takes sockets that other processes of the same user hand over through a Unix socket.
 * Each listener runs one thread that its constructor starts last and its destructor joins before
 * closing the listening socket. On the TCP side a connection must first win a place in the
 * admission counts, which cap connections per address and in total. A place taken with admit or
 * enter is held until leave is called for the same address, and the accept loop gives it back
 * itself only when passing the socket on fails.
 */
#include "importerlibs/dial_in_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "framework/net/descriptors.hpp"
#include "workers/socket_passing.hpp"

namespace kestrane::importerlibs {

// Gives "host:port", or an empty string when the peer is already gone or is neither IPv4 nor IPv6.
// IPv6 hosts get no brackets, so ::1 on port 5000 becomes "::1:5000" and only the last colon
// separates the port.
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

// Splits at the last colon, which keeps the colons of an IPv6 host in the host part: "::1:5000"
// gives "::1" and 5000. An empty host, an empty port or a port outside 0 to 65535 gives nothing.
std::optional<std::pair<std::string, int>> parse_peer_address(const std::string& text) {
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return std::nullopt;
    try {
        std::size_t used = 0;
        int port = std::stoi(text.substr(colon + 1), &used);
        // stoi stops at the first character that is no digit, so the length check is what rejects
        // "80x": two characters used, three present.
        if (used != text.size() - colon - 1 || port < 0 || port > 65535) return std::nullopt;
        return std::make_pair(text.substr(0, colon), port);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Races with evict for the same one-time change out of the silent state, and exactly one of them
// wins. True also on repeated calls after the first; false means the connection was evicted before
// it was heard, and stays so.
bool InboundAdmission::Silence::heard() {
    int expected = kSilent;
    return state_.compare_exchange_strong(expected, kHeard) || expected == kHeard;
}

// True for one call at most, and only while nothing has been heard; a connection once heard can no
// longer be evicted.
bool InboundAdmission::Silence::evict() {
    int expected = kSilent;
    return state_.compare_exchange_strong(expected, kEvicted);
}

// Takes a place for the address, or returns false and leaves the counts as they were. An address
// at its share can still get in by evicting one of its own silent connections, but a full total
// refuses at once and evicts nobody.
bool InboundAdmission::admit(const std::string& address) {
    std::lock_guard lock(mutex_);
    Address& a = addresses_[address];
    bool room = pending_ + others_.load() < total_;
    if (room && a.count >= per_address_) {
        room = false;
        // The oldest silent one makes room; those heard from, evicted or gone leave the list.
        for (auto it = a.silent.begin(); it != a.silent.end() && !room;) {
            // With a share of 3 and a list of heard, silent, silent, the first entry is dropped,
            // the second is evicted and dropped, and the third stays. The evicted connection
            // remains counted until leave is called for it, so the count stands at 4 for a while.
            auto s = it->lock();
            room = s && s->evict();
            it = a.silent.erase(it);
        }
    }
    if (!room) {
        // The lookup above creates an entry for an unknown address; removing it again keeps
        // refused addresses from piling up in the map.
        if (a.count == 0) addresses_.erase(address);
        return false;
    }
    ++a.count;
    ++pending_;
    return true;
}

// Counts a connection without testing either limit, so the counts may pass them; later admit calls
// then see the higher numbers.
void InboundAdmission::enter(const std::string& address) {
    std::lock_guard lock(mutex_);
    ++addresses_[address].count;
    ++pending_;
}

// Call it after admit or enter: for an address without an entry the returned object is in no list,
// so admit can never evict it. The list holds only a weak pointer, and the caller's copy keeps the
// object alive. New ones go to the back, which keeps the oldest first for eviction.
std::shared_ptr<InboundAdmission::Silence> InboundAdmission::enlist(const std::string& address) {
    auto s = std::make_shared<Silence>();
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(address);
    if (it != addresses_.end()) it->second.silent.push_back(s);
    return s;
}

// Must be called once for each place taken. An address without an entry changes nothing, not even
// the total; the last place of an address removes its entry together with the list of silent ones.
void InboundAdmission::leave(const std::string& address) {
    std::lock_guard lock(mutex_);
    auto it = addresses_.find(address);
    if (it == addresses_.end()) return;
    --pending_;
    if (--it->second.count <= 0) {
        addresses_.erase(it);
        return;
    }
    it->second.silent.remove_if([](const std::weak_ptr<Silence>& w) { return w.expired(); });
}

std::size_t InboundAdmission::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

// Binds an IPv4 address only, and throws std::system_error when any step up to listening fails.
// The destructor does not run after a throw, so each failing step closes the socket itself.
// Without an admission object no connection is refused for its count.
DialInListener::DialInListener(const std::string& address, int port, int channel,
                               utils::Logger logger, std::shared_ptr<InboundAdmission> admission)
    : channel_(channel),
      address_(address),
      logger_(logger ? std::move(logger) : spdlog::default_logger()),
      admission_(std::move(admission)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(listen_fd_);
        // inet_pton reports malformed text by returning 0 without setting errno, hence the fixed
        // EINVAL.
        throw std::system_error(EINVAL, std::generic_category(), "dial-in address " + address);
    }
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        // Saved first because close may overwrite errno.
        int err = errno;
        ::close(listen_fd_);
        throw std::system_error(err, std::generic_category(),
                                "dial-in port " + address + ":" + std::to_string(port));
    }
    // Port 0 lets the kernel choose a free port, so the real one is read back here, before the
    // thread that uses it in its messages starts.
    socklen_t len = sizeof(addr);
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    logger_->info("Listening for recorders dialling in at {}:{}", address, port_);
    thread_ = std::thread([this] { accept_loop(); });
}

DialInListener::~DialInListener() {
    running_ = false;
    // The loop looks at the flag at least after each 200 ms poll timeout, or after a pause it is
    // sleeping through. Closing before the join could let the descriptor number be reused while
    // the thread still polls it.
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
}

void DialInListener::accept_loop() {
    using Clock = std::chrono::steady_clock;
    framework::net::AcceptPause pause("the dial-in port " + address_ + ":" + std::to_string(port_),
                                      logger_);
    // Refusals are counted and logged once per interval: a flood must not flood the log.
    constexpr auto kRefusalLogInterval = std::chrono::seconds(10);
    std::uint64_t refused = 0;
    std::string last_refused;
    // Set one interval back so that the first refusal is logged on the next turn instead of after
    // ten seconds. As the poll times out every 200 ms, a count is reported even when no further
    // connection arrives.
    Clock::time_point refusals_logged = Clock::now() - kRefusalLogInterval;
    while (running_) {
        if (refused > 0 && Clock::now() - refusals_logged >= kRefusalLogInterval) {
            logger_->warn(
                "Refused {} dial-in connections over the share of their address or the total "
                "of connections not identified yet (the latest from {})",
                refused, last_refused);
            refused = 0;
            refusals_logged = Clock::now();
        }
        pollfd p{listen_fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, 200);
        if (ready <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            // Out of descriptors the connection stays queued and the poll wakes at once again.
            if (auto wait = pause.failed(error)) {
                std::this_thread::sleep_for(*wait);
                continue;
            }
            // These three are ordinary: an interrupted call, nothing left to accept, or a client
            // that gave up while still queued.
            if (error != EINTR && error != EAGAIN && error != ECONNABORTED) {
                logger_->warn("Accepting a dial-in recorder failed: {}",
                              std::system_category().message(error));
            }
            continue;
        }
        pause.succeeded();
        const std::string peer = peer_address_of(fd);
        const auto parsed = parse_peer_address(peer);
        // The port is left out so that all connections from one host share one count.
        const std::string host = parsed ? parsed->first : peer;
        if (admission_ && !admission_->admit(host)) {
            ::close(fd);
            ++refused;
            last_refused = peer;
            continue;
        }
        try {
            workers::send_socket(channel_, fd, peer);
            logger_->debug("Dial-in recorder {} handed to the importer", peer);
        } catch (const std::exception&) {
            utils::LogException("Handing over a dial-in recorder socket", logger_);
            // Undoes the admit above. After a successful hand-over the place stays taken, and this
            // loop does not release it.
            if (admission_) admission_->leave(host);
        }
        ::close(fd);
    }
}

namespace {

sockaddr_un unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The path needs room for its closing zero byte, which copy does not write but the zeroed
    // structure supplies. On Linux the field has 108 bytes, so 107 characters are the longest
    // path.
    if (text.size() >= sizeof(addr.sun_path))
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "hand-over socket " + text);
    text.copy(addr.sun_path, text.size());
    return addr;
}

// Makes the folder owner-only when it is new; an existing one must be so already.
void ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (std::filesystem::create_directories(folder, ec)) {
        ::chmod(folder.c_str(), 0700);
    } else if (ec) {
        throw std::system_error(ec, "hand-over folder " + folder.string());
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        throw std::system_error(errno, std::generic_category(),
                                "hand-over folder " + folder.string());
    // Checked for a new folder too, which also catches a chmod that failed. Mode 0700 passes,
    // while 0750 leaves 050 under the mask and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        throw std::system_error(EPERM, std::generic_category(),
                                "hand-over folder " + folder.string() +
                                    " must be a folder of this user that no one else may enter");
    }
}

}  // namespace

std::filesystem::path hand_over_socket_path(const std::filesystem::path& folder,
                                            std::int64_t importer_id) {
    return folder / ("importer-" + std::to_string(importer_id) + ".sock");
}

HandOverListener::HandOverListener(const std::filesystem::path& path, Take take,
                                   utils::Logger logger)
    : path_(path),
      take_(std::move(take)),
      logger_(logger ? std::move(logger) : spdlog::default_logger()) {
    ensure_private_folder(path_.parent_path());
    const sockaddr_un addr = unix_address(path_);
    struct stat st {};
    // A socket file left by an earlier run would make bind fail with EADDRINUSE. Anything other
    // than a socket is kept, and bind then fails on it; lstat keeps a symbolic link from being
    // taken for its target.
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
    listen_fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
    // The mode is set between bind and listen because nobody can connect until listen has run.
    if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
        int err = errno;
        ::close(listen_fd_);
        throw std::system_error(err, std::generic_category(), "hand-over socket " + path_.string());
    }
    logger_->info("Taking handed-over recorder sockets at {}", path_.string());
    thread_ = std::thread([this] { accept_loop(); });
}

HandOverListener::~HandOverListener() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::unlink(path_.c_str());
}

// Serves one connection at a time on this thread, so a sender that stays quiet delays the next by
// up to the two seconds take_from waits.
void HandOverListener::accept_loop() {
    framework::net::AcceptPause pause("the hand-over socket " + path_.string(), logger_);
    while (running_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        int connection = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            if (auto wait = pause.failed(errno)) std::this_thread::sleep_for(*wait);
            continue;
        }
        pause.succeeded();
        ucred peer{};
        socklen_t len = sizeof(peer);
        // The kernel supplies these credentials, so the sender cannot simply claim another user
        // id.
        if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 ||
            peer.uid != ::geteuid()) {
            logger_->warn("Refused a recorder socket handed over by process {} of user {}",
                          peer.pid, peer.uid);
        } else {
            take_from(connection);
        }
        ::close(connection);
    }
}

// Exceptions end here, since one leaving the thread function would terminate the process.
void HandOverListener::take_from(int connection) {
    try {
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) {
            logger_->warn("A recorder socket hand-over sent nothing");
            return;
        }
        auto got = workers::recv_socket(connection);
        if (!got) return;
        logger_->info(
            "Took a recorder socket from {} handed over by another importer",
            got->peer_address.empty() ? std::string("an unknown address") : got->peer_address);
        // The descriptor is not closed here; it passes to the callback together with the address.
        // The log line comes first because the address is moved away.
        take_(std::move(got->peer_address), got->descriptor);
    } catch (const std::exception&) {
        utils::LogException("Taking a handed-over recorder socket", logger_);
    }
}

// Returns a connected descriptor that the caller must close, or -1 after logging a warning. It
// does not throw for a path that is too long, and the logger must be set.
int connect_hand_over(const std::filesystem::path& path, const utils::Logger& logger) {
    sockaddr_un addr{};
    try {
        addr = unix_address(path);
    } catch (const std::exception& e) {
        logger->warn("{}", e.what());
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
        return fd;
    // Logged before the close below, which could change errno.
    logger->warn("No importer takes recorder sockets at {}: {}", path.string(),
                 std::system_category().message(errno));
    if (fd >= 0) ::close(fd);
    return -1;
}

}  // namespace kestrane::importerlibs
