// The simulator's control socket: faults, callbacks on demand and on a schedule, pictures, and
// what a bad request does. Every check goes through the binding, as the system sees a recorder.

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <thread>

#include "session.hpp"
#include "sim_process.hpp"
#include "standin_codes.h"
#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::Session;
using kestrane::zqsim::testing::SimProcess;

namespace {

const char* kPassword = "control-test-admin";

class Control : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zb::InitApi(KN_STANDIN_DIR);
    }
    void SetUp() override {
        sim = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM,
                                           std::vector<std::string>{"--heartbeat", "0.2"});
        json a = sim->Must({{"cmd", "start"},
                            {"serial", "CTL-1"},
                            {"cameras", 4},
                            {"users", 2},
                            {"adminPassword", kPassword}});
        id = a["recorders"][0]["id"];
        port = a["recorders"][0]["port"];
        s = Connect();
    }
    std::unique_ptr<Session> Connect(bool login = true) {
        auto x = std::make_unique<Session>();
        x->api.Open(std::string("127.0.0.1"), port);
        x->api.SetNonBlocking(1);
        if (login) {
            x->api.Login(std::string("admin"), std::string(kPassword));
            EXPECT_TRUE(x->PumpUntil([&] { return x->Saw(3); }));
        }
        return x;
    }
    json Fault(json f) {
        f["cmd"] = "fault";
        f["id"] = id;
        return sim->Must(f);
    }
    template <class F>
    static int32_t CodeOf(F&& f) {
        try {
            f();
        } catch (const zb::Error& e) {
            return e.err;
        }
        return 0;
    }

    std::unique_ptr<SimProcess> sim;
    json id;
    uint16_t port = 0;
    std::unique_ptr<Session> s;
};

