// The data restore after a failover: the failback monitor over a cache the tests fill as the
// poller does, with scripted recorder failback states, importers that only record what they are
// asked and a clock the tests move; and the administrator's resume, pause and abandon.
#include <regex>

#include "failover/failback_actions.hpp"
#include "failover_fixture.hpp"
#include "failover_workers/common.hpp"
#include "failover_workers/failback_monitor.hpp"
#include "fakes.hpp"

namespace kestrane::failover::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace FS = RecorderFailbackState;

constexpr std::int64_t AVAILABLE = 2, SPARE_IN_USE = 5, PINNED = 6;

class FailbackTest : public FailoverDbTest {
  protected:
    void SetUp() override {
        FailoverDbTest::SetUp();
        if (!tdb_) return;
        runner_ = std::make_shared<DatabaseRunner>(
            *tdb_->db, [] { return true; }, nullptr);
        monitor_ = std::make_unique<FailbackMonitor>(std::make_shared<workers::ShutdownEvent>(),
                                                     0ms, nullptr, runner_, cache_,
                                                     importers_.sender(), clock_.clock());
        auto g = group("g");
        spare_server_ = server("spare");
        protected_server_ = server("protected");
        spare_ = spare(g, spare_server_);
        member_ = protect(g, protected_server_);
        for (auto* s : {&spare_server_, &protected_server_}) {
            s->failbackSupported = true;
            s->save();
        }
        connect(spare_server_.id, true);
        connect(protected_server_.id, true);
    }

    void connect(std::int64_t server_id, bool connected) {
        cache_.set_server_connection_status(server_id, connected, std::nullopt);
    }
    FailedOverServer pairing(bool manual = false, bool failback = false) {
        FailedOverServer f;
        f.failoverGroupServer_id = member_.id;
        f.failoverGroupSpare_id = spare_.server_id;
        if (manual) f.manualFailover = fdb::now();
        if (failback) f.manualFailback = fdb::now();
        fdb::save(f);
        return f;
    }
    // An active log of the pair; `ended`: the failover is over and the restore may run.
    FailoverLog log(std::int64_t status, bool ended = true, int errors = 0) {
        FailoverLog l;
        l.spareServer_id = spare_server_.id;
        l.protectedServer_id = protected_server_.id;
        l.failoverGroup_id = spare_.failoverGroup_id;
        l.failbackStatus_id = status;
        l.startTime = fdb::parse_datetime("2026-03-01 10:00:00");
        if (ended) l.endTime = fdb::parse_datetime("2026-03-01 11:00:00");
        l.isActiveFailover = true;
        l.failbackAgentToken = "ABCDEFGH12345678";
        l.failbackAgentPort = 28774;
        l.failbackErrorCount = errors;
        fdb::save(l);
        return l;
    }
    // A pairing of the two servers alone with one log in that status, cached.
    FailoverLog fresh_pair(std::int64_t status) {
        fdb::objects<FailoverLog>().remove();
        fdb::objects<FailedOverServer>().remove();
        pairing();
        auto l = log(status);
        reload();
        importers_.sent.clear();
        return l;
    }
    // The tables as the poller reloads them.
    void reload() {
        cache_.set_db_failover_groups(
            to_records(fdb::objects<FailoverGroup>().order_by({"id"}).all()),
            to_records(fdb::objects<FailoverGroupSpare>().all()),
            to_records(fdb::objects<FailoverGroupServer>().order_by({"id"}).all()),
            to_records(fdb::objects<FailedOverServer>().order_by({"id"}).all()));
        cache_.set_db_servers(to_records(fdb::nondeleted<server::Server>().order_by({"id"}).all()));
        cache_.set_active_logs(to_records(
            fdb::objects<FailoverLog>().filter("isActiveFailover", true).order_by({"id"}).all()));
    }
    // The recorders' failover states and failback states (F: spare, G: protected server).
    void states(std::optional<std::int64_t> spare_state,
                std::optional<std::int64_t> protected_state, std::optional<std::int64_t> f,
                std::optional<std::int64_t> g) {
        cache_.set_server_failover_state(spare_server_.id, spare_state);
        cache_.set_server_failover_state(protected_server_.id, protected_state);
        cache_.set_server_failback_state(spare_server_.id, f);
        cache_.set_server_failback_state(protected_server_.id, g);
    }
    FailoverLog stored(std::int64_t id) { return fdb::objects<FailoverLog>().get("id", Value(id)); }
    bool paired() { return fdb::objects<FailedOverServer>().count() > 0; }
    // "function server start" for every request sent since the last call.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        for (auto& s : importers_.sent) {
            std::string line = s.function() + " " + std::to_string(s.server_id);
            const auto& k = s.request["kwargs"];
            if (k.contains("start")) line += k["start"].get<bool>() ? " start" : " stop";
            out.push_back(line);
        }
        importers_.sent.clear();
        return out;
    }
    std::string spare_line(const char* function, const char* what = nullptr) const {
        std::string s = std::string(function) + " " + std::to_string(spare_server_.id);
        return what ? s + " " + what : s;
    }
    std::string protected_line(const char* function, const char* what) const {
        return std::string(function) + " " + std::to_string(protected_server_.id) + " " + what;
    }

    FailoverCache cache_;
    std::shared_ptr<DatabaseRunner> runner_;
    FakeImporters importers_;
    FakeClock clock_;
    std::unique_ptr<FailbackMonitor> monitor_;
    server::Server spare_server_, protected_server_;
    FailoverGroupSpare spare_;
    FailoverGroupServer member_;
};

