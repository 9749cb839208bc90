// The asynchronous server under clients that send slowly, not at all, read nothing, or hold many
// kept-alive connections: ordinary requests keep being answered, and the slow ones are closed at
// their deadlines or bounds. All on loopback, bounded in count and time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "framework/http/server.hpp"
#include "framework/http/tls.hpp"
#include "test_support.hpp"

namespace kestrane::framework::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// A connected socket from `source` (any 127.x.y.z) to the server; -1 when it fails.
int connect_to(std::uint16_t port, const char* source = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the server has closed the connection (end of stream or reset), waiting up to `wait`.
bool closed_by_server(int fd, std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void raise_file_limit() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

ServerHandler hello() {
    ServerHandler h;
    h.handle = [](RawRequest& r) { return Response::text("hello " + r.method); };
    return h;
}

class SlowClients : public ::testing::Test {
  protected:
    void SetUp() override { raise_file_limit(); }
    void start(ServerOptions so) {
        so.address = "127.0.0.1";
        server_ = std::make_unique<HttpServer>(hello(), so);
        server_->start();
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
        if (server_) server_->stop();
    }
    // An ordinary request on a new connection, with the time it took.
    std::pair<int, std::chrono::milliseconds> ordinary_request() {
        auto t0 = std::chrono::steady_clock::now();
        Client c("127.0.0.1", server_->port());
        int status = 0;
        try {
            status = c.get("/").status;
        } catch (const std::exception&) {
        }
        return {status, std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - t0)};
    }
    int open(const char* source = "127.0.0.1") {
        int fd = connect_to(server_->port(), source);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }

    std::unique_ptr<HttpServer> server_;
    std::vector<int> fds_;
};

TEST_F(SlowClients, TricklingAndSilentConnectionsNeitherStallOthersNorStay) {
    ServerOptions so;
    so.header_timeout = 2s;
    so.idle_timeout = 3s;
    so.max_connections_per_address = 5000;
    start(so);

    std::vector<int> trickling, silent;
    for (int i = 0; i < 1000; ++i) trickling.push_back(open());
    for (int i = 0; i < 200; ++i) silent.push_back(open());
    ASSERT_EQ(std::count(trickling.begin(), trickling.end(), -1), 0);
    ASSERT_EQ(std::count(silent.begin(), silent.end(), -1), 0);

    // One byte of a request head that never ends, to every trickling connection every 400 ms.
    const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(64, 'a');
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::thread trickle([&] {
        for (std::size_t k = 0; !done && k < head.size(); ++k) {
            for (int fd : trickling) ::send(fd, &head[k], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            std::this_thread::sleep_for(400ms);
        }
    });

    // Meanwhile ordinary requests are answered, each well within a generous bound.
    int answered = 0;
    bool all_held = false;
    while (std::chrono::steady_clock::now() - t0 < 1500ms) {
        auto [status, took] = ordinary_request();
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 2000ms) << "an ordinary request waited behind the slow clients";
        answered += status == 200;
        all_held = all_held || server_->connections() >= 1200;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(answered, 3);
    EXPECT_TRUE(all_held) << "the slow connections were not held open: " << server_->connections();

    // Past their deadlines (head 2 s after its first byte, silence 3 s) every one is closed,
    // although the trickle goes on.
    auto closed = [&](const std::vector<int>& fds, std::chrono::steady_clock::time_point until) {
        std::size_t n = 0;
        for (int fd : fds) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            n += closed_by_server(fd, std::max(left, 0ms));
        }
        return n;
    };
    EXPECT_EQ(closed(trickling, t0 + 6s), trickling.size());
    EXPECT_EQ(closed(silent, t0 + 7s), silent.size());
    done = true;
    trickle.join();
    EXPECT_EQ(ordinary_request().first, 200);
}

TEST_F(SlowClients, TwoThousandIdleKeptAliveConnections) {
    start(ServerOptions{});  // the default limits
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> idle;
    // From ten addresses, each within the default share of one address.
    std::vector<std::string> sources;
    for (int a = 1; a <= 10; ++a) sources.push_back("127.0.1." + std::to_string(a));
    for (int i = 0; i < 2000; ++i) {
        int fd = open(sources[static_cast<std::size_t>(i) % sources.size()].c_str());
        ASSERT_GE(fd, 0) << "connection " << i;
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(get.size()));
        idle.push_back(fd);
    }
    // Each got its answer and stays open for the next request.
    int answered = 0;
    for (int fd : idle) {
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        if (::poll(&p, 1, 5000) == 1 && ::recv(fd, buf, sizeof buf, 0) > 12 &&
            std::string(buf, 12) == "HTTP/1.1 200")
            ++answered;
    }
    EXPECT_EQ(answered, 2000);
    EXPECT_GE(server_->connections(), 2000);
    for (int i = 0; i < 5; ++i) {
        auto [status, took] = ordinary_request();
        EXPECT_EQ(status, 200);
        EXPECT_LT(took, 2000ms);
    }
    // A kept-alive connection still serves its next request.
    ASSERT_EQ(::send(idle[1234], get.data(), get.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(get.size()));
    pollfd p{idle[1234], POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1);
    char buf[64];
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(
                                   std::max<ssize_t>(0, ::recv(idle[1234], buf, 12, 0)))),
              "HTTP/1.1 200");
}

