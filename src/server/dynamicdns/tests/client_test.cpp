// The hosted dynamic-DNS client against the service's stand-in over HTTPS (a CA made for the
// test): the blocking exchange of the pages and its clean-up of removed servers, and the
// asynchronous sender whose outcomes set the servers' host-name rows and states, with the
// connectivity check answered by a listener of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "connectivitychecker/services.hpp"
#include "ddns_fixture.hpp"
#include "ddns_stub.hpp"
#include "messaging/ipc_listener.hpp"
#include "server/dynamicdns/requests.hpp"
#include "utils/external_request.hpp"

namespace kestrane::server::dynamicdns::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// What the client appends to a bare label: "store1" is sent and stored as "store1" followed by
// this suffix.
const std::string kSuffix = ".acme." + std::string(kZone);

// Polls every 50 ms for outcomes set by other threads. The condition is tested before the clock,
// so it is evaluated at least once, and a false result means it did not hold within the limit.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The exchanges that touch no rows: the stand-in and the client's settings only.
class DdnsServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The stub comes first because the host and the CA file set below are its own.
        stub_ = std::make_unique<kestrane::testing::DdnsStub>(KN_DDNS_STUB_SCRIPT);
        set_ddns_service_settings(kZone, stub_->host());
        utils::set_external_request_ca_file(stub_->ca_file());
    }
    // The trust file and the service settings live outside the fixture, so they are put back
    // before the stub goes; otherwise a later test would inherit a host where nothing answers.
    void TearDown() override {
        utils::set_external_request_ca_file("");
        set_ddns_service_settings(std::nullopt, std::nullopt);
        stub_.reset();
    }
    std::unique_ptr<kestrane::testing::DdnsStub> stub_;
};

// The same stub together with the database of DdnsDbTest, for tests that look at server and site
// rows. It is parameterised, and each test runs once per database engine.
class DdnsClientTest : public DdnsDbTest {
  protected:
    void SetUp() override {
        DdnsDbTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be tested here
        // before a stub is started for nothing.
        if (IsSkipped()) return;
        stub_ = std::make_unique<kestrane::testing::DdnsStub>(KN_DDNS_STUB_SCRIPT);
        set_ddns_service_settings(kZone, stub_->host());
        utils::set_external_request_ca_file(stub_->ca_file());
    }
    // Also runs after a skipped SetUp, when stub_ is still null; resetting a null pointer does
    // nothing.
    void TearDown() override {
        utils::set_external_request_ca_file("");
        stub_.reset();
        DdnsDbTest::TearDown();
    }

    // Runs each database step at once on the calling thread. The lambda captures its own copy of
    // the database handle rather than the fixture.
    RunDbQuery runner() {
        auto db = tdb_->db;
        return [db](const std::function<void(fdb::Database&)>& op) { op(*db); };
    }
    // Reads the row again, because the code under test changes the table and not the Server
    // objects a test holds. The row must exist; removed servers are still found, since a removal
    // keeps their row.
    Server reload(const Server& s) {
        return *fdb::QuerySet<Server>().filter("id", fdb::Value(s.id)).first();
    }
    // Null when the server has no host-name row; a link to a site row that does not exist would be
    // dereferenced unchecked.
    std::optional<std::string> hostname_of(const Server& s) {
        auto fresh = reload(s);
        if (!fresh.hostname_id) return std::nullopt;
        return fdb::QuerySet<Site>().filter("id", fdb::Value(*fresh.hostname_id)).first()->domain;
    }
    // The bodies the stub got, in order.
    std::vector<json> bodies() {
        std::vector<json> out;
        for (const auto& r : stub_->requests()) out.push_back(r["body"]);
        return out;
    }

    std::unique_ptr<kestrane::testing::DdnsStub> stub_;
};

