// Handing an accepted TCP socket to a child process over a local socket pair: the child talks
// to the client on the handed socket after the parent has closed its own copy.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include "workers/socket_passing.hpp"

namespace kw = kestrane::workers;

namespace {

struct Fd {
    int fd = -1;
    explicit Fd(int f = -1) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// A connected pair of TCP sockets on the loopback: (client, accepted).
std::pair<int, int> tcp_pair() {
    Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener.fd, 1) != 0)
        throw std::runtime_error("listen");
    socklen_t len = sizeof(addr);
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
        throw std::runtime_error("connect");
    int accepted = ::accept(listener.fd, nullptr, nullptr);
    return {client, accepted};
}

std::string read_some(int fd) {
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof(buf));
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

class SocketPassing : public ::testing::TestWithParam<int> {};

TEST_P(SocketPassing, AChildProcessServesTheHandedSocket) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, GetParam(), 0, channel), 0);
    Fd parent_end(channel[0]);
    auto [client_fd, accepted_fd] = tcp_pair();
    Fd client(client_fd);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(channel[0]);
        ::close(client_fd);
        ::close(accepted_fd);
        int code = 1;
        try {
            auto got = kw::recv_socket(channel[1]);
            if (got && got->peer_address == "10.1.2.3:4567") {
                std::string hello = "hello " + read_some(got->descriptor);
                if (::write(got->descriptor, hello.data(), hello.size()) ==
                    static_cast<ssize_t>(hello.size()))
                    code = 0;
                ::close(got->descriptor);
            }
            // The sender closing its end ends the stream: nothing more to take.
            if (kw::recv_socket(channel[1])) code = 2;
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    ::close(channel[1]);
    kw::send_socket(parent_end.fd, accepted_fd, "10.1.2.3:4567");
    ::close(accepted_fd);  // only the child holds the accepted socket now
    ::close(parent_end.fd);
    parent_end.fd = -1;

    ASSERT_EQ(::write(client.fd, "recorder", 8), 8);
    EXPECT_EQ(read_some(client.fd), "hello recorder");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child closed the last copy: the client sees the end of the stream.
    EXPECT_EQ(read_some(client.fd), "");
}

TEST_P(SocketPassing, FaultsAreReportedAndAPlainMessageIsNoSocket) {
    int channel[2];
    ASSERT_EQ(::socketpair(AF_UNIX, GetParam(), 0, channel), 0);
    Fd a(channel[0]), b(channel[1]);
    // A bad descriptor and an address that does not fit are refused by the sender.
    EXPECT_THROW(kw::send_socket(a.fd, 9999), std::system_error);
    EXPECT_THROW(kw::send_socket(a.fd, 0, std::string(300, 'x')), std::invalid_argument);
    // Bytes without a descriptor are not taken for a socket.
    ASSERT_EQ(::send(a.fd, "S", 1, 0), 1);
    EXPECT_THROW(kw::recv_socket(b.fd), std::runtime_error);
    // Without an address the receiver gets empty text.
    Fd dup(::dup(0));
    kw::send_socket(a.fd, dup.fd);
    auto got = kw::recv_socket(b.fd);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->peer_address, "");
    EXPECT_GE(got->descriptor, 0);
    EXPECT_NE(got->descriptor, dup.fd);
    ::close(got->descriptor);
    // A channel whose peer went away refuses to send.
    ::close(b.fd);
    b.fd = -1;
    EXPECT_THROW(kw::send_socket(a.fd, dup.fd), std::system_error);
}

INSTANTIATE_TEST_SUITE_P(Channels, SocketPassing, ::testing::Values(SOCK_STREAM, SOCK_SEQPACKET),
                         [](const auto& info) {
                             return info.param == SOCK_STREAM ? "Stream" : "Packet";
                         });

}  // namespace
