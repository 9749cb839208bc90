// A recorder's configuration snapshot written through the database event functions over the
// importer cache and a real database: the server row, its metadata and version, the cameras as
// they come, go, are disabled and come back, their metadata rows and firmware versions, the
// devices of each kind, and what a failing camera write leaves behind.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "audio/models.hpp"
#include "caches_fixture.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "serialport/models.hpp"
#include "softtrigger/models.hpp"
#include "versioning/models.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;

// The guid runs through the entry, so a test can work out what must be stored: guid 2 gives the
// serial "00-1A-2B-3C-4D-12", the name "Camera 2" and the location "Hall 2". Adding 10 keeps the
// last serial part at two digits for guids up to 89. An empty `ip` makes a camera without an
// address of its own.
CameraConfigData camera_entry(std::int64_t guid, const std::string& ip, bool enabled = true) {
    CameraConfigData c;
    c.camera_id = guid;
    c.enabled = enabled;
    c.ip_address = ip;
    c.device_serial = "00-1A-2B-3C-4D-" + std::to_string(10 + guid);
    c.type_name = "Axion";
    c.device_model = "P100";
    c.camera_name = "Camera " + std::to_string(guid);
    c.firmware = "9.1";
    c.streams = 1;
    c.port = 80;
    c.recording_format = "H264";
    c.frame_rate = 15;
    c.resolution = "1920x1080";
    // The backslashes are escaped, so the value is the readable text with its backslashes and not
    // two raw bytes; the first test expects it back from the column character for character.
    c.recording_schedule = "b'\\x01\\x02'";
    c.metadata = {{"location", "Hall " + std::to_string(guid)}};
    return c;
}

