// Recorder connections driven by the importer host against simulated recorders: an outbound
// recorder connects and logs in; a dial-in recorder whose serial has blanks is identified,
// claimed and mapped, and handed back to the main importer when it drops; a dial-in recorder
// with an unknown serial is closed by a queued server action; one whose row another importer
// serves is handed to that importer; a refused login leaves a login-failure row and a drop.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <thread>

#include "caches_fixture.hpp"
#include "database/retry.hpp"
#include "fake_service.hpp"
#include "importerlibs/connection/connect_reads.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/recorder_users.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/dial_in_listener.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "messaging/installation_secret.hpp"
#include "sim_process.hpp"
#include "standin_hooks.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;
using zqsim::testing::SimProcess;

const char* kAdminPassword = "sim-admin-secret";

// Records what the connection hands to the recorder's event pipeline.
struct PipelineLog {
    std::vector<std::pair<std::int64_t, int>> callbacks;  // (server id, kind)
    std::vector<std::pair<std::int64_t, int>> statuses;
    std::vector<std::int64_t> handed_back;
};

class RecordingPipeline : public RecorderEventPipeline {
  public:
    RecordingPipeline(std::int64_t id, PipelineLog& log) : id_(id), log_(log) {}
    bool has_db_write_queue() const override { return true; }
    bool handle_event_callback(zqapi::ZQAPI_ParamType kind, const zqapi_binding::CallbackValue&,
                               const zqapi_binding::CallbackPayload&, size_t,
                               const std::optional<std::string>&) override {
        log_.callbacks.emplace_back(id_, static_cast<int>(kind));
        return true;
    }
    void raise_status_event(int kind) override { log_.statuses.emplace_back(id_, kind); }
    bool enqueue_batched_events() override { return false; }
    void hand_back_to_main_importer() override { log_.handed_back.push_back(id_); }

  private:
    std::int64_t id_;
    PipelineLog& log_;
};

class ConnectionSimTest : public CachesDbTest {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        // A configuration change is held for the quiet time of its replace-last window and then
        // for the next flush pass (15 s and 3 s by default): a test waits for the work, not for
        // those periods.
        ::setenv("_KN_EVENT_WINDOW_DURATION", "1", 1);
        ::setenv("_KN_EVENT_FLUSH_INTERVAL", "0.05", 1);
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CachesDbTest::SetUp();
        if (IsSkipped()) return;
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    void TearDown() override {
        if (host_) host_->stop();
        host_.reset();
        sim_.reset();
        CachesDbTest::TearDown();
    }

    server::Server recorder(const std::string& name, const std::string& serial, int port,
                            std::int64_t connection_type) {
        server::Server s = served(name);
        s.address = "127.0.0.1";
        s.port = port;
        s.serial = serial;
        s.username = "admin";
        s.set_clearpassword(kAdminPassword);
        s.connectionType_id = connection_type;
        s.save();
        return s;
    }

    // With `real_pipeline` the recorder events go through the event factory, the batcher and
    // the write threads into the database; otherwise a recording pipeline takes them.
    ImporterProcess& make_host(bool real_pipeline = false) {
        make_cache();
        host_ = build_host(*cache_, 1, real_pipeline, true);
        return *host_;
    }
    // A started host for `importer` on `cache`, with the dial-in socket when `dial_in` is set and
    // the hand-over socket when hand_over_folder_ is.
    std::unique_ptr<ImporterProcess> build_host(Cache& cache, std::int64_t importer,
                                                bool real_pipeline, bool dial_in) {
        ImporterHooks hooks;
        std::shared_ptr<ImporterWriteQueue> write_queue;
        if (real_pipeline) {
            WriteQueueOptions wo;
            wo.database = tdb_->db.get();
            pool_ = std::make_shared<DBWriteWrapper>(logger_, std::move(wo));
            write_queue = std::make_shared<WriteQueueForHost>(pool_);
            hooks.make_connection = ZqapiServerConnectionImpl::maker(
                ZqapiRecorderEventPipeline::maker(*pool_, anomalies_));
        } else {
            hooks.make_connection = ZqapiServerConnectionImpl::maker(
                [this](std::int64_t id, ZqapiServerConnectionImpl&) {
                    return std::make_unique<RecordingPipeline>(id, log_);
                });
        }
        hooks.process_sockets = [this] { zqapi::ProcessZQAPISockets(logger_); };
        hooks.clean_all_server_connections = CleanAllServerConnections;
        hooks.close_socket_selector = zqapi::close_socket_selector;
        ImporterProcessOptions o;
        o.secret = "connection-test-secret";
        o.row_check_interval = 100ms;
        o.reconnect_delay = 300ms;
        o.importer_id = importer;
        if (dial_in) o.inbound_port = 0;
        o.inbound_bind_address = "127.0.0.1";
        o.inbound_identify_timeout = identify_timeout_;
        o.inbound_max_per_address = max_per_address_;
        o.hand_over_folder = hand_over_folder_;
        auto host = std::make_unique<ImporterProcess>(cache, write_queue, std::move(hooks),
                                                      make_run_db_query(*tdb_->db), logger_, o);
        host->start();
        return host;
    }
    // Runs passes until `done`: at least `passes` of them, and on a loaded machine (where a
    // pass and the recorders' answers take longer) for at least 60 s.
    // Whether `done` was seen true (it may be a passing state: a stored status that the next
    // pass changes again).
    bool pass_until(const std::function<bool()>& done, int passes = 100) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < passes || std::chrono::steady_clock::now() < until; ++i) {
            if (done()) return true;
            host_->run_pass();
        }
        return done();
    }
    bool saw(std::int64_t id, int kind) const {
        return std::count(log_.callbacks.begin(), log_.callbacks.end(), std::make_pair(id, kind));
    }
    nlohmann::json start_recorders(nlohmann::json recorders) {
        return sim_->Must({{"cmd", "start"}, {"recorders", std::move(recorders)}})["recorders"];
    }
    std::string dial() const { return "127.0.0.1:" + std::to_string(host_->inbound_port()); }

    // The server's stored status, read afresh.
    std::int64_t stored_status(std::int64_t id) {
        return fdb::objects<server::Server>().filter("id", Value(id)).first()->serverStatus_id;
    }
    std::size_t open_rows(std::int64_t id, std::int64_t type) {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(id))
            .filter("serverEventType", Value(type))
            .filter("endTime__isnull", Value(true))
            .count();
    }
    std::size_t all_rows(std::int64_t id, std::int64_t type) {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(id))
            .filter("serverEventType", Value(type))
            .count();
    }
    bool pass_until_stored(std::int64_t id, std::int64_t status) {
        return pass_until([&] { return stored_status(id) == status; }, 300);
    }

    std::optional<std::filesystem::path> hand_over_folder_;
    std::chrono::milliseconds identify_timeout_ = ImporterProcessOptions{}.inbound_identify_timeout;
    int max_per_address_ = ImporterProcessOptions{}.inbound_max_per_address;
    std::shared_ptr<DBWriteWrapper> pool_;
    CallbackAnomalies anomalies_;  // this test's, so that each reports its first at once
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<ImporterProcess> host_;
    PipelineLog log_;
};

TEST_P(ConnectionSimTest, AnOutboundRecorderConnectsAndLogsIn) {
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host();
    ASSERT_TRUE(IsServerConnected(a.id));
    EXPECT_EQ(log_.statuses.front(), std::make_pair(a.id, kLocatingEventKind));
    ASSERT_TRUE(pass_until([&] { return saw(a.id, 2); }));  // the login answer
    auto connection = host_->connections().at(a.id);
    EXPECT_TRUE(connection->isConnected());

    // The recorder drops the connection: Disconnected raised. (It leaves the registry too, but
    // the host may connect it again at its next row check, within the same pass on a loaded
    // machine: the status is what stays.)
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    const auto disconnected = std::make_pair(a.id, kDisconnectEventKind);
    ASSERT_TRUE(pass_until(
        [&] { return std::count(log_.statuses.begin(), log_.statuses.end(), disconnected) > 0; }));
    EXPECT_TRUE(log_.handed_back.empty());  // an outbound row stays where it is
}

// A read beside the poll step that waits for the database keeps the recorder's session: nothing
// else answers the recorder's heartbeats while its reading thread sleeps between tries, so the
// waits ask the recorder something now and then.
TEST_P(ConnectionSimTest, AReadWaitingForTheDatabaseKeepsTheRecordersSession) {
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host();
    ASSERT_TRUE(pass_until([&] { return saw(a.id, 2); }));  // the login answer
    auto connection =
        std::dynamic_pointer_cast<ZqapiServerConnectionImpl>(host_->connections().at(a.id));
    ASSERT_TRUE(connection);
    // A recorder beating twice a second drops a client that has answered nothing for 1.5 s.
    sim_->Must({{"cmd", "heartbeat"}, {"seconds", 0.5}});
    auto described = [&] { return sim_->Must({{"cmd", "list"}})["recorders"][0]; };

    // The read's database answers with a lost connection until the recorder has sent eight
    // heartbeats after it began: four times what the recorder waits for an answer.
    class LostConnection : public soci::soci_error {
      public:
        LostConnection() : soci::soci_error("server closed the connection") {}
        error_category get_error_category() const override { return connection_error; }
    };
    std::atomic<bool> database_back{false}, handed_on{false};
    std::atomic<int> tries{0};
    database::RetryPolicy policy;
    policy.max_attempts = 1000;
    policy.base_delay = 100ms;
    policy.max_delay = 100ms;
    auto pool = std::make_shared<ConnectReadPool>(1);
    connection->set_connect_reads(pool);
    const std::uint64_t beats_at_start = described()["beats"].get<std::uint64_t>();
    connection->read_off_polling_thread(
        [&] {
            database::RunDatabaseQuery(
                [&] {
                    ++tries;
                    if (!database_back) throw LostConnection();
                },
                database::Engine::postgresql, {}, logger_, {}, policy);
        },
        [&] { handed_on = true; });
    ASSERT_TRUE(pass_until([&] {
        return described()["beats"].get<std::uint64_t>() >= beats_at_start + 8 ||
               described()["drops"] != 0;
    }));
    database_back = true;
    ASSERT_TRUE(pass_until([&] { return handed_on.load(); })) << "the read was never handed on";
    EXPECT_GT(tries.load(), 10) << "the read did not wait for the database";
    const auto r = described();
    EXPECT_EQ(r["drops"], 0) << r.dump();
    EXPECT_EQ(r["logins"], 1) << r.dump();
    EXPECT_TRUE(connection->isConnected());
    pool->stop();
}

TEST_P(ConnectionSimTest, DialInRecordersAreIdentifiedBySerialOrClosed) {
    server::Server in = recorder("in", "SIM-IN", 0, 2);
    make_host();
    auto started = start_recorders({{{"serial", "  SIM-IN "},
                                     {"mode", "dial"},
                                     {"dial", dial()},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword}},
                                    {{"serial", "NOPE"},
                                     {"mode", "dial"},
                                     {"dial", dial()},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword}}});

    // The serial's blanks are stripped before the lookup; the recorder is mapped, claimed and
    // logged in with the row's password.
    ASSERT_TRUE(pass_until([&] { return host_->connections().count(in.id) > 0; }, 200));
    EXPECT_TRUE(IsServerConnected(in.id));
    ASSERT_TRUE(pass_until([&] { return saw(in.id, 2); }));
    EXPECT_EQ(count_lines("Inbound recorder reports serial 'SIM-IN' from"), 1);

    // The unknown serial is logged without a server id and closed by a queued action.
    ASSERT_TRUE(pass_until(
        [&] { return count_lines("unknown server, closing server connection: ,NOPE:0") > 0; }));
    EXPECT_EQ(GetConnectedServerIds(), (std::vector<std::int64_t>{in.id}));

    // A drop of the identified recorder hands its row back to the main importer.
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(pass_until([&] { return !log_.handed_back.empty(); }));
    EXPECT_EQ(log_.handed_back, (std::vector<std::int64_t>{in.id}));
    EXPECT_FALSE(IsServerConnected(in.id));
    EXPECT_EQ(log_.statuses.back(), std::make_pair(in.id, kDisconnectEventKind));
}

