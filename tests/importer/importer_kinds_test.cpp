// Every alarm and health kind a recorder raises reaches the database: twenty simulated
// recorders raise each kind on a schedule (open and close pulses where the kind pairs) while
// the importer program serves them. The simulator counts every callback it wrote to a
// logged-in connection; once the schedules stop and the importer has stopped in order, the
// stored rows equal those counts for every recorder and kind: count-batched rows by their
// summed counts, every other row one by one. No callback fails for a read the recorder library
// lacks. A rule listens to the kinds kept only when a rule wants them (motion, analytics, input
// triggers, recording idle), so that those are stored too.
#include "importer_site.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"

namespace kestrane::tests {
namespace {

constexpr int kRecorders = 20;

// Callbacks (or stored occurrences) by recorder serial, then by what is counted.
using Tally = std::map<std::string, std::map<std::string, std::int64_t>>;

// One counted kind: the callbacks of `kind` with value `counts` are stored as rows of the
// event type (camera or server rows); `summed` rows add up their counts. A kind raised with
// several values is scheduled once (`values`); each further type it stores is an entry of its
// own without values.
struct Raised {
    const char* name;
    const char* kind;
    const char* counts;
    nlohmann::json values;  // empty: scheduled by another entry
    nlohmann::json payload;
    bool camera;
    std::int64_t type;
    bool summed;
    int every_ms;
};

const std::vector<Raised>& raised() {
    // Each pulse period is above a second, so that two openings of one kind never share a
    // start time.
    static const std::vector<Raised> r = {
        {"video loss", "VideoLoss", "1", {1, 0}, {{"camera", 1}}, true, 6, true, 1100},
        {"camera disconnected",
         "Connected",
         "0",
         {0, 1},
         {{"camera", 1}, {"type", 0}},
         true,
         8,
         true,
         1150},
        {"soft trigger", "SoftTrigger", "1", {1, 0}, {{"trigger", 1}}, false, 9, true, 1200},
        {"temperature", "Temperature", "1", {1}, {{"camera", 1000}}, false, 11, false, 1250},
        {"device failure", "DeviceFail", "1", {1, 0}, {{"camera", 1000}}, false, 12, false, 1300},
        {"drive", "StorageAlarm", "1", {1, 0}, {{"camera", 0}}, false, 13, false, 1350},
        {"button", "DeviceButton", "1", {1}, {{"camera", 1000}}, false, 10006, false, 1400},
        {"throttling", "CoreThrottling", "1", {1, 0}, {{"camera", 0}}, false, 17, false, 1450},
        {"fan", "DeviceFanFail", "1", {1}, {{"camera", 1000}}, false, 18, false, 1500},
        {"storage", "SysMgmt", "1", {1, 0}, {{"camera", 0}}, false, 19, false, 1550},
        {"update installing",
         "UpdateStatus",
         "2",
         {2, 13},
         {{"camera", 0}},
         false,
         10001,
         false,
         1600},
        {"update succeeded", "UpdateStatus", "13", {}, {}, false, 10005, false, 0},
        {"archive target",
         "ArchiveAlarm",
         "-1",
         {-1, 0},
         {{"camera", 1}},
         false,
         10007,
         false,
         1650},
        {"sensor",
         "SensorAlarm",
         "1",
         {1, 0},
         {{"trigger", 2}, {"type", 2}},
         false,
         21,
         false,
         1700},
        {"archive task",
         "ArchiveTaskAlarm",
         "-10",
         {-10, 0},
         {{"camera", 1}},
         false,
         23,
         false,
         1750},
        {"content age", "ContentAgeAlarm", "1", {1, 0}, {{"camera", 1}}, false, 10008, false, 1800},
        {"power supply",
         "DevicePowerSupplyAlarm",
         "1",
         {1, 0},
         {{"camera", 0}},
         false,
         10009,
         false,
         1850},
        {"security integration",
         "AccessControlDeviceStatus",
         "-3",
         {-3, 0},
         {{"camera", 1000}},
         false,
         10011,
         false,
         1900},
        {"IP serial port",
         "SerialPortStatus",
         "1",
         {1, 0},
         {{"camera", 2}, {"type", 1}},
         false,
         10012,
         false,
         1950},
        {"UART serial port",
         "SerialPortStatus",
         "4",
         {4, 0},
         {{"camera", 1}, {"type", 0}},
         false,
         10013,
         false,
         2000},
        {"automatic export",
         "ExportProfileStatus",
         "1",
         {1, 0},
         {{"camera", 0}},
         false,
         10014,
         false,
         2050},
        {"security health",
         "AccessControlHealth",
         "1",
         {1, 0},
         {{"camera", 1000}, {"trigger", 0}},
         false,
         10015,
         false,
         2100},
        // Kept for the listening rule (kListenedTypes).
        {"motion", "Motion", "1", {1, 0}, {{"camera", 1}}, true, 7, true, 2150},
        {"analytics",
         "Analytics",
         "1",
         {1, 0},
         {{"camera", 1}, {"trigger", 1}},
         true,
         9999,
         true,
         2200},
        {"recording idle",
         "RecordIdle",
         "1",
         {1, 0},
         {{"record", "ZQAPI_RecordIdlePayload"}, {"camera", 1}},
         true,
         9998,
         false,
         2250},
        {"input trigger",
         "InputTrigger",
         "1",
         {1, 0},
         {{"camera", 1001}, {"trigger", 0}},
         false,
         10,
         true,
         2300},
    };
    return r;
}

// Motion, analytics, recording idle and input triggers.
constexpr const char* kListenedTypes = "7,9999,9998,10";

class ImporterKindsTest : public ImporterSiteTest {
  protected:
    Tally delivered() {
        Tally out;
        const nlohmann::json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"]) {
            auto& t = out[r["serial"].get<std::string>()];
            const auto& d = r["delivered"];
            for (const Raised& k : raised())
                t[k.name] = d.contains(k.kind) ? d[k.kind].value(k.counts, std::int64_t{0}) : 0;
        }
        return out;
    }
    Tally stored() {
        Tally out;
        for (const auto& [serial, id] : serial_ids_)
            for (const Raised& k : raised()) out[serial][k.name] = 0;
        auto add = [&](std::int64_t server, bool camera, std::int64_t type, std::int32_t count) {
            for (const Raised& k : raised())
                if (k.camera == camera && k.type == type)
                    out[serials_.at(server)][k.name] += k.summed ? count : 1;
        };
        for (const auto& e : camera::all_camera_events().all())
            add(e.server_id, true, e.cameraEventType_id, e.countInDuration);
        for (const auto& e : server::all_server_events().all())
            add(e.server_id, false, e.serverEventType_id, e.countInDuration);
        return out;
    }
    bool all_logged_in(std::chrono::milliseconds limit) {
        return wait_until(
            [&] {
                const nlohmann::json list = sim_->Must({{"cmd", "list"}});
                for (const auto& r : list["recorders"])
                    if (r["loggedIn"] != 1) return false;
                return true;
            },
            limit, 250ms);
    }

