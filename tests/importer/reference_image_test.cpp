// Reference images through the camera endpoint against `importer --id 1` and simulated
// recorders on PostgreSQL: the stored picture is the recorder's snapshot, a silent recorder
// leaves nothing stored, and many requests at once over a fleet's cameras store one picture per
// snapshot the recorders delivered.
#include <gmock/gmock.h>

#include <atomic>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <thread>

#include "camera/app.hpp"
#include "camera/image_api.hpp"
#include "framework/scope/scope.hpp"
#include "importer_site.hpp"
#include "organization/app.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
constexpr std::int64_t kConnected = 3;
// Value of dataType that references() filters on, so camera images of other kinds are not counted
// as reference pictures.
constexpr std::int64_t kReference = 2;

// Wraps the bytes as a one-row matrix without copying them; the const_cast is there because
// cv::Mat takes a mutable pointer, while imdecode only reads. Bytes that are no picture give an
// empty matrix rather than an exception, so callers check empty() or the size. IMREAD_COLOR makes
// each result three-channel, which absdiff needs to compare two of them.
cv::Mat decoded(const std::string& bytes) {
    return cv::imdecode(
        cv::Mat(1, static_cast<int>(bytes.size()), CV_8U, const_cast<char*>(bytes.data())),
        cv::IMREAD_COLOR);
}

// Calls the endpoint's handler directly, without an HTTP server, while the importer and the
// simulated recorders run as they do for the other importer tests.
class ReferenceImageTest : public ImporterSiteTest {
  protected:
    void SetUp() override {
        ImporterSiteTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        framework::scope::reset_for_tests();
        organization::declare_scopes();
        camera::declare_scopes();
        camera::register_camera_image_api(api_);
        // Finds the handler by its route name. Without such a route reference_ stays empty, and
        // the assertion below ends the set-up before take() could call it.
        for (const auto& e : api_.entries())
            if (e.route_name == "camera-reference-image") reference_ = e.view->methods.at("POST");
        ASSERT_TRUE(reference_);
        user_.username = "admin";
        user_.group_id = organization::ROOT_GROUP_ID;
        user_.is_superuser = true;
        // Saved before any request, because take() puts this row's id into the request's user.
        fdb::save(user_);
    }
    void TearDown() override {
        framework::scope::reset_for_tests();
        ImporterSiteTest::TearDown();
    }

    // Recorders, each with `cameras` camera rows, connected to the importer.
    std::vector<server::Server> fleet(const json& sims, int cameras) {
        std::vector<server::Server> out;
        for (const auto& sim : sims) out.push_back(add_recorder(sim, cameras));
        start_importer();
        const bool up = wait_until(
            [&] {
                for (const auto& r : out)
                    if (stored_status(r.id) != kConnected) return false;
                return true;
            },
            60s);
        // The ASSERT macros need a function returning void, so failures here are only recorded;
        // each test checks HasFailure() after calling fleet().
        EXPECT_TRUE(up);
        EXPECT_TRUE(wait_until(
            [&] {
                // The stored status alone does not show that the importer answers calls. An
                // unknown action draws a reply without asking for a picture, and any non-empty
                // reply will do. It goes to out[0], so sims must hold at least one recorder.
                auto reply = server::call_importer(out[0], "no_such_action", json::object());
                return reply && !reply->empty();
            },
            30s));
        return out;
    }
    // The fixed order makes cams[0] and cams[1] the same cameras in each query.
    std::vector<camera::Camera> cameras_of(const server::Server& s) {
        return fdb::objects<camera::Camera>()
            .filter("server", fdb::Value(s.id))
            .order_by({"serverDeviceGuid"})
            .all();
    }
    // The endpoint's answer to POST cameras/<slug>/reference/image/ by the administrator.
    framework::http::Response take(const camera::Camera& c) {
        // Each call builds its own request and only reads the fixture's members, which lets the
        // threads of the fleet test share this method.
        framework::http::Request r;
        r.method = "POST";
        r.params["camera_slug"] = c.slug;
        r.user = framework::http::AuthUser{std::to_string(user_.id), user_.username, true};
        return reference_(r);
    }
    std::vector<camera::CameraImage> references(const camera::Camera& c) {
        return fdb::objects<camera::CameraImage>()
            .filter("camera", fdb::Value(c.id))
            .filter("dataType", fdb::Value(kReference))
            .all();
    }
    // The simulator's running count of frame operations for one recorder, 0 if it is not listed.
    // It also includes earlier requests, so callers compare two readings.
    std::int64_t frames_served(const json& sim) {
        const json list = sim_->Must({{"cmd", "list"}});
        for (const auto& r : list["recorders"])
            if (r["id"] == sim["id"]) return r["received"].value("frame", std::int64_t{0});
        return 0;
    }

    framework::rest::ApiRouter api_{"api/"};
    framework::http::Handler reference_;
    organization::EnterpriseUser user_;
};

