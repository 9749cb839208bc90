// The data restore after an automatic failover, end to end on PostgreSQL: two simulated
// recorders linked so that the protected one's transfer fetches from the spare's failback agent,
// `importer --id 1` and the failover program under the service host. The protected recorder
// goes off line and fails over to the spare; once it is back the spare is pinned, its agent
// serves the failover window's recordings, the protected recorder fetches them, and the pairing
// ends with the spare back in standby. The log's progress and error count are the ones the
// protected recorder reported.
#include <algorithm>
#include <regex>

#include "failover/failback_actions.hpp"
#include "failover_site.hpp"

namespace kestrane::tests {
namespace {

using nlohmann::json;

// Failback statuses of a log.
constexpr std::int64_t kNone = 0, kPending = 1, kInitializing = 2, kAgentRunning = 3,
                       kProcessing = 5, kCompleted = 8, kCompletedWithError = 9, kAbandoned = 10,
                       kAbandonedComplete = 11;
// Failover statuses of a server row.
constexpr std::int64_t kSpareStandby = 3, kSpareInUse = 5, kPinnedSpare = 6;

class FailbackRunTest : public FailoverSiteTest {
  protected:
    // A protected recorder and a spare in one group, the spare holding `recordings` recordings
    // of which `unreadable` cannot be read; both served and the spare in standby when it
    // returns. `protected_failback`: whether the protected recorder supports failback.
    void set_up_pair(int recordings, int unreadable, bool protected_failback = true) {
        sims_ = start_recorders(2, 1);
        make_available(sims_);
        sim_->Must({{"cmd", "link"}, {"id", sims_[0]["id"]}, {"spare", sims_[1]["id"]}});
        sim_->Must(
            {{"cmd", "patch"},
             {"id", sims_[1]["id"]},
             {"notify", false},
             {"state", {{"failover", {{"recordings", recordings}, {"unreadable", unreadable}}}}}});
        if (!protected_failback)
            sim_->Must({{"cmd", "patch"},
                        {"id", sims_[0]["id"]},
                        {"notify", false},
                        {"state", {{"failover", {{"failbackState", -1}}}}}});
        protected_ = add_recorder(sims_[0], 1);
        spare_ = add_recorder(sims_[1], 1);
        auto g = failover_group(2);
        protect(g, protected_);
        spare(g, spare_);
        note_failback_statuses();
        ASSERT_NO_FATAL_FAILURE(start_host());
        start_importer();
        ASSERT_TRUE(wait_until([&] { return standby(sims_[1], spare_.id); }, 90s))
            << state(sims_[1]).dump();
        ASSERT_TRUE(wait_until([&] { return !stored_config(protected_.id).empty(); }, 60s));
    }

    // The protected recorder goes off line; the spare takes over and the failover's log opens.
    void fail_over() {
        sim_->Must({{"cmd", "fault"},
                    {"id", sims_[0]["id"]},
                    {"refuseConnections", true},
                    {"drop", true}});
        ASSERT_TRUE(wait_until([&] { return pairing_of_spare(spare_.id).has_value(); }, 60s));
        ASSERT_TRUE(wait_until([&] { return failover_status(spare_.id) == kSpareInUse; }, 60s));
        ASSERT_TRUE(wait_until([&] { return log().has_value(); }, 30s));
        const auto l = *log();
        EXPECT_EQ(l.failbackStatus_id, kNone);
        EXPECT_TRUE(l.isActiveFailover);
        EXPECT_TRUE(l.startTime.has_value());
        EXPECT_FALSE(l.endTime.has_value());
        EXPECT_EQ(l.failoverOptions_id, 2);
        EXPECT_TRUE(std::regex_match(l.failbackAgentToken, std::regex("[A-Z0-9]{16}")))
            << l.failbackAgentToken;
    }

    void bring_back() { sim_->Must({{"cmd", "fault"}, {"id", sims_[0]["id"]}, {"clear", true}}); }

