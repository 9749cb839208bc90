// The server and camera cache: changed-field writes and their failure, status changes reported
// to a real failover listener, cameras made on first sight, aspect ratios, one version per
// product, devices and metadata.
#include <gtest/gtest.h>

#include <zmq.hpp>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cache_fixture.hpp"
#include "failover/cache.hpp"
#include "failover/constants.hpp"
#include "failover/listener.hpp"
#include "importerlibs/notice_sender.hpp"
#include "messaging/site_registry.hpp"

namespace kestrane::importerlibs::testing {
namespace {

using namespace std::chrono_literals;

// The same value goes into the environment in SetUp and to the listener's constructor, so the
// cache's side and the listener's side hold one secret.
constexpr const char* kSecret = "importer-cache-test-secret";

// Adds to the database fixture a server cache and, for the tests that ask for it, a real failover
// listener on its own thread. Tests change a server through the cache, then compare three places:
// the cached row, the stored row and what the listener put into failover_cache_.
class ServerCacheTest : public CacheDbTest {
  protected:
    // The secret is set before the base fixture runs, so it is there before any cache or listener
    // is built. The final 1 replaces a value the environment already has.
    void SetUp() override {
        ::setenv("_KN_IPC_SECRET", kSecret, 1);
        CacheDbTest::SetUp();
    }
    void TearDown() override {
        // Null in the tests that never started a listener. The thread has to end before the base
        // TearDown, because its runner was built over the test database; a listener that does not
        // stop within five seconds fails the test.
        if (listener_thread_) {
            shutdown_->set();
            EXPECT_TRUE(listener_thread_->join(5s));
        }
        CacheDbTest::TearDown();
    }
    // The cache after its first tick and first server read.
    ServerCache& ready() {
        // Rows a test wants in the first server map must be saved before this call. Later ones are
        // not served until a reload or serve_row brings them in.
        make_cache();
        tick();
        cache_->servers().GetServers();
        return cache_->servers();
    }
    void start_failover_listener() {
        runner_ = std::make_shared<failover::DatabaseRunner>(
            *tdb_->db, [] { return true; }, nullptr);
        shutdown_ = std::make_shared<workers::ShutdownEvent>();
        listener_ = std::make_shared<failover::FailoverServiceListener>(shutdown_, runner_, nullptr,
                                                                        failover_cache_, kSecret);
        listener_thread_ = failover::FailoverServiceListener::make_worker(listener_);
        listener_thread_->start();
        // The listener registers its address from its own thread, so start() can return before
        // anyone can find it. The loop looks up to 300 times with 10 ms between, about three
        // seconds, and compares with this listener's own address so that another entry for the
        // domain does not count.
        for (int i = 0; i < 300; ++i) {
            fdb::Database::Lease lease(*tdb_->db);
            if (messaging::get_site_address(failover::FAILOVER_SERVICE_DOMAIN(),
                                            [&]() -> soci::session& { return lease.session(); }) ==
                listener_->address())
                return;
            std::this_thread::sleep_for(10ms);
        }
        // FAIL() leaves only this helper, not the test that called it; callers therefore wrap the
        // call in ASSERT_NO_FATAL_FAILURE.
        FAIL() << "failover listener did not register";
    }
    // Reads the row from the database and not from the cache, so a test can tell what was written
    // from what is merely cached.
    server::Server stored(std::int64_t id) {
        return fdb::objects<server::Server>().get("id", Value(id));
    }

