// The reload and importer refresh of the poller, the conflict rows of the ownership pass and the
// compatibility pass, on a real database with a cache the poller fills and importers that only
// record what they are asked; and a failover process whose compatibility worker meets a missing
// configuration file on every pass while its automatic failover goes on deciding.
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>

#include "failover_fixture.hpp"
#include "failover_workers/automatic_failover.hpp"
#include "failover_workers/compatibility.hpp"
#include "failover_workers/ownership.hpp"
#include "failover_workers/poller.hpp"
#include "fakes.hpp"
#include "ownership/models.hpp"
#include "server/configs.hpp"

namespace kestrane::failover::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// These two are the owner names handed to the workers through names_. The tests use "KTR-OTHER"
// where they need an owner that matches neither.
constexpr const char* kOurs = "KTR-OURS";
constexpr const char* kUnmanaged = "UNMANAGED";

// Fixture shared by the tests below. The poller and the other workers meet only through cache_ and
// the database, so a test writes rows, reloads the cache with a poller, and then runs the worker
// it is about.
class FailoverWorkersTest : public FailoverDbTest {
  protected:
    void SetUp() override {
        FailoverDbTest::SetUp();
        // Without a database from the base fixture nothing more is built. media_ then stays empty,
        // which TearDown takes to mean that there is no directory to delete.
        if (!tdb_) return;
        ownership::register_models();
        // The tables have to exist before run_initial_data writes its rows into them.
        fdb::create_model_tables(server::config_models());
        fdb::create_model_tables(ownership::ownership_models());
        ownership::run_initial_data(nullptr);
        runner_ = std::make_shared<DatabaseRunner>(
            *tdb_->db, [] { return true; }, nullptr);
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory. Tests in one process reuse the name, which works because TearDown
        // removes the directory.
        media_ = std::filesystem::temp_directory_path() /
                 ("kn_failover_workers_" + std::to_string(::getpid()));
        // Needed up front because std::ofstream does not create directories: config() writes into
        // serverconfig. The call makes media_ itself as well, where the lock file is placed.
        std::filesystem::create_directories(media_ / "serverconfig");
        lock_ = std::make_shared<ServerConfigLock>(media_ / "server_config.lock");
    }
    // The files go first and the base fixture is torn down last, the reverse of SetUp.
    void TearDown() override {
        if (!media_.empty()) std::filesystem::remove_all(media_);
        FailoverDbTest::TearDown();
    }

    // Each call builds a fresh poller with its own timers, but all of them work on the same
    // cache_, lock and importers. Time passes for it only when a test advances clock_.
    Poller poller() {
        return Poller(shutdown_, 0ms, nullptr, runner_, cache_, lock_, importers_.sender(),
                      clock_.clock());
    }
    // Like poller(), a new worker over the shared cache_, with names_ added so that it can tell
    // our owner name from a foreign one.
    FailoverOwnership ownership() {
        return FailoverOwnership(shutdown_, 0ms, nullptr, runner_, cache_, names_,
                                 importers_.sender(), clock_.clock());
    }
    // A stored configuration of the server whose normal file holds `bytes`.
    server::ServerConfig config(const server::Server& s, const std::string& bytes,
                                bool current = true, bool removed = false) {
        // The running number keeps names unique when one server gets several configurations: the
        // first two files for server 7 would be serverconfig/7_1 and serverconfig/7_2. The name is
        // relative to media_ and is stored as such in the row.
        const std::string name =
            "serverconfig/" + std::to_string(s.id) + "_" + std::to_string(++files_);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before any row points to it.
        std::ofstream(media_ / name, std::ios::binary) << bytes;
        server::ServerConfigMedia m;
        m.fileData = name;
        // Saved before the configuration, which needs the id that the save gives the media row.
        fdb::save(m);
        server::ServerConfig c;
        c.server_id = s.id;
        c.isCurrent = current;
        c.media_id = m.id;
        c.name = name;
        // A removed configuration may still have isCurrent set; the two flags are independent, and
        // the first test relies on that combination.
        if (removed) c.removalDate = fdb::now();
        fdb::save(c);
        return c;
    }
    // The compatibility issue types stored for one pair. The pair is identified by the id of the
    // protected member's row but by the server id of the spare. Being a set, the result hides
    // duplicate rows, so a test that cares about those must count rows as well.
    std::set<std::int64_t> issues_of(const FailoverGroupServer& p, const FailoverGroupSpare& s) {
        std::set<std::int64_t> out;
        for (const auto& i : fdb::objects<SpareServerIssue>()
                                 .filter("failoverGroupServer", Value(p.id))
                                 .filter("failoverGroupSpare", Value(s.server_id))
                                 .all())
            out.insert(i.compatibilityIssueType_id);
        return out;
    }

