// The importer's request listener over a real reply socket, with the cache over a throwaway
// database: which requests are queued and which get the usage or not-found reply, requests that
// wait for their action's answer, pruning of late answers, the queue warning's hysteresis,
// masking in the debug line, and refusal of requests without the installation secret.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <zmq.hpp>

#include "cache_fixture.hpp"
#include "importerlibs/internal_listener.hpp"
#include "messaging/ipc_client.hpp"
#include "messaging/site_registry.hpp"
#include "messaging/zmq_context.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kSecret = "listener-test-secret-0123456789ab";

// Builds the request object the listener expects. The keywords travel under "kwargs", and the
// tests that need a malformed envelope write the object out by hand instead.
json action(const std::string& name, json kwargs) {
    return {{"type", "server_action"}, {"function_name", name}, {"kwargs", std::move(kwargs)}};
}

bool is_usage(const json& reply) {
    return reply.contains("Usage");
}

// Each test gets its own queue, listener and fake clock. Actions stay in the queue until the test
// drains it with run_queued() or starts the polling thread, so a test decides when, and on which
// thread, they run.
class ListenerTest : public CacheDbTest {
  protected:
    // The base fixture may skip the test, and the rest must then not touch the database. The
    // recorder is saved before the cache is made, so that its id and serial can be resolved from
    // it.
    void SetUp() override {
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        recorder_ = served("abc");
        recorder_.serial = "ABC";
        recorder_.save();
        make_cache();
        tick();
        // Every table function records what it was called with.
        for (const auto& r : ActionTypeToZqapiFunctMap().at("server_action")) {
            // The handler runs long after this loop has ended, so it keeps its own copy of the
            // name instead of a reference to the row.
            register_server_action_function(
                r.name, [this, name = r.name](ConnectionMap&, const ServerActionArgs& a) {
                    // Handlers may run on the polling thread while the test reads the record, so
                    // both sides take the lock.
                    std::lock_guard lock(ran_mutex_);
                    ran_.emplace_back(name, a.kwargs);
                });
        }
    }
    // GoogleTest calls this even after a skipped SetUp, so each step must cope with nothing having
    // been started. The polling thread goes first because its handlers use this object, and the
    // listener goes before the base fixture's teardown because it was given a reference to the
    // cache.
    void TearDown() override {
        stop_polling();
        listener_.reset();
        clear_server_action_functions();
        CacheDbTest::TearDown();
    }