TEST_F(Control, BadRequestsGetClearErrorsAndLeaveRecordersRunning) {
    struct Case {
        std::string line;
        std::string error;  // part of the answer's error text
    };
    const std::vector<Case> cases = {
        {"this is not json", "not JSON"},
        {"[1,2,3]", "a request is a JSON object"},
        {R"({"nocmd":1})", "needs a \"cmd\""},
        {R"({"cmd":"explode"})", "unknown command 'explode'"},
        {R"({"cmd":"state"})", "needs the recorder's \"id\""},
        {R"({"cmd":"state","id":999})", "no recorder 999"},
        {R"({"cmd":"state","id":"one"})", "bad request"},
        {R"({"cmd":"start","mode":"sideways"})", "mode is \"listen\" or \"dial\""},
        {R"({"cmd":"start","mode":"dial","dial":"; rm -rf /:80"})", "IPv4-address:port"},
        {R"({"cmd":"start","serial":"CTL-1"})", "serial CTL-1 is taken"},
        {R"({"cmd":"start","count":2,"recorders":[{"serial":"X"},{"mode":"bad"}]})", "mode is"},
        {R"({"cmd":"raise","id":1,"kind":"NoSuchKind"})", "unknown callback kind 'NoSuchKind'"},
        {R"({"cmd":"raise","id":1,"kind":6,"payload":{"bytes":"***"}})", "bad base64"},
        {R"({"cmd":"raise","id":1,"kind":6,"payload":{"record":"ZQAPI_Nope"}})",
         "unknown payload record"},
        {R"({"cmd":"patch","id":1,"state":{"cameras":"many"}})", "bad state value"},
        {R"({"cmd":"patch","id":1,"state":{"colour":"red"}})", "unknown state member 'colour'"},
        {R"({"cmd":"picture","id":1,"camera":77,"cover":true})", "no camera 77"},
        {R"({"cmd":"fault","id":1})", "a fault needs"},
        {R"({"cmd":"fault","id":1,"delayMs":-5})", "delayMs is"},
        {R"({"cmd":"schedule","id":1,"kind":6,"everyMs":0})", "everyMs must be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        json a = json::parse(sim->RawLine(c.line));
        EXPECT_FALSE(a.value("ok", true));
        EXPECT_NE(a.value("error", std::string()).find(c.error), std::string::npos) << a.dump();
    }
    // Nothing was half made or changed, and the recorder still answers its session.
    json list = sim->Must({{"cmd", "list"}})["recorders"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["loggedIn"], 1);
    EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", id}})["state"]["cameras"].size(), 5u);
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    EXPECT_EQ(s->api.NumCameras(), 5u);
}

TEST_F(Control, InjectedFaultsReachTheCaller) {
    // A refused login gives the chosen code once, then logins work again.
    Fault({{"refuseLogin", {{"count", 1}, {"rc", -8}}}});
    auto a = Connect(false);
    EXPECT_EQ(CodeOf([&] { a->api.Login(std::string("admin"), std::string(kPassword)); }), -8);
    EXPECT_EQ(CodeOf([&] { a->api.Login(std::string("admin"), std::string(kPassword)); }), 0);
    // A library error code from one call.
    Fault({{"failOp", {{"op", "text"}, {"rc", -77}, {"count", 1}}}});
    EXPECT_EQ(CodeOf([&] { s->api.GetServerSerial(); }), -77);
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    // A slow recorder: the call times out, and its late answer is not taken for the next one.
    Fault({{"delayMs", 400}});
    s->api.SetTimeout(100);
    EXPECT_EQ(CodeOf([&] { s->api.GetServerSerial(); }), ZQSTANDIN_ERR_TIMEOUT);
    Fault({{"delayMs", 0}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s->api.SetTimeout(5000);
    EXPECT_EQ(s->api.GetServerModel(), "QR-8000");
    // A wrong password is taken as a request and refused by the recorder in a login callback,
    // the only one the session gets (none reports a success first); the session stays logged
    // out.
    auto b = Connect(false);
    EXPECT_EQ(CodeOf([&] { b->api.Login(std::string("admin"), std::string("guess")); }), 0);
    ASSERT_TRUE(b->PumpUntil([&] {
        const auto logins = b->Values(2);
        return std::count(logins.begin(), logins.end(),
                          ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD) > 0;
    }));
    EXPECT_EQ(b->Values(2), std::vector<int64_t>{ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD});
    EXPECT_FALSE(b->Saw(3));  // no configuration follows a refusal
    json listed = sim->Must({{"cmd", "list"}})["recorders"][0];
    EXPECT_EQ(listed["refusedLogins"], 1);
    // Before a login the recorder tells only who it is: its serial and its name.
    EXPECT_EQ(b->api.GetServerSerial(), "CTL-1");
    EXPECT_EQ(b->api.GetServerDescription(), "Simulated recorder CTL-1");
    EXPECT_NE(CodeOf([&] { b->api.GetServerPackageType(); }), 0);
}

TEST_F(Control, SilentClientIsDroppedAfterMissedHeartbeats) {
    auto quiet = Connect();
    // This session never reads: after three intervals without an answer the recorder drops it.
    // The fixture's session reads all the while.
    EXPECT_FALSE(s->PumpUntil([] { return false; }, 1200));
    EXPECT_THROW(quiet->PumpUntil([] { return false; }, 1000), zb::Error);
    // The session that keeps reading keeps its connection.
    EXPECT_FALSE(s->PumpUntil([] { return false; }, 300));
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    // The recorder counts the logged-in connection it ended; one the client closes is not its
    // drop, and neither is a connection that never logged in.
    auto drops = [&] { return sim->Must({{"cmd", "list"}})["recorders"][0]["drops"]; };
    EXPECT_EQ(drops(), 1);
    Connect().reset();
    Connect(false).reset();
    EXPECT_FALSE(s->PumpUntil([] { return false; }, 300));
    EXPECT_EQ(drops(), 1);
    sim->Must({{"cmd", "fault"}, {"id", id}, {"drop", true}});
    EXPECT_EQ(drops(), 2);
}

TEST_F(Control, HeartbeatsToLoggedInConnectionsAreCounted) {
    // A second recorder that nobody connects to, and a connection to the first that never logs
    // in: neither adds to a count; the fixture's logged-in session does, once per interval.
    json other = sim->Must({{"cmd", "start"}, {"serial", "CTL-2"}, {"cameras", 1}})["recorders"][0];
    auto anonymous = Connect(false);
    auto beats = [&](const json& id_of) {
        const json list = sim->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == id_of) return r["beats"].get<std::uint64_t>();
        return std::uint64_t{0};
    };
    const std::uint64_t before = beats(id);
    EXPECT_TRUE(s->PumpUntil([&] { return beats(id) >= before + 3; }, 5000));
    EXPECT_EQ(beats(other["id"]), 0u);
}

TEST_F(Control, TheHeartbeatIntervalChangesWhileSessionsRun) {
    auto drops = [&] { return sim->Must({{"cmd", "list"}})["recorders"][0]["drops"]; };
    // Under a 5 s interval the fixture's session may keep quiet for a second...
    EXPECT_EQ(sim->Must({{"cmd", "heartbeat"}, {"seconds", 5}})["was"], 0.2);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // ...and the change back to 0.2 s does not hold that spell against it: it keeps its
    // connection while it reads, and a session that reads nothing loses its own within a few of
    // the new intervals.
    EXPECT_EQ(sim->Must({{"cmd", "heartbeat"}, {"seconds", 0.2}})["was"], 5);
    auto quiet = Connect();
    EXPECT_FALSE(s->PumpUntil([] { return false; }, 1200));
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    EXPECT_THROW(quiet->PumpUntil([] { return false; }, 1000), zb::Error);
    EXPECT_EQ(drops(), 1);
    EXPECT_FALSE(sim->Control({{"cmd", "heartbeat"}, {"seconds", 0}}).value("ok", true));
}

TEST_F(Control, AClientThatReadsSlowlySlowsTheRecorderAndKeepsItsConnection) {
    // The recorder drops a connection it has heard nothing from for three 0.5 s intervals.
    sim->Must({{"cmd", "heartbeat"}, {"seconds", 0.5}});
    auto recorder = [&] { return sim->Must({{"cmd", "list"}})["recorders"][0]; };
    auto delivered = [&] {
        const json d = recorder()["delivered"];
        std::int64_t n = 0;
        if (d.contains("DeviceButton"))
            for (const auto& [value, count] : d["DeviceButton"].items())
                n += count.get<std::int64_t>();
        return n;
    };
    // Twenty presses a millisecond, values 1 to 20 in turn: far more than the client takes.
    std::vector<int> values(20);
    std::iota(values.begin(), values.end(), 1);
    sim->Must({{"cmd", "schedule"},
               {"id", id},
               {"kind", "DeviceButton"},
               {"values", values},
               {"everyMs", 1},
               {"payload", {{"camera", 1}}}});
    // One read a heartbeat, for eight heartbeats. Each read takes a part of what waits (a few
    // hundred presses at most), the rest stays with the recorder, and the recorder keeps the
    // connection although its own heartbeats wait behind the presses it could not send.
    const auto beats0 = recorder()["beats"].get<std::uint64_t>();
    std::size_t largest = 0, smallest = SIZE_MAX;
    for (std::uint64_t b = 1; b <= 8; ++b) {
        // A dropped connection gets no more heartbeats.
        for (json r = recorder(); r["beats"].get<std::uint64_t>() < beats0 + b; r = recorder()) {
            ASSERT_EQ(r["drops"], 0) << "dropped after " << r["beats"] << " heartbeats";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        const std::size_t before = s->seen.size();
        s->api.Recv();
        largest = std::max(largest, s->seen.size() - before);
        smallest = std::min(smallest, s->seen.size() - before);
    }
    EXPECT_LT(largest, 500u) << "presses one read handed out";
    EXPECT_GT(smallest, 0u) << "presses one read handed out";
    EXPECT_EQ(recorder()["drops"], 0);
    EXPECT_EQ(recorder()["loggedIn"], 1);
    // A call's answer comes behind all the presses the recorder sent before it: the call reads
    // past them, and they still come out a part at a time.
    const auto texts = [&] { return recorder()["received"].value("text", 0); };
    const int texts_before = texts();
    std::size_t before = s->seen.size();
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    EXPECT_EQ(texts(), texts_before + 1);
    for (int i = 0; i < 3; ++i) s->api.Recv();
    EXPECT_LT(s->seen.size() - before, 4 * 500u) << "presses a call and three reads handed out";

    // Read freely again: what the recorder held comes, in order, each press once, up to a
    // callback raised after the last press.
    sim->Must({{"cmd", "unschedule"}, {"id", id}});
    sim->Must({{"cmd", "raise"},
               {"id", id},
               {"kind", "Temperature"},
               {"value", 7},
               {"payload", {{"camera", 1}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Saw(14); }, 60000));
    const std::vector<int64_t> seen = s->Values(18);
    EXPECT_EQ(static_cast<std::int64_t>(seen.size()), delivered());
    std::size_t out_of_turn = 0;
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (seen[i] != static_cast<int64_t>(i % 20) + 1) ++out_of_turn;
    EXPECT_EQ(out_of_turn, 0u);
    EXPECT_EQ(recorder()["drops"], 0);
    EXPECT_EQ(recorder()["logins"], 1);
}

TEST_F(Control, CallbacksOnDemandAndOnScheduleCarryTheirPayloads) {
    sim->Must({{"cmd", "raise"},
               {"id", id},
               {"kind", "Motion"},
               {"payload", {{"camera", 3}, {"time", 1700000000}, {"trigger", 9}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Saw(6); }));
    const auto& motion = s->seen.back();
    ASSERT_TRUE(motion.fields);
    EXPECT_EQ(motion.Field("camera")->AsInt(), 3);
    EXPECT_EQ(motion.Field("time")->AsInt(), 1700000000);
    EXPECT_EQ(motion.Field("trigger")->AsInt(), 9);

    sim->Must(
        {{"cmd", "log"},
         {"id", id},
         {"entry", {{"status", 2}, {"auditType", 21}, {"camera", 1}, {"data1", "door opened"}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Saw(56); }));
    EXPECT_EQ(s->seen.back().Field("data1")->AsText(), "door opened");
    EXPECT_EQ(s->seen.back().Field("auditType")->AsInt(), 21);

    sim->Must(
        {{"cmd", "raise"},
         {"id", id},
         {"kind", "FailbackStatus"},
         {"payload", {{"record", "ZQAPI_FailbackPayload"}, {"progress", 40}, {"failCount", 2}}}});
    ASSERT_TRUE(s->PumpUntil(
        [&] { return s->Count(static_cast<int32_t>(zb::ZQAPI_ParamType::FailbackStatus)) == 1; }));
    EXPECT_EQ(s->seen.back().Field("progress")->AsInt(), 40);

    sim->Must({{"cmd", "raise"},
               {"id", id},
               {"kind", "RecordIdle"},
               {"value", 1},
               {"payload",
                {{"record", "ZQAPI_RecordIdlePayload"},
                 {"camera", 3},
                 {"time", 1700000000},
                 {"ms", 250}}}});
    ASSERT_TRUE(s->PumpUntil(
        [&] { return s->Count(static_cast<int32_t>(zb::ZQAPI_ParamType::RecordIdle)) == 1; }));
    EXPECT_EQ(s->seen.back().Field("id")->AsInt(), 3);
    EXPECT_EQ(s->seen.back().Field("time")->AsInt(), 1700000000);
    EXPECT_EQ(s->seen.back().Field("ms")->AsInt(), 250);
    EXPECT_TRUE(s->seen.back().Field("file")->absent());

    sim->Must({{"cmd", "schedule"},
               {"id", id},
               {"kind", "VideoLoss"},
               {"everyMs", 30},
               {"count", 3},
               {"payload", {{"camera", 2}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Count(5) == 3; }));
    EXPECT_FALSE(s->PumpUntil([&] { return s->Count(5) > 3; }, 300));
}

TEST_F(Control, DeliveredCallbacksAreCountedByKindAndValue) {
    auto delivered = [&] { return sim->Must({{"cmd", "list"}})["recorders"][0]["delivered"]; };
    // A pulse schedule sends one callback per value each time, back to back, and the recorder
    // counts each one by kind and value once it is written to a logged-in connection.
    sim->Must({{"cmd", "schedule"},
               {"id", id},
               {"kind", "VideoLoss"},
               {"values", {1, 0}},
               {"everyMs", 30},
               {"count", 3},
               {"payload", {{"camera", 2}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Count(5) == 6; }));
    EXPECT_EQ(delivered(), (json{{"VideoLoss", {{"0", 3}, {"1", 3}}}}));

    // A connection that is not logged in is not counted, even when it gets the callback.
    auto outsider = Connect(false);
    // The recorder sends to the connections it has taken in: wait until it took this one.
    ASSERT_TRUE(outsider->PumpUntil([&] {
        return sim->Must({{"cmd", "list"}})["recorders"][0]["connections"] == 2;
    }));
    json raised = sim->Must({{"cmd", "raise"},
                             {"id", id},
                             {"kind", "Temperature"},
                             {"value", 1},
                             {"needLogin", false},
                             {"payload", {{"camera", 1}}}});
    EXPECT_EQ(raised["delivered"], 1);
    ASSERT_TRUE(outsider->PumpUntil([&] { return outsider->Saw(14); }));
    ASSERT_TRUE(s->PumpUntil([&] { return s->Saw(14); }));
    EXPECT_EQ(delivered()["Temperature"], (json{{"1", 1}}));

    // Scheduled callbacks carry the time they are sent, not the time they were scheduled.
    sim->Must({{"cmd", "schedule"},
               {"id", id},
               {"kind", "DeviceButton"},
               {"value", 1},
               {"everyMs", 1000},
               {"count", 2},
               {"payload", {{"camera", 1}}}});
    ASSERT_TRUE(s->PumpUntil([&] { return s->Count(18) == 2; }));
    std::vector<int64_t> times;
    for (const auto& seen : s->seen)
        if (seen.kind == 18) times.push_back(seen.Field("time")->AsInt());
    ASSERT_EQ(times.size(), 2u);
    EXPECT_GT(times[1], times[0]);
    EXPECT_THROW(
        sim->Must({{"cmd", "schedule"}, {"id", id}, {"kind", 5}, {"values", json::array()}}),
        std::exception);
}

TEST_F(Control, CallbacksSentBeforeTheConnectionEndsAreStillHandedOut) {
    auto raise = [&](int value) {
        sim->Must({{"cmd", "raise"},
                   {"id", id},
                   {"kind", "VideoLoss"},
                   {"value", value},
                   {"payload", {{"camera", 1}}}});
    };
    // The recorder sends three callbacks and then ends the connection before the client reads:
    // the client gets the three, then the failure.
    raise(1);
    raise(0);
    raise(1);
    sim->Must({{"cmd", "fault"}, {"id", id}, {"drop", true}});
    EXPECT_THROW(s->PumpUntil([] { return false; }, 2000), zb::Error);
    EXPECT_EQ(s->Count(5), 3u);

    // An orderly close by the client first hands out what has already arrived.
    s = Connect();
    raise(1);
    raise(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(s->Count(5), 0u);
    s->api.Close();
    EXPECT_EQ(s->Count(5), 2u);
}

TEST_F(Control, PicturesMoveWithTimeAndCanBeFrozenCoveredAndMoved) {
    auto snap = [&] { return s->api.GetJpegSizedEx(1, 160, 120, 90); };
    auto gray = [](const std::vector<uint8_t>& j) {
        cv::Mat m = cv::imdecode(j, cv::IMREAD_GRAYSCALE);
        return cv::mean(m)[0];
    };
    auto live1 = snap();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    auto live2 = snap();
    EXPECT_NE(live1, live2);

    sim->Must({{"cmd", "picture"}, {"id", id}, {"camera", 1}, {"freeze", true}});
    auto frozen1 = snap();
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(snap(), frozen1);

    sim->Must({{"cmd", "picture"}, {"id", id}, {"camera", 1}, {"move", {30, 20}}});
    auto moved = snap();
    EXPECT_NE(moved, frozen1);

    sim->Must({{"cmd", "picture"}, {"id", id}, {"camera", 1}, {"cover", true}});
    EXPECT_LT(gray(snap()), 20.0);
    EXPECT_GT(gray(frozen1), 40.0);
    // A disabled camera gives no picture.
    json st = sim->Must({{"cmd", "state"}, {"id", id}})["state"];
    st["cameras"][0]["enabled"] = false;
    sim->Must({{"cmd", "patch"}, {"id", id}, {"state", {{"cameras", st["cameras"]}}}});
    EXPECT_EQ(s->api.IsCameraEnabled(1), 0);
    EXPECT_THROW(snap(), zb::Error);
}

// A resolution read fetches a picture only for its size: it keeps nothing, so a later read
// sees the camera as it is then, and every read asks the recorder again.
TEST_F(Control, ResolutionReadsSeeTheCameraAsItIsNow) {
    auto frames_asked = [&] {
        const json list = sim->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == id) return r["received"].value("frame", std::uint64_t{0});
        return std::uint64_t{0};
    };
    const std::uint64_t before = frames_asked();
    EXPECT_EQ(s->api.GetCameraResolution(1), std::make_tuple(1280, 720));
    json st = sim->Must({{"cmd", "state"}, {"id", id}})["state"];
    st["cameras"][0]["width"] = 800;
    st["cameras"][0]["height"] = 600;
    sim->Must(
        {{"cmd", "patch"}, {"id", id}, {"notify", false}, {"state", {{"cameras", st["cameras"]}}}});
    EXPECT_EQ(s->api.GetCameraResolution(1), std::make_tuple(800, 600));
    EXPECT_EQ(s->api.GetCameraResolution(1), std::make_tuple(800, 600));
    EXPECT_EQ(frames_asked(), before + 3);
    // A snapshot at the camera's own size is a picture of that size.
    cv::Mat img = cv::imdecode(s->api.GetJpegSizedEx(1, 0, 0, 80), cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(img.cols, 800);
    EXPECT_EQ(img.rows, 600);
}

TEST_F(Control, SettingsExportFailoverStateAndSecurePasswordMigration) {
    // The export comes as a callback; importing it elsewhere restores description, cameras,
    // users and groups; a configuration that does not parse changes nothing.
    std::string exported;
    s->api.SetCallback([&](zb::ZQAPI_ParamType kind, const zb::CallbackValue&,
                           const zb::CallbackPayload& payload, size_t) {
        if (kind != zb::ZQAPI_ParamType::SettingsExport) return;
        if (auto* m = std::get_if<zb::Mem>(&payload))
            exported.assign(reinterpret_cast<const char*>(m->data()), m->size());
    });
    s->api.SetServerDescription(std::string("exported one"));
    s->api.ExportServerSettings();
    ASSERT_TRUE(s->PumpUntil([&] { return !exported.empty(); }));
    json other = sim->Must({{"cmd", "start"},
                            {"serial", "CTL-2"},
                            {"cameras", 1},
                            {"users", 0},
                            {"adminPassword", kPassword}})["recorders"][0];
    Session o;
    o.api.Open(std::string("127.0.0.1"), other["port"].get<uint16_t>());
    o.api.Login(std::string("admin"), std::string(kPassword));
    std::string broken = "{\"cameras\": 5}";
    EXPECT_THROW(o.api.ImportServerSettings(
                     {reinterpret_cast<const uint8_t*>(broken.data()), broken.size()}),
                 zb::Error);
    EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", other["id"]}})["state"]["cameras"].size(), 1u);
    o.api.ImportServerSettings(
        {reinterpret_cast<const uint8_t*>(exported.data()), exported.size()});
    json st = sim->Must({{"cmd", "state"}, {"id", other["id"]}})["state"];
    EXPECT_EQ(st["description"], "exported one");
    EXPECT_EQ(st["serial"], "CTL-2");  // identity is not part of a configuration
    EXPECT_EQ(st["cameras"].size(), 5u);
    EXPECT_EQ(st["users"].size(), 3u);
    EXPECT_EQ(o.api.NumCameras(), 5u);

    s->api.SetFailoverState(3, {});
    EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", id}})["state"]["failover"]["state"], 3);

    auto watcher = Connect();  // the fixture's session has the export callback by now
    EXPECT_EQ(sim->Must({{"cmd", "migrate"}, {"id", id}})["migrated"], 3);  // admin and two users
    const auto migration = static_cast<int32_t>(zb::ZQAPI_ParamType::SecureUserMigration);
    ASSERT_TRUE(watcher->PumpUntil([&] { return watcher->Saw(migration); }));
    EXPECT_EQ(watcher->seen.back().Field("migrated_users")->AsInt(), 3);
    EXPECT_EQ(watcher->seen.back().Field("total_users")->AsInt(), 3);
    kestrane::zqapi::Record admin = s->api.GetUserInfo(0);
    EXPECT_EQ(admin.Get("password").AsText(), "");
    EXPECT_EQ(admin.Get("securePasswordHash").AsText().size(), 64u);
    s->api.RequestSecureUsersConfig();
    ASSERT_EQ(s->api.NumSecureUserPasswords(), 3u);
    kestrane::zqapi::Record sp = s->api.GetSecureUserPassword(0);
    EXPECT_EQ(sp.Get("username").AsText(), "admin");
    EXPECT_EQ(sp.Get("hash").AsText(), admin.Get("securePasswordHash").AsText());
    EXPECT_EQ(sp.Get("salt").AsText().size(), 32u);
    auto again = Connect();  // the same password still logs in
    EXPECT_TRUE(again->Saw(2));
    EXPECT_EQ(sim->Must({{"cmd", "migrate"}, {"id", id}})["migrated"], 0);
}

}  // namespace

namespace {

TEST_F(Control, IdentityProvidersOwnershipAndFailoverAreKeptByTheRecorder) {
    // The generated recorder has one provider with two role mappings.
    ASSERT_EQ(s->api.NumOAuthIdps(), 1);
    kestrane::zqapi::Record idp = s->api.GetOAuthIdp(std::string("idp01"));
    EXPECT_EQ(idp.Get("issuerUrl").AsText(), "https://login.example.test/realm");
    EXPECT_EQ(s->api.GetOAuthRoleByIdx(std::string("idp01"), 1).Get("zqRole").AsText(),
              "Operators");

    auto added = kestrane::zqapi::Record::Make<_ZQAPI_OAuthServiceInfo>(
        {{"name", "idp02"},
         {"issuerUrl", "https://other.example.test"},
         {"clientIdCc", "cc2"},
         {"enabled", 1}});
    s->api.AddOAuthIdp(added);
    EXPECT_THROW(s->api.AddOAuthIdp(added), zb::Error);  // a second one with the same name
    auto jwks = kestrane::zqapi::Record::Make<_ZQAPI_OAuthJwksInfo>(
        {{"idpName", "idp02"}, {"metadata", "{\"issuer\":\"x\"}"}, {"jwks", "{\"keys\":[]}"}});
    s->api.SetOAuthJwks(jwks);
    s->api.SetOAuthRole(std::string("idp02"), std::string("g1"), std::string("Viewers"));
    s->api.DeleteOAuthRole(std::string("idp01"), 0);
    EXPECT_THROW(s->api.DeleteOAuthRole(std::string("idp01"), 5), zb::Error);
    EXPECT_EQ(s->api.GetOAuthIdp(std::string("idp02")).Get("clientIdCc").AsText(), "cc2");

    json st = sim->Must({{"cmd", "state"}, {"id", id}})["state"];
    ASSERT_EQ(st["idps"].size(), 2u);
    EXPECT_EQ(st["idps"][0]["roles"].size(), 1u);
    EXPECT_EQ(st["idps"][1]["jwks"], "{\"keys\":[]}");
    EXPECT_EQ(st["idps"][1]["roles"][0][1], "Viewers");
    s->api.DeleteOAuthIdp(std::string("idp02"));
    EXPECT_EQ(s->api.NumOAuthIdps(), 1);

    // A client-credentials login with the provider's token response, and its refresh.
    Session o;
    o.api.Open(std::string("127.0.0.1"), port);
    EXPECT_THROW(o.api.LoginOAuth(std::string("idp01"), std::string("{\"error\":\"denied\"}")),
                 zb::Error);
    EXPECT_THROW(o.api.LoginOAuth(std::string("nope"), std::string("{\"access_token\":\"t\"}")),
                 zb::Error);
    o.api.LoginOAuth(std::string("idp01"), std::string("{\"access_token\":\"t1\"}"));
    o.api.OAuthRefresh(std::string("{\"access_token\":\"t2\"}"));
    EXPECT_EQ(o.api.GetServerDescription(), "Simulated recorder CTL-1");

    // Feature ownership: taken, read back with the owned users from the recorder, released.
    sim->Must({{"cmd", "patch"},
               {"id", id},
               {"notify", false},
               {"state", {{"ownership", {{"users", {"user1", "user2"}}, {"indicators", {3}}}}}}});
    auto own = kestrane::zqapi::Record::Make<_ZQAPI_OwnershipInfo>(
        {{"ownerGuid", "2b9f0000-0000-4000-8000-00000000abcd"}, {"featureOwnership", 5}});
    s->api.UpdateOwnership(own, 0);
    kestrane::zqapi::Record read = s->api.GetOwnershipInfo(0);
    EXPECT_EQ(read.Get("ownerGuid").AsText(), "2b9f0000-0000-4000-8000-00000000abcd");
    EXPECT_EQ(read.Get("featureOwnership").AsInt(), 5);
    EXPECT_EQ(read.Get("users").AsArray().size(), 2u);
    s->api.UpdateOwnership(own, 1);
    EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", id}})["state"]["ownership"]["ownerGuid"], "");

    // Failover state as the system set it, and as a test sets it on the recorder.
    s->api.SetFailoverState(2, {});
    EXPECT_EQ(s->api.GetFailoverState(), 2);
    sim->Must({{"cmd", "patch"}, {"id", id}, {"state", {{"failover", {{"state", 5}}}}}});
    EXPECT_EQ(s->api.GetFailoverState(), 5);
}

// The system's entry is listed first however the entries came, a deleted role mapping moves the
// later ones down, and a recorder that has not reported its version yet refuses its
// identity-provider settings with NO_PERMS.
TEST_F(Control, IdentityProviderEntriesKeepTheSystemsFirstAndRefuseUntilLoaded) {
    s->api.DeleteOAuthIdp(std::string("idp01"));
    auto entry = [](const char* name) {
        return kestrane::zqapi::Record::Make<_ZQAPI_OAuthServiceInfo>(
            {{"name", name}, {"issuerUrl", "https://x.test"}, {"enabled", 1}});
    };
    auto corp = entry("corp");
    s->api.AddOAuthIdp(corp);
    auto ours = entry("idp01");
    s->api.AddOAuthIdp(ours);
    EXPECT_EQ(s->api.GetOAuthIdpName(0), "idp01");
    EXPECT_EQ(s->api.GetOAuthIdpName(1), "corp");

    for (const char* g : {"g0", "g1", "g2"}) {
        auto role = kestrane::zqapi::Record::Make<_ZQAPI_OAuthRole>(
            {{"idpGroup", g}, {"zqRole", "Live Only"}});
        s->api.AddOAuthRole(std::string("idp01"), role);
    }
    s->api.DeleteOAuthRole(std::string("idp01"), 1);
    EXPECT_EQ(s->api.NumOAuthRoles(std::string("idp01")), 2);
    EXPECT_EQ(s->api.GetOAuthRoleByIdx(std::string("idp01"), 1).Get("idpGroup").AsText(), "g2");

    sim->Must({{"cmd", "patch"}, {"id", id}, {"notify", false}, {"state", {{"version", ""}}}});
    EXPECT_EQ(CodeOf([&] { s->api.AddOAuthIdp(corp); }), -2);
    EXPECT_EQ(CodeOf([&] { s->api.DeleteOAuthIdp(std::string("corp")); }), -2);
    EXPECT_EQ(s->api.NumOAuthIdps(), -2);
    sim->Must({{"cmd", "patch"}, {"id", id}, {"notify", false}, {"state", {{"version", "9.4.1"}}}});
    EXPECT_EQ(s->api.NumOAuthIdps(), 2);
}

// A recorder with no failback under way reports "nothing"; a test that gives it recordings keeps
// the failover state the system set.
TEST_F(Control, FailoverPatchKeepsWhatItDoesNotName) {
    EXPECT_EQ(s->api.GetFailbackState(), 200);
    s->api.SetFailoverState(104, {});
    sim->Must({{"cmd", "patch"},
               {"id", id},
               {"notify", false},
               {"state", {{"failover", {{"recordings", 3}}}}}});
    const json f = sim->Must({{"cmd", "state"}, {"id", id}})["state"]["failover"];
    EXPECT_EQ(f["state"], 104);
    EXPECT_EQ(f["recordings"], 3);
    EXPECT_EQ(s->api.GetFailoverState(), 104);
    EXPECT_EQ(s->api.GetFailbackState(), 200);
}

// A protected recorder linked to a spare fetches from the spare's failback agent, which lets in
// only the caller that names its address, port and token while it runs.
TEST_F(Control, LinkedFailbackFetchesFromTheSparesAgent) {
    json spare = sim->Must(
        {{"cmd", "start"}, {"serial", "CTL-SPARE"}, {"adminPassword", kPassword}})["recorders"][0];
    const json spare_id = spare["id"];
    sim->Must({{"cmd", "patch"},
               {"id", spare_id},
               {"notify", false},
               {"state", {{"failover", {{"recordings", 12}, {"unreadable", 2}}}}}});
    Session agent;
    agent.api.Open(std::string("127.0.0.1"), spare["port"].get<uint16_t>());
    agent.api.SetNonBlocking(1);
    agent.api.Login(std::string("admin"), std::string(kPassword));
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Saw(3); }));
    EXPECT_THROW(sim->Must({{"cmd", "link"}, {"id", id}, {"spare", 999}}), std::exception);
    sim->Must({{"cmd", "link"}, {"id", id}, {"spare", spare_id}});

    const auto status = static_cast<int32_t>(zb::ZQAPI_ParamType::FailbackStatus);
    auto fetch = [&](const std::string& token, const std::string& host, uint16_t port) {
        const size_t before = s->Count(status);
        s->api.BeginFailback(token, host, port);
        EXPECT_TRUE(s->PumpUntil([&] { return s->Count(status) > before; }));
        s->PumpUntil([] { return false; }, 100);    // the rest of the callbacks of the answer
        agent.PumpUntil([] { return false; }, 60);  // heartbeats keep the agent's session
        return s->api.GetFailbackState();
    };
    // Nothing answers before the agent runs.
    EXPECT_EQ(fetch("TOKEN0000000000A", "127.0.0.1", 28774), 204);

    agent.api.StartFailbackAgent(1772359200, 1772362800, std::string("TOKEN0000000000A"), 28774);
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Count(status) == 1; }));
    EXPECT_EQ(agent.seen.back().Field("agentPort")->AsInt(), 28774);
    EXPECT_EQ(agent.seen.back().value, 202);
    EXPECT_EQ(agent.api.GetFailbackState(), 202);

    struct Case {
        const char* what;
        std::string token, host;
        uint16_t port;
        int32_t state;
    };
    const Case refused[] = {
        {"wrong token", "TOKEN0000000000B", "127.0.0.1", 28774, 204},
        {"wrong host", "TOKEN0000000000A", "10.0.0.9", 28774, 204},
        {"wrong port", "TOKEN0000000000A", "127.0.0.1", 28775, 204},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(fetch(c.token, c.host, c.port), c.state);
        EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", id}})["state"]["failover"]["transferred"], 0);
    }
    EXPECT_EQ(fetch("TOKEN0000000000A", "127.0.0.1", 28774), 205);
    EXPECT_EQ(s->seen.back().value, 205);
    EXPECT_EQ(s->seen.back().Field("failCount")->AsInt(), 2);
    EXPECT_EQ(s->seen.back().Field("progress")->AsInt(), 100);
    json done = sim->Must({{"cmd", "state"}, {"id", id}})["state"]["failover"];
    EXPECT_EQ(done["transferred"], 10);
    EXPECT_EQ(done["failedFiles"], 2);
    s->api.StopFailback();
    EXPECT_EQ(s->api.GetFailbackState(), 200);

    // The spare's reset reports how it ended.
    const auto reset = static_cast<int32_t>(zb::ZQAPI_ParamType::FailbackSpareResetStatus);
    agent.api.ResetSpare(1772359200, 1772362800);
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Count(reset) == 1; }));
    EXPECT_EQ(agent.seen.back().value, 205);
    sim->Must({{"cmd", "patch"},
               {"id", spare_id},
               {"notify", false},
               {"state", {{"failover", {{"resetFails", true}}}}}});
    agent.api.ResetSpare(1772359200, 1772362800);
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Count(reset) == 2; }));
    EXPECT_EQ(agent.seen.back().value, 204);
}

