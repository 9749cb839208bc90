// The camera record: uniqueness on its recorder, managers, save and bulk-update stamping, the
// recording mode in force, model names, firmware, camera visibility and the seeding of the
// camera tables.
#include <date/tz.h>
#include <gmock/gmock.h>

#include "camera/tests/camera_fixture.hpp"
#include "camera/visibility.hpp"
#include "framework/db/helpers.hpp"
#include "framework/db/history.hpp"
#include "organization/visibility.hpp"

namespace kestrane::camera::testing {
namespace {

using namespace std::chrono_literals;

// Adds nothing to the fixture; it gives these cases a suite name of their own, under which they
// are run on each engine.
class CameraTest : public CameraDbTest {};

TEST_P(CameraTest, ASecondCameraOfOneRecorderChannelIsRefused) {
    auto s = server("uniq");
    auto other = server("other");
    camera(s, 5);
    EXPECT_NO_THROW(camera(other, 5)) << "the same channel on another recorder";
    Camera dup;
    dup.server_id = s.id;
    dup.serverDeviceGuid = 5;
    dup.name = "dup";
    // Any exception will do, since the type is not fixed here and the case runs on each engine.
    // The count below shows that the refused save left no row.
    EXPECT_ANY_THROW(dup.save());
    EXPECT_EQ(all_objects().filter("server", Value(s.id)).count(), 1);
}

TEST_P(CameraTest, DefaultsOfACameraCreatedOutsideTheImporter) {
    auto s = server("defaults");
    Camera c = camera(s, 1);
    // Read back from the table, so the defaults are checked as stored and not as set in the
    // object.
    auto stored = all_objects().get("id", Value(c.id));
    EXPECT_EQ(stored.status_id, 1);
    EXPECT_EQ(stored.model_id, 1);
    EXPECT_EQ(stored.streams, 1);
    EXPECT_EQ(stored.port, 0);
    EXPECT_FALSE(stored.IsIPCamera());
    EXPECT_GT(stored.lastStatusUpdate, fdb::DateTime{});
    // The recorder's name and the camera's, joined by a colon.
    EXPECT_EQ(stored.full_name(), "defaults: cam 1");
    EXPECT_EQ(stored.slug.size(), 36u);
}

TEST_P(CameraTest, ManagersHideRemovedCamerasAndCamerasOfRemovedRecorders) {
    // One camera for each reason to be hidden: `removed` has its own removal date, `orphan` is
    // untouched but its recorder is removed. The editable manager leaves out both, `all_objects`
    // neither.
    auto live_server = server("live");
    auto gone_server = server("gone");
    auto live = camera(live_server, 1);
    auto removed = camera(live_server, 2);
    removed.removalDate = fdb::now();
    removed.save();
    auto orphan = camera(gone_server, 1);
    gone_server.remove();
    EXPECT_EQ(EditableCameraManager().ids(), std::vector<std::int64_t>{live.id});
    EXPECT_EQ(all_objects().count(), 3);
    EXPECT_TRUE(all_objects().filter("id", Value(orphan.id)).exists())
        << "a live camera on a removed recorder stays in all_objects";
}

TEST_P(CameraTest, SavesAndBulkUpdatesStampLastSaveOrUpdate) {
    auto s = server("stamps");
    Camera c = camera(s, 1);
    // A day in the past is far from anything stamped during the test, so an old stamp and a new
    // one cannot be confused.
    const auto old_stamp = fdb::now() - 24h;
    // Reads the row anew on each call; an object kept from before would not show what a bulk
    // update wrote.
    auto read = [&] { return all_objects().get("id", Value(c.id)); };
    // Put the stamp in the past behind the managers' back.
    fdb::objects<Camera>().filter("id", Value(c.id)).update({{"lastSaveOrUpdate", old_stamp}});
    ASSERT_LT(read().lastSaveOrUpdate, fdb::now() - 1h);

    // With nothing to set, the update must not turn into one that writes only the stamp.
    EXPECT_EQ(all_objects().filter("id", Value(c.id)).update({}), 0)
        << "an update without values is passed on unchanged";
    EXPECT_LT(read().lastSaveOrUpdate, fdb::now() - 1h) << "and stamps nothing";

    // The second of margin lets a stamp pass that was stored with less precision than the clock
    // has. The value serves all the checks below, because the stamp is put back by a day before
    // each of them.
    const auto before = fdb::now() - 1s;
    EXPECT_EQ(EditableCameraManager().filter("id", Value(c.id)).update({{"name", Value("new")}}),
              1);
    EXPECT_EQ(read().name, "new");
    EXPECT_GE(read().lastSaveOrUpdate, before) << "a bulk update of the name stamps the row";

    fdb::objects<Camera>().filter("id", Value(c.id)).update({{"lastSaveOrUpdate", old_stamp}});
    std::vector<Camera> rows{read()};
    rows[0].framerate = 25;
    // Only the named field is taken from the objects, yet the stamp has to be written with it.
    EXPECT_EQ(bulk_update(rows, {"framerate"}), 1);
    EXPECT_EQ(read().framerate, 25);
    EXPECT_GE(read().lastSaveOrUpdate, before) << "batch field updates stamp too";

    fdb::objects<Camera>().filter("id", Value(c.id)).update({{"lastSaveOrUpdate", old_stamp}});
    Camera again = read();
    // No field was changed since the read; saving alone is enough to stamp.
    again.save();
    EXPECT_GE(read().lastSaveOrUpdate, before) << "save stamps";
}

// A schedule whose hour `position` of the week holds `mode` and every other hour Off.
std::string schedule_with(int position, std::uint8_t mode) {
    // One byte for each hour of the week, 7 * 24 = 168. The position is day * 24 + hour with
    // Sunday as day 0, and has to lie between 0 and 167.
    std::vector<std::uint8_t> bytes(168, 0);
    bytes[static_cast<std::size_t>(position)] = mode;
    return recording_schedule_text(bytes);
}

// The hour of the week is taken in the given zone and not in UTC. Saturday 23:30 falls in position
// 6 * 24 + 23 = 167 and Sunday 00:10 in position 0, so the week wraps between the two times.
TEST(RecordingMode, ReadsTheHourOfTheWeekInForceInTheHostZone) {
    const auto& utc = *date::locate_zone("UTC");
    const auto& new_york = *date::locate_zone("America/New_York");
    // 2026-03-07 is a Saturday, 2026-03-08 a Sunday.
    const auto sat_2330 = fdb::parse_datetime("2026-03-07 23:30:00");
    const auto sun_0010 = fdb::parse_datetime("2026-03-08 00:10:00");
    struct Case {
        std::optional<std::string> schedule;
        fdb::DateTime now;
        const date::time_zone* zone;
        const char* mode;
    } cases[] = {
        {schedule_with(167, 2), sat_2330, &utc, "Free"},  // Saturday 23:00
        {schedule_with(167, 2), sun_0010, &utc, "Off"},   // past the week's end
        {schedule_with(0, 3), sun_0010, &utc, "Alarm"},   // Sunday 00:00
        {schedule_with(0, 1), sat_2330, &utc, "Off"},
        // 23:30 in UTC is 18:30 on Saturday in New York (position 6 * 24 + 18).
        {schedule_with(162, 1), sat_2330, &new_york, "Motion"},
        {schedule_with(167, 2), sat_2330, &new_york, "Off"},
        {std::nullopt, sat_2330, &utc, ""},
        {std::string(), sat_2330, &utc, ""},
        // Left to this implementation: anything that is no 168 one-digit modes shows nothing.
        {"b'\\x00\\x01'", sat_2330, &utc, ""},
        {schedule_with(167, 9), sat_2330, &utc, ""},
    };
    // A missing schedule, an empty one and one that cannot be read all give an empty text, which
    // differs from "Off", the name of mode 0.
    for (const auto& c : cases) {
        Camera cam;
        cam.recordingSchedule = c.schedule;
        EXPECT_EQ(cam.recordingMode(c.now, *c.zone), c.mode)
            << (c.schedule ? c.schedule->substr(0, 20) : "null") << " in " << c.zone->name();
    }
    // The schedule is stored as the text of a byte literal: four characters for each of the 168
    // hours is 672, and the leading b and the two quotes make 675.
    EXPECT_EQ(schedule_with(0, 0).size(), 675u);
    EXPECT_EQ(schedule_with(0, 3).substr(0, 10), "b'\\x03\\x00");

    // Without arguments the host clock and zone decide; tests put both in.
    set_host_clock({.now = [&] { return sat_2330; }, .zone = &utc});
    Camera cam;
    cam.recordingSchedule = schedule_with(167, 2);
    EXPECT_EQ(cam.recordingMode(), "Free");
    // The clock is shared by the whole process and the lambda refers to a local variable, so it
    // has to be taken out before this test returns.
    set_host_clock({});
}

TEST(RecordingFormat, NamesTheRecorderFormats) {
    EXPECT_EQ(recording_format_name(5), "H264");
    EXPECT_EQ(recording_format_name(-1), "Nothing");
    EXPECT_EQ(recording_format_name(0), "JPEG");
    // An unknown number has no name at all, while -1 is a known one with the name "Nothing".
    EXPECT_FALSE(recording_format_name(42));
}

TEST_P(CameraTest, ModelNamesAndFirmware) {
    auto s = server("models");
    // Row 1 comes from the seeding and stands for a model that is not known; a model saved by the
    // test counts as known.
    auto unknown = fdb::objects<CameraModel>().get("id", Value(1));
    EXPECT_EQ(unknown.name, "unknown");
    EXPECT_EQ(unknown.fullName(), "") << "the unknown model has no full name";
    EXPECT_FALSE(unknown.isKnownModel());
    CameraMfr mfr;
    mfr.name = "Optica";
    fdb::save(mfr);
    CameraModel model;
    model.name = "Dome 4K";
    model.cameraMfr_id = mfr.id;
    fdb::save(model);
    EXPECT_TRUE(model.isKnownModel());
    EXPECT_EQ(model.fullName(), "Optica Dome 4K");
    EXPECT_EQ(model.str(), "Optica Dome 4K");

    Camera c = camera(s, 1);
    EXPECT_FALSE(c.firmware()) << "no product link";
    versioning::Platform platform;
    platform.name = "linux";
    fdb::save(platform);
    auto version = [&](std::int64_t product, const std::string& name) {
        versioning::ProductVersion v;
        v.name = name;
        v.product_id = product;
        v.platform_id = platform.id;
        fdb::save(v);
        return v;
    };
    // The server release is linked first and stays linked, so the later check also shows that the
    // firmware is picked by its product among several links.
    auto server_release = version(versioning::ZQ_SERVER, "7.1.0");
    fdb::add_related(c, "productVersions", {server_release.id});
    EXPECT_FALSE(c.firmware()) << "a link to another product is no firmware";
    auto firmware = version(versioning::CAMERA_FIRMWARE, "2.4.1");
    fdb::add_related(c, "productVersions", {firmware.id});
    EXPECT_EQ(c.firmware(), "2.4.1");
    auto link = fdb::objects<CameraProduct>().filter("productVersion", Value(firmware.id)).get();
    EXPECT_EQ(link.str(), "cam 1 " + firmware.str());
}

TEST_P(CameraTest, SeedingTwiceChangesNothingAndResetsOnlyTheUnknownModel) {
    // The expected number comes from the static data, so a new event type does not need a change
    // here.
    const std::size_t events = CameraEventTypes().size();
    EXPECT_EQ(fdb::objects<CameraEventType>().count(), static_cast<long long>(events));
    EXPECT_EQ(fdb::objects<CameraStatus>().count(), 5);
    EXPECT_EQ(fdb::objects<CameraEventType>().get("id", Value(9997)).name, "Failed inspection");
    auto locating = fdb::objects<CameraStatus>().get("id", Value(4));
    EXPECT_EQ(locating.name, "Locating");
    EXPECT_EQ(locating.isDetached, 1);

    // Three seeded rows are changed to show the three outcomes of the next seeding: the
    // manufacturer keeps its new name, the model goes back to "unknown" and the status gets its
    // name back and a line in the log.
    fdb::objects<CameraMfr>().filter("id", Value(1)).update({{"name", Value("Renamed maker")}});
    fdb::objects<CameraModel>().filter("id", Value(1)).update({{"name", Value("Renamed model")}});
    fdb::objects<CameraStatus>().filter("id", Value(2)).update({{"name", Value("Moving")}});
    server::testing::CapturedLog log;
    run_initial_data(log.logger());
    EXPECT_EQ(fdb::objects<CameraMfr>().get("id", Value(1)).name, "Renamed maker")
        << "manufacturer 1 is kept once it exists";
    auto model = fdb::objects<CameraModel>().get("id", Value(1));
    EXPECT_EQ(model.name, "unknown");
    EXPECT_FALSE(model.platform_id);
    EXPECT_EQ(fdb::objects<CameraStatus>().get("id", Value(2)).name, "Motion");
    EXPECT_THAT(log.lines(), ::testing::Contains(::testing::HasSubstr(
                                 "updated item id: 2 with Motion in camerastatus db table")));

    // Everything the seeding resets is now as it should be. The manufacturer still has its changed
    // name, and leaving it alone is not logged either.
    server::testing::CapturedLog quiet;
    run_initial_data(quiet.logger());
    EXPECT_THAT(quiet.lines(), ::testing::IsEmpty()) << "a second fill writes and logs nothing";

    // The seeding writes row 1 with a fixed id. On an engine whose sequence does not notice ids
    // given by hand, the next insert could ask for 1 again, so an ordinary save is tried.
    CameraModel fresh;
    fresh.name = "new";
    fdb::save(fresh);
    EXPECT_GT(fresh.id, 1) << "a new model never collides with the fixed row";
}

TEST(CameraStaticData, DerivedSets) {
    EXPECT_EQ(UNHEALTHY_CAMERA_STATUS_SET(), (std::set<std::int64_t>{3, 4, 5}));
    EXPECT_EQ(NOISY_EVENT_TYPE_IDS(), (std::set<std::int64_t>{7, 9999, 9998}));
    EXPECT_EQ(HealthyCameraStatus().id, 1);
    // A vector and not a set, because here the order of the declaration is checked as well: 9999
    // comes before 9998 and 9997.
    std::vector<std::int64_t> ids;
    for (const auto& e : CameraEventTypes().values()) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{6, 7, 8, 9999, 9998, 9997}));
    EXPECT_EQ(CAMERA_EVENT_TYPE_ID_TO_NAME_MAP().at(8), "Camera disconnected");
}