    // The tests never set this event. The one that runs a whole process gives it an event of its
    // own.
    std::shared_ptr<workers::ShutdownEvent> shutdown_ = std::make_shared<workers::ShutdownEvent>();
    std::shared_ptr<const FailoverOwnerNames> names_ =
        std::make_shared<FailoverOwnerNames>(OwnershipNames{kOurs, kUnmanaged});
    std::shared_ptr<DatabaseRunner> runner_;
    std::shared_ptr<ServerConfigLock> lock_;
    std::filesystem::path media_;
    // Counts the configuration files written by the current test; config() uses it to build unique
    // names.
    int files_ = 0;
    FailoverCache cache_;
    FakeImporters importers_;
    FakeClock clock_;
};

// Fills the tables with rows that belong in the cache next to rows that must stay out of it,
// checks the reload, and then follows the importer requests over time by advancing the fake clock.
TEST_P(FailoverWorkersTest, PollerReloadsTheTablesAndRefreshesThroughTheImportersEvery300s) {
    auto spare_server = server("spare"), protected_server = server("protected");
    auto outsider = server("outsider"), removed = server("removed", 1, true);
    auto g = group("g");
    auto s = spare(g, spare_server);
    auto p = protect(g, protected_server);
    pair(p, s);
    issue(p, s, 3);
    // One active and one finished log for the same pair; only the active one may show up in
    // get_active_logs().
    for (bool active : {true, false}) {
        FailoverLog log;
        log.spareServer_id = spare_server.id;
        log.protectedServer_id = protected_server.id;
        log.failoverGroup_id = g.id;
        log.isActiveFailover = active;
        fdb::save(log);
    }
    // Of these four configurations just one may reach the cache. The others each break a single
    // condition: the first is not current, the third is removed although current, and the last
    // belongs to a server outside every group.
    config(protected_server, "old", false);
    auto current = config(protected_server, "live");
    config(spare_server, "gone", true, true);
    config(outsider, "not a member");
    ownership::CorruptFeatureOwnership conflict;
    conflict.server_id = spare_server.id;
    conflict.featureType_id = ownership::FAILOVER_FEATURE_ID;
    fdb::save(conflict);
    // Two features of one server with different owners. The cache must answer with the owner of
    // the failover feature, so "KTR-USERS" must not appear as the failover owner.
    for (auto [feature, owner] : {std::pair{ownership::FAILOVER_FEATURE_ID, "KTR-OTHER"},
                                  std::pair{ownership::USER_MANAGEMENT_FEATURE_ID, "KTR-USERS"}}) {
        ownership::FeatureOwnership o;
        o.server_id = protected_server.id;
        o.featureType_id = feature;
        o.owner = owner;
        fdb::save(o);
    }

    auto worker = poller();
    worker.do_pass();
    EXPECT_EQ(cache_.get_db_failover_groups().size(), 1u);
    EXPECT_EQ(cache_.get_all_failover_server_ids(),
              (std::vector<std::int64_t>{spare_server.id, protected_server.id}));
    ASSERT_EQ(cache_.get_db_pairings().size(), 1u);
    EXPECT_EQ(cache_.get_db_pairings()[0]["failoverGroupServer_id"], p.id);
    EXPECT_EQ(cache_.get_db_corrupt_ownership(), (std::vector<std::int64_t>{spare_server.id}));
    EXPECT_EQ(cache_.get_db_failover_owner(protected_server.id), "KTR-OTHER");
    // The spare has a conflict row but no ownership row, so there is no owner to return.
    EXPECT_FALSE(cache_.get_db_failover_owner(spare_server.id));
    auto configs = cache_.get_db_server_config_map();
    ASSERT_EQ(configs.size(), 1u);
    EXPECT_EQ(configs[protected_server.id]["id"], current.id);
    EXPECT_EQ(
        cache_.get_spare_server_issues_for_protected_server(spare_server.id, protected_server.id),
        (std::vector<std::int64_t>{3}));
    // Unlike the configurations, the server list is not limited to group members: the outsider is
    // in it, and only the removed server is left out.
    std::set<std::int64_t> live;
    for (auto& r : cache_.get_db_servers()) live.insert(r["id"].get<std::int64_t>());
    EXPECT_EQ(live, (std::set<std::int64_t>{spare_server.id, protected_server.id, outsider.id}));
    EXPECT_FALSE(live.count(removed.id));
    ASSERT_EQ(cache_.get_active_logs().size(), 1u);
    EXPECT_EQ(cache_.get_active_logs()[0]["isActiveFailover"], true);
    // The configuration read is what gets the contents.
    auto contents = get_server_config_content(*runner_, cache_, protected_server.id, media_);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->normal, "live");

    // Start steps and the first refresh: nobody connected yet.
    auto functions = [&] {
        std::vector<std::pair<std::string, std::int64_t>> out;
        for (auto& r : importers_.sent) out.emplace_back(r.function(), r.server_id);
        importers_.sent.clear();
        return out;
    };
    using Calls = std::vector<std::pair<std::string, std::int64_t>>;
    // Ownership is requested for both members even though neither is connected. Failover and
    // failback states are not requested, since those go to connected servers only.
    EXPECT_EQ(functions(), (Calls{{"get_server_connection_status", spare_server.id},
                                  {"get_server_connection_status", protected_server.id},
                                  {"get_failover_ownership", spare_server.id},
                                  {"get_failover_ownership", protected_server.id}}));
    // From here on the spare alone counts as connected, so the next refresh should ask it, and not
    // the protected server, for its states.
    cache_.set_server_connection_status(spare_server.id, true, "t");
    // 299 s after the first refresh nothing is due yet. The 2 s added below make it 301 s, past
    // the 300 s period, and the refresh runs again.
    clock_.advance(299s);
    worker.do_pass();
    EXPECT_EQ(functions(), Calls{});
    clock_.advance(2s);
    worker.do_pass();
    // The connection status requests are missing here because they are a start step, made once in
    // the life of a poller and not at each refresh.
    EXPECT_EQ(functions(), (Calls{{"get_failover_state", spare_server.id},
                                  {"get_failback_state", spare_server.id},
                                  {"get_failover_ownership", spare_server.id},
                                  {"get_failover_ownership", protected_server.id}}));
    // A rebuilt poller starts again with the start steps.
    auto rebuilt = poller();
    // The clock has not moved since the last refresh, so these requests come from the new object's
    // own state and not from an elapsed period.
    rebuilt.do_pass();
    EXPECT_EQ(functions().front(), (std::pair<std::string, std::int64_t>{
                                       "get_server_connection_status", spare_server.id}));
}

