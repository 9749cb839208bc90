// The daily camera inspection against `importer --id 1` and simulated recorders on PostgreSQL:
// snapshots come from the simulator through the importer, a covered or moved picture is recorded
// for review with its failed-inspection event, alerts and e-mail rows, an unchanged one passes;
// counted over a fleet of simulated cameras.
#include <gmock/gmock.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <map>

#include "importer_site.hpp"
#include "inspection/lumivet.hpp"
#include "inspection/models.hpp"
#include "lumivet/service.hpp"
#include "messaging/site_names.hpp"
#include "messaging/site_registry.hpp"
#include "organization/models.hpp"
#include "rules/models.hpp"
#include "server/services.hpp"
#include "utils/helpers.hpp"
#include "zqKestrane/settings.hpp"
#include "zqemail/models.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;
// Server status the tests wait for. add_recorder stores each row with status 1, so a wait for 3
// cannot succeed on the freshly written row.
constexpr std::int64_t kConnected = 3;

// Fixture for whole inspection runs. The order of a test matters: recorder rows and rules are
// stored, the importer starts, the tests wait for connections and for its request listener,
// references are taken from the untouched pictures, and only then are some pictures changed and
// the inspection run.
class InspectionRunTest : public ImporterSiteTest {
  protected:
    // The importer's poll step, set before it starts: it waits 10 ms for the recorders instead
    // of 100 ms before it takes up the queued requests, and a snapshot waits for one poll step
    // more, so that the 400 snapshots of the fleet test, asked for one at a time, do not wait
    // for idle recorders 80 s in all.
    void SetUp() override {
        // Set before the base SetUp and handed to the child processes through the environment. The
        // fleet test takes 200 reference and 200 inspection snapshots; at two poll steps each, 400
        // x 2 x 100 ms is 80 s, against 8 s with 10 ms steps.
        program_setting("_KN_ZQAPI_SELECT_TIMEOUT", "0.01");
        ImporterSiteTest::SetUp();
    }
    void TearDown() override {
        // The streaming program goes first because the base TearDown drops the database and
        // removes the site folder it runs on. In tests that never started it the pid is still -1
        // and stop_process returns at once.
        stop_process(streaming_pid_, SIGTERM);
        ImporterSiteTest::TearDown();
    }
    pid_t streaming_pid_ = -1;

