// Three simulated recorders in a zqsim process, reached through the binding over the stand-in
// library's network backend: two the system dials, one that connects in by itself.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <cstdlib>
#include <set>

#include "session.hpp"
#include "sim_process.hpp"
#include "zqapi.hpp"

namespace zb = kestrane::zqapi_binding;
using kestrane::zqsim::testing::json;
using kestrane::zqsim::testing::Listener;
using kestrane::zqsim::testing::Session;
using kestrane::zqsim::testing::SimProcess;

namespace {

const char* kAdminPassword = "e2e-admin-secret";

class ThreeRecorders : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ::setenv("KN_ZQSIM", "1", 1);
        zb::InitApi(KN_STANDIN_DIR);
    }
    void SetUp() override {
        sim = std::make_unique<SimProcess>(KN_ZQSIM_PROGRAM,
                                           std::vector<std::string>{"--heartbeat", "0.2"});
        json a = sim->Must({{"cmd", "start"},
                            {"recorders",
                             {{{"serial", "E2E-A"},
                               {"cameras", 4},
                               {"users", 2},
                               {"adminPassword", kAdminPassword}},
                              {{"serial", "E2E-B"},
                               {"cameras", 8},
                               {"users", 3},
                               {"adminPassword", kAdminPassword}},
                              {{"serial", "E2E-IN"},
                               {"mode", "dial"},
                               {"dial", "127.0.0.1:" + std::to_string(listener.Port())},
                               {"cameras", 2},
                               {"users", 1},
                               {"adminPassword", kAdminPassword}}}}});
        recorders = a["recorders"];
    }
    // Dials recorder `i` and logs in as admin.
    std::unique_ptr<Session> Dial(int i) {
        auto s = std::make_unique<Session>();
        s->api.Open(std::string("127.0.0.1"), recorders[i]["port"].get<uint16_t>());
        s->api.SetNonBlocking(1);
        s->api.Login(std::string("admin"), std::string(kAdminPassword));
        return s;
    }

    Listener listener;
    std::unique_ptr<SimProcess> sim;
    json recorders;
};

