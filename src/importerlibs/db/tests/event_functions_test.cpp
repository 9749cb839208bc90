// The database event functions over the importer cache and a real database: the server status
// from open events, camera statuses with overrides and children, the dynamic-DNS request and the
// server-log file at loopback listeners, e-mail checks, rule alerts and trackers, serial-port
// closes and the status queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "caches_fixture.hpp"
#include "fake_service.hpp"
#include "importerlibs/db/event_functions.hpp"
#include "messaging/ipc_listener.hpp"
#include "rules/duration_tracker.hpp"
#include "rules/service_actions.hpp"
#include "server/media.hpp"

namespace kestrane::importerlibs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace S = ServerStatusIds;

// Server event types of the test and the statuses their (pretend) classes declare on opening.
constexpr std::int64_t FAN = 18, DISCONNECTED = 14, UPDATE_INSTALLING = 10001, TEMPERATURE = 11,
                       STORAGE = 13;
// A type missing from this map gives nullopt in the callback functions_for installs. An open
// STORAGE event therefore has no say in the server status, which comes out as Connected in the
// first test.
const std::map<std::int64_t, std::int64_t> kOnOpen = {
    {FAN, S::Warning},
    {DISCONNECTED, S::Bad},
    {UPDATE_INSTALLING, S::Locating},
    {TEMPERATURE, S::LoginFailure}};  // STORAGE declares none

// A recorder event as the e-mail actions hand it over.
struct MailEvent : rules::RuleServiceEvent {
    // Both hold database row ids, not the recorder's own camera number: the e-mail test stores
    // cam.id here although that camera was made with number 3. Left unset, the getters answer
    // nullopt.
    std::optional<std::int64_t> server, camera_row;
    bool openingEvent() const override { return true; }
    std::optional<std::int64_t> eventTypeRowId() const override { return 7; }
    std::optional<std::int64_t> groupId() const override { return organization::ROOT_GROUP_ID; }
    std::optional<std::int64_t> serverId() const override { return server; }
    std::optional<std::int64_t> cameraId() const override { return camera_row; }
    bool closeImmediately() const override { return false; }
    bool saveCalled() const override { return false; }
    bool createdNewEvent() const override { return false; }
    bool closedEvent() const override { return false; }
    std::optional<rules::EventRow> db_event() const override { return std::nullopt; }
    db::DateTime GetZqapiTimestamp() const override { return when; }
    db::DateTime eventReceivedTime() const override { return when; }
    std::int64_t count_in_duration() const override { return 0; }
    rules::TrackerKey unique_key() const override { return {1}; }
    double estimated_duration() const override { return 0; }
    bool is_camera_event() const override { return true; }
    // Taken once per object and cut to whole seconds, so both time getters return the same
    // instant.
    db::DateTime when = std::chrono::floor<std::chrono::seconds>(fdb::now());
};

class EventFunctionsTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        // A skip raised in the base SetUp returns from that call only. Without this check the pool
        // would be built for a test that is not going to run, on a database the fixture may not
        // have opened.
        if (IsSkipped()) return;
        WriteQueueOptions w;
        w.settings = WriteQueueSettings{};
        w.database = tdb_->db.get();
        pool_ = std::make_unique<DBWriteWrapper>(logger_, w);
        pool_->Start();
    }
    void TearDown() override {
        // The pool was given a raw pointer to the fixture's database, so it has to go before the
        // base TearDown runs.
        pool_.reset();
        // The media root is set through a free function and outlives the fixture. Clearing it
        // keeps the folder of a ServerLogTest from leaking into the next test.
        server::set_media_root({});
        CachesDbTest::TearDown();
    }

    // The functions of a server after the cache's first tick.
    DatabaseEventFunctions& functions_for(const server::Server& s) {
        // The cache is made on the first call only and shared by later ones. Rows a test stores
        // before that call are picked up by the first tick; changes made afterwards need a reload
        // or a direct edit of the cached object.
        if (!cache_) {
            make_cache();
            tick();
        }
        EventFunctionsOptions o;
        o.on_open_status = [](std::int64_t type) -> std::optional<std::int64_t> {
            auto it = kOnOpen.find(type);
            if (it == kOnOpen.end()) return std::nullopt;
            return it->second;
        };
        o.secret = [] { return std::string(kSecret); };
        o.wait_ms = 300;
        // Each call appends a new object, even for a server that already has one. The vector holds
        // shared pointers, so references returned earlier stay valid when it grows, and the last
        // test can pass functions_.back() on as the owner.
        functions_.push_back(std::make_shared<DatabaseEventFunctions>(
            s.id, *cache_, *pool_, user_updates_, status_queue_, logger_, o));
        return *functions_.back();
    }
    // Queries the row anew, so a check sees what reached the database and not the copy a test
    // holds from before the call.
    server::Server stored(std::int64_t id) {
        return fdb::objects<server::Server>().get("id", Value(id));
    }
    camera::Camera stored_camera(std::int64_t id) {
        return camera::all_objects().get("id", Value(id));
    }
    // Minutes after a base two hours ago, fixed for the test: two calls with one minute name one
    // time even when the clock passes a second between them.
    fdb::DateTime at(int minute) { return base_ + std::chrono::minutes(minute); }
    // Whole seconds leave no fraction to lose when a time is stored and read back, so tests can
    // compare with EXPECT_EQ. The largest offset used is at(30), which is still an hour and a half
    // in the past.
    const fdb::DateTime base_ =
        std::chrono::floor<std::chrono::seconds>(fdb::now()) - std::chrono::hours(2);

    std::unique_ptr<DBWriteWrapper> pool_;
    UserUpdatesQueue user_updates_;
    ScheduledActionStatusQueue status_queue_;
    std::vector<std::shared_ptr<DatabaseEventFunctions>> functions_;
};

