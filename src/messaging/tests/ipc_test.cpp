// Request/reply exchanges between a client and a listener of this process: replies, refusal
// without the installation secret, the empty reply of a silent or missing listener.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zmq.hpp>

#include "messaging/ipc_client.hpp"
#include "messaging/ipc_listener.hpp"
#include "messaging/zmq_context.hpp"

namespace km = kestrane::messaging;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct CapturedLog {
    std::shared_ptr<std::ostringstream> out = std::make_shared<std::ostringstream>();
    std::shared_ptr<spdlog::logger> logger = [this] {
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
        sink->set_pattern("%l|%v");
        return std::make_shared<spdlog::logger>("ipc-test", sink);
    }();
    std::string text() const { return out->str(); }
};

const std::string kSecret = "0123456789abcdef0123456789abcdef";

TEST(IpcMessaging, ListenerAnswersEachRequestThroughItsHandler) {
    std::atomic<int> calls{0};
    km::IPCMessagingListener listener(kSecret, [&](const json& req) {
        ++calls;
        if (req.value("type", "") == "boom") throw std::runtime_error("handler failed");
        if (req.value("type", "") == "none") return json();
        return json{{"id", req.value("id", "")}, {"echo", req}};
    });
    EXPECT_GE(listener.port(), km::kMinListenerPort);
    EXPECT_EQ(listener.address(), "tcp://127.0.0.1:" + std::to_string(listener.port()));
    listener.serve();

    const std::vector<json> requests = {
        json::object(),
        {{"id", "a1"}, {"type", "server_action"}, {"server_id", 7}},
        {{"id", "\xc3\xa4\xe2\x82\xac"}, {"list", {1, 2, 3}}, {"nested", {{"k", nullptr}}}},
    };
    for (const json& req : requests) {
        json reply = km::IPCMessagingClient(listener.address(), req, kSecret).run();
        EXPECT_EQ(reply["echo"], req);
        EXPECT_EQ(reply["id"], req.value("id", ""));
    }
    // A failing handler or one without an answer still gives the client an (empty) answer.
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "boom"}}, kSecret).run(),
              json::object());
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "none"}}, kSecret).run(),
              json::object());
    EXPECT_EQ(calls, 5);
    // The listener keeps serving after those.
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"id", "z"}}, kSecret).run()["id"], "z");
}

TEST(IpcMessaging, RequestsWithoutTheInstallationSecretAreRefusedAndLogged) {
    CapturedLog log;
    std::atomic<int> calls{0};
    km::IPCMessagingListener listener(
        kSecret,
        [&](const json&) {
            ++calls;
            return json{{"done", true}};
        },
        log.logger);
    listener.serve();
    const json refused = {{"error", "unauthorized"}};

    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "x"}}, "wrong").run(), refused);
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "x"}}, "").run(), refused);
    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "x"}}, kSecret + "0").run(),
              refused);

    // A peer that sends the bare JSON object, as an unaware local program would.
    for (const std::vector<std::string>& frames : std::vector<std::vector<std::string>>{
             {R"({"type":"server_action"})"}, {kSecret, "{}", "extra"}}) {
        zmq::socket_t req(km::process_context(), zmq::socket_type::req);
        req.set(zmq::sockopt::linger, 0);
        req.set(zmq::sockopt::rcvtimeo, 2000);
        req.connect(listener.address());
        for (size_t i = 0; i < frames.size(); ++i) {
            req.send(zmq::buffer(frames[i]),
                     i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        zmq::message_t reply;
        ASSERT_TRUE(req.recv(reply));
        EXPECT_EQ(json::parse(reply.to_string_view()), refused);
    }
    EXPECT_EQ(calls, 0);
    std::string text = log.text();
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find("refused a request without the installation secret",
                                          pos)) != std::string::npos;
         ++pos) {
        ++lines;
    }
    EXPECT_EQ(lines, 5u);
    EXPECT_EQ(text.find(kSecret), std::string::npos);
    // Each refusal names the peer it came from.
    size_t with_peer = 0;
    for (size_t pos = 0;
         (pos = text.find("installation secret from 127.0.0.1", pos)) != std::string::npos; ++pos)
        ++with_peer;
    EXPECT_EQ(with_peer, 5u) << text;

    EXPECT_EQ(km::IPCMessagingClient(listener.address(), {{"type", "x"}}, kSecret).run(),
              (json{{"done", true}}));
    EXPECT_EQ(calls, 1);
}

