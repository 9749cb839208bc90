// The importer host over the real cache and listener with recording connections and write
// threads: the start order, what a pass does with server actions, login failures, changed and
// moved rows and dead write threads, dial-in sockets reaching the connection that attaches them,
// and the stop order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "cache_fixture.hpp"
#include "importerlibs/dial_in_listener.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;

class HostTest;

// A connection that records what the host asks of it.
class RecordingConnection : public ZqapiServerConnection {
  public:
    RecordingConnection(std::vector<std::string>& log, std::optional<server::Server> row,
                        ImporterProcess& host)
        : log_(log), row_(std::move(row)), host_(host) {}

    std::optional<std::int64_t> serverId() const override {
        return row_ ? std::optional(row_->id) : std::nullopt;
    }
    bool is_inbound_connection() const override { return inbound_; }
    bool isConnected() const override { return connected; }
    bool has_session() const override { return session; }
    void Connect() override {
        connected = true;
        note("Connect");
    }
    void Attach(const SocketInfo& info) override {
        attached = info;
        session = true;
        note("Attach");
    }
    bool do_connect_params_match(const server::Server& row) const override {
        return !row_ || row.password == row_->password;
    }
    void dropConnection(bool update_status) override {
        connected = false;
        session = false;
        note(std::string("drop ") + (update_status ? "status" : "quiet"));
    }
    void SaveServerLocatingStatus() override { note("Locating"); }
    bool enqueue_batched_events() override {
        ++batches;
        return false;
    }
    bool batched_events_pending() override { return pending; }
    void close_and_queue_held_events() override { note("close and queue"); }
    bool logged_in_with_oauth() const override { return oauth; }
    bool ensure_valid_oauth_token(int) override { return true; }
    // The renewal's request runs on whichever thread the host gives it; the test holds it back
    // until `release` is set.
    std::function<nlohmann::json()> oauth_token_request_if_due(int buffer_seconds) override {
        EXPECT_EQ(buffer_seconds, 60);
        if (!token_due) return {};
        return [this] {
            std::unique_lock lock(mutex);
            request_threads.push_back(std::this_thread::get_id());
            released.wait(lock, [&] { return release; });
            if (refuse) return nlohmann::json{{"error", "the provider is away"}};
            return nlohmann::json{{"access_token", "token " + std::to_string(requests())}};
        };
    }
    bool present_oauth_token(const nlohmann::json& token) override {
        presented.emplace_back(token, std::this_thread::get_id());
        // A token the recorder took moves the expiry on.
        if (token.contains("access_token")) token_due = false;
        return !token_due;
    }
    std::size_t requests() const { return request_threads.size(); }
    void let_requests_go() {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        released.notify_all();
    }

    // What an inbound connection does once its recorder said its serial.
    void identify(const server::Server& row, std::shared_ptr<RecordingConnection> self) {
        row_ = row;
        connected = true;
        host_.on_new_inbound_server(row, std::move(self));
    }

    bool connected = false;
    bool session = true;
    int batches = 0;
    bool pending = false;
    bool oauth = false, token_due = false;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false, refuse = false;
    std::vector<std::thread::id> request_threads;
    std::vector<std::pair<nlohmann::json, std::thread::id>> presented;
    std::optional<SocketInfo> attached;
    bool inbound_ = false;

  private:
    void note(const std::string& what) {
        log_.push_back(what + " " + (row_ ? std::to_string(row_->id) : std::string("inbound")));
    }
    std::vector<std::string>& log_;
    std::optional<server::Server> row_;
    ImporterProcess& host_;
};

class RecordingWriteQueue : public ImporterWriteQueue {
  public:
    explicit RecordingWriteQueue(std::vector<std::string>& log) : log_(log) {}
    void Start() override { log_.push_back("write Start"); }
    void Stop() override { log_.push_back("write Stop"); }
    bool wait_until_written(double) override {
        log_.push_back("write wait");
        return true;
    }
    bool is_alive() const override { return alive; }
    void restart_dead_threads() override {
        log_.push_back("write restart");
        alive = true;
    }
    std::size_t queued_items() const override { return queued; }
    bool alive = true;
    std::size_t queued = 0;