// A connected socket from `source` (any 127.x.y.z) to `port` of 127.0.0.1; -1 when it fails.
int connect_from(const std::string& source, int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{}, dst{};
    src.sin_family = dst.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
    dst.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the other end has closed the connection (end of stream or reset), waiting up to `ms`.
bool closed_by_peer(int fd, int ms = 0) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[256];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Connections to the dial-in port that never say who they are: one address holds only its
// share (a newer one makes its oldest silent one go), and every one is closed at the deadline,
// which gives the share back.
TEST_P(ConnectionSimTest, SilentDialInConnectionsAreCappedAndClosedAtTheDeadline) {
    identify_timeout_ = 3s;
    max_per_address_ = 4;
    make_host();
    struct Sockets {
        std::vector<int> fds;
        ~Sockets() {
            for (int fd : fds) ::close(fd);
        }
    } silent, crowd;
    // The importer's passes go on while the sockets connect, as they do in the program.
    std::atomic<bool> connected{false};
    std::thread dialler([&] {
        for (int i = 0; i < 300; ++i)
            silent.fds.push_back(connect_from(
                "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250),
                host_->inbound_port()));
        for (int i = 0; i < 6; ++i)
            crowd.fds.push_back(connect_from("127.0.9.9", host_->inbound_port()));
        connected = true;
    });
    pass_until([&] { return connected.load(); }, 1000);
    dialler.join();
    ASSERT_EQ(std::count(silent.fds.begin(), silent.fds.end(), -1), 0);
    ASSERT_EQ(std::count(crowd.fds.begin(), crowd.fds.end(), -1), 0);
    // The two over the share go at once, unread (the oldest silent ones, or the newcomers while
    // there is none attached to make room); four stay.
    auto crowd_closed = [&] {
        return std::count_if(crowd.fds.begin(), crowd.fds.end(),
                             [](int fd) { return closed_by_peer(fd); });
    };
    ASSERT_TRUE(pass_until([&] { return crowd_closed() >= 2; }));
    EXPECT_EQ(crowd_closed(), 2);

    std::vector<int> open_ones = silent.fds;
    for (int fd : crowd.fds)
        if (!closed_by_peer(fd)) open_ones.push_back(fd);
    auto all_closed = [&] {
        std::erase_if(open_ones, [](int fd) { return closed_by_peer(fd); });
        return open_ones.empty();
    };
    // Passes take at least the selector's wait each: a few hundred passes are many seconds.
    ASSERT_TRUE(pass_until(all_closed, 600)) << open_ones.size() << " still open";
    const int summaries = count_lines("inbound connections that did not identify themselves");
    EXPECT_GE(summaries, 1);
    EXPECT_LE(summaries, 20) << "one line per pass that closes some, not one per connection";

    // The address has its share again.
    int again = connect_from("127.0.9.9", host_->inbound_port());
    crowd.fds.push_back(again);
    for (int i = 0; i < 3; ++i) host_->run_pass();
    EXPECT_FALSE(closed_by_peer(again));
}

// A client that reopens every silent connection the importer closes keeps its address at its
// share; a recorder dialling in from the same address still gets in, and is identified and
// served: its connection makes the oldest silent one go, and once it has spoken no newer one
// can take its place. No deadline helps here: it is far beyond the test.
TEST_P(ConnectionSimTest, AClientReopeningSilentConnectionsKeepsNoRecorderOfItsAddressOut) {
    identify_timeout_ = 1h;
    max_per_address_ = 4;
    server::Server in = recorder("in", "SIM-IN", 0, 2);
    make_host();
    struct Sockets {
        std::vector<int> fds;
        ~Sockets() {
            for (int fd : fds) ::close(fd);
        }
    } crowd, flood;

    // At its share, an address's newer connections make its oldest silent ones go.
    for (int i = 0; i < 4; ++i)
        crowd.fds.push_back(connect_from("127.0.9.9", host_->inbound_port()));
    ASSERT_TRUE(pass_until([&] { return host_->unidentified_connections() == 4; }));
    for (int i = 0; i < 2; ++i)
        crowd.fds.push_back(connect_from("127.0.9.9", host_->inbound_port()));
    ASSERT_EQ(std::count(crowd.fds.begin(), crowd.fds.end(), -1), 0);
    ASSERT_TRUE(
        pass_until([&] { return closed_by_peer(crowd.fds[0]) && closed_by_peer(crowd.fds[1]); }));
    for (int i = 2; i < 6; ++i) EXPECT_FALSE(closed_by_peer(crowd.fds[i])) << i;
    const int evictions = count_lines(
        "silent inbound connections to make room for newer ones of their address (the first "
        "from 127.0.9.9)");
    EXPECT_GE(evictions, 1);
    EXPECT_LE(evictions, 2) << "one line per pass that closes some, not one per connection";
    EXPECT_EQ(count_lines("did not identify themselves"), 0);

    // A client that reopens each one it loses, from the recorder's address.
    for (int i = 0; i < 4; ++i)
        flood.fds.push_back(connect_from("127.0.0.1", host_->inbound_port()));
    ASSERT_EQ(std::count(flood.fds.begin(), flood.fds.end(), -1), 0);
    ASSERT_TRUE(pass_until([&] { return host_->unidentified_connections() == 8; }));
    int reopened = 0;
    auto reopen_closed = [&] {
        for (int& fd : flood.fds) {
            if (!closed_by_peer(fd)) continue;
            ::close(fd);
            fd = connect_from("127.0.0.1", host_->inbound_port());
            ++reopened;
        }
    };
    start_recorders({{{"serial", "SIM-IN"},
                      {"mode", "dial"},
                      {"dial", dial()},
                      {"cameras", 1},
                      {"adminPassword", kAdminPassword}}});
    ASSERT_TRUE(pass_until([&] {
        reopen_closed();
        return IsServerConnected(in.id) && saw(in.id, 2);
    })) << reopened
        << " silent connections reopened";
    EXPECT_GE(reopened, 1) << "the recorder's connection made room";
    // The flood goes on; the recorder, identified, is out of its reach.
    for (int i = 0; i < 20; ++i) {
        host_->run_pass();
        reopen_closed();
    }
    EXPECT_TRUE(IsServerConnected(in.id));
    EXPECT_EQ(host_->connections().count(in.id), 1u);
}

// A dial-in peer that announces itself, reports `serial` when asked for it and never answers
// its login; it answers nothing else either. Reads on a thread of its own.
class MuteAtLoginPeer {
  public:
    MuteAtLoginPeer(int port, std::string serial) : serial_(std::move(serial)) {
        fd_ = connect_from("127.0.0.1", port);
        if (fd_ < 0) throw std::runtime_error("cannot reach the dial-in port");
        send_frame(R"({"ev":1,"value":0,"payload":null})");
        reader_ = std::thread([this] { read(); });
    }
    MuteAtLoginPeer(const MuteAtLoginPeer&) = delete;
    MuteAtLoginPeer& operator=(const MuteAtLoginPeer&) = delete;
    ~MuteAtLoginPeer() {
        ::shutdown(fd_, SHUT_RDWR);
        reader_.join();
        ::close(fd_);
    }
    bool asked_to_log_in() const { return asked_login_; }
    // Whether the importer has ended the connection.
    bool closed() const { return closed_; }

  private:
    void send_frame(const std::string& json) {
        const auto n = static_cast<std::uint32_t>(json.size());
        std::string frame = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        frame += json;
        (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void read() {
        std::string in;
        char buf[4096];
        for (;;) {
            const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
            if (got <= 0) break;
            in.append(buf, static_cast<std::size_t>(got));
            while (in.size() >= 4) {
                const auto* h = reinterpret_cast<const unsigned char*>(in.data());
                const std::size_t n = (std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                                      (std::size_t{h[2]} << 8) | std::size_t{h[3]};
                if (in.size() < 4 + n) break;
                const auto request = nlohmann::json::parse(in.substr(4, n), nullptr, false);
                in.erase(0, 4 + n);
                if (!request.is_object()) continue;
                const std::string op = request.value("op", std::string());
                if (op == "login") asked_login_ = true;
                if (op == "text" && request.value("key", std::string()) == "serial")
                    send_frame(
                        nlohmann::json{{"id", request["id"]}, {"rc", 0}, {"text", serial_}}.dump());
            }
        }
        closed_ = true;
    }

    std::string serial_;
    int fd_ = -1;
    std::atomic<bool> asked_login_{false}, closed_{false};
    std::thread reader_;
};

TEST_P(ConnectionSimTest, ADialInPeerThatNeverAnswersItsLoginHoldsUpNoOtherRecorder) {
    // The peer's serial is known, so the importer logs in to it; while that login waits for an
    // answer that never comes, another dial-in recorder announces itself and is served.
    recorder("mute", "SIM-MUTE", 0, 2);
    server::Server in = recorder("in", "SIM-IN", 0, 2);
    make_host();
    MuteAtLoginPeer mute(host_->inbound_port(), "SIM-MUTE");
    ASSERT_TRUE(pass_until([&] { return mute.asked_to_log_in(); }));
    start_recorders({{{"serial", "SIM-IN"},
                      {"mode", "dial"},
                      {"dial", dial()},
                      {"cameras", 1},
                      {"adminPassword", kAdminPassword}}});
    ASSERT_TRUE(pass_until([&] { return IsServerConnected(in.id) && saw(in.id, 2); }));
    // Served while the other login still waits: neither given up nor closed.
    EXPECT_EQ(count_lines("login failed, closing server connection"), 0);
    EXPECT_FALSE(mute.closed());
}

TEST_P(ConnectionSimTest, DialInRecordersServedByAnotherImporterAreHandedToIt) {
    // Two importers of one machine: importer 1 owns the dial-in socket, importer 2 takes
    // handed-over sockets in the shared folder. A third importer named by a row takes none.
    hand_over_folder_ = std::filesystem::path(::testing::TempDir()) /
                        ("hand-over-" + std::to_string(::getpid()) + "-" + GetParam().backend);
    std::filesystem::remove_all(*hand_over_folder_);
    server::Server two = recorder("two", "SIM-TWO", 0, 2);
    server::Server three = recorder("three", "SIM-THREE", 0, 2);
    move_to_importer(two.id, 2);
    move_to_importer(three.id, 3);
    make_host();
    CacheOptions co;
    co.database = tdb_->db.get();
    Cache cache2(make_run_db_query(*tdb_->db), logger_, std::move(co));
    auto host2 = build_host(cache2, 2, false, false);
    struct stat folder {};
    ASSERT_EQ(::stat(hand_over_folder_->c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    auto started = start_recorders({{{"serial", "SIM-TWO"},
                                     {"mode", "dial"},
                                     {"dial", dial()},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword}}});
    auto both = [&](const std::function<bool()>& done, int passes = 200) {
        for (int i = 0; i < passes && !done(); ++i) {
            host_->run_pass();
            host2->run_pass();
        }
        return done();
    };
    ASSERT_TRUE(
        both([&] { return count_lines("Inbound recorder 'SIM-TWO' from 127.0.0.1:") > 0; }));
    EXPECT_EQ(count_lines("handed to importer 2"), 1);
    // The recorder announces itself again on its discover interval; importer 2 identifies it,
    // keeps the peer address that came with the socket, maps it and logs in.
    sim_->Must(
        {{"cmd", "raise"}, {"id", started[0]["id"]}, {"kind", "Discover"}, {"needLogin", false}});
    ASSERT_TRUE(both([&] { return host2->connections().count(two.id) > 0 && saw(two.id, 2); }));
    EXPECT_TRUE(IsServerConnected(two.id));
    EXPECT_EQ(host_->connections().count(two.id), 0u);
    EXPECT_EQ(count_lines("Inbound recorder reports serial 'SIM-TWO' from 127.0.0.1:"), 2);
    EXPECT_EQ(fdb::objects<server::Server>().filter("id", Value(two.id)).first()->importer_id, 2);
    EXPECT_EQ(sim_->Must({{"cmd", "list"}})["recorders"][0]["connections"], 1);

    // No importer takes sockets for importer 3: the main importer serves that recorder itself.
    start_recorders({{{"serial", "SIM-THREE"},
                      {"mode", "dial"},
                      {"dial", dial()},
                      {"cameras", 1},
                      {"adminPassword", kAdminPassword}}});
    ASSERT_TRUE(both([&] { return host_->connections().count(three.id) > 0 && saw(three.id, 2); }));
    EXPECT_EQ(count_lines("served by importer 3, which takes no sockets: serving it here"), 1);
    EXPECT_EQ(fdb::objects<server::Server>().filter("id", Value(three.id)).first()->importer_id, 1);
    host2->stop();
    EXPECT_FALSE(std::filesystem::exists(hand_over_socket_path(*hand_over_folder_, 2)));
}

TEST(HandOverListener, RefusesAFolderOthersMayEnter) {
    auto folder = std::filesystem::path(::testing::TempDir()) /
                  ("hand-over-open-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    EXPECT_THROW(HandOverListener(hand_over_socket_path(folder, 2), {}, nullptr),
                 std::system_error);
    // Owner-only, it takes sockets at a file only its owner may open.
    ::chmod(folder.c_str(), 0700);
    {
        HandOverListener listener(hand_over_socket_path(folder, 2), {}, nullptr);
        struct stat st {};
        ASSERT_EQ(::stat(listener.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    std::filesystem::remove_all(folder);
}

TEST_P(ConnectionSimTest, ConnectionStatesReachTheDatabase) {
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 2}, {"adminPassword", kAdminPassword}},
                         {{"serial", "SIM-B"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    server::Server b = recorder("b", "SIM-B", started[1]["port"].get<int>(), 1);
    b.set_clearpassword("not-the-password");
    b.save();
    a.serverStatus_id = 1;  // Locating, as a new row starts
    a.save();
    make_host(true);

    // A recorder that accepts the login ends Connected.
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    // A recorder that refuses the password answers the login with a failure callback: the
    // server gets the login-failure status and one open login-failure row, and the host drops
    // the connection without a disconnect row. Later attempts fail the same way and keep the
    // one open row.
    ASSERT_TRUE(pass_until_stored(b.id, 1004)) << stored_status(b.id);
    pass_until([&] { return open_rows(b.id, 10000) != 0; });
    EXPECT_EQ(open_rows(b.id, 10000), 1u);
    const std::string dropped_b = "dropped connection to: " + std::to_string(b.id) + ",";
    ASSERT_TRUE(pass_until([&] { return count_lines(dropped_b) > 0; }));
    ASSERT_TRUE(pass_until([&] { return count_lines(dropped_b) > 1; }, 300));
    // Once the writes of those attempts are done: the first row is still the only one and still
    // open (no attempt closed it as a login would, to open another), the server still has the
    // login-failure status and was never stored as Connected on the way.
    ASSERT_TRUE(pool_->wait_until_written(120)) << "the write queue did not drain";
    EXPECT_EQ(open_rows(b.id, 10000), 1u);
    EXPECT_EQ(all_rows(b.id, 10000), 1u);
    EXPECT_EQ(open_rows(b.id, 14), 0u);
    EXPECT_EQ(stored_status(b.id), 1004);
    std::vector<std::int64_t> b_statuses;  // as the write thread stored them, in order
    for (const auto& line : log_lines()) {
        const std::string mark = "Updating server status: b ";
        const auto at = line.find(mark);
        const auto arrow = at == std::string::npos ? at : line.find(" => ", at);
        if (arrow != std::string::npos) b_statuses.push_back(std::stoll(line.substr(arrow + 4)));
    }
    EXPECT_EQ(std::count(b_statuses.begin(), b_statuses.end(), 3), 0)
        << ::testing::PrintToString(b_statuses);

    // A drop stores one disconnect row (and the server Disconnected, which the host may replace
    // within the same pass when it connects again, so the test cannot count on seeing it); the
    // row stays until the next login closes it.
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(pass_until([&] { return all_rows(a.id, 14) != 0; })) << stored_status(a.id);
    EXPECT_EQ(all_rows(a.id, 14), 1u);

    // The host connects again; the first login on the new connection closes the disconnect row.
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    pass_until([&] { return open_rows(a.id, 14) == 0; });
    EXPECT_EQ(open_rows(a.id, 14), 0u);
}

TEST_P(ConnectionSimTest, DeviceNamesAreAskedOnceAndEventTimesOutOfRangeAreRefused) {
    constexpr std::int64_t kButtonType = 10006;
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    void* raw = registered_session(a.id)->zqapi_handle()->hev();
    const std::size_t asked_before = hooks.zqtest_CallCount(raw, "GetDeviceName");
    auto button = [&](std::int64_t time) {
        nlohmann::json payload = {{"camera", 1}};
        if (time) payload["time"] = time;
        sim_->Must({{"cmd", "raise"},
                    {"id", started[0]["id"]},
                    {"kind", "DeviceButton"},
                    {"value", 1},
                    {"payload", payload}});
    };
    auto buttons = [&] {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(a.id))
            .filter("serverEventType", Value(kButtonType))
            .count();
    };

    // Five presses of one device: five rows named by the recorder, one question for the name.
    for (int i = 0; i < 5; ++i) button(0);
    ASSERT_TRUE(pass_until([&] { return buttons() == 5; }, 300)) << buttons();
    for (const auto& row :
         fdb::objects<server::ServerEvent>().filter("serverEventType", Value(kButtonType)).all())
        EXPECT_EQ(row.details, "Camera 1");
    EXPECT_EQ(hooks.zqtest_CallCount(raw, "GetDeviceName") - asked_before, 1u);

    // Times before 2000 or after 2099 store nothing; the first refusal is logged at once, the
    // rest are counted for the next report. A press with a sane time is stored as before.
    button(-1);
    button(946684799);
    button(4102444800);
    button(std::time(nullptr));
    ASSERT_TRUE(pass_until([&] { return buttons() == 6; }, 300)) << buttons();
    for (int i = 0; i < 20; ++i) host_->run_pass();
    EXPECT_EQ(buttons(), 6u);
    EXPECT_EQ(count_lines("Callbacks refused for an event time outside the years 2000"), 1);
    EXPECT_EQ(count_lines("(server/kind: callbacks) " + std::to_string(a.id) +
                          "/18: 1; the last gave -1"),
              1);
}

// A payload copy naming a device, port, target or sensor (camera) and a trigger or rule.
struct Names : zqapi::events::PayloadCopy {
    Names(std::uint32_t c, std::uint32_t t = 0) : c_(c), t_(t) {}
    std::optional<std::uint32_t> camera_field() const override { return c_; }
    std::optional<std::uint32_t> trigger_field() const override { return t_; }
    std::uint32_t c_, t_;
};

// What a recorder's alarms name, for the detail readers.
nlohmann::json alarm_state() {
    return {
        {"devices",
         {{{"id", 2001},
           {"kind", "accesscontrol"},
           {"name", "Door panel"},
           {"type", "Panel"},
           {"message", "Lock jammed"}},
          {{"id", 2002}, {"kind", "accesscontrol"}, {"name", ""}, {"type", ""}, {"message", ""}},
          {{"id", 2003}, {"kind", "input"}, {"name", "Side door"}, {"message", ""}}}},
        {"sensors",
         {{{"id", 5}, {"label", "CPU temperature"}, {"value", 71}},
          {{"id", 6}, {"label", ""}, {"value", 3}},
          {{"id", 7}, {"label", "Fan"}, {"value", nullptr}}}},
        {"targets",
         {{{"id", 3}, {"address", "/mnt/a"}, {"mountPoint", "/mnt/a"}},
          {{"id", 4},
           {"address", "nas"},
           {"mountPoint", "/mnt/b"},
           {"tmHourEnd", 200},
           {"tmHourCurrent", 100}},
          {{"id", 5}, {"address", "nas"}, {"mountPoint", "/mnt/c"}}}},
        {"exportStatus", {{"profileId", -1}, {"state", 8}}},
        {"drives", {{{"index", 1}, {"name", "Drive 2"}, {"message", "Failing"}}}},
        {"storage",
         {{{"index", 0}, {"name", "Array 0"}, {"type", "RAID 5"}, {"message", "Rebuilding"}}}},
        {"uartPorts", {{{"id", 1}, {"name", ""}}, {{"id", 3}, {"name", "COM3"}}}},
        {"ipPorts",
         {{{"id", 2}, {"name", "Till"}, {"address", ""}, {"ipPort", 0}},
          {{"id", 9}, {"name", "Till 9"}, {"address", "10.0.0.9"}, {"ipPort", 4001}}}},
        {"analyticsRules", {{{"device", 1}, {"id", 3}, {"name", "Loitering"}}}},
        {"softTriggers", {{{"id", 4}, {"name", "Panic"}}}},
        {"inputTriggers", {{{"device", 2003}, {"id", 0}, {"name", "Door contact"}}}},
    };
}

TEST_P(ConnectionSimTest, DetailTextsAreReadFromTheRecorder) {
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", alarm_state()}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    auto& connection = dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(a.id));
    ZqapiEventFunctions reader(a.id, connection);

    using R = ZqapiEventFunctions;
    struct Case {
        const char* what;
        std::function<std::string(R&)> read;
        std::string details;
    };
    const std::vector<Case> cases = {
        {"content age of storage", [](R& r) { return r.GetContentAgeAlarmDetails(Names(0)); },
         "Storage"},
        {"content age, address equal to mount point",
         [](R& r) { return r.GetContentAgeAlarmDetails(Names(3)); }, "Archive /mnt/a"},
        {"content age", [](R& r) { return r.GetContentAgeAlarmDetails(Names(4)); },
         "Archive nas at /mnt/b"},
        {"manual export", [](R& r) { return r.get_auto_export_details(Names(0)); },
         "Manual Auto Export. Status: Writing Media"},
        {"sensor with label and value", [](R& r) { return r.GetSensorAlarmDetails(5); },
         "CPU temperature sensor id: 5 value: 71"},
        {"sensor without label", [](R& r) { return r.GetSensorAlarmDetails(6); },
         "sensor id: 6 value: 3"},
        {"sensor whose value cannot be read", [](R& r) { return r.GetSensorAlarmDetails(7); },
         "Fan sensor id: 7 value: None"},
        {"sensor the recorder does not know", [](R& r) { return r.GetSensorAlarmDetails(8); },
         "sensor id: 8 value: None"},
        {"archive target in use", [](R& r) { return r.get_archive_alarm_details(-3, Names(4)); },
         "Already in use for nas at /mnt/b"},
        {"archive path missing", [](R& r) { return r.get_archive_alarm_details(-2, Names(4)); },
         "Path not found for nas at /mnt/b"},
        {"archive disconnected", [](R& r) { return r.get_archive_alarm_details(-1, Names(4)); },
         "Disconnected for nas at /mnt/b"},
        {"archive connected", [](R& r) { return r.get_archive_alarm_details(0, Names(4)); },
         "nas at /mnt/b"},
        {"archive task full scan",
         [](R& r) { return r.get_archive_task_details(-10, Names(5)).text; },
         "Failed Full Local Scan on nas at /mnt/c"},
        {"archive task write hang",
         [](R& r) { return r.get_archive_task_details(-80, Names(5)).text; },
         "Failed Target File Write Hang on nas at /mnt/c"},
        {"archive task not caught up",
         [](R& r) { return r.get_archive_task_details(-70, Names(5)).text; },
         "Archiving Task Behind on nas at /mnt/c"},
        {"archive task ok but behind",
         [](R& r) { return r.get_archive_task_details(0, Names(4)).text; },
         "Archiving Task Behind on nas at /mnt/b"},
        {"archive task ok", [](R& r) { return r.get_archive_task_details(0, Names(5)).text; },
         "nas at /mnt/c"},
        {"integration authentication error",
         [](R& r) { return r.get_integration_alarm_details(-4, Names(2001)); },
         "Authentication error on Door panel - Panel"},
        {"integration device without name or type",
         [](R& r) { return r.get_integration_alarm_details(0, Names(2002)); },
         "Security Integration Device 2002 - unknown"},
        {"device failure", [](R& r) { return r.get_device_failure_details(Names(2001)); },
         "Door panel: Lock jammed"},
        {"device failure without message",
         [](R& r) { return r.get_device_failure_details(Names(2003)); }, "Side door"},
        {"drive", [](R& r) { return r.GetStorageDetails(Names(1)); }, "Drive 2: Failing"},
        {"storage", [](R& r) { return r.GetSystemManagementDetails(Names(0)); },
         "Rebuilding on RAID 5 Array 0"},
        {"UART port without name", [](R& r) { return r.get_uart_serial_port_details(Names(1)); },
         "1"},
        {"UART port", [](R& r) { return r.get_uart_serial_port_details(Names(3)); }, "COM3"},
        {"IP port without address", [](R& r) { return r.get_ip_serial_port_details(Names(2)); },
         "Till at unknown"},
        {"IP port", [](R& r) { return r.get_ip_serial_port_details(Names(9)); },
         "Till 9 at 10.0.0.9:4001"},
        {"analytics rule", [](R& r) { return r.get_camera_analytics_details(Names(1, 3)); },
         "Loitering"},
        {"analytics rule that cannot be read",
         [](R& r) { return r.get_camera_analytics_details(Names(1, 99)); }, ""},
        {"soft trigger", [](R& r) { return r.GetSoftTriggerDetails(4); }, "Panic"},
        {"soft trigger that cannot be read", [](R& r) { return r.GetSoftTriggerDetails(99); }, ""},
        {"input trigger", [](R& r) { return r.GetInputTriggerDetails(Names(2003, 0)); },
         "Door contact"},
        {"type name", [](R& r) { return r.get_type_name(Names(2001)); }, "Panel"},
        {"device message", [](R& r) { return r.get_device_message(Names(2001)); }, "Lock jammed"},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(c.read(reader), c.details) << c.what;
        } catch (const std::exception& e) {
            ADD_FAILURE() << c.what << ": " << e.what();
        }
    }
    EXPECT_EQ(
        count_lines("GetSensorValue failed, server=" + std::to_string(a.id) + ", sensor_id=7"), 1);
    EXPECT_EQ(count_lines("GetSoftTriggerName failed, server=" + std::to_string(a.id) +
                          ", soft_trigger_id=99"),
              1);
    EXPECT_EQ(reader.get_archive_task_details(0, Names(4)).behind, std::optional<bool>(true));
    EXPECT_EQ(reader.get_archive_task_details(0, Names(5)).behind, std::nullopt);

    // Reads without a trap raise the library's error; those with one give their texts for it.
    EXPECT_THROW(reader.GetStorageDetails(Names(7)), zqapi_binding::Error);
    EXPECT_THROW(reader.get_archive_alarm_details(-1, Names(42)), zqapi_binding::Error);
    sim_->Must({{"cmd", "fault"},
                {"id", started[0]["id"]},
                {"failOp", {{"op", "exportprofilestatus"}, {"rc", -7}}}});
    EXPECT_EQ(reader.get_auto_export_details(Names(0)), "Auto Export: Status unavailable");
    EXPECT_EQ(count_lines("Failed to get export profile status, server=" + std::to_string(a.id)),
              1);
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"clear", true}});
    sim_->Must({{"cmd", "patch"},
                {"id", started[0]["id"]},
                {"notify", false},
                {"state",
                 {{"exportStatus", {{"profileId", 1}, {"state", 2}}},
                  {"exportProfiles", {{{"id", 1}, {"name", "Nightly"}}}}}}});
    EXPECT_EQ(reader.get_auto_export_details(Names(0)),
              "Profile: Nightly. Status: Fetching Profile");
    sim_->Must({{"cmd", "patch"},
                {"id", started[0]["id"]},
                {"notify", false},
                {"state", {{"exportStatus", {{"profileId", 2}, {"state", 10}}}}}});
    EXPECT_EQ(reader.get_auto_export_details(Names(0)), "Profile: None. Status: Process Succeeded");
}

// Alarms store names the recorder gives (an archive target's address, an input trigger's name):
// each is asked once per recorder, however many alarms name it, and again once the recorder's
// configuration has changed, so that a renamed target shows its new name.
TEST_P(ConnectionSimTest, AlarmNamesAreAskedOnceAndAgainAfterAConfigurationChange) {
    constexpr std::int64_t kArchiveType = 10007;
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", alarm_state()}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    // The requests the recorder received, by the simulator's operation name.
    auto asked = [&](const char* op) {
        const auto received = sim_->Must({{"cmd", "list"}})["recorders"][0]["received"];
        return received.value(op, std::int64_t{0});
    };
    std::int64_t time = std::time(nullptr) - 1000;
    auto raise = [&](const char* kind, std::int64_t value, nlohmann::json payload) {
        payload["time"] = time++;
        sim_->Must({{"cmd", "raise"},
                    {"id", started[0]["id"]},
                    {"kind", kind},
                    {"value", value},
                    {"payload", payload}});
    };
    auto archive_pulse = [&] {
        raise("ArchiveAlarm", -1, {{"camera", 4}});
        raise("ArchiveAlarm", 0, {{"camera", 4}});
    };
    auto archive_rows = [&] {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(a.id))
            .filter("serverEventType", Value(kArchiveType))
            .order_by({"id"})
            .all();
    };
    auto closed_rows = [&](std::size_t n) {
        return pass_until(
            [&] {
                auto rows = archive_rows();
                return rows.size() == n && open_rows(a.id, kArchiveType) == 0;
            },
            300);
    };

    // Input triggers without a rule store nothing, but each is set up with its trigger's name;
    // the archive pulses after them are stored once those have been handled. The first of each
    // asks; of the ten after it, none does, or one when the recorder reported a configuration
    // change meanwhile (the importer's connect-time writes make it report one).
    auto trigger_pulse = [&] {
        raise("InputTrigger", 1, {{"camera", 2003}, {"trigger", 0}});
        raise("InputTrigger", 0, {{"camera", 2003}, {"trigger", 0}});
    };
    trigger_pulse();
    archive_pulse();
    ASSERT_TRUE(closed_rows(1)) << archive_rows().size();
    const std::int64_t targets_before = asked("targetinfo");
    const std::int64_t triggers_before = asked("inputtriggername");
    EXPECT_GE(targets_before, 1);
    EXPECT_GE(triggers_before, 1);
    for (int i = 0; i < 10; ++i) trigger_pulse();
    for (int i = 0; i < 10; ++i) archive_pulse();
    ASSERT_TRUE(closed_rows(11)) << archive_rows().size();
    for (const auto& row : archive_rows()) EXPECT_EQ(row.details, "Disconnected for nas at /mnt/b");
    EXPECT_LE(asked("targetinfo") - targets_before, 1);
    EXPECT_LE(asked("inputtriggername") - triggers_before, 1);

    // The target is renamed and the recorder says its configuration changed.
    nlohmann::json state = alarm_state();
    for (auto& target : state["targets"])
        if (target["id"] == 4) target["address"] = "nas2";
    sim_->Must({{"cmd", "patch"},
                {"id", started[0]["id"]},
                {"notify", true},
                {"state", {{"targets", state["targets"]}}}});
    archive_pulse();
    ASSERT_TRUE(closed_rows(12)) << archive_rows().size();
    EXPECT_EQ(archive_rows().back().details, "Disconnected for nas2 at /mnt/b");
    const std::int64_t targets_after_change = asked("targetinfo");
    for (int i = 0; i < 10; ++i) archive_pulse();
    ASSERT_TRUE(closed_rows(22)) << archive_rows().size();
    EXPECT_EQ(archive_rows().back().details, "Disconnected for nas2 at /mnt/b");
    EXPECT_EQ(asked("targetinfo"), targets_after_change);
    EXPECT_EQ(count_lines("zqAPICallback"), 0);
}

// What a connection asks the recorder, counted by the simulator. The ownership name is the
// connection's state: it is sent only when it changes, so the takes under the installation's own
// name cost no call and only an owner of another name costs two (its name and the way back).
// One configuration read asks for the serial ports once (an overview, then each port's id and
// details, a record read being a size query and a fill). A new connection knows no name and
// sets it again.
TEST_P(ConnectionSimTest, AConnectionSetsItsOwnershipNameOnlyWhenItChangesAndReadsThePortsOnce) {
    nlohmann::json state = alarm_state();
    const std::int64_t uarts = static_cast<std::int64_t>(state["uartPorts"].size());
    const std::int64_t ips = static_cast<std::int64_t>(state["ipPorts"].size());
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", state}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    auto listed = [&] { return sim_->Must({{"cmd", "list"}})["recorders"][0]; };
    // The connection's reads are done once the recorder has been asked nothing new for a
    // hundred passes after its users were read.
    auto settled = [&] {
        nlohmann::json last;
        int same = 0;
        return pass_until(
            [&] {
                const nlohmann::json now = listed()["received"];
                same = now == last && now.value("users", 0) > 0 ? same + 1 : 0;
                last = now;
                return same > 100;
            },
            2000);
    };
    auto asked = [](const nlohmann::json& r, const char* op) {
        return r["received"].value(op, std::int64_t{0});
    };
    // setownership calls made under a name other than the installation's own.
    auto foreign_takes = [](const nlohmann::json& r) {
        std::int64_t n = 0;
        for (const auto& [owner, calls] : r["ownershipCalls"].items())
            if (owner != default_owner_name()) n += calls.get<std::int64_t>();
        return n;
    };
    ASSERT_TRUE(settled());
    const nlohmann::json first = listed();
    const std::int64_t reads =
        asked(first, "securepasswordsenabled");  // one per configuration read
    ASSERT_GE(reads, 1);
    // The installation's own takes are made, under its name, and the recorder was told the name
    // once, plus twice for each take under another name.
    EXPECT_GE(first["ownershipCalls"].value(default_owner_name(), 0), 1) << first.dump();
    EXPECT_LE(asked(first, "setownername"), 1 + 2 * foreign_takes(first)) << first.dump();
    EXPECT_GE(asked(first, "setownername"), 1);
    EXPECT_EQ(asked(first, "serialoverview"), 2 * reads) << first.dump();
    EXPECT_EQ(asked(first, "serialports"), (uarts + ips) * reads);
    EXPECT_EQ(asked(first, "uartportinfo"), 2 * uarts * reads);
    EXPECT_EQ(asked(first, "ipportinfo"), 2 * ips * reads);

    // The recorder reports a configuration change (its UART ports enabled): the ports are read
    // once more, and the name the connection has is not sent again. The configuration is known
    // to be loaded: the version is asked by the snapshot of each read, by nothing else.
    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    void* raw = registered_session(a.id)->zqapi_handle()->hev();
    const std::size_t versions_before = hooks.zqtest_CallCount(raw, "GetServerVersion");
    for (auto& port : state["uartPorts"]) port["use"] = 1;
    sim_->Must({{"cmd", "patch"},
                {"id", started[0]["id"]},
                {"notify", true},
                {"state", {{"uartPorts", state["uartPorts"]}}}});
    ASSERT_TRUE(pass_until([&] { return asked(listed(), "securepasswordsenabled") > reads; }, 300));
    ASSERT_TRUE(settled());
    const nlohmann::json changed = listed();
    const std::int64_t reads_after = asked(changed, "securepasswordsenabled");
    EXPECT_EQ(asked(changed, "serialoverview"), 2 * reads_after) << changed.dump();
    EXPECT_EQ(asked(changed, "uartportinfo"), 2 * uarts * reads_after);
    EXPECT_EQ(hooks.zqtest_CallCount(raw, "GetServerVersion") - versions_before,
              static_cast<std::size_t>(reads_after - reads));
    EXPECT_LE(asked(changed, "setownername") - asked(first, "setownername"),
              2 * (foreign_takes(changed) - foreign_takes(first)))
        << changed.dump();

    // The recorder drops the connection; the next one starts without a known name.
    const std::int64_t names_before_drop = asked(changed, "setownername");
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(pass_until([&] { return listed().value("logins", 0) >= 2; }, 600));
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    ASSERT_TRUE(settled());
    EXPECT_GT(asked(listed(), "setownername"), names_before_drop);
    EXPECT_EQ(count_lines("zqAPICallback"), 0);
}

// A configuration read asks the recorder once for each of its version, its description and its
// failover state: the version answers the loaded check and goes into the snapshot, the
// description is asked by the snapshot (the users read names it only on a debug line), and the
// indicator upkeep takes the state the read stored. A recorder in standby still keeps its
// indicators untouched. After a drop the new connection asks again, once each.
TEST_P(ConnectionSimTest, AConfigurationReadAsksForTheVersionDescriptionAndFailoverStateOnce) {
    logger_->set_level(spdlog::level::info);
    struct Case {
        const char* serial;
        std::int32_t failover_state;  // 0: none set; 103: protected standby
        bool indicators_written;
    };
    const Case cases[] = {{"SIM-A", 0, true}, {"SIM-B", 103, false}};
    nlohmann::json specs = nlohmann::json::array();
    for (const Case& c : cases) {
        nlohmann::json state = alarm_state();
        state["failover"] = {{"state", c.failover_state}};
        state["version"] = std::string("7.2.0-") + c.serial;
        specs.push_back({{"serial", c.serial},
                         {"cameras", 1},
                         {"adminPassword", kAdminPassword},
                         {"state", state}});
    }
    auto started = start_recorders(specs);
    std::vector<server::Server> rows;
    for (std::size_t i = 0; i < started.size(); ++i)
        rows.push_back(
            recorder(cases[i].serial, cases[i].serial, started[i]["port"].get<int>(), 1));
    make_host(true);
    for (const auto& row : rows) ASSERT_TRUE(pass_until_stored(row.id, 3)) << stored_status(row.id);
    auto listed = [&](std::size_t i) { return sim_->Must({{"cmd", "list"}})["recorders"][i]; };
    auto asked = [](const nlohmann::json& r, const char* op) {
        return r["received"].value(op, std::int64_t{0});
    };
    // Settled once neither recorder has been asked anything new for a hundred passes after its
    // users were read.
    auto settled = [&] {
        nlohmann::json last;
        int same = 0;
        return pass_until(
            [&] {
                nlohmann::json now = nlohmann::json::array();
                bool users = true;
                for (std::size_t i = 0; i < rows.size(); ++i) {
                    now.push_back(listed(i)["received"]);
                    users = users && now.back().value("users", 0) > 0;
                }
                same = now == last && users ? same + 1 : 0;
                last = now;
                return same > 100;
            },
            2000);
    };
    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    const char* const once_per_read[] = {"GetServerVersion", "GetServerDescription"};
    // The version the snapshot stored for the recorder.
    auto stored_version = [&](std::size_t i, const std::string& version) {
        return fdb::objects<server::ServerProduct>()
            .filter("server", Value(rows[i].id))
            .filter("productVersion__name", Value(version))
            .count();
    };
    // Each connection's calls against its configuration reads (one SecurePasswordsEnabled
    // each), per recorder: the library's on the connection's handle, and the recorder's failover
    // requests (one for the failover state, one for the failback state). `before` holds the
    // recorder's counts of the earlier connections.
    struct Counts {
        std::int64_t reads = 0, failover = 0, takes = 0, indicator_writes = 0;
    };
    auto check_connection = [&](const char* when, const std::vector<Counts>& before) {
        std::vector<Counts> counts;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(std::string(when) + " " + cases[i].serial);
            const nlohmann::json r = listed(i);
            counts.push_back({asked(r, "securepasswordsenabled"), asked(r, "failover"),
                              asked(r, "setownership"), asked(r, "setindicators")});
            const std::int64_t reads = counts.back().reads - before[i].reads;
            EXPECT_GE(reads, 1);
            void* raw = registered_session(rows[i].id)->zqapi_handle()->hev();
            for (const char* name : once_per_read)
                EXPECT_EQ(static_cast<std::int64_t>(hooks.zqtest_CallCount(raw, name)), reads)
                    << name;
            EXPECT_EQ(counts.back().failover - before[i].failover, 2 * reads);
            EXPECT_EQ(asked(r, "setindicators") > 0, cases[i].indicators_written) << r.dump();
        }
        return counts;
    };
    ASSERT_TRUE(settled());
    const std::vector<Counts> first = check_connection("first connection", {{}, {}});
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(stored_version(i, std::string("7.2.0-") + cases[i].serial), 1u);

    // Both drop, and are updated while away: the next connection reads and stores the new
    // version.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        sim_->Must({{"cmd", "fault"}, {"id", started[i]["id"]}, {"drop", true}});
        sim_->Must({{"cmd", "patch"},
                    {"id", started[i]["id"]},
                    {"notify", false},
                    {"state", {{"version", std::string("7.3.0-") + cases[i].serial}}}});
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_TRUE(pass_until([&] { return listed(i).value("logins", 0) >= 2; }, 600));
        ASSERT_TRUE(pass_until_stored(rows[i].id, 3)) << stored_status(rows[i].id);
    }
    ASSERT_TRUE(settled());
    const std::vector<Counts> again = check_connection("after the reconnect", first);
    // The indicator types taken on the first connection are read back as this installation's:
    // the reconnect neither takes nor writes them again (its one take is Failover's).
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(cases[i].serial);
        EXPECT_EQ(again[i].indicator_writes, first[i].indicator_writes);
        EXPECT_LE(again[i].takes - first[i].takes, 1);
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(stored_version(i, std::string("7.3.0-") + cases[i].serial), 1u);
        EXPECT_EQ(stored_version(i, std::string("7.2.0-") + cases[i].serial), 0u);
    }
    EXPECT_EQ(count_lines("zqAPICallback"), 0);
}