TEST_F(DdnsServiceTest, BlockingReplies) {
    const json accepted = {{"RESULT", 0}, {"ERRORCODE", ""}, {"ERRORSTRING", "NONE"}};
    struct Case {
        std::string what;
        json control, expected;
        bool accepted;
    };
    // An empty control leaves the stub at its accepting reply; "action" replaces the reply's
    // result object, while "body", "status" and "delay" act on the HTTP answer itself. A reply
    // that cannot be read as a result comes back as RESULT 1 with the HTTP status as a number in
    // ERRORSTRING, so an HTML page sent with status 200 gives 200 there. A zero code counts as
    // accepted here even without RESULT, but an empty code without a message does not.
    const std::vector<Case> cases = {
        {"accepted", json::object(), accepted, true},
        {"accepted with a zero code",
         {{"action", {{"ERRORCODE", 0}, {"ERRORSTRING", "None"}}}},
         {{"ERRORCODE", 0}, {"ERRORSTRING", "None"}},
         true},
        {"an error in a 200 reply",
         {{"action", {{"RESULT", 1}, {"ERRORCODE", "409"}, {"ERRORSTRING", "Name taken"}}}},
         {{"RESULT", 1}, {"ERRORCODE", "409"}, {"ERRORSTRING", "Name taken"}},
         false},
        {"a code without a message", {{"action", {{"ERRORCODE", ""}}}}, {{"ERRORCODE", ""}}, false},
        {"not JSON", {{"body", "<html>oops</html>"}}, {{"RESULT", 1}, {"ERRORSTRING", 200}}, false},
        {"JSON without ACTION",
         {{"body", "{\"detail\": 1}"}},
         {{"RESULT", 1}, {"ERRORSTRING", 200}},
         false},
        {"not 200, not JSON",
         {{"status", 503}, {"body", "busy"}},
         {{"RESULT", 1}, {"ERRORSTRING", 503}},
         false},
        {"slower than the pool's limit", {{"delay", 1.5}}, accepted, true},
    };
    for (const auto& c : cases) {
        // Each control has to replace the one before: the last case expects acceptance right after
        // a case that answered 503.
        stub_->control(c.control);
        const json reply = send_request_to_raruduve(
            {{"customDomainName", "store7" + kSuffix}, {"server_id", 12}, {"port", 22609}});
        EXPECT_EQ(reply, c.expected) << c.what;
        EXPECT_EQ(is_raruduve_reply_accepted(reply), c.accepted) << c.what;
    }
    // server_id 12 was passed in with each request but must not leave the system; the name and the
    // port go out unchanged.
    for (const auto& r : stub_->requests()) {
        EXPECT_EQ(r["content_type"], "application/json");
        EXPECT_EQ(r["body"], (json{{"customDomainName", "store7" + kSuffix}, {"port", 22609}}));
    }
}

TEST_F(DdnsServiceTest, BlockingFailuresReachTheCaller) {
    // Longer than the blocking exchange waits. The 1.5 s delay in BlockingReplies still gets its
    // answer, 11 s does not.
    stub_->control({{"delay", 11}});
    try {
        send_request_to_raruduve({{"customDomainName", "slow" + kSuffix}});
        ADD_FAILURE() << "no time-out";
    } catch (const utils::ExternalRequestError& e) {
        EXPECT_TRUE(e.timed_out()) << e.what();
    }
    // Clears the delay, so that the next failure can only come from the certificate and not from a
    // time-out.
    stub_->control(json::object());
    // A service whose certificate the trust store does not vouch for is never talked to.
    utils::set_external_request_ca_file("");
    try {
        delete_raruduve_hostname("store7" + kSuffix);
        ADD_FAILURE() << "an untrusted peer was accepted";
    } catch (const utils::ExternalRequestError& e) {
        // A refused certificate raises the same exception type as a time-out, and timed_out()
        // tells the two apart.
        EXPECT_FALSE(e.timed_out()) << e.what();
    }
    // Trust is restored so that the last failure comes from the closed port and not from the
    // certificate again.
    utils::set_external_request_ca_file(stub_->ca_file());
    // Nothing listens there any more.
    const std::string host = stub_->host();
    // The host was copied above because stub_ is null from here on.
    stub_.reset();
    set_ddns_service_settings(kZone, host);
    EXPECT_THROW(delete_raruduve_hostname("store7" + kSuffix), utils::ExternalRequestError);
}