  private:
    std::vector<std::string>& log_;
};

class HostTest : public CacheDbTest {
  protected:
    void SetUp() override {
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        // The importer's own service row goes stale, so that the liveness update shows.
        fdb::objects<options::Importer>()
            .filter("id", Value(1))
            .update({{"lastActivity", Value(fdb::now() - std::chrono::hours(1))}});
    }
    void TearDown() override {
        host_.reset();
        CacheDbTest::TearDown();
    }

    ImporterProcess& make_host(
        std::optional<int> inbound_port = std::nullopt,
        const std::function<void(ImporterHooks&, ImporterProcessOptions&)>& adjust = {}) {
        make_cache();
        write_ = std::make_shared<RecordingWriteQueue>(chain_);
        ImporterHooks hooks;
        hooks.make_connection = [this](const std::optional<server::Server>& row,
                                       ImporterProcess& host) {
            auto c = std::make_shared<RecordingConnection>(chain_, row, host);
            c->inbound_ = !row;
            made_.push_back(c);
            return c;
        };
        hooks.clean_all_server_connections = [this] { chain_.push_back("clean all"); };
        hooks.close_socket_selector = [this] { chain_.push_back("close selector"); };
        hooks.user_update = [this](const UserConfigSnapshot& u) { users_.push_back(u.server_id); };
        hooks.scheduled_action_status = [this](const ScheduledActionStatus& s) {
            statuses_.push_back(s.value);
        };
        ImporterProcessOptions o;
        o.importer_id = 1;
        o.secret = "host-test-secret";
        o.idle_pass = 1ms;
        o.row_check_interval = 0ms;
        o.reconnect_delay = 200ms;
        o.inbound_port = inbound_port;
        o.inbound_bind_address = "127.0.0.1";
        if (adjust) adjust(hooks, o);
        host_ = std::make_unique<ImporterProcess>(*cache_, write_, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        return *host_;
    }
    std::shared_ptr<RecordingConnection> connection_of(std::int64_t id) {
        auto it = host_->connections().find(id);
        if (it == host_->connections().end()) return nullptr;
        return std::static_pointer_cast<RecordingConnection>(it->second);
    }
    long seen(const std::string& entry) const {
        return std::count(chain_.begin(), chain_.end(), entry);
    }
    std::size_t position(const std::string& entry) const {
        return std::find(chain_.begin(), chain_.end(), entry) - chain_.begin();
    }
    std::optional<std::string> site_address() {
        fdb::Database::Lease lease(*tdb_->db);
        return messaging::get_site_address("ktrImporter1_messenger",
                                           [&]() -> soci::session& { return lease.session(); });
    }

    std::shared_ptr<RecordingWriteQueue> write_;
    std::unique_ptr<ImporterProcess> host_;
    std::vector<std::shared_ptr<RecordingConnection>> made_;
    std::vector<std::int64_t> users_;
    std::vector<nlohmann::json> statuses_;
};

TEST_P(HostTest, StartTicksTheCacheBeforeTheWriteThreadsAndTheFirstConnection) {
    server::Server a = served("a");
    server::Server dialled = served("dial");
    dialled.connectionType_id = 2;
    dialled.save();
    ImporterProcess& host = make_host();
    host.start();
    const std::string id = std::to_string(a.id);
    ASSERT_LT(position("ServerCache tick"), chain_.size());
    EXPECT_LT(position("ServerCache tick"), position("write Start"));
    EXPECT_LT(position("write Start"), position("Locating " + id));
    EXPECT_LT(position("Locating " + id), position("Connect " + id));
    // A recorder that dials in gets no outbound connection.
    EXPECT_EQ(host.connections().size(), 1u);
    EXPECT_EQ(seen("Connect " + std::to_string(dialled.id)), 0);
    for (int i = 0; i < 100 && !site_address(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(site_address());

    host.stop();
    // What the recorders sent is handed on and written before the write threads end.
    const std::vector<std::string> tail(chain_.end() - 5, chain_.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"close and queue " + id, "write wait", "write Stop",
                                              "clean all", "close selector"}));
    EXPECT_FALSE(site_address());  // the listener was stopped and joined first
}

TEST_P(HostTest, APassRunsActionsDropsFailedLoginsAndFollowsTheRows) {
    server::Server a = served("a");
    a.password = "one";
    a.save();
    server::Server b = served("b");
    ImporterProcess& host = make_host();
    host.start();
    auto first_a = connection_of(a.id);
    ASSERT_TRUE(first_a && connection_of(b.id));

    // Server actions run with the map; a failing one is logged and the rest still run.
    std::vector<std::int64_t> seen_ids;
    host.queues().server_actions->put([](ConnectionMap&) { throw std::runtime_error("boom"); });
    host.queues().server_actions->put([&](ConnectionMap& m) {
        for (auto& [id, c] : m) seen_ids.push_back(id);
    });
    UserConfigSnapshot snapshot;
    snapshot.server_id = b.id;
    host.queues().user_updates->put(snapshot);
    host.queues().scheduled_action_status->put({b.id, 3, true});
    host.run_pass();
    std::sort(seen_ids.begin(), seen_ids.end());
    EXPECT_EQ(seen_ids, (std::vector<std::int64_t>{std::min(a.id, b.id), std::max(a.id, b.id)}));
    EXPECT_GE(count_lines("Server action"), 1);
    EXPECT_EQ(first_a->batches, 1);
    EXPECT_EQ(users_, (std::vector<std::int64_t>{b.id}));
    EXPECT_EQ(statuses_, (std::vector<nlohmann::json>{true}));

    // A failed login drops the recorder (status as the item says) and retries after the delay.
    host.queues().login_failures->put({b.id, false});
    host.run_pass();
    EXPECT_EQ(seen("drop quiet " + std::to_string(b.id)), 1);
    EXPECT_FALSE(connection_of(b.id));
    std::this_thread::sleep_for(250ms);
    host.run_pass();
    ASSERT_TRUE(connection_of(b.id));
    EXPECT_EQ(seen("Connect " + std::to_string(b.id)), 2);

    // A changed password rebuilds the connection at once.
    a.password = "two";
    a.save();
    host.run_pass();
    EXPECT_EQ(seen("drop status " + std::to_string(a.id)), 1);
    ASSERT_TRUE(connection_of(a.id));
    EXPECT_NE(connection_of(a.id), first_a);
    EXPECT_EQ(seen("Connect " + std::to_string(a.id)), 2);

    // A row moved to another importer is dropped and not connected again.
    move_to_importer(b.id, 2);
    host.run_pass();
    EXPECT_FALSE(connection_of(b.id));
    EXPECT_EQ(seen("drop status " + std::to_string(b.id)), 1);

    // A dead write thread is restarted once.
    write_->alive = false;
    host.run_pass();
    host.run_pass();
    EXPECT_EQ(seen("write restart"), 1);
    EXPECT_EQ(count_lines("is not alive, restarting it"), 1);

    // The liveness row was written.
    auto me = fdb::objects<options::Importer>().filter("id", Value(1)).first();
    ASSERT_TRUE(me);
    EXPECT_GT(me->lastActivity, fdb::now() - std::chrono::minutes(1));
}

// While the write queue holds its bound, a pass leaves the recorder sockets unread; it reads
// them again once there is room, or when the pause has lasted as long as the recorders'
// heartbeats allow.
TEST_P(HostTest, AFullWriteQueueKeepsThePollStepOutUntilThereIsRoomOrAHeartbeatIsDue) {
    int steps = 0;
    ImporterProcess& host =
        make_host(std::nullopt, [&](ImporterHooks& h, ImporterProcessOptions& o) {
            h.process_sockets = [&] { ++steps; };
            o.write_queue_bound = 100;
            o.longest_poll_pause = std::chrono::hours(1);
            o.paused_pass = 1ms;
        });
    host.start();
    struct Case {
        std::size_t queued;
        bool polled;
    };
    for (const Case c : {Case{0, true}, Case{99, true}, Case{100, false}, Case{5000, false},
                         Case{100, false}, Case{99, true}, Case{0, true}}) {
        write_->queued = c.queued;
        const int before = steps;
        host.run_pass();
        EXPECT_EQ(steps - before, c.polled ? 1 : 0) << c.queued << " queued";
    }
    // One pause, logged at its start and at its end, with the largest queue seen meanwhile.
    EXPECT_EQ(count_lines("Write queue full: 100 items wait for the database (bound 100)"), 1);
    EXPECT_EQ(count_lines("Write queue has room again"), 1);
    EXPECT_EQ(count_lines("5000 at most while it was full; 0 poll steps"), 1);
}

// A pause longer than the heartbeats allow is broken by a poll step, whatever the queue holds;
// without a bound the queue never keeps the step out.
TEST_P(HostTest, APollStepStillRunsWhenThePauseHasLastedTooLongOrThereIsNoBound) {
    struct Case {
        std::size_t bound;
        std::chrono::milliseconds longest_pause;
        int polled_of_five;
    };
    for (const Case c : {Case{100, 0ms, 5}, Case{0, std::chrono::hours(1), 5},
                         Case{100, std::chrono::hours(1), 0}}) {
        host_.reset();
        made_.clear();
        int steps = 0;
        ImporterProcess& host =
            make_host(std::nullopt, [&](ImporterHooks& h, ImporterProcessOptions& o) {
                h.process_sockets = [&] { ++steps; };
                o.write_queue_bound = c.bound;
                o.longest_poll_pause = c.longest_pause;
                o.paused_pass = 1ms;
            });
        host.start();
        write_->queued = 0;
        host.run_pass();  // the last step before the queue filled
        steps = 0;
        write_->queued = 1'000'000;
        for (int i = 0; i < 5; ++i) host.run_pass();
        EXPECT_EQ(steps, c.polled_of_five)
            << "bound " << c.bound << ", longest pause " << c.longest_pause.count() << " ms";
        host.stop();
    }
}

// Between two upkeeps a pass visits only the connections whose batched events wait in windows:
// one that asked is visited in every pass until it has nothing waiting, the others not at all.
TEST_P(HostTest, APassVisitsOnlyTheConnectionsWhoseBatchedEventsWait) {
    server::Server a = served("a");
    server::Server b = served("b");
    ImporterProcess& host = make_host(std::nullopt, [](ImporterHooks&, ImporterProcessOptions& o) {
        o.upkeep_interval = std::chrono::hours(1);
    });
    host.start();
    auto ca = connection_of(a.id), cb = connection_of(b.id);
    ASSERT_TRUE(ca && cb);
    host.run_pass();  // the first pass is an upkeep: everyone is visited
    EXPECT_EQ(ca->batches, 1);
    EXPECT_EQ(cb->batches, 1);
    for (int i = 0; i < 3; ++i) host.run_pass();
    EXPECT_EQ(ca->batches, 1) << "a connection with nothing waiting was visited";
    EXPECT_EQ(cb->batches, 1);

    // An event went into a window of a: visited in every pass while it waits, once more to find
    // it gone, then no more.
    ca->pending = true;
    host.queues().visits->ask(a.id);
    host.run_pass();
    host.run_pass();
    EXPECT_EQ(ca->batches, 3);
    ca->pending = false;
    host.run_pass();
    host.run_pass();
    EXPECT_EQ(ca->batches, 4);
    EXPECT_EQ(cb->batches, 1);

    // A request for a connection that has gone is forgotten.
    host.queues().visits->ask(a.id + b.id + 100);
    host.run_pass();
    EXPECT_EQ(ca->batches, 4);
}

// With an upkeep in every pass, everyone is visited each time, and a connection whose windows
// still wait after the upkeep stays visited without having asked.
TEST_P(HostTest, AnUpkeepVisitsEveryoneAndKeepsThoseWithWindowsWaiting) {
    server::Server a = served("a");
    server::Server b = served("b");
    ImporterProcess& host = make_host(std::nullopt, [](ImporterHooks&, ImporterProcessOptions& o) {
        o.upkeep_interval = std::chrono::hours(1);
    });
    host.start();
    auto ca = connection_of(a.id), cb = connection_of(b.id);
    ca->pending = true;  // its request was never seen
    host.run_pass();
    host.run_pass();
    EXPECT_EQ(ca->batches, 2);
    EXPECT_EQ(cb->batches, 1);
    host_.reset();
    made_.clear();

    ImporterProcess& every = make_host(
        std::nullopt, [](ImporterHooks&, ImporterProcessOptions& o) { o.upkeep_interval = 0ms; });
    every.start();
    auto c = connection_of(a.id);
    for (int i = 0; i < 3; ++i) every.run_pass();
    EXPECT_EQ(c->batches, 3);
    EXPECT_EQ(connection_of(b.id)->batches, 3);
}

// A token is asked for on a thread of its own, never twice at once for one session, and handed
// to the recorder by the polling thread; a refused one is logged and asked for again.
TEST_P(HostTest, AnOAuthTokenIsAskedForOffThePollingThreadAndPresentedOnIt) {
    server::Server a = served("a");
    server::Server plain = served("plain");
    ImporterProcess& host = make_host(
        std::nullopt, [](ImporterHooks&, ImporterProcessOptions& o) { o.upkeep_interval = 0ms; });
    host.start();
    auto c = connection_of(a.id);
    auto other = connection_of(plain.id);
    c->oauth = true;
    other->token_due = true;  // not logged in with OAuth: never renewed
    host.run_pass();
    EXPECT_TRUE(c->presented.empty());

    c->token_due = true;
    auto passes_until = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            host.run_pass();
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };
    ASSERT_TRUE(passes_until([&] {
        std::lock_guard lock(c->mutex);
        return c->requests() == 1;
    }));
    // While the provider has not answered, the passes go on and ask nothing more.
    for (int i = 0; i < 5; ++i) host.run_pass();
    {
        std::lock_guard lock(c->mutex);
        EXPECT_EQ(c->requests(), 1u);
        EXPECT_NE(c->request_threads[0], std::this_thread::get_id());
    }
    EXPECT_TRUE(c->presented.empty());
    c->let_requests_go();
    ASSERT_TRUE(passes_until([&] { return !c->presented.empty(); }));
    EXPECT_EQ(c->presented[0].first["access_token"], "token 1");
    EXPECT_EQ(c->presented[0].second, std::this_thread::get_id());
    for (int i = 0; i < 5; ++i) host.run_pass();
    EXPECT_EQ(c->presented.size(), 1u);
    EXPECT_TRUE(other->presented.empty());
    EXPECT_EQ(other->requests(), 0u);
    EXPECT_EQ(count_lines("could not be refreshed"), 0);