// A spare on an address of its own: the recorder answers there, and an unlinked recorder's
// failback reaches the agent that runs at the address and port it is given, as on a network.
TEST_F(Control, UnlinkedFailbackReachesTheAgentAtItsOwnAddress) {
    json spare = sim->Must({{"cmd", "start"},
                            {"serial", "CTL-SPARE-12"},
                            {"address", "127.0.0.12"},
                            {"adminPassword", kPassword}})["recorders"][0];
    EXPECT_EQ(spare["address"], "127.0.0.12");
    EXPECT_THROW(sim->Must({{"cmd", "start"}, {"serial", "CTL-BAD"}, {"address", "near"}}),
                 std::exception);
    sim->Must({{"cmd", "patch"},
               {"id", spare["id"]},
               {"notify", false},
               {"state", {{"failover", {{"recordings", 5}}}}}});
    Session agent;
    agent.api.Open(std::string("127.0.0.12"), spare["port"].get<uint16_t>());
    agent.api.SetNonBlocking(1);
    agent.api.Login(std::string("admin"), std::string(kPassword));
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Saw(3); }));
    agent.api.StartFailbackAgent(1772359200, 1772362800, std::string("TOKEN0000000000C"), 28776);
    const auto status = static_cast<int32_t>(zb::ZQAPI_ParamType::FailbackStatus);
    ASSERT_TRUE(agent.PumpUntil([&] { return agent.Count(status) == 1; }));

    auto fetch = [&](const std::string& host) {
        const size_t before = s->Count(status);
        s->api.BeginFailback(std::string("TOKEN0000000000C"), host, 28776);
        EXPECT_TRUE(s->PumpUntil([&] { return s->Count(status) > before; }));
        s->PumpUntil([] { return false; }, 100);
        agent.PumpUntil([] { return false; }, 60);
        return s->api.GetFailbackState();
    };
    EXPECT_EQ(fetch("127.0.0.1"), 204) << "no agent runs at the protected recorder's own address";
    EXPECT_EQ(fetch("127.0.0.12"), 205);
    EXPECT_EQ(sim->Must({{"cmd", "state"}, {"id", id}})["state"]["failover"]["transferred"], 5);
}

}  // namespace

namespace {

// A client that speaks garbage loses its own connection and nothing else.
TEST_F(Control, ProtocolErrorsEndOnlyThatConnection) {
    const std::vector<std::string> garbage = {std::string("\x7f\xff\xff\xff", 4),
                                              std::string("\x00\x00\x00\x05hello", 9),
                                              std::string("\x00\x00\x00\x02[]", 6)};
    for (const auto& g : garbage) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::send(fd, g.data(), g.size(), MSG_NOSIGNAL), static_cast<ssize_t>(g.size()));
        // Everything the recorder sends (its discover frame) until it closes the connection.
        char buf[4096];
        ssize_t n;
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 3000) == 1 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        }
        EXPECT_EQ(::recv(fd, buf, sizeof buf, MSG_DONTWAIT), 0);
        ::close(fd);
    }
    EXPECT_EQ(s->api.GetServerSerial(), "CTL-1");
    EXPECT_EQ(sim->Must({{"cmd", "list"}})["recorders"][0]["loggedIn"], 1);
}

}  // namespace
