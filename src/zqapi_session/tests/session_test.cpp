// The recorder session and the poll step against the stand-in library's in-process recorder.
// A scripted handle (the binding's handle with a few calls replaced) lets a test make Recv,
// Send, GetSocket or the OAuth calls fail and counts calls beyond the handle's life.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <thread>

#include "standin_session.hpp"
#include "zqapi_session/process_connections.hpp"
#include "zqapi_session/quorlen.hpp"

namespace zq = kestrane::zqapi;
namespace zb = kestrane::zqapi_binding;
using nlohmann::json;

namespace {

zb::testing::Hooks& hooks = kestrane::zqapi::testing::StandInHooks();

struct Script {
    int recv = 0, send = 0, select = 0;
    int32_t recvRc = 0, sendRc = 0, openRc = 0;
    int32_t writing = 0;
    int isWriting = 0;  // times the poll step asked for pending output
    std::optional<int32_t> socket;
    int32_t oauthRc = 0, refreshRc = 0;
    std::vector<std::pair<std::string, std::string>> oauthLogins;
    std::vector<std::string> refreshes;
};

class ScriptedZqApi : public zb::ZqApi {
  public:
    explicit ScriptedZqApi(std::shared_ptr<Script> s) : s_(std::move(s)) {}
    void Open(zb::Text host, uint16_t port) override {
        if (s_->openRc) throw zb::Error(s_->openRc);
        ZqApi::Open(host, port);
    }
    void Recv() override {
        ++s_->recv;
        ZqApi::Recv();
        if (s_->recvRc) throw zb::Error(s_->recvRc);
    }
    void Send() override {
        ++s_->send;
        ZqApi::Send();
        if (s_->sendRc) throw zb::Error(s_->sendRc);
    }
    int32_t Select(uint32_t timeout) override {
        ++s_->select;
        return ZqApi::Select(timeout);
    }
    int32_t IsWriting() override {
        ++s_->isWriting;
        return s_->writing;
    }
    int32_t GetSocket() override { return s_->socket ? *s_->socket : ZqApi::GetSocket(); }
    void LoginOAuth(zb::Text idp, zb::Text token) override {
        s_->oauthLogins.emplace_back(std::string(idp.View()), std::string(token.View()));
        if (s_->oauthRc) throw zb::Error(s_->oauthRc);
    }
    void OAuthRefresh(zb::Text token) override {
        s_->refreshes.emplace_back(token.View());
        if (s_->refreshRc) throw zb::Error(s_->refreshRc);
    }

  private:
    std::shared_ptr<Script> s_;
};

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        hooks.zqtest_Reset();
        script = std::make_shared<Script>();
        zq::Quorlen::set_handle_factory(
            [s = script] { return std::make_unique<ScriptedZqApi>(s); });
        auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
        logger = std::make_shared<spdlog::logger>("session-test", sink);
        logger->set_level(spdlog::level::debug);
        logger->set_pattern("%l %v");
    }
    void TearDown() override {
        zq::Quorlen::set_handle_factory(nullptr);
        zq::set_write_interest(zq::WriteInterest::WhilePending);
    }

    std::unique_ptr<zq::Quorlen> Opened(const std::string& host = "recorder-a") {
        auto s = std::make_unique<zq::Quorlen>(logger, tokens);
        zq::Quorlen* raw = s.get();
        EXPECT_TRUE(s->Open(
            host, 9000,
            [this, raw](zb::ZQAPI_ParamType kind, const zb::CallbackValue&,
                        const zb::CallbackPayload&, size_t) { seen.emplace_back(raw, kind); },
            [this] { ++closes; }));
        return s;
    }
    // The stand-in's far end writes a byte, so the session's socket is readable.
    static void MakeReadable(zq::Quorlen& s) {
        int peer = hooks.zqtest_PeerFd(s.zqapi_handle()->hev());
        ASSERT_GE(peer, 0);
        ASSERT_EQ(::write(peer, "x", 1), 1);
    }
    void Step() { zq::ProcessZQAPISockets(logger); }
    // A library call on the session's handle that changes nothing the tests look at.
    static void CallLibrary(zq::Quorlen& s) { s.zqapi_handle()->SetTimeout(1000); }
    std::string Log() const { return out.str(); }

    std::shared_ptr<Script> script;
    std::shared_ptr<zq::FakeOAuthTokenHandler> tokens =
        std::make_shared<zq::FakeOAuthTokenHandler>();
    std::ostringstream out;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::pair<zq::Quorlen*, zb::ZQAPI_ParamType>> seen;
    int closes = 0;
};