// A recorder whose row moves to another importer while its batching windows hold pulses: the
// importer lets it go at its next row check and stores what each window held (the closings with
// their counts, which would otherwise wait for the windows' quiet time), for every kind.
TEST_P(ConnectionSimTest, ARecorderMovedAwayHasWhatItsWindowsHeldStored) {
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", alarm_state()}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    camera::Camera cam = camera(a, 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    struct Kind {
        const char* what;
        const char* kind;
        std::int64_t open, close;
        nlohmann::json payload;
        bool camera;
        std::int64_t type;
    };
    const std::vector<Kind> kinds = {
        {"video loss", "VideoLoss", 1, 0, {{"camera", 1}}, true, 6},
        {"camera disconnected", "Connected", 0, 1, {{"camera", 1}, {"type", 0}}, true, 8},
        {"soft trigger", "SoftTrigger", 1, 0, {{"trigger", 4}}, false, 9},
    };
    // (rows, open rows, summed counts) of a kind.
    auto stored = [&](const Kind& k) {
        std::int64_t rows = 0, open = 0, counted = 0;
        auto add = [&](const auto& e) {
            ++rows;
            if (!e.endTime) ++open;
            counted += e.countInDuration;
        };
        if (k.camera) {
            for (const auto& e : camera::all_camera_events()
                                     .filter("camera", Value(cam.id))
                                     .filter("cameraEventType", Value(k.type))
                                     .all())
                add(e);
        } else {
            for (const auto& e : fdb::objects<server::ServerEvent>()
                                     .filter("server", Value(a.id))
                                     .filter("serverEventType", Value(k.type))
                                     .all())
                add(e);
        }
        return std::make_tuple(rows, open, counted);
    };
    // Four pulses of each kind within one window; each window's first opening is written at the
    // next flush pass, the closings stay in the window.
    constexpr int kPulses = 4;
    const std::int64_t time = std::time(nullptr);
    for (int i = 0; i < kPulses; ++i)
        for (const auto& k : kinds)
            for (std::int64_t value : {k.open, k.close}) {
                nlohmann::json payload = k.payload;
                payload["time"] = time;
                sim_->Must({{"cmd", "raise"},
                            {"id", started[0]["id"]},
                            {"kind", k.kind},
                            {"value", value},
                            {"payload", payload}});
            }
    ASSERT_TRUE(pass_until([&] {
        for (const auto& k : kinds)
            if (std::get<1>(stored(k)) != 1) return false;
        return true;
    }));
    for (const auto& k : kinds) EXPECT_EQ(std::get<2>(stored(k)), 0) << k.what;

    move_to_importer(a.id, 2);
    ASSERT_TRUE(pass_until([&] { return host_->connections().count(a.id) == 0; }));
    ASSERT_TRUE(pool_->wait_until_written(60)) << "the write queue did not drain";
    for (const auto& k : kinds)
        EXPECT_EQ(stored(k),
                  std::make_tuple(std::int64_t{1}, std::int64_t{0}, std::int64_t{kPulses}))
            << k.what;
    EXPECT_EQ(count_lines("zqAPICallback"), 0);
}

