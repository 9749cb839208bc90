// Recorders' own audit logs through the importer host into the audit table: with an automatic
// audit-log request set for a recorder, the log it raises becomes one operation type 4 row per
// line, with the line's time, address and text; over twenty recorders served by one host the
// rows of each recorder are exactly the lines the simulator delivered to it, and a log raised
// again stores nothing twice.
//
// The host runs in this process so that the test can set the request in its configuration
// cache, as the service that asks for the logs would.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "auditlogger/app.hpp"
#include "auditlogger/models.hpp"
#include "cache_fixture.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "sim_process.hpp"
#include "zqapi_events/data/data_events.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zqsim::testing::SimProcess;

const char* kAdminPassword = "sim-admin-secret";
constexpr int kRecorders = 20;
constexpr std::int64_t kLogStart = 1'700'000'000;

// One line as the audit table should hold it.
struct Line {
    std::int64_t time = 0;  // seconds since the epoch
    std::string host_ip;
    std::string text;
    auto operator<=>(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) {
    *os << l.time << " " << l.host_ip << " \"" << l.text << "\"";
}

class RecorderAuditLinesTest : public CacheDbTest {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        // A recorder's configuration is stored after the quiet time of its replace-last window
        // and the next flush pass (15 s and 3 s by default); the log request waits for that
        // configuration, and the test for the work rather than for those periods.
        ::setenv("_KN_EVENT_WINDOW_DURATION", "1", 1);
        ::setenv("_KN_EVENT_FLUSH_INTERVAL", "0.05", 1);
        // A fixed zone east of UTC without daylight saving: the lines carry local times with
        // their offset, and the rows must come back to the entries' own instants.
        ::setenv("TZ", "<+0130>-1:30", 1);
        ::tzset();
        zqapi::load_session_module(KN_STANDIN_DIR);
    }
    static void TearDownTestSuite() {
        ::unsetenv("TZ");
        ::tzset();
    }
    void SetUp() override {
        ::setenv("_KN_SECRET_SERVER_PASSWORD_KEY", "0123456789abcde", 1);
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        logger_->set_level(spdlog::level::info);
        auditlogger::register_models();
        auditlogger::add_migrations(registry_);
        fdb::MigrationExecutor(*tdb_->db, registry_, nullptr).migrate_all();
        auditlogger::run_initial_data(nullptr);
        set_audit_log_saver(auditlogger::save_recorder_audit_lines);
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : log_lines()) std::cerr << line << "\n";
        if (host_) host_->stop();
        host_.reset();
        sim_.reset();
        set_audit_log_saver({});
        CacheDbTest::TearDown();
    }

    ImporterProcess& make_host() {
        make_cache();
        WriteQueueOptions wo;
        wo.database = tdb_->db.get();
        pool_ = std::make_shared<DBWriteWrapper>(logger_, std::move(wo));
        auto write_queue = std::make_shared<WriteQueueForHost>(pool_);
        ImporterHooks hooks;
        hooks.make_connection =
            ZqapiServerConnectionImpl::maker(ZqapiRecorderEventPipeline::maker(*pool_, anomalies_));
        hooks.process_sockets = [this] { zqapi::ProcessZQAPISockets(logger_); };
        hooks.clean_all_server_connections = CleanAllServerConnections;
        hooks.close_socket_selector = zqapi::close_socket_selector;
        ImporterProcessOptions o;
        o.secret = "recorder-audit-lines-secret";
        o.row_check_interval = 100ms;
        o.reconnect_delay = 300ms;
        o.importer_id = 1;
        host_ = std::make_unique<ImporterProcess>(*cache_, write_queue, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        host_->start();
        return *host_;
    }
    bool pass_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            host_->run_pass();
        }
        return done();
    }
    // Passes until the host has taken in every log callback the test had the simulator send
    // (each entry and each end of a log), as many as the simulator delivered, then waits until
    // the write queue has written what they queued: each line they will ever store is stored
    // then, and a line stored twice is there twice.
    void settle() {
        std::string behind;
        ASSERT_TRUE(pass_until([&] {
            const json listed = sim_->Must({{"cmd", "list"}});
            const auto counts = host_->server_event_statistics().counts();
            for (const auto& [sim, s] : recorders_) {
                const std::uint64_t sent = log_callbacks_[s.id];
                std::uint64_t delivered = 0;
                for (const auto& r : listed["recorders"])
                    if (r["id"] == sim["id"] && r["delivered"].contains("ServerLogData"))
                        for (const auto& [value, n] : r["delivered"]["ServerLogData"].items())
                            delivered += n.get<std::uint64_t>();
                const auto taken =
                    counts.find({s.id, static_cast<int>(zqapi::events::kServerLogDataKind)});
                const std::uint64_t received = taken == counts.end() ? 0 : taken->second.received;
                if (delivered != sent || received != sent) {
                    behind = fmt::format("{}: sent {}, delivered {}, taken in {}", s.name, sent,
                                         delivered, received);
                    return false;
                }
            }
            return true;
        })) << behind;
        ASSERT_TRUE(pool_->wait_until_written(120)) << "the write queue did not drain";
    }

    // Simulated recorders "REC-00".. with their server rows, all connected with a stored
    // configuration (the log request only goes to a recorder the host knows).
    void start_recorders(int count) {
        json list = json::array();
        for (int i = 0; i < count; ++i)
            list.push_back({{"serial", fmt::format("REC-{:02}", i)},
                            {"cameras", 1},
                            {"adminPassword", kAdminPassword}});
        const json started = sim_->Must({{"cmd", "start"}, {"recorders", list}});
        for (const auto& r : started["recorders"]) {
            server::Server s = served(r["serial"].get<std::string>());
            s.address = "127.0.0.1";
            s.port = r["port"].get<int>();
            s.serial = r["serial"].get<std::string>();
            s.username = "admin";
            s.set_clearpassword(kAdminPassword);
            s.connectionType_id = 1;
            s.save();
            recorders_.push_back({r, s});
        }
        make_host();
        ASSERT_TRUE(pass_until([&] {
            for (const auto& [sim, s] : recorders_) {
                auto row = fdb::objects<server::Server>().filter("id", Value(s.id)).first();
                if (!row || row->serverStatus_id != 3) return false;
                if (!fdb::objects<server::ServerConfig>()
                         .filter("server", Value(s.id))
                         .filter("isCurrent", Value(true))
                         .exists())
                    return false;
            }
            return true;
        })) << "not every recorder connected";
    }

    // Entry `j` of recorder `i`: its audit type and status vary the line's last words, and
    // the text stored for it.
    static std::pair<json, Line> entry(int i, int j) {
        constexpr int kLogin = 2, kSaveImage = 8, kSoftTrigger = 21;
        const std::int64_t time = kLogStart + i * 1000 + j;
        const std::string address = fmt::format("10.1.{}.{}", i, j);
        const std::string user = fmt::format("user-{}", i);
        int type = kLogin, status = 0;
        std::string last = "Login";
        switch (j % 4) {
            case 1:
                status = 3;
                last = "Login Failed";
                break;
            case 2:
                type = kSoftTrigger;
                status = 1;
                last = "SoftTrigger Enabled";
                break;
            case 3:
                type = kSaveImage;
                last = "SaveImage " + std::to_string(time);
                break;
        }
        return {{{"time", time},
                 {"status", status},
                 {"auditType", type},
                 {"data1", address + ":5000"},
                 {"data2", user}},
                {time, address, user + " " + last}};
    }
    // Sends `count` entries and the end of the log; returns the lines expected from it.
    std::vector<Line> raise_log(const json& sim, int i, int count) {
        for (const auto& [r, s] : recorders_)
            if (r["id"] == sim["id"]) log_callbacks_[s.id] += static_cast<std::uint64_t>(count) + 1;
        std::vector<Line> lines;
        for (int j = 0; j < count; ++j) {
            auto [e, line] = entry(i, j);
            sim_->Must({{"cmd", "log"}, {"id", sim["id"]}, {"entry", e}});
            lines.push_back(line);
        }
        sim_->Must({{"cmd", "raise"},
                    {"id", sim["id"]},
                    {"kind", "ServerLogData"},
                    {"value", 0},
                    {"payload", nullptr}});
        return lines;
    }
    // Log entries the simulator wrote to a logged-in connection of `sim`.
    std::uint64_t delivered_entries(const json& sim) {
        const json listed = sim_->Must({{"cmd", "list"}});
        for (const auto& r : listed["recorders"]) {
            if (r["id"] != sim["id"]) continue;
            const json& d = r["delivered"];
            if (!d.contains("ServerLogData") || !d["ServerLogData"].contains("entry")) return 0;
            return d["ServerLogData"]["entry"].get<std::uint64_t>();
        }
        ADD_FAILURE() << "no recorder " << sim["id"];
        return 0;
    }

    // The recorder lines stored, by the server their row names (the name it has now: the host
    // takes it from the recorder), each as often as stored.
    std::map<std::int64_t, std::multiset<Line>> stored_lines() {
        std::map<std::string, std::int64_t> ids;
        for (const auto& s : fdb::objects<server::Server>().all()) ids[s.name] = s.id;
        std::map<std::int64_t, std::multiset<Line>> out;
        for (const auto& row : fdb::objects<auditlogger::AuditLog>()
                                   .filter("operationType", Value(auditlogger::VMS_AUDIT_LOG))
                                   .all()) {
            const json action = json::parse(row.action.value_or("null"));
            const auto seconds =
                std::chrono::duration_cast<std::chrono::seconds>(row.datetime->time_since_epoch());
            const std::string name = action.value("server", "");
            EXPECT_TRUE(ids.count(name)) << name;
            out[ids.count(name) ? ids[name] : 0].insert(
                {seconds.count(), row.host_ip.value_or(""), action.value("log", "")});
            EXPECT_FALSE(row.user_id);
            EXPECT_FALSE(row.model);
        }
        return out;
    }
    std::size_t stored_count() {
        std::size_t n = 0;
        for (const auto& [name, lines] : stored_lines()) n += lines.size();
        return n;
    }

    std::shared_ptr<DBWriteWrapper> pool_;
    CallbackAnomalies anomalies_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<ImporterProcess> host_;
    std::vector<std::pair<json, server::Server>> recorders_;
    // The log callbacks raise_log had the simulator send, by server row.
    std::map<std::int64_t, std::uint64_t> log_callbacks_;
};