TEST_P(DdnsClientTest, BlockingRegistrationFreesTheNameOfRemovedServers) {
    const std::string name = "store7" + kSuffix;
    Server old1 = server("old1", 1, "00-1A-2B-3C-4D-01");
    Server old2 = server("old2", 1, "00-1A-2B-3C-4D-02");
    Server live = server("live", 1, "00-1A-2B-3C-4D-03");
    // All three servers hold the same name. Two are then removed, and the third shows that a
    // server still in use keeps its link.
    for (Server* s : {&old1, &old2, &live}) {
        set_server_hostname(*s, name, std::nullopt, true);
        s->save();
    }
    for (Server* s : {&old1, &old2}) s->remove();

    // The service refuses to delete: the removed servers keep the name, the registration still
    // goes out.
    stub_->control(
        {{"actions", {{"DELETE", {{"action", {{"ERRORCODE", "7"}, {"ERRORSTRING", "No"}}}}}}}});
    auto logger = spdlog::default_logger();
    validate_and_set_server_hostname_on_raruduve("10.0.0.7", name, "00-1A-2B-3C-4D-07", logger,
                                                 runner());
    EXPECT_EQ(hostname_of(old1), name);
    // One DELETE covers both removed servers, and the registration follows it: two bodies, in that
    // order.
    ASSERT_EQ(bodies().size(), 2u);
    EXPECT_EQ(bodies()[0], (json{{"customDomainName", name}, {"action", "DELETE"}}));
    // The MAC goes out as lower-case digits without separators: 00-1A-2B-3C-4D-07 becomes
    // 001a2b3c4d07.
    EXPECT_EQ(
        bodies()[1],
        (json{{"mac", "001a2b3c4d07"}, {"customDomainName", name}, {"ipAddress", "10.0.0.7"}}));

    // The stub accepts again, so this time the deletion succeeds and the removed servers lose
    // their link.
    stub_->control(json::object());
    const json reply = validate_and_set_server_hostname_on_raruduve("10.0.0.7", name, std::nullopt,
                                                                    logger, runner());
    EXPECT_TRUE(is_raruduve_reply_accepted(reply)) << reply.dump();
    EXPECT_FALSE(hostname_of(old1));
    EXPECT_FALSE(hostname_of(old2));
    EXPECT_EQ(hostname_of(live), name);  // only removed servers let go of it
    // The stub keeps counting across calls: two bodies from the first call and two from this one.
    ASSERT_EQ(bodies().size(), 4u);
    EXPECT_EQ(bodies()[2], (json{{"customDomainName", name}, {"action", "DELETE"}}));
    // Without a MAC the name points at this system.
    EXPECT_EQ(bodies()[3], (json{{"targetURL", kSystemUrl}, {"customDomainName", name}}));

    // With nobody removed holding it, the name is registered at once.
    validate_and_set_server_hostname_on_raruduve("10.0.0.8", "store8" + kSuffix, std::nullopt,
                                                 logger, runner());
    // Just one more body, and it is the registration: no DELETE is sent when no removed server
    // holds the name.
    ASSERT_EQ(bodies().size(), 5u);
    EXPECT_FALSE(bodies()[4].contains("action"));
}