    std::map<std::string, std::int64_t> serial_ids_;
    std::map<std::int64_t, std::string> serials_;
};

TEST_F(ImporterKindsTest, EveryKindRaisedIsStoredOnceWithoutAMissingRead) {
    nlohmann::json sims = start_recorders(kRecorders);
    for (const auto& r : sims) {
        // A closing health message beside the opening one, so that the pulse's closing finds
        // the message it closes.
        sim_->Must({{"cmd", "patch"},
                    {"id", r["id"]},
                    {"notify", false},
                    {"state",
                     {{"healthMessages",
                       {{{"alarm", 1}, {"message", "Battery low"}, {"code", "B12"}},
                        {{"alarm", 0}, {"message", "Battery low"}, {"code", "B12"}}}}}}});
        server::Server row = add_recorder(r, 1);
        serial_ids_[row.serial] = row.id;
        serials_[row.id] = row.serial;
    }
    listening_rule(kListenedTypes);
    start_importer();
    ASSERT_TRUE(all_logged_in(120s));
    for (const auto& r : sims)
        for (const Raised& k : raised()) {
            if (k.values.empty()) continue;
            sim_->Must({{"cmd", "schedule"},
                        {"id", r["id"]},
                        {"kind", k.kind},
                        {"values", k.values},
                        {"everyMs", k.every_ms},
                        {"payload", k.payload}});
        }
    std::this_thread::sleep_for(12s);
    for (const auto& r : sims) sim_->Must({{"cmd", "unschedule"}, {"id", r["id"]}});
    // What was sent reaches the importer and its write threads before the orderly stop.
    std::this_thread::sleep_for(3s);
    ASSERT_EQ(stop_importer(SIGTERM), 0);

    const Tally sent = delivered();
    EXPECT_EQ(stored(), sent);
    std::map<std::string, std::int64_t> totals;
    for (const auto& [serial, kinds] : sent)
        for (const auto& [kind, n] : kinds) totals[kind] += n;
    for (const auto& [kind, n] : totals) EXPECT_GT(n, 0) << kind;
    EXPECT_EQ(log_count("is not exported by the loaded library"), 0);
    for (const auto& [kind, n] : totals) std::cerr << kind << ": " << n << " delivered\n";
}

}  // namespace
}  // namespace kestrane::tests
