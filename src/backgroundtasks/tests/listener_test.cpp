// The background-task listener over real ZeroMQ on loopback, found through the site table of a
// SQLite database: the detail texts, malformed requests, the row's life, and a failed thread
// replaced by the host.
#include <gtest/gtest.h>

#include <thread>
#include <zmq.hpp>

#include "backgroundtasks/listener.hpp"
#include "fleethost/service_process.hpp"
#include "framework/db/tests/test_database.hpp"
#include "messaging/zmq_context.hpp"

namespace kestrane::backgroundtasks {
namespace {

namespace fdb = framework::db;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kSecret = "background-test-secret";

class BackgroundTasksTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string skip;
        tdb_ = fdb::testing::TestDatabase::create({fdb::Engine::SQLite, "sqlite3", nullptr}, skip);
        ASSERT_TRUE(tdb_) << skip;
        with_sessions([](const messaging::SessionProvider& s) {
            messaging::ensure_site_table(s());
            return 0;
        });
        record_.secret = kSecret;
        record_.yield_time = 0ms;
        record_.run_db_query = std::make_shared<const fleethost::DatabaseRunner>(
            tdb_->db, [] { return true; }, nullptr);
    }
    void TearDown() override { stop(); }

    template <class F>
    auto with_sessions(F&& fn) -> decltype(fn(std::declval<const messaging::SessionProvider&>())) {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::SessionProvider s = [&lease]() -> soci::session& { return lease.session(); };
        return fn(s);
    }
    std::optional<std::string> site_address() {
        return with_sessions([](const messaging::SessionProvider& s) {
            return messaging::get_site_address(BACKGROUND_TASKS_LISTENER_SITE_NAME, s);
        });
    }
    void start() {
        worker_ = BackgroundTasksListener::from_instance(record_);
        worker_->start();
        for (int i = 0; i < 500 && !site_address(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(site_address()) << "the listener registered no site";
    }
    void stop() {
        record_.shutting_down_event->set();
        if (worker_) {
            ASSERT_TRUE(worker_->join(10s));
        }
        worker_.reset();
    }
    json send(const std::string& type, const json& data) {
        return with_sessions([&](const messaging::SessionProvider& s) {
            return start_background_task(type, data, s, kSecret, nullptr, 5000);
        });
    }
    // One request as raw frames, for bodies that are not what the client sends.
    json send_raw(const std::string& body) {
        zmq::socket_t socket(messaging::process_context(), zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect(*site_address());
        socket.send(zmq::buffer(std::string(kSecret)), zmq::send_flags::sndmore);
        socket.send(zmq::buffer(body), zmq::send_flags::none);
        zmq::message_t reply;
        if (!socket.recv(reply)) return json();
        return json::parse(reply.to_string());
    }
    std::vector<std::string> queued() {
        std::vector<std::string> out;
        while (auto task = record_.start_info.task_queue->get_nowait())
            out.push_back((*task)->str());
        return out;
    }

    std::unique_ptr<fdb::testing::TestDatabase> tdb_;
    fleethost::ServiceRecord record_;
    std::shared_ptr<workers::WorkerThread> worker_;
};

TEST_F(BackgroundTasksTest, DetailNamesWhatBecameOfTheRequest) {
    start();
    struct Case {
        std::string method;
        json data;
        std::string detail;
        std::vector<std::string> tasks;
    } cases[] = {
        {"propagate_memberships",
         {{"group_id", 12}},
         "Background task 'propagate_memberships' for group id '12' was queued.",
         {"Propagate memberships task for group id '12'"}},
        {"propagate_memberships",
         {{"group_id", "7"}},
         "Background task 'propagate_memberships' for group id '7' was queued.",
         {"Propagate memberships task for group id '7'"}},
        {"reindex", {{"group_id", 12}}, "Background task 'reindex' is not supported.", {}},
        {"propagate_memberships",
         json::object(),
         "Background task 'propagate_memberships' is not supported.",
         {}},
        {"propagate_memberships",
         {{"group_id", "12; DROP TABLE x"}},
         "Background task 'propagate_memberships' is not supported.",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.data.dump());
        EXPECT_EQ(send(c.method, c.data), json({{"detail", c.detail}}));
        EXPECT_EQ(queued(), c.tasks);
    }
}

TEST_F(BackgroundTasksTest, MalformedRequestsGetAnErrorAndTheListenerKeepsServing) {
    start();
    for (const std::string& body :
         {std::string("not json"), std::string("[1, 2]"),
          std::string(R"({"method": "propagate_memberships", "data": "12"})"),
          std::string(R"({"method": 5, "data": {}})")}) {
        SCOPED_TRACE(body);
        json reply = send_raw(body);
        ASSERT_TRUE(reply.is_object());
        EXPECT_TRUE(reply.value("detail", "").starts_with("Background task request malformed"))
            << reply.dump();
    }
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(send("propagate_memberships", {{"group_id", 3}})["detail"],
              "Background task 'propagate_memberships' for group id '3' was queued.");
}

TEST_F(BackgroundTasksTest, AfterStopTheRowIsGoneAndRequestsGetAnEmptyRecord) {
    start();
    stop();
    EXPECT_FALSE(site_address());
    EXPECT_EQ(send("propagate_memberships", {{"group_id", 12}}), json::object());
}

TEST_F(BackgroundTasksTest, AThreadThatFailedIsReplacedAndTheServiceAnswersAgain) {
    int builds = 0;
    fleethost::ThreadFactory flaky = [&builds](const fleethost::ServiceRecord& record) {
        if (builds++ == 0)
            return std::make_shared<workers::WorkerThread>("BackgroundTasksListener", [] {
                throw std::runtime_error("first listener fails");
            });
        return BackgroundTasksListener::from_instance(record);
    };
    auto options = fleethost::FleetServiceProcess::default_options();
    options.restart_delay = 200ms;
    options.yield_time = 50ms;
    options.handle_stop_signals = false;
    fleethost::FleetServiceProcess process("BackgroundTasksProcess", record_, {flaky}, options);
    std::thread host([&] { process.run(); });
    for (int i = 0; i < 1000 && !site_address(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(builds, 2);
    EXPECT_EQ(send("propagate_memberships", {{"group_id", 12}})["detail"],
              "Background task 'propagate_memberships' for group id '12' was queued.");
    record_.shutting_down_event->set();
    host.join();
    EXPECT_FALSE(site_address());
}

}  // namespace
}  // namespace kestrane::backgroundtasks