    // Without arguments the listener gets no site row check interval and a runner over the test
    // database. A test passes its own runner to make database work fail.
    ImporterInternalListener& start_listener(
        std::optional<std::chrono::milliseconds> site_row_check = std::nullopt,
        std::optional<RunDbQuery> runner = std::nullopt) {
        ImporterInternalListenerOptions o;
        o.site_row_check = site_row_check;
        o.secret = kSecret;
        o.warn_count = 10;
        // Time comes from millis_, so a test moves past an age limit or a check interval by adding
        // to it, without sleeping.
        o.clock = [this] { return millis_.load(); };
        o.poll = 50ms;
        listener_ = std::make_unique<ImporterInternalListener>(
            1, queue_, *cache_, runner ? *runner : make_run_db_query(*tdb_->db),
            std::make_shared<workers::ShutdownEvent>(), logger_, std::move(o));
        listener_->start();
        return *listener_;
    }
    // The port is read from the running listener, so start_listener() must come first.
    std::string address() const { return "tcp://127.0.0.1:" + std::to_string(listener_->port()); }
    // A new client carries each request, so a wait that ran out leaves no half-finished exchange
    // for the next one.
    json ask(const json& request, int wait_ms = 5000) {
        return messaging::IPCMessagingClient(address(), request, kSecret).run(wait_ms);
    }
    // One request of raw text frames, as a foreign program might send.
    json ask_raw(const std::vector<std::string>& frames) {
        zmq::socket_t s(messaging::process_context(), zmq::socket_type::req);
        // With no linger, closing the socket drops whatever is unsent, so an unanswered request
        // cannot hold up the shutdown of the shared context.
        s.set(zmq::sockopt::linger, 0);
        s.set(zmq::sockopt::rcvtimeo, 5000);
        s.connect(address());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            // Every frame but the last is sent with sndmore, so the listener receives one
            // multipart message: {secret, body} arrives as two frames of one request.
            s.send(zmq::buffer(frames[i]),
                   i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
        }
        zmq::message_t reply;
        // No reply within the five seconds gives a null json, which differs from the replies the
        // tests expect and so fails the comparison instead of hanging.
        if (!s.recv(reply)) return json();
        return json::parse(reply.to_string_view());
    }
    // A polling thread that runs queued actions as the importer's would.
    void start_polling() {
        // Set before the thread starts, or its loop could see false at the first check and end at
        // once.
        polling_ = true;
        poller_ = std::thread([this] {
            ConnectionMap none;
            while (polling_) {
                // The short wait lets the loop notice within about 20 ms that polling_ was
                // cleared, even if the queue stays empty.
                if (auto a = queue_->get(20ms)) (*a)(none);
            }
        });
    }
    // The joinable test makes this harmless when polling never started or was already stopped. An
    // action in progress is finished before join returns.
    void stop_polling() {
        polling_ = false;
        if (poller_.joinable()) poller_.join();
    }
    // Runs the queue empty on the calling thread, so everything the actions recorded can be
    // checked as soon as this returns.
    void run_queued() {
        ConnectionMap none;
        while (auto a = queue_->get_nowait()) (*a)(none);
    }
    // Returns a copy, so the caller can go on reading it after the lock is released and the record
    // is cleared.
    std::vector<std::pair<std::string, json>> ran() {
        std::lock_guard lock(ran_mutex_);
        return ran_;
    }

    server::Server recorder_;
    // Shared with the listener, which puts actions in while the tests take them out or look at the
    // size.
    std::shared_ptr<ServerActionQueue> queue_ = std::make_shared<ServerActionQueue>();
    std::unique_ptr<ImporterInternalListener> listener_;
    // The listener's clock in milliseconds. It stands still unless a test moves it, and it is
    // atomic because the listener's thread may read it at the same time.
    std::atomic<std::int64_t> millis_{1'700'000'000'000};
    std::mutex ran_mutex_;
    std::vector<std::pair<std::string, json>> ran_;
    std::atomic<bool> polling_{false};
    // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
    // the process.
    std::thread poller_;
};