// Sends a kept-alive GET on `fd` and returns the status of its answer (0 when none came).
int get_on(int fd) {
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(get.size()))
        return 0;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 5000) != 1) return 0;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 12 ? testing::status_of(std::string(buf, static_cast<std::size_t>(n))) : 0;
}

TEST_F(SlowClients, OneAddressHoldsOnlyItsShare) {
    ServerOptions so;
    so.max_connections_per_address = 3;
    so.header_timeout = 60s;  // far longer than the test
    so.body_timeout = 60s;
    start(so);
    // Connections in the middle of a request body: none of them may make room.
    const std::string head = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nabc";
    std::vector<int> busy;
    for (int i = 0; i < 3; ++i) {
        int fd = open("127.0.0.3");
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        EXPECT_FALSE(closed_by_server(fd, 200ms)) << "connection " << i << " within the share";
        busy.push_back(fd);
    }
    int over = open("127.0.0.3");
    ASSERT_GE(over, 0);
    EXPECT_TRUE(closed_by_server(over, 2000ms));
    for (int fd : busy) EXPECT_FALSE(closed_by_server(fd)) << "a request under way was cut";
    // Silent connections: the oldest makes room for a new one, and the share stays three.
    std::vector<int> silent;
    for (int i = 0; i < 3; ++i) {
        int fd = open("127.0.0.5");
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(closed_by_server(fd, 200ms)) << "connection " << i << " within the share";
        silent.push_back(fd);
    }
    EXPECT_EQ(get_on(open("127.0.0.5")), 200);
    EXPECT_TRUE(closed_by_server(silent[0], 2000ms)) << "the oldest silent one goes";
    for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(closed_by_server(silent[i])) << i;
    // Other addresses are served.
    EXPECT_EQ(ordinary_request().first, 200);
    int other = open("127.0.0.4");
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    ::send(other, get.data(), get.size(), MSG_NOSIGNAL);
    pollfd p{other, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
    char buf[64];
    ssize_t n = ::recv(other, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(0, n))).substr(0, 12),
              "HTTP/1.1 200");
}

