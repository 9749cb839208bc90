/*
 * Binds a UDP socket on the loopback interface and runs one thread that parses incoming datagrams
 * and answers a Probe with one ProbeMatch per matching device. That thread and the callers share
 * the device list and the last prober's address under one mutex, and the run flag and probe count
 * as atomics. Answers and on-demand messages leave through the same send path, which works only
 * after a Probe has set the address.
 */
#include "ws_discovery_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace kn_test {

namespace kd = kestrane::discovery;

WSDiscoveryResponder::WSDiscoveryResponder() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "responder socket");
    sockaddr_in a{};
    // sin_port stays zero, so the kernel picks a free port, which getsockname reads back below.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        throw std::system_error(errno, std::generic_category(), "responder bind");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() uses fd_ as soon as it runs.
    thread_ = std::thread([this] { serve(); });
}

WSDiscoveryResponder::~WSDiscoveryResponder() {
    // The loop sees the flag after at most about one 20 ms poll; joining before the close keeps
    // the thread from using a closed descriptor.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
}

void WSDiscoveryResponder::add_device(Device device) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(std::move(device));
}

void WSDiscoveryResponder::remove_device(const std::string& endpoint) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(devices_, [&](const Device& d) { return d.endpoint == endpoint; });
}

bool WSDiscoveryResponder::wait_for_probes(int n, int ms) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (probes_ < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool WSDiscoveryResponder::send_to_client(const std::string& text) {
    std::optional<std::pair<unsigned, unsigned short>> client;
    {
        // The lock covers only the copy. serve() also gets here, after releasing the mutex; it is
        // not recursive, so calling this with it held would deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        client = client_;
    }
    if (!client) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = client->first;
    to.sin_port = client->second;
    return ::sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(text.size());
}

bool WSDiscoveryResponder::hello(const Device& d) {
    // The empty message_id makes write_ws_discovery create one, and the empty relates_to leaves
    // RelatesTo out.
    kd::WSDiscoveryMessage m{
        kd::WSDiscoveryMessage::Kind::Hello, "", "", d.endpoint, d.types, d.xaddrs, d.scopes};
    return send_to_client(kd::write_ws_discovery(m));
}

bool WSDiscoveryResponder::bye(const std::string& endpoint) {
    kd::WSDiscoveryMessage m;
    m.kind = kd::WSDiscoveryMessage::Kind::Bye;
    m.endpoint = endpoint;
    return send_to_client(kd::write_ws_discovery(m));
}

bool WSDiscoveryResponder::send_text(const std::string& text) {
    return send_to_client(text);
}

void WSDiscoveryResponder::serve() {
    // Larger than the biggest UDP payload over IPv4, so a datagram is neither cut nor over the
    // limit given to the parser.
    std::string buffer(65536, '\0');
    while (running_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        std::vector<kd::WSDiscoveryMessage> messages;
        try {
            messages = kd::parse_ws_discovery(std::string_view(buffer.data(), n), buffer.size());
        } catch (const kd::RefusedMessage&) {
            continue;
        }
        for (const auto& m : messages) {
            if (m.kind != kd::WSDiscoveryMessage::Kind::Probe) continue;
            std::vector<Device> answering;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Stored even when no device matches, so hello() and bye() can reach a client that
                // got no answer.
                client_ = std::make_pair(from.sin_addr.s_addr, from.sin_port);
                for (const Device& d : devices_) {
                    const bool match =
                        m.types.empty() ||
                        std::any_of(d.types.begin(), d.types.end(), [&](const std::string& t) {
                            return std::find(m.types.begin(), m.types.end(), t) != m.types.end();
                        });
                    if (match) answering.push_back(d);
                }
            }
            // Counted after client_ is set, so a caller back from wait_for_probes can send at
            // once; the answers themselves may not have gone out yet.
            ++probes_;
            for (const Device& d : answering) {
                kd::WSDiscoveryMessage match{kd::WSDiscoveryMessage::Kind::ProbeMatch,
                                             "",
                                             m.message_id,
                                             d.endpoint,
                                             d.types,
                                             d.xaddrs,
                                             d.scopes};
                send_to_client(kd::write_ws_discovery(match));
            }
        }
    }
}

}  // namespace kn_test