TEST_F(ThreeRecorders, DialledAndInboundRecordersAnswerThroughTheBinding) {
    std::vector<std::unique_ptr<Session>> sessions;
    sessions.push_back(Dial(0));
    sessions.push_back(Dial(1));

    // The third recorder connects in; the system hands the accepted socket to the library.
    int fd = listener.Accept(5000);
    ASSERT_GE(fd, 0);
    auto in = std::make_unique<Session>();
    in->api.SetSocket(fd);
    in->api.SetNonBlocking(1);
    ASSERT_TRUE(in->PumpUntil([&] { return in->Saw(1); }));
    EXPECT_EQ(in->api.GetServerSerial(), "E2E-IN");  // identified by serial before logging in
    in->api.Login(std::string("admin"), std::string(kAdminPassword));
    sessions.push_back(std::move(in));

    const std::vector<std::string> serials = {"E2E-A", "E2E-B", "E2E-IN"};
    const std::vector<size_t> cameras = {5, 10, 2};  // every fourth camera has a second stream
    for (size_t i = 0; i < sessions.size(); ++i) {
        Session& s = *sessions[i];
        SCOPED_TRACE(serials[i]);
        ASSERT_TRUE(s.PumpUntil(
            [&] { return s.Saw(1) && s.Saw(2) && s.Saw(3); }));  // discover, login, configuration
        // One login callback answers the login, ahead of the configuration: a success.
        EXPECT_EQ(s.Values(2), std::vector<int64_t>{0});
        EXPECT_EQ(s.api.GetServerSerial(), serials[i]);
        ASSERT_EQ(s.api.NumCameras(), cameras[i]);
        std::set<std::string> names;
        for (size_t c = 0; c < s.api.NumCameras(); ++c) {
            uint32_t id = s.api.GetCameraId(c);
            EXPECT_NE(id, 0u);
            EXPECT_EQ(s.api.IsCameraEnabled(id), 1);
            names.insert(s.api.GetCameraName(id));
        }
        EXPECT_TRUE(names.count("Camera 1"));
        EXPECT_EQ(names.size(), cameras[i]);

        uint32_t users = s.api.GetNumUsers();
        ASSERT_GE(users, 2u);
        EXPECT_EQ(s.api.GetUserInfo(0).Get("username").AsText(), "admin");
        {
            kestrane::zqapi::Record u1 = s.api.GetUserInfo(1);
            EXPECT_EQ(u1.Get("username").AsText(), "user1");
            EXPECT_EQ(u1.Get("basicGroup").AsRecord().Get("name").AsText(), "Operators");
        }
        ASSERT_EQ(s.api.GetNumUserGroups(), 3u);
        kestrane::zqapi::Record g = s.api.GetUserGroup2(1);
        EXPECT_EQ(g.Get("basicGroup").AsRecord().Get("name").AsText(), "Viewers");
        EXPECT_EQ(g.Get("guid").AsText(), "6f1d3a4e-0000-4000-8000-000000000002");
    }

    // An outbound connection is read by its own id.
    sim->Must({{"cmd", "patch"},
               {"id", recorders[0]["id"]},
               {"notify", false},
               {"state",
                {{"autoConnections",
                  {{{"id", 7}, {"address", "10.9.9.9"}, {"port", 443}},
                   {{"id", 8}, {"address", "10.9.9.8"}, {"port", 80}}}}}}});
    EXPECT_EQ(sessions[0]->api.GetAutoConnectionInfo(7).Get("address").AsText(), "10.9.9.9");
    EXPECT_EQ(sessions[0]->api.GetAutoConnectionInfo(8).Get("port").AsInt(), 80);

    // A user written through the binding shows in the simulator's state and can log in.
    Session& a = *sessions[0];
    auto user = kestrane::zqapi::Record::Make<_ZQAPI_UserInfo>(
        {{"username", "carol"}, {"password", "carol-pw-1"}, {"role", 2}});
    a.api.UpdateUser2(user, nullptr);
    json st = sim->Must({{"cmd", "state"}, {"id", recorders[0]["id"]}})["state"];
    bool found = false;
    for (const auto& u : st["users"]) {
        if (u["username"] != "carol") continue;
        found = true;
        EXPECT_EQ(u["role"], 2);
        EXPECT_TRUE(u["hasPassword"].get<bool>());
        EXPECT_FALSE(u.contains("password"));  // the control socket never shows passwords
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(a.api.GetUserInfo(a.api.GetNumUsers() - 1).Get("username").AsText(), "carol");
    Session carol;
    carol.api.Open(std::string("127.0.0.1"), recorders[0]["port"].get<uint16_t>());
    carol.api.Login(std::string("carol"), std::string("carol-pw-1"));
    Session wrong;
    wrong.api.Open(std::string("127.0.0.1"), recorders[0]["port"].get<uint16_t>());
    wrong.api.SetNonBlocking(1);
    wrong.api.Login(std::string("carol"), std::string("not-it"));  // refused by a callback
    ASSERT_TRUE(wrong.PumpUntil([&] { return wrong.Saw(2); }));
    // The first and only login callback carries the refusal.
    EXPECT_EQ(wrong.Values(2), std::vector<int64_t>{ZQAPI_LOGIN_ERROR_INVALID_USER_OR_PASSWORD});
    // A refused session learns the recorder's name, which it tells before any login, and
    // nothing that needs one.
    EXPECT_EQ(wrong.api.GetServerDescription(), a.api.GetServerDescription());
    EXPECT_THROW(wrong.api.GetServerPackageType(), zb::Error);
    EXPECT_EQ(carol.api.GetServerPackageType(), a.api.GetServerPackageType());

    // A snapshot is a JPEG of the asked size.
    std::vector<uint8_t> jpeg = a.api.GetJpegSizedEx(1, 320, 240, 80);
    ASSERT_GT(jpeg.size(), 100u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    cv::Mat img = cv::imdecode(jpeg, cv::IMREAD_COLOR);
    ASSERT_FALSE(img.empty());
    EXPECT_EQ(img.cols, 320);
    EXPECT_EQ(img.rows, 240);

    // Dropping the connections shows as a failed Recv on every session of that recorder.
    sim->Must({{"cmd", "fault"}, {"id", recorders[1]["id"]}, {"drop", true}});
    EXPECT_THROW(sessions[1]->PumpUntil([] { return false; }, 3000), zb::Error);
    sim->Must({{"cmd", "fault"}, {"id", recorders[2]["id"]}, {"drop", true}});
    EXPECT_THROW(sessions[2]->PumpUntil([] { return false; }, 3000), zb::Error);
    // The other recorder is untouched, and keeps its heartbeat over several intervals.
    EXPECT_TRUE(sessions[0]->PumpUntil([] { return false; }, 1000) == false);
    EXPECT_EQ(sessions[0]->api.GetServerSerial(), "E2E-A");
    // The recorder that connects in dials again after the drop.
    int again = listener.Accept(5000);
    EXPECT_GE(again, 0);
    if (again >= 0) ::close(again);
}

}  // namespace