TEST_P(ListenerTest, RequestsAreQueuedOrAnsweredWithUsageOrNotFound) {
    start_listener();
    const json id = recorder_.id;
    struct Case {
        const char* what;
        json request;
        json reply;   // null: the usage reply
        json queued;  // the keywords the action ran with; null: nothing queued
    };
    // The not-found reply quotes the serial that was sent, or None if the request had none.
    const std::string missing = "server_id for serial XYZ on importer 1, not found";
    const std::string none = "server_id for serial None on importer 1, not found";
    // Resolving the server comes before checking the keywords: an unexpected "force" gets the
    // usage reply if the server id is good, but the not-found reply if there is neither id nor
    // serial. A request by serial is queued with the server_id it resolved to added to its
    // keywords.
    const Case cases[] = {
        {"by server id",
         action("make_spare", {{"server_id", id}}),
         {{"result", true}},
         {{"server_id", id}}},
        {"extra keyword", action("make_spare", {{"server_id", id}, {"force", true}}), nullptr,
         nullptr},
        {"by serial",
         action("trigger_server_config", {{"serial", "ABC"}}),
         {{"result", true}},
         {{"serial", "ABC"}, {"server_id", id}}},
        {"server id 0 falls back to the serial",
         action("get_failover_state", {{"server_id", 0}}),
         {{"result", none}},
         nullptr},
        {"unknown serial",
         action("add_outbound_connection",
                {{"serial", "XYZ"}, {"outbound_address", "a"}, {"outbound_port", 1}}),
         {{"result", missing}},
         nullptr},
        {"invalid and nothing to resolve",
         action("make_spare", {{"force", true}}),
         {{"result", none}},
         nullptr},
        {"no kwargs",
         {{"type", "server_action"}, {"function_name", "make_spare"}},
         nullptr,
         nullptr},
        {"unknown type",
         {{"type", "other"}, {"function_name", "make_spare"}, {"kwargs", {{"server_id", id}}}},
         nullptr,
         nullptr},
        {"server id as text", action("make_spare", {{"server_id", std::to_string(recorder_.id)}}),
         nullptr, nullptr},
        {"serial as number", action("trigger_server_config", {{"serial", 5}}), nullptr, nullptr},
        {"kwargs as a list",
         {{"type", "server_action"}, {"function_name", "make_spare"}, {"kwargs", json::array()}},
         nullptr,
         nullptr},
        {"function name as number",
         {{"type", "server_action"}, {"function_name", 3}, {"kwargs", {{"server_id", id}}}},
         nullptr,
         nullptr},
        {"timeout as text",
         action("update_discovery_timeout", {{"server_id", id}, {"timeout", "ten"}}), nullptr,
         nullptr},
        {"not an object", json::array({1, 2}), nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        json reply = ask(c.request);
        if (c.reply.is_null()) {
            ASSERT_TRUE(is_usage(reply)) << reply.dump();
            EXPECT_EQ(reply, usage_reply());
        } else {
            EXPECT_EQ(reply, c.reply);
        }
        // An accepted action is already in the queue when its reply arrives, so draining here
        // finds it, and a refused request leaves nothing to run.
        run_queued();
        auto done = ran();
        if (c.queued.is_null()) {
            EXPECT_TRUE(done.empty());
        } else {
            ASSERT_EQ(done.size(), 1u);
            EXPECT_EQ(done[0].second, c.queued);
        }
        // The record is emptied after each case, so the next one sees only its own action.
        std::lock_guard lock(ran_mutex_);
        ran_.clear();
    }
    // The usage reply lists every row with its keyword names.
    const json& listed = usage_reply()["Usage"]["available actions"]["server_action"];
    EXPECT_EQ(listed.size(), 23u);
    EXPECT_EQ(listed[10], "make_spare (server_id)");
    EXPECT_EQ(listed[0], "add_outbound_connection (serial,outbound_address,outbound_port)");
    EXPECT_EQ(usage_reply()["Usage"]["directions"],
              "request object should be {\"type\": \"type\", \"function_name\": "
              "\"function_name\", \"kwargs\": \"kwargs\"}");

    // Text that is not JSON gets the usage reply; the listener keeps serving.
    EXPECT_TRUE(is_usage(ask_raw({kSecret, "{not json"})));
    EXPECT_EQ(ask(action("make_spare", {{"server_id", id}})), json({{"result", true}}));
}

TEST_P(ListenerTest, RequestsWithoutTheSecretAreRefusedAndQueueNothing) {
    start_listener();
    const std::string body = action("make_spare", {{"server_id", recorder_.id}}).dump();
    const json refused = {{"error", "unauthorized"}};
    // A body sent alone has no secret frame in front of it and is refused like one with a wrong
    // secret.
    EXPECT_EQ(ask_raw({body}), refused);
    EXPECT_EQ(ask_raw({"wrong-secret", body}), refused);
    // The same refusal through the real client, which shows that the client passes the listener's
    // error reply on to its caller.
    EXPECT_EQ(messaging::IPCMessagingClient(address(), json::parse(body), "other").run(5000),
              refused);
    EXPECT_EQ(queue_->qsize(), 0u);
    // The same body is accepted once the right secret precedes it, so the refusals above were not
    // caused by its content.
    EXPECT_EQ(ask_raw({kSecret, body}), json({{"result", true}}));
    EXPECT_EQ(queue_->qsize(), 1u);
}

TEST_P(ListenerTest, ARequestWithAnIdentifierWaitsForItsAnswer) {
    camera::Camera cam = camera(recorder_, 7);
    cam.resolution = "1920x1080";
    cam.save();
    clock_ += 10;  // the camera map reloads at its next read
    // The snapshot action answers half a second after the polling thread takes it.
    std::vector<json> seen;
    register_server_action_function(
        "get_single_jpeg", [&](ConnectionMap&, const ServerActionArgs& a) {
            // Half a second lies between the two time-outs used below: a wait of 3 seconds gets
            // the answer, one of 0.2 seconds gives up first.
            std::this_thread::sleep_for(500ms);
            // Recorded before the answer is put, because the answer releases the waiting request
            // and the test reads this list right after its reply.
            seen.push_back(a.kwargs);
            a.response_map->put(a.kwargs.at("request_identifier").get<std::string>(),
                                {{"result", true}, {"data", "data:image/jpeg;base64,AAAA"}});
        });
    start_listener();
    start_polling();
    // The timeout is in seconds. The aspect ratio of 1.0 is deliberately unlike the camera's
    // 1920x1080, so that a replaced value can be told from one passed through.
    auto snapshot = [&](const std::string& identifier, double timeout) {
        return action("get_single_jpeg", {{"server_id", recorder_.id},
                                          {"server_device_guid", 7},
                                          {"quality", 80},
                                          {"aspect_ratio", 1.0},
                                          {"keep_stream", false},
                                          {"request_identifier", identifier},
                                          {"width", 320},
                                          {"height", 180},
                                          {"timeout", timeout}});
    };
    const std::string in_time = "ai_snap_1_7_" + std::to_string(millis_.load());
    EXPECT_EQ(ask(snapshot(in_time, 3)),
              json({{"result", true}, {"data", "data:image/jpeg;base64,AAAA"}}));
    ASSERT_EQ(seen.size(), 1u);
    // The cache's aspect ratio replaces the one sent.
    EXPECT_NEAR(seen[0].at("aspect_ratio").get<double>(), 1920.0 / 1080.0, 1e-9);
    // Collecting an answer also removes it from the map, so an answered request leaves nothing to
    // prune.
    EXPECT_EQ(listener_->response_map()->size(), 0u);

    // The clock has not moved, so this identifier equals the first one. It can be used again
    // because the first answer has already been taken out.
    const std::string late = "ai_snap_1_7_" + std::to_string(millis_.load());
    EXPECT_EQ(ask(snapshot(late, 0.2)), json({{"result", false}, {"error", "timeout"}}));
    // The action is still running when the time-out reply comes, so its answer is awaited here,
    // for up to 100 x 20 ms = 2 seconds.
    for (int i = 0; i < 100 && listener_->response_map()->size() == 0; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(listener_->response_map()->size(), 1u);  // the late answer waits for pruning
    // An answer exactly as old as the limit is kept, and one millisecond more removes it. The age
    // counts from the stamp at the end of the identifier.
    millis_ += RESPONSE_MAP_MAX_AGE_MS;
    listener_->prune_response_map();
    EXPECT_EQ(listener_->response_map()->size(), 1u);
    millis_ += 1;
    listener_->prune_response_map();
    EXPECT_EQ(listener_->response_map()->size(), 0u);

    // A stop ends a wait at once with the time-out reply.
    auto started = std::chrono::steady_clock::now();
    // The delay gives the request below time to be waiting. Its action is only recorded and puts
    // no answer in the map, so the stop is what ends the wait.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        listener_->stop();
    });
    EXPECT_EQ(ask(action("get_server_config", {{"request_identifier", "diag_1"},
                                               {"server_id", recorder_.id},
                                               {"server_path", "/tmp/x"}})),
              json({{"result", false}, {"error", "timeout"}}));
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Joined before the log is checked, so that the listener's exit line has been written.
    listener_->join();
    EXPECT_NE(count_lines("Exiting Importer ktrImporter1_messenger messenger"), 0);
}