// An address that holds its whole share: connections that never sent a byte leave at the head
// deadline (not the long keep-alive wait), and the oldest silent one, new or kept alive and
// waiting for its next request, makes room for a new connection at once.
TEST_F(SlowClients, AnAddressAtItsShareGetsRoomBackSoon) {
    struct Case {
        const char* what;
        const char* source;
        bool kept_alive;
    } cases[] = {{"silent connections", "127.0.0.9", false},
                 {"kept-alive connections waiting", "127.0.0.10", true}};
    ServerOptions so;
    so.header_timeout = 1s;
    so.idle_timeout = 60s;  // far longer than the test
    so.max_connections_per_address = 256;
    start(so);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<int> held;
        for (int i = 0; i < 256; ++i) {
            int fd = open(c.source);
            ASSERT_GE(fd, 0);
            if (c.kept_alive) {
                ASSERT_EQ(get_on(fd), 200) << "connection " << i;
            }
            held.push_back(fd);
        }
        if (c.kept_alive) {
            // The oldest waiting one gives its place up; the new client is served at once.
            int fresh = open(c.source);
            EXPECT_EQ(get_on(fresh), 200);
            std::this_thread::sleep_for(500ms);
            int closed = 0;
            for (int fd : held) closed += closed_by_server(fd);
            EXPECT_EQ(closed, 1);
            EXPECT_TRUE(closed_by_server(held.front())) << "the oldest one goes";
        } else {
            // Within their head deadline the oldest of them makes room for a new client.
            EXPECT_EQ(get_on(open(c.source)), 200);
            EXPECT_TRUE(closed_by_server(held.front(), 500ms)) << "the oldest one goes";
            int gone = 0;
            for (int fd : held) gone += closed_by_server(fd, 10s);
            EXPECT_EQ(gone, 256) << "silent connections waited past the head deadline";
            EXPECT_EQ(get_on(open(c.source)), 200);
        }
    }
}

// A client that reopens each silent connection the server closes, so that its address stays at
// its share: every new client of that address is still let in and served, each taking the place
// of the oldest silent connection. No deadline runs out during the test.
TEST_F(SlowClients, ReopeningSilentConnectionsKeepsNoClientOut) {
    constexpr int kShare = 256, kProbes = 40;
    const char* source = "127.0.0.11";
    ServerOptions so;
    so.header_timeout = 60s;  // far longer than the test: only eviction closes a silent one
    so.max_connections_per_address = kShare;
    start(so);
    std::vector<pollfd> silent;
    for (int i = 0; i < kShare; ++i) {
        int fd = connect_to(server_->port(), source);
        ASSERT_GE(fd, 0);
        silent.push_back({fd, POLLIN, 0});
    }
    std::atomic<bool> done{false};
    std::atomic<int> reopened{0};
    std::thread reopener([&] {
        while (!done) {
            if (::poll(silent.data(), silent.size(), 50) <= 0) continue;
            for (auto& p : silent) {
                if (!p.revents) continue;
                ::close(p.fd);
                p.fd = connect_to(server_->port(), source);
                p.revents = 0;
                ++reopened;
            }
        }
        for (auto& p : silent) ::close(p.fd);
    });
    int served = 0;
    for (int i = 0; i < kProbes; ++i) {
        int fd = open(source);
        ASSERT_GE(fd, 0);
        served += get_on(fd) == 200;
    }
    done = true;
    reopener.join();
    EXPECT_EQ(served, kProbes);
    EXPECT_GE(reopened, kProbes) << "each probe took a silent connection's place";
}

// Whether the server ended the connection: reads (and drops) whatever arrives until the end of
// the stream or a reset, for up to `wait`; the first bytes read go to `head`.
bool ended_by_server(int fd, std::chrono::milliseconds wait, std::string* head = nullptr) {
    const auto until = std::chrono::steady_clock::now() + wait;
    std::vector<char> buf(1 << 16);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n == 0) return true;
        if (n < 0) return errno != EAGAIN && errno != EINTR;
        if (head && head->size() < 64) head->append(buf.data(), static_cast<std::size_t>(n));
    }
}