    // Declared before the listener that fills it, and so destroyed after it, since members go in
    // reverse order.
    failover::FailoverCache failover_cache_;
    std::shared_ptr<failover::DatabaseRunner> runner_;
    std::shared_ptr<workers::ShutdownEvent> shutdown_;
    std::shared_ptr<failover::FailoverServiceListener> listener_;
    std::shared_ptr<workers::WorkerThread> listener_thread_;
};

TEST_P(ServerCacheTest, MaintenanceAndRemovedServersAreNotServedButKeepTheirGroup) {
    server::Server live = served("live");
    server::Server maintenance = served("maint", 1005);
    server::Server removed = served("gone");
    removed.removalDate = fdb::now();
    removed.save();
    ServerCache& servers = ready();
    // Comparing the whole list shows at once that the live server is in and both others are out.
    EXPECT_EQ(servers.GetServerIds(), std::vector<std::int64_t>{live.id});
    EXPECT_FALSE(servers.GetServer(maintenance.id));
    EXPECT_EQ(servers.get_server_group_id(maintenance.id), maintenance.group_id);
    EXPECT_EQ(servers.get_server_group_id(removed.id), removed.group_id);
    EXPECT_EQ(servers.get_server_current_status(live.id), 3);
}

TEST_P(ServerCacheTest, ARowTheHostStartsToServeIsKnownBeforeTheMapsReload) {
    server::Server first = served("first");
    camera(first, 1);
    ServerCache& servers = ready();
    // Loads the camera map now. If it were first read after the late rows are saved, it would find
    // them by itself and serve_row would not be put to the test.
    servers.get_cameras_cache();
    // Rows that came to this importer after both maps were read (no reload is due yet).
    server::Server late = served("late");
    camera::Camera late_camera = camera(late, 3);
    server::Server held = served("held", 1005);
    // Checks the starting point: neither map knows the late server yet, so what is found further
    // down came through serve_row.
    ASSERT_FALSE(servers.GetServer(late.id));
    ASSERT_FALSE(servers.get_cameras_cache().count(late.id));

    servers.serve_row(stored(late.id));
    servers.serve_row(stored(held.id));
    ServerPtr row = servers.GetServer(late.id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->serial, late.serial);
    auto cameras = servers.get_cameras_cache();
    // The inner map is keyed by the camera's guid on its server, here 3, and not by its row id.
    ASSERT_TRUE(cameras[late.id].count(3));
    EXPECT_EQ(cameras[late.id][3]->id, late_camera.id);
    // One in maintenance is held, not served, as the map's own reload keeps it.
    EXPECT_FALSE(servers.GetServer(held.id));
    EXPECT_EQ(servers.get_server_group_id(held.id), held.group_id);

    // A row the map holds keeps its cached object, and its cameras are not read again.
    ServerPtr cached = servers.GetServer(first.id);
    // Read before the counter starts, so that this query is not counted against serve_row.
    const server::Server again = stored(first.id);
    fdb::StatementCounter statements;
    servers.serve_row(again);
    // Compares pointers, not contents: holders of the cached object must go on sharing the one the
    // map has.
    EXPECT_EQ(servers.GetServer(first.id), cached);
    EXPECT_EQ(statements.count(), 0u);
}

// A reload of the server map that outlasts its period (thousands of rows on a loaded machine):
// the readers that find the period passed again meanwhile answer from the map held rather than
// start the same whole-table read beside it, and the next reload once it has ended is made.
TEST_P(ServerCacheTest, AReloadThatOutlastsItsPeriodIsNotStartedAgainBesideIt) {
    server::Server first = served("first");
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false, go_on = false;
    // A default thread id belongs to no running thread, so until the reload thread puts its own id
    // here each query passes straight through.
    std::atomic<std::thread::id> held_thread{};
    auto plain = make_run_db_query(*tdb_->db);
    // Stops the chosen thread before its query runs and tells the test that it got there. The
    // reload is then begun but unfinished for as long as the test wants, with no dependence on
    // timing.
    RunDbQuery run = [&](const std::function<void()>& op) {
        if (std::this_thread::get_id() == held_thread.load()) {
            std::unique_lock lk(lock);
            entered = true;
            changed.notify_all();
            changed.wait(lk, [&] { return go_on; });
        }
        return plain(op);
    };
    CacheOptions o;
    // The cache reads the test's clock, so periods pass only when clock_ is moved.
    o.clock = [this] { return clock_; };
    o.memory = MemoryLogSettings{};
    o.database = tdb_->db.get();
    cache_ = std::make_unique<Cache>(run, logger_, std::move(o));
    tick();
    ServerCache& servers = cache_->servers();
    ASSERT_TRUE(servers.GetServer(first.id));

    clock_ += 10;  // past the server map's period
    std::thread reload([&] {
        // Set by the thread itself before its read, so that its first query is already the one
        // held.
        held_thread = std::this_thread::get_id();
        servers.GetServer(first.id);
    });
    {
        std::unique_lock lk(lock);
        // From here on the reload is known to be under way. The predicate also covers a
        // notification sent before this wait began.
        changed.wait(lk, [&] { return entered; });
    }
    clock_ += 10;  // past the period the held reload set
    server::Server late = served("late");
    {
        fdb::StatementCounter statements;
        // The late server is in the database already, so a null here together with no statements
        // shows that the answer came from the map held. These checks are EXPECT and not ASSERT
        // because an early return would destroy a joinable std::thread, which terminates the
        // program.
        EXPECT_FALSE(servers.GetServer(late.id)) << "a second reload ran beside the held one";
        EXPECT_TRUE(servers.GetServer(first.id));
        EXPECT_EQ(statements.count(), 0u);
    }
    {
        std::lock_guard lk(lock);
        // Changed under the lock the held thread waits with, so the wake-up cannot slip in between
        // its check and its sleep.
        go_on = true;
        changed.notify_all();
    }
    reload.join();
    held_thread = std::thread::id{};
    clock_ += 10;
    EXPECT_TRUE(servers.GetServer(late.id)) << "the next reload did not run";
}

TEST_P(ServerCacheTest, UpdateServerWritesOnlyTheFieldsThatChanged) {
    server::Server s = served("rec");
    ServerCache& servers = ready();
    struct Case {
        FieldValues values;
        std::uint64_t statements;
    };
    // The cases run in order on one server and build on each other. The third sends the name it
    // already has and a new mac, which costs one statement; the fourth sends that mac again and
    // costs none, because the cached row has taken it over.
    const Case cases[] = {
        {{}, 0},
        {{{"name", Value(std::string("rec"))}, {"serverStatus_id", Value(std::int64_t{3})}}, 0},
        {{{"name", Value(std::string("rec"))}, {"mac", Value(std::string("00:11"))}}, 1},
        {{{"mac", Value(std::string("00:11"))}}, 0},
    };
    for (const auto& c : cases) {
        fdb::StatementCounter statements;
        servers.UpdateServer(s.id, c.values);
        EXPECT_EQ(statements.count(), c.statements);
    }
    EXPECT_EQ(stored(s.id).mac, "00:11");
    EXPECT_EQ(servers.GetServer(s.id)->mac, "00:11");

    // A change written behind the cache's back is not overwritten by the fields it left alone.
    fdb::objects<server::Server>().filter("id", Value(s.id)).update({{"name", Value("renamed")}});
    // The cached row still says "rec" here while the database says "renamed". Saving the whole
    // cached row would bring the old name back; writing mac alone leaves it.
    servers.UpdateServer(s.id, {{"mac", Value(std::string("22:33"))}});
    EXPECT_EQ(stored(s.id).name, "renamed");
    EXPECT_EQ(stored(s.id).mac, "22:33");
}

TEST_P(ServerCacheTest, FailedWriteIsLoggedAndTheCachedRowKeepsWhatTheDatabaseHolds) {
    server::Server s = served("rec");
    ServerCache& servers = ready();
    // No server model has this id, so the reference is refused and the mac sent in the same call
    // is lost with it.
    const std::int64_t missing_model = 777;
    servers.UpdateServer(
        s.id, {{"serverModel_id", Value(missing_model)}, {"mac", Value(std::string("aa:bb"))}});
    // The failure shows as exactly one log line, and the call returns normally to its caller.
    EXPECT_EQ(count_lines("error Failed to update server, server_id: " + std::to_string(s.id) +
                          ", error: "),
              1);
    // Had the cached row kept the refused values, it would differ from the database and later
    // calls would take them for already written.
    EXPECT_FALSE(servers.GetServer(s.id)->serverModel_id);
    EXPECT_EQ(servers.GetServer(s.id)->mac, "");
    EXPECT_EQ(stored(s.id).mac, "");

    // Once the model exists the very same change is written.
    server::ServerModel model;
    model.id = missing_model;
    model.name = "Box";
    fdb::save(model, {.force_insert = true});
    // This repeats the refused call exactly. It is written only because the cached row still has
    // the old values and the comparison finds a difference.
    servers.UpdateServer(
        s.id, {{"serverModel_id", Value(missing_model)}, {"mac", Value(std::string("aa:bb"))}});
    EXPECT_EQ(stored(s.id).serverModel_id, missing_model);
    EXPECT_EQ(stored(s.id).mac, "aa:bb");
}

TEST_P(ServerCacheTest, StatusChangesReachTheFailoverListener) {
    server::Server s = served("rec");
    server::Server steady = served("steady");
    // Saved before the cache first reads the servers, so the cached row starts with a failover
    // state that can be cleared.
    s.failoverStatus_id = 3;
    s.save();
    // The listener must have its address registered before the cache has a notice to send.
    ASSERT_NO_FATAL_FAILURE(start_failover_listener());
    ServerCache& servers = ready();
    const fdb::DateTime received = fdb::parse_datetime("2026-12-29 10:00:00");

    // An unchanged status sends nothing.
    servers.UpdateServerStatus(steady.id, 3, received);
    // Notices are sent apart from the caller, so a check made at once could pass merely because
    // nothing had arrived yet.
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(failover_cache_.has_server_connection_status(steady.id));

    // A disconnected status clears the failover state first, then writes, then reports.
    servers.UpdateServerStatus(s.id, -5000, received);
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(stored(s.id).serverStatus_id, -5000);
    EXPECT_FALSE(stored(s.id).failoverStatus_id);
    EXPECT_FALSE(servers.GetServer(s.id)->failoverStatus_id);
    EXPECT_EQ(failover_cache_.get_server_connection_status(s.id),
              (failover::ConnectionStatus{false, "2026-12-29T10:00:00+00:00"}));
    // The key must be present with an empty value: the listener was told that the state is
    // cleared, which differs from never having heard of the server.
    ASSERT_TRUE(failover_cache_.get_server_failover_states().count(s.id));
    EXPECT_FALSE(failover_cache_.get_server_failover_states().at(s.id));

    servers.UpdateServerStatus(s.id, 3, std::nullopt);
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    // Only the flag is compared, since no receive time was given and the one reported is not fixed
    // by the test.
    EXPECT_EQ(failover_cache_.get_server_connection_status(s.id).first, true);
    EXPECT_EQ(stored(s.id).serverStatus_id, 3);

    // Failback: the flag follows the state, the listener gets the state as sent.
    servers.set_failback_state(s.id, 2);
    // State 2 sets the flag and -1 clears it, while the listener's map keeps the number itself.
    EXPECT_TRUE(stored(s.id).failbackSupported);
    servers.set_failback_state(s.id, -1);
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    EXPECT_FALSE(stored(s.id).failbackSupported);
    EXPECT_EQ(failover_cache_.get_server_failback_states().at(s.id), -1);
}

TEST_P(ServerCacheTest, ASilentFailoverListenerDoesNotHoldTheCaller) {
    server::Server s = served("rec");
    // A listener address that takes the request and never answers.
    zmq::context_t context;
    zmq::socket_t silent(context, zmq::socket_type::rep);
    // Limits each receive to ten seconds, so a notice that never comes fails the test and does not
    // hang it.
    silent.set(zmq::sockopt::rcvtimeo, 10000);
    // The wildcard lets the system choose a free port; last_endpoint then gives the real address
    // to register.
    silent.bind("tcp://127.0.0.1:*");
    const std::string address = silent.get(zmq::sockopt::last_endpoint);
    {
        fdb::Database::Lease lease(*tdb_->db);
        messaging::register_site(failover::FAILOVER_SERVICE_DOMAIN(), address,
                                 [&]() -> soci::session& { return lease.session(); });
    }
    ServerCache& servers = ready();
    NoticeSender& notices = cache_->notices();

    // Each change is stored and the call returns while its notice still waits for the reply.
    servers.set_failback_state(s.id, 2);
    EXPECT_TRUE(stored(s.id).failbackSupported);
    std::string request;  // every part of the first notice, which reached the listener
    // A notice may come in several message parts, and more() says whether another follows. They
    // are joined so the search below does not depend on which part has the name.
    for (bool more = true; more;) {
        zmq::message_t part;
        ASSERT_TRUE(silent.recv(part));
        request += part.to_string();
        more = part.more();
    }
    EXPECT_NE(request.find("UpdateFailbackState"), std::string::npos);
    // The first notice has been received but gets no reply, so it stays in flight and each later
    // one must queue behind it.
    EXPECT_TRUE(notices.sending());
    servers.set_failback_state(s.id, -1);
    EXPECT_FALSE(stored(s.id).failbackSupported);
    servers.UpdateServerStatus(s.id, -5000, fdb::now());
    EXPECT_EQ(stored(s.id).serverStatus_id, -5000);
    // Queued behind the one in flight, nothing dropped: the failback state, the failover state
    // that a disconnection clears, the connection state.
    EXPECT_EQ(notices.pending(), 3u);
    EXPECT_EQ(notices.sent(), 0u);
    EXPECT_EQ(notices.dropped(), 0u);
}

TEST_P(ServerCacheTest, GetCameraCreatesALocatingCameraOnce) {
    server::Server s = served("rec");
    camera::Camera known = camera(s, 1);
    ServerCache& servers = ready();
    EXPECT_EQ(servers.GetCamera(s.id, 1)->id, known.id);

    // No camera has guid 9 on this server, so the call itself makes one, in the cache and in the
    // database, with status 4.
    CameraPtr fresh = servers.GetCamera(s.id, 9);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->status_id, 4);
    auto rows = camera::all_objects()
                    .filter("server", Value(s.id))
                    .filter("serverDeviceGuid", Value(std::int64_t{9}))
                    .all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status_id, 4);

