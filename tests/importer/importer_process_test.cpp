// The importer program against a site on PostgreSQL: a dialled recorder goes through Locating,
// Discovering and Connected in the database; a drop gives the disconnect row and the cameras in
// Locating; the next login closes the row and acknowledges the recorder's older events; a stop
// by signal runs in order; alarms the recorder raises are stored with its names for them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "importer_site.hpp"
#include "options/models.hpp"
#include "server/services.hpp"

namespace kestrane::tests {
namespace {

constexpr std::int64_t kLocating = 1, kDiscovering = 2, kConnected = 3, kDisconnected = -5000;
constexpr std::int64_t kDisconnectType = 14, kFanAlarmType = 18;
constexpr std::int64_t kCameraLocating = 4, kVideoLossType = 6;

class ImporterProcessTest : public ImporterSiteTest {
  protected:
    // Every change of a recorder's stored status, in order, kept by the database itself.
    void record_status_changes() {
        fdb::Database::Lease lease(*db_);
        soci::session& s = lease.session();
        s << "CREATE TABLE kn_test_status_seen (n serial PRIMARY KEY, server_id bigint, "
             "status_id bigint)";
        s << "CREATE FUNCTION kn_test_status_seen_f() RETURNS trigger AS $$ BEGIN "
             "IF NEW.\"serverStatus_id\" IS DISTINCT FROM OLD.\"serverStatus_id\" THEN "
             "INSERT INTO kn_test_status_seen (server_id, status_id) "
             "VALUES (NEW.id, NEW.\"serverStatus_id\"); END IF; RETURN NEW; END $$ "
             "LANGUAGE plpgsql";
        s << "CREATE TRIGGER kn_test_status_seen_t AFTER UPDATE ON server_server FOR EACH ROW "
             "EXECUTE FUNCTION kn_test_status_seen_f()";
    }
    std::vector<std::int64_t> statuses_seen(std::int64_t id) {
        fdb::Database::Lease lease(*db_);
        soci::rowset<long long> rs =
            (lease.session().prepare << "SELECT status_id FROM kn_test_status_seen WHERE "
                                        "server_id = "
                                     << id << " ORDER BY n");
        std::vector<std::int64_t> out;
        for (long long v : rs) out.push_back(v);
        return out;
    }
    bool stored(std::int64_t id, std::int64_t status, std::chrono::milliseconds limit = 20s) {
        return wait_until([&] { return stored_status(id) == status; }, limit);
    }
};

TEST_F(ImporterProcessTest, ARecorderConnectsDropsAndLogsInAgainAndTheImporterStopsInOrder) {
    auto sims = start_recorders(1, 2);
    server::Server rec = add_recorder(sims[0], 2);
    // The recorder slows its answers, so that the discovering step lasts long enough to be
    // stored before the login completes it.
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"delayMs", 300}});
    record_status_changes();
    fdb::objects<server::Server>()
        .filter("id", Value(rec.id))
        .update({{"serverStatus", Value(kDisconnected)}});

    start_importer();
    ASSERT_TRUE(stored(rec.id, kConnected)) << stored_status(rec.id);
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"clear", true}});
    const auto seen = statuses_seen(rec.id);
    const std::vector<std::int64_t> expected = {kDisconnected, kLocating, kDiscovering, kConnected};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(log_count("Importer 1 started"), 1) << importer_log();

    // An older event of the recorder, open while the recorder is away.
    server::ServerEvent fan;
    fan.server_id = rec.id;
    fan.serverEventType_id = kFanAlarmType;
    fan.startTime = fdb::now() - std::chrono::hours(1);
    fan.save();

    // Three video-loss pulses of camera 1 and at once the recorder drops the connection: the
    // pulses still held in the batching window are stored, closed, before the disconnect row
    // opens and the cameras go Locating.
    for (int pulse = 0; pulse < 3; ++pulse)
        for (int value : {1, 0})
            sim_->Must({{"cmd", "raise"},
                        {"id", sims[0]["id"]},
                        {"kind", "VideoLoss"},
                        {"value", value},
                        {"payload", {{"camera", 1}}}});
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(wait_until([&] { return rows(rec.id, kDisconnectType, true) == 1; }, 20s));
    std::int32_t pulses = 0;
    for (const auto& e : camera::all_camera_events()
                             .filter("server", Value(rec.id))
                             .filter("cameraEventType", Value(kVideoLossType))
                             .all()) {
        EXPECT_TRUE(e.endTime.has_value());
        pulses += e.countInDuration;
    }
    EXPECT_EQ(pulses, 3);
    EXPECT_TRUE(wait_until(
        [&] {
            return camera_statuses(rec.id) ==
                   std::vector<std::int64_t>{kCameraLocating, kCameraLocating};
        },
        10s));

    // The importer connects again; the first login closes the disconnect row and closes and
    // acknowledges the older event.
    ASSERT_TRUE(stored(rec.id, kConnected, 90s)) << stored_status(rec.id);
    ASSERT_TRUE(wait_until([&] { return rows(rec.id, kDisconnectType, true) == 0; }, 20s));
    EXPECT_EQ(rows(rec.id, kDisconnectType, false), 1u);
    auto old = server::all_server_events().filter("id", Value(fan.id)).first();
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->endTime.has_value());
    EXPECT_TRUE(old->ackTime.has_value());

    // SIGTERM: the listener ends, the connections hand on what they hold, then the write
    // threads end.
    EXPECT_EQ(stop_importer(SIGTERM), 0);
    const std::string log = importer_log();
    const auto listener = log.find("Exiting Importer");
    const auto writes = log.find("shutdown initiated");
    const auto threads = log.find("Thread shutdown cleanly.");
    const auto stopped = log.find("Importer 1 stopped");
    ASSERT_NE(stopped, std::string::npos) << log;
    ASSERT_NE(listener, std::string::npos) << log;
    ASSERT_NE(writes, std::string::npos) << log;
    ASSERT_NE(threads, std::string::npos) << log;
    EXPECT_LT(listener, writes);
    EXPECT_LT(writes, threads);
    EXPECT_LT(threads, stopped);
    // The recorder sees its connection closed.
    EXPECT_TRUE(wait_until(
        [&] {
            return sim_->Must({{"cmd", "list"}})["recorders"][0]["connections"] == 0;
        },
        10s));
}

