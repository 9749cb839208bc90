// The failover listener and the senders both ways over real ZeroMQ on loopback, addressed
// through the site table; the failback status setters and the configuration contents.
#include <fstream>
#include <thread>
#include <zmq.hpp>

#include "failover/constants.hpp"
#include "failover/listener.hpp"
#include "failover_fixture.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "messaging/zmq_context.hpp"
#include "server/configs.hpp"

namespace kestrane::failover::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "failover-test-secret";

class FailoverMessagingTest : public FailoverDbTest {
  protected:
    template <class F>
    auto with_sessions(F&& fn) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    void SetUp() override {
        ::setenv("_KN_IPC_SECRET", kSecret, 1);
        FailoverDbTest::SetUp();
        if (!tdb_) return;
        with_sessions([](const messaging::SessionProvider& s) {
            messaging::ensure_site_table(s());
            return 0;
        });
        runner_ = std::make_shared<DatabaseRunner>(
            *tdb_->db, [] { return true; }, nullptr);
    }
    void TearDown() override {
        stop_listener();
        FailoverDbTest::TearDown();
    }

    std::optional<std::string> address_of(const std::string& site) {
        return with_sessions([&](const messaging::SessionProvider& s) {
            return messaging::get_site_address(site, s);
        });
    }

    void start_listener() {
        shutdown_ = std::make_shared<workers::ShutdownEvent>();
        listener_ =
            std::make_shared<FailoverServiceListener>(shutdown_, runner_, nullptr, cache_, kSecret);
        thread_ = FailoverServiceListener::make_worker(listener_);
        thread_->start();
        for (int i = 0; i < 200 && address_of(FAILOVER_SERVICE_DOMAIN()) != listener_->address();
             ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(address_of(FAILOVER_SERVICE_DOMAIN()), listener_->address());
    }
    void stop_listener() {
        if (!thread_) return;
        shutdown_->set();
        EXPECT_TRUE(thread_->join(5s));
        thread_.reset();
    }
    json ask(const std::string& body, const std::string& secret = kSecret) {
        zmq::socket_t socket(messaging::process_context(), zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect(listener_->address());
        socket.send(zmq::buffer(secret), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply)) return "no reply";
        return json::parse(reply.to_string_view());
    }

    FailoverCache cache_;
    std::shared_ptr<const DatabaseRunner> runner_;
    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::shared_ptr<FailoverServiceListener> listener_;
    std::shared_ptr<workers::WorkerThread> thread_;
};

TEST_P(FailoverMessagingTest, SendersStoreEachStateAndRepliesEchoTheirIds) {
    ASSERT_NO_FATAL_FAILURE(start_listener());
    auto reply = update_failover_state(7, 3, nullptr);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->contains("id"));
    EXPECT_EQ(reply->size(), 1u);
    EXPECT_EQ(reply->at("id").get<std::string>().size(), 36u);
    EXPECT_EQ(cache_.get_server_failover_states().at(7), 3);
    update_failover_state(7, std::nullopt, nullptr);
    EXPECT_EQ(cache_.get_server_failover_states().at(7), std::nullopt);

    EXPECT_TRUE(update_server_ownership(7, {{"2", "KTR-ABC"}, {"1", "other"}}, nullptr));
    EXPECT_EQ(cache_.get_server_ownerships().at(7), (json{{"1", "other"}, {"2", "KTR-ABC"}}));
    update_server_ownership(7, {{"2", "KTR-ABC"}}, nullptr);
    EXPECT_EQ(cache_.get_server_ownerships().at(7), (json{{"2", "KTR-ABC"}}));

    EXPECT_TRUE(update_failback_state(7, 203, nullptr));
    EXPECT_EQ(cache_.get_server_failback_states().at(7), 203);