TEST(FailbackToken, SixteenCharactersOfCapitalsAndDigitsThatDiffer) {
    const std::regex form("[A-Z0-9]{16}");
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto t = make_failback_token();
        EXPECT_TRUE(std::regex_match(t, form)) << t;
        seen.insert(t);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST_P(FailbackTest, SpareInUseOpensOneLogOnThePassThatSeesIt) {
    for (bool manual : {false, true}) {
        SCOPED_TRACE(manual ? "manual failover" : "automatic failover");
        fdb::objects<FailoverLog>().remove();
        fdb::objects<FailedOverServer>().remove();
        pairing(manual);
        reload();
        states(SPARE_IN_USE, std::nullopt, std::nullopt, std::nullopt);
        monitor_->monitor();
        monitor_->monitor();  // the appended cached log keeps a second one from being made
        auto logs = fdb::objects<FailoverLog>().all();
        ASSERT_EQ(logs.size(), 1u);
        const auto& l = logs[0];
        EXPECT_EQ(l.spareServer_id, spare_server_.id);
        EXPECT_EQ(l.protectedServer_id, protected_server_.id);
        EXPECT_EQ(l.failoverGroup_id, spare_.failoverGroup_id);
        EXPECT_EQ(l.failoverOptions_id, manual ? 1 : 2);
        EXPECT_EQ(l.failbackOptions_id, 1);
        EXPECT_EQ(l.failbackStatus_id, 0);
        EXPECT_TRUE(l.isActiveFailover);
        EXPECT_TRUE(l.startTime.has_value());
        EXPECT_FALSE(l.endTime.has_value());
        EXPECT_TRUE(std::regex_match(l.failbackAgentToken, std::regex("[A-Z0-9]{16}")));
        ASSERT_EQ(cache_.get_active_logs().size(), 1u);
        EXPECT_EQ(cache_.get_active_logs()[0]["failbackAgentToken"], l.failbackAgentToken);
        EXPECT_TRUE(sent().empty());
    }
}

TEST_P(FailbackTest, FailoverEndsWhenTheProtectedServerIsBack) {
    struct Case {
        const char* what;
        bool manual, failback_asked, protected_connected;
        std::int64_t protected_state;
        bool ends;
    };
    const Case cases[] = {
        {"manual, failback not asked for", true, false, true, AVAILABLE, false},
        {"manual, failback asked for, even while disconnected", true, true, false, AVAILABLE, true},
        {"manual, failback asked for, protected server not available", true, true, true, 4, false},
        {"automatic, connected and available", false, false, true, AVAILABLE, true},
        {"automatic, available but disconnected", false, false, false, AVAILABLE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fdb::objects<FailoverLog>().remove();
        fdb::objects<FailedOverServer>().remove();
        pairing(c.manual, c.failback_asked);
        auto l = log(0, false);
        connect(protected_server_.id, c.protected_connected);
        reload();
        states(SPARE_IN_USE, c.protected_state, std::nullopt, std::nullopt);
        for (int i = 0; i < 3; ++i) monitor_->monitor();
        auto after = stored(l.id);
        EXPECT_EQ(after.endTime.has_value(), c.ends);
        EXPECT_EQ(after.failbackStatus_id, c.ends ? 1 : 0);
        EXPECT_TRUE(after.isActiveFailover);
        EXPECT_TRUE(paired());
    }
}

TEST_P(FailbackTest, WithoutFailbackSupportTheLogEndsWithThePairing) {
    for (auto* unsupported : {&spare_server_, &protected_server_}) {
        SCOPED_TRACE(unsupported->name);
        fdb::objects<FailoverLog>().remove();
        pairing();
        auto l = log(0, false);
        unsupported->failbackSupported = false;
        unsupported->save();
        reload();
        states(SPARE_IN_USE, AVAILABLE, std::nullopt, std::nullopt);
        monitor_->monitor();
        EXPECT_FALSE(paired());
        auto after = stored(l.id);
        EXPECT_TRUE(after.endTime.has_value());
        EXPECT_FALSE(after.isActiveFailover);
        EXPECT_EQ(after.failbackStatus_id, 0);
        EXPECT_TRUE(cache_.get_active_logs().empty());
        unsupported->failbackSupported = true;
        unsupported->save();
    }
}

// The restore as the recorders report it, one pass per report: agent started, ready, transfer
// started, in progress, complete; then the pairing ends.
TEST_P(FailbackTest, RestoreRunsToCompletionAndEndsThePairing) {
    for (int errors : {0, 3}) {
        SCOPED_TRACE(errors ? "with failed files" : "without failed files");
        auto l = fresh_pair(1);
        struct Step {
            std::int64_t f, g, status;
            std::vector<std::string> requests;
        };
        const std::vector<Step> steps = {
            {FS::Nothing, FS::Nothing, 2, {spare_line("start_stop_failback_agent", "start")}},
            {FS::Pending, FS::Nothing, 2, {}},
            {FS::Ready, FS::Nothing, 3, {protected_line("start_stop_failback", "start")}},
            {FS::Ready, FS::InProgress, 5, {}},
            {FS::Ready, FS::Complete, errors ? 9 : 8, {}},
        };
        for (const auto& step : steps) {
            SCOPED_TRACE(step.status);
            if (step.g == FS::Complete) {
                // The importer writes the failed-file count before the recorder reports the end.
                auto row = stored(l.id);
                row.failbackErrorCount = errors;
                fdb::save(row, {.update_fields = {"failbackErrorCount"}});
                reload();
            }
            states(PINNED, AVAILABLE, step.f, step.g);
            monitor_->monitor();
            EXPECT_EQ(stored(l.id).failbackStatus_id, step.status);
            EXPECT_EQ(sent(), step.requests);
        }
        if (errors) continue;
        reload();
        monitor_->monitor();
        EXPECT_FALSE(paired());
        EXPECT_FALSE(stored(l.id).isActiveFailover);
    }
}

TEST_P(FailbackTest, RequestsCarryTheLogsTokenTimesAndTheSparesAddress) {
    pairing();
    auto l = log(1);
    reload();
    states(PINNED, AVAILABLE, FS::Nothing, std::nullopt);
    monitor_->monitor();
    ASSERT_EQ(importers_.sent.size(), 1u);
    EXPECT_EQ(importers_.sent[0].request["kwargs"], json({{"server_id", spare_server_.id},
                                                          {"token", "ABCDEFGH12345678"},
                                                          {"start_time", 1772359200},
                                                          {"end_time", 1772362800},
                                                          {"start", true}}));
    importers_.sent.clear();
    update_failback_state_for_spare_server(cache_, *runner_, spare_server_.id, 3);
    states(PINNED, AVAILABLE, FS::Ready, FS::Nothing);
    monitor_->monitor();
    ASSERT_EQ(importers_.sent.size(), 1u);
    EXPECT_EQ(importers_.sent[0].server_id, protected_server_.id);
    EXPECT_EQ(importers_.sent[0].request["kwargs"], json({{"server_id", protected_server_.id},
                                                          {"token", "ABCDEFGH12345678"},
                                                          {"host", "spare.example"},
                                                          {"port", 28774},
                                                          {"start", true}}));
    importers_.sent.clear();
    // Without the spare among the live servers there is no address to fetch from.
    auto servers = cache_.get_db_servers();
    std::erase_if(servers, [&](const Record& r) { return r["id"] == spare_server_.id; });
    cache_.set_db_servers(servers);
    monitor_->monitor();
    EXPECT_TRUE(importers_.sent.empty());
    EXPECT_EQ(stored(l.id).failbackStatus_id, 3);
}

TEST_P(FailbackTest, ReportsThatStopTheAgentOrTheTransfer) {
    struct Case {
        const char* what;
        std::int64_t status;
        std::optional<std::int64_t> f, g;
        std::int64_t after;
        std::vector<std::string> requests;
    };
    const std::string stop_agent = spare_line("start_stop_failback_agent", "stop");
    const std::string stop_transfer = protected_line("start_stop_failback", "stop");
    const std::vector<Case> cases = {
        {"agent ready, restore paused", 6, FS::Ready, std::nullopt, 6, {stop_agent}},
        {"agent ready, restore complete", 8, FS::Ready, std::nullopt, 8, {stop_agent}},
        {"agent ready, restart asked", 12, FS::Ready, std::nullopt, 1, {stop_agent}},
        {"agent gone while running", 5, FS::Nothing, std::nullopt, 1, {stop_agent}},
        {"agent error", 3, FS::Error, std::nullopt, 4, {stop_agent}},
        {"agent error again", 4, FS::Error, std::nullopt, 4, {}},
        {"transfer running, restore paused", 6, std::nullopt, FS::InProgress, 6, {stop_transfer}},
        {"transfer running, restore pending", 1, std::nullopt, FS::InProgress, 5, {}},
        {"transfer ended before it was seen running",
         3,
         std::nullopt,
         FS::Error,
         5,
         {protected_line("start_stop_failback", "start")}},
        {"transfer error while processing", 5, std::nullopt, FS::Error, 9, {}},
        {"spare does not support failback", 3, FS::NotSupported, std::nullopt, 3, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = fresh_pair(c.status);
        states(PINNED, AVAILABLE, c.f, c.g);
        monitor_->monitor();
        EXPECT_EQ(stored(l.id).failbackStatus_id, c.after);
        EXPECT_EQ(sent(), c.requests);
    }
}

TEST_P(FailbackTest, DisconnectionRestartsARunningRestore) {
    for (std::int64_t status : {2, 3, 5, 6, 9, 10, 12}) {
        SCOPED_TRACE(status);
        auto l = fresh_pair(status);
        connect(protected_server_.id, false);
        // No failback reports: only the restart acts.
        states(PINNED, AVAILABLE, std::nullopt, std::nullopt);
        monitor_->monitor();
        EXPECT_EQ(stored(l.id).failbackStatus_id, 1);
        EXPECT_EQ(sent(),
                  std::vector<std::string>{spare_line("start_stop_failback_agent", "stop")});
        connect(protected_server_.id, true);
    }
    for (std::int64_t status : {0, 1, 8, 11}) {
        SCOPED_TRACE(status);
        auto l = fresh_pair(status);
        connect(spare_server_.id, false);
        states(PINNED, AVAILABLE, std::nullopt, std::nullopt);
        monitor_->monitor();
        EXPECT_EQ(stored(l.id).failbackStatus_id, status);
        connect(spare_server_.id, true);
    }
}

// A spare whose agent never starts: every restart counts one more attempt, and the 21st fails.
TEST_P(FailbackTest, AgentStartAttemptsRunOutAfterTwenty) {
    auto l = fresh_pair(1);
    connect(spare_server_.id, false);  // restarts the restore on every pass
    states(PINNED, AVAILABLE, FS::Nothing, std::nullopt);
    for (int pass = 0; pass < 30; ++pass) monitor_->monitor();
    int starts = 0;
    for (auto& s : importers_.of("start_stop_failback_agent"))
        starts += s.request["kwargs"]["start"].get<bool>();
    EXPECT_EQ(starts, MAX_RETRY_ON_ERROR_ATTEMPTS);
    EXPECT_EQ(stored(l.id).failbackStatus_id, 4);
}

TEST_P(FailbackTest, RetriesAfterErrorsAreSpacedAndCounted) {
    // The first sighting starts the clock; each retry 60 s after the one before, 20 in all.
    EXPECT_FALSE(monitor_->should_retry_on_error(101, 102));
    clock_.advance(59s);
    EXPECT_FALSE(monitor_->should_retry_on_error(101, 102));
    int allowed = 0;
    for (int i = 0; i < 30; ++i) {
        clock_.advance(1s);
        if (monitor_->should_retry_on_error(101, 102)) ++allowed;
        clock_.advance(59s);
        EXPECT_FALSE(monitor_->should_retry_on_error(101, 102));
    }
    EXPECT_EQ(allowed, MAX_RETRY_ON_ERROR_ATTEMPTS);
    // Another pair has a clock and a count of its own.
    EXPECT_FALSE(monitor_->should_retry_on_error(101, 103));
    clock_.advance(60s);
    EXPECT_TRUE(monitor_->should_retry_on_error(101, 103));

    // In a pass: a restore that ended with errors starts over once the retry is due.
    auto l = fresh_pair(9);
    states(PINNED, AVAILABLE, std::nullopt, std::nullopt);
    monitor_->monitor();
    EXPECT_EQ(stored(l.id).failbackStatus_id, 9);
    clock_.advance(60s);
    monitor_->monitor();
    EXPECT_EQ(stored(l.id).failbackStatus_id, 1);
    EXPECT_EQ(sent(), std::vector<std::string>{spare_line("start_stop_failback_agent", "stop")});
}

TEST_P(FailbackTest, AbandonResetsTheSpareUntilTheResetIsReportedThenEnds) {
    auto l = fresh_pair(4);
    auto [ok, message] = failover_action_abandon_failback(l.slug);
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "Request completed successfully");
    reload();
    states(PINNED, AVAILABLE, FS::Ready, std::nullopt);
    for (int pass = 0; pass < 2; ++pass) {
        monitor_->monitor();
        EXPECT_EQ(sent(), (std::vector<std::string>{spare_line("start_stop_failback_agent", "stop"),
                                                    spare_line("pinned_spare_reset")}));
    }
    EXPECT_EQ(stored(l.id).failbackStatus_id, 10);
    // The importer reports the reset done.
    auto row = stored(l.id);
    row.failbackStatus_id = 11;
    fdb::save(row, {.update_fields = {"failbackStatus"}});
    reload();
    states(PINNED, AVAILABLE, FS::Nothing, std::nullopt);
    monitor_->monitor();
    EXPECT_FALSE(paired());
    EXPECT_FALSE(stored(l.id).isActiveFailover);
}

TEST_P(FailbackTest, ResumePauseAndAbandonSetTheStatusOfTheLogNamed) {
    auto l = log(5);
    auto other = log(5);
    struct Case {
        const char* what;
        ActionReply (*action)(const std::string&, fdb::Database&);
        std::int64_t status;
    };
    const Case cases[] = {
        {"resume", failover_action_resume_failback, 1},
        {"pause", failover_action_pause_failback, 6},
        {"abandon", failover_action_abandon_failback, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto reply = c.action(l.slug, *tdb_->db);
        EXPECT_EQ(reply, ActionReply(true, "Request completed successfully"));
        EXPECT_EQ(stored(l.id).failbackStatus_id, c.status);
        EXPECT_EQ(stored(other.id).failbackStatus_id, 5);
        auto unknown = c.action("no-such-log", *tdb_->db);
        EXPECT_EQ(unknown, ActionReply(false, "Invalid slug no-such-log provided"));
        EXPECT_EQ(stored(l.id).failbackStatus_id, c.status);
        EXPECT_EQ(stored(other.id).failbackStatus_id, 5);
    }
    // Two logs sharing a slug: the older one is meant.
    fdb::objects<FailoverLog>().filter("id", Value(other.id)).update({{"slug", Value(l.slug)}});
    auto row = stored(l.id);
    row.failbackStatus_id = 5;
    fdb::save(row, {.update_fields = {"failbackStatus"}});
    failover_action_pause_failback(l.slug);
    EXPECT_EQ(stored(l.id).failbackStatus_id, 6);
    EXPECT_EQ(stored(other.id).failbackStatus_id, 5);
}

INSTANTIATE_TEST_SUITE_P(Engines, FailbackTest, ::testing::ValuesIn(fdb::testing::all_engines()),
                         engine_name);

}  // namespace
}  // namespace kestrane::failover::testing