// Opens each case's events on its own server, asks for one status update and reads the row back.
// The servers do not share events, so the cases cannot affect each other.
TEST_P(EventFunctionsTest, ServerStatusFollowsTheMostSevereOpenEvent) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> open;
        std::int64_t expected;
    };
    // In the first case the winning status belongs to the event opened last, in the second to the
    // one opened first. Neither opening order nor recency can explain both results, only the rank
    // of the status.
    const Case cases[] = {
        {"warning and locating", {FAN, UPDATE_INSTALLING}, S::Locating},
        {"login failure and bad", {TEMPERATURE, DISCONNECTED}, S::LoginFailure},
        {"kinds without a status", {STORAGE}, S::Connected},
        {"no open event", {}, S::Connected},
    };
    std::vector<server::Server> recs;
    // All records start as Bad, so an expected Connected shows that the update wrote something.
    // They are made in a loop of their own because the first functions_for call below loads the
    // cache.
    for (const auto& c : cases) recs.push_back(served(std::string("rec ") + c.name, S::Bad));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        auto& f = functions_for(recs[i]);
        for (auto type : cases[i].open)
            ASSERT_TRUE(f.server_events().CreateIfNewServerEvent(f.serverId(), type, 1, at(0),
                                                                 std::nullopt, "", 0));
        f.UpdateServerStatus(at(1));
        EXPECT_EQ(stored(recs[i].id).serverStatus_id, cases[i].expected);
    }
}

// Covers the status changes that depend on the present status: Maintenance resists all three
// calls, and Discovering is taken up from Locating but not from Connected.
TEST_P(EventFunctionsTest, MaintenanceIsKeptAndDiscoveringFollowsOnlyLocating) {
    auto held = served("held", S::Maintenance);
    auto locating = served("locating", S::Locating);
    auto connected = served("connected", S::Connected);
    auto& h = functions_for(held);
    // An open event that declares Bad gives UpdateServerStatus a reason to change the status, so
    // keeping Maintenance is a real refusal and not just a lack of cause.
    ASSERT_TRUE(h.server_events().CreateIfNewServerEvent(h.serverId(), DISCONNECTED, 1, at(0),
                                                         std::nullopt, "", 0));
    h.UpdateServerStatus(at(1));
    h.SaveLocateStatus(at(1));
    h.SaveDiscoverStatus(at(1));
    EXPECT_EQ(stored(held.id).serverStatus_id, S::Maintenance);

    functions_for(locating).SaveDiscoverStatus(at(1));
    EXPECT_EQ(stored(locating.id).serverStatus_id, S::Discovering);
    functions_for(connected).SaveDiscoverStatus(at(1));
    EXPECT_EQ(stored(connected.id).serverStatus_id, S::Connected);
    // The same record that refused Discovering accepts Locating, which shows that the refusal hung
    // on the status it had and not on the server.
    functions_for(connected).SaveLocateStatus(at(1));
    EXPECT_EQ(stored(connected.id).serverStatus_id, S::Locating);
}

TEST_P(EventFunctionsTest, MaintenanceHandsADialInServerBackToTheMainImporter) {
    auto rec = served("dials in");
    // Written before functions_for makes the cache, so the first tick already reads connection
    // type 2.
    fdb::objects<server::Server>()
        .filter("id", Value(rec.id))
        .update({{"connectionType", Value(2)}});
    auto& f = functions_for(rec);
    move_to_importer(rec.id, 1);
    f.SaveMaintenanceStatus(at(0));
    auto back = stored(rec.id);
    EXPECT_EQ(back.serverStatus_id, S::Maintenance);
    EXPECT_EQ(back.importer_id, 1);
}