TEST_P(ConnectionSimTest, TheSerialPortTableFollowsTheRecordersPortLists) {
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", alarm_state()}}});
    const auto sim_id = started[0]["id"];
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    ASSERT_TRUE(pass_until([&] { return registered_session(a.id)->is_full_config_loaded(); }));
    auto& connection = dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(a.id));
    ZqapiEventFunctions reader(a.id, connection);
    using Kind = std::optional<SerialPortKind>;

    // Ports never reported connected or not are neither opened nor closed; each is recorded
    // with the kind the recorder lists it as.
    auto first = reader.get_serial_port_ids_to_open_or_close_events();
    EXPECT_TRUE(first.to_open.empty());
    EXPECT_TRUE(first.to_close.empty());
    ASSERT_EQ(reader.serial_port_id_to_info_map().size(), 4u);
    EXPECT_EQ(reader.serial_port_id_to_info_map().at(1).kind, Kind(SerialPortKind::uart));
    EXPECT_EQ(reader.serial_port_id_to_info_map().at(3).kind, Kind(SerialPortKind::uart));
    EXPECT_EQ(reader.serial_port_id_to_info_map().at(2).kind, Kind(SerialPortKind::ip));
    EXPECT_EQ(reader.serial_port_id_to_info_map().at(9).kind, Kind(SerialPortKind::ip));
    EXPECT_EQ(reader.is_serial_port_enabled(2), std::optional<bool>(true));
    EXPECT_EQ(reader.is_serial_port_enabled(77), std::nullopt);

    // UART 1 connected, IP 2 disconnected, IP 9 connected, UART 3 never reported. Then UART 1 is
    // disabled, IP 9 removed, and UART 3 (never reported) disabled.
    EXPECT_EQ(reader.update_serial_info_status(1, true).text(),
              "is_enabled: True, is_connected: True");
    reader.update_serial_info_status(2, false);
    reader.update_serial_info_status(9, true);
    sim_->Must(
        {{"cmd", "patch"},
         {"id", sim_id},
         {"notify", false},
         {"state",
          {{"uartPorts",
            {{{"id", 1}, {"name", ""}, {"use", 0}}, {{"id", 3}, {"name", "COM3"}, {"use", 0}}}},
           {"ipPorts", {{{"id", 2}, {"name", "Till"}, {"use", 2}}}}}}});
    auto changes = reader.get_serial_port_ids_to_open_or_close_events();
    using Ports = std::map<std::uint32_t, Kind>;
    EXPECT_EQ(changes.to_open, (Ports{{2, SerialPortKind::ip}}));
    EXPECT_EQ(changes.to_close, (Ports{{1, SerialPortKind::uart}, {9, SerialPortKind::ip}}));
    EXPECT_EQ(reader.serial_port_id_to_info_map().count(9), 0u);
    EXPECT_EQ(reader.is_serial_port_enabled(1), std::optional<bool>(false));
    EXPECT_EQ(reader.serial_port_id_to_info_map().at(3).text(),
              "is_enabled: False, is_connected: None");

    // An overview that cannot be read changes nothing.
    sim_->Must(
        {{"cmd", "fault"}, {"id", sim_id}, {"failOp", {{"op", "serialoverview"}, {"rc", -7}}}});
    auto failed = reader.get_serial_port_ids_to_open_or_close_events();
    EXPECT_TRUE(failed.to_open.empty() && failed.to_close.empty());
    EXPECT_EQ(reader.serial_port_id_to_info_map().size(), 3u);
    EXPECT_EQ(reader.is_serial_port_enabled(2), std::optional<bool>(true));
    sim_->Must({{"cmd", "fault"}, {"id", sim_id}, {"clear", true}});
    EXPECT_EQ(reader.get_serial_port_ids_to_open_or_close_events().to_open,
              (Ports{{2, SerialPortKind::ip}}));
}