// Runs once per database engine. The pool, the queues and the cache are shared by the recorders of
// one test, so a test with several recorders sees their reports in the same status queue.
class ConfigWriterTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        // A skip in the base SetUp returns from that function alone; without this check the code
        // below would go on and use `tdb_` for a test that is not going to run.
        if (IsSkipped()) return;
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        // The pool gets a plain pointer and does not own the database, which therefore has to
        // outlive it; TearDown keeps to that order.
        w.database = tdb_->db.get();
        pool_ = std::make_unique<DBWriteWrapper>(logger_, w);
        pool_->Start();
    }
    void TearDown() override {
        // The pool goes first because it points at the test database that the base class takes
        // down next.
        pool_.reset();
        CachesDbTest::TearDown();
    }

    // The first call in a test makes the cache and later calls share it, so `direct` counts on the
    // first call alone. Tests that need camera rows known to the cache from the start store them
    // before that call.
    DatabaseEventFunctions& functions_for(const server::Server& s, bool direct = false) {
        if (!cache_) {
            if (direct)
                make_direct_cache();
            else
                make_cache();
            tick();
        }
        EventFunctionsOptions o;
        o.secret = [] { return std::string(kSecret); };
        o.wait_ms = 300;
        // Shared ownership matters beyond lifetime: the class leaves a status change to the end of
        // a write group only when a shared pointer owns it. Keeping the pointer in `functions_`
        // also keeps the returned reference valid when the vector grows, since the pointers move
        // and the objects do not.
        functions_.push_back(std::make_shared<DatabaseEventFunctions>(
            s.id, *cache_, *pool_, user_updates_, status_queue_, logger_, o));
        return *functions_.back();
    }

    // The device lists stay empty here, and an empty list means that the recorder has no such
    // devices: rows stored earlier are removed on save. A test that wants to keep its audio
    // inputs, serial ports or soft triggers must list them in each snapshot it saves.
    USER_CONFIG_DATA snapshot(const std::vector<CameraConfigData>& cameras) {
        USER_CONFIG_DATA d;
        d.modelname = "QX-8";
        d.servername = "Front desk";
        d.platform = "linux-x64";
        d.serverserial = "SN-1";
        d.versionnumber = "5.2";
        d.desiredOldestContent = 30;
        d.secure_password_enabled = true;
        d.has_second_reviewer = true;
        d.cameralist = cameras;
        // The empty "phone" is there on purpose: an empty text must reach its column as null,
        // while "city" is stored as given.
        d.server_mdata_type_sys = {{"city", "Oslo"}, {"phone", ""}};
        return d;
    }

    // Reads the database and not the cache, and goes through `all_objects()` because the tests
    // also look up cameras that carry a removal date.
    camera::Camera stored_camera(std::int64_t server_id, std::int32_t guid) {
        return camera::all_objects()
            .filter("server", Value(server_id))
            .filter("serverDeviceGuid", Value(std::int64_t{guid}))
            .get();
    }
    // Sorted so that a test can compare with an ascending list, whatever order the cache answers
    // in.
    std::vector<std::int32_t> cached_guids(std::int64_t server_id) {
        auto ids = cache_->servers().GetCameraIdsForServer(server_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Takes the reports out of the queue, so a second call returns what was queued since the
    // first. Tests also call it just to discard the reports of their preparation. The tuples give
    // the reports an equality that EXPECT_EQ can use.
    std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>> drain_status_queue() {
        std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>> got;
        while (auto e = status_queue_.get_nowait())
            got.emplace_back(e->server_id, e->update_type_id, e->value);
        return got;
    }
    // Ordered by id, that is by creation: after a camera returns, the closed event comes first and
    // the reopened one second.
    std::vector<camera::CameraEvent> events_of(std::int64_t camera_id) {
        return camera::all_camera_events()
            .filter("camera", Value(camera_id))
            .order_by({"id"})
            .all();
    }
    // The version names of the camera's firmware links.
    std::vector<std::string> firmware_of(std::int64_t camera_id) {
        std::vector<std::string> out;
        for (const auto& link :
             fdb::objects<camera::CameraProduct>().filter("camera", Value(camera_id)).all()) {
            auto v =
                fdb::objects<versioning::ProductVersion>().get("id", Value(link.productVersion_id));
            // Checked inside the helper, so that each test reading firmware also proves that the
            // version is filed under the camera firmware product and not under the recorder's.
            EXPECT_EQ(v.product_id, versioning::CAMERA_FIRMWARE);
            out.push_back(v.name);
        }
        return out;
    }
    // Counts the whole table, which holds the servers' system metadata as well as the cameras'
    // rows. Tests therefore compare two counts and do not rely on an absolute number.
    std::size_t metadata_rows() { return fdb::objects<options::Metadata>().count(); }

    std::unique_ptr<DBWriteWrapper> pool_;
    UserUpdatesQueue user_updates_;
    ScheduledActionStatusQueue status_queue_;
    std::vector<std::shared_ptr<DatabaseEventFunctions>> functions_;
};

TEST_P(ConfigWriterTest, AFirstSnapshotWritesTheServerItsCamerasDevicesMetadataAndVersions) {
    auto rec = served("rec");
    // Three kinds of camera go through one save: one with an address, an analog one without a
    // model, and one listed as the child of camera 1. A rule that treats them alike by mistake
    // shows up in one of the checks below.
    auto& f = functions_for(rec);
    auto ip = camera_entry(1, "10.0.0.5");
    auto analog = camera_entry(2, "");
    analog.type_name = "Analog";
    analog.device_model = "";  // no known model: its firmware is not recorded
    analog.firmware = "1.0";
    auto child = camera_entry(3, "");
    auto data = snapshot({ip, analog, child});
    // Parent guid to child guids: camera 3 belongs to camera 1. The cache is asked for the same
    // relation further down.
    data.server_camera_id_to_child_id_list = {{1, {3}}};
    // A device entry is the guid on the recorder, the name and the server's row id.
    data.audiolist = {{11, "Mic", rec.id}};
    data.seriallist = {{5, "COM1", rec.id}};
    data.softtriggerlist = {{7, "Door", rec.id}};
    f.save_config_data(data);

    auto s = fdb::objects<server::Server>().get("id", Value(rec.id));
    EXPECT_EQ(s.name, "Front desk");
    EXPECT_EQ(s.serial, "SN-1");
    EXPECT_EQ(s.desiredOldestContent, 30);
    EXPECT_EQ(s.enhancedAuth, true);
    EXPECT_TRUE(s.hasSecondReviewer);
    ASSERT_TRUE(s.serverModel_id);
    EXPECT_EQ(fdb::objects<server::ServerModel>().get("id", Value(*s.serverModel_id)).name, "QX-8");
    // An assertion and not an expectation, because the id is dereferenced later when the version's
    // platform is compared.
    ASSERT_TRUE(s.serverPlatform_id);
    // The version is filed under the recorder server product itself.
    auto links = fdb::objects<server::ServerProduct>().filter("server", Value(rec.id)).all();
    ASSERT_EQ(links.size(), 1u);
    auto version =
        fdb::objects<versioning::ProductVersion>().get("id", Value(links[0].productVersion_id));
    // The version row is tied to product and platform as well as to its name, so "5.2" reported by
    // a recorder on another platform would be a different row.
    EXPECT_EQ(version.name, "5.2");
    EXPECT_EQ(version.product_id, versioning::ZQ_SERVER);
    EXPECT_EQ(version.platform_id, *s.serverPlatform_id);
    ASSERT_TRUE(s.metadata_id);
    auto sys = fdb::objects<options::Metadata>().get("id", Value(*s.metadata_id));
    EXPECT_EQ(sys.city, "Oslo");
    // "phone" was reported as an empty text, so the column has to be null and not hold an empty
    // string.
    EXPECT_FALSE(sys.phone);

    auto c1 = stored_camera(rec.id, 1);
    EXPECT_EQ(c1.ipaddr, "10.0.0.5");
    // The stored MAC is the device serial the recorder reported, here "00-1A-2B-3C-4D-11". Camera
    // 2 reported one too, ending in 12, and still has to end up with an empty column.
    EXPECT_EQ(c1.mac, ip.device_serial);
    EXPECT_EQ(c1.name, "Camera 1");
    EXPECT_EQ(c1.port, 80);
    EXPECT_EQ(c1.framerate, 15);
    EXPECT_EQ(c1.format, "H264");
    EXPECT_EQ(c1.resolution, "1920x1080");
    EXPECT_EQ(c1.recordingSchedule, ip.recording_schedule);
    EXPECT_FALSE(c1.removalDate);
    auto model = fdb::objects<camera::CameraModel>().get("id", Value(c1.model_id));
    // The model's full name joins the reported type "Axion" and device model "P100" with a space.
    EXPECT_EQ(model.fullName(), "Axion P100");
    EXPECT_TRUE(model.platform_id);
    EXPECT_EQ(firmware_of(c1.id), std::vector<std::string>{"9.1"});

    auto c2 = stored_camera(rec.id, 2);
    EXPECT_EQ(c2.mac, "");  // an analog camera has no address of its own
    EXPECT_EQ(c2.model_id, camera::UNKNOWN_CAMERA_MODEL_ID);
    EXPECT_TRUE(firmware_of(c2.id).empty());

    EXPECT_EQ(cache_->servers().get_children_for_camera(rec.id, 1), std::vector<std::int32_t>{3});
    // Camera 2 without a model and camera 3 without an address need their metadata just as camera
    // 1 does. The differing "Hall" texts would reveal rows that were joined to the wrong camera
    // when they are written together.
    for (std::int32_t guid : {1, 2, 3}) {
        auto c = stored_camera(rec.id, guid);
        ASSERT_TRUE(c.metadata_id) << guid;
        EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*c.metadata_id)).location,
                  "Hall " + std::to_string(guid));
    }
    EXPECT_EQ(fdb::objects<audio::AudioInput>().filter("server", Value(rec.id)).get().name, "Mic");
    EXPECT_EQ(fdb::objects<serialport::SerialPort>().filter("server", Value(rec.id)).get().name,
              "COM1");
    EXPECT_EQ(fdb::objects<softtrigger::SoftTrigger>().filter("server", Value(rec.id)).get().name,
              "Door");
    // One report for the whole snapshot, although it wrote three cameras and three devices; a
    // report per row would make this list longer.
    EXPECT_EQ(
        drain_status_queue(),
        (std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>>{{rec.id, 2, true}}));
}