TEST_P(EventFunctionsTest, CameraStatusOverridesAndConnectionTimes) {
    struct Case {
        const char* name;
        std::int64_t initial;
        std::optional<std::int64_t> open_event;
        std::int64_t asked;
        std::int64_t expected;
        // Each case sets exactly one of the two flags. With neither set, the check below would
        // expect the old time at(0) to remain.
        bool gets_connection_time, clears_connection_time;
    };
    // With an open event the asked status 1 is not what gets stored: an open video loss turns it
    // into 5, an open camera disconnect into 3. Without an event the asked status is stored as
    // given. The connection time is renewed where the result is 1 and cleared in the other three
    // cases.
    const Case cases[] = {
        {"video loss open", 1, camera::EVENT_VIDEO_LOSS, 1, 5, false, true},
        {"camera disconnected open", 1, camera::EVENT_IP_CAMERA_CONNECTION, 1, 3, false, true},
        {"locating to monitoring", 4, std::nullopt, 1, 1, true, false},
        {"to video loss", 1, std::nullopt, 3, 3, false, true},
    };
    auto rec = served("rec");
    std::vector<camera::Camera> cams;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto c = camera(rec, static_cast<std::int32_t>(i + 1));
        c.status_id = cases[i].initial;
        // A known old time makes the outcomes distinct: at(0) means untouched, at(30) renewed, and
        // an empty value cleared.
        c.lastConnection = at(0);
        c.save();
        cams.push_back(c);
    }
    auto& f = functions_for(rec);
    const auto seen = at(30);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        if (c.open_event) {
            ASSERT_TRUE(f.CreateIfNewCameraEvent(cams[i].serverDeviceGuid, *c.open_event, "", at(1),
                                                 std::nullopt, 0));
        }
        // The event must be open by now, since the override is decided during this call from the
        // camera's open events.
        f.UpdateCameraStatus(cams[i].serverDeviceGuid, c.asked, seen);
        auto back = stored_camera(cams[i].id);
        EXPECT_EQ(back.status_id, c.expected);
        // Starts from the untouched time and lets the case's flag replace or clear it, so one
        // comparison serves all cases.
        std::optional<fdb::DateTime> expected_connection = at(0);
        if (c.gets_connection_time) expected_connection = seen;
        if (c.clears_connection_time) expected_connection.reset();
        EXPECT_EQ(back.lastConnection, expected_connection);
    }
}

// One update on a parent camera has to clear its removal date and carry status and connection time
// to both children, in the database as well as in the log.
TEST_P(EventFunctionsTest, ACameraComingBackLosesItsRemovalDateAndChildrenFollow) {
    auto rec = served("rec");
    auto parent = camera(rec, 10);
    auto child_a = camera(rec, 11);
    auto child_b = camera(rec, 12);
    // Status 4 for all three, so that a 1 read back later must come from the update.
    for (auto* c : {&parent, &child_a, &child_b}) {
        c->status_id = 4;
        c->save();
    }
    auto& f = functions_for(rec);
    // Maps parent number 10 to child numbers 11 and 12. These are camera numbers, while the map as
    // a whole is filed under the server's row id.
    cache_->servers().set_camera_children_for_server(rec.id, {{10, {11, 12}}});
    // Removed while the cache held it.
    cache_->servers().get_cameras_cache()[rec.id][10]->removalDate = at(5);
    // The row gets the same date as the cached object. The update would otherwise find the two
    // disagreeing, and the later check for an empty removalDate in the row would prove nothing.
    camera::all_objects().filter("id", Value(parent.id)).update({{"removalDate", Value(at(5))}});
    EXPECT_FALSE(f.IsCameraActive(10));

    // Only the parent is named; the children's new values come from the relation set above.
    f.UpdateCameraStatus(10, 1, at(20));
    for (auto id : {parent.id, child_a.id, child_b.id}) {
        auto back = stored_camera(id);
        EXPECT_EQ(back.status_id, 1) << id;
        EXPECT_EQ(back.lastConnection, at(20)) << id;
        EXPECT_FALSE(back.removalDate) << id;
    }
    // The line counts the children alone: three rows change, but the number logged is 2.
    EXPECT_EQ(count_lines("for 2 camera children"), 1);
}

TEST_P(EventFunctionsTest, AnUnknownCameraIsInactiveAndItsStatusUpdateChangesNothing) {
    auto rec = served("rec");
    camera(rec, 1);
    auto& f = functions_for(rec);
    // Counted before the calls with number 77, so a camera created as a side effect of any of them
    // would show up in the comparison below.
    const auto before = camera::all_objects().count();
    EXPECT_TRUE(f.IsCameraActive(1));
    EXPECT_FALSE(f.IsCameraActive(77));
    EXPECT_FALSE(f.GetCameraId(77));
    f.UpdateCameraStatus(77, 3, std::nullopt);
    f.UpdateCameraLastRecordTime(77, at(1));
    EXPECT_FALSE(
        f.CreateIfNewCameraEvent(77, camera::EVENT_VIDEO_LOSS, "", at(1), std::nullopt, 0));
    EXPECT_EQ(camera::all_objects().count(), before);  // no camera made for the unknown guid
    // The three lookups and three calls above leave two such lines between them, so not every one
    // of them logs the unknown number.
    EXPECT_EQ(count_lines("unknown camera ignored"), 2);
}