TEST_P(ConnectionSimTest, MetadataItemsAndPropertiesAreRead) {
    nlohmann::json state = {
        {"metadata",
         {{{"guid", "9a1e0000-0000-4000-8000-000000000001"},
           {"type", 4},
           {"itemDataU32", 1},
           {"properties", nlohmann::json::array({nlohmann::json::array({"City", "Leeds"}),
                                                 nlohmann::json::array({"AssetTag", "AT-7"}),
                                                 nlohmann::json::array({"Floor", "3"})})}},
          {{"guid", "9a1e0000-0000-4000-8000-000000000002"},
           {"type", 1},
           {"properties",
            nlohmann::json::array({nlohmann::json::array({"Contact", "Ops desk"})})}}}}};
    auto started = start_recorders(
        {{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}, {"state", state}},
         {{"serial", "SIM-B"},
          {"cameras", 1},
          {"adminPassword", kAdminPassword},
          {"state", {{"metadataSupported", false}}}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    server::Server b = recorder("b", "SIM-B", started[1]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    ASSERT_TRUE(pass_until_stored(b.id, 3)) << stored_status(b.id);
    auto reader_of = [&](std::int64_t id) {
        return std::make_unique<ZqapiEventFunctions>(
            id, dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(id)));
    };
    auto ra = reader_of(a.id);
    auto items = ra->check_camera_and_server_mdata_types();
    ASSERT_EQ(items.cameras.size(), 1u);
    ASSERT_TRUE(items.server.has_value());
    const std::int64_t camera = zqapi::events::server_device_guid_from_payload_id(1);
    auto metadata = ra->get_camera_metadata(items.cameras.at(camera));
    auto expected = empty_camera_metadata();
    for (auto& [k, v] : expected) {
        if (k == "city") v = "Leeds";
        if (k == "assetTag") v = "AT-7";
    }
    expected.emplace_back("floor", "3");
    EXPECT_EQ(metadata, expected);
    EXPECT_EQ(ra->get_camera_metadata(std::nullopt), empty_camera_metadata());

    auto system = get_server_mdata_type_system(*registered_session(a.id)->zqapi_handle(), "a",
                                               items.server, logger_);
    auto expected_system = empty_camera_metadata();
    for (auto& [k, v] : expected_system)
        if (k == "contact") v = "Ops desk";
    EXPECT_EQ(system, expected_system);
    EXPECT_TRUE(
        get_server_mdata_type_system(*registered_session(a.id)->zqapi_handle(), "a", {}, logger_)
            .empty());

    // A property that cannot be read is logged and left empty; the rest are read.
    sim_->Must({{"cmd", "fault"},
                {"id", started[0]["id"]},
                {"failOp", {{"op", "metadataproperty"}, {"rc", -9}}}});
    auto partly = get_server_mdata_type_system(*registered_session(a.id)->zqapi_handle(), "a",
                                               items.server, logger_);
    EXPECT_EQ(partly, empty_camera_metadata());
    EXPECT_EQ(count_lines("Failed to get 'a' metadata property 1 of 1 error given:"), 1);
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"clear", true}});

    // A failing item read keeps what was read before it.
    sim_->Must({{"cmd", "fault"},
                {"id", started[0]["id"]},
                {"failOp", {{"op", "metadataitem"}, {"rc", -9}}}});
    auto none = ra->check_camera_and_server_mdata_types();
    EXPECT_TRUE(none.cameras.empty());
    EXPECT_FALSE(none.server.has_value());
    EXPECT_EQ(count_lines("GetMetadataItem failed, server=" + std::to_string(a.id)), 1);
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"clear", true}});
    EXPECT_EQ(ra->check_camera_and_server_mdata_types().cameras.size(), 1u);

    // A recorder without metadata support has none, said at debug level only.
    auto unsupported = reader_of(b.id)->check_camera_and_server_mdata_types();
    EXPECT_TRUE(unsupported.cameras.empty());
    EXPECT_FALSE(unsupported.server.has_value());
    EXPECT_EQ(count_lines("NumMetadataItems failed, server=" + std::to_string(b.id)), 0);
}