// The recorder's names fitted by the API's rules for the same columns: a long one is cut to
// the column's length (at a character boundary), one the rules refuse (a line break, NUL, text
// that is not UTF-8) leaves the column as it was; the rest of the snapshot is written either
// way, and each bad value is logged once, escaped.
TEST_P(ConfigWriterTest, RecorderNamesAreFittedToTheirColumnsAndBadOnesLoggedOnce) {
    auto rec = served("rec");
    auto& f = functions_for(rec);
    auto good = snapshot({camera_entry(1, "10.0.0.5")});
    good.audiolist = {{11, "Mic", rec.id}};
    good.seriallist = {{5, "COM1", rec.id}};
    good.softtriggerlist = {{7, "Door", rec.id}};
    // Gives the five columns a known value first. A refused text leaves the column as it was,
    // which can be checked only when something is already stored there.
    f.save_config_data(good);

    // One name column of the snapshot: `report` puts a value into a copy of the good snapshot and
    // `stored` reads the column back from the database, so the loop below can treat the five
    // columns alike.
    struct Column {
        const char* what;
        const fdb::FieldMeta* field;
        std::string before;  // the stored value of the good snapshot
        std::function<void(USER_CONFIG_DATA&, const std::string&)> report;
        std::function<std::string()> stored;
    };
    const std::vector<Column> columns{
        {"server name", server::Server::meta().field("name"), "Front desk",
         [](USER_CONFIG_DATA& d, const std::string& v) { d.servername = v; },
         [&] { return fdb::objects<server::Server>().get("id", Value(rec.id)).name; }},
        {"camera name", camera::Camera::meta().field("name"), "Camera 1",
         [](USER_CONFIG_DATA& d, const std::string& v) { d.cameralist[0].camera_name = v; },
         [&] { return stored_camera(rec.id, 1).name; }},
        {"audio input name", audio::AudioInput::meta().field("name"), "Mic",
         [&](USER_CONFIG_DATA& d, const std::string& v) {
             // The guid stays 11 as in the good snapshot. With another guid the save would make a
             // new row and drop the old one, and there would be no earlier name to keep.
             d.audiolist = {{11, v, rec.id}};
         },
         [&] {
             return fdb::objects<audio::AudioInput>().filter("server", Value(rec.id)).get().name;
         }},
        {"serial port name", serialport::SerialPort::meta().field("name"), "COM1",
         [&](USER_CONFIG_DATA& d, const std::string& v) {
             d.seriallist = {{5, v, rec.id}};
         },
         [&] {
             return fdb::objects<serialport::SerialPort>()
                 .filter("server", Value(rec.id))
                 .get()
                 .name;
         }},
        {"soft trigger name", softtrigger::SoftTrigger::meta().field("name"), "Door",
         [&](USER_CONFIG_DATA& d, const std::string& v) {
             d.softtriggerlist = {{7, v, rec.id}};
         },
         [&] {
             return fdb::objects<softtrigger::SoftTrigger>()
                 .filter("server", Value(rec.id))
                 .get()
                 .name;
         }},
    };
    // Values are built from the column's length because the columns need not have the same one.
    // `logged` is separate from `stored`, since a cut text is logged although it is written.
    struct Bad {
        const char* what;
        std::function<std::string(std::size_t length)> value;   // for a column of this length
        std::function<std::string(std::size_t length)> stored;  // empty: the column keeps its own
        bool logged;
    };
    // For a column of 100 characters the first case reports 250 and expects the first 100. The NUL
    // case passes its length of 6, because a string made from the bare literal would end before
    // the NUL and test nothing.
    const std::vector<Bad> bads{
        {"far too long", [](std::size_t n) { return std::string(n + 150, 'x'); },
         [](std::size_t n) { return std::string(n, 'x'); }, true},
        {"too long in two-byte characters",
         [](std::size_t n) {
             std::string s;
             // For a column of 100 this makes 103 characters in 206 bytes, of which 100 characters
             // in 200 bytes must remain. A limit counted in bytes would keep 50 characters and
             // fail the comparison.
             for (std::size_t i = 0; i < n + 3; ++i) s += "\xc3\xa9";
             return s;
         },
         [](std::size_t n) {
             std::string s;
             for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
             return s;
         },
         true},
        {"a line break", [](std::size_t) { return std::string("Hall\n[audit] forged"); }, {}, true},
        {"a carriage return", [](std::size_t) { return std::string("Hall\rB"); }, {}, true},
        {"NUL", [](std::size_t) { return std::string("Hall\0B", 6); }, {}, true},
        {"not UTF-8", [](std::size_t) { return std::string("Hall \xff"); }, {}, true},
        {"a Unicode line separator, which the API takes too",
         [](std::size_t) {
             // The literal is split before the B because a hex escape takes as many hex digits as
             // follow: written in one piece, the B would be read as part of the escape.
             return std::string(
                 "Hall\xe2\x80\xa8"
                 "B");
         },
         [](std::size_t) {
             return std::string(
                 "Hall\xe2\x80\xa8"
                 "B");
         },
         false},
    };
    for (const auto& column : columns) {
        SCOPED_TRACE(column.what);
        ASSERT_TRUE(column.field);
        // Checked before the cast below: a negative length would turn into a huge unsigned one and
        // the test values would be built from that.
        ASSERT_GT(column.field->options.max_length, 0);
        const auto length = static_cast<std::size_t>(column.field->options.max_length);
        // Each value must start from the good name; otherwise "unchanged" could mean that the
        // previous bad value was still there.
        ASSERT_EQ(column.stored(), column.before);
        for (const auto& bad : bads) {
            SCOPED_TRACE(bad.what);
            // Taken anew for each value, since the log goes on growing over the whole test; the
            // check afterwards looks at the difference.
            const long lines_before = count_lines("the recorder reports for");
            const std::string value = bad.value(length);
            // The second round reports the same text again and must add no log line, as the last
            // logged text is remembered per record and field. The oldest-content value goes 31,
            // then 32, while the good snapshot has 30, so each round proves that the rest of its
            // snapshot was written.
            for (int round = 0; round < 2; ++round) {
                auto data = good;
                data.desiredOldestContent = 31 + round;  // the rest of the snapshot goes on
                column.report(data, value);
                ASSERT_NO_THROW(f.save_config_data(data));
                EXPECT_EQ(
                    fdb::objects<server::Server>().get("id", Value(rec.id)).desiredOldestContent,
                    31 + round);
                EXPECT_EQ(column.stored(), bad.stored ? bad.stored(length) : column.before);
            }
            // Once for both snapshots; the line is one line, whatever the value held.
            EXPECT_EQ(count_lines("the recorder reports for"), lines_before + (bad.logged ? 1 : 0));
            if (bad.logged) {
                std::string line;
                // The loop keeps the last matching line, which is the one this value caused. Its
                // closing line break is cut off because the checks below accept none inside the
                // text.
                for (const auto& l : log_lines())
                    if (l.find("the recorder reports for") != std::string::npos)
                        line = l.substr(0, l.find_last_not_of('\n') + 1);  // without its end
                EXPECT_NE(line.find("Server " + std::to_string(rec.id)), std::string::npos) << line;
                for (const char* raw : {"\n", "\r", "\xe2\x80\xa8", "\xff"})
                    EXPECT_EQ(line.find(raw), std::string::npos) << line;
                // Searched as a character: as a C string, "\0" is empty, and an empty text is
                // found in every line.
                EXPECT_EQ(line.find('\0'), std::string::npos);
            }
            // The good name again, so that the next value starts from it.
            f.save_config_data(good);
            ASSERT_EQ(column.stored(), column.before);
        }
    }
}