    // The pair's log, the only one there is.
    std::optional<kf::FailoverLog> log() {
        return fdb::objects<kf::FailoverLog>()
            .filter("spareServer", Value(spare_.id))
            .filter("protectedServer", Value(protected_.id))
            .order_by({"id"})
            .first();
    }
    std::optional<std::int64_t> failover_status(std::int64_t id) {
        return fdb::objects<server::Server>().get("id", Value(id)).failoverStatus_id;
    }
    // Every failback status written into a log row, in the order written, goes into a table
    // of the test's: a status that lasts a single pass is seen however late a poll comes.
    void note_failback_statuses() {
        const auto& meta = kf::FailoverLog::meta();
        const std::string column = "\"" + meta.field("failbackStatus")->column + "\"";
        db_->execute(
            "CREATE TABLE kn_test_failback_statuses (n BIGSERIAL PRIMARY KEY, log_id BIGINT, "
            "status BIGINT)");
        db_->execute(
            "CREATE FUNCTION kn_test_note_failback_status() RETURNS trigger LANGUAGE plpgsql AS "
            "$$ BEGIN INSERT INTO kn_test_failback_statuses (log_id, status) VALUES (NEW.id, NEW." +
            column + "); RETURN NEW; END $$");
        db_->execute("CREATE TRIGGER kn_test_failback_statuses AFTER INSERT OR UPDATE OF " +
                     column + " ON " + meta.table +
                     " FOR EACH ROW EXECUTE FUNCTION kn_test_note_failback_status()");
    }
    // Waits until the log is in `status`; every status it passed through on the way since the
    // last forget_seen() is then in seen_.
    bool follow_log_until(std::int64_t status, std::chrono::milliseconds limit) {
        const bool reached = wait_until(
            [&] {
                auto l = log();
                return l && l->failbackStatus_id == status;
            },
            limit, 100ms);
        if (auto l = log()) {
            for (const auto& row : db_->query(
                     "SELECT n, status FROM kn_test_failback_statuses WHERE log_id = :p1 AND n > "
                     ":p2 ORDER BY n",
                     {Value(l->id), Value(seen_until_)})) {
                seen_until_ = fdb::value_to_int(row[0]);
                const std::int64_t now = fdb::is_null(row[1]) ? -1 : fdb::value_to_int(row[1]);
                if (seen_.empty() || seen_.back() != now) seen_.push_back(now);
            }
        }
        return reached;
    }
    // The statuses written from now on are the only ones seen.
    void forget_seen() {
        seen_.clear();
        const auto rows = db_->query("SELECT MAX(n) FROM kn_test_failback_statuses");
        if (!rows.empty() && !fdb::is_null(rows[0][0])) seen_until_ = fdb::value_to_int(rows[0][0]);
    }
    // Whether `expected` appear in this order among the statuses seen.
    bool seen_in_order(const std::vector<std::int64_t>& expected) const {
        auto at = seen_.begin();
        for (auto s : expected) {
            at = std::find(at, seen_.end(), s);
            if (at == seen_.end()) return false;
            ++at;
        }
        return true;
    }
    std::string seen_text() const {
        std::string out;
        for (auto s : seen_) out += std::to_string(s) + " ";
        return out;
    }
    json failover_of(const json& sim) { return state(sim)["failover"]; }
    std::string failover_log() { return read(dir_ / "logs" / "logfile-FailoverProcess"); }