TEST_P(ConnectionSimTest, AlarmKindsReachTheDatabaseWithTheRecordersTexts) {
    constexpr std::int64_t kButtonType = 10006;
    nlohmann::json state = alarm_state();
    state["healthMessages"] = {{{"alarm", 1}, {"message", "Battery low"}, {"code", "B12"}},
                               {{"alarm", 2}, {"message", "Tamper"}, {"code", "T1"}}};
    state["uartPorts"] = {{{"id", 1}, {"name", ""}, {"use", 0}},
                          {{"id", 3}, {"name", "COM3"}, {"use", 1}}};
    auto started = start_recorders({{{"serial", "SIM-A"},
                                     {"cameras", 1},
                                     {"adminPassword", kAdminPassword},
                                     {"state", state}}});
    const auto sim_id = started[0]["id"];
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);

    auto raise = [&](const char* kind, std::int64_t value, nlohmann::json payload) {
        sim_->Must({{"cmd", "raise"},
                    {"id", sim_id},
                    {"kind", kind},
                    {"value", value},
                    {"payload", std::move(payload)}});
    };
    auto rows = [&](std::int64_t type) {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(a.id))
            .filter("serverEventType", Value(type))
            .order_by({"id"})
            .all();
    };
    // Passes until `type` has `n` rows, of which `open` are open.
    auto until_rows = [&](std::int64_t type, std::size_t n, std::size_t open) {
        return pass_until(
            [&] { return all_rows(a.id, type) == n && open_rows(a.id, type) == open; }, 300);
    };
    // A button press, which is always stored, behind the callbacks raised so far: once its row
    // is there, those callbacks have been written or dropped.
    std::size_t presses = 0;
    auto handled = [&] {
        raise("DeviceButton", 1, {{"camera", 1}});
        ++presses;
        return pass_until([&] { return all_rows(a.id, kButtonType) == presses; }, 300);
    };

    struct Case {
        const char* what;
        const char* kind;
        std::int64_t value;
        nlohmann::json payload;
        std::int64_t type;
        std::string details;
    };
    const std::vector<Case> openings = {
        {"archive target",
         "ArchiveAlarm",
         -1,
         {{"camera", 4}},
         10007,
         "Disconnected for nas at /mnt/b"},
        {"archive task",
         "ArchiveTaskAlarm",
         -10,
         {{"camera", 5}},
         23,
         "Failed Full Local Scan on nas at /mnt/c"},
        {"drive", "StorageAlarm", 1, {{"camera", 1}}, 13, "Drive 2: Failing"},
        {"storage", "SysMgmt", 1, {{"camera", 0}}, 19, "Rebuilding on RAID 5 Array 0"},
        {"content age", "ContentAgeAlarm", 1, {{"camera", 3}}, 10008, "Archive /mnt/a"},
        {"automatic export",
         "ExportProfileStatus",
         1,
         {{"camera", 0}},
         10014,
         "Manual Auto Export. Status: Writing Media"},
        {"temperature sensor",
         "SensorAlarm",
         1,
         {{"trigger", 5}, {"type", 2}},
         21,
         "CPU temperature sensor id: 5 value: 71"},
        {"fan sensor without value",
         "SensorAlarm",
         1,
         {{"trigger", 7}, {"type", 3}},
         20,
         "Fan sensor id: 7 value: None"},
        {"device failure", "DeviceFail", 1, {{"camera", 2001}}, 12, "Door panel: Lock jammed"},
        {"soft trigger", "SoftTrigger", 1, {{"trigger", 4}}, 9, "Panic"},
        {"security integration",
         "AccessControlDeviceStatus",
         -4,
         {{"camera", 2001}},
         10011,
         "Authentication error on Door panel - Panel"},
        {"security health",
         "AccessControlHealth",
         1,
         {{"camera", 2001}, {"trigger", 0}},
         10015,
         "Door panel: Battery low (Code - B12)"},
        {"IP serial port",
         "SerialPortStatus",
         1,
         {{"camera", 2}, {"type", 1}},
         10012,
         "Till at unknown"},
        {"UART serial port", "SerialPortStatus", 4, {{"camera", 3}, {"type", 0}}, 10013, "COM3"},
    };
    for (const auto& c : openings) {
        raise(c.kind, c.value, c.payload);
        ASSERT_TRUE(until_rows(c.type, 1, 1)) << c.what << ": " << all_rows(a.id, c.type);
        EXPECT_EQ(rows(c.type).front().details, c.details) << c.what;
    }
    // An open row of these types shows the recorder's health warning.
    ASSERT_TRUE(pass_until_stored(a.id, 1000)) << stored_status(a.id);

    // Writing no row: a sensor of type 0, an access-control status still connecting, a health
    // message of a device's sub-unit (trigger 2), a serial port kind the catalogue does not
    // know, an opening of a disabled port (UART 1) and of a port never listed (77). A closing
    // of the same security health message closes its row by its details.
    raise("SensorAlarm", 1, {{"trigger", 6}, {"type", 0}});
    raise("AccessControlDeviceStatus", 2, {{"camera", 2002}});
    raise("AccessControlHealth", 2, {{"camera", 2001}, {"trigger", 2}});
    raise("SerialPortStatus", 1, {{"camera", 2}, {"type", 7}});
    raise("SerialPortStatus", 1, {{"camera", 1}, {"type", 0}});
    raise("SerialPortStatus", 1, {{"camera", 77}, {"type", 1}});
    sim_->Must(
        {{"cmd", "patch"},
         {"id", sim_id},
         {"notify", false},
         {"state",
          {{"healthMessages", {{{"alarm", 0}, {"message", "Battery low"}, {"code", "B12"}}}}}}});
    raise("AccessControlHealth", 0, {{"camera", 2001}, {"trigger", 0}});
    ASSERT_TRUE(until_rows(10015, 1, 0)) << open_rows(a.id, 10015);
    ASSERT_TRUE(handled()) << all_rows(a.id, kButtonType);
    for (std::int64_t type : {20, 21, 10011, 10012, 10013})
        EXPECT_EQ(all_rows(a.id, type), 1u) << type;
    EXPECT_EQ(all_rows(a.id, 22), 0u);
    EXPECT_EQ(all_rows(a.id, 10015), 1u);

    // The IP port connects again: its row closes. UART 3 is disabled on the recorder while
    // disconnected: the configuration change closes its row, and its next opening writes none.
    raise("SerialPortStatus", 0, {{"camera", 2}, {"type", 1}});
    ASSERT_TRUE(until_rows(10012, 1, 0));
    state["uartPorts"][1]["use"] = 0;
    sim_->Must({{"cmd", "patch"}, {"id", sim_id}, {"state", {{"uartPorts", state["uartPorts"]}}}});
    ASSERT_TRUE(until_rows(10013, 1, 0)) << open_rows(a.id, 10013);
    raise("SerialPortStatus", 1, {{"camera", 3}, {"type", 0}});
    ASSERT_TRUE(handled()) << all_rows(a.id, kButtonType);
    EXPECT_EQ(all_rows(a.id, 10013), 1u);

    // Re-enabled while still disconnected: the configuration change opens a row of the kind
    // the port is listed as (UART), not an IP port's.
    state["uartPorts"][1]["use"] = 1;
    sim_->Must({{"cmd", "patch"}, {"id", sim_id}, {"state", {{"uartPorts", state["uartPorts"]}}}});
    ASSERT_TRUE(until_rows(10013, 2, 1)) << all_rows(a.id, 10013);
    EXPECT_EQ(all_rows(a.id, 10012), 1u);

    // Software updates: the server shows the update in progress, then restarting.
    raise("UpdateStatus", 2, {{"camera", 0}});
    ASSERT_TRUE(pass_until_stored(a.id, 1001)) << stored_status(a.id);
    raise("UpdateStatus", 3, {{"camera", 0}});
    ASSERT_TRUE(pass_until_stored(a.id, 1003)) << stored_status(a.id);
}