TEST_P(ConfigWriterTest, ALaterSnapshotChangesOnlyTheCamerasThatWentWereDisabledOrCameBack) {
    auto rec = served("rec");
    // Camera 4 was disabled earlier while its video was lost.
    auto back = camera(rec, 4);
    // The state a disabled camera is left in: a removal date and the note that a video loss was
    // open. No event row is stored, so an event that appears later can come from the flag alone.
    back.removalDate = fdb::now() - 1h;
    back.createNewVideoLossEventWhenEnabled = true;
    back.save();
    // Comes after the row of camera 4 is saved, because this call makes the cache.
    auto& f = functions_for(rec);
    auto disabled_before = camera_entry(4, "10.0.0.4", false);
    f.save_config_data(snapshot({camera_entry(1, "10.0.0.1"), camera_entry(2, "10.0.0.2"),
                                 camera_entry(3, "10.0.0.3"), disabled_before}));
    // Still disabled: it keeps the date it went away at.
    EXPECT_EQ(stored_camera(rec.id, 4).removalDate, back.removalDate);
    const auto c2 = stored_camera(rec.id, 2);
    // Opens a video loss without an end on camera 2, so that disabling the camera has something to
    // close and to remember.
    ASSERT_TRUE(f.CreateIfNewCameraEvent(2, camera::EVENT_VIDEO_LOSS, "", fdb::now() - 5min,
                                         std::nullopt, 0));
    // A copy of camera 1 from before the second snapshot, to show that its status and metadata row
    // are left alone.
    const auto unchanged = stored_camera(rec.id, 1);
    // Throws away the first snapshot's report; the check further down then sees the second
    // snapshot's alone.
    drain_status_queue();
    // A tracker that does nothing when shaken. What counts here is whether it is still held under
    // its key.
    struct Still : Shakeable {
        void shake() override {}
    };
    // The second number of the key is the camera's guid. Both trackers share the 77, so stopping
    // by that number alone would wrongly take camera 1's tracker along with camera 3's.
    cache_->shake().start_shaking(rec.id, {77, 3}, std::make_shared<Still>());
    cache_->shake().start_shaking(rec.id, {77, 1}, std::make_shared<Still>());

    // 1 as before, 2 disabled, 3 gone, 4 enabled again.
    f.save_config_data(snapshot({camera_entry(1, "10.0.0.1"), camera_entry(2, "10.0.0.2", false),
                                 camera_entry(4, "10.0.0.4")}));

    auto c1 = stored_camera(rec.id, 1);
    EXPECT_FALSE(c1.removalDate);
    EXPECT_EQ(c1.status_id, unchanged.status_id);
    // The same id means that the existing metadata row was kept and not replaced by an equal one.
    EXPECT_EQ(c1.metadata_id, unchanged.metadata_id);
    EXPECT_TRUE(events_of(c1.id).empty());

    auto gone_dis = stored_camera(rec.id, 2);
    EXPECT_TRUE(gone_dis.removalDate);  // kept in the database, not taken off again
    // 4 is Locating, the status given to a disabled camera that has an address; camera 2 reported
    // 10.0.0.2.
    EXPECT_EQ(gone_dis.status_id, 4);
    // The flag tells that a video loss was open at the moment of disabling, so it has to be worked
    // out before the events are closed. The disconnection flag stays false since no such event was
    // open.
    EXPECT_TRUE(gone_dis.createNewVideoLossEventWhenEnabled);
    EXPECT_FALSE(gone_dis.createNewDisconnectEventWhenEnabled);
    auto lost = events_of(c2.id);
    // Still the one row from above, now with an end: disabling closes the event and adds none.
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_TRUE(lost[0].endTime);
    EXPECT_FALSE(f.IsCameraActive(2));

    auto c3 = stored_camera(rec.id, 3);
    EXPECT_TRUE(c3.removalDate);
    EXPECT_EQ(c3.status_id, 4);
    // The gone camera's duration rules stop; the kept camera's go on.
    EXPECT_FALSE(cache_->shake().stop_shaking(rec.id, {77, 3}));
    // The answer tells whether a tracker was there to stop: none for camera 3, one for camera 1.
    EXPECT_TRUE(cache_->shake().stop_shaking(rec.id, {77, 1}));

    auto c4 = stored_camera(rec.id, 4);
    EXPECT_FALSE(c4.removalDate);
    // The flag is used up by the return. Were it left set, a later return would reopen a video
    // loss that was not open when the camera went.
    EXPECT_FALSE(c4.createNewVideoLossEventWhenEnabled);
    auto reopened = events_of(c4.id);
    ASSERT_EQ(reopened.size(), 1u);
    EXPECT_EQ(reopened[0].cameraEventType_id, camera::EVENT_VIDEO_LOSS);
    EXPECT_FALSE(reopened[0].endTime);
    EXPECT_TRUE(f.IsCameraActive(4));

    // Disabled and gone differ here: camera 2 is still reported and stays in the cache, though not
    // active, while camera 3 is no longer listed and is dropped.
    EXPECT_EQ(cached_guids(rec.id), (std::vector<std::int32_t>{1, 2, 4}));
    EXPECT_EQ(
        drain_status_queue(),
        (std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>>{{rec.id, 2, true}}));

    // Camera 2 comes back in turn and gets its video loss reopened.
    f.save_config_data(snapshot(
        {camera_entry(1, "10.0.0.1"), camera_entry(2, "10.0.0.2"), camera_entry(4, "10.0.0.4")}));
    EXPECT_FALSE(stored_camera(rec.id, 2).removalDate);
    auto again = events_of(c2.id);
    // The closed event is not opened again; a new row is added, so index 0 is the old loss and
    // index 1 the one open now.
    ASSERT_EQ(again.size(), 2u);
    EXPECT_FALSE(again[1].endTime);
}