    // A second "connected" report keeps the time of the first.
    update_server_connection(8, true, "2026-12-29T10:00:00+00:00", nullptr);
    update_server_connection(8, true, "2026-12-29T10:05:00+00:00", nullptr);
    EXPECT_EQ(cache_.get_server_connection_status(8),
              (ConnectionStatus{true, "2026-12-29T10:00:00+00:00"}));
    update_server_connection(8, false, "2026-12-29T10:07:00+00:00", nullptr);
    EXPECT_EQ(cache_.get_server_connection_status(8),
              (ConnectionStatus{false, "2026-12-29T10:07:00+00:00"}));
}

TEST_P(FailoverMessagingTest, OddRequestsGetEmptyRepliesAndNeverEndTheListener) {
    ASSERT_NO_FATAL_FAILURE(start_listener());
    const json empty = json::object();
    struct Case {
        std::string body;
        json expected;
    };
    const Case cases[] = {
        {"{}", empty},
        {R"({"type": "GetFailoverState", "id": "a"})", empty},
        {R"({"type": "GetOwnership", "id": "a", "server_id": 1})", empty},
        {"[1, 2]", empty},
        {"\"UpdateFailoverState\"", empty},
        {"not json", empty},
        {R"({"type": "UpdateFailoverState", "server_id": "seven", "failover_state": 3})", empty},
        {R"({"type": "UpdateFailoverState", "server_id": 7, "failover_state": "3"})", empty},
        {R"({"type": "UpdateConnectionState", "server_id": 1, "connected": "yes"})", empty},
        {R"({"type": "UpdateOwnership", "server_id": 1, "owner": ["x"]})", empty},
        {R"({"type": 5})", empty},
        {R"({"type": "UpdateFailbackState", "id": 12, "failback_state": 201})", empty},
        // Without an "id" the reply's is empty; the state is stored.
        {R"({"type": "UpdateFailoverState", "server_id": 7, "failover_state": 3})",
         json{{"id", ""}}},
        {R"({"type": "UpdateConnectionState", "id": "c1"})", json{{"id", "c1"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(ask(c.body), c.expected) << c.body;
    EXPECT_EQ(cache_.get_server_failover_states(),
              (std::map<std::int64_t, std::optional<std::int64_t>>{{7, 3}}));
    // "connected" absent counts as false, the server id absent as 0.
    EXPECT_EQ(cache_.get_server_connection_status(0), (ConnectionStatus{false, std::nullopt}));
    EXPECT_TRUE(cache_.has_server_connection_status(0));
    EXPECT_TRUE(cache_.get_server_ownerships().empty());
    EXPECT_TRUE(thread_->is_alive());
}

TEST_P(FailoverMessagingTest, RequestWithoutTheInstallationSecretIsRefused) {
    ASSERT_NO_FATAL_FAILURE(start_listener());
    const std::string body =
        R"({"type": "UpdateFailoverState", "server_id": 7, "failover_state": 3})";
    EXPECT_EQ(ask(body, "wrong"), (json{{"error", "unauthorized"}}));
    EXPECT_TRUE(cache_.get_server_failover_states().empty());
    EXPECT_EQ(ask(body), (json{{"id", ""}}));
}

TEST_P(FailoverMessagingTest, StaleNothingIsDiscardedWhileTheSparesRestoreRuns) {
    ASSERT_NO_FATAL_FAILURE(start_listener());
    cache_.set_active_logs({{{"id", 1}, {"spareServer_id", 7}, {"failbackStatus_id", 5}},
                            {{"id", 2}, {"spareServer_id", 9}, {"failbackStatus_id", 8}}});
    update_failback_state(7, 203, nullptr);
    auto reply = ask(R"({"type": "UpdateFailbackState", "id": "r1", "server_id": 7,
                         "failback_state": 200})");
    EXPECT_EQ(reply, (json{{"id", "r1"}}));
    EXPECT_EQ(cache_.get_server_failback_states().at(7), 203);
    // Another spare's restore is not running: its 200 is stored.
    update_failback_state(9, 200, nullptr);
    EXPECT_EQ(cache_.get_server_failback_states().at(9), 200);
}

TEST_P(FailoverMessagingTest, WithoutASiteRowNothingIsSent) {
    ASSERT_NO_FATAL_FAILURE(start_listener());
    stop_listener();
    // The stopped listener removed its row.
    EXPECT_FALSE(address_of(FAILOVER_SERVICE_DOMAIN()));
    EXPECT_FALSE(update_failover_state(7, 3, nullptr));
    EXPECT_FALSE(update_server_connection(7, true, std::nullopt, nullptr));
    EXPECT_FALSE(make_request({{"type", "UpdateOwnership"}}, nullptr));
}

TEST_P(FailoverMessagingTest, SilentListenerGivesAnEmptyReplyAfterTheTimeOut) {
    zmq::socket_t silent(messaging::process_context(), zmq::socket_type::rep);
    silent.set(zmq::sockopt::linger, 0);
    silent.bind("tcp://127.0.0.1:*");
    const std::string address = silent.get(zmq::sockopt::last_endpoint);
    with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::register_site(FAILOVER_SERVICE_DOMAIN(), address, s).id;
    });
    auto start = std::chrono::steady_clock::now();
    auto reply = update_failback_state(7, 201, nullptr);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, json::object());
    EXPECT_GE(waited, std::chrono::milliseconds(REQUEST_TIMEOUT - 100));
    with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::remove_site(FAILOVER_SERVICE_DOMAIN(), s);
    });
}

