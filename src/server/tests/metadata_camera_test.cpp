// Camera metadata lookups over the real camera records and their visibility rule.
#include <gmock/gmock.h>

#include "camera_fixture.hpp"
#include "server/metadata.hpp"

namespace kestrane::camera::testing {
namespace {

using nlohmann::json;
using server::MetadataUtils;

// Checks the list and detail lookups of MetadataUtils on each engine, using stored metadata
// records and hand-built requests. A lookup returns a pair: when second is false, first holds the
// metadata, otherwise it holds a JSON error with status and data.
class CameraMetadataTest : public CameraDbTest {
  protected:
    // The record belongs to no camera until the caller puts the returned id in metadata_id and
    // saves that camera.
    std::int64_t record(const std::string& description) {
        options::Metadata m;
        m.description = description;
        fdb::save(m);
        return m.id;
    }
    // The user's fields are copied at the time of the call, so is_superuser must be set before it.
    // A later change to the user doesn't reach the request.
    http::Request as(const organization::EnterpriseUser& u) {
        http::Request r;
        r.user = http::AuthUser{std::to_string(u.id), u.username, u.is_superuser};
        return r;
    }
};

TEST_P(CameraMetadataTest, ListsSkipCamerasWithoutARecordAndDetailNamesTheCamera) {
    auto s = server("R1");
    // B is left without a record on purpose: the list must pass over it, while the detail lookup
    // must report it by name.
    auto a = camera(s, 1, "A"), b = camera(s, 2, "B"), c = camera(s, 3, "C");
    a.metadata_id = record("a");
    a.save();
    c.metadata_id = record("c");
    c.save();
    auto admin = user("admin");
    admin.is_superuser = true;
    fdb::save(admin);
    auto r = as(admin);

    auto list = MetadataUtils(r, nullptr, s.slug, std::nullopt).get_cameras_metadatas_list();
    ASSERT_FALSE(list.second);
    auto& rows = std::get<std::vector<options::Metadata>>(list.first);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].description, "a");
    EXPECT_EQ(rows[1].description, "c");

    auto one = MetadataUtils(r, nullptr, s.slug, c.slug).get_camera_metadata_detail();
    ASSERT_FALSE(one.second);
    EXPECT_EQ(std::get<options::Metadata>(one.first).description, "c");
    auto bare = MetadataUtils(r, nullptr, s.slug, b.slug).get_camera_metadata_detail();
    ASSERT_TRUE(bare.second);
    EXPECT_EQ(std::get<json>(bare.first)["data"],
              "Failed to get Metadata for 'B'(slug: " + b.slug + "); error given: not found.");

    // Without a filter this unlinks every camera. The metadata rows themselves remain, yet the
    // list must answer with an error and not with an empty vector.
    fdb::objects<Camera>().update({{"metadata", Value()}});
    auto none = MetadataUtils(r, nullptr, s.slug, std::nullopt).get_cameras_metadatas_list();
    ASSERT_TRUE(none.second);
    EXPECT_EQ(std::get<json>(none.first)["status"], 500);
    EXPECT_EQ(std::get<json>(none.first)["data"], "Failed to get all Camera Metadata objects.");
}

TEST_P(CameraMetadataTest, UnknownServersAndCamerasAnswerTheirTexts) {
    auto s = server("R1");
    // A server that exists but has no cameras must get a different answer from an unknown slug.
    auto empty = server("Empty");
    auto admin = user("admin");
    admin.is_superuser = true;
    fdb::save(admin);
    auto r = as(admin);
    auto missing = MetadataUtils(r, nullptr, "nope", std::nullopt).get_cameras_metadatas_list();
    EXPECT_EQ(std::get<json>(missing.first)["data"],
              "Failed to get Cameras for Server(slug: nope); error given: not found");
    auto no_cameras =
        MetadataUtils(r, nullptr, empty.slug, std::nullopt).get_cameras_metadatas_list();
    // No cameras at all gives 404, whereas cameras that all lack a record give 500 in the test
    // above.
    EXPECT_EQ(std::get<json>(no_cameras.first)["status"], 404);
    EXPECT_EQ(std::get<json>(no_cameras.first)["data"],
              "No Cameras returned for 'Empty'(slug: " + empty.slug + ")");
    // The server is found here and only the camera is not, so the text carries the server's slug
    // and not the requested camera's.
    auto no_camera = MetadataUtils(r, nullptr, s.slug, "nope").get_camera_metadata_detail();
    EXPECT_EQ(std::get<json>(no_camera.first)["data"],
              "Failed to get Camera for Server(slug: " + s.slug + "); error given: not found");
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraMetadataTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
