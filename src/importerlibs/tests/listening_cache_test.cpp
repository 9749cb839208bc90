// Dial-in servers found by serial in any letter case and claimed through the join chain,
// live-stream sizes per camera, and failover and failback reports written into the active
// failover logs and passed on to a real failover listener.
#include <gtest/gtest.h>

#include "caches_fixture.hpp"
#include "options/models.hpp"

namespace kestrane::importerlibs::testing {
namespace {

// Each test builds its rows first and only then calls make_cache, so the cache starts from a
// database that already holds them.
class ListeningCacheTest : public CachesDbTest {
  protected:
    // Connection type 2 is what puts a server in the listening cache. The status defaults to 1,
    // which the serial lookup accepts.
    server::Server dial_in(const std::string& name, const std::string& serial,
                           std::int64_t status = 1) {
        server::Server s = server(name);
        s.serial = serial;
        s.connectionType_id = 2;
        s.serverStatus_id = status;
        s.save();
        return s;
    }
};

TEST_P(ListeningCacheTest, SerialsMatchInAnyCaseAndAClaimMovesTheServerHere) {
    server::Server upper = dial_in("upper", "ABC123");
    server::Server lower = dial_in("lower", "def456");
    server::Server maintenance = dial_in("maint", "MNT1", 1005);
    server::Server inbound = served("inbound");
    inbound.serial = "IN1";
    inbound.save();
    // The id is set by hand because the test later claims servers for importer 2 by that number,
    // so the insert is forced.
    options::Importer second;
    second.id = 2;
    second.lastActivity = fdb::now();
    fdb::save(second, {.force_insert = true});
    make_cache();
    // The cache runs as importer 2 while the servers still belong to importer 1, so a claim shows
    // as importer_id going from 1 to 2.
    cache_->UpdateCache(2);
    auto& listening = cache_->listening();

    struct Case {
        const char* asked;
        std::optional<std::int64_t> found;
    };
    // Stored serials are matched whatever the case on either side: "DEF456" finds the stored
    // "def456". MNT1 is a dial-in server, but its status 1005 hides it from this lookup. IN1 has a
    // serial but was not set up as dial-in.
    const Case cases[] = {
        {"abc123", upper.id}, {"ABC123", upper.id},   {"DEF456", lower.id},
        {"dEf456", lower.id}, {"MNT1", std::nullopt}, {"IN1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        auto row = listening.get_listening_db_server_object_by_serial(c.asked);
        EXPECT_EQ(row ? std::optional<std::int64_t>(row->id) : std::nullopt, c.found);
    }
    // Sorted because the test relies on no order from the cache. The maintenance server is in this
    // list and can be read by id, although its serial finds nothing: the status filter applies to
    // the serial lookup only.
    auto ids = listening.get_all_server_ids_listening();
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::int64_t>{upper.id, lower.id, maintenance.id}));
    EXPECT_TRUE(listening.get_listening_db_server_object_by_id(maintenance.id));

    // An unknown serial claims nothing; a known one, in any case, joins this importer.
    listening.move_listening_db_server_to_this_importer("NOPE");
    listening.move_listening_db_server_to_this_importer("Abc123");
    // The serial lookup drops the claimed server at once, with no clock step or UpdateCache in
    // between.
    EXPECT_FALSE(listening.get_listening_db_server_object_by_serial("abc123"));
    // Read straight from the database, so the claim is known to be stored and the other dial-in
    // server to be untouched.
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(upper.id)).importer_id, 2);
    EXPECT_EQ(fdb::objects<server::Server>().get("id", Value(lower.id)).importer_id, 1);
    ASSERT_TRUE(cache_->servers().GetServer(upper.id));
    EXPECT_EQ(cache_->servers().GetServer(upper.id)->importer_id, 2);
    // The id list keeps it until its next read.
    EXPECT_TRUE(listening.get_listening_db_server_object_by_id(upper.id));
    // Without moving the clock the id list would not be due for a reload and would still answer
    // with the claimed server.
    clock_ += 6;
    cache_->UpdateCache(2);
    EXPECT_FALSE(listening.get_listening_db_server_object_by_id(upper.id));
}