    fdb::StatementCounter statements;
    // The same pointer and no statement: the second call neither reads nor creates.
    EXPECT_EQ(servers.GetCamera(s.id, 9), fresh);
    EXPECT_EQ(statements.count(), 0u);

    servers.UpdateCamera(s.id, 9, {{"name", Value(std::string("Door"))}});
    EXPECT_EQ(camera::all_objects().get("id", Value(fresh->id)).name, "Door");
    servers.update_all_cameras_to_locating_status(s.id);
    EXPECT_EQ(camera::all_objects().get("id", Value(known.id)).status_id, 4);
}

TEST_P(ServerCacheTest, AspectRatioFromTheResolutionText) {
    server::Server first = served("a");
    server::Server second = served("b");
    struct Case {
        std::int32_t guid;
        std::optional<std::string> on_first, on_second;
        std::optional<double> ratio;
    };
    // Each case has a guid of its own, so cases cannot disturb each other. In order: a good size,
    // 1920/1080 or about 1.78; a zero height, which cannot be divided by; no separator; empty
    // text; a width that is not a number. The last two put the guid on both servers, and the first
    // server's camera is met first.
    const Case cases[] = {
        {1, "1920x1080", std::nullopt, 1920.0 / 1080.0},
        {2, "1920x0", std::nullopt, std::nullopt},
        {3, "1920", std::nullopt, std::nullopt},
        {4, "", std::nullopt, std::nullopt},
        {5, "widex1080", std::nullopt, std::nullopt},
        // A camera without a usable size gives way to the next one with that guid...
        {6, "1280x0", "1280x720", 1280.0 / 720.0},
        // ...but a width that is not a number ends the search.
        {7, "widex720", "1280x720", std::nullopt},
    };
    for (const auto& c : cases) {
        camera::Camera a = camera(first, c.guid);
        a.resolution = c.on_first;
        a.save();
        if (c.on_second) {
            camera::Camera b = camera(second, c.guid);
            b.resolution = c.on_second;
            b.save();
        }
    }
    ServerCache& servers = ready();
    for (const auto& c : cases) {
        auto ratio = servers.get_camera_aspect_ratio(c.guid);
        // Stops on a mismatch, so that both optionals are known to be set before they are
        // dereferenced below.
        ASSERT_EQ(ratio.has_value(), c.ratio.has_value()) << c.guid;
        if (ratio) {
            EXPECT_NEAR(*ratio, *c.ratio, 1e-12) << c.guid;
        }
    }
    // A stored ratio is forgotten when the camera's resolution is written.
    servers.UpdateCamera(first.id, 1, {{"resolution", Value(std::string("1000x1000"))}});
    // The first loop has already worked out about 1.78 for this guid; if that were still kept, the
    // new square size would not show as 1.0.
    EXPECT_DOUBLE_EQ(*servers.get_camera_aspect_ratio(1), 1.0);
}

