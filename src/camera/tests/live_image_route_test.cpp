// The live image route: its parameters and the camera scope it is served over.
#include <gmock/gmock.h>

#include "camera/live_image.hpp"
#include "camera/tests/camera_fixture.hpp"

namespace kestrane::camera::testing {
namespace {

class LiveImageRoute : public CameraDbTest {
  protected:
    http::Response get(const organization::EnterpriseUser& u, const std::string& query) {
        http::Request r;
        r.method = "GET";
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser};
        r.GET = http::parse_urlencoded(query);
        return camera_images(r);
    }
};

TEST_P(LiveImageRoute, OnlyDigitsAndACameraTheUserSeesOnThatRecorderReachTheView) {
    auto root = user("root", organization::ROOT_GROUP_ID);
    root.is_superuser = true;
    fdb::save(root);
    auto plain = user("plain", group("Branch").id);
    auto a = server("a");
    auto b = server("b");
    auto cam = camera(a, 1);
    const std::string ids = "camera_id=" + std::to_string(cam.id) +
                            "&server_id=" + std::to_string(a.id) + "&server_camera_id=1";
    const nlohmann::json refusal{
        {"details", "required input parameters are invalid or not provided"}};
    struct Case {
        const char* why;
        const organization::EnterpriseUser* as;
        std::string query;
    };
    const Case refused[] = {
        {"no camera id", &root, "server_id=" + std::to_string(a.id) + "&server_camera_id=1"},
        {"a unit after the width", &root, ids + "&width=400px"},
        {"a negative height", &root, ids + "&height=-3"},
        {"an empty timeout", &root, ids + "&timeout="},
        {"the camera on another recorder", &root,
         "camera_id=" + std::to_string(cam.id) + "&server_id=" + std::to_string(b.id) +
             "&server_camera_id=1"},
        {"a camera the user does not see", &plain, ids},
    };
    for (const Case& c : refused) {
        auto r = get(*c.as, c.query);
        EXPECT_EQ(r.status, 400) << c.why;
        EXPECT_EQ(nlohmann::json::parse(r.body), refusal) << c.why;
    }
    // A camera the user sees reaches the view, which reads his live privilege (he has none).
    auto r = get(root, ids + "&width=640&height=480&timeout=3");
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["message"], "user does not have live privilege");
}

INSTANTIATE_TEST_SUITE_P(Engines, LiveImageRoute, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
