// Queued outbound requests against a one-shot local HTTP peer and a closed port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "utils/external_request.hpp"

namespace u = kestrane::utils;

namespace {

// Accepts one connection on 127.0.0.1, keeps what was sent and answers with `reply`.
class OneShotPeer {
  public:
    explicit OneShotPeer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 1);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            // Headers and the small body arrive together or shortly after each other.
            for (int i = 0; i < 20 && received_.find("\r\n\r\n") == std::string::npos; ++i) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                received_.append(buf, static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) received_.append(buf, static_cast<std::size_t>(n));
            ::send(c, reply_.data(), reply_.size(), 0);
            ::close(c);
        });
    }
    ~OneShotPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        if (thread_.joinable()) thread_.join();
    }
    int port() const { return port_; }
    std::string received() {
        if (thread_.joinable()) thread_.join();
        return received_;
    }

  private:
    std::string reply_, received_;
    int fd_ = -1, port_ = 0;
    std::thread thread_;
};

}  // namespace

TEST(ExternalRequest, EveryReplyReachesTheReplyCallbackAndFailuresTheOther) {
    OneShotPeer peer(
        "HTTP/1.1 404 Not Found\r\nContent-Length: 7\r\nConnection: close\r\n\r\nmissing");
    std::promise<u::ExternalReply> got;
    u::make_external_request(
        "http://127.0.0.1:" + std::to_string(peer.port()) + "/api/check", "get", {{"serial", "X1"}},
        [&](const u::ExternalReply& r) { got.set_value(r); },
        [&] {
            got.set_value({-1, ""});
        },
        std::map<std::string, std::string>{{"x-token", "t"}});
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    auto reply = f.get();
    EXPECT_EQ(reply.status, 404) << "a refusal is still a reply";
    EXPECT_EQ(reply.body, "missing");
    auto sent = peer.received();
    EXPECT_EQ(sent.rfind("GET /api/check HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("content-type: application/json"), std::string::npos) << sent;
    EXPECT_NE(sent.find("x-token: t"), std::string::npos) << sent;
    EXPECT_NE(sent.find("{\"serial\":\"X1\"}"), std::string::npos) << "the body also for GET";

    int closed_port;
    {
        OneShotPeer gone("");
        closed_port = gone.port();
    }
    std::promise<bool> failed;
    u::make_external_request(
        "http://127.0.0.1:" + std::to_string(closed_port) + "/", "POST", nullptr,
        [&](const u::ExternalReply&) { failed.set_value(false); }, [&] { failed.set_value(true); });
    auto g = failed.get_future();
    ASSERT_EQ(g.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(g.get());

    // A reply callback that throws counts as a failure.
    OneShotPeer again("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    std::promise<bool> thrown;
    u::make_external_request(
        "http://127.0.0.1:" + std::to_string(again.port()) + "/", "put", {},
        [](const u::ExternalReply&) { throw std::runtime_error("bad reply"); },
        [&] { thrown.set_value(true); });
    auto h = thrown.get_future();
    ASSERT_EQ(h.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(h.get());
}

TEST(ExternalRequest, TheBlockingFormSendsTheSameRequestAndRaisesWhatGotNoReply) {
    OneShotPeer peer("HTTP/1.1 503 Busy\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbusy");
    auto reply = u::send_external_request("http://127.0.0.1:" + std::to_string(peer.port()) + "/x",
                                          "post", {{"a", 1}}, 5000);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, "busy");
    auto sent = peer.received();
    EXPECT_EQ(sent.rfind("POST /x HTTP/1.1\r\n", 0), 0u) << sent;
    EXPECT_NE(sent.find("content-type: application/json"), std::string::npos) << sent;
    EXPECT_NE(sent.find("{\"a\":1}"), std::string::npos) << sent;

    int closed_port;
    {
        OneShotPeer gone("");
        closed_port = gone.port();
    }
    try {
        u::send_external_request("http://127.0.0.1:" + std::to_string(closed_port) + "/", "POST",
                                 nullptr, 5000);
        ADD_FAILURE() << "a refused connection gave a reply";
    } catch (const u::ExternalRequestError& e) {
        EXPECT_FALSE(e.timed_out()) << e.what();
    }
    // Other schemes than http and https are never followed.
    EXPECT_THROW(u::send_external_request("file:///etc/hostname", "GET", nullptr, 5000),
                 u::ExternalRequestError);
}