// A TCP peer that accepts and never answers; it reports when the client closed the connection.
class SilentPeer {
  public:
    SilentPeer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPeer() {
        if (conn_ >= 0) ::close(conn_);
        ::close(fd_);
    }
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
    bool accept(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return false;
        conn_ = ::accept(fd_, nullptr, nullptr);
        return conn_ >= 0;
    }
    // True when the peer's side of the connection has been closed within the time.
    bool closed_within(int timeout_ms) {
        auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
        char buf[512];
        while (Clock::now() < end) {
            pollfd p{conn_, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                ssize_t n = ::recv(conn_, buf, sizeof buf, 0);
                if (n <= 0) return true;  // end of stream or reset
            }
        }
        return false;
    }

  private:
    int fd_ = -1;
    int conn_ = -1;
    int port_ = 0;
};

TEST(IpcMessaging, SilentListenerGivesAnEmptyReplyAfterTheWaitAndTheSocketIsClosed) {
    SilentPeer peer;
    std::atomic<bool> accepted{false};
    std::thread acceptor([&] { accepted = peer.accept(3000); });
    auto start = Clock::now();
    json reply = km::IPCMessagingClient(peer.address(), {{"type", "ping"}}, kSecret).run(400);
    auto waited = Clock::now() - start;
    acceptor.join();
    EXPECT_EQ(reply, json::object());
    EXPECT_GE(waited, std::chrono::milliseconds(400));
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(peer.closed_within(2000));

    // With the default wait the client gives up after about a second.
    SilentPeer peer2;
    std::thread acceptor2([&] { peer2.accept(3000); });
    start = Clock::now();
    EXPECT_EQ(km::IPCMessagingClient(peer2.address(), {{"type", "ping"}}, kSecret).run(),
              json::object());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(km::kDefaultWaitMs));
    acceptor2.join();
}

TEST(IpcMessaging, MissingOrBadAddressGivesAnEmptyReplyAndALogLine) {
    struct Case {
        std::optional<std::string> address;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {std::nullopt,
         "info|IPC messaging client could not find listener address `None` to bind to.\n"
         "info|IPC messaging client has no socket to bind to. Listener address: None\n"},
        {std::string(""),
         "info|IPC messaging client could not find listener address `` to bind to.\n"
         "info|IPC messaging client has no socket to bind to. Listener address: \n"},
        {std::string("not-an-endpoint"), "error|IPCMessagingClient\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address.value_or("<none>"));
        CapturedLog log;
        EXPECT_EQ(km::IPCMessagingClient(c.address, {{"a", 1}}, kSecret, log.logger).run(100),
                  json::object());
        EXPECT_EQ(log.text().substr(0, c.logged.size()), c.logged);
    }
}

TEST(IpcMessaging, ManyListenersEachGetTheirOwnPortAboveTheFloor) {
    std::vector<std::unique_ptr<km::IPCMessagingListener>> listeners;
    std::set<int> ports;
    for (int i = 0; i < 20; ++i) {
        listeners.push_back(std::make_unique<km::IPCMessagingListener>(kSecret, [i](const json&) {
            return json{{"n", i}};
        }));
        EXPECT_GE(listeners.back()->port(), km::kMinListenerPort);
        ports.insert(listeners.back()->port());
    }
    EXPECT_EQ(ports.size(), listeners.size());
    // Served from the caller's own loop.
    std::thread client([&] {
        EXPECT_EQ(km::IPCMessagingClient(listeners[3]->address(), {}, kSecret).run(2000)["n"], 3);
    });
    bool served = false;
    for (int i = 0; i < 40 && !served; ++i)
        served = listeners[3]->serve_one(std::chrono::milliseconds(50));
    client.join();
    EXPECT_TRUE(served);
}

}  // namespace
