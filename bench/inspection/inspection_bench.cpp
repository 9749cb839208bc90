// inspection_bench [recorders=20] [cameras=10] [width=480] [height=270]
//
// A daily inspection run over simulated cameras: a site on the test run's PostgreSQL
// (KN_BENCH_PG or KN_TEST_PG), `importer --id 1` and one simulator with that many recorders of
// that many cameras, every camera with a reference of width x height taken through the importer,
// one camera in twenty covered and another in twenty moved. Reports the run's cameras per minute
// (snapshot through the importer, comparison, records, rule actions) beside the comparison alone on
// the same pairs (each camera's reference and the snapshot the run stored).
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "camera_inspection/comparison.hpp"
#include "importer/importer_site.hpp"
#include "inspection/lumivet.hpp"
#include "rules/models.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"

namespace kestrane::tests {
namespace {

int g_recorders = 20, g_cameras = 10, g_width = 480, g_height = 270;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

class InspectionBench : public ImporterSiteTest {};

TEST_F(InspectionBench, CamerasPerMinute) {
    auto sims = start_recorders(g_recorders, g_cameras);
    std::vector<server::Server> recs;
    for (const auto& sim : sims) {
        auto s = add_recorder(sim, g_cameras);
        s.liveStreaming = true;
        s.save();
        recs.push_back(s);
    }
    organization::EnterpriseUser u;
    u.username = "watcher";
    u.group_id = organization::ROOT_GROUP_ID;
    fdb::save(u);
    rules::Rule r;
    r.owner_id = u.id;
    fdb::save(r);
    rules::EventCondition c;
    c.rule_id = r.id;
    c.eventType_id = "9997";
    fdb::save(c);
    rules::Action a;
    a.rule_id = r.id;
    a.actionType_id = rules::ALERT_ACTION_TYPE_ID;
    fdb::save(a);
    rules::ActionUserSlug l;
    l.action_id = a.id;
    l.user_slug_id = u.id;
    fdb::save(l);

    start_importer();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& s : recs)
                if (stored_status(s.id) != 3) return false;
            return true;
        },
        120s));
    ASSERT_TRUE(wait_until(
        [&] {
            auto reply = server::call_importer(recs[0], "no_such_action", nlohmann::json::object());
            return reply && !reply->empty();
        },
        30s));
    std::vector<camera::Camera> all;
    for (const auto& s : recs)
        for (auto& cam : fdb::objects<camera::Camera>().filter("server", Value(s.id)).all())
            all.push_back(cam);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto& cam = all[i];
        const auto b64 = server::make_image_request(cam.server_id, cam.id, cam.serverDeviceGuid, 1,
                                                    std::nullopt, 10, g_width, g_height);
        ASSERT_FALSE(b64.empty());
        const auto bytes = utils::base64_decode(b64);
        camera::CameraImage img;
        img.camera_id = cam.id;
        img.imagePath = "reference.jpg";
        img.imageData = fdb::Blob(bytes.begin(), bytes.end());
        img.dataType_id = 2;
        fdb::save(img);
        const auto& sim = sims[i / g_cameras];
        if (i % 20 == 0)
            sim_->Must({{"cmd", "picture"},
                        {"id", sim["id"]},
                        {"camera", cam.serverDeviceGuid},
                        {"cover", true}});
        if (i % 20 == 10)
            sim_->Must({{"cmd", "picture"},
                        {"id", sim["id"]},
                        {"camera", cam.serverDeviceGuid},
                        {"move", {60, 30}}});
    }

    inspection::Lumivet run(nullptr, inspection::read_run_settings(logger_), *db_, {});
    run.rule_processor().build_rule_tree();
    const auto start = std::chrono::steady_clock::now();
    run.run_inspection();
    const double run_seconds = seconds_since(start);
    const auto records = fdb::objects<camera::CameraInspection>().count();

    // The comparison alone on the same pairs: each reference against the snapshot the run kept.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& cam : all) {
        auto images = fdb::objects<camera::CameraImage>().filter("camera", Value(cam.id)).all();
        std::optional<std::string> ref, snap;
        for (const auto& img : images) {
            if (img.dataType_id == 2) ref = img.base64_image();
            if (img.dataType_id == 4) snap = img.base64_image();
        }
        if (ref && snap) pairs.emplace_back(*snap, *ref);
    }
    camera_inspection::ImageTamperingAnalyzer analyzer(nullptr);
    const auto t = std::chrono::steady_clock::now();
    for (const auto& [snap, ref] : pairs) analyzer.compare_images(snap, ref);
    const double analysis_seconds = seconds_since(t);

    std::printf("cameras %zu, records %lld, pictures %dx%d\n", all.size(), records, g_width,
                g_height);
    std::printf("run:            %.2f s, %.1f cameras per minute\n", run_seconds,
                all.size() * 60.0 / run_seconds);
    std::printf("analysis alone: %.2f s over %zu pairs, %.1f cameras per minute\n",
                analysis_seconds, pairs.size(),
                pairs.empty() ? 0.0 : pairs.size() * 60.0 / analysis_seconds);
    EXPECT_EQ(records, static_cast<long long>(all.size()));
}

}  // namespace
}  // namespace kestrane::tests

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* pg = std::getenv("KN_BENCH_PG");
    if (pg && *pg) ::setenv("KN_TEST_PG", pg, 1);
    if (!std::getenv("KN_TEST_PG")) {
        std::puts("inspection_bench: set KN_BENCH_PG or KN_TEST_PG");
        return 0;
    }
    int* slots[] = {&kestrane::tests::g_recorders, &kestrane::tests::g_cameras,
                    &kestrane::tests::g_width, &kestrane::tests::g_height};
    for (int i = 1; i < argc && i <= 4; ++i) *slots[i - 1] = std::atoi(argv[i]);
    return RUN_ALL_TESTS();
}