TEST_F(ReferenceImageTest, TheStoredReferenceIsTheRecordersSnapshotAndASilentRecorderStoresNone) {
    auto sims = start_recorders(1, 2);
    auto recs = fleet(sims, 2);
    ASSERT_FALSE(HasFailure());
    const auto cams = cameras_of(recs[0]);
    ASSERT_EQ(cams.size(), 2u);

    auto r = take(cams[1]);
    ASSERT_EQ(r.status, 201) << r.body;
    auto rows = references(cams[1]);
    ASSERT_EQ(rows.size(), 1u);
    // The picture must be filed under the camera asked for, not under its neighbour on the same
    // recorder.
    EXPECT_TRUE(references(cams[0]).empty());
    const cv::Mat stored =
        decoded(std::string(rows[0].imageData->begin(), rows[0].imageData->end()));
    // The same camera's picture as the importer gives it directly: same size, same scene.
    const std::string direct = utils::base64_decode(server::make_image_request(
        recs[0].id, cams[1].id, cams[1].serverDeviceGuid, recs[0].importer_id, true, 10));
    const cv::Mat expected = decoded(direct);
    // Two undecodable pictures would both have size zero and pass the size comparison, so one is
    // checked for content first.
    ASSERT_FALSE(expected.empty());
    ASSERT_EQ(stored.size(), expected.size());
    cv::Mat difference;
    cv::absdiff(stored, expected, difference);
    // The two pictures come from separate requests, so they may differ slightly. The mean covers
    // channel 0, blue, on a scale of 0 to 255: a difference of 5 everywhere gives 5 and passes,
    // while 40 over half the pixels gives 20 and fails.
    EXPECT_LT(cv::mean(difference)[0], 12.0) << "another scene than the recorder's";
    // The other camera shows another scene.
    const cv::Mat other = decoded(utils::base64_decode(server::make_image_request(
        recs[0].id, cams[0].id, cams[0].serverDeviceGuid, recs[0].importer_id, true, 10)));
    ASSERT_EQ(other.size(), expected.size());
    cv::absdiff(other, expected, difference);
    // The same limit from the other side: it shows that the comparison above would notice a
    // picture from the wrong camera.
    EXPECT_GT(cv::mean(difference)[0], 12.0) << "the cameras' scenes do not differ enough";

    // A recorder that answers too late: no snapshot within the wait, nothing stored or changed.
    // The endpoint waits a second instead of its default ten; the recorder is later still.
    program_setting(camera::REFERENCE_IMAGE_WAIT_SETTING, "1");
    sim_->Must({{"cmd", "fault"}, {"id", sims[0]["id"]}, {"delayMs", 15000}});
    // cams[1] already has a picture and cams[0] has none, so the two late requests cover both
    // keeping an old row and not creating a new one.
    const auto before = references(cams[1]).at(0).imagePath;
    r = take(cams[1]);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_EQ(r.body, "");
    r = take(cams[0]);
    EXPECT_EQ(r.status, 204) << r.body;
    EXPECT_TRUE(references(cams[0]).empty());
    EXPECT_EQ(references(cams[1]).at(0).imagePath, before);
}

TEST_F(ReferenceImageTest, RequestsAtOnceOverAFleetStoreOnePicturePerDeliveredSnapshot) {
    // Fifty requests over ten cameras make five for each camera, so rows are replaced as well as
    // created while other requests run.
    constexpr int kCameras = 10, kRequests = 50, kThreads = 10;
    auto sims = start_recorders(1, kCameras);
    auto recs = fleet(sims, kCameras);
    ASSERT_FALSE(HasFailure());
    const auto cams = cameras_of(recs[0]);
    ASSERT_EQ(cams.size(), static_cast<std::size_t>(kCameras));
    const std::int64_t frames_before = frames_served(sims[0]);

    std::atomic<int> next{0}, stored{0}, none{0}, other{0};
    // Guards only the failures vector; the counters are atomic.
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // next++ hands each index to exactly one thread. Indexes 0 to 49 become requests, and
            // each of the ten threads then draws one more, from 50 to 59, and stops.
            for (int i = next++; i < kRequests; i = next++) {
                auto r = take(cams[static_cast<std::size_t>(i % kCameras)]);
                if (r.status == 201) {
                    ++stored;
                } else if (r.status == 204) {
                    ++none;
                } else {
                    ++other;
                    std::lock_guard<std::mutex> lock(failures_mutex);
                    failures.push_back(std::to_string(r.status) + " " + r.body);
                }
            }
        });
    // Joined before the checks, so that failures can be read without the lock and the counts are
    // final.
    for (auto& t : threads) t.join();

    EXPECT_EQ(other.load(), 0) << ::testing::PrintToString(failures);
    EXPECT_EQ(none.load(), 0);
    EXPECT_EQ(stored.load(), kRequests);
    // Every stored picture was a snapshot the recorder sent for that request.
    EXPECT_GE(frames_served(sims[0]) - frames_before, kRequests);
    // Each camera keeps one reference picture, whatever the number of its snapshots.
    for (const auto& c : cams) {
        const auto rows = references(c);
        // Fatal, because rows[0] is read next.
        ASSERT_EQ(rows.size(), 1u) << c.name;
        EXPECT_FALSE(
            decoded(std::string(rows[0].imageData->begin(), rows[0].imageData->end())).empty())
            << c.name;
    }
}

}  // namespace
}  // namespace kestrane::tests