TEST_P(ConfigWriterTest, DevicesFollowTheReportedListOfEachKind) {
    auto rec = served("rec");
    auto other = served("other");
    auto& f = functions_for(rec);
    // The same steps run for three tables. `report` fills the kind's list in a snapshot, `store`
    // writes a row past the cache, and `rows` reads a server's rows back.
    struct Kind {
        const char* name;
        std::function<void(USER_CONFIG_DATA&, std::vector<ServerDeviceEntry>)> report;
        std::function<void(std::int64_t, std::int32_t, const std::string&)> store;
        std::function<std::map<std::int32_t, std::pair<std::int64_t, std::string>>(std::int64_t)>
            rows;  // guid -> (row id, name)
    };
    auto rows_of = [](auto query) {
        std::map<std::int32_t, std::pair<std::int64_t, std::string>> out;
        for (const auto& r : query.all()) out[r.serverDeviceGuid] = {r.id, r.name};
        return out;
    };
    // Takes the row by value, so an empty object of the table's type is enough to choose the
    // table.
    auto store = [](auto row, std::int64_t server, std::int32_t guid, const std::string& name) {
        row.server_id = server;
        row.serverDeviceGuid = guid;
        row.name = name;
        fdb::save(row);
    };
    const Kind kinds[] = {
        {"audio inputs", [](auto& d, auto e) { d.audiolist = e; },
         [&](auto s, auto g, auto n) { store(audio::AudioInput{}, s, g, n); },
         [&](auto s) {
             return rows_of(fdb::objects<audio::AudioInput>().filter("server", Value(s)));
         }},
        {"serial ports", [](auto& d, auto e) { d.seriallist = e; },
         [&](auto s, auto g, auto n) { store(serialport::SerialPort{}, s, g, n); },
         [&](auto s) {
             return rows_of(fdb::objects<serialport::SerialPort>().filter("server", Value(s)));
         }},
        {"soft triggers", [](auto& d, auto e) { d.softtriggerlist = e; },
         [&](auto s, auto g, auto n) { store(softtrigger::SoftTrigger{}, s, g, n); },
         [&](auto s) {
             return rows_of(fdb::objects<softtrigger::SoftTrigger>().filter("server", Value(s)));
         }},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        // Guid 11 stays with a new name, 13 is no longer listed and 12 is new, which covers
        // update, removal and creation in one save. The other server's row also has guid 13, so a
        // removal that did not look at the server would take it too.
        k.store(rec.id, 11, "old 11");
        k.store(rec.id, 13, "old 13");
        k.store(other.id, 13, "other's 13");
        // Remembered to tell an update from a delete and insert: both would give the right name,
        // but the second would change the id.
        const auto kept_id = k.rows(rec.id).at(11).first;
        // The lists of the other two kinds are empty in this snapshot. That does not disturb the
        // loop, as a kind's rows are stored at the start of its own round and not read after it.
        auto data = snapshot({});
        k.report(data, {{11, "new 11", rec.id}, {12, "new 12", rec.id}});
        f.save_config_data(data);
        auto got = k.rows(rec.id);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got.at(11), std::make_pair(kept_id, std::string("new 11")));
        EXPECT_EQ(got.at(12).second, "new 12");
        EXPECT_EQ(k.rows(other.id).at(13).second, "other's 13");
    }
}

