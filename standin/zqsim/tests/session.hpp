#pragma once
// The system's side of a simulated recorder in tests: a listening socket for recorders that
// connect in, and one binding session with the callbacks it has seen.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "zqapi.hpp"

namespace kestrane::zqsim::testing {

namespace zb = kestrane::zqapi_binding;

struct Seen {
    int32_t kind = 0;
    std::optional<kestrane::zqapi::Mapping>
        fields;  // the payload record's members, read in the callback
    size_t size = 0;
    int64_t value = 0;  // the callback's value
    const kestrane::zqapi::Value* Field(std::string_view name) const {
        return fields ? kestrane::zqapi::FindEntry(*fields, name) : nullptr;
    }
};

class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("listen failed");
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    uint16_t Port() const { return port_; }
    int Accept(int timeoutMs) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// One recorder session as the system holds it: the handle and the callbacks it has seen.
struct Session {
    zb::ZqApi api;
    std::vector<int32_t> kinds;
    std::vector<Seen> seen;
    Session() {
        api.SetCallback([this](zb::ZQAPI_ParamType kind, const zb::CallbackValue& value,
                               const zb::CallbackPayload& payload, size_t size) {
            kinds.push_back(static_cast<int32_t>(kind));
            Seen s{static_cast<int32_t>(kind), std::nullopt, size, value.AsInt()};
            if (auto* r = std::get_if<kestrane::zqapi::Record>(&payload)) s.fields = r->Dict();
            seen.push_back(std::move(s));
        });
    }
    size_t Count(int32_t kind) const {
        return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
    }
    bool Saw(int32_t kind) const {
        return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
    }
    // The values of the callbacks of that kind, in the order they came.
    std::vector<int64_t> Values(int32_t kind) const {
        std::vector<int64_t> out;
        for (const auto& s : seen)
            if (s.kind == kind) out.push_back(s.value);
        return out;
    }
    // Reads the socket until `done` holds; false on time-out. A failed Recv is rethrown.
    template <class P>
    bool PumpUntil(P done, int timeoutMs = 5000) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{api.GetSocket(), POLLIN, 0};
            ::poll(&p, 1, 50);
            api.Recv();
        }
        return true;
    }
};

}  // namespace kestrane::zqsim::testing
