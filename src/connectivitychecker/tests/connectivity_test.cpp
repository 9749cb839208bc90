// The connectivity checker end to end: its listener found through the site table of a SQLite
// database, the validator threads, and recorders of a simulator process.
#include <gtest/gtest.h>

#include <thread>

#include "connectivitychecker/validators.hpp"
#include "framework/db/tests/test_database.hpp"
#include "gateway/gateway_stub.hpp"
#include "messaging/ipc_client.hpp"
#include "sim_process.hpp"

namespace kestrane::connectivitychecker {
namespace {

namespace fdb = framework::db;
using nlohmann::json;
using zqsim::testing::SimProcess;
using namespace std::chrono_literals;

constexpr const char* kSecret = "connectivity-test-secret";

// Each test gets its own SQLite database, service record and queues. The listener and validators
// run as threads in the test process and start only when a test calls start(), so a test can also
// look at what a client gets without them.
class ConnectivityTest : public ::testing::Test {
  protected:
    // Runs once for the whole suite. The variable is set first, so it is already in place when the
    // session module is loaded.
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create({fdb::Engine::SQLite, "sqlite3", nullptr}, skip);
        // The text filled in by create() is printed as the reason when there is no database.
        ASSERT_TRUE(tdb_) << skip;
        fdb::Database::set_default(tdb_->db);
        with_sessions([](const messaging::SessionProvider& s) {
            // The table must exist before the listener registers its address there and before
            // site_address() reads it.
            messaging::ensure_site_table(s());
            return 0;
        });
        // The same secret is used by validate() and raw(), so both ends of the connection agree on
        // it.
        record_.secret = kSecret;
        record_.yield_time = 20ms;
        record_.q_registry = initialize_connectivity_queue_registry();
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr);
    }
    void TearDown() override {
        // The event has to be set before the joins, since the threads are told to stop by it. Each
        // join waits at most 20 seconds, and the default database is cleared only after the
        // threads have ended. A test that never called start() has nothing to join.
        record_.shutting_down_event->set();
        for (auto& w : workers_) EXPECT_TRUE(w->join(20s));
        fdb::Database::set_default(nullptr);
    }
    template <class F>
    auto with_sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        // The session is leased for this one call. The provider refers to the local lease, so fn
        // must not keep it beyond its return.
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    std::optional<std::string> site_address() {
        return with_sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(CONNECTIVITY_SERVICE_DOMAIN(), s);
        });
    }
    // The listener and both validators; the recorder probe limit is `wait`.
    void start(std::chrono::milliseconds wait = 10s, std::string ca_file = {}) {
        workers_.push_back(ConnectivityListener::from_instance(record_));
        workers_.push_back(
            fleethost::ServiceThread::as_worker(std::make_shared<ServerValidator>(record_, wait)));
        workers_.push_back(fleethost::ServiceThread::as_worker(
            std::make_shared<WebServiceValidator>(record_, ca_file)));
        // The three workers are all built before the first one starts.
        for (auto& w : workers_) w->start();
        // The listener registers from its own thread, so the address is polled: up to 500 rounds
        // with 10 milliseconds of sleep, which is about five seconds plus the time of the queries.
        for (int i = 0; i < 500 && !site_address(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(site_address());
    }
    // Takes the whole path of a real client, from the site table to the reply.
    json validate(const json& items, const std::string& type) {
        return with_sessions([&](const messaging::SessionProvider& s) {
            return validate_connections(items, type, s, kSecret, nullptr, 20000);
        });
    }
    // Sends any JSON straight to the listener. validate_connections would answer an empty or
    // malformed list itself, and such a request would never arrive.
    json raw(const json& request) {
        return messaging::IPCMessagingClient(site_address(), request, kSecret).run(20000);
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fleethost::ServiceRecord record_;
    std::vector<std::shared_ptr<workers::WorkerThread>> workers_;
};

TEST_F(ConnectivityTest, ThreeRecordersOneAnsweringGiveThreeItemsInOrder) {
    // The simulator is local to the test body, so it ends before TearDown() stops the validator
    // threads.
    SimProcess sim(KN_ZQSIM_PROGRAM);
    json recorders = sim.Must({{"cmd", "start"},
                               {"recorders",
                                {{{"serial", "SIM-QUIET"}},
                                 {{"serial", "SIM-UP"}},
                                 {{"serial", "SIM-GONE"}}}}})["recorders"];
    // Gives the second recorder the name that the reply is expected to carry.
    sim.Must({{"cmd", "patch"},
              {"id", recorders[1]["id"]},
              {"state", {{"description", "Lobby recorder"}}},
              {"notify", false}});
    // The two faults differ: the first recorder stays silent, so its check can end only at the
    // limit, while the third refuses the connection outright.
    sim.Must({{"cmd", "fault"}, {"id", recorders[0]["id"]}, {"silent", true}});
    sim.Must({{"cmd", "fault"}, {"id", recorders[2]["id"]}, {"refuseConnections", true}});
    // The limit of 1.5 seconds is far below the client's wait of 20, so the silent recorder's
    // failure is part of the reply and not a missing answer.
    start(1500ms);
    json items = json::array();
    for (int i = 0; i < 3; ++i)
        items.push_back({{"address", "127.0.0.1"}, {"port", recorders[i]["port"]}, {"tag", i}});
    // The three checks can finish in another order than they were asked in, which is what the tags
    // below look for.
    json reply = validate(items, ConnectivityRequestType::ValidateServer);
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    ASSERT_EQ(reply.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reply[i]["tag"], i) << "items keep their order and their own keys";
        EXPECT_EQ(reply[i]["port"], recorders[i]["port"]);
        // Both keys serve only the way through the queue and are removed when the checked item is
        // put into its slot.
        EXPECT_FALSE(reply[i].contains("buffer_id"));
        EXPECT_FALSE(reply[i].contains("location"));
    }
    EXPECT_EQ(reply[0]["action"], "fail") << "accepted but never announced: fails at the limit";
    EXPECT_TRUE(reply[0]["name"].is_null());
    EXPECT_EQ(reply[1]["action"], "success");
    EXPECT_EQ(reply[1]["name"], "Lobby recorder");
    EXPECT_EQ(reply[2]["action"], "fail");
    EXPECT_TRUE(reply[2]["name"].is_null());
}

TEST_F(ConnectivityTest, ARefusedAddressFailsWithoutWaitingForTheLimit) {
    SimProcess sim(KN_ZQSIM_PROGRAM);
    json recorders =
        sim.Must({{"cmd", "start"}, {"recorders", {{{"serial", "SIM-GONE"}}}}})["recorders"];
    sim.Must({{"cmd", "fault"}, {"id", recorders[0]["id"]}, {"refuseConnections", true}});
    // A limit far beyond the client's wait: only a failure without waiting answers in time.
    start(600s);
    json reply = validate(json::array({{{"address", "127.0.0.1"}, {"port", recorders[0]["port"]}}}),
                          ConnectivityRequestType::ValidateServer);
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0]["action"], "fail");
}