// Holds the configuration lock while a reload runs in another thread, to show which parts of the
// reload are done before the lock is needed and which wait for it.
TEST_P(FailoverWorkersTest, ConfigurationRowsAreReadHoldingTheConfigurationLock) {
    auto protected_server = server("protected");
    protect(group("g"), protected_server);
    config(protected_server, "live");
    auto worker = poller();
    // Taken before the thread starts; otherwise the reload could get through the configuration
    // rows first and there would be nothing to observe.
    std::unique_lock<ServerConfigLock> held(*lock_);
    std::thread reload([&] { worker.poll_failover(); });
    // The groups come first; the configuration rows wait for the lock, and what follows them.
    while (cache_.get_db_protected().empty()) std::this_thread::sleep_for(1ms);
    // Once the groups are visible the reload is on its way to the lock. The pause gives it time to
    // fill the next maps if it did not wait, which the two checks below would then catch.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(cache_.get_db_server_config_map().empty());
    EXPECT_TRUE(cache_.get_db_servers().empty());
    // The lock must be released before the join: the reload is waiting for it, and joining first
    // would block both threads for good.
    held.unlock();
    reload.join();
    EXPECT_EQ(cache_.get_db_server_config_map().size(), 1u);
    EXPECT_EQ(cache_.get_db_servers().size(), 1u);
}

// Follows one conflict row from the first foreign report to its removal, with the ownership pass
// and the reload run in different orders.
TEST_P(FailoverWorkersTest, AForeignOwnerGivesOneConflictRowWhichGoesWhenTheFeatureIsOurs) {
    auto spare_server = server("spare");
    auto g = group("g");
    spare(g, spare_server);
    auto poll = poller();
    // Loads the group into the cache; the ownership pass takes its servers from there.
    poll.poll_failover();
    cache_.set_server_connection_status(spare_server.id, true, "t");
    // The importer's report goes straight into the cache. The owner under key "2" is neither kOurs
    // nor kUnmanaged, which makes it a conflict.
    cache_.set_server_ownership(spare_server.id, {{"2", "KTR-OTHER"}});
    auto worker = ownership();
    // Queries the database on every call, so it shows the rows as the latest pass left them and
    // not what the cache believes.
    auto rows = [&] {
        return fdb::objects<ownership::CorruptFeatureOwnership>()
            .filter("server", Value(spare_server.id))
            .all();
    };
    // The second pass runs before a reload, when the cached conflict list does not yet hold the
    // new row, and the third runs after one, when it does. Neither may add a second row.
    worker.check_ownership();
    worker.check_ownership();
    poll.poll_failover();
    worker.check_ownership();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].featureType_id, ownership::FAILOVER_FEATURE_ID);
    EXPECT_FALSE(rows()[0].syncWithServer);
    // A foreign owner is only recorded: the pass does not ask the importer to change the
    // ownership.
    EXPECT_TRUE(importers_.sent.empty());

    cache_.set_server_ownership(spare_server.id, {{"2", kOurs}});
    worker.check_ownership();
    EXPECT_TRUE(rows().empty());
    poll.poll_failover();
    EXPECT_TRUE(cache_.get_db_corrupt_ownership().empty());
}