// Compares three recorders: one asked for its ids before it moves, one put into maintenance, and
// one that moves before anything was asked. Only the first still gets answers afterwards.
TEST_P(EventFunctionsTest, ARecorderMovedAwayKeepsItsIdsUntilItsSessionCloses) {
    auto moving = served("moving");
    auto moving_camera = camera(moving, 1);
    auto held = served("held");
    auto& m = functions_for(moving);
    auto& h = functions_for(held);
    // These calls do more than check the start: an answer given while the recorder is still here
    // is what the object falls back on after the move. Camera 1 is asked for and stays known,
    // camera 2 is not and stays unknown.
    ASSERT_EQ(m.GetGroupId(), moving.group_id);
    ASSERT_EQ(m.GetCameraId(1), moving_camera.id);
    ASSERT_EQ(h.GetGroupId(), held.group_id);
    auto late = served("moves before its first event");
    camera(late, 1);

    // The one moves to importer 2, the other goes into maintenance here; the maps reload.
    move_to_importer(moving.id, 2);
    move_to_importer(late.id, 2);
    fdb::objects<server::Server>()
        .filter("id", Value(held.id))
        .update({{"serverStatus", Value(S::Maintenance)}});
    // Moves the fixture's clock on by 60 so that the two reads below load the maps again instead
    // of returning those from the first tick.
    clock_ += 60;
    cache_->servers().GetServers();
    cache_->servers().get_cameras_cache();
    // Makes sure the cache really dropped the moved recorder; otherwise the answers below could
    // come from the cache and say nothing about the kept ids.
    ASSERT_FALSE(cache_->servers().GetServer(moving.id));

    EXPECT_EQ(m.GetGroupId(), moving.group_id);
    EXPECT_EQ(m.GetCameraId(1), moving_camera.id);
    EXPECT_FALSE(m.GetCameraId(2));  // never answered: nothing to keep
    // An event's opening asks whether its camera is active before it is written.
    EXPECT_TRUE(m.IsCameraActive(1));
    EXPECT_FALSE(m.IsCameraActive(2));
    ASSERT_TRUE(m.CreateIfNewCameraEvent(1, camera::EVENT_VIDEO_LOSS, "", at(1), std::nullopt, 0));
    EXPECT_EQ(camera::all_camera_events().filter("camera", Value(moving_camera.id)).count(), 1u);
    // In maintenance the recorder's events are not stored, as before.
    EXPECT_FALSE(h.GetGroupId());
    // This object is made after the move, so it has no earlier answer to keep and both ids stay
    // empty, although the rows exist.
    auto& l = functions_for(late);
    EXPECT_FALSE(l.GetGroupId());
    EXPECT_FALSE(l.GetCameraId(1));
}

TEST_P(EventFunctionsTest, DynamicDnsRequestAtTheWorkerListener) {
    FakeService ddns(*tdb_->db, DDNS_SERVER_NAME, kSecret);
    auto rec = served("ddns");
    rec.mac = "00-11-22-AA-BB-CC";
    rec.set_dynamicDNS(true);
    rec.save();
    auto& f = functions_for(rec);
    // The address is new for this record, which together with the dynamic-DNS flag gives cause for
    // the request. The checks below want both the request and the stored address.
    f.update_server_connected_attrs("10.1.2.3", 5000);
    auto got = ddns.requests();
    ASSERT_EQ(got.size(), 1u);
    // The MAC is sent without dashes and in lower case, 00-11-22-AA-BB-CC becoming 001122aabbcc,
    // and the domain name is the same text behind an "e". The port is compared with the record's
    // own field, not with the 5000 passed to the call.
    const nlohmann::json expected = nlohmann::json::array({{{"mac", "001122aabbcc"},
                                                            {"customDomainName", "e001122aabbcc"},
                                                            {"ipAddress", "10.1.2.3"},
                                                            {"server_id", rec.id},
                                                            {"port", rec.port}}});
    EXPECT_EQ(got[0], expected);
    EXPECT_EQ(stored(rec.id).address, "10.1.2.3");
}