TEST_F(ConnectivityTest, AnEmptyListSendsNothing) {
    // No listener is registered: an answer can only come without asking.
    EXPECT_EQ(validate(json::array(), ConnectivityRequestType::ValidateServer), json::array());
    // This list has an item, so the site table is read. It holds no address, and the reply stays
    // the empty object, unlike the empty list above.
    EXPECT_EQ(validate(json::array({{{"address", "127.0.0.1"}, {"port", 1}}}),
                       ConnectivityRequestType::ValidateServer),
              json::object())
        << "without a listener a request gets the empty record";
}

TEST_F(ConnectivityTest, MalformedRequestsGetAnErrorAndTheListenerKeepsServing) {
    start();
    // In order: a list in place of a request, an unknown type, no type at all, data that is an
    // object and not a list, and a list whose item is not an object.
    const json bad[] = {
        json::array({1, 2}),
        {{"type", "nvq:Toaster"}, {"data", json::array()}},
        {{"data", json::array()}},
        {{"type", ConnectivityRequestType::ValidateServer}, {"data", {{"address", "x"}}}},
        {{"type", ConnectivityRequestType::ValidateWebservice}, {"data", json::array({"x"})}},
    };
    // All five go to the same listener one after another, so an error that ended it would make the
    // next request fail.
    for (const json& request : bad) {
        SCOPED_TRACE(request.dump());
        json reply = raw(request);
        ASSERT_TRUE(reply.is_object()) << reply.dump();
        EXPECT_TRUE(reply.contains("error")) << reply.dump();
    }
    // An unknown type is refused even though its list is empty, and the text names the type that
    // was sent.
    EXPECT_EQ(raw({{"type", "nvq:Toaster"}, {"data", json::array()}})["error"],
              "Connectivity request type 'nvq:Toaster' is not supported.");
    // Still serving: a refused port is checked and answered.
    json reply = raw({{"type", ConnectivityRequestType::ValidateServer},
                      {"data", json::array({{{"address", "127.0.0.1"}, {"port", 1}}})}});
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    EXPECT_EQ(reply[0]["action"], "fail");
}