TEST_P(ConfigWriterTest, MacAddressAndOldestContent) {
    auto rec = served("rec");
    auto& f = functions_for(rec);
    struct Case {
        const char* model;
        const char* reported;
        const char* stored;
    };
    // The same address is reported twice and the model name alone decides. The container comes
    // first, so the second case also shows that the placeholder address is overwritten by a real
    // one.
    const Case cases[] = {{"zqDocker", "00-1A-2B-3C-4D-5E", "00-00-00-00-00-00"},
                          {"QX-8", "00-1A-2B-3C-4D-5E", "00-1A-2B-3C-4D-5E"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        f.SaveServerMac(c.reported, c.model);
        EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(rec.id)).mac, c.stored);
    }
    // Cut to whole seconds so that the exact comparison below does not depend on how fine a
    // fraction the engine's column keeps.
    const auto oldest = std::chrono::floor<std::chrono::seconds>(fdb::now()) - 48h;
    f.SaveOldestContentForServer(oldest);
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(rec.id)).oldestContent, oldest);
}

TEST_P(ConfigWriterTest, MetadataRowsAreWrittenOnlyWhenTheyChange) {
    auto rec = served("rec");
    auto& f = functions_for(rec);
    const auto data = snapshot({camera_entry(1, "10.0.0.1"), camera_entry(2, "10.0.0.2")});
    f.save_config_data(data);
    const auto rows = metadata_rows();
    const std::string table = options::Metadata::meta().table;
    // Counts statements that name the metadata table and do not start with SELECT; `rfind` with
    // position 0 looks at the start alone. The server's system metadata is in the same table, so a
    // count of 0 covers that row too.
    auto metadata_writes = [&](const fdb::StatementLog& log) {
        long n = 0;
        for (const auto& s : log.statements())
            if (s.sql.find(table) != std::string::npos && s.sql.rfind("SELECT", 0) != 0) ++n;
        return n;
    };
    {
        fdb::StatementLog log;
        f.save_config_data(data);
        EXPECT_EQ(metadata_writes(log), 0);
    }
    auto changed = data;
    // Index 1 is camera 2. Camera 1 keeps its map, so one changed camera must cost one write and
    // not one per camera.
    changed.cameralist[1].metadata = {{"location", "Yard"}};
    {
        fdb::StatementLog log;
        f.save_config_data(changed);
        EXPECT_EQ(metadata_writes(log), 1);
    }
    // The changed map went into the row the camera already had.
    EXPECT_EQ(metadata_rows(), rows);
    auto c2 = stored_camera(rec.id, 2);
    EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*c2.metadata_id)).location, "Yard");

    // The single-row operation: empty map, same map, another map, no row yet.
    const MetadataValues yard = metadata_values({{"location", "Yard"}});
    const MetadataValues gate = metadata_values({{"location", "Gate"}});
    // An empty map gives nothing back even when an id is passed, and the row keeps "Yard", which
    // the next line relies on for its unchanged case.
    EXPECT_FALSE(f.UpdateOrCreateCameraMetaData(c2.metadata_id, {}));
    EXPECT_EQ(f.UpdateOrCreateCameraMetaData(c2.metadata_id, yard), c2.metadata_id);
    EXPECT_EQ(f.UpdateOrCreateCameraMetaData(c2.metadata_id, gate), c2.metadata_id);
    EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*c2.metadata_id)).location, "Gate");
    auto made = f.UpdateOrCreateCameraMetaData(std::nullopt, yard);
    ASSERT_TRUE(made);
    // Without an id a new row is made even though it starts from a map used before; equal contents
    // are not shared between rows.
    EXPECT_NE(made, c2.metadata_id);
    EXPECT_EQ(metadata_rows(), rows + 1);
}