    // The provider's error reaches the session, which refuses it: logged, and asked for again
    // at a later upkeep.
    {
        std::lock_guard lock(c->mutex);
        c->refuse = true;
    }
    c->token_due = true;
    ASSERT_TRUE(passes_until([&] { return c->presented.size() >= 2; }));
    EXPECT_TRUE(c->presented[1].first.contains("error"));
    EXPECT_EQ(
        count_lines("OAuth token of server " + std::to_string(a.id) + " could not be refreshed"),
        1);
    ASSERT_TRUE(passes_until([&] {
        std::lock_guard lock(c->mutex);
        return c->requests() >= 3;
    }));
    host.stop();
}

TEST_P(HostTest, ADialledInSocketReachesTheConnectionThatAttachesIt) {
    server::Server row = served("dial");
    row.connectionType_id = 2;
    row.serial = "SER1";
    row.save();
    ImporterProcess& host = make_host(0);
    host.start();
    ASSERT_GT(host.inbound_port(), 0);

    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(host.inbound_port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    sockaddr_in mine{};
    socklen_t len = sizeof(mine);
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);

    std::shared_ptr<RecordingConnection> inbound;
    for (int i = 0; i < 200 && !inbound; ++i) {
        host.run_pass();
        for (auto& c : made_)
            if (c->attached) inbound = c;
    }
    ASSERT_TRUE(inbound);
    ASSERT_TRUE(inbound->attached->peer);
    EXPECT_EQ(inbound->attached->peer->first, "127.0.0.1");
    EXPECT_EQ(inbound->attached->peer->second, ntohs(mine.sin_port));
    // The attached descriptor is the recorder's socket.
    ASSERT_EQ(::write(inbound->attached->descriptor, "hi", 2), 2);
    char buf[4] = {};
    EXPECT_EQ(::read(client, buf, sizeof(buf)), 2);
    EXPECT_EQ(std::string(buf, 2), "hi");
    EXPECT_TRUE(host.connections().empty());  // not mapped before it is identified

    inbound->identify(row, inbound);
    host.run_pass();
    EXPECT_EQ(connection_of(row.id), inbound);
    ::close(inbound->attached->descriptor);
    ::close(client);
}

