// A WS-Discovery responder on the loopback interface for tests: devices that answer Probes
// with ProbeMatches, and Hello, Bye or any text sent on demand to the client that probed last.
//
// The responder answers on a thread of its own from construction to destruction; every method
// may be called from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "discovery/ws_discovery.hpp"

namespace kn_test {

class WSDiscoveryResponder {
  public:
    struct Device {
        std::string endpoint;
        std::vector<std::string> types;
        std::vector<std::string> xaddrs;
        std::vector<std::string> scopes;
    };

    // Binds a free UDP port on 127.0.0.1 (throws std::system_error when it cannot).
    WSDiscoveryResponder();
    ~WSDiscoveryResponder();
    WSDiscoveryResponder(const WSDiscoveryResponder&) = delete;
    WSDiscoveryResponder& operator=(const WSDiscoveryResponder&) = delete;

    // The port a client sends its probes to (its group is "127.0.0.1").
    int port() const { return port_; }

    // Devices that answer probes naming one of their types (or any probe without types).
    void add_device(Device device);
    void remove_device(const std::string& endpoint);

    // Probes received so far.
    int probes() const { return probes_; }
    // Waits up to `ms` for at least `n` probes; returns whether they came.
    bool wait_for_probes(int n, int ms) const;

    // Sends to the address the last probe came from; returns false when none came yet.
    bool hello(const Device& device);
    bool bye(const std::string& endpoint);
    bool send_text(const std::string& text);

  private:
    void serve();
    bool send_to_client(const std::string& text);

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> running_{true};
    std::atomic<int> probes_{0};
    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::optional<std::pair<unsigned, unsigned short>> client_;  // address, port (network order)
    std::thread thread_;
};

}  // namespace kn_test