// --- connection, poll step, close --------------------------------------------------------------

TEST_F(Session, TheModuleReadsTheLibraryVersionAndOwnershipName) {
    EXPECT_EQ(zq::ZQAPI_VERSION(), "9.4.1-standin");
    EXPECT_EQ(zq::UNMANAGED_OWNERHSHIP_NAME(), "UNMANAGED");
}

TEST_F(Session, OpenRegistersTheSocketAndTheStepServesIt) {
    size_t before = zq::Quorlen::registered_count();
    auto s = Opened();
    ASSERT_NE(s->zqapi_handle(), nullptr);
    EXPECT_EQ(zq::Quorlen::registered(s->socket_fd()), s.get());
    EXPECT_EQ(zq::Quorlen::registered_count(), before + 1);
    EXPECT_EQ(s->host(), "recorder-a");
    EXPECT_EQ(s->server(), ":");  // Open alone sets no server address
    EXPECT_NE(
        Log().find("selector register succeeded for " + std::to_string(s->socket_fd()) + " and :"),
        std::string::npos);

    MakeReadable(*s);
    Step();
    EXPECT_EQ(script->select, 1);
    EXPECT_EQ(script->recv, 1);
    EXPECT_EQ(script->send, 0);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().second, zb::ZQAPI_ParamType::Discover);  // raised by the connection
    EXPECT_EQ(closes, 0);

    s->CleanUp();
    EXPECT_EQ(zq::Quorlen::registered_count(), before);
}

TEST_F(Session, WriteReadinessIsAskedForOnlyWhileOutputIsPending) {
    auto s = Opened();  // the stand-in's socket is writable all the time
    Step();
    EXPECT_EQ(script->send, 0) << "no output pending, yet the socket was written";
    script->writing = 1;
    CallLibrary(*s);  // output waits after a call
    Step();
    EXPECT_EQ(script->send, 1);
    Step();
    EXPECT_EQ(script->send, 2);
    script->writing = 0;
    Step();
    Step();
    EXPECT_EQ(script->send, 2);

    // Asked for for life, every step writes.
    zq::set_write_interest(zq::WriteInterest::ForLife);
    Step();
    Step();
    EXPECT_EQ(script->send, 4);
}

// The library changes what it has to send only inside a call on the handle: the poll step asks
// a session for pending output again only once its handle has had a call since it last asked,
// whichever thread made it, and a socket that turned readable (its heartbeat) is still served.
TEST_F(Session, PendingOutputIsAskedForAgainOnlyAfterACallOnTheHandle) {
    auto s = Opened();
    auto other = Opened("recorder-b");
    Step();  // newly registered sessions are asked once
    const int asked = script->isWriting;
    EXPECT_EQ(asked, 2);
    for (int i = 0; i < 3; ++i) Step();
    EXPECT_EQ(script->isWriting, asked) << "idle sessions were asked again";

    // A call made off the polling thread counts as any other.
    std::thread([&] { CallLibrary(*s); }).join();
    Step();
    EXPECT_EQ(script->isWriting, asked + 1);
    Step();
    EXPECT_EQ(script->isWriting, asked + 1);

    // The recorder's heartbeat makes the socket readable: it is read (and its session asked in
    // the next step, since reading is a call), and output it leaves is written.
    MakeReadable(*other);
    Step();
    EXPECT_EQ(script->recv, 1);
    script->writing = 1;
    Step();
    EXPECT_EQ(script->isWriting, asked + 2);
    EXPECT_EQ(script->send, 1);
    // While output waits, each write is a call, so the next step asks again.
    script->writing = 0;
    Step();
    Step();
    EXPECT_EQ(script->send, 1);
    EXPECT_EQ(script->isWriting, asked + 3);
}