TEST_P(ConfigWriterTest, AFailingCameraWriteLeavesNeitherMetadataRowsNorCameraValues) {
    auto rec = served("rec");
    // Stored without metadata, so the write below has to make a metadata row before it reaches the
    // camera values that fail.
    camera(rec, 1, "before");
    auto& f = functions_for(rec, /*direct=*/true);
    const auto rows = metadata_rows();
    ServerCamera values;
    values.values = {{"name", Value(std::string("after"))},
                     {"model", Value(std::int64_t{999999})}};  // no such model
    values.metadata = metadata_values({{"location", "Hall"}});
    // The unknown model breaks the camera statement after the metadata row was inserted. Both
    // belong to one transaction, so the row count and the camera must be as before.
    EXPECT_ANY_THROW(f.update_camera_config({{1, values}}));
    EXPECT_EQ(metadata_rows(), rows);
    auto stored = stored_camera(rec.id, 1);
    EXPECT_EQ(stored.name, "before");
    EXPECT_FALSE(stored.metadata_id);
    // The cache still tells what the database holds, so the next write goes out whole.
    auto cached = cache_->servers().FindCamera(rec.id, 1);
    ASSERT_TRUE(cached);
    // Were the cache to take over "after" despite the failure, a later write could find the name
    // unchanged and leave it out, and the database would keep "before".
    EXPECT_EQ(cached->name, "before");
    EXPECT_FALSE(cached->metadata_id);

    // Removes the model, which is the last pair in the list; the name alone remains and the same
    // call now succeeds.
    values.values.pop_back();
    f.update_camera_config({{1, values}});
    stored = stored_camera(rec.id, 1);
    EXPECT_EQ(stored.name, "after");
    ASSERT_TRUE(stored.metadata_id);
    EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*stored.metadata_id)).location,
              "Hall");
}

TEST_P(ConfigWriterTest, StatementsPerSnapshotDoNotGrowWithTheCameras) {
    // A recorder whose snapshot fills the process's lookups first, then two of 5 and 20 cameras.
    auto warm = served("warm");
    auto small = served("small");
    auto large = served("large");
    // Stores the rows as well as building the entries, so the snapshots below update known cameras
    // and make none. It has to run for the three recorders before the first `functions_for`, which
    // makes the cache.
    auto cameras_of = [&](const server::Server& s, int n) {
        std::vector<CameraConfigData> out;
        for (int i = 1; i <= n; ++i) {
            camera(s, i);
            out.push_back(camera_entry(i, "10.0.0." + std::to_string(i)));
        }
        return out;
    };
    const auto warm_cameras = cameras_of(warm, 3);
    const auto small_cameras = cameras_of(small, 5);
    const auto large_cameras = cameras_of(large, 20);
    // Without this save the small recorder would pay for filling the shared lookups and the
    // comparison with the large one would be uneven.
    functions_for(warm).save_config_data(snapshot(warm_cameras));
    auto& s = functions_for(small);
    auto& l = functions_for(large);
    // The counter lives for one save, so the reading for one recorder does not include the other's
    // statements.
    auto count = [](DatabaseEventFunctions& f, const USER_CONFIG_DATA& d) {
        fdb::StatementCounter counter;
        f.save_config_data(d);
        return counter.count();
    };
    const auto small_first = count(s, snapshot(small_cameras));
    const auto large_first = count(l, snapshot(large_cameras));
    // 5 and 20 cameras must cost the same; a single statement per camera would already make a
    // difference of 15.
    EXPECT_EQ(small_first, large_first);
    const auto small_again = count(s, snapshot(small_cameras));
    const auto large_again = count(l, snapshot(large_cameras));
    EXPECT_EQ(small_again, large_again);
    // Every camera's metadata changed at once.
    auto renamed = [&](std::vector<CameraConfigData> cameras) {
        // The text contains the camera's name, so the values differ from camera to camera and one
        // shared value for the whole update would not do.
        for (auto& c : cameras) c.metadata = {{"location", "Renamed " + c.camera_name}};
        return snapshot(cameras);
    };
    const auto small_renamed = count(s, renamed(small_cameras));
    const auto large_renamed = count(l, renamed(large_cameras));
    EXPECT_EQ(small_renamed, large_renamed);
    // The count alone would also be met by an update that mixes up the rows; the last of the 20
    // cameras shows that values and rows were matched.
    EXPECT_EQ(fdb::objects<options::Metadata>()
                  .get("id", Value(*stored_camera(large.id, 20).metadata_id))
                  .location,
              "Renamed Camera 20");
    std::printf("statements per snapshot: first %llu, again %llu, all metadata changed %llu\n",
                static_cast<unsigned long long>(large_first),
                static_cast<unsigned long long>(large_again),
                static_cast<unsigned long long>(large_renamed));
}

