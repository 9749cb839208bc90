// The inspection data on real engines: the status fill, the preference rows, the reporter's name
// and the stored reference and snapshot pictures, directly and through the blocking-call worker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "camera_fixture.hpp"
#include "image/models.hpp"
#include "inspection/blocking_worker.hpp"
#include "inspection/images.hpp"
#include "inspection/models.hpp"

namespace kestrane::inspection {
namespace {

namespace fdb = kestrane::framework::db;
using fdb::Value;

class InspectionData : public camera::testing::CameraDbTest {
  protected:
    std::vector<camera::CameraImage> images(std::int64_t camera_id, std::int64_t kind) {
        return fdb::objects<camera::CameraImage>()
            .filter("camera", Value(camera_id))
            .filter("dataType", Value(kind))
            .order_by({"id"})
            .all();
    }
};

TEST_P(InspectionData, TheFillLeavesFiveRowsAndRepairsAChangedOne) {
    auto renamed = fdb::objects<InspectionStatus>().get("id", Value(INSPECTION_NEEDS_REVIEW));
    renamed.name = "Look at me";
    renamed.isWarning = 0;
    fdb::save(renamed);
    run_initial_data(nullptr);
    run_initial_data(nullptr);

    std::vector<std::string> rows;
    for (const auto& s : fdb::objects<InspectionStatus>().order_by({"id"}).all())
        rows.push_back(std::to_string(s.id) + " " + s.name + " " + std::to_string(s.isError) +
                       std::to_string(s.isWarning) + std::to_string(s.isDetached));
    EXPECT_THAT(rows, ::testing::ElementsAre("1 Good 000", "2 Bad 100", "3 Fixed 000",
                                             "4 Not Inspected 000", "5 Needs Review 010"));
}

TEST_P(InspectionData, APreferenceRowDefaultsToTheConfiguredSensitivityOnePerCamera) {
    auto cam = camera(server("rec"), 1);
    CameraInspectionPreferences p;
    p.camera_id = cam.id;
    fdb::save(p);
    auto stored = fdb::objects<CameraInspectionPreferences>().get("camera", Value(cam.id));
    EXPECT_EQ(stored.sensitivity, "from_config");
    EXPECT_FALSE(stored.exclude);

    CameraInspectionPreferences again;
    again.camera_id = cam.id;
    again.exclude = true;
    EXPECT_ANY_THROW(fdb::save(again));
    EXPECT_EQ(fdb::objects<CameraInspectionPreferences>().count(), 1);
}

TEST_P(InspectionData, TheReporterOfARecordWithoutAUserIsTheCameraInspection) {
    auto cam = camera(server("rec"), 1);
    auto ann = user("ann");
    ann.first_name = "Ann";
    ann.last_name = "Lee";
    fdb::save(ann);
    camera::CameraInspection automatic;
    automatic.camera_id = cam.id;
    automatic.status_id = INSPECTION_GOOD;
    fdb::save(automatic);
    camera::CameraInspection by_hand = automatic;
    by_hand.id = 0;
    by_hand.user_id = ann.id;
    fdb::save(by_hand);

    EXPECT_EQ(get_inspection_user_name(std::nullopt), "Camera Inspection");
    EXPECT_EQ(get_inspection_user_name(automatic), "Camera Inspection");
    EXPECT_EQ(get_inspection_user_name(by_hand), "Ann Lee");
}

TEST_P(InspectionData, ASecondSnapshotReplacesTheThumbnailAndReferencesAccumulate) {
    auto cam = camera(server("rec"), 1);
    auto other = camera(server("rec2"), 1);
    BlockingCallWorker worker;
    const fdb::Blob first{1, 2, 3}, second{4, 5};

    const auto a = asave_snapshot(worker, cam.id, first).get();
    const auto b = asave_snapshot(worker, cam.id, second).get();
    save_snapshot(other.id, first);
    const auto thumbs = images(cam.id, image::IMAGE_TYPE_THUMBNAIL);
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0].imageData, second);
    EXPECT_EQ(thumbs[0].id, a.id);
    EXPECT_NE(a.imagePath, b.imagePath);
    EXPECT_THAT(thumbs[0].imagePath, ::testing::MatchesRegex("[0-9a-f-]{36}\\.jpg"));
    EXPECT_EQ(images(other.id, image::IMAGE_TYPE_THUMBNAIL).at(0).imageData, first);

    acreate_ref_image(worker, cam.id, first).get();
    create_ref_image(cam.id, second);
    const auto refs = images(cam.id, image::IMAGE_TYPE_REFERENCE);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(refs[0].imageData, first);
    EXPECT_EQ(refs[1].imageData, second);
    EXPECT_TRUE(images(other.id, image::IMAGE_TYPE_REFERENCE).empty());
}

INSTANTIATE_TEST_SUITE_P(Engines, InspectionData, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

TEST(BlockingCallWorker, RunsCallsInOrderOnOneThreadOfItsOwn) {
    BlockingCallWorker worker;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::vector<std::future<void>> done;
    for (int i = 0; i < 20; ++i)
        done.push_back(worker.call([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
        }));
    for (auto& f : done) f.get();
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    auto failing = worker.call([]() -> int { throw std::runtime_error("no"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
    EXPECT_EQ(worker.call([] { return 7; }).get(), 7);
}

}  // namespace
}  // namespace kestrane::inspection