// The row check compares each recorder's connection settings with its row: a password stored
// again (enciphered anew, the same password) keeps the session; a changed password reconnects
// with the new one.
TEST_F(ImporterProcessTest, OnlyAChangedPasswordReconnectsARecorder) {
    auto sims = start_recorders(2, 1);
    server::Server same = add_recorder(sims[0], 1);
    server::Server changed = add_recorder(sims[1], 1);
    start_importer();
    ASSERT_TRUE(stored(same.id, kConnected)) << stored_status(same.id);
    ASSERT_TRUE(stored(changed.id, kConnected)) << stored_status(changed.id);

    struct Case {
        std::int64_t id;
        std::string password;
    };
    for (const Case& c : {Case{same.id, kAdminPassword}, Case{changed.id, "not-the-password"}})
        fdb::objects<server::Server>()
            .filter("id", Value(c.id))
            .update({{"password", Value(server::Server::get_clear_password(c.password))}});

    const std::string reconnecting = "Connection parameters of server ";
    ASSERT_TRUE(wait_until(
        [&] {
            return log_count(reconnecting + std::to_string(changed.id) + " changed") >= 1 &&
                   sim_->Must({{"cmd", "list"}})["recorders"][1]["refusedLogins"] >= 1;
        },
        30s))
        << importer_log();
    // The row check that found the change read the other row after its new text too (it was
    // stored first): that recorder was not touched.
    EXPECT_EQ(log_count(reconnecting + std::to_string(same.id) + " changed"), 0);
    const nlohmann::json list = sim_->Must({{"cmd", "list"}})["recorders"];
    EXPECT_EQ(list[0]["logins"], 1);
    EXPECT_EQ(list[0]["drops"], 0);
    EXPECT_EQ(stored_status(same.id), kConnected);
}