TEST(ResponseMapPruning, AnswersGoAfterSixtySecondsByTheirStampOrElseTheirAgeInTheMap) {
    std::int64_t now = 1'700'000'000'000;
    ResponseMap map([&] { return now; });
    // One millisecond over the limit and exactly at it: the first prune drops the former and keeps
    // the latter.
    map.put("ai_snap_1_2_" + std::to_string(now - 60001), {{"n", 1}});
    map.put("ai_snap_1_2_" + std::to_string(now - 60000), {{"n", 2}});
    // No underscore, a tail that is not a number and an empty tail: none of them yields a time, so
    // these three age from the moment of put().
    map.put("nounderscore", {{"n", 3}});
    map.put("tail_notanumber", {{"n", 4}});
    map.put("trailing_", {{"n", 5}});
    EXPECT_EQ(map.prune(now, RESPONSE_MAP_MAX_AGE_MS), 1u);
    EXPECT_EQ(map.size(), 4u);
    // The identifiers without a time stamp age from when they were stored.
    EXPECT_EQ(map.prune(now + 60000, RESPONSE_MAP_MAX_AGE_MS), 1u);
    EXPECT_EQ(map.prune(now + 60001, RESPONSE_MAP_MAX_AGE_MS), 3u);
    EXPECT_EQ(map.size(), 0u);
    // The time is the number after the last underscore, and the whole tail has to be digits: "12x"
    // gives no time rather than 12.
    EXPECT_EQ(request_identifier_time("a_b_123"), 123);
    EXPECT_EQ(request_identifier_time("a_12x"), std::nullopt);
}