TEST_P(EventFunctionsTest, DynamicDnsIsNotAskedWithoutCause) {
    FakeService ddns(*tdb_->db, DDNS_SERVER_NAME, kSecret);
    // A host-name record with domain and name, and the stored address again.
    long long site_id = 0;
    {
        // The block ends the lease as soon as the site id is known, before the code below works on
        // the same database.
        fdb::Database::Lease lease(*tdb_->db);
        site_id = messaging::register_site("rec-host", "rec.example.net", [&]() -> soci::session& {
                      return lease.session();
                  }).id;
    }
    auto named = served("named");
    named.mac = "00-11-22-AA-BB-01";
    named.set_dynamicDNS(true);
    named.hostname_id = site_id;
    named.save();
    auto off = served("off");
    off.mac = "00-11-22-AA-BB-02";
    off.save();
    functions_for(named).update_server_connected_attrs(named.address, 5000);
    // The address does change here, but the flag was not set on this record, so no request goes
    // out. The new address is stored all the same.
    functions_for(off).update_server_connected_attrs("10.9.9.9", 5000);
    EXPECT_TRUE(ddns.requests().empty());
    EXPECT_EQ(stored(off.id).address, "10.9.9.9");
}

// Adds a temporary tree with media/Diagnostics inside the media root and a sibling folder outside
// it, plus a listener standing for the diagnostics service. It brings the cached settings
// set_server_log works from into place through requested().
class ServerLogTest : public EventFunctionsTest {
  protected:
    void SetUp() override {
        EventFunctionsTest::SetUp();
        if (IsSkipped()) return;
        // Process id and object address together keep the folders of test processes running side
        // by side apart.
        root_ =
            fs::temp_directory_path() / ("kn-serverlog-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        // Both parts of the name can recur in a later run, so leftovers are removed before the
        // tree is made.
        fs::remove_all(root_);
        fs::create_directories(root_ / "media" / "Diagnostics");
        fs::create_directories(root_ / "outside");
        server::set_media_root(root_ / "media");
        diagnostics_ =
            std::make_unique<FakeService>(*tdb_->db, DIAGNOSTICS_SERVICE_DOMAIN(), kSecret);
        rec_ = served("rec");
    }
    void TearDown() override {
        // The listener was built on the fixture's database, so it is closed before the base
        // TearDown.
        diagnostics_.reset();
        // After a skipped SetUp the path is still empty and there is nothing to remove.
        if (!root_.empty()) fs::remove_all(root_);
        EventFunctionsTest::TearDown();
    }
    // Stores folder, file name and request identifier in the server's cached config, as a log
    // request would leave them. Each call sets all three again, so a test can ask more than once.
    DatabaseEventFunctions& requested(const fs::path& folder, const std::string& name) {
        // Must come first: it makes the cache that the next line dereferences.
        auto& f = functions_for(rec_);
        auto& c = cache_->server_config();
        c.update_server_log_path(rec_.id, folder.string());
        c.update_server_log_filename(rec_.id, name);
        c.update_request_identifier(rec_.id, "req-1");
        return f;
    }
    // A file that cannot be opened reads as an empty string, so a missing log fails the content
    // comparison instead of throwing.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path diagnostics() const { return root_ / "media" / "Diagnostics"; }

    fs::path root_;
    std::unique_ptr<FakeService> diagnostics_;
    server::Server rec_;
};

TEST_P(ServerLogTest, PiecesAreJoinedIntoTheRequestedFileAndTheServiceIsTold) {
    // SetUp makes only media/Diagnostics, so the two levels below it have to be created by the
    // write itself.
    auto folder = diagnostics() / "rec" / "Server Logs";
    // Only the last component of the stored name counts.
    requested(folder, "../../log 1").set_server_log({"abc", "empty", "def"});
    // The piece with the text "empty" adds nothing: "abc", "empty", "def" become "abcdef". The
    // name "../../log 1" is cut to "log 1" and gets the ending .txt.
    EXPECT_EQ(read(folder / "log 1.txt"), "abcdef");
    auto told = diagnostics_->requests();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (nlohmann::json{{"type", "server_log_response_queue"},
                                       {"server_id", rec_.id},
                                       {"request_identifier", "req-1"}}));
    // A later answer replaces the file.
    requested(folder, "log 1").set_server_log({"xyz"});
    EXPECT_EQ(read(folder / "log 1.txt"), "xyz");
}