    organization::EnterpriseUser user(const std::string& name) {
        organization::EnterpriseUser u;
        u.username = name;
        u.email = name + "@example.test";
        u.group_id = organization::ROOT_GROUP_ID;
        fdb::save(u);
        return u;
    }
    // A rule on failed inspections that raises an alert and sends an e-mail to each target.
    void inspection_rule(const std::vector<organization::EnterpriseUser>& targets) {
        rules::Rule r;
        // The first target also owns the rule, so the list must not be empty; at(0) throws if it
        // is.
        r.owner_id = targets.at(0).id;
        fdb::save(r);
        rules::EventCondition c;
        c.rule_id = r.id;
        c.eventType_id = "9997";
        c.condition_type_id = rules::EventConditionType::by_name(rules::STARTS).id;
        // Only the opening of an event fires this rule; onClose is left unset, unlike in
        // listening_rule.
        c.onOpen = true;
        fdb::save(c);
        // Each action gets its own link to each target, so three users give two actions and six
        // links. That is why the tests expect one alert and one e-mail row per user for a failed
        // camera.
        for (auto type : {rules::ALERT_ACTION_TYPE_ID, rules::SEND_EMAIL_ACTION_TYPE_ID}) {
            rules::Action a;
            a.rule_id = r.id;
            a.actionType_id = type;
            fdb::save(a);
            for (const auto& t : targets) {
                rules::ActionUserSlug l;
                l.action_id = a.id;
                l.user_slug_id = t.id;
                fdb::save(l);
            }
        }
    }
    // Recorders with live streaming, each with `cameras` camera rows, connected to the importer.
    std::vector<server::Server> fleet(const json& sims, int cameras) {
        std::vector<server::Server> out;
        for (const auto& sim : sims) {
            auto s = add_recorder(sim, cameras);
            // add_recorder has already saved the row; the second save stores the streaming flag.
            // The tests do this before the importer starts.
            s.liveStreaming = true;
            s.save();
            out.push_back(s);
        }
        return out;
    }
    bool all_connected(const std::vector<server::Server>& recs) {
        // The status is written by another process, so each try reads it from the database again.
        // The 60 s cover the whole fleet together, not each recorder.
        return wait_until(
            [&] {
                for (const auto& r : recs)
                    if (stored_status(r.id) != kConnected) return false;
                return true;
            },
            60s);
    }
    bool listener_up(const server::Server& s) {
        return wait_until(
            [&] {
                // The content of the reply does not matter: any non-empty one shows that the
                // importer answers requests, which a connected status alone does not prove.
                // Snapshots depend on this.
                auto reply = server::call_importer(s, "no_such_action", json::object());
                return reply && !reply->empty();
            },
            30s);
    }
    // Stores a small snapshot of every camera as its reference, so that the run compares
    // pictures of that size.
    void references(const std::vector<camera::Camera>& cams) {
        // Must run before picture() changes anything; a reference taken from a covered view would
        // match the later snapshot and the camera would pass.
        for (const auto& c : cams) {
            const auto rec = fdb::objects<server::Server>().get("id", Value(c.server_id));
            const auto b64 = server::make_image_request(
                rec.id, c.id, c.serverDeviceGuid, rec.importer_id, std::nullopt, 10, 480, 270);
            // An empty string means no picture came back, so nothing is stored for this camera and
            // the helper ends here.
            ASSERT_FALSE(b64.empty()) << c.name;
            const auto bytes = utils::base64_decode(b64);
            camera::CameraImage img;
            img.camera_id = c.id;
            img.imagePath = "reference.jpg";
            img.imageData = fdb::Blob(bytes.begin(), bytes.end());
            // References are stored as type 2. The first test counts rows of type 4, so these do
            // not enter that count.
            img.dataType_id = 2;
            fdb::save(img);
        }
    }
    void picture(const json& sim, std::int64_t guid, const json& change) {
        json q = {{"cmd", "picture"}, {"id", sim["id"]}, {"camera", guid}};
        // The change is merged into the command, so {"cover", true} for camera 2 sends cmd, id,
        // camera 2 and cover true in one object.
        for (auto& [k, v] : change.items()) q[k] = v;
        sim_->Must(q);
    }
    std::vector<camera::Camera> cameras_of(const server::Server& s) {
        // The order ties an index to a simulated camera: add_recorder numbers them from 1, so
        // index 1 is camera 2 of that recorder.
        return fdb::objects<camera::Camera>()
            .filter("server", Value(s.id))
            .order_by({"serverDeviceGuid"})
            .all();
    }
    // "<status> <reason>" of the camera's records.
    std::vector<std::string> records(const camera::Camera& c) {
        std::vector<std::string> out;
        // A record without a reason shows as "-", so a passing camera reads "1 -". All records are
        // returned, so matching a single element also proves that the camera was inspected just
        // once.
        for (const auto& r : fdb::objects<camera::CameraInspection>()
                                 .filter("camera", Value(c.id))
                                 .order_by({"id"})
                                 .all())
            out.push_back(std::to_string(r.status_id) + " " + r.reason.value_or("-"));
        return out;
    }
    std::int64_t count_for(const fdb::ModelMeta& m, const std::string& column, std::int64_t id) {
        // Table and column are quoted for the database in use and the id is bound as a parameter.
        // COUNT(*) yields one row even when nothing matches, so the at() calls find a value.
        return fdb::value_to_int(db_->query("SELECT COUNT(*) FROM " +
                                                db_->dialect().quote(m.table) + " WHERE " +
                                                db_->dialect().quote(column) + " = :p1",
                                            {Value(id)})
                                     .at(0)
                                     .at(0));
    }
    std::int64_t alerts_for(const camera::Camera& c) {
        // Alerts are reached through the camera's events: one event with two alerts gives 2, and a
        // camera without events gives 0.
        std::int64_t n = 0;
        for (const auto& e :
             fdb::objects<camera::CameraEvent>().filter("camera", Value(c.id)).all())
            n += fdb::objects<camera::CameraAlert>().filter("event", Value(e.id)).count();
        return n;
    }
    std::unique_ptr<inspection::Lumivet> lumivet() {
        // Run settings are read at this call, so a test that changes them must do so earlier. The
        // tests keep the result in a local variable, which is gone before TearDown releases the
        // database.
        return std::make_unique<inspection::Lumivet>(
            logger_, inspection::read_run_settings(logger_), *db_, inspection::Lumivet::Options{});
    }
};

