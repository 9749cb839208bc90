// The importer program against a site on PostgreSQL: a dialled recorder goes through Locating,
// Discovering and Connected in the database; a drop gives the disconnect row and the cameras in
// Locating; the next login closes the row and acknowledges the recorder's older events; a stop
// by signal runs in order; alarms the recorder raises are stored with its names for them.
#include "importer_site.hpp"

namespace kestrane::tests {
namespace {

constexpr std::int64_t kLocating = 1, kDiscovering = 2, kConnected = 3, kDisconnected = -5000;
constexpr std::int64_t kDisconnectType = 14, kFanAlarmType = 18;
constexpr std::int64_t kCameraLocating = 4;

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

    // The recorder drops the connection: the disconnect row opens, the cameras go Locating.
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"drop", true}});
    ASSERT_TRUE(wait_until([&] { return rows(rec.id, kDisconnectType, true) == 1; }, 20s));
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

    // SIGTERM: the listener ends, then the write threads, then the connections.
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
    EXPECT_EQ(stop_importer(SIGTERM), 0);
}

}  // namespace
}  // namespace kestrane::tests