// What a recorder is asked at connection is read beside the poll step: a recorder that answers
// slowly holds up neither the heartbeats of the others nor an action sent to it meanwhile, which
// waits for the read and then reaches the recorder.
TEST_F(ImporterProcessTest, ASlowRecorderHoldsUpNoOtherRecorderNorAnActionSentToIt) {
    auto sims = start_recorders(3, 1);
    std::vector<server::Server> recs;
    for (const auto& sim : sims) recs.push_back(add_recorder(sim, 1));
    // Each answer of the first recorder comes 200 ms late: its reads at connection (over a
    // hundred calls) last far longer than the three silent heartbeats after which a recorder
    // drops its client.
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"delayMs", 200}});
    set_sim_heartbeat(1);
    start_importer();
    for (const auto& rec : recs) ASSERT_TRUE(stored(rec.id, kConnected, 60s)) << rec.id;
    auto described = [&](const nlohmann::json& sim) {
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r;
        return nlohmann::json::object();
    };
    auto users_read = [&](const nlohmann::json& sim) {
        const auto received = described(sim)["received"];
        return received.is_object() ? received.value("users", 0) : 0;
    };
    // Sent once the importer's listener takes requests.
    std::optional<nlohmann::json> reply;
    ASSERT_TRUE(wait_until(
        [&] {
            reply =
                server::call_importer(recs[0], "update_server_description",
                                      {{"server_id", recs[0].id}, {"description", "Front door"}});
            return reply && reply->value("result", nlohmann::json()) == true;
        },
        30s))
        << (reply ? reply->dump() : "no reply");
    ASSERT_EQ(users_read(sims[0]), 0) << "the slow recorder's reads ended before the action";
    ASSERT_TRUE(wait_until(
        [&] {
            return sim_->Must({{"cmd", "state"}, {"id", sims[0]["id"]}})["state"]["description"] ==
                   "Front door";
        },
        60s));
    ASSERT_TRUE(wait_until([&] { return users_read(sims[0]) >= 1; }, 60s))
        << described(sims[0]).dump();
    for (const auto& sim : sims) {
        const auto r = described(sim);
        EXPECT_EQ(r["drops"], 0) << r.dump();
        EXPECT_EQ(r["logins"], 1) << r.dump();
    }
    EXPECT_EQ(log_count("] error ["), 0) << importer_log();
}

TEST_F(ImporterProcessTest, RecorderRaisedAlarmsAreStoredWithTheRecordersOwnNames) {
    constexpr std::int64_t kTemperatureType = 11, kThrottleType = 17, kWarning = 1000;
    constexpr std::int64_t kVideoLossType = 6, kAnalogLoss = 5, kMonitoring = 1;
    auto sims = start_recorders(1, 2);
    server::Server rec = add_recorder(sims[0], 2);
    start_importer();
    ASSERT_TRUE(stored(rec.id, kConnected)) << stored_status(rec.id);
    auto raise = [&](const char* kind, int value, int camera) {
        sim_->Must({{"cmd", "raise"},
                    {"id", sims[0]["id"]},
                    {"kind", kind},
                    {"value", value},
                    {"payload", {{"camera", camera}}}});
    };

    // A temperature alarm of device 1 is one row, written closed, named as the recorder names
    // the device; its closing writes nothing more.
    raise("Temperature", 1, 1);
    raise("Temperature", 0, 1);
    ASSERT_TRUE(wait_until([&] { return rows(rec.id, kTemperatureType, false) == 1; }, 20s))
        << importer_log();
    auto temperature = server::all_server_events()
                           .filter("server", Value(rec.id))
                           .filter("serverEventType", Value(kTemperatureType))
                           .first();
    EXPECT_EQ(temperature->details, "Camera 1");
    EXPECT_EQ(temperature->endTime, std::optional(temperature->startTime));

    // Core throttling holds the server in Health Warning until it clears; the row carries the
    // recorder's description.
    raise("CoreThrottling", 1, 0);
    ASSERT_TRUE(stored(rec.id, kWarning)) << stored_status(rec.id);
    raise("CoreThrottling", 0, 0);
    ASSERT_TRUE(stored(rec.id, kConnected)) << stored_status(rec.id);
    auto throttle = server::all_server_events()
                        .filter("server", Value(rec.id))
                        .filter("serverEventType", Value(kThrottleType))
                        .first();
    ASSERT_TRUE(throttle);
    EXPECT_EQ(throttle->details, "Simulated recorder " + sims[0]["serial"].get<std::string>());
    EXPECT_TRUE(throttle->endTime.has_value());

    // Video loss on camera 2 is counted in a window, then stored: the camera goes to Video loss
    // (Analog) and back to Monitoring, and its row is closed.
    auto camera_2 = [&] {
        return fdb::objects<camera::Camera>()
            .filter("server", Value(rec.id))
            .filter("serverDeviceGuid", Value(2))
            .first()
            ->status_id;
    };
    raise("VideoLoss", 1, 2);
    ASSERT_TRUE(wait_until([&] { return camera_2() == kAnalogLoss; }, 20s)) << camera_2();
    raise("VideoLoss", 0, 2);
    ASSERT_TRUE(wait_until([&] { return camera_2() == kMonitoring; }, 40s)) << camera_2();
    auto loss = camera::all_camera_events().filter("cameraEventType", Value(kVideoLossType)).all();
    ASSERT_EQ(loss.size(), 1u);
    EXPECT_TRUE(loss[0].endTime.has_value());
}