// A connectivity checker of the test's own: recorders whose address is listed answer with a
// name, others not.
class FakeConnectivityChecker {
  public:
    // The listener's address is registered under the connectivity service's domain, which is how
    // the client finds this checker in place of a real one.
    FakeConnectivityChecker(const std::string& secret, std::set<std::string> reachable,
                            const messaging::SessionProvider& db)
        : reachable_(std::move(reachable)),
          listener_(secret, [this](const json& request) { return answer(request); }) {
        messaging::register_site(connectivitychecker::CONNECTIVITY_SERVICE_DOMAIN(),
                                 listener_.address(), db);
        listener_.serve();
    }
    // Stops the listener before the members that answer() uses are destroyed.
    ~FakeConnectivityChecker() { listener_.stop(); }
    std::vector<json> items() {
        // Requests are answered while the test body runs, so the list is copied out under the
        // lock.
        std::lock_guard lock(mu_);
        return items_;
    }

  private:
    // Echoes each item with "action" set to success, and "name" set to NVR for a listed address or
    // to null for others. The null is what marks a recorder as not reachable.
    json answer(const json& request) {
        json out = json::array();
        for (auto item : request["data"]) {
            {
                // The item is recorded before it is changed, so the tests see exactly what the
                // client sent. The inner block holds the lock for this push only.
                std::lock_guard lock(mu_);
                items_.push_back(item);
            }
            item["action"] = "success";
            item["name"] = reachable_.count(item.value("address", "")) ? json("NVR") : json();
            out.push_back(item);
        }
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_EQ(request["type"], "nvq:NetworkVideoRecorder");
        return out;
    }
    std::set<std::string> reachable_;
    std::mutex mu_;
    std::vector<json> items_;
    // Declared last, so the set, the mutex and the list exist before the handler can run and
    // outlive the listener.
    messaging::IPCMessagingListener listener_;
};

