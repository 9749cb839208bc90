// The diagnostics server actions on the polling thread: the configuration request is answered
// and the diagnostics service told, without the polling thread waiting for that service.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>

#include "cache_fixture.hpp"
#include "importerlibs/actions/server_action_functions.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "importerlibs/notice_sender.hpp"
#include "messaging/installation_secret.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class DiagnosticsActionsTest : public CacheDbTest {
  protected:
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        ::setenv(messaging::kInstallationSecretEnv, "diagnostics-actions-secret", 1);
        CacheDbTest::SetUp();
    }
    void TearDown() override {
        connections_.clear();
        CacheDbTest::TearDown();
        ::unsetenv(messaging::kInstallationSecretEnv);
    }

    ImporterQueues queues_;
    ServerEventStatistics statistics_;
    ConnectionMap connections_;
};

TEST_P(DiagnosticsActionsTest, AConfigurationRequestTellsTheDiagnosticsServiceFromTheNoticeThread) {
    server::Server rec = served("rec");
    make_cache();
    tick();
    // A diagnostics listener that takes the message and does not answer while the test runs.
    zmq::context_t context;
    zmq::socket_t silent(context, zmq::socket_type::rep);
    silent.set(zmq::sockopt::rcvtimeo, 10000);
    silent.bind("tcp://127.0.0.1:*");
    {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::register_site(DIAGNOSTICS_SERVICE_DOMAIN(),
                                 silent.get(zmq::sockopt::last_endpoint),
                                 [&]() -> soci::session& { return lease.session(); });
    }
    connections_[rec.id] = std::make_shared<ZqapiServerConnectionImpl>(
        rec, *cache_, queues_, statistics_, RecorderEventPipelineMaker{}, logger_);
    ServerActionArgs args;
    args.logger = logger_;
    args.response_map = std::make_shared<ResponseMap>();
    args.kwargs = {{"request_identifier", "diag_7"},
                   {"server_id", rec.id},
                   {"server_path", (std::filesystem::temp_directory_path() / "none").string()}};

    // The notice thread is held by an earlier notice, so that what the action sends itself and
    // what it leaves to that thread can be told apart.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, release = false;
    auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            release = true;
        }
        changed.notify_all();
    };
    // Whatever way the test ends, the notice thread is let go before what it waits on goes.
    struct LetGo {
        std::function<void()> let_go;
        ~LetGo() { let_go(); }
    } let_go_at_end{let_go};
    NoticeSender& notices = cache_->notices();
    notices.post("held", [&] {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
    }

    // The recorder has no stored configuration: the request is answered with that, and the
    // message to the diagnostics service waits for the notice thread.
    get_server_config(connections_, args);
    const auto reply = args.response_map->take("diag_7");
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["result"], false);
    EXPECT_EQ((*reply)["error"], "No config available for server " + std::to_string(rec.id));
    EXPECT_EQ(notices.pending(), 1u);
    zmq::pollitem_t items[] = {{silent.handle(), 0, ZMQ_POLLIN, 0}};
    EXPECT_EQ(zmq::poll(items, 1, std::chrono::milliseconds(0)), 0);
    let_go();

    std::string request;
    for (bool more = true; more;) {
        zmq::message_t part;
        ASSERT_TRUE(silent.recv(part));
        request += part.to_string();
        more = part.more();
    }
    EXPECT_NE(request.find("server_log_response_queue"), std::string::npos);
    EXPECT_NE(request.find("diag_7"), std::string::npos);
    silent.send(zmq::buffer(json::object().dump()), zmq::send_flags::none);
    EXPECT_TRUE(notices.wait_idle(10s));
    EXPECT_EQ(notices.sent(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, DiagnosticsActionsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