TEST_F(Session, FailedRecvClosesOnceAndSkipsSend) {
    auto s = Opened();
    int fd = s->socket_fd();
    script->writing = 1;  // readable and writable in the same step
    script->recvRc = -13;
    MakeReadable(*s);
    Step();
    EXPECT_EQ(script->recv, 1);
    EXPECT_EQ(script->send, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s->zqapi_handle(), nullptr);
    EXPECT_EQ(zq::Quorlen::registered(fd), nullptr);
    EXPECT_NE(Log().find("Recv failed for : " + std::to_string(fd)), std::string::npos);
    Step();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(script->recv, 1);
}

TEST_F(Session, FailedSendClosesTheSession) {
    auto s = Opened();
    int fd = s->socket_fd();
    script->writing = 1;
    script->sendRc = -13;
    Step();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s->zqapi_handle(), nullptr);
    EXPECT_NE(Log().find("Send failed for :, " + std::to_string(fd)), std::string::npos);
}

TEST_F(Session, ASocketTheSelectorRefusesDoesNotHoldUpTheOthers) {
    auto a = Opened("recorder-a");
    auto b = Opened("recorder-b");
    int fa = a->socket_fd();
    ::close(fa);  // gone behind the library's back: the selector has forgotten it
    script->writing = 1;
    MakeReadable(*b);
    Step();
    EXPECT_NE(Log().find("selector modify failed for " + std::to_string(fa) + " and :"),
              std::string::npos)
        << Log();
    EXPECT_EQ(script->recv, 1) << "the other session was not served";
    EXPECT_EQ(script->send, 1);
    // Give the number back to something harmless for the stand-in to close at clean-up.
    int spare = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::dup2(spare, fa);
    ::close(spare);
}

TEST_F(Session, HandleCloseTwiceCallsTheCloseCallbackOnce) {
    auto s = Opened();
    int cleanups = hooks.zqtest_CleanupCount();
    s->handle_close();
    s->handle_close();
    s->CleanUp();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(hooks.zqtest_CleanupCount() - cleanups, 1);  // the library handle went once
    EXPECT_EQ(s->zqapi_handle(), nullptr);
}

TEST_F(Session, OpenFailuresWarnAndRegisterNothing) {
    struct Case {
        const char* name;
        int32_t openRc;
        std::optional<int32_t> socket;
        const char* warning;
    };
    for (const Case& c :
         {Case{"library refuses Open", -5, std::nullopt, "ZQAPI_Open() failed: rec-x"},
          Case{"no socket", 0, -1, "ZQAPI_GetSocket() failed: rec-x"}}) {
        SCOPED_TRACE(c.name);
        out.str("");
        script->openRc = c.openRc;
        script->socket = c.socket;
        size_t before = zq::Quorlen::registered_count();
        zq::Quorlen s(logger);
        EXPECT_FALSE(s.Open("rec-x", 9000, {}, {}));
        EXPECT_NE(Log().find(c.warning), std::string::npos) << Log();
        EXPECT_EQ(zq::Quorlen::registered_count(), before);
        EXPECT_EQ(s.socket_fd(), -1);
        EXPECT_NE(s.zqapi_handle(), nullptr);  // kept until CleanUp
        s.CleanUp();
        EXPECT_EQ(s.zqapi_handle(), nullptr);
    }
}

TEST_F(Session, FailedRegistrationStillOpensButIsNeverPolled) {
    auto first = Opened();
    int fd = first->socket_fd();
    script->socket = fd;  // the second session reports a descriptor the selector has already
    auto second = Opened();
    EXPECT_NE(Log().find("selector register failed for " + std::to_string(fd) + " and :"),
              std::string::npos);
    EXPECT_EQ(zq::Quorlen::registered(fd), first.get());
    second->CleanUp();
    EXPECT_EQ(zq::Quorlen::registered(fd), first.get()) << "the other session's entry went";
}

TEST_F(Session, SessionClosedByAnotherOneInTheSameStepIsSkipped) {
    auto a = Opened("recorder-a");
    auto b = Opened("recorder-b");
    // Whichever session is served first closes the other from its callback.
    zq::Quorlen* sessions[2] = {a.get(), b.get()};
    for (int i = 0; i < 2; ++i) {
        zq::Quorlen* other = sessions[1 - i];
        sessions[i]->zqapi_handle()->SetCallback(
            [other](zb::ZQAPI_ParamType, const zb::CallbackValue&, const zb::CallbackPayload&,
                    size_t) { other->CleanUp(); });
    }
    int fa = a->socket_fd(), fb = b->socket_fd();
    MakeReadable(*a);
    MakeReadable(*b);
    Step();
    bool aOpen = a->zqapi_handle() != nullptr, bOpen = b->zqapi_handle() != nullptr;
    EXPECT_NE(aOpen, bOpen);
    int closedFd = aOpen ? fb : fa;
    EXPECT_NE(Log().find("ProcessZQAPISockets: object not in connections for " +
                         std::to_string(closedFd)),
              std::string::npos)
        << Log();
    EXPECT_EQ(script->recv, 1);  // the closed session was not read
}

// --- OAuth --------------------------------------------------------------------------------------

constexpr double kNow = 1'800'000'000;

TEST_F(Session, OAuthLoginTakesTheExpiryFromTheTokenResponse) {
    struct Case {
        const char* name;
        json response;
        bool ok;
        std::optional<double> expiry;
        const char* log;
    };
    const Case cases[] = {
        {"expires_at",
         {{"access_token", "t1"}, {"expires_at", 1'900'000'000}, {"expires_in", 5}},
         true,
         1'900'000'000,
         "OAuth access token for rec:9000 expires at "},
        {"expires_in only",
         {{"access_token", "t1"}, {"expires_in", 3600}},
         true,
         kNow + 3600,
         "expires in 3600 seconds (at "},
        {"no expiry",
         {{"access_token", "t1"}},
         true,
         std::nullopt,
         "No expiration time provided for OAuth access token for rec:9000"},
        {"provider error",
         {{"error", "invalid_client"}},
         false,
         std::nullopt,
         "Failed to get OAuth access token for rec:9000: invalid_client"},
        {"empty token",
         {{"access_token", ""}, {"expires_in", 3600}},
         false,
         std::nullopt,
         "No access token received from OAuth provider for rec:9000"},
        {"bad expiry",
         {{"access_token", "t1"}, {"expires_in", json::array()}},
         false,
         std::nullopt,
         "Exception during OAuth login for rec:9000: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        out.str("");
        script->oauthLogins.clear();
        tokens->push_response(c.response);
        zq::Quorlen s(logger, tokens);
        s.set_clock([] { return kNow; });
        zb::ZqApi* h = s.Init("rec", 9000, "", "", true, {}, {});
        EXPECT_EQ(h != nullptr, c.ok);
        EXPECT_EQ(s.logged_in_with_oauth(), c.ok);
        EXPECT_EQ(s.access_token_expiry(), c.expiry);
        EXPECT_NE(Log().find(c.log), std::string::npos) << Log();
        if (c.ok) {
            ASSERT_EQ(script->oauthLogins.size(), 1u);
            EXPECT_EQ(script->oauthLogins[0].first, "idp01");
            EXPECT_EQ(json::parse(script->oauthLogins[0].second), c.response);
            EXPECT_NE(Log().find("Logging into rec:9000 using OAuth"), std::string::npos);
        } else {
            EXPECT_TRUE(script->oauthLogins.empty()) << "the library was given no token";
            EXPECT_NE(Log().find("ZQAPI OAuth login failed: rec"), std::string::npos);
        }
    }
}

TEST_F(Session, OAuthLoginRefusedByTheLibraryFails) {
    script->oauthRc = -18;
    tokens->push_response({{"access_token", "t1"}, {"expires_in", 3600}});
    zq::Quorlen s(logger, tokens);
    EXPECT_EQ(s.Init("rec", 9000, "", "", true, {}, {}), nullptr);
    EXPECT_FALSE(s.logged_in_with_oauth());
    EXPECT_NE(Log().find("ZQAPI_LoginOAuth() failed for rec:9000: zqapi error -18"),
              std::string::npos);
}

TEST_F(Session, TokenExpiryCountsTheBufferAndEqualityAsExpired) {
    zq::Quorlen s(logger, tokens);
    double now = kNow;
    s.set_clock([&] { return now; });
    EXPECT_EQ(s.is_access_token_expired(), std::nullopt);
    tokens->push_response({{"access_token", "t1"}, {"expires_in", 60}});
    ASSERT_NE(s.Init("rec", 9000, "", "", true, {}, {}), nullptr);
    EXPECT_EQ(s.is_access_token_expired(), true) << "60 s left with a 60 s buffer is expired";
    EXPECT_EQ(s.is_access_token_expired(59), false);
    now -= 0.5;
    EXPECT_EQ(s.is_access_token_expired(), false);
    now += 60.5;
    EXPECT_EQ(s.is_access_token_expired(0), true);
}

TEST_F(Session, EnsureValidTokenRefreshesWhenExpiredOrUnknown) {
    zq::Quorlen s(logger, tokens);
    double now = kNow;
    s.set_clock([&] { return now; });
    tokens->push_response({{"access_token", "t1"}});  // no expiry: unknown
    ASSERT_NE(s.Init("rec", 9000, "", "", true, {}, {}), nullptr);

    tokens->push_response({{"access_token", "t2"}, {"expires_in", 3600}});
    EXPECT_TRUE(s.ensure_valid_oauth_token());
    ASSERT_EQ(script->refreshes.size(), 1u);
    EXPECT_EQ(json::parse(script->refreshes[0])["access_token"], "t2");
    EXPECT_EQ(s.access_token_expiry(), kNow + 3600);
    EXPECT_NE(
        Log().find("OAuth access token expiration time unknown for rec:9000, getting new token"),
        std::string::npos);
    EXPECT_NE(Log().find("Successfully refreshed OAuth access token for rec:9000"),
              std::string::npos);

    EXPECT_TRUE(s.ensure_valid_oauth_token());  // still valid: no request
    EXPECT_EQ(script->refreshes.size(), 1u);
    EXPECT_EQ(tokens->requests(), 2u);

    now += 3600 - 60;
    script->refreshRc = -13;
    tokens->push_response({{"access_token", "t3"}, {"expires_in", 3600}});
    EXPECT_FALSE(s.ensure_valid_oauth_token());
    EXPECT_NE(Log().find("ZQAPI_OAuthRefresh() failed during token refresh for rec:9000: zqapi "
                         "error -13"),
              std::string::npos);
    EXPECT_TRUE(s.logged_in_with_oauth()) << "a refresh leaves the login flag alone";

    tokens->push_response({{"error", "server_error"}});
    EXPECT_FALSE(s.ensure_valid_oauth_token());
    EXPECT_NE(Log().find("Failed to refresh OAuth access token for rec:9000: server_error"),
              std::string::npos);

    s.CleanUp();
    EXPECT_FALSE(s.logged_in_with_oauth());
}

TEST_F(Session, WithoutAProviderTheProcessHandlerRefusesTheLogin) {
    zq::set_oauth_token_handler(nullptr);
    zq::Quorlen s(logger);  // the process-wide handler
    EXPECT_EQ(s.Init("rec", 9000, "", "", true, {}, {}), nullptr);
    EXPECT_NE(Log().find("Failed to get OAuth access token for rec:9000: OAuth provider does not "
                         "exist."),
              std::string::npos);
}

// --- remote address -----------------------------------------------------------------------------

// A TCP connection to a listener on 127.0.0.1 from `from`; returns the accepted end.
int AcceptedFrom(const char* from, int& client, int& fromPort) {
    int lst = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(lst, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lst, 1) != 0)
        throw std::runtime_error("listen");
    ::getsockname(lst, reinterpret_cast<sockaddr*>(&a), &len);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in c{};
    c.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &c.sin_addr);
    if (::bind(client, reinterpret_cast<sockaddr*>(&c), sizeof c) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("connect");
    len = sizeof c;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&c), &len);
    fromPort = ntohs(c.sin_port);
    int accepted = ::accept4(lst, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(lst);
    return accepted;
}

const zq::ProcessConnection* ConnectionOf(const std::vector<zq::ProcessConnection>& all, int fd) {
    for (const auto& c : all)
        if (c.fd == fd) return &c;
    return nullptr;
}

TEST(ProcessConnections, ListTheOwnSocketsWithStateAndBothEnds) {
    int client = -1, port = 0;
    int accepted = AcceptedFrom("127.0.0.3", client, port);
    // An IPv6 pair over ::1 where the machine has IPv6 loopback.
    int v6listen = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), v6client = -1;
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    bool v6 = v6listen >= 0 && ::bind(v6listen, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0 &&
              ::listen(v6listen, 1) == 0;
    if (v6) {
        socklen_t len = sizeof a6;
        ::getsockname(v6listen, reinterpret_cast<sockaddr*>(&a6), &len);
        v6client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        v6 = ::connect(v6client, reinterpret_cast<sockaddr*>(&a6), sizeof a6) == 0;
    }

    auto all = zq::own_process_connections();
    const auto* in = ConnectionOf(all, accepted);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->status, "ESTABLISHED");
    EXPECT_EQ(in->local_address, "127.0.0.1");
    EXPECT_EQ(in->remote_address, "127.0.0.3");
    EXPECT_EQ(in->remote_port, port);
    const auto* out = ConnectionOf(all, client);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->local_address, "127.0.0.3");
    EXPECT_EQ(out->local_port, port);
    EXPECT_EQ(out->remote_address, "127.0.0.1");
    if (v6) {
        const auto* lst = ConnectionOf(all, v6listen);
        ASSERT_NE(lst, nullptr);
        EXPECT_EQ(lst->status, "LISTEN");
        EXPECT_EQ(lst->local_address, "::1");
        EXPECT_EQ(lst->remote_address, std::nullopt);
        EXPECT_EQ(lst->remote_port, std::nullopt);
        const auto* c6 = ConnectionOf(all, v6client);
        ASSERT_NE(c6, nullptr);
        EXPECT_EQ(c6->status, "ESTABLISHED");
        EXPECT_EQ(c6->remote_address, "::1");
        EXPECT_EQ(c6->remote_port, ntohs(a6.sin6_port));
    }
    for (int fd : {accepted, client, v6listen, v6client})
        if (fd >= 0) ::close(fd);
}

TEST_F(Session, RemoteAddressOfAnAttachedSocketComesFromTheProcessConnections) {
    int client = -1, port = 0;
    int fd = AcceptedFrom("127.0.0.2", client, port);
    zq::Quorlen s(logger);
    ASSERT_NE(s.Attach(zq::SocketInfo{std::nullopt, fd}, {}, {}), nullptr);
    EXPECT_EQ(s.host(), "inbound");
    EXPECT_EQ(zq::Quorlen::registered(fd), &s);
    auto first = s.get_remote_address();
    EXPECT_EQ(first.first, "127.0.0.2");
    EXPECT_EQ(first.second, port);
    auto second = s.get_remote_address();
    EXPECT_EQ(second.first, "127.0.0.2");
    EXPECT_EQ(second.second, std::nullopt) << "only the first lookup gives the port";
    s.CleanUp();
    ::close(client);
}

TEST_F(Session, RemoteAddressCases) {
    // A peer handed over with the socket answers at once.
    {
        int client = -1, port = 0;
        int fd = AcceptedFrom("127.0.0.2", client, port);
        zq::Quorlen s(logger);
        ASSERT_NE(
            s.Attach(zq::SocketInfo{std::pair<std::string, int>{"10.1.2.3", 5000}, fd}, {}, {}),
            nullptr);
        EXPECT_EQ(
            s.get_remote_address(),
            (std::pair<std::optional<std::string>, std::optional<int>>{"10.1.2.3", std::nullopt}));
        ::close(client);
    }
    // A local peer (127.0.0.1) is no recorder address.
    {
        int client = -1, port = 0;
        int fd = AcceptedFrom("127.0.0.1", client, port);
        zq::Quorlen s(logger);
        ASSERT_NE(s.Attach(zq::SocketInfo{std::nullopt, fd}, {}, {}), nullptr);
        EXPECT_EQ(s.get_remote_address(),
                  (std::pair<std::optional<std::string>, std::optional<int>>{}));
        ::close(client);
    }
    // An outbound session knows the host it opened.
    {
        auto s = Opened("recorder-z");
        EXPECT_EQ(s->get_remote_address().first, "recorder-z");
    }
}

TEST_F(Session, AttachRefusedLeavesTheDescriptorToTheCaller) {
    zq::Quorlen s(logger);
    EXPECT_EQ(s.Attach(zq::SocketInfo{std::nullopt, -7}, {}, {}), nullptr);
    EXPECT_NE(Log().find("ZQAPI_SetSocket failed for socket -7"), std::string::npos);
    EXPECT_EQ(zq::Quorlen::registered(-7), nullptr);
}

}  // namespace
