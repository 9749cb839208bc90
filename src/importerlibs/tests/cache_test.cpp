// The composite: the order of both chains, the two kinds of expiry, the settings it reads once,
// the memoised static rows and the memory profile.
#include <gtest/gtest.h>

#include <regex>

#include "cache_fixture.hpp"
#include "framework/db/connection.hpp"

namespace kestrane::importerlibs::testing {
namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own, which the
// instantiation at the end runs per engine.
class CacheFrameTest : public CacheDbTest {};

// Listed in join order. The tick expectation is this list reversed, so a change to the chain is
// made here once.
const std::vector<std::string> kOrder{"ListeningCache",      "ServerFailoverRelationCache",
                                      "ServerConfigCache",   "ServerOwnershipCache",
                                      "ShakeCache",          "RulesCache",
                                      "UserCache",           "ServerCache",
                                      "ServerEventCache",    "CameraEventCache",
                                      "StaticCache",         "EmailCache",
                                      "GroupHeirarchyCache", "CameraResolutionCache"};

TEST_P(CacheFrameTest, TickWorksFromTheLastSubCacheBackAndJoinFromTheFirstOn) {
    Cache& cache = make_cache();
    tick();
    std::vector<std::string> expected;
    // Gives "CameraResolutionCache tick" first and "ListeningCache tick" last.
    for (auto it = kOrder.rbegin(); it != kOrder.rend(); ++it) expected.push_back(*it + " tick");
    EXPECT_EQ(chain_, expected);

    // The observer keeps appending, so the tick's steps must go before the join is compared.
    chain_.clear();
    server::Server claimed = served("claimed");
    // Matches the importer number tick() passes. It is set on the object alone; the row is not
    // saved again.
    claimed.importer_id = 1;
    cache.add_server_to_this_importer(claimed);
    expected.clear();
    for (const auto& name : kOrder) expected.push_back(name + " join");
    EXPECT_EQ(chain_, expected);
    // The server must be readable straight after the join, with no tick and no clock change in
    // between.
    EXPECT_TRUE(cache.servers().GetServer(claimed.id));
}

TEST_P(CacheFrameTest, FirstTickAndFirstReadLoadThenEachWaitsItsPeriod) {
    server::Server s = served("rec");
    // Opens the event of type 18 that is expected back after the first tick.
    event(s, 18, fdb::now());
    Cache& cache = make_cache();
    const double start = clock_;
    // One second before the start means already overdue, so nothing has to wait a full period for
    // its first load.
    for (const auto& name : SLIDING_CACHE_NAMES())
        EXPECT_EQ(cache._get_sliding_cache_experation_time(name), start - 1) << name;
    // Pins the number of periods: a new one needs this count changed, and its default must be 5 to
    // pass the loop below.
    ASSERT_EQ(cache.cache_update_frequencies().size(), 21u);
    for (const auto& [key, period] : cache.cache_update_frequencies()) {
        EXPECT_EQ(period, 5) << key;
        EXPECT_EQ(cache._get_non_sliding_cache_experation_time(key), start - 1) << key;
    }

    // Before the first tick no importer is known: the server map is empty for a period.
    EXPECT_FALSE(cache.servers().GetServer(s.id));
    tick(1);
    // The new expiry counts from the time of the tick, not from the old expiry: start + 1 + 5, not
    // start - 1 + 5.
    EXPECT_EQ(cache._get_non_sliding_cache_experation_time("server_event_cache_update_frequency"),
              clock_ + 5);
    EXPECT_TRUE(cache.global_cache_initialized());
    EXPECT_EQ(cache.server_events().GetOpenServerEventTypeIdsForServer(s.id),
              std::vector<std::int64_t>{18});
    EXPECT_FALSE(cache.servers().GetServer(s.id));  // still inside the first period
    // The map was first read at start and found empty. The clock now goes from start + 1 to start
    // + 6, past that first period, and the next read must load again.
    clock_ += 5;
    EXPECT_TRUE(cache.servers().GetServer(s.id));

    // Once the tick has done the work that was due, reads within the period and ticks within
    // the periods reach no database.
    tick();
    // Created after the tick above on purpose: at start + 6 the periodic work was due again, and
    // its statements would otherwise be counted.
    fdb::StatementCounter statements;
    EXPECT_TRUE(cache.servers().GetServer(s.id));
    tick();
    EXPECT_EQ(statements.count(), 0u);
}

TEST_P(CacheFrameTest, PeriodOfZeroReloadsOnEveryReadAndWorksOnEveryTick) {
    server::Server s = served("rec");
    set_periods({{"server_cache_update_frequency", 0}, {"server_event_cache_update_frequency", 0}});
    Cache& cache = make_cache();
    tick(1);
    const double first_tick = clock_;
    struct Case {
        double advance;
        bool reads;
    };
    // Two equal cases are intended: the second shows that the reload in the first did not start a
    // waiting time.
    for (const Case c : {Case{0.5, true}, Case{0.5, true}}) {
        clock_ += c.advance;
        fdb::StatementCounter statements;
        EXPECT_TRUE(cache.servers().GetServer(s.id));
        EXPECT_EQ(statements.count() > 0, c.reads);
    }
    tick(0.25);
    // With a period of 0 the expiry equals the tick's own time, here first_tick + 1.25. The user
    // cache, 1.25 seconds into its 5, must still show first_tick + 5.
    EXPECT_EQ(*cache._get_non_sliding_cache_experation_time("server_event_cache_update_frequency"),
              clock_);
    // The five-second periods did not move.
    EXPECT_EQ(*cache._get_non_sliding_cache_experation_time("user_cache_update_frequency"),
              first_tick + 5);
}

TEST_P(CacheFrameTest, UnknownExpiryNamesAreReportedAndChangeNothing) {
    Cache& cache = make_cache();
    // The getters answer with an empty optional. The setters return nothing, so the log lines
    // counted below are the evidence for them.
    EXPECT_FALSE(cache._get_sliding_cache_experation_time("no_such_cache"));
    cache._set_sliding_cache_experation_time("no_such_cache");
    EXPECT_FALSE(cache._get_non_sliding_cache_experation_time("no_such_key"));
    cache._set_non_sliding_cache_experation_time("no_such_key");
    // Messages are searched for word for word, spelling included, and a count of 1 ties each to a
    // single call.
    EXPECT_EQ(count_lines("error cannot get subcache: 'no_such_cache' not found in "
                          "'_sliding_cache_experation_times'"),
              1);
    EXPECT_EQ(count_lines("error cannot set subcache: 'no_such_cache' not found in "
                          "'_sliding_cache_experation_times'"),
              1);
    EXPECT_EQ(count_lines("error cannot get cache: 'no_such_key' not found in "
                          "'cache_update_frequencies'"),
              1);
    EXPECT_EQ(count_lines("error cannot set cache update: 'no_such_key' not found in "
                          "'cache_update_frequencies'"),
              1);
    // A known name is logged under its period's key, "server_cache" plus "_update_frequency". The
    // line is visible because the fixture sets the logger to debug.
    cache._set_sliding_cache_experation_time("server_cache");
    EXPECT_EQ(count_lines("debug 'server_cache_update_frequency' experation_time:"), 1);
}

TEST_P(CacheFrameTest, StaticRowsAreFetchedOnceAndPlatformKeysTranslated) {
    Cache& cache = make_cache();
    // The fixture forgets memoised rows around each test, so ids from an earlier test's database
    // cannot be returned here.
    StaticCache& statics = cache.statics();
    const versioning::Platform linux64 = statics.GetPlatform("linux-x64");
    EXPECT_EQ(linux64.name, "Linux 64-bit");
    // A key without a translation is used as the name itself.
    EXPECT_EQ(statics.GetPlatform("Recorder OS 9").name, "Recorder OS 9");
    const versioning::Product product = statics.GetProduct("Quorlen Server");
    const versioning::ProductVersion version = statics.GetProductVersion("5.1", linux64, product);
    const camera::CameraModel model = statics.GetCameraModel("Maker", "M-1");
    // The model lookup and the separate manufacturer lookup must agree on one row.
    EXPECT_EQ(model.cameraMfr_id, statics.GetCameraMfr("Maker").id);
    const server::ServerModel server_model = statics.GetServerModel("Box 4");

    // Everything asked for from here on was asked for once above, so a single statement would mean
    // a row was not remembered.
    fdb::StatementCounter statements;
    EXPECT_EQ(statics.GetPlatform("linux-x64").id, linux64.id);
    EXPECT_EQ(statics.GetProduct("Quorlen Server").id, product.id);
    EXPECT_EQ(statics.GetProductVersion("5.1", linux64, product).id, version.id);
    EXPECT_EQ(statics.GetCameraModel("Maker", "M-1").id, model.id);
    EXPECT_EQ(statics.GetServerModel("Box 4").id, server_model.id);
    EXPECT_EQ(statements.count(), 0u);

    // One row per name: a second platform key with the same display name finds the same row.
    EXPECT_EQ(fdb::objects<versioning::Platform>()
                  .filter("name", Value(std::string("Linux 64-bit")))
                  .count(),
              1);
    EXPECT_EQ(fdb::objects<versioning::ProductVersion>()
                  .filter("name", Value(std::string("5.1")))
                  .count(),
              1);
}

TEST_P(CacheFrameTest, MemoryProfileComesOncePerIntervalAsATable) {
    struct Case {
        MemoryLogSettings memory;
        double first_tick_after, second_tick_after;
        long logs;
    };
    // The last case has to be one that logs, because the table parsed after the loop is read from
    // that case's sink.
    const Case cases[] = {
        {{false, 60}, 61, 61, 0},
        {{true, 60}, 30, 20, 0},  // 50 s after construction
        {{true, 60}, 61, 30, 1},  // the second tick is 30 s after the log
        {{true, 60}, 61, 61, 2},
    };
    for (const auto& c : cases) {
        // A fresh sink starts the count at zero for each case. It must be in place before
        // make_cache, which hands logger_ to the cache.
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
        logger_ = std::make_shared<spdlog::logger>("importer-test", sink_);
        logger_->set_pattern("%l %v");
        make_cache(c.memory);
        tick(c.first_tick_after);
        tick(c.second_tick_after);
        EXPECT_EQ(count_lines("cache memory profile"), c.logs) << c.logs;
    }

    std::string profile;
    for (const auto& line : log_lines())
        if (line.find("cache memory profile") != std::string::npos) profile = line;
    // The formatter ends each entry with a line break, which would otherwise look like one more,
    // empty row.
    while (!profile.empty() && (profile.back() == '\n' || profile.back() == '\r'))
        profile.pop_back();
    // "Cache Name" has 10 letters and 40 blanks follow, which makes the same 50 columns the names
    // are padded to.
    const std::string head = "info Importer 1 cache memory profile\n Cache Name" +
                             std::string(40, ' ') + " Memory (bytes)\n ";
    ASSERT_EQ(profile.substr(0, head.size()), head);
    // One line per member: a blank, the padded name, a blank, the size with separators.
    const std::regex line(R"(^ cache_[A-Za-z_]+ +-?[0-9]{1,3}(,[0-9]{3})*$)");
    std::vector<std::string> names;
    // Finds the second line break, the one after the column titles; each round then starts at the
    // break before a row.
    std::size_t pos = profile.find('\n', profile.find('\n') + 1);
    while (pos != std::string::npos) {
        std::size_t next = profile.find('\n', pos + 1);
        // On the last row next is npos, and substr then takes the rest of the text.
        std::string l = profile.substr(pos + 1, next == std::string::npos ? next : next - pos - 1);
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        // Guards the two index reads below. Column 0 is blank, 1 to 50 hold the name, 51 is blank
        // and the size starts at 52.
        ASSERT_GT(l.size(), 52u);
        EXPECT_EQ(l[51], ' ') << l;  // the name padded to 50 columns
        EXPECT_NE(l[52], ' ') << l;
        names.push_back(l.substr(1, l.find(' ', 1) - 1));
        pos = next;
    }
    // A sample, not the full list: further members in the table do not fail the test.
    for (const char* member :
         {"cache_cache_update_frequencies", "cache_serverCache", "cache_camera_cache",
          "cache_serverEventCache", "cache_cameraEventCache", "cache_shakeCache"})
        EXPECT_NE(std::find(names.begin(), names.end(), member), names.end()) << member;
}

// The generator puts the engine into the test's name, so a failure shows which database it came
// from.
INSTANTIATE_TEST_SUITE_P(Engines, CacheFrameTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         [](const auto& info) { return fdb::testing::param_name(info.param); });

}  // namespace
}  // namespace kestrane::importerlibs::testing