// Runs all cases in one database, each in a group of its own, and compares the issues stored after
// two passes with the expected ones.
TEST_P(FailoverWorkersTest, CompatibilityPassKeepsEachPairsIssuesInStepWithTheLibrary) {
    using Flags = std::optional<std::vector<std::int32_t>>;
    // An empty answer and a missing one differ: an empty vector means that the library found the
    // pair compatible and its issues go, while std::nullopt leaves the stored issues as they are.
    struct Case {
        const char* name;
        Flags answer;  // nothing: the library fails
        std::set<std::int64_t> stored;
        bool spare_in_conflict;
        bool spare_has_config;
        std::set<std::int64_t> expected;
    };
    // Answers are flag values while the stored issues are type ids: flag 2 gives type 2, flag 4
    // type 3 and flag 8 type 4, that is, 1 << k gives k + 1. In the first case {2, 8} becomes
    // types 2 and 4, so the stored 2 stays, 3 is deleted and 4 is added. Type 1 comes from the
    // ownership conflict and not from the library.
    const Case cases[] = {
        {"bits 2 and 8 against stored 2 and 3",
         std::vector<std::int32_t>{2, 8},
         {2, 3},
         false,
         true,
         {2, 4}},
        {"a compatible pair loses its issues",
         std::vector<std::int32_t>{},
         {2, 3},
         false,
         true,
         {}},
        {"a spare in conflict is Not Supported", std::vector<std::int32_t>{}, {}, true, true, {1}},
        {"a spare in conflict keeps Not Supported with other issues",
         std::vector<std::int32_t>{4},
         {1},
         true,
         true,
         {1, 3}},
        {"a library error keeps the stored issues", std::nullopt, {2, 3}, false, true, {2, 3}},
        {"a spare without configuration is skipped",
         std::vector<std::int32_t>{2},
         {5},
         false,
         false,
         {5}},
    };
    struct Pair {
        FailoverGroupServer member;
        FailoverGroupSpare spare;
    };
    // Filled in the order of cases, so index i means the same case in both.
    std::vector<Pair> pairs;
    std::map<std::string, Flags> answers;  // by the spare's configuration
    int n = 0;
    for (const auto& c : cases) {
        // Incremented before use, so the groups and files are numbered from 1 while cases is
        // indexed from 0; the loop that builds expected_asked subtracts 1 for this reason.
        ++n;
        auto g = group("g" + std::to_string(n));
        auto ss = server("spare" + std::to_string(n));
        auto ps = server("protected" + std::to_string(n));
        auto s = spare(g, ss);
        auto p = protect(g, ps);
        for (auto type : c.stored) issue(p, s, type);
        config(ps, "live " + std::to_string(n));
        if (c.spare_has_config) config(ss, "spare " + std::to_string(n));
        // The conflict is set up as a report in the cache, without a conflict row in the database.
        // It is set before the reload further down and has to survive it.
        if (c.spare_in_conflict) cache_.set_server_ownership(ss.id, {{"2", "KTR-OTHER"}});
        answers["spare " + std::to_string(n)] = c.answer;
        pairs.push_back({p, s});
    }
    std::vector<std::pair<std::string, std::string>> asked;
    // The callback stands in for the library. It records what it was asked and finds the answer by
    // the spare's file contents, which are different in each case; at() throws if a spare turns up
    // that no case prepared.
    FailoverCompatibilityManager worker(shutdown_, 0ms, nullptr, runner_, cache_, names_, media_,
                                        [&](const std::string& live, const std::string& spare) {
                                            asked.emplace_back(live, spare);
                                            return answers.at(spare);
                                        });
    poller().poll_failover();
    worker.check_compatibility();
    // Only the pairs of one group are compared, the protected configuration as the live one.
    std::vector<std::pair<std::string, std::string>> expected_asked;
    for (int i = 1; i <= n; ++i)
        if (cases[i - 1].spare_has_config)
            expected_asked.emplace_back("live " + std::to_string(i), "spare " + std::to_string(i));
    // Checked before the second pass, which appends its own comparisons to asked.
    EXPECT_EQ(asked, expected_asked);
    // A second pass before the next reload stores nothing twice.
    worker.check_compatibility();
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(issues_of(pairs[i].member, pairs[i].spare), cases[i].expected);
        // Counts rows rather than distinct types, so an issue stored twice, which issues_of()
        // would hide, fails here.
        EXPECT_EQ(fdb::objects<SpareServerIssue>()
                      .filter("failoverGroupServer", Value(pairs[i].member.id))
                      .count(),
                  static_cast<long long>(cases[i].expected.size()));
    }
}