// Clients that ask for a large answer and never read it: the bytes waiting for them stay under
// the total bound (answers that do not fit are refused with 503), and each is dropped once it
// has taken nothing for the stall time, long before the write time is up.
TEST_F(SlowClients, UnreadAnswersAreBoundedAndTheirClientsDropped) {
    constexpr std::size_t kAnswer = 16 * 1024 * 1024;
    constexpr std::size_t kTotal = 40 * 1024 * 1024;
    ServerOptions so;
    so.address = "127.0.0.1";
    so.write_timeout = 60s;
    so.write_stall_timeout = 1s;
    so.max_total_pending_write_bytes = kTotal;
    ServerHandler big;
    big.handle = [](RawRequest&) { return Response::text(std::string(kAnswer, 'x')); };
    server_ = std::make_unique<HttpServer>(big, so);
    server_->start();

    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<int> readers_of_nothing;
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;  // the kernel buffers little of the answer for this client
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(server_->port());
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        fds_.push_back(fd);
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(get.size()));
        readers_of_nothing.push_back(fd);
    }
    std::size_t most = 0;
    for (int i = 0; i < 40; ++i) {
        most = std::max(most, server_->pending_write_bytes());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(most, kAnswer / 2) << "the answers did wait for their clients";
    EXPECT_LE(most, kTotal);
    // Dropped after the stall time, not the write time: nothing waits any more.
    for (int i = 0; i < 300 && server_->pending_write_bytes() > 0; ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server_->pending_write_bytes(), 0u);
    int refused = 0, cut = 0;
    for (int fd : readers_of_nothing) {
        std::string head;
        EXPECT_TRUE(ended_by_server(fd, 10s, &head));
        const int status = testing::status_of(head);
        refused += status == 503;
        cut += status == 200;
    }
    EXPECT_GE(refused, 1) << "answers over the total were refused";
    EXPECT_GE(cut, 1) << "answers within it were started";
    EXPECT_EQ(refused + cut, 8);
    // A client that reads gets the whole answer.
    Client c("127.0.0.1", server_->port());
    auto whole = c.get("/");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body.size(), kAnswer);
}

// Answers whose body is a file: the server holds one piece of each at a time however many
// clients wait for theirs, sends the file whole to a client that reads, keeps sending a file
// removed after the handler opened it, and a HEAD gets the length without the content.
TEST_F(SlowClients, FileAnswersAreSentFromTheDiskAPieceAtATime) {
    constexpr std::size_t kAnswer = 16 * 1024 * 1024;
    testing::TempDir dir;
    std::string content(kAnswer, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    { std::ofstream(dir.path() / "answer.bin", std::ios::binary) << content; }
    ServerOptions so;
    so.address = "127.0.0.1";
    so.write_timeout = 60s;
    so.max_total_pending_write_bytes = 64 * 1024;  // one string answer of this size would not fit
    ServerHandler files;
    const auto path = dir.path() / "answer.bin";
    files.handle = [path](RawRequest& r) {
        if (r.target == "/missing") {
            auto none = BodyFile::open(path.parent_path() / "missing.bin");
            return none ? Response::text("opened", 500) : Response::text("none", 404);
        }
        auto f = BodyFile::open(path);
        if (!f) return Response::text("not opened", 500);
        if (r.target == "/removed") std::filesystem::remove(path);
        return Response::send_file(std::move(f), "application/octet-stream");
    };
    server_ = std::make_unique<HttpServer>(files, so);
    server_->start();

    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < 8; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in dst{};
        dst.sin_family = AF_INET;
        dst.sin_port = htons(server_->port());
        ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        fds_.push_back(fd);
        ASSERT_EQ(::send(fd, get.data(), get.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(get.size()));
        // The head has come: the server is writing this answer now.
        std::string head;
        char buf[512];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            ASSERT_GT(::poll(&p, 1, 10000), 0);
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            ASSERT_GT(n, 0);
            head.append(buf, static_cast<std::size_t>(n));
        }
        EXPECT_EQ(testing::status_of(head), 200) << "no answer was refused for its size";
        EXPECT_NE(head.find("Content-Length: " + std::to_string(kAnswer)), std::string::npos);
    }
    EXPECT_LE(server_->pending_write_bytes(), 8u * (1024 + 4096));

    Client c("127.0.0.1", server_->port());
    auto head = c.request("HEAD", "/", "", "", {});
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_EQ(head.headers["content-length"], std::to_string(kAnswer));
    auto whole = c.get("/removed");
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == content) << "the file came whole, after its name was removed";
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(c.get("/missing").status, 404);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

