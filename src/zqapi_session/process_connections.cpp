#include "zqapi_session/process_connections.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kestrane::zqapi {

namespace {

const char* StateName(int st) {
    static const char* names[] = {"",           "ESTABLISHED", "SYN_SENT",  "SYN_RECV",
                                  "FIN_WAIT1",  "FIN_WAIT2",   "TIME_WAIT", "CLOSE",
                                  "CLOSE_WAIT", "LAST_ACK",    "LISTEN",    "CLOSING"};
    return st > 0 && st < 12 ? names[st] : "UNKNOWN";
}

// "0100007F:1F90" (IPv4) or 32 hex digits and a port (IPv6): the kernel writes each 32-bit word
// of the address in host byte order.
bool ParseEndpoint(const std::string& text, std::string& address, int& port) {
    auto colon = text.find(':');
    if (colon == std::string::npos) return false;
    std::string hex = text.substr(0, colon);
    port = static_cast<int>(std::stoul(text.substr(colon + 1), nullptr, 16));
    if (hex.size() != 8 && hex.size() != 32) return false;
    uint32_t words[4] = {};
    for (size_t i = 0; i < hex.size() / 8; ++i)
        words[i] = static_cast<uint32_t>(std::stoul(hex.substr(i * 8, 8), nullptr, 16));
    char buf[INET6_ADDRSTRLEN] = {};
    if (hex.size() == 8) {
        in_addr a{};
        a.s_addr = words[0];
        inet_ntop(AF_INET, &a, buf, sizeof buf);
    } else {
        in6_addr a{};
        std::memcpy(&a, words, sizeof a);
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            in_addr v4{};
            std::memcpy(&v4, &a.s6_addr[12], 4);
            inet_ntop(AF_INET, &v4, buf, sizeof buf);
        } else {
            inet_ntop(AF_INET6, &a, buf, sizeof buf);
        }
    }
    address = buf;
    return true;
}

bool IsUnspecified(const std::string& address) {
    return address == "0.0.0.0" || address == "::";
}

}  // namespace

std::vector<ProcessConnection> own_process_connections() {
    // Socket inode -> the descriptors that refer to it.
    std::multimap<unsigned long, int> inodes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        char target[64] = {};
        ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        unsigned long inode = 0;
        if (std::sscanf(target, "socket:[%lu]", &inode) != 1) continue;
        try {
            inodes.emplace(inode, std::stoi(e.path().filename().string()));
        } catch (const std::exception&) {
        }
    }
    std::vector<ProcessConnection> out;
    if (inodes.empty()) return out;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode))
                continue;
            auto [first, last] = inodes.equal_range(inode);
            if (first == last) continue;
            ProcessConnection c;
            try {
                std::string raddr;
                int rport = 0;
                if (!ParseEndpoint(local, c.local_address, c.local_port) ||
                    !ParseEndpoint(remote, raddr, rport))
                    continue;
                if (!IsUnspecified(raddr)) c.remote_address = raddr;
                if (rport != 0) c.remote_port = rport;
                c.status = StateName(static_cast<int>(std::stoul(state, nullptr, 16)));
            } catch (const std::exception&) {
                continue;
            }
            for (auto it = first; it != last; ++it) {
                c.fd = it->second;
                out.push_back(c);
            }
        }
    }
    return out;
}

}  // namespace kestrane::zqapi