TEST_P(ListeningCacheTest, StreamSizesAreListedOnceInOrderUntilTheLastGoes) {
    make_cache();
    auto& sizes = cache_->camera_resolution();
    using Size = CameraResolutionCache::Size;
    // The result tells whether the camera already had a size before the call: false for the first,
    // then true for both a repeat and a new size.
    EXPECT_FALSE(sizes.update_resolution(1, 5, 640, 480));
    EXPECT_TRUE(sizes.update_resolution(1, 5, 640, 480));
    EXPECT_TRUE(sizes.update_resolution(1, 5, 1920, 1080));
    EXPECT_FALSE(sizes.update_resolution(1, 6, 640, 480));  // another camera
    EXPECT_EQ(sizes.get_resolutions_for(1, 5), (std::vector<Size>{{640, 480}, {1920, 1080}}));

    // The result tells whether the camera still has sizes afterwards, not whether something was
    // removed.
    EXPECT_TRUE(sizes.remove_stream(1, 5, 320, 240));  // never subscribed: nothing changes
    EXPECT_EQ(sizes.get_resolutions_for(1, 5).size(), 2u);
    // 640x480 was reported twice, yet one removal takes it out: repeats are not counted. 1920x1080
    // remains, hence true, and removing that one gives false.
    EXPECT_TRUE(sizes.remove_stream(1, 5, 640, 480));
    EXPECT_FALSE(sizes.remove_stream(1, 5, 1920, 1080));
    EXPECT_TRUE(sizes.get_resolutions_for(1, 5).empty());
    EXPECT_FALSE(sizes.remove_stream(1, 5, 1920, 1080));
    EXPECT_EQ(sizes.get_resolutions_for(1, 6), (std::vector<Size>{{640, 480}}));
}

class FailoverRelationTest : public CachesDbTest {
  protected:
    void SetUp() override {
        CachesDbTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without this check the rows
        // below would be written for a skipped test.
        if (IsSkipped()) return;
        spare_ = served("spare");
        protected_ = served("protected");
        failover::FailoverGroup g;
        g.name = "pair";
        fdb::save(g);
        group_ = g.id;
    }
    // Every log joins the same spare and protected server, so only the active flag and the status
    // tell two logs apart. The returned copy carries the id that stored() needs.
    failover::FailoverLog log(bool active, std::optional<std::int64_t> status = std::nullopt) {
        failover::FailoverLog l;
        l.spareServer_id = spare_.id;
        l.protectedServer_id = protected_.id;
        l.failoverGroup_id = group_;
        l.isActiveFailover = active;
        l.failbackStatus_id = status;
        fdb::save(l);
        return l;
    }
    // Reads the row afresh, since the copy from log() does not see what the cache writes later.
    failover::FailoverLog stored(const failover::FailoverLog& l) {
        return fdb::objects<failover::FailoverLog>().get("id", Value(l.id));
    }
    // Gives nullopt both when the listener has no entry for the server and when its entry holds no
    // state. The wait uses EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    std::optional<std::int64_t> failback_state_sent(std::int64_t server_id) {
        EXPECT_TRUE(cache_->notices().wait_idle(
            std::chrono::seconds(10)));  // the notices go out on their own thread
        auto all = failover_cache_.get_server_failback_states();
        auto it = all.find(server_id);
        return it == all.end() ? std::nullopt : it->second;
    }
    server::Server spare_, protected_;
    std::int64_t group_ = 0;
};