// Log lines of a logger, kept whole (no ring) and readable while workers write.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy made under the mutex that base_sink holds while it logs, so the caller can go
    // through the lines while workers keep adding to them.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Counts the lines that contain the text, not its occurrences. The locking is left to lines():
    // std::mutex is not recursive, so taking it here as well would deadlock.
    std::size_t count(const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : lines()) n += l.find(text) != std::string::npos;
        return n;
    }

  protected:
    // Called by base_sink with the mutex already held, so it must not lock again. The payload is
    // the bare message without time or level, and it is copied because the view is only valid
    // during the call.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        lines_.emplace_back(msg.payload.data(), msg.payload.size());
    }
    // Nothing to do, since lines are stored as soon as they arrive.
    void flush_() override {}

  private:
    std::vector<std::string> lines_;
};

// Two pairs in separate groups, one of which loses a configuration file. The same worker runs
// through a list of timed steps that check the log, the comparisons and the stored issues after
// each pass.
TEST_P(FailoverWorkersTest, AnUnreadablePairIsLoggedOncePerIntervalAndTheOthersAreStillChecked) {
    auto g1 = group("g1"), g2 = group("g2");
    auto missing_spare = server("missing spare"), missing_live = server("missing live");
    auto good_spare = server("good spare"), good_live = server("good live");
    auto ms = spare(g1, missing_spare);
    auto mp = protect(g1, missing_live);
    auto gs = spare(g2, good_spare);
    auto gp = protect(g2, good_live);
    (void)ms;
    (void)mp;
    auto gone = config(missing_spare, "spare bytes");
    config(missing_live, "live bytes");
    config(good_spare, "good spare bytes");
    config(good_live, "good live bytes");
    const auto gone_file = media_ / gone.name;
    // Only the file goes; the configuration row stays, so the worker still expects contents and
    // fails when it reads them.
    std::filesystem::remove(gone_file);

    auto sink = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("compat", sink);
    std::map<std::string, int> checks;  // by the spare's configuration
    FailoverCompatibilityManager worker(
        shutdown_, 0ms, logger, runner_, cache_, names_, media_,
        [&](const std::string&, const std::string& spare) {
            ++checks[spare];
            return std::optional<std::vector<std::int32_t>>(std::vector<std::int32_t>{2});
        });
    // Sets the least time between two lines about the same failing record, measured on the fake
    // clock so that the steps can place passes exactly around its end.
    worker.set_failure_log(10min, clock_.clock());
    // Stops before the file name, so that it matches every line about this pair; the path is
    // checked separately at the end.
    const std::string failed = "FailoverCompatibilityManager: spare server id " +
                               std::to_string(missing_spare.id) + " against protected server id " +
                               std::to_string(missing_live.id) + " failed: cannot read";
    poller().poll_failover();

    // The cycle of one record: failing for a while, readable again, failing anew.
    struct Step {
        const char* what;
        std::chrono::seconds advance;
        bool file_present;
        std::size_t lines_after;  // failure lines for the unreadable pair so far
    };
    // The passes fall at 0, 5, 595, 599, 600, 605, 610 and 615 s. The line from 0 s silences the
    // failure until 600 s, where the second one appears. The next would be due at 1200 s, but the
    // successful pass at 610 s ends the failure, so the one at 615 s counts as new and is logged
    // at once.
    const Step steps[] = {
        {"first failure is logged at once", 0s, false, 1},
        {"the next passes add nothing", 5s, false, 1},
        {"still within the interval", 590s, false, 1},
        {"just before the interval ends", 4s, false, 1},
        {"the interval is over: one more line", 1s, false, 2},
        {"and again quiet", 5s, false, 2},
        {"readable again: checked, nothing logged", 5s, true, 2},
        {"a new failure after a recovery is logged at once", 5s, false, 3},
    };
    int passes = 0, readable_passes = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        clock_.advance(step.advance);
        if (step.file_present)
            std::ofstream(gone_file, std::ios::binary) << "spare bytes";
        else
            std::filesystem::remove(gone_file);
        ASSERT_NO_THROW(worker.do_pass());
        ++passes;
        // Adds 1 for a pass with the file in place and 0 otherwise.
        readable_passes += step.file_present;
        EXPECT_EQ(sink->count(failed), step.lines_after);
        // The healthy pair is compared on every pass and keeps its issue; the other pair only
        // while its file is there.
        EXPECT_EQ(checks["good spare bytes"], passes);
        EXPECT_EQ(checks["spare bytes"], readable_passes);
        EXPECT_EQ(issues_of(gp, gs), (std::set<std::int64_t>{2}));
        // The record is kept for as long as the pair fails, including passes that log nothing, and
        // is dropped by the first pass that succeeds.
        EXPECT_EQ(worker.failing_records().size(), step.file_present ? 0u : 1u);
    }
    // The line is one line and says what failed and that the pass went on.
    for (const auto& l : sink->lines()) {
        if (l.find(failed) == std::string::npos) continue;
        EXPECT_EQ(l.find('\n'), std::string::npos) << l;
        EXPECT_NE(l.find(gone_file.string()), std::string::npos) << l;
        EXPECT_NE(l.find("going on with the others"), std::string::npos) << l;
    }
}