TEST_P(FailoverMessagingTest, ImporterRequestsGoAsServerActionsToTheServingImporter) {
    std::vector<json> received;
    std::mutex m;
    messaging::IPCMessagingListener importer(
        kSecret,
        [&](const json& request) {
            std::lock_guard<std::mutex> lock(m);
            received.push_back(request);
            return json{{"result", true}};
        },
        nullptr);
    importer.serve();
    with_sessions([&](const messaging::SessionProvider& s) {
        return messaging::register_site("ktrImporter1_messenger", importer.address(), s).id;
    });
    auto s = server("protected");
    auto reply = make_importer_request(
        s.id,
        {{"type", "other"},
         {"function_name", "start_stop_failback"},
         {"kwargs",
          {{"server_id", s.id}, {"token", ""}, {"host", ""}, {"port", ""}, {"start", false}}}},
        nullptr);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (json{{"result", true}}));
    make_importer_request(s.id, {{"function_name", "get_failover_state"}}, nullptr);
    {
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(received.size(), 2u);
        EXPECT_EQ(received[0]["type"], "server_action");
        EXPECT_EQ(received[0]["kwargs"]["port"], "");
        EXPECT_EQ(received[1]["type"], "server_action");
    }
    // No such server, or an importer without a listener: nothing is sent.
    EXPECT_FALSE(make_importer_request(s.id + 1000, {{"function_name", "x"}}, nullptr));
    options::Importer second;
    second.lastActivity = fdb::now();
    fdb::save(second);
    auto elsewhere = server("elsewhere");
    fdb::objects<server::Server>()
        .filter("id", Value(elsewhere.id))
        .update({{"importer", Value(second.id)}});
    EXPECT_FALSE(make_importer_request(elsewhere.id, {{"function_name", "x"}}, nullptr));
    importer.stop();
    std::lock_guard<std::mutex> lock(m);
    EXPECT_EQ(received.size(), 2u);
}