// An address at its share makes room by evicting its oldest silent connection; one heard from,
// one evicted already and one not listed yet are never taken; without any, the newcomer is
// refused; the total bound holds whatever is evictable.
TEST(InboundAdmission, AnAddressAtItsShareEvictsItsOldestSilentConnection) {
    InboundAdmission admission(2, 6);
    ASSERT_TRUE(admission.admit("a"));
    ASSERT_TRUE(admission.admit("a"));
    EXPECT_FALSE(admission.admit("a")) << "nothing listed yet: nothing to evict";
    auto first = admission.enlist("a");
    auto second = admission.enlist("a");

    struct Step {
        const char* what;
        std::function<void()> before;
        bool admitted;
        std::vector<bool> evicted;  // first, second, third after the step
    };
    std::shared_ptr<InboundAdmission::Silence> third;
    const std::vector<Step> steps{
        {"the oldest silent one makes room", [] {}, true, {true, false, false}},
        {"one heard from is kept",
         [&] { EXPECT_TRUE(second->heard()); },
         false,
         {true, false, false}},
        {"a newer silent one makes room once listed",
         [&] { third = admission.enlist("a"); },
         true,
         {true, false, true}},
        {"evicted ones are not counted twice", [] {}, false, {true, false, true}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        EXPECT_EQ(admission.admit("a"), step.admitted);
        EXPECT_EQ(first->evicted(), step.evicted[0]);
        EXPECT_EQ(second->evicted(), step.evicted[1]);
        EXPECT_EQ(!third ? false : third->evicted(), step.evicted[2]);
    }
    // An evicted connection stays evicted when its peer speaks late: it must be closed.
    EXPECT_FALSE(first->heard());
    EXPECT_EQ(admission.pending(), 4u);

    // The evicted ones give their counts back when their holder closes them.
    first.reset();
    admission.leave("a");
    third.reset();
    admission.leave("a");
    EXPECT_EQ(admission.pending(), 2u);
    EXPECT_FALSE(admission.admit("a")) << "at its share with nothing silent";

    // Another address has its own share; the total refuses even an address with silent ones.
    ASSERT_TRUE(admission.admit("b"));
    ASSERT_TRUE(admission.admit("b"));
    auto b1 = admission.enlist("b");
    admission.set_other_connections(2);
    EXPECT_FALSE(admission.admit("b"));
    EXPECT_FALSE(b1->evicted());
    admission.set_other_connections(0);
    EXPECT_TRUE(admission.admit("b"));
    EXPECT_TRUE(b1->evicted());
}

TEST(PeerAddress, TextsOfHostAndPort) {
    EXPECT_EQ(parse_peer_address("10.0.0.5:4000"), std::make_pair(std::string("10.0.0.5"), 4000));
    EXPECT_EQ(parse_peer_address("::1:80"), std::make_pair(std::string("::1"), 80));
    for (const char* bad : {"", "host", ":80", "host:", "host:99999", "host:8x"}) {
        EXPECT_EQ(parse_peer_address(bad), std::nullopt) << bad;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, HostTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