// Runs a real FailoverProcess on its own thread with two workers, compatibility and automatic
// failover, and waits until the first has made many passes and the second has paired the
// disconnected recorder.
TEST_P(FailoverWorkersTest, AMissingConfigurationFileLeavesTheProcessRunningAndFailoverDecided) {
    auto g = group("g");
    auto missing_spare = server("missing spare"), missing_live = server("missing live");
    auto standby = server("standby"), disconnected = server("disconnected");
    auto compat_group = group("compat");
    auto cs = server("checked spare"), cp = server("checked live");
    spare(compat_group, cs);
    protect(compat_group, cp);
    spare(g, missing_spare);
    protect(g, missing_live);
    spare(g, standby);
    auto member = protect(g, disconnected);
    auto gone = config(missing_spare, "spare bytes");
    config(missing_live, "live bytes");
    // The group "compat" holds the only pair whose two files can both be read. In "g" one file is
    // deleted and two servers have no configuration, so the comparison runs exactly once per pass.
    config(cs, "checked spare bytes");
    config(cp, "checked live bytes");
    std::filesystem::remove(media_ / gone.name);
    poller().poll_failover();

    const auto now = std::chrono::system_clock::now();
    cache_.set_server_failover_state(standby.id, 3);  // Spare Standby
    // Disconnected for one hour, measured from the same now that the monitor gets as its fixed
    // clock, so the length of the outage does not depend on how long the test takes.
    cache_.set_server_connection_status(
        disconnected.id, false,
        fdb::format_datetime(std::chrono::time_point_cast<std::chrono::microseconds>(now - 1h)) +
            "+00:00");

    auto sink = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("FailoverProcess", sink);
    // Each pass of the compatibility worker compares the healthy pair once: the count of
    // comparisons is the count of its passes.
    std::mutex m;
    std::condition_variable cv;
    int passes = 0;
    bool ended = false;
    // Runs on the worker's thread. The inner block releases the mutex before the waiting test
    // thread is notified. The empty answer means compatible, so no issues are stored for this
    // pair.
    auto compare = [&](const std::string&, const std::string&) {
        {
            std::lock_guard<std::mutex> l(m);
            ++passes;
        }
        cv.notify_all();
        return std::optional<std::vector<std::int32_t>>(std::vector<std::int32_t>{});
    };
    FakeClock failure_clock;
    FailoverProcess::Settings settings{.database = tdb_->db, .secret = "test-secret"};
    // A short pause between passes, so that the number of passes needed below is reached quickly.
    settings.options.yield_time = 10ms;
    // The process runs inside the test program, so it is stopped through its shutdown event and
    // leaves the signal handling alone.
    settings.options.handle_stop_signals = false;
    // The factory takes the event, logger and runner from the process but captures the test's
    // cache and locals by reference. Those must outlive run(), which the join further down
    // ensures.
    settings.more_workers.push_back([&](FailoverProcess& p) {
        auto w = std::make_shared<FailoverCompatibilityManager>(p.shutdown_event(), p.yield_time(),
                                                                p.logger(), p.database_runner(),
                                                                cache_, names_, media_, compare);
        w->set_failure_log(10min, failure_clock.clock());
        return FailoverWorker::make_worker(w);
    });
    // Ownership is reported as ours and without conflict for every server, so it cannot hold back
    // the decision under test.
    settings.more_workers.push_back([&](FailoverProcess& p) {
        return FailoverWorker::make_worker(std::make_shared<AutomaticFailoverMonitor>(
            p.shutdown_event(), p.yield_time(), p.logger(), p.database_runner(), cache_,
            [](std::int64_t) { return FailoverOwnershipState{.ours = true, .corrupt = false}; },
            [now] { return now; }));
    });
    auto shutdown = std::make_shared<workers::ShutdownEvent>();
    FailoverProcess process(shutdown, lock_, logger, std::move(settings));
    // Starts at a value other than the expected 0, so the later check shows that run() really
    // returned 0.
    int rc = -1;
    std::thread host([&] {
        rc = process.run();
        {
            // Set under the same mutex as passes, so that the waiting thread wakes at once if the
            // process ends by itself instead of sitting out the timeout.
            std::lock_guard<std::mutex> l(m);
            ended = true;
        }
        cv.notify_all();
    });
    // Whether the disconnected recorder has a pairing in the cache, which is where the automatic
    // failover publishes its decision.
    auto paired = [&] {
        return find_in_list("failoverGroupServer_id", member.id, cache_.get_db_pairings())
            .has_value();
    };
    // Far more passes than the restarts after which a failing worker ends the process.
    const int enough = 3 * (workers::MAX_RESTARTS + 2);
    bool reached = false;
    {
        std::unique_lock<std::mutex> l(m);
        // The wait also ends when the process does, so reached can be true for a process that gave
        // up; that is why ended_early is checked as well. It is false only if 120 s pass without
        // either outcome.
        reached = cv.wait_for(l, 120s, [&] { return ended || (passes >= enough && paired()); });
    }
    // Has to be read before the event is set, because after a normal stop ended is true too.
    const bool ended_early = [&] {
        std::lock_guard<std::mutex> l(m);
        return ended;
    }();
    shutdown->set();
    // Once the thread is joined, rc, the sink and the database rows no longer change and can be
    // read without the mutex.
    host.join();
    EXPECT_TRUE(reached);
    EXPECT_FALSE(ended_early) << "the process ended while the file was missing";
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(process.restarts(), 0);
    EXPECT_EQ(sink->count("Too many restarts"), 0u);
    EXPECT_EQ(sink->count("is not alive, restarting"), 0u);
    // The disconnected recorder's failover was decided: paired with the standby spare, in the
    // database as in the cache.
    auto rows =
        fdb::objects<FailedOverServer>().filter("failoverGroupServer", Value(member.id)).all();
    // Many passes ran after the decision, so a single row also shows that the failover was not
    // stored again by later ones.
    ASSERT_EQ(rows.size(), 1u);
    // The row refers to the spare by its server id. The group has another spare, but only standby
    // was given state 3.
    EXPECT_EQ(rows[0].failoverGroupSpare_id, standby.id);
    // Every pass met the missing file; the clock did not move, so it was logged once.
    EXPECT_EQ(sink->count("spare server id " + std::to_string(missing_spare.id) +
                          " against protected server id " + std::to_string(missing_live.id) +
                          " failed: cannot read configuration file"),
              1u);
}