TEST_P(ConnectionSimTest, TheConfigurationSnapshotHoldsWhatTheRecorderReports) {
    const std::string motion(168, 'M');
    std::string week(168, 'R');
    for (int h = 0; h < 24; ++h) week[h] = 'O';  // Sunday off
    week[24 + 9] = 'A';                          // Monday 9:00 on alarm
    nlohmann::json cameras = {{{"id", 1},
                               {"name", "Front door"},
                               {"ip", "10.1.0.1"},
                               {"serialNumber", "SN-1"},
                               {"type", "IP"},
                               {"port", 8080},
                               {"format", 5},
                               {"framerate", 15},
                               {"width", 1280},
                               {"height", 720},
                               {"schedule", motion}},
                              {{"id", 2},
                               {"name", "Yard"},
                               {"ip", ""},
                               {"type", ""},
                               {"port", -1},
                               {"format", 4},
                               {"framerate", 8},
                               {"width", 640},
                               {"height", 480},
                               {"schedule", week}},
                              {{"id", 3},
                               {"name", "Yard stream 2"},
                               {"ip", ""},
                               {"parent", 2},
                               {"primary", false},
                               {"type", ""},
                               {"width", 320},
                               {"height", 240}}};
    nlohmann::json rich = {
        {"description", "Main gate recorder"},
        {"cameras", cameras},
        {"devices",
         {{{"id", 1000}, {"kind", "audio"}, {"name", "Mic 1"}},
          {{"id", 1001}, {"kind", "input"}, {"name", "Door"}}}},
        {"uartPorts",
         {{{"id", 1}, {"name", "COM1"}, {"use", 1}}, {{"id", 4}, {"name", "COM4"}, {"use", 0}}}},
        {"ipPorts", {{{"id", 2}, {"name", "Till 1"}, {"use", 1}}}},
        {"softTriggers", {{{"id", 1}, {"name", "Lobby"}}, {{"id", 2}, {"name", "Gates"}}}},
        {"securePasswords", 1},
        {"secondReviewer", {{"enabled", true}, {"passwordOne", "a"}, {"passwordTwo", "b"}}},
        {"archiving", {{"dtmContentAge", 2592000}}},
        {"metadata",
         {{{"guid", "9a1e0000-0000-4000-8000-000000000001"},
           {"type", 4},
           {"itemDataU32", 1},
           {"properties", nlohmann::json::array({nlohmann::json::array({"AssetTag", "AT-7"}),
                                                 nlohmann::json::array({"City", "Leeds"})})}},
          {{"guid", "9a1e0000-0000-4000-8000-000000000002"},
           {"type", 1},
           {"properties",
            nlohmann::json::array({nlohmann::json::array({"Contact", "Ops desk"})})}}}}};
    nlohmann::json plain = rich;
    plain["metadataSupported"] = false;
    plain["securePasswords"] = 7;
    plain["secondReviewer"] = {{"enabled", false}};
    auto started = start_recorders(
        {{{"serial", "SIM-R"}, {"cameras", 0}, {"adminPassword", kAdminPassword}, {"state", rich}},
         {{"serial", "SIM-P"},
          {"cameras", 0},
          {"adminPassword", kAdminPassword},
          {"state", plain}}});
    server::Server r = recorder("r", "SIM-R", started[0]["port"].get<int>(), 1);
    server::Server p = recorder("p", "SIM-P", started[1]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(r.id, 3)) << stored_status(r.id);
    ASSERT_TRUE(pass_until_stored(p.id, 3)) << stored_status(p.id);
    // The serial as the recorder reports it, with blanks around it.
    sim_->Must({{"cmd", "patch"},
                {"id", started[0]["id"]},
                {"notify", false},
                {"state", {{"serial", " SIM-R \t"}}}});
    auto reader_of = [&](std::int64_t id) {
        return std::make_unique<ZqapiEventFunctions>(
            id, dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(id)));
    };
    auto guid = [](std::uint32_t id) {
        return zqapi::events::server_device_guid_from_payload_id(id);
    };
    auto with = [](MetadataMap m, const std::map<std::string, std::string>& values) {
        for (auto& [k, v] : m)
            if (values.count(k)) v = values.at(k);
        return m;
    };
    auto hours = [](const std::string& letters) {
        std::vector<std::uint8_t> out;
        for (char c : letters) out.push_back(c == 'O' ? 0 : c == 'M' ? 1 : c == 'R' ? 2 : 3);
        return out;
    };

    USER_CONFIG_DATA expected;
    expected.modelname = "QR-8000";
    expected.servername = "Main gate recorder";
    expected.platform = "enterprise";
    expected.serverserial = "SIM-R";
    expected.versionnumber = "9.4.1";
    expected.desiredOldestContent = 2592000;
    expected.secure_password_enabled = true;
    expected.has_second_reviewer = true;
    CameraConfigData front{
        guid(1),
        true,
        1,
        1,
        "10.1.0.1",
        "SN-1",
        "IP",
        "QC-1280",
        "Front door",
        "3.2.1",
        1,
        8080,
        "H264",
        15,
        "1280x720",
        schedule_text(hours(motion)),
        hours(motion),
        with(empty_camera_metadata(), {{"assetTag", "AT-7"}, {"city", "Leeds"}})};
    CameraConfigData yard{guid(2),     true,
                          2,           2,
                          "",          "",
                          "Analog",    "QC-640",
                          "Yard",      "3.2.1",
                          1,           0,
                          "MPEG4",     8,
                          "640x480",   schedule_text(hours(week)),
                          hours(week), empty_camera_metadata()};
    // A further stream without an address of its own reads its parent's device.
    CameraConfigData stream = yard;
    stream.camera_id = guid(3);
    stream.camera_name = "Yard stream 2";
    stream.streams = 0;
    expected.cameralist = {front, yard, stream};
    expected.server_camera_id_to_child_id_list = {{guid(2), {guid(3)}}};
    expected.audiolist = {{1000, "Mic 1", r.id}};
    expected.seriallist = {{1, "COM1", r.id}, {2, "Till 1", r.id}};
    expected.softtriggerlist = {{1, "Lobby", r.id}, {2, "Gates", r.id}};
    expected.server_mdata_type_sys = with(empty_camera_metadata(), {{"contact", "Ops desk"}});

    auto snapshot = reader_of(r.id)->get_config_data();
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->cameralist.at(0).recording_schedule.size(), 675u);
    EXPECT_EQ(
        snapshot->cameralist.at(0).recording_schedule, "b'" + [] {
            std::string s;
            for (int i = 0; i < 168; ++i) s += "\\x01";
            return s;
        }() + "'");
    EXPECT_EQ(snapshot->cameralist, expected.cameralist);
    EXPECT_EQ(*snapshot, expected);
    // The second reviewer's debug line shows its passwords hidden.
    // The recorders' configuration events read the snapshot too: only the lines of this read,
    // the last, count.
    {
        const auto lines = log_lines();
        auto from = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
            return l.find("Get config data") != std::string::npos;
        });
        ASSERT_NE(from, lines.rend());
        EXPECT_EQ(std::count_if(lines.rbegin(), from,
                                [](const std::string& l) {
                                    return l.find(
                                               "passwordOne: VALUE_HIDDEN, passwordTwo: "
                                               "VALUE_HIDDEN") != std::string::npos;
                                }),
                  1);
    }

    // Without metadata support every map is empty of values and the system map is none; a
    // secure-password answer other than 0 or 1 is unknown.
    auto other = reader_of(p.id)->get_config_data();
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(other->server_mdata_type_sys.empty());
    for (const auto& c : other->cameralist) EXPECT_EQ(c.metadata, empty_camera_metadata());
    EXPECT_EQ(other->secure_password_enabled, std::nullopt);
    EXPECT_FALSE(other->has_second_reviewer);

    // One read that fails without a trap fails the whole snapshot.
    sim_->Must({{"cmd", "fault"},
                {"id", started[0]["id"]},
                {"failOp", {{"op", "recordarchiveschedule"}, {"rc", -9}}}});
    EXPECT_THROW(reader_of(r.id)->get_config_data(), zqapi_binding::Error);
}