TEST_P(ServerLogTest, AFolderReachingOutsideWritesAndSendsNothing) {
    fs::create_symlink(root_ / "outside", diagnostics() / "link");
    fs::create_directories(diagnostics() / "rec");
    // The link's target does not exist yet. Opening the link for writing would create
    // outside/log.txt, which the emptiness check below would notice.
    fs::create_symlink(root_ / "outside" / "log.txt", diagnostics() / "rec" / "log.txt");
    struct Case {
        const char* name;
        fs::path folder;
        std::string file;
    };
    // Each case escapes in another way. DiagnosticsX begins with the same characters as the
    // permitted folder, so a plain text prefix would match it. In the fourth case the folder is
    // fine and only the file log.txt leads outside. In the last the name ".." leaves no usable
    // file name.
    const Case cases[] = {
        {"relative steps", diagnostics() / ".." / ".." / "outside", "log"},
        {"a link", diagnostics() / "link" / "sub", "log"},
        {"a sibling with the same prefix", root_ / "media" / "DiagnosticsX", "log"},
        {"a linked file", diagnostics() / "rec", "log"},
        {"an empty name", diagnostics() / "rec", ".."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        requested(c.folder, c.file).set_server_log({"secret"});
    }
    EXPECT_TRUE(fs::is_empty(root_ / "outside"));
    EXPECT_FALSE(fs::exists(root_ / "media" / "DiagnosticsX"));
    EXPECT_TRUE(diagnostics_->requests().empty());
    // Each of the five refusals logs its own line, so a case that was passed over in silence would
    // be noticed here.
    EXPECT_EQ(count_lines("Server log not written"), static_cast<long>(std::size(cases)));
}

TEST_P(EventFunctionsTest, EmailsOnlyForActiveUsersWhoMaySeeTheServer) {
    auto branch = group("branch");
    auto other = group("other");
    auto rec = served("rec");
    // Puts the server into the branch group before the cache is made. The reader in the root group
    // may then see it, while the outsider's group has no claim to it.
    fdb::objects<server::Server>()
        .filter("id", Value(rec.id))
        .update({{"group", Value(branch.id)}});
    auto cam = camera(rec, 3);
    auto reader = user("reader", organization::ROOT_GROUP_ID);
    auto outsider = user("outsider", other.id);
    auto gone = user("gone", organization::ROOT_GROUP_ID);
    // This user has the same group as the reader, so only the removal date can be the reason for
    // leaving the user out.
    fdb::objects<organization::EnterpriseUser>()
        .filter("id", Value(gone.id))
        .update({{"removalDate", Value(fdb::now())}});
    auto rule = rule_for("7").rule_id;
    auto& f = functions_for(rec);
    auto event = std::make_shared<MailEvent>();
    event->server = rec.id;
    event->camera_row = cam.id;
    rules::WrappedEvent wrapped(event);
    // Three users with two kinds of e-mail make six calls, of which one of each kind may be
    // stored, both for the reader.
    for (auto u : {reader.id, outsider.id, gone.id}) {
        f.rule_actions().CreateEventInstanceEmail(rule, u, "someone@example.com", 1, wrapped);
        f.rule_actions().AddToEventBatchEmail(rule, u, "someone@example.com", 1, wrapped);
    }
    auto instance = fdb::objects<zqemail::EventEmail>().all();
    ASSERT_EQ(instance.size(), 1u);
    EXPECT_EQ(instance[0].toUser_id, reader.id);
    // MailEvent answers openingEvent() with true, and the stored e-mail carries that on.
    EXPECT_TRUE(instance[0].loggedForOpen);
    auto batch = fdb::objects<zqemail::EventBatchEmail>().all();
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].toUser_id, reader.id);
    EXPECT_TRUE(f.does_group_have_access_to_server(organization::ROOT_GROUP_ID, rec.id));
    EXPECT_TRUE(f.does_group_have_access_to_server(branch.id, rec.id));
    EXPECT_FALSE(f.does_group_have_access_to_server(other.id, rec.id));
}

// The rule actions' alerts land on the event row of their own scope; a row of the other scope
// is refused and writes nothing. Trackers wait in the shake cache under their server and key.
TEST_P(EventFunctionsTest, RuleAlertsKeepToTheirScopeAndTrackersWaitUnderTheirServer) {
    auto rec = served("rec");
    auto other = served("other");
    camera(rec, 3);
    auto reader = user("reader", organization::ROOT_GROUP_ID);
    auto& f = functions_for(rec);
    auto server_row =
        f.server_events().CreateIfNewServerEvent(f.serverId(), FAN, 1, at(0), std::nullopt, "", 0);
    auto camera_row =
        f.CreateIfNewCameraEvent(3, camera::EVENT_VIDEO_LOSS, "", at(0), std::nullopt, 0);
    ASSERT_TRUE(server_row);
    ASSERT_TRUE(camera_row);
    auto& sink = f.rule_actions();
    sink.create_camera_alert(*camera_row, reader.id);
    sink.create_server_alert(*server_row, reader.id);
    // The rows are swapped on purpose. The counts of one alert per table below also show that the
    // refused calls stored nothing before they threw.
    EXPECT_THROW(sink.create_camera_alert(*server_row, reader.id), std::invalid_argument);
    EXPECT_THROW(sink.create_server_alert(*camera_row, reader.id), std::invalid_argument);
    auto camera_alerts = fdb::objects<camera::CameraAlert>().all();
    ASSERT_EQ(camera_alerts.size(), 1u);
    EXPECT_EQ(camera_alerts[0].event_id, camera_row->id);
    EXPECT_EQ(camera_alerts[0].user_id, reader.id);
    auto server_alerts = fdb::objects<server::ServerAlert>().all();
    ASSERT_EQ(server_alerts.size(), 1u);
    EXPECT_EQ(server_alerts[0].event_id, server_row->id);

    auto& mine = f.trackers();
    auto& theirs = functions_for(other).trackers();
    // Only the identity of the pointer matters here; the tracker is stored and handed back but not
    // run, so it needs no real arguments.
    auto tracker = std::make_shared<rules::DurationTracker>(nullptr, nullptr);
    // The key joins camera number and event type. The same tracker also goes into the separate
    // place for disconnects, so the two stores can be told apart below.
    mine.add_to_shake_cache({3, camera::EVENT_VIDEO_LOSS}, tracker);
    mine.add_shaking_disconnect(tracker);
    // The same key under another server finds nothing, and asking there does not take the entry
    // away from its owner, as the pop below shows.
    EXPECT_FALSE(theirs.pop_from_shake_cache({3, camera::EVENT_VIDEO_LOSS}));
    EXPECT_FALSE(theirs.has_disconnect_shakeable());
    EXPECT_EQ(mine.pop_from_shake_cache({3, camera::EVENT_VIDEO_LOSS}), tracker);
    // A pop removes the entry, so the second one with the same key comes back empty. The
    // disconnect entry is not touched by it and has to be popped by itself.
    EXPECT_FALSE(mine.pop_from_shake_cache({3, camera::EVENT_VIDEO_LOSS}));
    EXPECT_TRUE(mine.has_disconnect_shakeable());
    EXPECT_EQ(mine.pop_disconnect_shakeable(), tracker);
    EXPECT_FALSE(mine.has_disconnect_shakeable());
}