TEST_F(ImporterProcessTest, ASecondImporterProcessServesTheDialInRecorderHandedToIt) {
    // Two importer programs on one site: importer 1 takes the dial-in connections, importer 2
    // serves the recorder whose row names it.
    const int port = free_port();
    ASSERT_GT(port, 0);
    ::setenv("_KN_INBOUND_PORT", std::to_string(port).c_str(), 1);
    // The dial-in port on the address of its setting (all interfaces without it).
    ::setenv("_KN_INBOUND_BIND_ADDRESS", "127.0.0.1", 1);
    fdb::get_or_create<options::Importer>({{"id", Value(std::int64_t{2})}},
                                          [](options::Importer& i) {
                                              i.lastActivity = fdb::now();
                                              i.version = options::DEFAULT_VERSION;
                                          });
    server::Server rec;
    rec.name = rec.serial = "SIM-DIAL-2";
    rec.address = "127.0.0.1";
    rec.username = "admin";
    rec.set_clearpassword(kAdminPassword);
    rec.connectionType_id = 2;  // the recorder connects to the system
    rec.serverStatus_id = 1;
    rec.importer_id = 2;
    rec.save();

    pid_t second = -1;
    spawn_importer(second, 2);
    struct StopSecond {
        pid_t& pid;
        ~StopSecond() { stop_process(pid, SIGKILL); }
    } stop_second{second};
    // Importer 2 takes handed-over sockets before importer 1 accepts the recorder.
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_ / "importer-sockets" / "importer-2.sock"); }, 30s));
    start_importer();
    ::unsetenv("_KN_INBOUND_PORT");
    ::unsetenv("_KN_INBOUND_BIND_ADDRESS");
    ASSERT_TRUE(wait_until([&] { return log_count("Importer 1 started") == 1; }, 30s));
    EXPECT_EQ(log_count("Listening for recorders dialling in at 127.0.0.1:" + std::to_string(port)),
              1);
    // The importers' log files are their owner's only, like every program's.
    for (const char* name : {"logfile-importer1", "logfile-importer2"})
        EXPECT_EQ(fs::status(dir_ / "logs" / name).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << name;
    auto sim = sim_->Must({{"cmd", "start"},
                           {"recorders",
                            {{{"serial", rec.serial},
                              {"mode", "dial"},
                              {"dial", "127.0.0.1:" + std::to_string(port)},
                              {"cameras", 1},
                              {"adminPassword", kAdminPassword}}}}})["recorders"][0];
    ASSERT_TRUE(wait_until([&] { return log_count("handed to importer 2") == 1; }, 30s))
        << importer_log();
    // The recorder announces itself again, now to importer 2, which identifies it and logs in.
    sim_->Must({{"cmd", "raise"}, {"id", sim["id"]}, {"kind", "Discover"}, {"needLogin", false}});
    ASSERT_TRUE(stored(rec.id, kConnected, 30s)) << stored_status(rec.id) << "\n"
                                                 << importer_log(2);
    EXPECT_EQ(log_count("Inbound recorder reports serial 'SIM-DIAL-2'", 2), 1) << importer_log(2);
    const auto listed = sim_->Must({{"cmd", "list"}})["recorders"][0];
    EXPECT_EQ(listed["connections"], 1);  // the one socket, handed over
    EXPECT_EQ(listed["loggedIn"], 1);
    EXPECT_EQ(listed["logins"], 1);
    EXPECT_EQ(fdb::objects<server::Server>().filter("id", Value(rec.id)).first()->importer_id, 2);
    EXPECT_EQ(log_count("Inbound recorder reports serial 'SIM-DIAL-2'", 1), 1);

    // Both stop in order; the recorder sees its connection closed by importer 2.
    EXPECT_EQ(stop_process(second, SIGTERM), 0);
    EXPECT_TRUE(wait_until(
        [&] {
            return sim_->Must({{"cmd", "list"}})["recorders"][0]["loggedIn"] == 0;
        },
        10s));
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

TEST_F(ImporterProcessTest, AHandedOverDialInRecorderIsServedWithoutWaitingForItsNextDiscover) {
    // As above, but the recorder never announces itself again: it did so once, to importer 1,
    // and its next discover callback would come after the discover interval (1800 s here, as on
    // a real recorder by default). Importer 2 takes the serial importer 1 read with the socket.
    const int port = free_port();
    ASSERT_GT(port, 0);
    ::setenv("_KN_INBOUND_PORT", std::to_string(port).c_str(), 1);
    ::setenv("_KN_ZQAPI_DISCOVER_INTERVAL", "1800", 1);
    fdb::get_or_create<options::Importer>({{"id", Value(std::int64_t{2})}},
                                          [](options::Importer& i) {
                                              i.lastActivity = fdb::now();
                                              i.version = options::DEFAULT_VERSION;
                                          });
    server::Server rec;
    rec.name = rec.serial = "SIM-DIAL-3";
    rec.address = "127.0.0.1";
    rec.username = "admin";
    rec.set_clearpassword(kAdminPassword);
    rec.connectionType_id = 2;
    rec.serverStatus_id = 1;
    rec.importer_id = 2;
    rec.save();
    pid_t second = -1;
    spawn_importer(second, 2);
    struct StopSecond {
        pid_t& pid;
        ~StopSecond() { stop_process(pid, SIGKILL); }
    } stop_second{second};
    ASSERT_TRUE(
        wait_until([&] { return fs::exists(dir_ / "importer-sockets" / "importer-2.sock"); }, 30s));
    start_importer();
    ::unsetenv("_KN_INBOUND_PORT");
    ::unsetenv("_KN_ZQAPI_DISCOVER_INTERVAL");
    ASSERT_TRUE(wait_until([&] { return log_count("Importer 1 started") == 1; }, 30s));
    sim_->Must({{"cmd", "start"},
                {"recorders",
                 {{{"serial", rec.serial},
                   {"mode", "dial"},
                   {"dial", "127.0.0.1:" + std::to_string(port)},
                   {"cameras", 1},
                   {"adminPassword", kAdminPassword}}}}});
    ASSERT_TRUE(wait_until([&] { return log_count("handed to importer 2") == 1; }, 30s))
        << importer_log();
    // Far below the discover interval; only the hand-over can have identified it.
    ASSERT_TRUE(stored(rec.id, kConnected, 60s)) << stored_status(rec.id) << "\n"
                                                 << importer_log(2);
    const auto listed = sim_->Must({{"cmd", "list"}})["recorders"][0];
    EXPECT_EQ(listed["connections"], 1);
    EXPECT_EQ(listed["loggedIn"], 1);
    EXPECT_EQ(listed["logins"], 1);
    EXPECT_EQ(fdb::objects<server::Server>().filter("id", Value(rec.id)).first()->importer_id, 2);
    EXPECT_EQ(stop_process(second, SIGTERM), 0);
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

TEST_F(ImporterProcessTest, RecordersMovedToAnotherImporterUnderLoadAreStoredOnce) {
    // Four recorders raise button presses and video-loss pulses all the time; two of them move
    // from importer 1 to importer 2 while they do. What importer 1 still held in its batching
    // windows when it let them go is stored, no pulse is counted twice, and every press either
    // importer was handed is stored (importer 2 may connect a moved recorder before its maps
    // reload, importer 1 may reload before it lets the recorder go).
    constexpr int kRecorders = 4;
    constexpr std::int64_t kButtonType = 10006;
    fdb::get_or_create<options::Importer>({{"id", Value(std::int64_t{2})}},
                                          [](options::Importer& i) {
                                              i.lastActivity = fdb::now();
                                              i.version = options::DEFAULT_VERSION;
                                          });
    auto sims = start_recorders(kRecorders);
    std::vector<server::Server> recs;
    for (const auto& r : sims) recs.push_back(add_recorder(r, 1));
    pid_t second = -1;
    spawn_importer(second, 2);
    struct StopSecond {
        pid_t& pid;
        ~StopSecond() { stop_process(pid, SIGKILL); }
    } stop_second{second};
    start_importer();
    auto listed = [&](std::size_t i) { return sim_->Must({{"cmd", "list"}})["recorders"][i]; };
    ASSERT_TRUE(wait_until(
        [&] {
            for (std::size_t i = 0; i < kRecorders; ++i)
                if (listed(i)["loggedIn"] != 1) return false;
            return true;
        },
        60s));
    for (const auto& r : sims) {
        sim_->Must({{"cmd", "schedule"},
                    {"id", r["id"]},
                    {"kind", "VideoLoss"},
                    {"values", {1, 0}},
                    {"everyMs", 300},
                    {"payload", {{"camera", 1}}}});
        sim_->Must({{"cmd", "schedule"},
                    {"id", r["id"]},
                    {"kind", "DeviceButton"},
                    {"values", {1}},
                    {"everyMs", 200},
                    {"payload", {{"camera", 1}}}});
    }
    std::this_thread::sleep_for(4s);
    for (std::size_t i = 0; i < 2; ++i) {
        recs[i].importer_id = 2;
        recs[i].save();
    }
    // Importer 2 has them once each has logged in a second time.
    ASSERT_TRUE(wait_until(
        [&] {
            for (std::size_t i = 0; i < 2; ++i)
                if (listed(i)["logins"] != 2 || listed(i)["loggedIn"] != 1) return false;
            return true;
        },
        60s))
        << importer_log(2);
    std::this_thread::sleep_for(4s);
    for (const auto& r : sims) sim_->Must({{"cmd", "unschedule"}, {"id", r["id"]}});
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(stop_process(second, SIGTERM), 0);
    EXPECT_EQ(stop_importer(SIGTERM), 0);

    for (std::size_t i = 0; i < kRecorders; ++i) {
        const auto d = listed(i)["delivered"];
        std::int64_t pulses = 0, open = 0;
        for (const auto& e :
             camera::all_camera_events().filter("server", Value(recs[i].id)).all()) {
            if (e.cameraEventType_id != kVideoLossType) continue;
            pulses += e.countInDuration;
            if (!e.endTime) ++open;
        }
        EXPECT_EQ(pulses, d["VideoLoss"].value("0", std::int64_t{0})) << recs[i].serial;
        EXPECT_EQ(open, 0) << recs[i].serial;
        EXPECT_EQ(static_cast<std::int64_t>(rows(recs[i].id, kButtonType, false)),
                  d["DeviceButton"].value("1", std::int64_t{0}))
            << recs[i].serial;
    }
}

// A database slower than the recorders: every statement that stores button rows waits, so the
// write queue fills to its bound and the poll step reads the recorders only to keep their
// heartbeats. The queue must then stay near its bound (a step takes a part of what each recorder
// has sent, some 150 presses, so four recorders add well under three bounds to a full queue), the
// presses not taken wait in the sockets and on the recorders, every connection stays, and, once
// the database is fast again, every delivered press is stored once.
TEST_F(ImporterProcessTest, ASlowDatabaseKeepsTheQueueNearItsBoundAndLosesNoPress) {
    constexpr int kRecorders = 4;
    constexpr long kBound = 500;
    program_setting("_KN_DB_THREAD_POOL_SIZE", "1");
    program_setting("_KN_WRITE_QUEUE_BOUND", std::to_string(kBound));
    program_setting("_KN_LONGEST_POLL_PAUSE_SECONDS", "1");
    {
        fdb::Database::Lease lease(*db_);
        soci::session& s = lease.session();
        s << "CREATE FUNCTION kn_test_slow_f() RETURNS trigger AS $$ BEGIN "
             "PERFORM pg_sleep(0.05); RETURN NULL; END $$ LANGUAGE plpgsql";
        s << "CREATE TRIGGER kn_test_slow_t AFTER INSERT ON server_serverevent "
             "FOR EACH STATEMENT EXECUTE FUNCTION kn_test_slow_f()";
    }
    auto sims = start_recorders(kRecorders);
    std::vector<server::Server> recs;
    for (const auto& sim : sims) recs.push_back(add_recorder(sim));
    start_importer();
    for (const auto& r : recs) ASSERT_TRUE(stored(r.id, kConnected)) << importer_log();
    auto listed = [&](std::size_t i) {
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sims[i]["id"]) return r;
        return nlohmann::json::object();
    };
    auto delivered = [&](std::size_t i) {
        const auto d = listed(i)["delivered"];
        return d.is_object() && d.contains("DeviceButton")
                   ? d["DeviceButton"].value("1", std::int64_t{0})
                   : std::int64_t{0};
    };
    // Each recorder presses a thousand times a second, more than is stored.
    for (const auto& sim : sims)
        sim_->Must({{"cmd", "schedule"},
                    {"id", sim["id"]},
                    {"kind", "DeviceButton"},
                    {"values", {1}},
                    {"everyMs", 1},
                    {"payload", {{"camera", 1}}}});
    // Until the queue has been full and had room again twice (lines at most one a 10 s): a
    // queue that keeps growing past its bound never has room.
    EXPECT_TRUE(wait_until([&] { return log_count("Write queue has room again") >= 2; }, 120s))
        << importer_log();
    // The queue's sizes the importer reported while it was behind, and the largest of each spell
    // at its bound.
    {
        const std::string log = importer_log();
        std::vector<long> sizes;
        for (const std::string key : {"Write queue behind: ", "Write queue full: "})
            for (auto at = log.find(key); at != std::string::npos; at = log.find(key, at + 1))
                sizes.push_back(std::atol(log.c_str() + at + key.size()));
        const std::string most = " at most while it was full";
        for (auto at = log.find(most); at != std::string::npos; at = log.find(most, at + 1)) {
            const auto start = log.rfind(", ", at);
            ASSERT_NE(start, std::string::npos);
            sizes.push_back(std::atol(log.c_str() + start + 2));
        }
        EXPECT_GE(sizes.size(), 2u) << log;
        for (long size : sizes) EXPECT_LT(size, 3 * kBound) << log;
    }
    // What the importer has not stored yet, beyond what its queue may hold, waits in the sockets
    // and on the recorders; the presses the recorders still hold go out behind one temperature
    // callback each: once it is delivered, so is every press.
    std::int64_t not_stored = 0;
    for (std::size_t i = 0; i < sims.size(); ++i) {
        const auto& sim = sims[i];
        sim_->Must({{"cmd", "unschedule"}, {"id", sim["id"]}});
        not_stored += delivered(i) - static_cast<std::int64_t>(rows(recs[i].id, 10006, false));
        sim_->Must({{"cmd", "raise"},
                    {"id", sim["id"]},
                    {"kind", "Temperature"},
                    {"value", 1},
                    {"payload", {{"camera", 1}}}});
    }
    EXPECT_GT(not_stored, 3 * kBound) << "the database kept up";
    {
        fdb::Database::Lease lease(*db_);
        lease.session() << "DROP TRIGGER kn_test_slow_t ON server_serverevent";
    }
    for (std::size_t i = 0; i < recs.size(); ++i) {
        SCOPED_TRACE(recs[i].serial);
        EXPECT_TRUE(wait_until(
            [&] {
                const auto d = listed(i)["delivered"];
                return d.contains("Temperature") && d["Temperature"].value("1", 0) == 1;
            },
            60s));
        std::int64_t d = delivered(i), last = -1;
        EXPECT_TRUE(wait_until(
            [&] {
                d = delivered(i);
                last = static_cast<std::int64_t>(rows(recs[i].id, 10006, false));
                return last == d;
            },
            60s))
            << last << " stored of " << d;
        EXPECT_EQ(listed(i)["logins"], 1) << "the recorder logged in again";
    }
    EXPECT_EQ(log_count("disconnected from"), 0);
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests
