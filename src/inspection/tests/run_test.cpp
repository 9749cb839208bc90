// The daily inspection run against a fake importer listener on loopback that serves generated
// JPEGs (or refuses, or serves what is no picture), with a clock the test advances: batching,
// selection, retries and their keep-stream choice, records, pictures and rule actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <opencv2/imgcodecs.hpp>
#include <thread>
#include <zmq.hpp>

#include "email_fixture.hpp"
#include "fixtures.hpp"
#include "image/models.hpp"
#include "inspection/lumivet.hpp"
#include "inspection/models.hpp"
#include "messaging/zmq_context.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"

namespace kestrane::inspection {
namespace {

namespace fdb = kestrane::framework::db;
namespace fx = kestrane::tampering::fixtures;
using fdb::Value;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string jpeg(const cv::Mat& m) {
    std::vector<std::uint8_t> bytes;
    cv::imencode(".jpg", m, bytes, {cv::IMWRITE_JPEG_QUALITY, 95});
    return std::string(bytes.begin(), bytes.end());
}

// What the fake importer gives a camera.
enum class Serve { Scene, Covered, Moved, Refuse, NoImage, Truncated, Small, NotBase64 };

struct Request {
    double at;  // the test clock when it arrived
    std::int64_t camera_id;
    json keep_stream, width, height;
};

// A ZeroMQ reply peer standing in for the importer's listener: it answers "get_single_jpeg" per
// camera as told, and records every request with the test clock's time.
class FakeImporter {
  public:
    explicit FakeImporter(std::function<double()> clock)
        : socket_(messaging::process_context(), zmq::socket_type::rep), clock_(std::move(clock)) {
        const auto scenes = fx::make_pair(fx::Tamper::None, 640, 360, 11);
        scene_ = jpeg(scenes.reference);
        covered_ = jpeg(fx::make_pair(fx::Tamper::CoveredLens, 640, 360, 11).query);
        moved_ = jpeg(fx::make_pair(fx::Tamper::Shift, 640, 360, 11).query);
        cv::Mat small;
        cv::resize(scenes.reference, small, cv::Size(320, 180));
        small_ = jpeg(small);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.set(zmq::sockopt::rcvtimeo, 50);
        socket_.bind("tcp://127.0.0.1:*");
        address_ = socket_.get(zmq::sockopt::last_endpoint);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeImporter() {
        stop_ = true;
        thread_.join();
    }
    const std::string& address() const { return address_; }
    const std::string& scene() const { return scene_; }
    // `how` after refusing the first `refusals` requests of the camera.
    void serve(std::int64_t camera_id, Serve how, int refusals = 0) {
        std::lock_guard lk(m_);
        serve_[camera_id] = how;
        refusals_[camera_id] = refusals;
    }
    std::vector<Request> requests() {
        std::lock_guard lk(m_);
        return requests_;
    }
    std::vector<Request> requests_for(std::int64_t camera_id) {
        std::vector<Request> out;
        for (auto& r : requests())
            if (r.camera_id == camera_id) out.push_back(r);
        return out;
    }

  private:
    void loop() {
        while (!stop_) {
            zmq::message_t secret, body;
            if (!socket_.recv(secret)) continue;
            if (!secret.more() || !socket_.recv(body)) continue;
            const auto reply = answer(json::parse(body.to_string()));
            socket_.send(zmq::buffer(reply.dump()), zmq::send_flags::none);
        }
    }
    json answer(const json& request) {
        const auto& kw = request.at("kwargs");
        // "ai_snap_<server>_<camera>_<ms>"
        const auto id_text = kw.at("request_identifier").get<std::string>();
        const auto first = id_text.find('_', 8);
        const auto camera_id =
            std::stoll(id_text.substr(first + 1, id_text.rfind('_') - first - 1));
        Serve how;
        {
            std::lock_guard lk(m_);
            requests_.push_back(
                {clock_(), camera_id, kw.at("keep_stream"), kw.at("width"), kw.at("height")});
            auto it = serve_.find(camera_id);
            how = it == serve_.end() ? Serve::Scene : it->second;
            if (refusals_[camera_id] > 0) {
                --refusals_[camera_id];
                how = Serve::Refuse;
            }
        }
        auto picture = [](const std::string& bytes) {
            return json{{"result", true},
                        {"data", "data:image/jpeg;base64," + utils::base64_encode(bytes)}};
        };
        switch (how) {
            case Serve::Scene:
                return picture(scene_);
            case Serve::Covered:
                return picture(covered_);
            case Serve::Moved:
                return picture(moved_);
            case Serve::Small:
                return picture(small_);
            case Serve::Truncated:
                return picture(scene_.substr(0, scene_.size() / 3));
            case Serve::NoImage:
                return picture("this is not a picture at all");
            case Serve::NotBase64:
                return json{{"result", true}, {"data", "data:image/jpeg;base64,%%not Base64%%"}};
            case Serve::Refuse:
                break;
        }
        return json{{"result", false}};
    }

    zmq::socket_t socket_;
    std::function<double()> clock_;
    std::string address_, scene_, covered_, moved_, small_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::map<std::int64_t, Serve> serve_;
    std::map<std::int64_t, int> refusals_;
    std::vector<Request> requests_;
};

class InspectionRun : public zqemail::testing::EmailDbTest {
  protected:
    void SetUp() override {
        EmailDbTest::SetUp();
        if (!tdb_) return;
        image::run_initial_data(nullptr);
        run_initial_data(nullptr);
        importer_ = std::make_unique<FakeImporter>([this] { return clock(); });
        const auto address = importer_->address();
        server::set_importer_channel(
            {.address_of =
                 [address](const std::string&) { return std::optional<std::string>(address); },
             .secret = [] { return std::string("run-test-secret"); }});
        recorder_ = streaming("rec", organization::ROOT_GROUP_ID);
        viewer_ = user("viewer");
    }
    void TearDown() override {
        lumivet_.reset();
        importer_.reset();
        server::set_importer_channel({});
        EmailDbTest::TearDown();
    }

    double clock() { return fake_now_.load(); }
    Lumivet& lumivet(RunSettings settings = {}) {
        lumivet_.reset();
        Lumivet::Options o;
        o.clock = {[this] { return clock(); },
                   [this](double s) {
                       double now = fake_now_.load();
                       fake_now_.store(now + s);
                   }};
        lumivet_ = std::make_unique<Lumivet>(nullptr, settings, d(), std::move(o));
        return *lumivet_;
    }
    server::Server streaming(const std::string& name, std::int64_t group) {
        auto s = server(name, group);
        s.liveStreaming = true;
        s.save();
        return s;
    }
    camera::Camera cam(const server::Server& s, const std::string& name, bool reference = true) {
        auto c = camera(s, name);
        if (reference) reference_of(c, importer_->scene());
        return c;
    }
    void reference_of(const camera::Camera& c, const std::string& bytes) {
        camera::CameraImage img;
        img.camera_id = c.id;
        img.imagePath = "ref.jpg";
        img.imageData = fdb::Blob(bytes.begin(), bytes.end());
        img.dataType_id = image::IMAGE_TYPE_REFERENCE;
        fdb::save(img);
    }
    // "<status id> <reason>" of a camera's records, in store order.
    std::vector<std::string> records(const camera::Camera& c) {
        std::vector<std::string> out;
        for (const auto& r : fdb::objects<camera::CameraInspection>()
                                 .filter("camera", Value(c.id))
                                 .order_by({"id"})
                                 .all())
            out.push_back(std::to_string(r.status_id) + " " + r.reason.value_or("-"));
        return out;
    }
    std::vector<camera::CameraImage> pictures(const camera::Camera& c, std::int64_t kind) {
        return fdb::objects<camera::CameraImage>()
            .filter("camera", Value(c.id))
            .filter("dataType", Value(kind))
            .all();
    }
    void mark(const camera::Camera& c, std::int64_t status) {
        camera::CameraInspection r;
        r.camera_id = c.id;
        r.status_id = status;
        r.user_id = viewer_.id;
        fdb::save(r);
    }

    std::atomic<double> fake_now_{1000.0};
    std::unique_ptr<FakeImporter> importer_;
    std::unique_ptr<Lumivet> lumivet_;
    server::Server recorder_;
    organization::EnterpriseUser viewer_;
};

std::vector<CameraInfo> cameras_of(std::int64_t server, int count, std::int64_t first_id) {
    std::vector<CameraInfo> out;
    for (int i = 0; i < count; ++i) out.push_back({.id = first_id + i, .server_id = server});
    return out;
}
// Per batch, "<server>x<count>" runs in order.
std::vector<std::string> shape(const std::vector<std::vector<CameraInfo>>& batches) {
    std::vector<std::string> out;
    for (const auto& b : batches) {
        std::string text;
        for (std::size_t i = 0; i < b.size();) {
            std::size_t j = i;
            while (j < b.size() && b[j].server_id == b[i].server_id) ++j;
            text += (text.empty() ? "" : " ") + std::to_string(b[i].server_id) + "x" +
                    std::to_string(j - i);
            i = j;
        }
        out.push_back(text);
    }
    return out;
}

TEST(Batching, SpreadsTheLoadOverTheRecordersInTheirOrder) {
    struct Case {
        const char* what;
        std::vector<int> per_server;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"12, 2 and 7 cameras", {12, 2, 7}, {"1x5 2x2 3x5", "1x5 3x2", "1x2"}},
        {"four recorders of 10", {10, 10, 10, 10}, {"1x5 2x5 3x5", "1x5 2x5 3x5", "4x5", "4x5"}},
        {"no recorder", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::vector<CameraInfo>> per_server;
        for (std::size_t s = 0; s < c.per_server.size(); ++s)
            per_server.push_back(
                cameras_of(static_cast<std::int64_t>(s + 1), c.per_server[s], 100 * (s + 1)));
        EXPECT_EQ(shape(Lumivet::batch(per_server, 5, 15, {})), c.expected);
    }
    // Priority cameras move to the front of their recorder's list, both parts in order.
    auto one = cameras_of(1, 7, 100);
    const auto batches = Lumivet::batch({one}, 5, 15, {104, 106});
    std::vector<std::int64_t> order;
    for (const auto& b : batches)
        for (const auto& c : b) order.push_back(c.id);
    EXPECT_THAT(order, ElementsAre(104, 106, 100, 101, 102, 103, 105));
}

TEST_P(InspectionRun, SelectionLeavesOutWhatMustNotBeInspected) {
    auto quiet = server("not streaming", organization::ROOT_GROUP_ID);
    camera(quiet, "on a quiet recorder");
    auto plain = cam(recorder_, "plain");
    auto bad = cam(recorder_, "bad");
    mark(bad, INSPECTION_BAD);
    auto fixed = cam(recorder_, "fixed");
    mark(fixed, INSPECTION_BAD);
    mark(fixed, INSPECTION_FIXED);
    auto excluded = cam(recorder_, "excluded");
    CameraInspectionPreferences pref;
    pref.camera_id = excluded.id;
    pref.exclude = true;
    fdb::save(pref);
    auto high = cam(recorder_, "high");
    CameraInspectionPreferences strict;
    strict.camera_id = high.id;
    strict.sensitivity = "high";
    fdb::save(strict);
    auto lost = cam(recorder_, "video loss");
    lost.status_id = 3;
    lost.save();
    auto gone = cam(recorder_, "removed");
    fdb::remove(gone);

    std::map<std::int64_t, tampering::Sensitivity> picked;
    for (const auto& b : lumivet().get_batched_cameras())
        for (const auto& c : b) picked[c.id] = c.sensitivity;
    EXPECT_EQ(picked, (std::map<std::int64_t, tampering::Sensitivity>{
                          {plain.id, tampering::Sensitivity::Default},
                          {fixed.id, tampering::Sensitivity::Default},
                          {high.id, tampering::Sensitivity::High}}));
}

TEST_P(InspectionRun, NoStreamingRecorderGivesNoBatch) {
    recorder_.liveStreaming = false;
    recorder_.save();
    cam(recorder_, "a");
    auto& run = lumivet();
    EXPECT_THAT(run.get_batched_cameras(), IsEmpty());
    run.run_inspection();
    EXPECT_TRUE(importer_->requests().empty());
}

TEST_P(InspectionRun, EachCameraGetsTheRecordOfWhatItsSnapshotShows) {
    auto good = cam(recorder_, "good");
    auto covered = cam(recorder_, "covered");
    auto moved = cam(recorder_, "moved");
    auto first = cam(recorder_, "first", false);
    auto small = cam(recorder_, "small");
    auto other = streaming("other", organization::ROOT_GROUP_ID);
    auto no_image = cam(other, "no image");
    auto truncated = cam(other, "truncated");
    auto broken_ref = camera(other, "broken reference");
    reference_of(broken_ref, "no picture here");
    importer_->serve(covered.id, Serve::Covered);
    importer_->serve(moved.id, Serve::Moved);
    importer_->serve(small.id, Serve::Small);
    importer_->serve(no_image.id, Serve::NoImage);
    importer_->serve(truncated.id, Serve::Truncated);
    // Failed inspections raise the alerts of an inspection rule.
    auto r = rule(owner_);
    condition(r, "9997");
    action(r, rules::ALERT_ACTION_TYPE_ID, false, {viewer_.id});

    auto& run = lumivet();
    run.rule_processor().build_rule_tree();
    run.run_inspection();

    const std::string good_rec = std::to_string(INSPECTION_GOOD) + " -";
    const std::string review = std::to_string(INSPECTION_NEEDS_REVIEW) + " ";
    EXPECT_THAT(records(good), ElementsAre(good_rec));
    EXPECT_THAT(records(covered), ElementsAre(review + "Blocked lens"));
    EXPECT_THAT(records(moved), ElementsAre(review + "Moved camera"));
    EXPECT_THAT(records(first), ElementsAre(good_rec));
    EXPECT_THAT(records(small), ElementsAre(review + "Resolution mismatch"));
    EXPECT_THAT(records(no_image), ElementsAre(review + "Unknown error"));
    // What the analysis makes of the part of a cut-off JPEG that decodes is its own matter: the
    // camera gets its one record and the run goes on.
    EXPECT_EQ(records(truncated).size(), 1u);
    EXPECT_THAT(records(broken_ref), ElementsAre(review + "Unknown error"));

    // The first snapshot became the reference; every snapshot is the camera's thumbnail.
    ASSERT_EQ(pictures(first, image::IMAGE_TYPE_REFERENCE).size(), 1u);
    const auto scene = importer_->scene();
    EXPECT_EQ(pictures(first, image::IMAGE_TYPE_REFERENCE)[0].imageData,
              fdb::Blob(scene.begin(), scene.end()));
    for (const auto& c : {good, covered, first, no_image})
        EXPECT_EQ(pictures(c, image::IMAGE_TYPE_THUMBNAIL).size(), 1u) << c.name;
    // Requests carry the reference's size, none without a readable one.
    EXPECT_EQ(importer_->requests_for(good.id).at(0).width, json(640));
    EXPECT_EQ(importer_->requests_for(good.id).at(0).height, json(360));
    EXPECT_TRUE(importer_->requests_for(first.id).at(0).width.is_null());
    EXPECT_TRUE(importer_->requests_for(broken_ref.id).at(0).width.is_null());
    EXPECT_TRUE(importer_->requests_for(good.id).at(0).keep_stream.is_null());

    // One event and one alert per failed comparison.
    const auto failed = {covered, moved, small, no_image, broken_ref};
    EXPECT_EQ(fdb::objects<camera::CameraEvent>().filter("camera", Value(truncated.id)).count() + 5,
              fdb::objects<camera::CameraEvent>().count());
    EXPECT_EQ(fdb::objects<camera::CameraAlert>().count(),
              fdb::objects<camera::CameraEvent>().count());
    for (const auto& c : failed)
        EXPECT_EQ(fdb::objects<camera::CameraEvent>()
                      .filter("camera", Value(c.id))
                      .filter("cameraEventType", Value(std::int64_t{9997}))
                      .count(),
                  1)
            << c.name;
}

TEST_P(InspectionRun, ACameraThatNeverAnswersIsRetriedThenRecordedTimeoutAndComesFirstNextTime) {
    auto a = cam(recorder_, "a");
    auto b = cam(recorder_, "b");
    auto silent = cam(recorder_, "silent");
    importer_->serve(silent.id, Serve::Refuse);
    auto r = rule(owner_);
    condition(r, "9997");
    action(r, rules::ALERT_ACTION_TYPE_ID, false, {viewer_.id});

    auto& run = lumivet();
    run.rule_processor().build_rule_tree();
    const double start = clock();
    run.run_inspection();

    const auto tries = importer_->requests_for(silent.id);
    ASSERT_EQ(tries.size(), 6u);
    std::vector<double> offsets;
    std::vector<json> keep;
    for (const auto& t : tries) {
        offsets.push_back(t.at - start);
        keep.push_back(t.keep_stream);
    }
    EXPECT_THAT(offsets, ElementsAre(0, 5, 10, 15, 20, 25));
    EXPECT_THAT(keep, ElementsAre(json(), json(), json(), json(), json(false), json(false)));
    EXPECT_THAT(records(silent), ElementsAre(std::to_string(INSPECTION_NEEDS_REVIEW) + " Timeout"));
    // A timeout causes no rule action.
    EXPECT_EQ(fdb::objects<camera::CameraEvent>().count(), 0);
    EXPECT_EQ(run.priority_cameras(), std::set<std::int64_t>{silent.id});

    // The next run, also of a new service process, asks for the silent camera first.
    const auto same_process = run.get_batched_cameras();
    ASSERT_EQ(same_process.size(), 1u);
    EXPECT_EQ(same_process[0].at(0).id, silent.id);
    const auto restarted =
        lumivet({.cameras_per_server = 1, .camera_batch_size = 1}).get_batched_cameras();
    ASSERT_EQ(restarted.size(), 3u);
    EXPECT_EQ(restarted[0].at(0).id, silent.id);
    EXPECT_THAT((std::set<std::int64_t>{restarted[1].at(0).id, restarted[2].at(0).id}),
                ::testing::UnorderedElementsAre(a.id, b.id));
}

TEST_P(InspectionRun, ACameraThatAnswersOnARetryLeavesTheRetriesWithItsRecord) {
    struct Case {
        const char* what;
        Serve how;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"a picture", Serve::Scene, {std::to_string(INSPECTION_GOOD) + " -"}},
        // No picture: no record, and no "Timeout" either: the camera did answer.
        {"text that is no Base64", Serve::NotBase64, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without a reference, so that the first answer would also become one.
        auto late = cam(recorder_, std::string("late ") + c.what, false);
        importer_->serve(late.id, c.how, 2);
        auto& run = lumivet();
        run.run_inspection();
        EXPECT_EQ(records(late), c.expected);
        EXPECT_EQ(importer_->requests_for(late.id).size(), 3u);
        EXPECT_EQ(pictures(late, image::IMAGE_TYPE_REFERENCE).size(), c.expected.size());
        EXPECT_TRUE(run.priority_cameras().empty());
        fdb::remove(late);
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, InspectionRun, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::inspection