// A handler that waits (on a database or a directory, say) holds its own thread only: a request
// on another connection is answered meanwhile, even with a single thread whose other connections
// the waiting handler would otherwise hold back.
TEST(WaitingHandlers, AreNoReasonForOtherConnectionsToWait) {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, released = false;
    ServerHandler h;
    h.handle = [&](RawRequest& r) {
        if (r.target == "/wait") {
            std::unique_lock l(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(l, 15s, [&] { return released; });
            return Response::text(released ? "released" : "gave up");
        }
        return Response::text("hello");
    };
    for (int threads : {1, 2}) {
        SCOPED_TRACE(threads);
        {
            std::lock_guard l(m);
            entered = released = false;
        }
        ServerOptions so;
        so.address = "127.0.0.1";
        so.max_threads = threads;
        HttpServer server(h, so);
        server.start();
        std::vector<std::thread> waiting;
        std::vector<testing::ClientResponse> waited(static_cast<std::size_t>(threads));
        for (int i = 0; i < threads; ++i)
            waiting.emplace_back([&, i] {
                try {
                    waited[static_cast<std::size_t>(i)] =
                        Client("127.0.0.1", server.port()).get("/wait");
                } catch (const std::exception&) {
                }
            });
        bool in = false;
        {
            std::unique_lock l(m);
            in = cv.wait_for(l, 10s, [&] { return entered; });
        }
        EXPECT_TRUE(in);
        for (int k = 0; in && k < 3; ++k) {
            try {
                auto r = Client("127.0.0.1", server.port()).get("/");
                EXPECT_EQ(r.status, 200);
                EXPECT_EQ(r.body, "hello");
            } catch (const std::exception& e) {
                ADD_FAILURE() << "not answered: " << e.what();
            }
        }
        {
            // Answered while every waiting handler still waited.
            std::lock_guard l(m);
            EXPECT_FALSE(released);
            released = true;
        }
        cv.notify_all();
        for (auto& t : waiting) t.join();
        for (const auto& r : waited) EXPECT_EQ(r.body, "released");
        server.stop();
    }
}

TEST(TlsServer, ServerOrderPicksForwardSecretAeadSuites) {
    testing::TempDir dir;
    testing::make_key_and_cert(dir.path() / "k.pem", dir.path() / "c.pem");
    ServerOptions so;
    so.address = "127.0.0.1";
    HttpServer server(
        hello(), so,
        make_server_tls_context((dir.path() / "k.pem").string(), (dir.path() / "c.pem").string()));
    server.start();
    // The client prefers a suite without forward secrecy, then the larger AEAD suite; the
    // server's order decides.
    auto negotiate = [&](const char* ciphers, int max_version) -> std::string {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
        SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), max_version);
        SSL_CTX_set_security_level(ctx.get(), 0);
        SSL_CTX_set_cipher_list(ctx.get(), ciphers);
        int fd = connect_to(server.port());
        std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
        SSL_set_fd(ssl.get(), fd);
        std::string got = SSL_connect(ssl.get()) == 1 ? SSL_get_cipher_name(ssl.get()) : "";
        ::close(fd);
        return got;
    };
    EXPECT_EQ(negotiate("AES128-SHA:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256",
                        TLS1_2_VERSION),
              "ECDHE-ECDSA-AES128-GCM-SHA256");
    // Suites without forward secrecy, and protocols before TLS 1.2, are not spoken at all.
    EXPECT_EQ(negotiate("AES128-SHA:AES256-GCM-SHA384", TLS1_2_VERSION), "");
    EXPECT_EQ(negotiate("ALL", TLS1_1_VERSION), "");
    server.stop();
}

}  // namespace
}  // namespace kestrane::framework::http