// Motion, analytics, input triggers and recording idle are kept only while a rule wants them or
// a row of their type is open: each kind is raised without a rule, with one, and with the rule
// gone while its row is still open, then once more after the row closed.
TEST_P(ConnectionSimTest, RuleFilteredKindsAreKeptForARuleOrWhileTheirRowIsOpen) {
    constexpr std::int64_t kButtonType = 10006;
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    const auto sim_id = started[0]["id"];
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    camera::Camera cam = camera(a, 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);

    struct Case {
        const char* what;
        const char* kind;
        nlohmann::json payload;
        bool camera;
        std::int64_t type;
        std::string details;
    };
    // The simulated recorder names analytics rule 1 of camera 1 and input 0 of its input device.
    const std::vector<Case> cases = {
        {"motion", "Motion", {{"camera", 1}}, true, 7, ""},
        {"analytics",
         "Analytics",
         {{"camera", 1}, {"trigger", 1}},
         true,
         9999,
         "Loitering at the door"},
        {"recording idle",
         "RecordIdle",
         {{"record", "ZQAPI_RecordIdlePayload"}, {"camera", 1}},
         true,
         9998,
         ""},
        {"input trigger",
         "InputTrigger",
         {{"camera", 1001}, {"trigger", 0}},
         false,
         10,
         "Input 1 contact 1"},
    };
    auto rows_of = [&](const Case& c) -> std::vector<std::pair<std::string, bool>> {
        std::vector<std::pair<std::string, bool>> out;
        if (c.camera) {
            for (const auto& e : camera::all_camera_events()
                                     .filter("camera", Value(cam.id))
                                     .filter("cameraEventType", Value(c.type))
                                     .order_by({"id"})
                                     .all())
                out.emplace_back(e.details, !e.endTime.has_value());
        } else {
            for (const auto& e : fdb::objects<server::ServerEvent>()
                                     .filter("server", Value(a.id))
                                     .filter("serverEventType", Value(c.type))
                                     .order_by({"id"})
                                     .all())
                out.emplace_back(e.details, !e.endTime.has_value());
        }
        return out;
    };
    // Raises each kind with `value`, then a button press, which is always stored: once its row
    // is there, the callbacks before it have been kept or dropped.
    int presses = 0;
    auto raise_all = [&](std::int64_t value) {
        for (const auto& c : cases)
            sim_->Must({{"cmd", "raise"},
                        {"id", sim_id},
                        {"kind", c.kind},
                        {"value", value},
                        {"payload", c.payload}});
        sim_->Must({{"cmd", "raise"},
                    {"id", sim_id},
                    {"kind", "DeviceButton"},
                    {"value", 1},
                    {"payload", {{"camera", 1000}}}});
        ++presses;
        return pass_until([&] { return all_rows(a.id, kButtonType) == std::size_t(presses); }, 300);
    };
    // The rules are read again once their period has passed and the next tick has forgotten the
    // answers given so far.
    auto rules_read_again = [&] {
        clock_ += 60;
        host_->run_pass();
    };
    auto camera_status = [&] {
        return fdb::objects<camera::Camera>().get("id", Value(cam.id)).status_id;
    };
    using Rows = std::vector<std::pair<std::string, bool>>;

    auto last_recorded = [&] {
        return fdb::objects<camera::Camera>().get("id", Value(cam.id)).lastRecordedVideo;
    };

    // No rule: nothing is stored, but recording that resumes still sets the camera's last
    // recorded video.
    ASSERT_TRUE(raise_all(1));
    EXPECT_FALSE(last_recorded());
    ASSERT_TRUE(raise_all(0));
    for (const auto& c : cases) EXPECT_EQ(rows_of(c), Rows{}) << c.what;
    EXPECT_EQ(camera_status(), 1);
    EXPECT_TRUE(pass_until([&] { return last_recorded().has_value(); }));

    // A rule on the four types: the openings are stored with their details, and motion sets the
    // camera's status.
    auto condition = rule_for("7,9999,9998,10", true, true);
    rules_read_again();
    ASSERT_TRUE(raise_all(1));
    for (const auto& c : cases) {
        ASSERT_TRUE(pass_until([&] { return !rows_of(c).empty(); })) << c.what;
        EXPECT_EQ(rows_of(c), (Rows{{c.details, true}})) << c.what;
    }
    EXPECT_TRUE(pass_until([&] { return camera_status() == 2; })) << camera_status();

    // The rule is gone, but each row is still open: the closings are written.
    rules::Rule rule = fdb::objects<rules::Rule>().get("id", Value(condition.rule_id));
    fdb::remove(rule);
    rules_read_again();
    const auto closed_from = std::chrono::floor<std::chrono::seconds>(fdb::now());
    ASSERT_TRUE(raise_all(0));
    for (const auto& c : cases) {
        ASSERT_TRUE(pass_until([&] { return rows_of(c) == Rows{{c.details, false}}; })) << c.what;
    }
    EXPECT_TRUE(pass_until([&] { return camera_status() == 1; })) << camera_status();
    // Recording resumed: the camera's last recorded video is the closing's time.
    auto last = last_recorded();
    ASSERT_TRUE(last.has_value());
    EXPECT_GE(*last, closed_from);

    // With the rows closed and no rule, the kinds are dropped again.
    rules_read_again();
    ASSERT_TRUE(raise_all(1));
    for (const auto& c : cases) EXPECT_EQ(rows_of(c).size(), 1u) << c.what;
}

TEST_P(ConnectionSimTest, TheStreamingServiceAddressIsLookedUpOnFirstUseAndKept) {
    auto started =
        start_recorders({{{"serial", "SIM-A"}, {"cameras", 1}, {"adminPassword", kAdminPassword}}});
    server::Server a = recorder("a", "SIM-A", started[0]["port"].get<int>(), 1);
    make_host(true);
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    auto& connection = dynamic_cast<ZqapiServerConnectionImpl&>(*host_->connections().at(a.id));
    auto register_streaming = [&](const std::string& address) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::register_site(STREAMING_SERVICE_DOMAIN(), address,
                                 [&]() -> soci::session& { return lease.session(); });
    };

    // Before the service has a row there is no address, and the absence is not kept.
    ZqapiEventFunctions reader(a.id, connection);
    EXPECT_EQ(STREAMING_SERVICE_DOMAIN(), "knStreamingService");
    EXPECT_EQ(reader.streaming_site(), std::nullopt);
    register_streaming("tcp://127.0.0.1:10101");
    EXPECT_EQ(reader.streaming_site(), std::optional<std::string>("tcp://127.0.0.1:10101"));

    // Once found it is kept: a moved service is seen by a reader built after the move.
    register_streaming("tcp://127.0.0.1:10202");
    EXPECT_EQ(reader.streaming_site(), std::optional<std::string>("tcp://127.0.0.1:10101"));
    EXPECT_EQ(ZqapiEventFunctions(a.id, connection).streaming_site(),
              std::optional<std::string>("tcp://127.0.0.1:10202"));
}

// Live frames read from a slow recorder faster than it answers: each camera is read at most once
// per poll step, so the step ends and the server actions queued behind it run in the same pass,
// and every camera's picture still reaches the streaming service.
TEST_P(ConnectionSimTest, FastLiveFramesHoldUpNeitherThePollStepNorTheServerActions) {
    constexpr int kCameras = 10;
    ::setenv(messaging::kInstallationSecretEnv, "connection-test-secret", 1);
    struct Unset {
        ~Unset() { ::unsetenv(messaging::kInstallationSecretEnv); }
    } unset;
    // Still pictures, so that every read of a camera gives a picture of the same size.
    nlohmann::json cameras_state = nlohmann::json::array();
    for (int c = 1; c <= kCameras; ++c)
        cameras_state.push_back({{"id", c},
                                 {"name", "Cam " + std::to_string(c)},
                                 {"frozen", true},
                                 {"frozenAt", 1000.0}});
    auto started = start_recorders({{{"serial", "SIM-F"},
                                     {"cameras", kCameras},
                                     {"adminPassword", kAdminPassword},
                                     {"state", {{"cameras", cameras_state}}}}});
    const nlohmann::json sim_id = started[0]["id"];
    server::Server a = recorder("a", "SIM-F", started[0]["port"].get<int>(), 1);
    make_host(true);
    // Connected, and the configuration with its cameras stored.
    ASSERT_TRUE(pass_until([&] {
        auto session = registered_session(a.id);
        return session && session->is_full_config_loaded() &&
               camera::all_objects().filter("server", Value(a.id)).count() >= kCameras;
    })) << camera::all_objects().filter("server", Value(a.id)).count();
    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    void* raw = registered_session(a.id)->zqapi_handle()->hev();
    // The library is asked twice for a camera's sized picture (its length, then its bytes): two
    // calls per camera read, with one live size each.
    auto frame_reads = [&] {
        return static_cast<long>(hooks.zqtest_CallCount(raw, "GetJpegSizedEx")) / 2;
    };
    FakeService streaming(*tdb_->db, STREAMING_SERVICE_DOMAIN(), "connection-test-secret");
    for (int c = 1; c <= kCameras; ++c)
        cache_->camera_resolution().update_resolution(a.id, c, 320, 240);
    auto frames_delivered = [&] {
        const nlohmann::json d = sim_->Must({{"cmd", "list"}})["recorders"][0]["delivered"];
        long n = 0;
        if (d.contains("LiveVideo"))
            for (const auto& [camera, count] : d["LiveVideo"].items()) n += count.get<long>();
        return n;
    };

    // Every answer comes 20 ms late, and each camera sends a frame every 50 ms: a frame takes
    // longer to read than the next one takes to come.
    sim_->Must({{"cmd", "fault"}, {"id", sim_id}, {"delayMs", 20}});
    for (int c = 1; c <= kCameras; ++c)
        sim_->Must({{"cmd", "schedule"},
                    {"id", sim_id},
                    {"kind", 8},
                    {"value", c},
                    {"payload", {{"camera", c}}},
                    {"everyMs", 50},
                    {"count", 20}});
    for (int i = 0; i < 1000 && frames_delivered() < 2 * kCameras; ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(frames_delivered(), 2 * kCameras);

    const long reads_before = frame_reads();
    std::optional<long> reads_when_run;
    host_->queues().server_actions->put(
        [&](ConnectionMap&) { reads_when_run = frame_reads() - reads_before; });
    host_->run_pass();
    ASSERT_TRUE(reads_when_run);
    EXPECT_LE(*reads_when_run, kCameras);
    EXPECT_GT(*reads_when_run, 0);

    std::set<int> cameras;
    EXPECT_TRUE(pass_until([&] {
        cameras.clear();
        for (const auto& m : streaming.requests()) cameras.insert(m["server_camera_id"].get<int>());
        return static_cast<int>(cameras.size()) == kCameras;
    }));
    EXPECT_EQ(cameras.size(), static_cast<std::size_t>(kCameras));
    sim_->Must({{"cmd", "unschedule"}, {"id", sim_id}});
    sim_->Must({{"cmd", "fault"}, {"id", sim_id}, {"clear", true}});
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionSimTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
