// The open TCP connections of the own process, read from the kernel's tables (/proc/self/fd and
// /proc/self/net/tcp, tcp6): what a socket handed over by another process cannot tell about its
// peer. Stateless and safe from any thread (each call reads the tables afresh).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kestrane::zqapi {

struct ProcessConnection {
    int fd = -1;         // a descriptor of this process that refers to the socket
    std::string status;  // "ESTABLISHED", "LISTEN", ... as the kernel names TCP states
    std::string local_address;
    int local_port = 0;
    std::optional<std::string> remote_address;  // empty while the socket has no peer
    std::optional<int> remote_port;
};

// Every TCP socket (IPv4 and IPv6) that a descriptor of this process refers to. IPv4 peers of an
// IPv6 socket are written in their IPv4 form. Empty when the tables cannot be read.
std::vector<ProcessConnection> own_process_connections();

}  // namespace kestrane::zqapi