    json sims_;
    server::Server protected_, spare_;
    std::vector<std::int64_t> seen_;
    std::int64_t seen_until_ = 0;  // the last status row taken into seen_
};

TEST_F(FailbackRunTest, RestoreCompletesEndsThePairingAndReturnsTheSpareToStandby) {
    set_up_pair(6, 0);
    fail_over();
    const std::string token = log()->failbackAgentToken;

    bring_back();
    ASSERT_TRUE(wait_until([&] { return log()->endTime.has_value(); }, 90s));
    EXPECT_TRUE(wait_until([&] { return failover_status(spare_.id) == kPinnedSpare; }, 60s));
    EXPECT_TRUE(wait_until(
        [&] {
            return state(sims_[1])["description"] == "Pinned Spare " + std::to_string(spare_.id);
        },
        30s));
    ASSERT_TRUE(follow_log_until(kCompleted, 120s)) << seen_text();
    EXPECT_TRUE(seen_in_order({kPending, kInitializing, kAgentRunning, kProcessing, kCompleted}))
        << seen_text();

    // The agent ran with the log's token and window; the protected recorder fetched from it with
    // the same token at the spare's address and the port the agent reported.
    const auto l = *log();
    const json agent = failover_of(sims_[1]);
    const json fetch = failover_of(sims_[0]);
    EXPECT_EQ(agent["agentToken"], token);
    EXPECT_EQ(
        agent["agentStart"].get<std::int64_t>(),
        std::chrono::duration_cast<std::chrono::seconds>(l.startTime->time_since_epoch()).count());
    EXPECT_EQ(fetch["failbackToken"], token);
    EXPECT_EQ(fetch["failbackHost"], "127.0.0.1");
    EXPECT_EQ(fetch["failbackPort"], l.failbackAgentPort);
    EXPECT_NE(l.failbackAgentPort, 0);
    EXPECT_EQ(fetch["transferred"], 6);
    EXPECT_EQ(fetch["failedFiles"], 0);
    EXPECT_EQ(l.failbackCompletion, fetch["failbackProgress"].get<std::int64_t>());
    EXPECT_EQ(l.failbackErrorCount, 0);

    // The pass after completion ends the pairing; the spare goes back to standby.
    ASSERT_TRUE(wait_until([&] { return !pairing_of_spare(spare_.id).has_value(); }, 30s));
    EXPECT_TRUE(wait_until([&] { return !log()->isActiveFailover; }, 10s));
    EXPECT_TRUE(wait_until([&] { return standby(sims_[1], spare_.id); }, 60s))
        << state(sims_[1]).dump();
    EXPECT_TRUE(wait_until([&] { return failover_status(spare_.id) == kSpareStandby; }, 30s));
    EXPECT_FALSE(failover_of(sims_[1])["agentRunning"].get<bool>());
    EXPECT_EQ(log()->failbackStatus_id, kCompleted);
    EXPECT_EQ(fdb::objects<kf::FailoverLog>().count(), 1);
}

TEST_F(FailbackRunTest, FailedFilesEndWithErrorAndTheRetryFetchesTheRest) {
    // Long enough for the test to make the files readable before the retry.
    program_setting("_KN_FAILBACK_RETRY_SECONDS", "5");
    set_up_pair(6, 2);
    fail_over();
    bring_back();
    ASSERT_TRUE(follow_log_until(kCompletedWithError, 180s)) << seen_text();
    {
        const auto l = *log();
        const json fetch = failover_of(sims_[0]);
        EXPECT_EQ(fetch["transferred"], 4);
        EXPECT_EQ(fetch["failedFiles"], 2);
        EXPECT_EQ(l.failbackErrorCount, fetch["failedFiles"].get<std::int64_t>());
        EXPECT_EQ(l.failbackCompletion, fetch["failbackProgress"].get<std::int64_t>());
    }
    // The pairing stays while the restore is retried; the files are readable by the retry,
    // which comes the retry interval after the error was first seen.
    EXPECT_TRUE(pairing_of_spare(spare_.id).has_value());
    sim_->Must({{"cmd", "patch"},
                {"id", sims_[1]["id"]},
                {"notify", false},
                {"state", {{"failover", {{"unreadable", 0}}}}}});
    forget_seen();
    ASSERT_TRUE(follow_log_until(kCompleted, 200s)) << seen_text();
    // The restore that starts over goes through the agent's start and the transfer again.
    EXPECT_TRUE(seen_in_order({kInitializing, kProcessing, kCompleted})) << seen_text();
    EXPECT_NE(failover_log().find("Retrying failed failback #1"), std::string::npos);
    EXPECT_EQ(failover_log().find("Retrying failed failback #2"), std::string::npos);
    const auto l = *log();
    const json fetch = failover_of(sims_[0]);
    EXPECT_EQ(fetch["transferred"], 6);
    EXPECT_EQ(fetch["failedFiles"], 0);
    EXPECT_EQ(l.failbackErrorCount, 0);
    EXPECT_EQ(l.failbackCompletion, fetch["failbackProgress"].get<std::int64_t>());
    ASSERT_TRUE(wait_until([&] { return !pairing_of_spare(spare_.id).has_value(); }, 30s));
    EXPECT_TRUE(wait_until([&] { return standby(sims_[1], spare_.id); }, 60s))
        << state(sims_[1]).dump();
}

// An administrator abandons a restore whose files cannot be read: the spare is reset over the
// failover window until it reports the reset done, then the pairing ends.
TEST_F(FailbackRunTest, AbandonedRestoreResetsTheSpareThenEndsThePairing) {
    set_up_pair(6, 6);
    fail_over();
    bring_back();
    ASSERT_TRUE(follow_log_until(kCompletedWithError, 180s)) << seen_text();
    const auto before = *log();
    EXPECT_EQ(before.failbackErrorCount, 6);
    EXPECT_EQ(kf::failover_action_abandon_failback(before.slug),
              kf::ActionReply(true, "Request completed successfully"));
    ASSERT_TRUE(follow_log_until(kAbandonedComplete, 90s)) << seen_text();
    EXPECT_TRUE(seen_in_order({kCompletedWithError, kAbandoned, kAbandonedComplete}))
        << seen_text();
    ASSERT_TRUE(wait_until([&] { return !pairing_of_spare(spare_.id).has_value(); }, 30s));
    const auto l = *log();
    EXPECT_FALSE(l.isActiveFailover);
    // The status alone was saved: the importer's count of failed files stays.
    EXPECT_EQ(l.failbackErrorCount, 6);
    const json reset = failover_of(sims_[1]);
    EXPECT_GE(reset["resets"].get<int>(), 1);
    const auto seconds = [](const std::optional<fdb::DateTime>& t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    };
    EXPECT_EQ(reset["resetStart"].get<std::int64_t>(), seconds(l.startTime));
    EXPECT_EQ(reset["resetEnd"].get<std::int64_t>(), seconds(l.endTime));
    EXPECT_FALSE(reset["agentRunning"].get<bool>());
    EXPECT_TRUE(wait_until([&] { return standby(sims_[1], spare_.id); }, 60s))
        << state(sims_[1]).dump();
}

TEST_F(FailbackRunTest, WithoutFailbackSupportTheLogEndsWithThePairing) {
    set_up_pair(6, 0, false);
    fail_over();
    bring_back();
    ASSERT_TRUE(wait_until([&] { return !pairing_of_spare(spare_.id).has_value(); }, 90s));
    const auto l = *log();
    EXPECT_TRUE(l.endTime.has_value());
    EXPECT_FALSE(l.isActiveFailover);
    EXPECT_EQ(l.failbackStatus_id, kNone);
    EXPECT_TRUE(wait_until([&] { return standby(sims_[1], spare_.id); }, 60s))
        << state(sims_[1]).dump();
    // Nothing was restored: no agent ran and nothing was fetched.
    EXPECT_EQ(received(sims_[1], "failbackagent"), 0u);
    EXPECT_EQ(received(sims_[0], "failback"), 0u);
    EXPECT_EQ(fdb::objects<kf::FailoverLog>().count(), 1);
}

}  // namespace
}  // namespace kestrane::tests
