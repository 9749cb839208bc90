#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "camera/live_image.hpp"

namespace kc = kestrane::camera;
using nlohmann::json;

namespace {

// A view whose streaming service, privilege source and clock the test plays.
struct Fixture {
    std::optional<std::string> registered = "tcp://127.0.0.1:10001";
    std::vector<std::string> lookups;
    std::vector<std::pair<std::string, json>> sent;
    json answer = {{"data", "AAAA"}};
    bool live = true;
    int privilege_reads = 0;
    long long seconds = 0;

    kc::CameraStreamView make() {
        return kc::CameraStreamView(
            {.lookup_address =
                 [this] {
                     lookups.push_back(registered.value_or("none"));
                     return registered;
                 },
             .send =
                 [this](const std::string& address, const json& request, int wait_ms) {
                     EXPECT_EQ(wait_ms, 2000);
                     sent.emplace_back(address, request);
                     return answer;
                 },
             .is_live_user =
                 [this](const kestrane::organization::EnterpriseUser&) {
                     ++privilege_reads;
                     return live;
                 },
             .clock =
                 [this] {
                     return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds));
                 }});
    }
};

kestrane::organization::EnterpriseUser user(long long id) {
    kestrane::organization::EnterpriseUser u;
    u.id = id;
    return u;
}

json body(const kestrane::framework::http::Response& r) {
    return json::parse(r.body);
}

}  // namespace

TEST(CameraStreamView, TheLivePrivilegeIsBelievedForTenSecondsPerUser) {
    Fixture f;
    auto view = f.make();
    auto r = view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), f.answer);
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].second, (json{{"type", "subscribe_live_queue"},
                                      {"camera_id", 50},
                                      {"server_id", 5},
                                      {"server_camera_id", 2},
                                      {"width", 640},
                                      {"height", 480},
                                      {"timeout", 10}}));
    f.live = false;
    f.seconds = 9;
    EXPECT_EQ(view.get_camera_image(5, 50, 2, 640, 480, 10, user(1)).status, 200);
    EXPECT_EQ(f.privilege_reads, 1);
    // Another user is read on his own.
    EXPECT_EQ(view.get_camera_image(5, 50, 2, 640, 480, 10, user(2)).status, 403);
    f.seconds = 10;
    r = view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(body(r), (json{{"error", 1}, {"message", "user does not have live privilege"}}));
    EXPECT_EQ(f.sent.size(), 2u) << "a refused user reached the streaming service";
}

TEST(CameraStreamView, TheAddressIsLookedUpOnceAndAgainAfterAnEmptyAnswer) {
    Fixture f;
    f.registered.reset();
    auto view = f.make();
    auto r = view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), (json{{"error", 1}, {"message", "Importer address not found"}}));
    EXPECT_TRUE(f.sent.empty());

    f.registered = "tcp://127.0.0.1:10001";
    view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    EXPECT_EQ(f.lookups.size(), 2u) << "looked up again while the address is known";

    // The service went away: an empty answer passes on unchanged, and the next request goes to
    // the address registered now.
    f.answer = json::object();
    f.registered = "tcp://127.0.0.1:10002";
    r = view.get_camera_image(5, 50, 2, 640, 480, 10, user(1));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), json::object());
    f.answer = {{"data", "BBBB"}};
    EXPECT_EQ(body(view.get_camera_image(5, 50, 2, 640, 480, 10, user(1))), f.answer);
    EXPECT_EQ(f.sent.back().first, "tcp://127.0.0.1:10002");
}