TEST_P(CameraTest, VisibilityFollowsTheRolesCameraGrants) {
    auto north = group("North");
    auto south = group("South");
    auto ns = server("north-rec", north.id);
    auto ns2 = server("north-rec-2", north.id);
    auto ss = server("south-rec", south.id);
    // `a` and `b` share a recorder, `c` is on the second one of the same group, and `d` is in the
    // other group and must not appear in any of the lists below.
    auto a = camera(ns, 1), b = camera(ns, 2), c = camera(ns2, 1), d = camera(ss, 1);
    auto boss = user("boss", north.id);
    boss.is_superuser = true;
    fdb::save(boss);
    auto plain = user("plain", north.id);
    auto roleless = user("roleless", north.id);
    (void)roleless;

    // With `allowAll` off, the role gives only what its permissions name. The membership ties the
    // role to the user within the group.
    organization::UserRole role;
    role.name = "Some cameras";
    role.group_id = north.id;
    role.allowAll = false;
    fdb::save(role);
    organization::Membership m;
    m.user_id = plain.id;
    m.group_id = north.id;
    m.userRole_id = role.id;
    fdb::save(m);
    // Every camera of one recorder, one granted camera of the other.
    organization::CustomPermission whole, some;
    // `whole` covers all cameras of its recorder through the `camera` flag and so gives `c`.
    // `some` leaves the flag alone and needs a grant for each camera. Both are saved before the
    // grant, which refers to the id of `some`.
    whole.userRole_id = some.userRole_id = role.id;
    whole.server_id = ns2.id;
    whole.camera = true;
    some.server_id = ns.id;
    fdb::save(whole);
    fdb::save(some);
    CameraPermission grant;
    grant.permission_id = some.id;
    grant.device_id = b.id;
    fdb::save(grant);

    // Sorted, because the query promises no order here; the expected lists follow the order in
    // which the cameras were created.
    auto visible = [](const organization::EnterpriseUser& u) {
        auto ids = organization::get_visible_objects<Camera>(u).ids();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // `boss` has no role: as a superuser of North he sees all its cameras, but not the one in
    // South.
    EXPECT_EQ(visible(boss), (std::vector<std::int64_t>{a.id, b.id, c.id}));
    EXPECT_EQ(visible(plain), (std::vector<std::int64_t>{b.id, c.id}));
    EXPECT_TRUE(visible(roleless).empty()) << "no role, no camera";
    (void)d;

    // Without the flag, and with no single grant on that recorder, `c` is lost and only the
    // granted `b` is left.
    whole.camera = false;
    fdb::save(whole);
    EXPECT_EQ(visible(plain), std::vector<std::int64_t>{b.id});

    // The mark names one recorder and one role. It sits on the recorder of `b`, the last camera
    // the user still saw, so nothing remains.
    organization::CorruptUserRole corrupt;
    corrupt.server_id = ns.id;
    corrupt.managed_by_id = role.id;
    fdb::save(corrupt);
    EXPECT_TRUE(visible(plain).empty()) << "a role marked corrupt on the recorder gives nothing";

    // The corrupt mark and the narrow permissions are still stored; `allowAll` outweighs them and
    // gives all three cameras of the group.
    role.allowAll = true;
    fdb::save(role);
    EXPECT_EQ(visible(plain), (std::vector<std::int64_t>{a.id, b.id, c.id}));
}

// The image kinds and inspection statuses get their tables from their histories: those end as
// the records describe them.
TEST(Histories, ImageKindsAndInspectionStatusesEndAsTheirRecords) {
    // The records have to be registered before the comparison, which sets them against the end
    // state of the histories. That state is worked out from the migrations in a registry of its
    // own, so no database is needed.
    image::register_models();
    inspection::register_models();
    fdb::MigrationRegistry histories;
    image::add_migrations(histories);
    inspection::add_migrations(histories);
    EXPECT_THAT(fdb::history::drift(fdb::history::end_state(histories), {"image", "inspection"}),
                ::testing::IsEmpty());
}

// Only the TEST_P cases are run for each engine; the plain TEST cases of this file run once and
// use no database.
INSTANTIATE_TEST_SUITE_P(Engines, CameraTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         server::testing::engine_name);

}  // namespace
}  // namespace kestrane::camera::testing