// One recorder whose step fails in each per-recorder loop of the automatic failover, the
// ownership pass and the poller: the others' work of the same pass is still done, and the
// failure is logged at once, then at most once per failure-log period.
TEST_P(FailoverWorkersTest, ARecorderWhoseStepFailsLeavesTheOthersDecidedAndIsLoggedOncePerPeriod) {
    auto g = group("g");
    // The failing recorder comes first in every loop: a pass that ended at it would reach
    // nobody else.
    auto bad = server("bad"), good = server("good"), standby = server("standby");
    protect(g, bad);
    auto good_member = protect(g, good);
    spare(g, standby);
    poller().poll_failover();

    const auto wall = std::chrono::system_clock::now();
    const std::string an_hour_ago =
        fdb::format_datetime(std::chrono::time_point_cast<std::chrono::microseconds>(wall - 1h)) +
        "+00:00";
    auto sink = std::make_shared<LineSink>();
    auto logger = std::make_shared<spdlog::logger>("workers", sink);
    // Counts the recorded requests of one kind to one server since importers_.sent was last
    // cleared.
    auto sent_to = [&](const std::string& function, std::int64_t id) {
        return std::count_if(
            importers_.sent.begin(), importers_.sent.end(),
            [&](const SentRequest& r) { return r.function() == function && r.server_id == id; });
    };

    // One worker under test. The base pointer gives access to the failure log, while pass calls
    // the concrete worker's own steps.
    struct Case {
        const char* what;
        std::shared_ptr<FailoverWorker> worker;
        std::function<void()> pass;
        std::string failure;  // the failing recorder's line
        std::size_t failing;  // its steps that fail in one pass
        std::function<bool()> others_done;
    };
    std::vector<Case> cases;
    // Captured by reference in the ownership callback below, so that clearing it later makes the
    // same worker succeed.
    bool bad_fails = true;
    {
        // The failure comes from the ownership callback, which throws for the bad recorder only.
        // The others get a normal answer and can be failed over.
        auto w = std::make_shared<AutomaticFailoverMonitor>(
            shutdown_, 0ms, logger, runner_, cache_,
            [&](std::int64_t id) {
                if (id == bad.id && bad_fails)
                    throw std::runtime_error("ownership report unreadable");
                return FailoverOwnershipState{.ours = true, .corrupt = false};
            },
            [wall] { return wall; });
        cases.push_back({"automatic failover", w, [w] { w->monitor(); },
                         "AutomaticFailoverMonitor: protected server id " + std::to_string(bad.id) +
                             " failed: ownership report unreadable",
                         1,
                         [&] {
                             // The good recorder is handled after the bad one, so its pairing
                             // shows that the loop went on past the exception.
                             return find_in_list("failoverGroupServer_id", good_member.id,
                                                 cache_.get_db_pairings())
                                 .has_value();
                         }});
    }
    {
        // Here the failure comes from the importers: the bad server is listed as unreachable, so a
        // request to it fails with the text expected below.
        auto w =
            std::make_shared<FailoverOwnership>(shutdown_, 0ms, logger, runner_, cache_, names_,
                                                importers_.sender(), clock_.clock(), 0s);
        cases.push_back({"ownership", w, [w] { w->check_ownership(); },
                         "FailoverOwnership: server id " + std::to_string(bad.id) +
                             " failed: no importer answers for server " + std::to_string(bad.id),
                         1,
                         [&] {
                             return sent_to("wrapped_update_zqapi_ownership", good.id) > 0 &&
                                    sent_to("wrapped_update_zqapi_ownership", standby.id) > 0;
                         }});
    }
    {
        auto w = std::make_shared<Poller>(shutdown_, 0ms, logger, runner_, cache_, lock_,
                                          importers_.sender(), clock_.clock());
        // The three steps are called directly because do_pass() would run the first only once and
        // the other two every 300 s, while here each pass must meet the failure. Each step keeps
        // its own failing record for the bad server, hence 3; the expected text is the one of the
        // connection step.
        cases.push_back({"poller", w,
                         [w] {
                             w->initialize_server_connection_status();
                             w->refresh_failover_failback_states();
                             w->refresh_failover_ownerships();
                         },
                         "Poller: connection status of server id " + std::to_string(bad.id) +
                             " failed: no importer answers for server " + std::to_string(bad.id),
                         3,
                         [&] {
                             return sent_to("get_server_connection_status", good.id) > 0 &&
                                    sent_to("get_failover_state", good.id) > 0 &&
                                    sent_to("get_failover_ownership", standby.id) > 0;
                         }});
    }

    struct Step {
        const char* what;
        std::chrono::seconds advance;
        std::size_t lines_after;
    };
    // The passes fall at 0, 5, 595 and 600 s after the case starts, and the last reaches the 10
    // minute period exactly. The clock is not set back between cases, which does not matter since
    // every worker measures from its own first failure.
    const Step steps[] = {
        {"the first failure is logged at once", 0s, 1},
        {"the next pass adds nothing", 5s, 1},
        {"still within the period", 590s, 1},
        {"the period is over: one more line", 5s, 2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        cache_.set_server_failover_state(standby.id, 3);  // Spare Standby
        // Only standby is connected after this loop. The bad and the good recorder have been away
        // for an hour, which is what the automatic failover acts on.
        for (const auto& s : {bad, good, standby})
            cache_.set_server_connection_status(s.id, s.id != bad.id && s.id != good.id,
                                                an_hour_ago);
        // The other two workers need the recorders connected instead; the poller, for one, asks
        // only connected servers for their states.
        if (std::string(c.what) != "automatic failover")
            for (const auto& s : {bad, good}) cache_.set_server_connection_status(s.id, true, "t");
        importers_.unreachable = {bad.id};
        bad_fails = true;
        // Drops the previous case's requests, so that others_done cannot be satisfied by them.
        importers_.sent.clear();
        c.worker->set_failure_log(10min, clock_.clock());
        for (const auto& step : steps) {
            SCOPED_TRACE(step.what);
            clock_.advance(step.advance);
            ASSERT_NO_THROW(c.pass());
            EXPECT_TRUE(c.others_done());
            // The sink is shared by all cases, but each failure text starts with the name of its
            // worker, so the counts do not mix.
            EXPECT_EQ(sink->count(c.failure), step.lines_after);
            EXPECT_EQ(c.worker->failing_records().size(), c.failing);
        }
        for (const auto& l : sink->lines()) {
            if (l.find(c.failure) == std::string::npos) continue;
            EXPECT_NE(l.find("going on with the others"), std::string::npos) << l;
        }
        // Once the recorder's step works again it is no longer failing.
        importers_.unreachable.clear();
        bad_fails = false;
        // One successful pass is enough to empty the list, including the poller's three separate
        // records.
        ASSERT_NO_THROW(c.pass());
        EXPECT_TRUE(c.worker->failing_records().empty());
    }
}

// Runs every test above once for each database engine returned by all_engines().
INSTANTIATE_TEST_SUITE_P(Engines, FailoverWorkersTest,
                         ::testing::ValuesIn(fdb::testing::all_engines()), engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