TEST_P(FailoverMessagingTest, FailbackStatusSettersChangeCacheAndEveryActiveLogRow) {
    auto g = group("G");
    auto s = server("spare"), p1 = server("p1"), p2 = server("p2");
    auto log = [&](const server::Server& protected_server, bool active) {
        FailoverLog l;
        l.spareServer_id = s.id;
        l.protectedServer_id = protected_server.id;
        l.failoverGroup_id = g.id;
        l.isActiveFailover = active;
        l.failbackStatus_id = 1;
        l.failbackCompletion = 40;
        fdb::save(l);
        return l;
    };
    auto a = log(p1, true), b = log(p2, true), old = log(p2, false);
    // A stale in-memory copy of a row must not overwrite other columns.
    fdb::objects<FailoverLog>()
        .filter("id", Value(a.id))
        .update({{"failbackCompletion", Value(90)}});
    cache_.set_active_logs({{{"id", a.id}, {"spareServer_id", s.id}, {"failbackStatus_id", 1}}});
    update_failback_state_for_spare_server(cache_, *runner_, s.id, 3);
    EXPECT_EQ(cache_.get_active_logs()[0]["failbackStatus_id"], 3);
    auto by_id = [](std::int64_t id) { return fdb::objects<FailoverLog>().get("id", Value(id)); };
    EXPECT_EQ(by_id(a.id).failbackStatus_id, 3);
    EXPECT_EQ(by_id(a.id).failbackCompletion, 90);
    EXPECT_EQ(by_id(b.id).failbackStatus_id, 3);
    EXPECT_EQ(by_id(old.id).failbackStatus_id, 1);
    update_failback_state_for_protected_server(cache_, *runner_, p2.id, 8);
    EXPECT_EQ(by_id(a.id).failbackStatus_id, 3);
    EXPECT_EQ(by_id(b.id).failbackStatus_id, 8);
    EXPECT_EQ(by_id(old.id).failbackStatus_id, 1);
}

TEST_P(FailoverMessagingTest, ConfigurationContentsReadAfreshWhenAFileRowVanished) {
    auto tables = server::config_models();
    tables.push_back(&server::ScheduledConfigChange::meta());  // a removed file cascades to it
    fdb::create_model_tables(tables);
    auto root = std::filesystem::temp_directory_path() /
                ("kn_failover_media_" + std::to_string(::getpid()));
    std::filesystem::create_directories(root / "serverconfig");
    auto file = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(root / "serverconfig" / name, std::ios::binary) << bytes;
        server::ServerConfigMedia m;
        m.fileData = "serverconfig/" + name;
        fdb::save(m);
        return m.id;
    };
    const auto recorder = server("recorder");
    auto add_config = [&](std::int64_t normal, std::optional<std::int64_t> secure,
                          bool removed = false) {
        server::ServerConfig c;
        c.server_id = recorder.id;
        c.isCurrent = true;
        c.media_id = normal;
        c.secureMedia_id = secure;
        c.name = "c" + std::to_string(normal);
        if (removed) c.removalDate = fdb::now();
        fdb::save(c);
        return c;
    };
    const std::int64_t n1 = file("a", std::string("normal\0one", 10)), s1 = file("b", "secure1");
    const std::int64_t n0 = file("z", "removed"), n2 = file("c", "normal2");
    auto first = add_config(n1, s1);
    add_config(n0, std::nullopt, true);
    add_config(n2, std::nullopt);

    EXPECT_FALSE(get_server_config_content(*runner_, cache_, recorder.id, root));
    cache_.set_db_server_config_map(
        {{recorder.id, {{"id", first.id}, {"media_id", n1}, {"secureMedia_id", s1}}}});
    auto c = get_server_config_content(*runner_, cache_, recorder.id, root);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->normal, std::string("normal\0one", 10));
    EXPECT_EQ(c->secure, "secure1");
    // The cached row's secure file row is gone: the first complete current row that is not
    // removed is read afresh.
    fdb::objects<server::ServerConfigMedia>().filter("id", Value(s1)).remove(true);
    c = get_server_config_content(*runner_, cache_, recorder.id, root);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->normal, "normal2");
    EXPECT_FALSE(c->secure);
    std::filesystem::remove_all(root);
}

INSTANTIATE_TEST_SUITE_P(Engines, FailoverMessagingTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