TEST_F(InspectionRunTest, ACoveredPictureIsBlockedAMovedOneMovedAndAnUnchangedOneGood) {
    auto sims = start_recorders(1, 3);
    auto recs = fleet(sims, 3);
    const auto ann = user("ann");
    const auto bob = user("bob");
    inspection_rule({ann, bob});
    start_importer();
    ASSERT_TRUE(all_connected(recs));
    ASSERT_TRUE(listener_up(recs[0]));
    const auto cams = cameras_of(recs[0]);
    ASSERT_EQ(cams.size(), 3u);
    references(cams);
    picture(sims[0], cams[1].serverDeviceGuid, {{"cover", true}});
    picture(sims[0], cams[2].serverDeviceGuid, {{"move", {60, 30}}});

    auto run = lumivet();
    run->rule_processor().build_rule_tree();
    run->run_inspection();

    EXPECT_THAT(records(cams[0]), ::testing::ElementsAre("1 -"));
    EXPECT_THAT(records(cams[1]), ::testing::ElementsAre("5 Blocked lens"));
    EXPECT_THAT(records(cams[2]), ::testing::ElementsAre("5 Moved camera"));
    for (std::size_t i = 0; i < cams.size(); ++i) {
        // Camera 0 is untouched and expects no event. The other two expect one event each, and
        // with ann and bob as targets two alerts and two e-mail rows.
        const std::int64_t failed = i == 0 ? 0 : 1;
        EXPECT_EQ(count_for(camera::CameraEvent::meta(), "camera_id", cams[i].id), failed);
        EXPECT_EQ(alerts_for(cams[i]), 2 * failed);
        EXPECT_EQ(count_for(zqemail::EventEmail::meta(), "camera_id", cams[i].id), 2 * failed);
        // One picture of type 4 is expected for the passing camera as well, not just for the
        // failed ones.
        EXPECT_EQ(fdb::objects<camera::CameraImage>()
                      .filter("camera", Value(cams[i].id))
                      .filter("dataType", Value(std::int64_t{4}))
                      .count(),
                  1);
    }
}

TEST_F(InspectionRunTest, CountedOverAFleetOfTwoHundredCameras) {
    constexpr int kRecorders = 20, kCameras = 10;
    auto sims = start_recorders(kRecorders, kCameras);
    auto recs = fleet(sims, kCameras);
    const auto ann = user("ann");
    const auto bob = user("bob");
    const auto cy = user("cy");
    inspection_rule({ann, bob, cy});
    start_importer();
    ASSERT_TRUE(all_connected(recs));
    ASSERT_TRUE(listener_up(recs[0]));
    std::vector<camera::Camera> all;
    for (const auto& r : recs)
        for (const auto& c : cameras_of(r)) all.push_back(c);
    ASSERT_EQ(all.size(), 200u);
    references(all);
    // One camera in twenty covered and another in twenty moved: 20 failing cameras.
    std::map<std::int64_t, std::string> expected;
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Cameras were appended recorder by recorder in the order of sims, so the division finds
        // the simulator: index 130 is the first camera of sims[13].
        const auto& sim = sims[i / kCameras];
        // With ten cameras per recorder, both cases hit a recorder's first camera: indexes 0, 20
        // ... 180 are covered and 10, 30 ... 190 are moved. Each recorder thus has one failing
        // camera, ten of each kind.
        if (i % 20 == 0) {
            picture(sim, all[i].serverDeviceGuid, {{"cover", true}});
            expected[all[i].id] = "5 Blocked lens";
        } else if (i % 20 == 10) {
            picture(sim, all[i].serverDeviceGuid, {{"move", {60, 30}}});
            expected[all[i].id] = "5 Moved camera";
        } else {
            expected[all[i].id] = "1 -";
        }
    }

    auto run = lumivet();
    run->rule_processor().build_rule_tree();
    run->run_inspection();

    std::int64_t events = 0, alerts = 0, mails = 0;
    for (const auto& c : all) {
        EXPECT_THAT(records(c), ::testing::ElementsAre(expected[c.id])) << c.name;
        const bool failing = expected[c.id] != "1 -";
        const auto e = count_for(camera::CameraEvent::meta(), "camera_id", c.id);
        EXPECT_EQ(e, failing ? 1 : 0) << c.name;
        events += e;
        alerts += alerts_for(c);
        mails += count_for(zqemail::EventEmail::meta(), "camera_id", c.id);
    }
    EXPECT_EQ(events, 20);
    EXPECT_EQ(alerts, 20 * 3);
    EXPECT_EQ(mails, 20 * 3);
    // Counted without a filter, so a record beyond the one per camera would show here too.
    EXPECT_EQ(fdb::objects<camera::CameraInspection>().count(), 200);
}

