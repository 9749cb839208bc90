// The camera kinds in the site index beside the server kinds: found by word beginnings, their
// group through the camera's recorder, and a recorder moved out of sight after indexing.
#include "camera/search_indexes.hpp"
#include "camera/static_data.hpp"
#include "camera/tests/camera_fixture.hpp"
#include "search/maintenance.hpp"
#include "search_fixture.hpp"

namespace kestrane::search::testing {
namespace {

using Found = std::set<std::pair<std::string, std::int64_t>>;

class CameraKindsTest : public camera::testing::CameraDbTest {
  protected:
    void SetUp() override {
        CameraDbTest::SetUp();
        if (IsSkipped()) return;
        server::register_search_indexes();
        camera::register_search_indexes();
        folder_ = temp_folder("kn-search-camera");
        index_ = std::make_unique<XapianIndex>(folder_, text_engine());
    }
    void TearDown() override {
        index_.reset();
        std::error_code ec;
        if (!folder_.empty()) fs::remove_all(folder_, ec);
        CameraDbTest::TearDown();
    }
    Found found(const std::string& text, std::vector<std::int64_t> groups,
                const Restriction& restriction = {}) {
        Found out;
        for (const auto& h : index_->query({}, text, groups, 0, 100, restriction).hits)
            out.insert({h.kind, h.pk});
        return out;
    }
    fs::path folder_;
    std::unique_ptr<XapianIndex> index_;
};

TEST_P(CameraKindsTest, CamerasAndTheirEventsByPrefixAndRecorderGroup) {
    auto depot = group("depot");
    auto hidden = group("hidden");
    auto rec = server("quayside", depot.id);
    auto cam = camera(rec, 1, "Crane mast");
    camera::CameraEvent e;
    e.server_id = rec.id;
    e.camera_id = cam.id;
    e.cameraEventType_id = camera::EVENT_VIDEO_LOSS;
    e.startTime = fdb::now();
    e.details = "cable cut";
    e.save();
    ASSERT_TRUE(update_search_indexes(*index_, [](const std::function<void()>& op) { op(); }));

    EXPECT_EQ(found("cran", {depot.id}),
              (Found{{"camera.Camera", cam.id}, {"camera.CameraEvent", e.id}}));
    EXPECT_EQ(found("cable", {depot.id}), (Found{{"camera.CameraEvent", e.id}}));
    EXPECT_TRUE(found("cran", {organization::ROOT_GROUP_ID}).empty());

    // The recorder moves to a group the searcher cannot see: the documents keep the old group
    // until the next update, and the records' own check drops them.
    rec.group_id = hidden.id;
    rec.save();
    Restriction visible = [&](const IndexDefinition& def, fdb::QueryCore& rows) {
        rows.add(fdb::Q(def.group_path + "__in", std::vector<fdb::Value>{fdb::Value(depot.id)}));
    };
    EXPECT_EQ(found("cran", {depot.id}).size(), 2u);
    EXPECT_TRUE(found("cran", {depot.id}, visible).empty());

    // A removed camera leaves the searches at once and the index with a removal pass
    cam.removalDate = fdb::now();
    cam.save();
    // (its events stay: the camera events of live recorders are all kept).
    EXPECT_EQ(found("crane mast", {depot.id}), (Found{{"camera.CameraEvent", e.id}}));
    const auto before = index_->document_count();
    ASSERT_TRUE(update_search_indexes(
        *index_, [](const std::function<void()>& op) { op(); }, true, fdb::now()));
    EXPECT_LT(index_->document_count(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, CameraKindsTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::search::testing