TEST_P(EventFunctionsTest, SerialPortReportClosesOnlyTheNamedPorts) {
    auto rec = served("rec", S::Connected);
    auto& f = functions_for(rec);
    // The third argument is the port, stored as the event's lookup. Ports 1 and 2 get type 10012
    // and port 3 gets type 10013, so the report below has to reach both types.
    ASSERT_TRUE(f.server_events().CreateIfNewServerEvent(f.serverId(), 10012, 1, at(0),
                                                         std::nullopt, "", 0));
    ASSERT_TRUE(f.server_events().CreateIfNewServerEvent(f.serverId(), 10012, 2, at(0),
                                                         std::nullopt, "", 0));
    ASSERT_TRUE(f.server_events().CreateIfNewServerEvent(f.serverId(), 10013, 3, at(0),
                                                         std::nullopt, "", 0));
    // Port 9 has no open event, so nothing may close. The next report names 2 and 3 and leaves
    // port 1 as the only one open.
    f.close_events_for_disabled_or_removed_serial_ports({9}, at(5));
    EXPECT_EQ(f.server_events().GetOpenServerEventsForTypeId(f.serverId(), 10012).size(), 2u);
    f.close_events_for_disabled_or_removed_serial_ports({2, 3}, at(5));
    auto open = f.server_events().GetOpenServerEventsForTypeId(f.serverId(), 10012);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0]->lookup, 1);
    EXPECT_TRUE(f.server_events().GetOpenServerEventsForTypeId(f.serverId(), 10013).empty());
    // Port 3 was used for one event in this test, so the lookup alone picks out a single row.
    auto closed = server::all_server_events().filter("lookup", Value(3)).get();
    EXPECT_EQ(closed.endTime, at(5));
    EXPECT_EQ(closed.countInDuration, 1);
}

TEST_P(EventFunctionsTest, ScheduledActionReportsAndUserSnapshotsAreQueued) {
    auto rec = served("rec");
    auto& f = functions_for(rec);
    f.process_enhanced_auth_action(4);
    f.process_update_status_for_scheduled_action(12);
    f.process_maintenance_for_scheduled_action();
    std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>> got;
    // Drains the queue until it answers empty. The entries are compared in the order of the calls,
    // so a change of order fails as well as a wrong value.
    while (auto e = status_queue_.get_nowait())
        got.emplace_back(e->server_id, e->update_type_id, e->value);
    EXPECT_EQ(got, (std::vector<std::tuple<std::int64_t, std::int64_t, nlohmann::json>>{
                       {rec.id, 7, 4}, {rec.id, 1, 12}, {rec.id, 6, true}}));
    EXPECT_EQ(count_lines("Server " + std::to_string(rec.id) + " server maintenance queued"), 1);

    UserConfigSnapshot snap;
    snap.server_id = rec.id;
    // Two owners are reported but a single row is expected below: the Failover owner is stored,
    // the UserManagement one is not.
    snap.feature_owners = {{ownership::ZQAPI_FeatureOwnership::Failover, "KTR-ABC"},
                           {ownership::ZQAPI_FeatureOwnership::UserManagement, "someone"}};
    f.process_user_config(snap);
    auto rows = fdb::objects<ownership::FeatureOwnership>().filter("server", Value(rec.id)).all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].featureType_id, 2);
    EXPECT_EQ(rows[0].owner, "KTR-ABC");
    // Besides the row written at once, the snapshot itself is put on the queue for user updates.
    EXPECT_EQ(user_updates_.qsize(), 1u);
}