TEST_P(RecorderAuditLinesTest, EachRecordersDeliveredLinesAreStoredOnce) {
    start_recorders(kRecorders);
    if (HasFatalFailure()) return;

    // A log raised without the request is no audit log.
    const json quiet_sim = recorders_[0].first;
    raise_log(quiet_sim, 0, 3);
    ASSERT_TRUE(pass_until([&] { return delivered_entries(quiet_sim) == 3; }));
    settle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(stored_count(), 0u);

    // Recorder i delivers 3 + 2i lines (3 to 41); the host stores each log while the next
    // recorders' logs arrive.
    std::map<std::int64_t, std::multiset<Line>> expected;
    for (int i = 0; i < kRecorders; ++i) {
        const auto& [sim, s] = recorders_[static_cast<std::size_t>(i)];
        cache_->server_config().update_server_auto_audit_log(s.id, fmt::format("auto_{}", i));
        const std::uint64_t before = delivered_entries(sim);
        auto lines = raise_log(sim, i, 3 + 2 * i);
        ASSERT_TRUE(pass_until([&] { return delivered_entries(sim) - before == lines.size(); }))
            << s.name << " delivered " << delivered_entries(sim) - before;
        expected[s.id].insert(lines.begin(), lines.end());
    }
    std::size_t total = 0;
    for (const auto& [name, lines] : expected) total += lines.size();
    ASSERT_TRUE(pass_until([&] { return stored_count() >= total; }))
        << stored_count() << " of " << total;
    settle();  // anything late or doubled has landed by now
    if (HasFatalFailure()) return;
    EXPECT_EQ(stored_lines(), expected);

    // The same logs again for a few recorders, and one longer log that repeats a recorder's
    // lines and adds two: only the new lines are stored.
    for (int i : {0, 4, 7, 19}) {
        const auto& [sim, s] = recorders_[static_cast<std::size_t>(i)];
        const std::uint64_t before = delivered_entries(sim);
        const int extra = i == 4 ? 2 : 0;
        auto lines = raise_log(sim, i, 3 + 2 * i + extra);
        ASSERT_TRUE(pass_until([&] { return delivered_entries(sim) - before == lines.size(); }));
        expected[s.id].insert(lines.end() - extra, lines.end());
        total += static_cast<std::size_t>(extra);
    }
    ASSERT_TRUE(pass_until([&] { return stored_count() >= total; }))
        << stored_count() << " of " << total;
    settle();
    if (HasFatalFailure()) return;
    EXPECT_EQ(stored_lines(), expected);
}

// SQLite and PostgreSQL: the row look-up that keeps a line from being stored twice is the
// part that could differ.
std::vector<fdb::testing::EngineParam> engines() {
    std::vector<fdb::testing::EngineParam> out;
    for (const auto& e : fdb::testing::all_engines())
        if (std::string(e.backend) != "mysql") out.push_back(e);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, RecorderAuditLinesTest, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