// The daily service as the program runs it: at its hour it finds the streaming service the
// `streaming` program registered, builds the rule tree and inspects every camera through the
// importer, storing a record for each; the next pass of the same hour runs nothing.
TEST_F(InspectionRunTest, TheDailyServiceInspectsTheFleetAtItsHourThroughTheRunningServices) {
    auto sims = start_recorders(2, 2);
    auto recs = fleet(sims, 2);
    inspection_rule({user("ann")});
    spawn_program(streaming_pid_, {KN_STREAMING_PROGRAM}, "streaming.out");
    start_importer();
    ASSERT_TRUE(all_connected(recs));
    ASSERT_TRUE(listener_up(recs[0]));
    std::vector<camera::Camera> all;
    for (const auto& r : recs)
        for (const auto& c : cameras_of(r)) all.push_back(c);
    ASSERT_EQ(all.size(), 4u);
    references(all);
    // Index 3 is the second camera of the second recorder, hence sims[1].
    picture(sims[1], all[3].serverDeviceGuid, {{"cover", true}});

    const std::string streaming_name =
        messaging::site_name(messaging::InternalServiceSiteNames::streaming);
    auto registered = [&] {
        // The lease lasts for one lookup, so the polling below holds no database connection while
        // it sleeps.
        fdb::Database::Lease lease(*db_);
        return messaging::get_site_address(streaming_name,
                                           [&]() -> soci::session& { return lease.session(); });
    };
    ASSERT_TRUE(wait_until([&] { return registered().has_value(); }, 30s))
        << std::ifstream(dir_ / "streaming.out").rdbuf();
    // The hour 3 matches the simulated clock below, and both settings are stored before the
    // service runs.
    zqKestrane::SettingsManager(nullptr, db_.get())
        .update_settings({{"ai_camera_inspection_enabled", true}, {"inspection_time_to_run", 3}});

    // Three passes at 03:00, 03:05 and 03:10 UTC of one day, then a stop.
    std::chrono::system_clock::time_point clock =
        std::chrono::sys_days{std::chrono::year{2027} / 3 / 10} + 3h;
    int passes = 0;
    // The hook needs the handler, but the handler is built from the hooks. The pointer breaks that
    // circle and is set before Run makes the first pass.
    workers::ProcessHandler* handler = nullptr;
    workers::LivenessHooks hooks;
    hooks.on_pass = [&] {
        // The first call leaves 03:00, the second and third set 03:05 and 03:10, and the fourth
        // moves to 03:15 and asks for the stop. The hour stays 3 throughout.
        if (passes++ > 0) clock += 5min;
        if (passes > 3) handler->StopService();
    };
    workers::ProcessHandler h(0ms, 0ms, hooks);
    handler = &h;
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
    auto log = std::make_shared<spdlog::logger>("lumivet", sink);
    // The fixed UTC zone keeps the inspection hour independent of the machine's time zone.
    lumivet::LumivetService service(
        *db_, log, {.clock = [&] { return clock; }, .zone = date::locate_zone("UTC")});
    ASSERT_TRUE(service.Run(h));

    std::vector<std::string> lines;
    for (const auto& m : sink->last_raw()) lines.emplace_back(m.payload.begin(), m.payload.end());
    // Several passes fall in the inspection hour, yet the success line may appear only once; the
    // single record per camera below confirms it.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "AI Inspection completed successfully."), 1);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Streaming service site: " + *registered()),
              lines.end());
    for (std::size_t i = 0; i < all.size(); ++i)
        EXPECT_THAT(records(all[i]), ::testing::ElementsAre(i == 3 ? "5 Blocked lens" : "1 -"))
            << all[i].name;
    EXPECT_EQ(count_for(camera::CameraEvent::meta(), "camera_id", all[3].id), 1);
}

}  // namespace
}  // namespace kestrane::tests