TEST_P(FailoverRelationTest, AgentPortAndProgressGoToTheirOwnSideOfTheActiveLogs) {
    auto active = log(true);
    auto ended = log(false);
    ASSERT_NO_FATAL_FAILURE(start_failover_listener());
    make_cache();
    tick();
    auto& relation = cache_->failover_relation();
    EXPECT_EQ(relation.get_all_failover_log().size(), 1u);
    EXPECT_EQ(relation.get_failover_log_for_spare_server_id(spare_.id)->id, active.id);
    EXPECT_EQ(relation.failover_log_for_protected_server_id(protected_.id)->id, active.id);
    EXPECT_FALSE(relation.failover_log_for_protected_server_id(spare_.id));

    zqapi::FailbackProgress agent;
    agent.agent_port = 28774;
    // Set on purpose although the spare reports: from that side only the agent port is written, so
    // the completion must stay 0 and not become 99.
    agent.progress = 99;
    relation.save_server_failback_status(spare_.id, 202, agent);
    EXPECT_EQ(stored(active).failbackAgentPort, 28774);
    EXPECT_EQ(stored(active).failbackCompletion, 0);
    EXPECT_EQ(failback_state_sent(spare_.id), 202);

    zqapi::FailbackProgress transfer;
    transfer.progress = 40;
    transfer.fail_count = 2;
    // From the protected side progress and error count are written, while the port stored by the
    // spare's report, 28774, must survive.
    relation.save_server_failback_status(protected_.id, 203, transfer);
    EXPECT_EQ(stored(active).failbackCompletion, 40);
    EXPECT_EQ(stored(active).failbackErrorCount, 2);
    EXPECT_EQ(stored(active).failbackAgentPort, 28774);
    EXPECT_EQ(failback_state_sent(protected_.id), 203);
    // Only active logs are written.
    EXPECT_EQ(stored(ended).failbackAgentPort, 0);
    EXPECT_EQ(stored(ended).failbackCompletion, 0);

    // Failover states go on as status ids; a value without a status as nothing.
    relation.save_spare_server_failover_status(spare_.id, 104);
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    // State 104 arrives as status id 5.
    EXPECT_EQ(failover_cache_.get_server_failover_states().at(spare_.id), 5);
    relation.save_spare_server_failover_status(spare_.id, 101);
    ASSERT_TRUE(cache_->notices().wait_idle(std::chrono::seconds(10)));
    // at() throws on a missing key, so this also shows that 101 leaves an entry for the server,
    // with an empty value.
    EXPECT_EQ(failover_cache_.get_server_failover_states().at(spare_.id), std::nullopt);
}

TEST_P(FailoverRelationTest, AFinishedResetCompletesOnlyAnAbandonedRestore) {
    ASSERT_NO_FATAL_FAILURE(start_failover_listener());
    struct Case {
        const char* name;
        std::int64_t status, state, expected;
    };
    // Only status 10 moves, and only to 11, once the reset has ended with 205 or 204. State 203
    // leaves it at 10, and a log at 5 or 11 keeps its status whatever is reported.
    const Case cases[] = {
        {"abandoned, complete", 10, 205, 11},    {"abandoned, error", 10, 204, 11},
        {"abandoned, in progress", 10, 203, 10}, {"restoring, complete", 5, 205, 5},
        {"complete already", 11, 205, 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's log, and the cache is made anew below, so each case works on
        // a single active log.
        fdb::objects<failover::FailoverLog>().remove(true);
        auto active = log(true, c.status);
        make_cache();
        tick();
        cache_->failover_relation().save_failback_spare_reset_status(spare_.id, c.state, {});
        EXPECT_EQ(stored(active).failbackStatus_id, c.expected);
        // The state is passed on in every case, also where the log's status stays as it was.
        EXPECT_EQ(failback_state_sent(spare_.id), c.state);
    }
}

// Runs each test of the suite once per database engine, with the engine's name in the test name.
INSTANTIATE_TEST_SUITE_P(Engines, ListeningCacheTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });
INSTANTIATE_TEST_SUITE_P(Engines, FailoverRelationTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