TEST_F(ConnectivityTest, GatewaysAnswerUnderTheSchemeThatReachedThem) {
    // The first stub is used on both its HTTPS and its HTTP port. The second has HTTPS switched
    // off and returns a web page where the gateway's information is expected.
    testing::GatewayStub gateway(KN_GATEWAY_STUB, {});
    testing::GatewayStub plain(KN_GATEWAY_STUB, {.https = false, .info = "<html>hello</html>"});
    // The validator is given the stub's own CA file; the default store would not accept its
    // certificate.
    start(10s, gateway.ca_file());
    const json items = json::array({
        {{"address", "127.0.0.1"}, {"port", gateway.https_port()}},
        {{"address", "127.0.0.1"}, {"port", gateway.http_port()}, {"name", "Mine"}},
        {{"address", "127.0.0.1"}, {"port", plain.http_port()}},
        {{"address", "127.0.0.1"}, {"port", plain.http_port()}, {"name", "Kept"}},
        {{"address", "127.0.0.1"}, {"port", 1}},
    });
    json reply = validate(items, ConnectivityRequestType::ValidateWebservice);
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    // The scheme that worked is put before the address. A name sent with the item is kept, as
    // "Mine" and "Kept" show; without one the gateway's name is used, or the fixed text when the
    // answer holds none. The item that reached nothing keeps its bare address and gets no name at
    // all.
    const json expected = json::array({
        {{"address", "https://127.0.0.1"},
         {"port", gateway.https_port()},
         {"name", "Test gateway"},
         {"action", "success"}},
        {{"address", "http://127.0.0.1"},
         {"port", gateway.http_port()},
         {"name", "Mine"},
         {"action", "success"}},
        {{"address", "http://127.0.0.1"},
         {"port", plain.http_port()},
         {"name", "(Name Not Configured)"},
         {"action", "success"}},
        {{"address", "http://127.0.0.1"},
         {"port", plain.http_port()},
         {"name", "Kept"},
         {"action", "success"}},
        {{"address", "127.0.0.1"}, {"port", 1}, {"action", "fail"}},
    });
    // Comparing whole values also rules out leftover keys such as "buffer_id", while the order of
    // keys within an object does not matter.
    EXPECT_EQ(reply, expected);
}

TEST_F(ConnectivityTest, AGatewayWhoseCertificateIsNotTrustedIsNotReachedOverHttps) {
    testing::GatewayStub gateway(KN_GATEWAY_STUB, {});
    start();  // the system's CA store, which does not know the test CA
    json reply = validate(json::array({{{"address", "127.0.0.1"}, {"port", gateway.https_port()}}}),
                          ConnectivityRequestType::ValidateWebservice);
    ASSERT_TRUE(reply.is_array()) << reply.dump();
    EXPECT_EQ(reply[0]["action"], "fail");
    // The address without a scheme shows that neither HTTPS nor plain HTTP counted as an answer on
    // this port.
    EXPECT_EQ(reply[0]["address"], "127.0.0.1");
}

}  // namespace
}  // namespace kestrane::connectivitychecker