TEST_P(DdnsClientTest, AsynchronousOutcomes) {
    const std::string secret = "test-secret";
    // Declared before the checker, which gets its session through this lease, so the lease is
    // released after it.
    fdb::Database::Lease lease(*tdb_->db);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    // store2 is left out on purpose: the service accepts it, but the check gives it no name, which
    // is the pending case.
    FakeConnectivityChecker checker(secret, {"store1" + kSuffix, "store3" + kSuffix}, sessions);

    // Controls by full name; store1, store2 and store3 are not listed and get the accepting reply.
    stub_->control({{"names",
                     {{"store4" + kSuffix, {{"status", 500}}},
                      {"store5" + kSuffix,
                       {{"action", {{"RESULT", 1}, {"ERRORCODE", 3}, {"ERRORSTRING", "Bad IP"}}}}},
                      {"store6" + kSuffix, {{"body", "not json"}}},
                      {"store7" + kSuffix, {{"delay", 1.5}}}}}});
    struct Case {
        std::string name;  // as sent to the worker
        std::int64_t state;
    };
    const std::vector<Case> cases = {
        {"store1", DDNS_VERIFIED},            // a bare label, reachable by its name
        {"store2", DDNS_PENDING},             // registered, not reachable by name
        {"store3" + kSuffix, DDNS_VERIFIED},  // already qualified: sent as it is
        {"store4", DDNS_ERROR},               // HTTP 500
        {"store5", DDNS_ERROR},               // 200 carrying an error
        {"store6", DDNS_ERROR},               // not JSON
        {"store7", DDNS_ERROR},               // slower than the 1 s limit
    };
    std::vector<Server> servers;
    json requests = json::array();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        servers.push_back(
            server("nvr" + std::to_string(i), 1, "00-1A-2B-3C-4D-1" + std::to_string(i)));
        requests.push_back({{"mac", "001a2b3c4d1" + std::to_string(i)},
                            {"customDomainName", cases[i].name},
                            {"ipAddress", "10.0.0." + std::to_string(i)},
                            {"server_id", servers.back().id},
                            {"port", 22609 + static_cast<int>(i)}});
    }
    // Target of the three requests that must leave a server alone; its state and link are checked
    // at the end.
    Server untouched = server("untouched", 1, "00-1A-2B-3C-4D-FF");
    // Refused before anything is sent: a label against the rule, a registration without a name.
    requests.push_back({{"customDomainName", "-bad"}, {"server_id", untouched.id}});
    requests.push_back({{"mac", "001a2b3c4dff"}, {"server_id", untouched.id}});
    // A deletion goes out as it is and changes no server.
    requests.push_back({{"customDomainName", "gone" + kSuffix},
                        {"action", "DELETE"},
                        {"server_id", untouched.id}});

    RaruduVEWebWorker sender(spdlog::default_logger(), runner(), secret);
    sender.process_new_request(requests);

    // Waits until each server has left its initial state and the stub has seen eight requests,
    // seven registrations and one deletion. The deletion changes no row, so only the request count
    // shows that it arrived.
    ASSERT_TRUE(eventually([&] {
        for (const auto& s : servers)
            if (reload(s).ddnsStatus_id == DDNS_NOT_CONFIGURED) return false;
        return stub_->requests().size() >= cases.size() + 1;
    }));
    // The wait above is also satisfied by a pending state, so the connectivity checks have to
    // finish before the final states are compared.
    sender.drain_verifications();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string full = "store" + std::to_string(i + 1) + kSuffix;
        EXPECT_EQ(reload(servers[i]).ddnsStatus_id, cases[i].state) << full;
        // The link is set for failed registrations too: store4 to store7 end in the error state
        // but still carry their full name.
        EXPECT_EQ(hostname_of(servers[i]), full) << full;
        auto row = fdb::QuerySet<Site>().filter("domain", full).first();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->name, "001a2b3c4d1" + std::to_string(i));
    }
    EXPECT_EQ(reload(untouched).ddnsStatus_id, DDNS_NOT_CONFIGURED);
    EXPECT_FALSE(reload(untouched).hostname_id);

    // A set, because the requests are sent asynchronously and may arrive in any order.
    std::set<std::string> sent;
    for (const auto& body : bodies()) {
        EXPECT_FALSE(body.contains("server_id")) << body.dump();
        sent.insert(body.value("customDomainName", ""));
        if (body.contains("action")) {
            // Whole-body comparison: a deletion carries the name and the action and nothing else.
            EXPECT_EQ(body, (json{{"customDomainName", "gone" + kSuffix}, {"action", "DELETE"}}));
        } else {
            EXPECT_TRUE(body.contains("port")) << body.dump();
            EXPECT_TRUE(body.contains("ipAddress")) << body.dump();
        }
    }
    std::set<std::string> expected = {"gone" + kSuffix};
    for (std::size_t i = 0; i < cases.size(); ++i)
        expected.insert("store" + std::to_string(i + 1) + kSuffix);
    // Equality also proves what was not sent: "-bad" would appear as an extra name, and the
    // request without a name as an empty string.
    EXPECT_EQ(sent, expected);

    // Only registrations that the service accepted were checked, under the recorder's name.
    std::set<std::string> checked;
    for (const auto& item : checker.items()) {
        checked.insert(item.value("address", ""));
        // The check uses other keys than the registration: the full name travels as "address" and
        // the IP address as "ip". The old keys and the server id must be gone.
        EXPECT_FALSE(item.contains("customDomainName") || item.contains("ipAddress") ||
                     item.contains("server_id"))
            << item.dump();
        EXPECT_TRUE(item.contains("ip") && item.contains("port") && item.contains("mac"))
            << item.dump();
    }
    // store2 was checked although it gave no name; store4 to store7 failed at the service and were
    // not checked at all.
    EXPECT_EQ(checked,
              (std::set<std::string>{"store1" + kSuffix, "store2" + kSuffix, "store3" + kSuffix}));
}