// A new recorder's first snapshot makes its cameras in one multi-row INSERT rather than one
// statement each: the same rows as made one by one (Locating, in the listed order), and the
// statements do not grow with the number of new cameras.
TEST_P(ConfigWriterTest, ANewRecordersFirstSnapshotMakesItsCamerasTogetherInTheListedOrder) {
    auto warm = served("warm");
    auto small = served("small");
    auto large = served("large");
    // Builds entries without storing rows, unlike the helper of the previous test, because here
    // the save itself has to make the cameras.
    auto new_cameras = [](std::vector<std::int32_t> guids) {
        std::vector<CameraConfigData> out;
        for (auto guid : guids) out.push_back(camera_entry(guid, "10.0.1." + std::to_string(guid)));
        return out;
    };
    functions_for(warm).save_config_data(snapshot(new_cameras({1, 2, 3})));
    // Listed out of guid order, one guid twice.
    const std::vector<std::int32_t> large_guids = {17, 4,  9, 30, 1, 22, 8, 15, 2, 11,
                                                   5,  26, 3, 19, 7, 13, 4, 28, 6, 10};
    auto& s = functions_for(small);
    auto& l = functions_for(large);
    const std::string camera_table = camera::Camera::meta().table;
    struct Counted {
        std::uint64_t statements = 0;
        std::size_t camera_inserts = 0;
    };
    auto count = [&](DatabaseEventFunctions& f, const USER_CONFIG_DATA& d) {
        fdb::StatementCounter counter;
        fdb::StatementLog log;
        f.save_config_data(d);
        // The count is read right after the save, before anything else in this function runs.
        Counted c{counter.count(), 0};
        // The quotes are optional because engines quote names differently. The space and bracket
        // after the name keep tables whose names merely begin with the camera table's from being
        // counted.
        const std::regex into_cameras("^INSERT INTO [\"`]?" + camera_table + "[\"`]? \\(");
        for (const auto& st : log.statements())
            if (std::regex_search(st.sql, into_cameras)) ++c.camera_inserts;
        return c;
    };
    const Counted small_first = count(s, snapshot(new_cameras({1, 2, 3, 4, 5})));
    const Counted large_first = count(l, snapshot(new_cameras(large_guids)));
    // 5 new cameras against 19: the large list has 20 entries, but guid 4 is in it twice.
    EXPECT_EQ(small_first.statements, large_first.statements);
    EXPECT_EQ(large_first.camera_inserts, 1u);
    std::printf("first snapshot statements: 5 new cameras %llu, 20 new cameras %llu\n",
                static_cast<unsigned long long>(small_first.statements),
                static_cast<unsigned long long>(large_first.statements));

    std::int64_t previous = 0;
    std::set<std::int32_t> seen;
    for (auto guid : large_guids) {
        SCOPED_TRACE(guid);
        // The second 4 comes after 13, whose id is higher, so checking it again would break the
        // rising order tested below.
        if (!seen.insert(guid).second) continue;
        auto rows = camera::all_objects()
                        .filter("server", Value(large.id))
                        .filter("serverDeviceGuid", Value(std::int64_t{guid}))
                        .all();
        ASSERT_EQ(rows.size(), 1u);
        // Rising ids in list order show that the rows were made in the order the recorder listed
        // them and not sorted by guid.
        EXPECT_GT(rows[0].id, previous);
        previous = rows[0].id;
        EXPECT_EQ(rows[0].status_id, 4);  // Locating until the recorder reports it
        EXPECT_EQ(rows[0].name, "Camera " + std::to_string(guid));
        // A row made in a joint INSERT must still carry its save time, as one saved by itself
        // would.
        EXPECT_NE(rows[0].lastSaveOrUpdate, fdb::DateTime{});
        // The cache has to learn which id belongs to which guid although the rows came from a
        // single statement.
        EXPECT_EQ(cache_->servers().FindCamera(large.id, guid)->id, rows[0].id);
    }
    // 19 rows for 20 entries: the repeated guid made no second camera.
    EXPECT_EQ(camera::all_objects().filter("server", Value(large.id)).count(), seen.size());
    // A camera the recorder adds later is made with the cameras already known.
    auto grown = large_guids;
    grown.push_back(40);
    grown.push_back(41);
    const Counted added = count(l, snapshot(new_cameras(grown)));
    // The two added cameras share one INSERT, and the 19 known ones are not inserted again.
    EXPECT_EQ(added.camera_inserts, 1u);
    EXPECT_GT(stored_camera(large.id, 41).id, stored_camera(large.id, 40).id);
}

// Runs the tests on each engine the helper lists and puts the engine's name into the test's name,
// so a failure shows where it happened.
INSTANTIATE_TEST_SUITE_P(Engines, ConfigWriterTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