TEST_P(ServerCacheTest, ANewVersionOfAProductReplacesTheOldOne) {
    server::Server s = served("rec");
    ServerCache& servers = ready();
    servers.SetServerProductVersion(s.id, "Quorlen Server", "5.0", std::string("linux-x64"));
    servers.SetServerProductVersion(s.id, "Camera", "1.2", std::string("linux-x64"));
    // Takes the place of 5.0 for this product only, so "Camera" keeps its 1.2. The repeated call
    // that follows must not add a second link.
    servers.SetServerProductVersion(s.id, "Quorlen Server", "5.1", std::string("linux-x64"));
    servers.SetServerProductVersion(s.id, "Quorlen Server", "5.1", std::string("linux-x64"));
    std::vector<std::string> names;
    for (const auto& link :
         fdb::objects<server::ServerProduct>().filter("server", Value(s.id)).all())
        names.push_back(fdb::objects<versioning::ProductVersion>()
                            .get("id", Value(link.productVersion_id))
                            .name);
    // The query asks for no order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"1.2", "5.1"}));
}

TEST_P(ServerCacheTest, DevicesAreWrittenAndListedPerServer) {
    server::Server s = served("rec");
    ServerCache& servers = ready();
    servers.UpdateAudio(s.id, 3, {{"name", Value(std::string("Mic"))}});
    // The first call for guid 3 creates the device and this one renames it, so the list below has
    // 3 only once.
    servers.UpdateAudio(s.id, 3, {{"name", Value(std::string("Mic 2"))}});
    servers.UpdateAudio(s.id, 4, {{"name", Value(std::string("Line"))}});
    EXPECT_EQ(servers.GetAudioIdsForServer(s.id), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(
        fdb::objects<audio::AudioInput>().get("serverDeviceGuid", Value(std::int64_t{3})).name,
        "Mic 2");
    servers.remove_audios(s.id, {3});
    EXPECT_EQ(servers.GetAudioIdsForServer(s.id), (std::vector<std::int32_t>{4}));
}

TEST_P(ServerCacheTest, ServerMetadataIsWrittenOnChangeAndUnusedRowsPruned) {
    server::Server s = served("rec");
    server::Server other = served("other");
    ServerCache& servers = ready();
    MetadataValues values;
    // Each known field gets an entry, empty unless set, so the values describe the whole metadata
    // row and not a part of it.
    for (const auto& name : metadata_field_names()) values[name] = std::nullopt;
    values["city"] = "Lyon";
    servers.update_server_mdata(s.id, values, "System");
    auto linked = stored(s.id).metadata_id;
    ASSERT_TRUE(linked);
    EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*linked)).city, "Lyon");

    fdb::StatementCounter statements;
    servers.update_server_mdata(s.id, values, "System");
    const auto unchanged = statements.count();
    values["city"] = "Nantes";
    servers.update_server_mdata(s.id, values, "System");
    // Looked up by the id linked at first: the change goes into the same row and does not make a
    // new one.
    EXPECT_EQ(fdb::objects<options::Metadata>().get("id", Value(*linked)).city, "Nantes");
    EXPECT_LT(unchanged, statements.count());

    // A server that leaves the importer loses its entry; its row, still referenced, stays, and
    // an orphan row goes.
    servers.update_server_mdata(other.id, values, "System");
    // Saved with no server pointing to it, which is what makes it fit for pruning.
    options::Metadata orphan;
    fdb::save(orphan);
    move_to_importer(other.id, 2);
    // Lets the server map's period pass, so the moved server can be seen to have left.
    clock_ += 10;
    servers.update_server_mdata_cache();
    EXPECT_FALSE(fdb::objects<options::Metadata>().filter("id", Value(orphan.id)).exists());
    // The first server still refers to this row, so pruning must leave it.
    EXPECT_TRUE(fdb::objects<options::Metadata>().filter("id", Value(*linked)).exists());
}

// Runs each test above once for each engine that all_engines() gives. The lambda names the runs by
// engine, so a failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Engines, ServerCacheTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
