// Recorder connections driven by the importer host against simulated recorders: an outbound
// recorder connects and logs in; a dial-in recorder whose serial has blanks is identified,
// claimed and mapped, and handed back to the main importer when it drops; a dial-in recorder
// with an unknown serial is closed by a queued server action.
#include <gtest/gtest.h>

#include <cstdlib>

#include "cache_fixture.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "sim_process.hpp"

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

class ConnectionSimTest : public CacheDbTest {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    void TearDown() override {
        if (host_) host_->stop();
        host_.reset();
        sim_.reset();
        CacheDbTest::TearDown();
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
        ImporterHooks hooks;
        std::shared_ptr<ImporterWriteQueue> write_queue;
        if (real_pipeline) {
            WriteQueueOptions wo;
            wo.database = tdb_->db.get();
            pool_ = std::make_shared<DBWriteWrapper>(logger_, std::move(wo));
            write_queue = std::make_shared<WriteQueueForHost>(pool_);
            hooks.make_connection =
                ZqapiServerConnectionImpl::maker(ZqapiRecorderEventPipeline::maker(*pool_));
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
        o.inbound_port = 0;
        o.inbound_bind_address = "127.0.0.1";
        host_ = std::make_unique<ImporterProcess>(*cache_, write_queue, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        host_->start();
        return *host_;
    }
    bool pass_until(const std::function<bool()>& done, int passes = 100) {
        for (int i = 0; i < passes && !done(); ++i) host_->run_pass();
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
    bool pass_until_stored(std::int64_t id, std::int64_t status) {
        for (int i = 0; i < 300 && stored_status(id) != status; ++i) host_->run_pass();
        return stored_status(id) == status;
    }

    std::shared_ptr<DBWriteWrapper> pool_;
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

    // The recorder drops the connection: Disconnected raised, removed from the registry.
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(pass_until([&] { return !IsServerConnected(a.id); }));
    EXPECT_EQ(log_.statuses.back(), std::make_pair(a.id, kDisconnectEventKind));
    EXPECT_TRUE(log_.handed_back.empty());  // an outbound row stays where it is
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
    // The simulator refuses a wrong password at the login call itself: the start fails, the
    // server is Disconnected with an open disconnect row, and nothing stays registered.
    ASSERT_TRUE(pass_until_stored(b.id, -5000)) << stored_status(b.id);
    for (int i = 0; i < 100 && open_rows(b.id, 14) == 0; ++i) host_->run_pass();
    EXPECT_EQ(open_rows(b.id, 14), 1u);
    EXPECT_FALSE(IsServerConnected(b.id));

    // A drop leaves the open disconnect row and the server Disconnected.
    sim_->Must({{"cmd", "fault"}, {"id", started[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(pass_until_stored(a.id, -5000)) << stored_status(a.id);
    for (int i = 0; i < 100 && open_rows(a.id, 14) == 0; ++i) host_->run_pass();
    EXPECT_EQ(open_rows(a.id, 14), 1u);

    // The host connects again; the first login on the new connection closes the disconnect row.
    ASSERT_TRUE(pass_until_stored(a.id, 3)) << stored_status(a.id);
    for (int i = 0; i < 100 && open_rows(a.id, 14) != 0; ++i) host_->run_pass();
    EXPECT_EQ(open_rows(a.id, 14), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionSimTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