// A request waits for its answer in the map: the answer ends the wait when it comes, however
// long the wait could have been, and another request's answer neither ends it nor goes with it.
TEST(ResponseMapWaiting, AWaitEndsWithItsOwnAnswer) {
    ResponseMap map;
    // A wait of zero on an empty map returns at once with nothing.
    EXPECT_EQ(map.take("a", 0s), std::nullopt);
    std::thread answers([&] {
        // The other request's answer is put first, so a wait that ended on just any answer would
        // come back without its own.
        map.put("b", {{"n", 1}});
        map.put("a", {{"n", 2}});
    });
    const auto started = std::chrono::steady_clock::now();
    // The allowed wait is twice the bound checked below, so a take that slept out its full time
    // would fail even though it returned the right answer.
    EXPECT_EQ(map.take("a", 120s), json({{"n", 2}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    answers.join();
    EXPECT_EQ(map.take("b"), json({{"n", 1}}));
    EXPECT_EQ(map.size(), 0u);
}

TEST_P(ListenerTest, TheQueueWarningIsLoggedOnceUntilTheQueueFallsBelowTheThreshold) {
    start_listener();
    const json req = action("make_spare", {{"server_id", recorder_.id}});
    const std::string reached = "Server action queue for importer id 1 has reached";
    const std::string dropped = "Server action queue for importer id 1 has dropped below 10";
    // No polling thread runs in this test, so each request leaves one action in the queue, and
    // nine stay just under the threshold of 10.
    for (int i = 1; i <= 9; ++i) ASSERT_EQ(ask(req), json({{"result", true}}));
    EXPECT_EQ(count_lines(reached), 0);
    ask(req);
    EXPECT_EQ(count_lines(reached + " 10 actions."), 1);
    // The queue grows to 11 and 12 without a second warning.
    ask(req);
    ask(req);
    EXPECT_EQ(count_lines(reached), 1);
    EXPECT_EQ(count_lines(dropped), 0);
    // Draining logs nothing by itself. The next request finds the queue short again and logs the
    // drop, and the one after it does not repeat it.
    run_queued();
    ask(req);
    EXPECT_EQ(count_lines(dropped), 1);
    ask(req);
    EXPECT_EQ(count_lines(dropped), 1);
    EXPECT_EQ(count_lines(reached), 1);
}

TEST_P(ListenerTest, TheDebugLineMasksTokensConfigurationsAndPasswords) {
    start_listener();
    // The secret values are distinctive words, so searching the log for each one shows whether it
    // got through under whatever key it was sent.
    ask(action("apply_config_with_failover_state", {{"server_id", recorder_.id},
                                                    {"failover_state", 1},
                                                    {"raw_config", "RAWSECRET"},
                                                    {"secure_raw_config", "SECURESECRET"}}));
    ask(action("start_stop_failback", {{"server_id", recorder_.id},
                                       {"token", "TOKENSECRET"},
                                       {"host", "h"},
                                       {"port", 1},
                                       {"start", true}}));
    // Here the password sits in an object inside a list, so masking has to reach nested values and
    // not just the top-level keywords.
    ask(action("remove_user_from_server",
               {{"server_id", recorder_.id},
                {"user_owner_list", {{{"name", "u"}, {"newPassword", "PWSECRET"}}}}}));
    EXPECT_EQ(count_lines("function apply_config_with_failover_state added to server action"), 1);
    for (const char* secret : {"RAWSECRET", "SECURESECRET", "TOKENSECRET", "PWSECRET"}) {
        EXPECT_EQ(count_lines(secret), 0) << secret;
    }
    // An ordinary value still appears, which shows that the keywords are logged and only the
    // sensitive ones are masked.
    EXPECT_EQ(count_lines("\"failover_state\":1"), 1);
    // The actions themselves get the values unmasked.
    run_queued();
    auto done = ran();
    ASSERT_EQ(done.size(), 3u);
    // Actions run in the order they were queued, so index 1 is the start_stop_failback request.
    EXPECT_EQ(done[1].second.at("token"), "TOKENSECRET");
}

TEST_P(ListenerTest, TheListenerRecordsItsAddressWhileItRuns) {
    start_listener();
    // Each lookup takes its own lease and gives it back on return, so no session is held while the
    // test sleeps between tries.
    auto site_address = [&] {
        fdb::Database::Lease lease(*tdb_->db);
        return messaging::get_site_address("ktrImporter1_messenger",
                                           [&]() -> soci::session& { return lease.session(); });
    };
    // The row may appear some time after start() has returned, so it is polled for, up to 2
    // seconds.
    for (int i = 0; i < 100 && !site_address(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(site_address(), address());
    listener_->stop();
    // The row is expected to be gone once the listener's thread has ended, so the join has to come
    // before the lookup.
    listener_->join();
    EXPECT_EQ(site_address(), std::nullopt);
}

// Recording the system's address leaves the listener's row alone: this database has no schema
// history of the site table, so the listener, the first to register, is handed the system's
// id, and keeps its name and address under another. A row that goes or changes while the
// listener runs comes back at the next check, with a warning.
TEST_P(ListenerTest, TheSiteRowKeepsItsOwnIdAndComesBackWhenItGoesOrChanges) {
    const std::string site = "ktrImporter1_messenger";
    // The lease lives only for the length of the call, and the provider refers to it, so fn must
    // not keep the provider.
    auto with_db = [&](auto&& fn) {
        fdb::Database::Lease lease(*tdb_->db);
        return fn(messaging::SessionProvider([&]() -> soci::session& { return lease.session(); }));
    };
    auto site_address = [&] {
        return with_db([&](const auto& s) { return messaging::get_site_address(site, s); });
    };
    auto wait_for_row = [&] {
        // The listener's own thread writes it: wait for that, bounded for a failing run.
        for (int i = 0; i < 500 && site_address() != address(); ++i)
            std::this_thread::sleep_for(20ms);
        return site_address();
    };
    // Gives 0 if no row has the listener's name. That would also differ from the system's id, so
    // the address is checked before each use.
    auto row_id = [&] {
        auto rows =
            tdb_->db->query("SELECT id FROM django_site WHERE name = :p1", {fdb::Value(site)});
        return rows.empty() ? std::int64_t{0} : fdb::value_to_int(rows[0][0]);
    };

    // The interval is measured on the fake clock, so the check falls due when a test adds 61
    // seconds to millis_.
    start_listener(60s);
    ASSERT_EQ(wait_for_row(), address());
    EXPECT_TRUE(with_db([](const auto& s) {
        return messaging::update_system_url("https://kn.example.test:8443/servers/installers/",
                                            "Kestrane", s);
    }));
    EXPECT_EQ(site_address(), address());
    EXPECT_NE(row_id(), messaging::kCurrentSiteId);
    // Row 1 holds the system's address without its path: "/servers/installers/" has been cut off.
    EXPECT_EQ(fdb::value_to_string(
                  tdb_->db->query("SELECT domain FROM django_site WHERE id = 1").at(0).at(0)),
              "https://kn.example.test:8443");

    struct Case {
        const char* what;
        std::string sql;
        std::string logged;
    };
    // Built after the listener has started, since one expected text contains its address. A
    // renamed row counts as missing because the listener looks its row up by name.
    const std::vector<Case> cases = {
        {"deleted", "DELETE FROM django_site WHERE name = :p1", "was missing"},
        {"another address", "UPDATE django_site SET domain = 'tcp://127.0.0.1:1' WHERE name = :p1",
         "held tcp://127.0.0.1:1 instead of " + address()},
        {"renamed", "UPDATE django_site SET name = 'Kestrane' WHERE name = :p1", "was missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two cases log the same words, so each compares with the count before its own change
        // instead of expecting exactly one line.
        const long before = count_lines(c.logged);
        tdb_->db->execute(c.sql, {fdb::Value(site)});
        // Makes sure the statement really disturbed the row. The clock has not moved yet, so the
        // check that restores it is not due.
        ASSERT_NE(site_address(), address());
        millis_ += 61'000;
        EXPECT_EQ(wait_for_row(), address());
        // The row may be back before its warning is in the log, so the line is waited for
        // separately.
        for (int i = 0; i < 500 && count_lines(c.logged) == before; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(count_lines(c.logged), before + 1);
        EXPECT_NE(row_id(), messaging::kCurrentSiteId);
    }
    listener_->stop();
    listener_->join();
    EXPECT_EQ(site_address(), std::nullopt);
}

// A registration that fails at start (the database away) leaves the listener serving, and the
// row is written at the next site row check.
TEST_P(ListenerTest, ARegistrationThatFailsAtStartIsMadeAtTheNextCheck) {
    auto plain = make_run_db_query(*tdb_->db);
    // A std::function needs a copyable callable and an atomic cannot be copied, so the counter
    // sits behind a shared pointer and all copies of the runner count down together.
    auto failures = std::make_shared<std::atomic<int>>(1);
    RunDbQuery failing_once = [plain, failures](const std::function<void()>& op) {
        // fetch_sub returns the value before the subtraction: the first call sees 1 and throws,
        // and later ones see 0 or less and go through to the real runner.
        if (failures->fetch_sub(1) > 0) throw std::runtime_error("the database is away");
        return plain(op);
    };
    start_listener(60s, failing_once);
    auto site_address = [&] {
        fdb::Database::Lease lease(*tdb_->db);
        return messaging::get_site_address("ktrImporter1_messenger",
                                           [&]() -> soci::session& { return lease.session(); });
    };
    // The listener answers although it could not register.
    EXPECT_EQ(ask(action("make_spare", {{"server_id", recorder_.id}})), json({{"result", true}}));
    // The failure is logged from the listener's side at its own pace, so the test waits for the
    // line before counting it.
    for (int i = 0; i < 500 && count_lines("the database is away") == 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(count_lines("the database is away"), 1);
    // The runner would succeed by now, but without a step of the clock no new attempt is due, so
    // the row is still absent.
    EXPECT_EQ(site_address(), std::nullopt);
    millis_ += 61'000;
    for (int i = 0; i < 500 && site_address() != address(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(site_address(), address());
    listener_->stop();
    listener_->join();
}

// Every TEST_P above runs once per database engine, with the engine's name as the suffix of the
// test's name. The two ResponseMap tests need no database and run once.
INSTANTIATE_TEST_SUITE_P(Engines, ListenerTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