TEST_P(EventFunctionsTest, AUserSnapshotChangesOnlyTheFailoverOwnership) {
    constexpr std::int64_t FAILOVER = ownership::FAILOVER_FEATURE_ID;
    constexpr std::int64_t USERS = ownership::USER_MANAGEMENT_FEATURE_ID;
    using Feature = ownership::ZQAPI_FeatureOwnership;
    auto rec = served("rec");
    ownership::FeatureOwnership users_row;
    users_row.server_id = rec.id;
    users_row.featureType_id = USERS;
    users_row.owner = "KTR-USERS";
    fdb::save(users_row);
    // A fatal failure inside a helper returns from the helper only; this macro makes it end the
    // test too, before anything waits on a listener that did not start.
    ASSERT_NO_FATAL_FAILURE(start_failover_listener());
    auto& f = functions_for(rec);  // the cache holds the User Management row from its first tick

    struct Step {
        const char* name;
        std::map<Feature, std::string> snapshot;
        std::map<std::int64_t, std::string> stored;  // feature type to owner, also as reported
    };
    // The steps build on each other, as each starts from the rows the one before left. The guid-B
    // written in step two is still expected in steps three and four: a snapshot without a Failover
    // entry, or with no entries, does not delete the stored owner.
    const Step steps[] = {
        {"failover owner added",
         {{Feature::Failover, "guid-A"}, {Feature::UserManagement, "someone"}},
         {{USERS, "KTR-USERS"}, {FAILOVER, "guid-A"}}},
        {"failover owner replaced",
         {{Feature::Failover, "guid-B"}},
         {{USERS, "KTR-USERS"}, {FAILOVER, "guid-B"}}},
        {"no failover entry",
         {{Feature::UserManagement, "someone"}},
         {{USERS, "KTR-USERS"}, {FAILOVER, "guid-B"}}},
        {"nothing reported", {}, {{USERS, "KTR-USERS"}, {FAILOVER, "guid-B"}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        UserConfigSnapshot snap;
        snap.server_id = rec.id;
        snap.feature_owners = s.snapshot;
        f.process_user_config(snap);
        std::map<std::int64_t, std::string> stored;
        for (const auto& r :
             fdb::objects<ownership::FeatureOwnership>().filter("server", Value(rec.id)).all()) {
            stored[r.featureType_id] = r.owner;
            if (r.featureType_id == USERS) {
                EXPECT_EQ(r.id, users_row.id);  // the row itself kept, not made anew
            }
        }
        EXPECT_EQ(stored, s.stored);
        // JSON object keys are strings, so the numeric feature type is turned into text before the
        // comparison with the report.
        nlohmann::json sent = nlohmann::json::object();
        for (const auto& [feature, owner] : s.stored) sent[std::to_string(feature)] = owner;
        ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));  // sent on its thread
        EXPECT_EQ(failover_cache_.get_server_ownerships()[rec.id], sent);
    }
    // Every snapshot is queued for the user updates, including the empty one that changes no
    // ownership: four steps, four entries.
    EXPECT_EQ(user_updates_.qsize(), std::size(steps));
}

TEST_P(EventFunctionsTest, RuleWorkGoesToTheServersWriteThread) {
    auto rec = served("rec");
    auto& f = functions_for(rec);
    // Atomic because the action increments it on the pool's write thread while the test polls it
    // here.
    std::atomic<int> ran{0};
    struct Counting : rules::RuleAction {
        std::atomic<int>* ran;
        const rules::DatabaseEventFunctions* expected;
        void operator()(const std::shared_ptr<rules::DatabaseEventFunctions>& fn) override {
            // Counts a run only if the action was handed this server's own functions object, so a
            // wrong object shows as a missing count.
            if (fn.get() == expected) ++*ran;
        }
    };
    auto a = std::make_shared<Counting>();
    a->ran = &ran;
    a->expected = &f;
    // functions_for was called once in this test, so back() is the shared owner of f. The same
    // action is listed twice and has to run twice for the count of 2.
    f.add_to_db_write_queue(rules::QueueAction({a, a}, functions_.back()));
    // Waits at most 2000 times 5 ms, about ten seconds, and stops as soon as both runs are
    // counted.
    for (int i = 0; i < 2000 && ran < 2; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(pool_->thread_of_server(rec.id), 0u);
}

// Parameterized tests run only once instantiated; this runs each of them for every engine and puts
// the engine into the test's name.
INSTANTIATE_TEST_SUITE_P(Engines, EventFunctionsTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });
// The derived fixture is a suite of its own and needs its own instantiation. It does not repeat
// the tests of EventFunctionsTest, just those declared with ServerLogTest.
INSTANTIATE_TEST_SUITE_P(Engines, ServerLogTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