TEST_P(DdnsClientTest, ConnectivityChecksDoNotHoldTheRequestPool) {
    // Two outcomes whose connectivity checks hang would take both threads of the outbound pool
    // if the checks ran there; a third request's reply must still be handled meanwhile.
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> waiting{0};
    // Counts itself in before it blocks, so the test can tell when both checks are hanging. The 30
    // s cap lets the threads end even if the release does not come.
    ConnectivityCheck hanging = [&](const json& items) {
        ++waiting;
        std::unique_lock lock(mu);
        cv.wait_for(lock, 30s, [&] { return release; });
        json out = items;
        // A name in the answer is what turns the outcome into a verified one.
        out[0]["name"] = "NVR";
        return out;
    };
    // "late" gets a 500, so its outcome is settled by the reply alone and needs no connectivity
    // check, which would hang as well.
    stub_->control({{"names", {{"late" + kSuffix, {{"status", 500}}}}}});
    Server a = server("a"), b = server("b"), late = server("late");
    // Declared after the mutex, the condition variable and the flag that the check refers to, so
    // the sender is destroyed before them.
    RaruduVEWebWorker sender(spdlog::default_logger(), runner(), "", hanging);
    sender.process_new_request(json::array({{{"customDomainName", "a"}, {"server_id", a.id}},
                                            {{"customDomainName", "b"}, {"server_id", b.id}}}));
    // The third request goes out only once both checks are blocked; sent earlier, it could be
    // handled before they hang and prove nothing.
    ASSERT_TRUE(eventually([&] { return waiting == 2; }));
    sender.process_new_request(
        json::array({{{"customDomainName", "late"}, {"server_id", late.id}}}));
    // Kept in a variable and tested after the release, so a failure here does not leave the two
    // checks blocked.
    const bool handled = eventually([&] { return reload(late).ddnsStatus_id == DDNS_ERROR; });
    {
        // The flag is set under the lock, so a check between testing it and going to sleep cannot
        // miss the notification.
        std::lock_guard lock(mu);
        release = true;
    }
    cv.notify_all();
    EXPECT_TRUE(handled);
    // The released checks still have to write their outcome before the rows are read.
    sender.drain_verifications();
    EXPECT_EQ(reload(a).ddnsStatus_id, DDNS_VERIFIED);
    EXPECT_EQ(reload(b).ddnsStatus_id, DDNS_VERIFIED);
}

TEST_P(DdnsClientTest, MessagesToTheWebWorker) {
    fdb::Database::Lease lease(*tdb_->db);
    messaging::SessionProvider sessions = [&lease]() -> soci::session& { return lease.session(); };
    const json message = json::array(
        {{{"customDomainName", "store1"}, {"mac", "001a2b3c4d5e"}, {"server_id", 4}, {"port", 1}}});
    // No listener registered: nothing to wait for.
    EXPECT_EQ(send_msg_to_web_worker(message, sessions, "test-secret"), json::object());

    std::mutex mu;
    std::vector<json> received;
    // Answers with the number of requests it was given, so the sender's return value shows that
    // the handler's reply comes back to the caller.
    messaging::IPCMessagingListener listener("test-secret", [&](const json& request) {
        std::lock_guard lock(mu);
        received.push_back(request);
        return json{{"queued", request.size()}};
    });
    // The sender looks the listener up under this name; without the row it returned an empty
    // object above.
    messaging::ScopedSiteRegistration row(DDNS_SERVER_NAME, listener.address(), sessions);
    listener.serve();
    EXPECT_EQ(send_msg_to_web_worker(message, sessions, "test-secret"), (json{{"queued", 1}}));
    // A sender without the installation secret is not heard.
    EXPECT_EQ(send_msg_to_web_worker(message, sessions, "wrong"),
              (json{{"error", "unauthorized"}}));
    // Stopped before the list is examined, so no further message can be added to it.
    listener.stop();
    std::lock_guard lock(mu);
    // Two sends reached the listener, but the one with the wrong secret was answered before the
    // handler, so a single message is recorded.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], message);  // the worker needs "server_id": it stays on this side
}

// Only the database fixture is instantiated per engine; DdnsServiceTest touches no rows and runs
// once.
INSTANTIATE_TEST_SUITE_P(Engines, DdnsClientTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::server::dynamicdns::testing
