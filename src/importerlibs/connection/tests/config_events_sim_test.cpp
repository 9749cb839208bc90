// Configuration and data events of simulated recorders through the importer host, the event
// pipeline and the write threads into the database: a configuration stores its file and
// fetches the recorder's maps whole; a requested log ends in its diagnostics file with the
// service told, an automatic audit-log request hands its lines to the audit log; running-since,
// storage age and failover reports reach the server row; a login after the configuration on the
// same connection is no first login.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>

#include "audio/models.hpp"
#include "cache_fixture.hpp"
#include "camera/models.hpp"
#include "fake_service.hpp"
#include "importerlibs/connection/recorder_event_pipeline.hpp"
#include "importerlibs/connection/server_connection_impl.hpp"
#include "importerlibs/host/importer_process.hpp"
#include "messaging/ipc_listener.hpp"
#include "server/media.hpp"
#include "sim_process.hpp"
#include "standin_hooks.hpp"
#include "utils/helpers.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using zqsim::testing::SimProcess;

const char* kAdminPassword = "sim-admin-secret";
const char* kSecret = "config-events-test-secret";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ConfigEventsSimTest : public CacheDbTest {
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
        // What the recorders' database functions send to other services carries this.
        ::setenv("_KN_IPC_SECRET", kSecret, 1);
        CacheDbTest::SetUp();
        if (IsSkipped()) return;
        // The session's debug lines would push what a failure shows out of the kept lines.
        logger_->set_level(spdlog::level::info);
        root_ =
            fs::temp_directory_path() / ("kn-config-events-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::remove_all(root_);
        fs::create_directories(root_ / "media" / "Diagnostics");
        server::set_media_root(root_ / "media");
        sim_ = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM);
    }
    void TearDown() override {
        if (HasFailure())
            for (const auto& line : log_lines()) std::cerr << line << "\n";
        if (host_) host_->stop();
        host_.reset();
        sim_.reset();
        set_audit_log_saver({});
        server::set_media_root({});
        if (!root_.empty()) fs::remove_all(root_);
        CacheDbTest::TearDown();
    }

    server::Server recorder(const std::string& name, const std::string& serial, int port) {
        server::Server s = served(name);
        s.address = "127.0.0.1";
        s.port = port;
        s.serial = serial;
        s.username = "admin";
        s.set_clearpassword(kAdminPassword);
        s.connectionType_id = 1;
        s.save();
        return s;
    }
    ImporterProcess& make_host() {
        make_cache();
        ImporterHooks hooks;
        WriteQueueOptions wo;
        wo.database = tdb_->db.get();
        pool_ = std::make_shared<DBWriteWrapper>(logger_, std::move(wo));
        auto write_queue = std::make_shared<WriteQueueForHost>(pool_);
        hooks.make_connection =
            ZqapiServerConnectionImpl::maker(ZqapiRecorderEventPipeline::maker(*pool_, anomalies_));
        hooks.process_sockets = [this] { zqapi::ProcessZQAPISockets(logger_); };
        hooks.clean_all_server_connections = CleanAllServerConnections;
        hooks.close_socket_selector = zqapi::close_socket_selector;
        ImporterProcessOptions o;
        o.secret = kSecret;
        o.row_check_interval = 100ms;
        o.reconnect_delay = 300ms;
        o.importer_id = 1;
        host_ = std::make_unique<ImporterProcess>(*cache_, write_queue, std::move(hooks),
                                                  make_run_db_query(*tdb_->db), logger_, o);
        host_->start();
        return *host_;
    }
    // Runs passes until `done`, for at least 60 s on a loaded machine.
    bool pass_until(const std::function<bool()>& done, int passes = 300) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        for (int i = 0; i < passes || std::chrono::steady_clock::now() < until; ++i) {
            if (done()) return true;
            host_->run_pass();
        }
        return done();
    }
    void passes(int n) {
        for (int i = 0; i < n; ++i) host_->run_pass();
    }
    server::Server stored(std::int64_t id) {
        return *fdb::objects<server::Server>().filter("id", Value(id)).first();
    }
    nlohmann::json start_recorder(const std::string& serial, nlohmann::json state) {
        return sim_->Must({{"cmd", "start"},
                           {"recorders",
                            {{{"serial", serial},
                              {"cameras", 1},
                              {"adminPassword", kAdminPassword},
                              {"state", std::move(state)}}}}})["recorders"][0];
    }
    // A connected recorder whose first configuration has been stored.
    server::Server connected(const std::string& serial,
                             nlohmann::json state = nlohmann::json::object()) {
        started_ = start_recorder(serial, std::move(state));
        server::Server s = recorder(serial, serial, started_["port"].get<int>());
        make_host();
        EXPECT_TRUE(pass_until([&] { return stored(s.id).serverStatus_id == 3; }));
        EXPECT_TRUE(pass_until([&] { return current_config(s.id).has_value(); }))
            << "no configuration stored";
        return s;
    }
    void raise(const char* kind, std::int64_t value, nlohmann::json payload) {
        sim_->Must({{"cmd", "raise"},
                    {"id", started_["id"]},
                    {"kind", kind},
                    {"value", value},
                    {"payload", std::move(payload)}});
    }
    std::optional<server::ServerConfig> current_config(std::int64_t id) {
        return fdb::objects<server::ServerConfig>()
            .filter("server", Value(id))
            .filter("isCurrent", Value(true))
            .first();
    }
    std::vector<server::ServerEvent> rows(std::int64_t id, std::int64_t type) {
        return fdb::objects<server::ServerEvent>()
            .filter("server", Value(id))
            .filter("serverEventType", Value(type))
            .order_by({"id"})
            .all();
    }

    fs::path root_;
    std::shared_ptr<DBWriteWrapper> pool_;
    CallbackAnomalies anomalies_;
    std::unique_ptr<SimProcess> sim_;
    std::unique_ptr<ImporterProcess> host_;
    nlohmann::json started_;
};

TEST_P(ConfigEventsSimTest, AConfigurationFetchesTheRecordersMapsWhole) {
    // 10000 bytes come in three pieces of the library's and an end.
    std::string blob(10000, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7 % 251);
    const std::string guid = "6f1c0000-0000-4000-8000-00000000000a";
    server::Server s = connected("SIM-MAP");
    // The configuration's save runs on a write thread; the map request it makes must still
    // reach the library only on the polling thread (this one: it runs the host's passes).
    zqapi_binding::testing::Hooks hooks;
    hooks.Load(std::string(KN_STANDIN_DIR) + "/libzqAPI.so");
    hooks.zqtest_ResetCallingThreads();
    const nlohmann::json maps_state = {{"mapGroups", {{{"id", 1}, {"flags", 1}, {"guid", guid}}}},
                                       {"blobs", {{guid, utils::base64_encode(blob)}}}};
    sim_->Must({{"cmd", "patch"}, {"id", started_["id"]}, {"state", maps_state}});
    auto maps = [&] {
        return fdb::objects<server::ServerMap>().filter("server", Value(s.id)).all();
    };
    ASSERT_TRUE(pass_until([&] { return !maps().empty(); })) << "no map stored";
    passes(30);
    auto stored_maps = maps();
    ASSERT_EQ(stored_maps.size(), 1u);
    EXPECT_EQ(stored_maps[0].uuid, guid);
    std::vector<std::int64_t> callers(8);
    callers.resize(
        std::min<std::size_t>(hooks.zqtest_CallingThreads(callers.data(), callers.size()), 8));
    EXPECT_EQ(callers, std::vector<std::int64_t>{static_cast<std::int64_t>(::syscall(SYS_gettid))})
        << "the library was called off the polling thread";
    auto path = server::media_path(stored_maps[0].fileData, nullptr);
    ASSERT_TRUE(path);
    EXPECT_TRUE(read_file(*path) == blob) << "the pieces were not joined in order";
    // Joined to the configuration that is current now.
    auto config = current_config(s.id);
    ASSERT_TRUE(config);
    EXPECT_TRUE(fdb::objects<server::ServerConfigServerMapJoin>()
                    .filter("serverMap", Value(stored_maps[0].id))
                    .filter("serverConfigMedia", Value(config->media_id))
                    .exists());
}

TEST_P(ConfigEventsSimTest, WithSecurePasswordsTheConfigurationWaitsForTheSecureUsers) {
    server::Server s = connected("SIM-SECURE");
    const auto first = current_config(s.id);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->secureMedia_id) << "no secure users part before secure passwords";
    // The recorder moves to secure passwords; its next configuration asks for the secure users
    // and is stored with them.
    sim_->Must({{"cmd", "migrate"}, {"id", started_["id"]}});
    sim_->Must({{"cmd", "patch"}, {"id", started_["id"]}, {"state", {{"securePasswords", 1}}}});
    ASSERT_TRUE(pass_until([&] {
        auto c = current_config(s.id);
        return c && c->secureMedia_id.has_value();
    })) << "no configuration with a secure users part";
    passes(30);
    auto config = current_config(s.id);
    ASSERT_TRUE(config);
    auto secure = fdb::objects<server::ServerConfigMedia>()
                      .filter("id", Value(*config->secureMedia_id))
                      .first();
    ASSERT_TRUE(secure);
    auto path = server::media_path(secure->fileData, nullptr);
    ASSERT_TRUE(path);
    const std::string secure_text = read_file(*path);
    EXPECT_NE(secure_text.find("\"hash\""), std::string::npos) << secure_text;
    EXPECT_NE(secure_text.find("admin"), std::string::npos) << secure_text;
    // One configuration was stored for the change, not one per save.
    EXPECT_EQ(fdb::objects<server::ServerConfig>()
                  .filter("server", Value(s.id))
                  .filter("isCurrent", Value(true))
                  .count(),
              1u);
}

TEST_P(ConfigEventsSimTest, RequestedLogsEndInTheirFileOrTheAuditLog) {
    FakeService diagnostics(*tdb_->db, DIAGNOSTICS_SERVICE_DOMAIN(), kSecret);
    std::mutex audit_mutex;
    std::vector<std::pair<std::vector<std::string>, std::int64_t>> audit;
    set_audit_log_saver([&](const std::vector<std::string>& lines, std::int64_t server_id) {
        std::lock_guard lk(audit_mutex);
        audit.emplace_back(lines, server_id);
    });
    server::Server s = connected("SIM-LOG");
    auto& configs = cache_->server_config();
    const fs::path folder = root_ / "media" / "Diagnostics" / "SIM-LOG" / "Server Logs";
    configs.update_server_log_path(s.id, folder.string());
    configs.update_server_log_filename(s.id, "system");
    configs.update_request_identifier(s.id, "req_1700000000000");
    auto log = [&](std::int32_t status, const char* data1, const char* data2) {
        sim_->Must({{"cmd", "log"},
                    {"id", started_["id"]},
                    {"entry",
                     {{"time", 1'700'000'000},
                      {"status", status},
                      {"auditType", 2},
                      {"data1", data1},
                      {"data2", data2}}}});
    };
    log(25, "disk", "checked");
    log(75, "fan", "stopped");
    raise("ServerLogData", 0, nullptr);  // the end of the log
    const fs::path file = folder / "system.txt";
    ASSERT_TRUE(pass_until([&] { return !diagnostics.requests().empty(); }));
    const std::string text = read_file(file);
    EXPECT_NE(text.find(" disk Verbose checked\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" fan Error stopped\n"), std::string::npos) << text;
    EXPECT_LT(text.find("disk"), text.find("fan"));
    EXPECT_EQ(diagnostics.requests().front(),
              (nlohmann::json{{"type", "server_log_response_queue"},
                              {"server_id", s.id},
                              {"request_identifier", "req_1700000000000"}}));

    // The diagnostics request has its answer; an automatic audit-log request takes the next
    // log, formatted as audit lines, and the diagnostics service hears nothing more.
    configs.update_server_auto_audit_log(s.id, "auto_1700000000001");
    log(0, "10.0.0.9:5000", "admin");
    raise("ServerLogData", 0, nullptr);
    ASSERT_TRUE(pass_until([&] {
        std::lock_guard lk(audit_mutex);
        return !audit.empty();
    }));
    std::lock_guard lk(audit_mutex);
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].second, s.id);
    ASSERT_EQ(audit[0].first.size(), 1u);
    EXPECT_NE(audit[0].first[0].find(" 10.0.0.9:5000 admin Login"), std::string::npos)
        << audit[0].first[0];
    EXPECT_EQ(diagnostics.requests().size(), 1u);
}

TEST_P(ConfigEventsSimTest, RecorderDataReachesTheServerRow) {
    server::Server s = connected(
        "SIM-DATA", {{"archiving", {{"tmOldest", 1'690'000'000}, {"dtmContentAge", 60}}}});
    raise("ServerRunningSince", 1, {{"time", 1'700'000'123}});
    raise("StorageAge", 1, {{"camera", 0}});
    ASSERT_TRUE(pass_until([&] {
        auto row = stored(s.id);
        return row.runningSince.has_value() && row.oldestContent.has_value();
    }));
    EXPECT_EQ(stored(s.id).runningSince, fdb::DateTime(std::chrono::seconds(1'700'000'123)));
    EXPECT_EQ(stored(s.id).oldestContent, fdb::DateTime(std::chrono::seconds(1'690'000'000)));
}

TEST_P(ConfigEventsSimTest, ALoginAfterTheConfigurationIsNoFirstLogin) {
    server::Server s = connected("SIM-LOGIN");
    // An open alarm, from before the logins.
    raise("StorageAlarm", 1, {{"camera", 1}});
    ASSERT_TRUE(pass_until([&] { return rows(s.id, 13).size() == 1; }));
    // 256 carries a flag bit with a success status; on this connection it acknowledges
    // nothing. 257 is a failure.
    raise("Login", 256, {{"camera", 0}});
    passes(60);
    auto alarm = rows(s.id, 13);
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_FALSE(alarm[0].endTime.has_value());
    EXPECT_FALSE(alarm[0].ackTime.has_value());
    EXPECT_TRUE(rows(s.id, 10000).empty());
    raise("Login", 257, {{"camera", 0}});
    ASSERT_TRUE(pass_until([&] { return rows(s.id, 10000).size() == 1; }));
    EXPECT_FALSE(rows(s.id, 13)[0].ackTime.has_value());
}

TEST_P(ConfigEventsSimTest, PortsEnabledWhileDisconnectedOpenRowsOfTheirListedKind) {
    nlohmann::json ports = {
        {{"id", 5}, {"name", "Till A"}, {"use", 0}, {"address", "10.0.0.5"}, {"ipPort", 4001}},
        {{"id", 6}, {"name", "Till B"}, {"use", 0}}};
    server::Server s =
        connected("SIM-SERIAL", {{"ipPorts", ports}, {"uartPorts", nlohmann::json::array()}});
    // Both report their connection lost while disabled: no rows.
    raise("SerialPortStatus", 1, {{"camera", 5}, {"type", 1}});
    raise("SerialPortStatus", 1, {{"camera", 6}, {"type", 1}});
    passes(30);
    EXPECT_TRUE(rows(s.id, 10012).empty());
    // Enabled on the recorder while still disconnected: the configuration change opens a row
    // for each, as IP serial ports.
    ports[0]["use"] = 1;
    ports[1]["use"] = 1;
    sim_->Must({{"cmd", "patch"}, {"id", started_["id"]}, {"state", {{"ipPorts", ports}}}});
    ASSERT_TRUE(pass_until([&] { return rows(s.id, 10012).size() == 2; }))
        << rows(s.id, 10012).size();
    passes(30);
    auto opened = rows(s.id, 10012);
    ASSERT_EQ(opened.size(), 2u);
    std::set<std::string> details;
    for (const auto& r : opened) {
        EXPECT_FALSE(r.endTime.has_value());
        details.insert(r.details);
    }
    EXPECT_EQ(details, (std::set<std::string>{"Till A at 10.0.0.5:4001", "Till B at unknown"}));
    EXPECT_TRUE(rows(s.id, 10013).empty());

    // Disabled again: the next configuration closes both.
    ports[0]["use"] = 0;
    ports[1]["use"] = 0;
    sim_->Must({{"cmd", "patch"}, {"id", started_["id"]}, {"state", {{"ipPorts", ports}}}});
    ASSERT_TRUE(pass_until([&] {
        auto now = rows(s.id, 10012);
        return std::all_of(now.begin(), now.end(),
                           [](const server::ServerEvent& r) { return r.endTime.has_value(); });
    }));
    EXPECT_EQ(rows(s.id, 10012).size(), 2u);
}

// A recorder drops one camera, disables one with an open video loss, enables one again and
// changes its audio inputs: exactly those rows change.
TEST_P(ConfigEventsSimTest, AConfigurationChangeWritesExactlyTheCamerasAndDevicesThatChanged) {
    started_ = sim_->Must({{"cmd", "start"},
                           {"recorders",
                            {{{"serial", "SIM-CAMERAS"},
                              {"cameras", 4},
                              {"adminPassword", kAdminPassword}}}}})["recorders"][0];
    server::Server s = recorder("SIM-CAMERAS", "SIM-CAMERAS", started_["port"].get<int>());
    const nlohmann::json state = sim_->Must({{"cmd", "state"}, {"id", started_["id"]}})["state"];
    const nlohmann::json all = state["cameras"];
    ASSERT_GE(all.size(), 4u);
    nlohmann::json audio_a;
    for (const auto& d : state["devices"])
        if (d["kind"] == "audio") audio_a = d;
    ASSERT_FALSE(audio_a.is_null());
    auto audio = [&](std::uint32_t id, const char* name) {
        nlohmann::json d = audio_a;
        d["id"] = id;
        d["name"] = name;
        return d;
    };
    auto layout = [&](std::vector<std::pair<std::size_t, bool>> cams,
                      std::vector<nlohmann::json> audios) {
        nlohmann::json c = nlohmann::json::array();
        for (auto [i, enabled] : cams) {
            nlohmann::json cam = all[i];
            cam["enabled"] = enabled;
            c.push_back(cam);
        }
        nlohmann::json d = nlohmann::json::array();
        for (const auto& x : state["devices"])
            if (x["kind"] != "audio") d.push_back(x);
        for (auto& a : audios) d.push_back(a);
        sim_->Must({{"cmd", "patch"},
                    {"id", started_["id"]},
                    {"state", {{"cameras", c}, {"devices", d}}}});
    };
    const std::string door = all[0]["name"], hall = all[1]["name"], yard = all[2]["name"],
                      dock = all[3]["name"];
    auto cameras = [&] {
        std::map<std::string, camera::Camera> out;
        for (auto& c : camera::all_objects().filter("server", Value(s.id)).all())
            out.emplace(c.name, c);
        return out;
    };
    auto audios = [&] {
        std::map<std::int32_t, std::string> out;
        for (const auto& a : fdb::objects<audio::AudioInput>().filter("server", Value(s.id)).all())
            out.emplace(a.serverDeviceGuid, a.name);
        return out;
    };
    auto video_losses = [&](std::int64_t camera_id) {
        return camera::all_camera_events()
            .filter("camera", Value(camera_id))
            .filter("cameraEventType", Value(6))
            .order_by({"id"})
            .all();
    };
    make_host();
    ASSERT_TRUE(pass_until([&] { return stored(s.id).serverStatus_id == 3; }));
    ASSERT_TRUE(pass_until([&] { return current_config(s.id).has_value(); }));

    // The layout before: four cameras, the last one disabled, and audio inputs 11 and 13.
    layout({{0, true}, {1, true}, {2, true}, {3, false}}, {audio(11, "Mic A"), audio(13, "Mic C")});
    ASSERT_TRUE(pass_until([&] {
        auto now = cameras();
        return now.count(dock) && now.at(dock).removalDate.has_value() && audios().count(13);
    })) << cameras().size();
    passes(30);
    auto first = cameras();
    EXPECT_FALSE(first.at(door).removalDate.has_value());
    EXPECT_FALSE(first.at(yard).removalDate.has_value());
    EXPECT_EQ(audios(), (std::map<std::int32_t, std::string>{{11, "Mic A"}, {13, "Mic C"}}));

    // A video loss opens on the third camera.
    raise("VideoLoss", 1, {{"camera", all[2]["id"]}});
    ASSERT_TRUE(pass_until([&] { return video_losses(first.at(yard).id).size() == 1; }));

    // The recorder drops the second camera, disables the third, enables the fourth again and
    // reports audio inputs 11 and 12.
    layout({{0, true}, {2, false}, {3, true}}, {audio(11, "Mic A"), audio(12, "Mic B")});
    ASSERT_TRUE(pass_until([&] {
        auto now = cameras();
        return now.at(hall).removalDate.has_value() && now.at(yard).removalDate.has_value() &&
               !now.at(dock).removalDate.has_value() && audios().count(12) == 1;
    }));
    passes(30);
    auto second = cameras();
    EXPECT_FALSE(second.at(door).removalDate.has_value());
    EXPECT_EQ(second.at(hall).status_id, 4);
    EXPECT_TRUE(second.at(yard).createNewVideoLossEventWhenEnabled);
    auto losses = video_losses(first.at(yard).id);
    ASSERT_EQ(losses.size(), 1u);
    EXPECT_TRUE(losses[0].endTime.has_value());
    EXPECT_TRUE(losses[0].ackTime.has_value());
    EXPECT_EQ(audios(), (std::map<std::int32_t, std::string>{{11, "Mic A"}, {12, "Mic B"}}));

    // The third camera back: its video loss opens again and the flag is spent.
    layout({{0, true}, {2, true}, {3, true}}, {audio(11, "Mic A"), audio(12, "Mic B")});
    ASSERT_TRUE(pass_until([&] { return video_losses(first.at(yard).id).size() == 2; }));
    passes(30);
    EXPECT_FALSE(cameras().at(yard).removalDate.has_value());
    EXPECT_FALSE(cameras().at(yard).createNewVideoLossEventWhenEnabled);
    auto reopened = video_losses(first.at(yard).id);
    ASSERT_EQ(reopened.size(), 2u);
    EXPECT_FALSE(reopened[1].endTime.has_value());
}

// SQLite and PostgreSQL: nothing here is particular to an engine.
std::vector<fdb::testing::EngineParam> engines() {
    std::vector<fdb::testing::EngineParam> out;
    for (const auto& e : fdb::testing::all_engines())
        if (std::string(e.backend) != "mysql") out.push_back(e);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Engines, ConfigEventsSimTest, ::testing::ValuesIn(engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
