// A loopback TCP port for a program a test starts and tells where to listen.
//
// The port is drawn below the kernel's range of ephemeral ports: a port the kernel handed out
// and took back may go to the next outgoing connection of any test running at the same time
// (database clients make many), and the program's bind would then fail. Below that range only
// listeners that name their port take one, so a free one stays free until the program binds it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace kn_test {

inline int lowest_ephemeral_port() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    return low;
}

inline bool loopback_port_is_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return free;
}

// A port that was free when asked, or -1 when none of many tries found one.
inline int free_loopback_port() {
    const int high = lowest_ephemeral_port() - 1;
    const int low = high > 12000 ? 10000 : 1024;
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> any(low, high);
    for (int i = 0; i < 200; ++i) {
        const int port = any(pick);
        if (loopback_port_is_free(port)) return port;
    }
    return -1;
}

}  // namespace kn_test
